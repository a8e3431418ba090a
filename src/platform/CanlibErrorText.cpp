#include "CanlibErrorText.h"

#include <QHash>

namespace {

const QHash<double, QString>& errorTable()
{
    static const QHash<double, QString> table = {
        { -1.5, "Error in one or more parameters" },
        { -2, "There were no messages to read" },
        { -3, "Specified device or channel not found" },
        { -4, "Out of memory" },
        { -5, "No channels available" },
        { -6, "Interrupted by signals" },
        { -7, "Timeout occurred" },
        { -8, "The library is not initialized" },
        { -9, "Out of handles" },
        { -10, "Handle is invalid" },
        { -11, "Error in the ini-file (16-bit only)" },
        { -12, "Driver type not supported" },
        { -13, "Transmit buffer overflow" },
        { -15, "A hardware error has occurred" },
        { -16, "A driver DLL can't be found or loaded" },
        { -17, " A DLL seems to have wrong version" },
        { -18, "Error when initializing a DLL" },
        { -19, "Operation not supported by hardware or firmware" },
        { -20, "Reserved" },
        { -21, "Reserved" },
        { -22, "Reserved" },
        { -23, "Can't find or load kernel driver" },
        { -24, "DeviceIOControl failed, use Win32 GetLastError() to learn more" },
        { -25, "Can't find req'd config s/w (e.g. CS/SS)" },
        { -26, "The card was removed or not inserted" },
        { -27, "Reserved" },
        { -28, "Error (missing data) in the Registry" },
        { -29, "The license is not valid" },
        { -30, "Internal error in the driver" },
        { -31, "Access denied" },
        { -32, "Not implemented" },
        { -33, "Device File error" },
        { -34, "Host File error" },
        { -35, "Disk error" },
        { -36, "CRC error" },
        { -37, "Configuration Error" },
        { -38, "Memo Error" },
        { -39, "Script Fail" },
        { -40, "Unsupported t program version" },
        { -41, "Unsuppoted txe version" },
        { -42, "Parsing t program failed" },
        { -43, "Buffer provided was not large enough" },
        { -44, "I/O pin doesn't exist or the I/O pin type doesn't match" },
        { -45, "The I/O pin configuration is not confirmed" },
        { -46, "The I/O pin configuration has changed after last confirmation" },
        { -47, "The previous I/O pin value has not yet changed the output" },
        { -48, "There is no valid I/O pin configuration" },
        { -128, "INVALID_PASSWORD" },
        { -129, "NO_SUCH_FUNCTION" },
        { -130, "NOT_AUTHORIZED" },
        { -131, "INVALID_SESSION" },
    };
    return table;
}

} // namespace

namespace canlib {

QString errorText(double code)
{
    return errorTable().value(code);
}

} // namespace canlib

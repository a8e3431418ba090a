#include "shell/ResultCodeText.h"

#include "bus/CANClient.h"

QString translateResultCode(const QVariant& code)
{
    // A ready text passes unchanged; a number is the main client's result code.
    bool isNumber = false;
    const double value = code.toDouble(&isNumber);
    if (!isNumber || code.type() == QVariant::String)
        return code.toString();
    return TarvikClient().translateErrorCode(value);
}

#pragma once

// The RP1210 adapter client of a CAN client: the platform's RP1210C client
// with the vendor and device saved in the settings selected at start, and
// the same send signature as the Kvaser and Vector clients.

#include "RP1210Client.h"

#include <QByteArray>

class TarvikRP1210Client : public RP1210Client {
public:
    explicit TarvikRP1210Client(bool read_config = true);
    // For tests: the vendor list from other folders.
    TarvikRP1210Client(const QString& iniFolder, const QString& libraryFolder, bool read_config = true);

    // Re-reads the settings file and selects the saved vendor (the first when
    // it is not installed) and device.
    void readConfig();

    // Sends one J1939 message. 0 on success, an RP1210C error code (128 when
    // the call cannot be made), a result of 32768 or more as its negative;
    // -3.5 when a field is out of range (nothing is sent).
    double tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data);
};

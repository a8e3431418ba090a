#pragma once

// The RP1210 vendors and devices installed, for the RP1210 adapter tab:
// what it lists and what it selects for the next connect. The tab speaks to
// this service; only the service reaches the RP1210 client's vendor list.

#include "RP1210VendorList.h"

#include <QList>
#include <QString>

class CANClient;

class RP1210Devices {
public:
    explicit RP1210Devices(CANClient& client);

    // Every vendor of RP121032.INI, in its order, valid or not.
    QList<RP1210::Vendor> vendors() const;
    // Why the list is empty, when it is.
    QString listError() const;

    // The vendor (its position in `vendors()`) and its device (a row of
    // its devices) of the next connect; false when there is none such.
    bool selectVendor(int position);
    bool selectDevice(int row);
    RP1210::Vendor currentVendor() const;
    RP1210::Device currentDevice() const;

private:
    CANClient& m_client;
};

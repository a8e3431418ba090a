#include "RP1210Devices.h"

#include "CANClient.h"
#include "TarvikRP1210Client.h"

RP1210Devices::RP1210Devices(CANClient& client)
    : m_client(client)
{
}

QList<RP1210::Vendor> RP1210Devices::vendors() const
{
    return m_client.rp1210_adapter().vendors();
}

QString RP1210Devices::listError() const
{
    return m_client.rp1210_adapter().vendorList().error;
}

bool RP1210Devices::selectVendor(int position)
{
    return m_client.rp1210_adapter().setVendorIndex(position);
}

bool RP1210Devices::selectDevice(int row)
{
    return m_client.rp1210_adapter().setDeviceIndex(row);
}

RP1210::Vendor RP1210Devices::currentVendor() const
{
    return m_client.rp1210_adapter().getCurrentVendor();
}

RP1210::Device RP1210Devices::currentDevice() const
{
    return m_client.rp1210_adapter().getCurrentDevice();
}

#include "adapters/RP1210Devices.h"

#include "adapters/AdapterFactory.h"
#include "adapters/TarvikRP1210Client.h"
#include "bus/CANClient.h"

RP1210Devices::RP1210Devices(CANClient& client)
    : m_client(client)
{
}

QList<RP1210::Vendor> RP1210Devices::vendors() const
{
    return AdapterFactory::rp1210Of(m_client).vendors();
}

QString RP1210Devices::listError() const
{
    return AdapterFactory::rp1210Of(m_client).vendorList().error;
}

bool RP1210Devices::selectVendor(int position)
{
    return AdapterFactory::rp1210Of(m_client).setVendorIndex(position);
}

bool RP1210Devices::selectDevice(int row)
{
    return AdapterFactory::rp1210Of(m_client).setDeviceIndex(row);
}

RP1210::Vendor RP1210Devices::currentVendor() const
{
    return AdapterFactory::rp1210Of(m_client).getCurrentVendor();
}

RP1210::Device RP1210Devices::currentDevice() const
{
    return AdapterFactory::rp1210Of(m_client).getCurrentDevice();
}

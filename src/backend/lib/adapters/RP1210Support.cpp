#include "adapters/RP1210Support.h"

QByteArray encodeJ1939Name(const J1939NameFields& f)
{
    const quint32 low = (quint32(f.manufacturer_code & 0x7FF) << 21) | (f.identity_number & 0x1FFFFF);
    QByteArray name(8, '\0');
    for (int i = 0; i < 4; ++i)
        name[i] = char((low >> (8 * i)) & 0xFF);
    name[4] = char(((f.function_instance & 0x1F) << 3) | (f.ecu_instance & 0x07));
    name[5] = char(f.function);
    name[6] = char((f.vehicle_system & 0x7F) << 1);
    name[7] = char((f.arbitrary_address_capable ? 0x80 : 0x00) | ((f.industry_group & 0x07) << 4)
        | (f.vehicle_system_instance & 0x0F));
    return name;
}

QByteArray getNetworkManagementName()
{
    J1939NameFields f;
    f.function = 129;
    f.manufacturer_code = J1939_MANUFACTURER_CODE;
    return encodeJ1939Name(f);
}

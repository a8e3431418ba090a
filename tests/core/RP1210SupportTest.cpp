// The tool's J1939 NAME and the no-value marker.

#include "adapters/RP1210Support.h"
#include "core/GlobalSignals.h"
#include "efan/FunctionHelpers.h"

#include <gtest/gtest.h>

TEST(J1939Name, FieldLayout)
{
    struct Case {
        const char* what;
        J1939NameFields fields;
        QByteArray bytes;
    };
    J1939NameFields toolCode0;
    toolCode0.function = 0x81;
    J1939NameFields toolCode2047 = toolCode0;
    toolCode2047.manufacturer_code = 2047;
    J1939NameFields every;
    every.arbitrary_address_capable = true;
    every.industry_group = 2;
    every.vehicle_system_instance = 3;
    every.vehicle_system = 0x45;
    every.function = 0x81;
    every.function_instance = 5;
    every.ecu_instance = 6;
    every.manufacturer_code = 0x123;
    every.identity_number = 0x1ABCDE;

    const Case cases[] = {
        { "manufacturer code 0", toolCode0, QByteArray::fromHex("0000000000810000") },
        { "manufacturer code 2047", toolCode2047, QByteArray::fromHex("0000E0FF00810000") },
        { "every field set", every, QByteArray::fromHex("DEBC7A242E818AA3") },
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeJ1939Name(c.fields).toHex(' '), c.bytes.toHex(' ')) << c.what;
}

TEST(J1939Name, ToolNameCarriesOnlyFunctionAndManufacturerCode)
{
    const QByteArray name = getNetworkManagementName();
    ASSERT_EQ(name.size(), 8);
    const quint32 low = quint8(name[0]) | quint32(quint8(name[1])) << 8 | quint32(quint8(name[2])) << 16
        | quint32(quint8(name[3])) << 24;
    EXPECT_EQ(low, quint32(J1939_MANUFACTURER_CODE) << 21);
    EXPECT_EQ(name.mid(4).toHex(' '), QByteArray("00 81 00 00"));
    EXPECT_EQ(getNetworkManagementName(), name);
}

TEST(NoValueMarker, ExactAsDoubleAndRefusedAsInt)
{
    EXPECT_EQ(DEFAULT_VALUE_CODE_INT64, -3735928559LL);
    EXPECT_EQ(qint64(DEFAULT_VALUE_CODE), DEFAULT_VALUE_CODE_INT64);
    EXPECT_FALSE(toHubInt(DEFAULT_VALUE_CODE).has_value());
}

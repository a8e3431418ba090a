// The software-identification parse without the loop: each form of reply
// by the address it comes from, and malformed ones.

#include "connection/SoftwareIdentification.h"

#include <gtest/gtest.h>

namespace {

// A software identification: the field-count byte, then the text.
QByteArray softwareId(int fields, const char* text)
{
    return QByteArray(1, char(fields)) + QByteArray(text);
}

TEST(SoftwareIdentificationTable, FormsByAddress)
{
    namespace H = SoftwareIdentification;
    struct Case {
        const char* name;
        quint8 source;
        QByteArray data;
        QString pn, rev, system;
        std::optional<bool> oldEfan;
    } cases[] = {
        { "old E-Fan 73412", 0x4E, softwareId(1, "73412B00*"), "QK1729073412", "B", H::EFAN_SYSTEM, true },
        { "old E-Fan other", 0x35, softwareId(1, "12345C00*"), "8T112345", "C", H::EFAN_SYSTEM, true },
        { "new E-Fan", 0x4E, softwareId(2, "58KA0451#02*S1234*"), "58KA0451", "", H::EFAN_SYSTEM, false },
        { "new E-Fan without #", 0x9E, softwareId(2, "58KA0451*X*"), "58KA0451", "", H::EFAN_SYSTEM, false },
        { "MCP one field", 0x98, softwareId(1, "41230A77*"), "41230", "A", H::MCP_SYSTEM, std::nullopt },
        { "BTMS at 0x98", 0x98, softwareId(2, "58RM0284#01*S9*"), "58RM0284", "", H::BTMS_SYSTEM,
            std::nullopt },
        { "BTMS at 0xBC", 0xBC, softwareId(2, "58TN06330718#1*x*"), "58TN06330718", "", H::BTMS_SYSTEM,
            std::nullopt },
        { "ECP", 0x9A, softwareId(1, "51111D9*"), "51111", "D", H::ECP_SYSTEM, std::nullopt },
        { "rooftop cooler", 0x99, softwareId(2, "61234E*Q*"), "61234", "E", H::HARNEL_SYSTEM, std::nullopt },
        { "address 0x01", 0x01, softwareId(2, "58KA0451#02*S1234*"), "", "", "", std::nullopt },
        { "padding dropped", 0x9A, softwareId(1, "51111D9*") + QByteArray(3, char(0xFF)), "51111", "D",
            H::ECP_SYSTEM, std::nullopt },
        { "UTF-8 text kept", 0xBC,
            softwareId(2,
                "58RM\xC3\x9C"
                "0284#01*S9*"),
            QString::fromUtf8("58RM\xC3\x9C"
                              "0284"),
            "", H::BTMS_SYSTEM, std::nullopt },
        { "control characters dropped", 0x4E,
            softwareId(2,
                "58KA\t04\x7F"
                "51#02*S*"),
            "58KA0451", "", H::EFAN_SYSTEM, false },
        { "broken UTF-8 dropped", 0x4E,
            softwareId(2,
                "58KA\xC3"
                "0451#02*S*"),
            "58KA0451", "", H::EFAN_SYSTEM, false },
        { "no fields", 0x9A, softwareId(0, "**"), "", "", "", std::nullopt },
        { "field too short", 0x9A, softwareId(1, "5111*"), "", "", "", std::nullopt },
        { "old E-Fan too short", 0x4E, softwareId(1, "7341*"), "", "", "", true },
        { "empty", 0x4E, QByteArray(), "", "", "", std::nullopt },
        // A reply cut to three bytes, as a garbage controller sends it.
        { "cut old E-Fan", 0x35, softwareId(1, "73"), "", "", "", true },
        { "cut ECP", 0x9A, softwareId(1, "51"), "", "", "", std::nullopt },
        { "BTMS at 0x19", 0x19, softwareId(2, "58RM0415#2*S*"), "58RM0415", "", H::BTMS_SYSTEM,
            std::nullopt },
        { "MCP address, two fields: BTMS", 0x98, softwareId(2, "41230A77*B*"), "41230A77", "", H::BTMS_SYSTEM,
            std::nullopt },
        { "a controller address of no system", 0x5A, softwareId(1, "51111D9*"), "", "", "", std::nullopt },
    };
    for (const Case& c : cases) {
        const H::SoftwareId id = H::parse(c.source, c.data);
        EXPECT_EQ(id.pn, c.pn) << c.name;
        EXPECT_EQ(id.rev, c.rev) << c.name;
        EXPECT_EQ(id.system, c.system) << c.name;
        EXPECT_EQ(id.oldEfan, c.oldEfan) << c.name;
    }
}

} // namespace

#include "J1939Decoding.h"

#include <gtest/gtest.h>

namespace {

struct Dtc {
    quint32 spn;
    int fmi;
    int oc;
};

TEST(J1939Decoding, DM1Payloads)
{
    struct Case {
        const char* name;
        const char* hex;
        bool decodes;
        int lamps;
        std::vector<Dtc> dtcs;
    } cases[] = {
        { "no fault, single frame", "000000000000FFFF", true, 0x00, { { 0, 0, 0 } } },
        { "one fan fault", "0400 1DF5E1 05 FFFF", true, 0x04, { { 521501, 1, 5 } } },
        { "four 0xFF bytes", "0000FFFFFFFFFFFF", true, 0x00, { { 524287, 31, 127 } } },
        { "two codes by transport", "1400 1DF5E101 D1F4E002", true, 0x14, { { 521501, 1, 1 }, { 521425, 0, 2 } } },
        { "lamp bytes only", "4000", true, 0x40, {} },
        { "partial trailing code ignored", "0000 1DF5E101 1DF5", true, 0x00, { { 521501, 1, 1 } } },
        { "one byte", "00", false, 0, {} },
        { "empty", "", false, 0, {} },
    };
    for (const Case& c : cases) {
        const QByteArray data = QByteArray::fromHex(QByteArray(c.hex).replace(' ', ""));
        const auto dm1 = decodeDM1(J1939Message(0xFECA, 6, 0x4E, 0xFF, data));
        ASSERT_EQ(dm1.has_value(), c.decodes) << c.name;
        if (!dm1)
            continue;
        EXPECT_EQ(dm1->source(), 0x4E) << c.name;
        EXPECT_EQ(dm1->lampStatus(), c.lamps) << c.name;
        ASSERT_EQ(dm1->dtcs().size(), int(c.dtcs.size())) << c.name;
        for (size_t i = 0; i < c.dtcs.size(); ++i) {
            EXPECT_EQ(dm1->dtcs()[int(i)].spn, c.dtcs[i].spn) << c.name;
            EXPECT_EQ(dm1->dtcs()[int(i)].fmi, c.dtcs[i].fmi) << c.name;
            EXPECT_EQ(dm1->dtcs()[int(i)].occurrence_count, c.dtcs[i].oc) << c.name;
        }
    }
}

TEST(J1939Decoding, DtcBitLayout)
{
    // SPN 0x7F51D: low byte 0x1D, middle 0xF5, high three bits 0b111 above FMI 1.
    const DiagnosticTroubleCode dtc = decodeDTC(0x1D, 0xF5, 0xE1, 0x85);
    EXPECT_EQ(dtc.spn, 0x7F51Du);
    EXPECT_EQ(dtc.fmi, 1);
    EXPECT_TRUE(dtc.conversion_method);
    EXPECT_EQ(dtc.occurrence_count, 5);
}

} // namespace

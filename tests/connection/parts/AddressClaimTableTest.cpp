// The address claim without the loop: the frames the tool sends and the
// outcome of every kind of claim another node makes for its address.

#include "bus/AddressClaim.h"

#include <gtest/gtest.h>

namespace {

QByteArray name(quint64 value, int size = 8)
{
    QByteArray out;
    for (int i = 0; i < size; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

const quint64 kOurs = 0x8000FF00A0201234ull;

TEST(AddressClaimTable, OwnFrames)
{
    const AddressClaim claim(0xF9, name(kOurs));
    using F = AddressClaim::Frame;
    EXPECT_EQ(claim.claim(), (F { 0xEEFF, 6, 0xF9, 0xFF, name(kOurs) }));
    // "Cannot claim": the same NAME from the null address.
    EXPECT_EQ(claim.cannotClaim(), (F { 0xEEFF, 6, 0xFE, 0xFF, name(kOurs) }));
}

TEST(AddressClaimTable, ContestOutcomes)
{
    using C = AddressClaim::Contest;
    const AddressClaim claim(0xF9, name(kOurs));
    struct Case {
        const char* what;
        quint8 source;
        QByteArray data;
        C outcome;
    } cases[] = {
        { "lower NAME wins the address", 0xF9, name(kOurs - 1), C::Lost },
        { "much lower NAME", 0xF9, name(0), C::Lost },
        { "same NAME: not contested", 0xF9, name(kOurs), C::SameName },
        { "higher NAME: defended", 0xF9, name(kOurs + 1), C::Defended },
        { "highest NAME", 0xF9, name(~0ull), C::Defended },
        // The most significant byte is the last on the bus.
        { "lower in the last byte only", 0xF9, name(kOurs & 0x00FFFFFFFFFFFFFFull), C::Lost },
        { "higher in the first byte only", 0xF9, name((kOurs & ~0xFFull) | 0x35), C::Defended },
        { "another address", 0x80, name(0), C::NotOurs },
        { "the null address", 0xFE, name(0), C::NotOurs },
        { "seven bytes: no claim", 0xF9, name(0, 7), C::NotOurs },
        { "empty: no claim", 0xF9, QByteArray(), C::NotOurs },
        // Bytes after the NAME are not part of it.
        { "longer than a NAME", 0xF9, name(kOurs) + QByteArray(1, char(0x00)), C::SameName },
    };
    for (const Case& c : cases)
        EXPECT_EQ(claim.contest(c.source, c.data), c.outcome) << c.what;
}

TEST(AddressClaimTable, RequestsForTheClaim)
{
    struct Case {
        const char* what;
        QByteArray data;
        bool forClaim;
    } cases[] = {
        { "PGN 0xEE00", QByteArray::fromHex("00EE00"), true },
        { "with padding", QByteArray::fromHex("00EE00FFFFFFFFFF"), true },
        { "software identification", QByteArray::fromHex("DAFE00"), false },
        { "byte order reversed", QByteArray::fromHex("0000EE"), false },
        { "0xEE00 in a higher page", QByteArray::fromHex("00EE01"), false },
        { "two bytes", QByteArray::fromHex("00EE"), false },
        { "empty", QByteArray(), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressClaim::requestsClaim(c.data), c.forClaim) << c.what;
}

TEST(AddressClaimTable, NameValueReadsLeastSignificantByteFirst)
{
    EXPECT_EQ(AddressClaim::nameValue(QByteArray::fromHex("0102030405060708")), 0x0807060504030201ull);
    EXPECT_EQ(AddressClaim::nameValue(QByteArray::fromHex("01")), 0x01ull);
    EXPECT_EQ(AddressClaim::nameValue(QByteArray()), 0ull);
}

} // namespace

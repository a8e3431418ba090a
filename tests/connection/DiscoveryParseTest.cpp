#include "connection/DiscoveryRoster.h"

#include <gtest/gtest.h>

namespace {

// Rounds of the discovery poll: a late reply keeps its controller listed,
// and only a part number new to the connection, or one that replaces
// another at its address, ends a login.
TEST(DiscoveryRoster, ListStaysStableAcrossLateReplies)
{
    using Replies = std::vector<std::pair<quint8, QString>>;
    const QString a = QStringLiteral("58KA0451"), b = QStringLiteral("58RM0284"),
                  c = QStringLiteral("58KA0999");
    struct Round {
        const char* name;
        Replies replies;
        QString text;
        bool endsLogin;
    } rounds[] = {
        { "first replies", { { 0x4E, a }, { 0xBC, b } }, a + " | " + b, true },
        { "E-Fan late", { { 0xBC, b } }, a + " | " + b, false },
        { "late reply with the next", { { 0x4E, a }, { 0x4E, a }, { 0xBC, b } }, a + " | " + b, false },
        { "E-Fan missed once", { { 0xBC, b } }, a + " | " + b, false },
        { "missed twice", { { 0xBC, b } }, a + " | " + b, false },
        { "missed three times: gone", { { 0xBC, b } }, b, false },
        { "back again, seen before", { { 0x4E, a }, { 0xBC, b } }, a + " | " + b, false },
        { "another at the same address", { { 0x4E, c }, { 0xBC, b } }, c + " | " + b, true },
        { "a round without replies", {}, c + " | " + b, false },
        { "newest reply of a round counts", { { 0x4E, a }, { 0x4E, c } }, a + " | " + b, true },
    };
    DiscoveryRoster roster;
    for (const Round& r : rounds) {
        for (const auto& [address, pn] : r.replies)
            roster.heard(address, pn);
        const DiscoveryRoster::Round got = roster.endRound();
        EXPECT_EQ(got.text, r.text) << r.name;
        EXPECT_EQ(got.endsLogin, r.endsLogin) << r.name;
    }
    roster.clear(); // a new connection
    roster.heard(0x4E, a);
    EXPECT_TRUE(roster.endRound().endsLogin);
}

} // namespace

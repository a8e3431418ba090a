// The virtual bus's member list kept between sends: members that join or
// leave between two sends are seen at the next one, and a member whose
// socket nobody drains holds nobody else back.

#include "TestSupport.h"
#include "VBus.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::unique_ptr<vbus::Member> joined(const QTemporaryDir& dir, const std::string& bus)
{
    std::string error;
    auto m = vbus::Member::joinAt(dir.path().toStdString(), bus, &error);
    EXPECT_TRUE(m) << error;
    return m;
}

vbus::Frame numbered(int n)
{
    return vbus::Frame::make(0x18FF2000, { uint8_t(n), uint8_t(n >> 8) });
}

int numberOf(const vbus::Frame& f)
{
    return f.data[0] | (f.data[1] << 8);
}

TEST(VBusMembership, JoinsAndLeavesBetweenSendsAreSeenAtTheNextSend)
{
    QTemporaryDir dir;
    auto a = joined(dir, "members");
    auto b = joined(dir, "members");
    ASSERT_TRUE(a->send(numbered(1)));
    ASSERT_TRUE(b->receive(5s));

    auto c = joined(dir, "members");
    ASSERT_TRUE(a->send(numbered(2)));
    for (vbus::Member* m : { b.get(), c.get() }) {
        const auto f = m->receive(5s);
        ASSERT_TRUE(f) << "a member that joined since the last send missed the frame";
        EXPECT_EQ(numberOf(*f), 2);
    }

    c->close();
    ASSERT_TRUE(a->send(numbered(3))) << "a member that left is not sent to";
    const auto f = b->receive(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(numberOf(*f), 3);
}

TEST(VBusMembership, AMemberNobodyDrainsHoldsNobodyBack)
{
    QTemporaryDir dir;
    // A socket that is bound and never read, named so that senders meet it
    // first: its kernel queue fills after a few frames.
    const std::string stalled = dir.path().toStdString() + "/stall/0000-stalled.sock";
    auto a = joined(dir, "stall");
    auto b = joined(dir, "stall");
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(stalled.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, stalled.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(a->send(numbered(i)));
    for (int i = 0; i < kFrames; ++i) {
        const auto f = b->receive(5s);
        ASSERT_TRUE(f) << "frame " << i << " did not arrive";
        ASSERT_EQ(numberOf(*f), i);
    }
    EXPECT_EQ(b->dropped(), 0u);
    ::close(s);
    ::unlink(stalled.c_str());
}

} // namespace

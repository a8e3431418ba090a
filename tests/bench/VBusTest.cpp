#include "TestSupport.h"
#include "VBus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string root(const QTemporaryDir& dir) { return dir.path().toStdString(); }

std::unique_ptr<vbus::Member> joinOrFail(const std::string& rootFolder, const std::string& bus)
{
    std::string error;
    auto m = vbus::Member::joinAt(rootFolder, bus, &error);
    EXPECT_TRUE(m) << error;
    return m;
}

vbus::Frame errorFrame()
{
    vbus::Frame f;
    f.errorFrame = true;
    return f;
}

vbus::Frame remoteFrame(uint32_t id, uint8_t dlc)
{
    vbus::Frame f;
    f.id = id;
    f.extended = false;
    f.remote = true;
    f.dlc = dlc;
    return f;
}

// Both identifier formats, every data length, the identifier limits and the flags.
std::vector<vbus::Frame> frameTable()
{
    return {
        vbus::Frame::make(0x18EEFFF9, {0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00}),
        vbus::Frame::make(0x18DAFA4E, {}),
        vbus::Frame::make(0x1FFFFFFF, {0xFF}),
        vbus::Frame::make(0x00000000, {1, 2}),
        vbus::Frame::make(0x0CF00400, {1, 2, 3}),
        vbus::Frame::make(0x7FF, {1, 2, 3, 4}, false),
        vbus::Frame::make(0x123, {1, 2, 3, 4, 5}, false),
        vbus::Frame::make(0x000, {1, 2, 3, 4, 5, 6}, false),
        vbus::Frame::make(0x18FECA35, {1, 2, 3, 4, 5, 6, 7}),
        vbus::Frame::make(0x7FF, {9, 8, 7, 6, 5, 4, 3, 2}, true),
        errorFrame(),
        remoteFrame(0x321, 4),
    };
}

std::vector<vbus::Frame> receiveN(vbus::Member& m, std::size_t n)
{
    std::vector<vbus::Frame> got;
    while (got.size() < n) {
        auto f = m.receive(5s);
        if (!f)
            break;
        got.push_back(*f);
    }
    return got;
}

void restore(const char* name, const QByteArray& old)
{
    if (old.isNull())
        qunsetenv(name);
    else
        qputenv(name, old);
}

} // namespace

TEST(VBus, EveryOtherMemberReceivesEachFrameInOrder)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "order");
    auto b = joinOrFail(root(dir), "order");
    auto c = joinOrFail(root(dir), "order");
    const auto table = frameTable();
    const uint64_t before = vbus::nowUs();
    for (const auto& f : table)
        ASSERT_TRUE(a->send(f));

    for (vbus::Member* receiver : {b.get(), c.get()}) {
        const auto got = receiveN(*receiver, table.size());
        ASSERT_EQ(got.size(), table.size());
        uint64_t last = before;
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(got[i], table[i]) << "frame " << i;
            EXPECT_GE(got[i].timestampUs, last) << "frame " << i;
            last = got[i].timestampUs;
        }
    }
    // The sender never hears itself.
    EXPECT_FALSE(a->receive(0ms));
    EXPECT_EQ(a->pending(), 0u);
}

TEST(VBus, AllMembersSeeOneOrderOfConcurrentSenders)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "total");
    auto b = joinOrFail(root(dir), "total");
    auto c = joinOrFail(root(dir), "total");
    auto d = joinOrFail(root(dir), "total");
    constexpr int kEach = 400;
    auto sendAll = [](vbus::Member* m, uint32_t source) {
        for (int i = 0; i < kEach; ++i)
            m->send(vbus::Frame::make(0x18FF0000u | source, {uint8_t(i & 0xFF), uint8_t(i >> 8)}));
    };
    std::thread ta(sendAll, a.get(), 0x01);
    std::thread tb(sendAll, b.get(), 0x02);
    ta.join();
    tb.join();

    const auto seenByC = receiveN(*c, 2 * kEach);
    const auto seenByD = receiveN(*d, 2 * kEach);
    ASSERT_EQ(seenByC.size(), std::size_t(2 * kEach));
    ASSERT_EQ(seenByD.size(), std::size_t(2 * kEach));
    int next[3] = {0, 0, 0};
    for (std::size_t i = 0; i < seenByC.size(); ++i) {
        ASSERT_EQ(seenByC[i], seenByD[i]) << "position " << i;
        EXPECT_EQ(seenByC[i].timestampUs, seenByD[i].timestampUs);
        if (i > 0) {
            EXPECT_GE(seenByC[i].timestampUs, seenByC[i - 1].timestampUs);
        }
        const int source = int(seenByC[i].id & 0xFF);
        const int seq = seenByC[i].data[0] | (seenByC[i].data[1] << 8);
        EXPECT_EQ(seq, next[source]++) << "sender " << source << " out of order";
    }
    // A sees only B's frames and B only A's.
    EXPECT_EQ(receiveN(*a, kEach).size(), std::size_t(kEach));
    EXPECT_EQ(receiveN(*b, kEach).size(), std::size_t(kEach));
}

TEST(VBus, TwoProcessesExchangeFrames)
{
    QTemporaryDir dir;
    auto local = joinOrFail(root(dir), "procs");
    const auto table = frameTable();

    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARVIK_VBUS_DIR", dir.path());
    peer.setProcessEnvironment(env);
    peer.start(TARVIK_VBUS_ECHO_PEER, {"procs", QString::number(table.size())});
    ASSERT_TRUE(peer.waitForStarted(5000));
    ASSERT_TRUE(peer.waitForReadyRead(5000));
    ASSERT_EQ(peer.readLine().trimmed(), QByteArray("ready"));

    for (const auto& f : table)
        ASSERT_TRUE(local->send(f));
    const auto replies = receiveN(*local, table.size());
    ASSERT_EQ(replies.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        vbus::Frame expected = table[i];
        for (int b = 0; b < expected.dlc; ++b)
            expected.data[b] = uint8_t(~expected.data[b]);
        EXPECT_EQ(replies[i], expected) << "frame " << i;
    }
    ASSERT_TRUE(peer.waitForFinished(5000));
    EXPECT_EQ(peer.exitCode(), 0);
    // The peer's socket file went with it.
    local->send(table.front());
    EXPECT_FALSE(local->receive(0ms));
}

TEST(VBus, VanishedMemberIsSkippedAndItsSocketRemoved)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "stale");
    auto b = joinOrFail(root(dir), "stale");

    // A member that died without leaving: its socket file stays, nobody reads it.
    const std::string stalePath = root(dir) + "/stale/99999-0.sock";
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stalePath.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(s);
    struct stat st{};
    ASSERT_EQ(::stat(stalePath.c_str(), &st), 0);

    const auto table = frameTable();
    for (const auto& f : table)
        ASSERT_TRUE(a->send(f));
    EXPECT_EQ(receiveN(*b, table.size()).size(), table.size());
    EXPECT_NE(::stat(stalePath.c_str(), &st), 0) << "the stale socket file is still there";
}

TEST(VBus, MemberThatNeverReadsHoldsNobodyBack)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "idle");
    auto b = joinOrFail(root(dir), "idle");
    auto idle = joinOrFail(root(dir), "idle");
    constexpr int kFrames = 600; // far beyond the kernel's datagram queue
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i)
            a->send(vbus::Frame::make(0x18FEF100, {uint8_t(i), uint8_t(i >> 8)}));
    });
    const auto got = receiveN(*b, kFrames);
    sender.join();
    EXPECT_EQ(got.size(), std::size_t(kFrames));
    EXPECT_TRUE(testsupport::waitUntil([&] { return idle->pending() == std::size_t(kFrames); }))
        << "idle member holds " << idle->pending();
    EXPECT_EQ(idle->dropped(), 0u);
}

TEST(VBus, InvalidFramesAndBusNamesAreRefused)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "refuse");
    auto b = joinOrFail(root(dir), "refuse");
    vbus::Frame longFrame = vbus::Frame::make(0x100, {1});
    longFrame.dlc = 9;
    const std::vector<vbus::Frame> bad = {
        vbus::Frame::make(0x800, {1}, false),      // beyond 11 bits
        vbus::Frame::make(0x20000000, {1}, true),  // beyond 29 bits
        longFrame,
    };
    for (const auto& f : bad) {
        std::string error;
        EXPECT_FALSE(a->send(f, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(b->receive(0ms)) << "a refused frame reached the bus";

    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../up", "a/b", "sp ace", std::string(65, 'x')}) {
        std::string error;
        EXPECT_FALSE(vbus::isValidBusName(name)) << name;
        EXPECT_FALSE(vbus::Member::joinAt(root(dir), name, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    for (const std::string& name : std::vector<std::string>{"default", "test-1_a.b", std::string(64, 'x')})
        EXPECT_TRUE(vbus::isValidBusName(name)) << name;
}

TEST(VBus, CloseWakesAWaitingReceiveAndEndsSending)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "close");
    auto b = joinOrFail(root(dir), "close");
    std::optional<vbus::Frame> result = vbus::Frame{};
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        started = true;
        result = b->receive(60s);
        returned = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return started.load(); }));
    b->close();
    // Only close can end the wait this early: no frame is ever sent to b.
    EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }, 5000));
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(b->isOpen());
    std::string error;
    EXPECT_FALSE(b->send(vbus::Frame::make(1, {}), &error));
    EXPECT_EQ(error, "member closed");
    struct stat st{};
    EXPECT_NE(::stat(b->path().c_str(), &st), 0) << "socket file left behind";
    EXPECT_TRUE(a->send(vbus::Frame::make(1, {}))); // the others carry on
}

TEST(VBus, WaitHandleIsReadableExactlyWhileAFrameWaits)
{
    QTemporaryDir dir;
    auto a = joinOrFail(root(dir), "handle");
    auto b = joinOrFail(root(dir), "handle");
    auto readable = [&] {
        pollfd p{b->waitHandle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    a->send(vbus::Frame::make(0x10, {1}));
    a->send(vbus::Frame::make(0x11, {2}));
    pollfd p{b->waitHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_TRUE(b->receive(5s));
    // The second frame may still be on its way; once it is queued the handle is readable.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_TRUE(b->receive(5s));
    EXPECT_FALSE(readable());
}

TEST(VBus, RootAndBusNameComeFromTheEnvironment)
{
    QTemporaryDir dir;
    const QByteArray oldDir = qgetenv("TARVIK_VBUS_DIR");
    const QByteArray oldName = qgetenv("TARVIK_VBUS_NAME");
    qputenv("TARVIK_VBUS_DIR", dir.path().toLocal8Bit());
    qputenv("TARVIK_VBUS_NAME", "from-env");
    EXPECT_EQ(vbus::rootFolder(), root(dir));
    EXPECT_EQ(vbus::busNameFromEnvironment(), "from-env");
    auto m = vbus::Member::join(vbus::busNameFromEnvironment());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path().rfind(root(dir) + "/from-env/", 0), 0u) << m->path();
    qputenv("TARVIK_VBUS_NAME", "../bad");
    EXPECT_EQ(vbus::busNameFromEnvironment(), "default");
    qunsetenv("TARVIK_VBUS_DIR");
    EXPECT_NE(vbus::rootFolder().find("tarvik-vbus-" + std::to_string(::getuid())), std::string::npos);
    restore("TARVIK_VBUS_DIR", oldDir);
    restore("TARVIK_VBUS_NAME", oldName);
}

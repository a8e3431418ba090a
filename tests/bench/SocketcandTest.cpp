#include "SocketcandBridge.h"
#include "SocketcandText.h"
#include "TestSupport.h"
#include "VBus.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// A socketcand client that speaks the text by hand.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // A small receive buffer (set before connecting) makes the server's
    // output back up early.
    bool connectTo(uint16_t port, int receiveBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    void send(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += std::size_t(n);
        }
    }

    // The next element "< ... >", empty on time-out or end of stream; the
    // bytes before it are kept in prefix().
    std::string next(std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto open = buffer_.find('<');
            const auto close = open == std::string::npos ? open : buffer_.find('>', open);
            if (close != std::string::npos) {
                prefix_ = buffer_.substr(0, open);
                std::string element = buffer_.substr(open, close + 1 - open);
                buffer_.erase(0, close + 1);
                return element;
            }
            if (!readSome(deadline))
                return {};
        }
    }

    const std::string& prefix() const { return prefix_; }

    // Waits until the server closes the connection.
    bool closedByServer(std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) { }
        return eof_;
    }

    // Leaves with a reset instead of an orderly close.
    void reset()
    {
        linger l { 1, 0 };
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline)
    {
        if (eof_ || fd_ < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p { fd_, POLLIN, 0 };
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, std::size_t(n));
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
    std::string prefix_;
};

// Greeting, open and raw mode, each reply checked.
void openRaw(RawClient& client, uint16_t port, const std::string& bus, int receiveBuffer = 0)
{
    ASSERT_TRUE(client.connectTo(port, receiveBuffer));
    ASSERT_EQ(client.next(), "< hi >");
    client.send("< open " + bus + " >");
    ASSERT_EQ(client.next(), "< ok >");
    client.send("< rawmode >");
    ASSERT_EQ(client.next(), "< ok >");
}

// A bridge and a bus member on a private bus in a folder of the test's own.
struct Bench {
    QTemporaryDir dir;
    std::string bus;
    std::unique_ptr<SocketcandBridge> bridge;
    std::unique_ptr<vbus::Member> peer;

    explicit Bench(const std::string& name, std::size_t maxClients = 32)
        : bus(name + "-" + std::to_string(::getpid()))
    {
        SocketcandBridge::Options options;
        options.bus = bus;
        options.vbusRoot = root();
        options.maxClients = maxClients;
        std::string error;
        bridge = SocketcandBridge::start(options, &error);
        EXPECT_TRUE(bridge) << error;
        peer = vbus::Member::joinAt(root(), bus, &error);
        EXPECT_TRUE(peer) << error;
    }
    std::string root() const { return dir.path().toStdString(); }
    uint16_t port() const { return bridge->port(); }
};

// Frame i of the round-trip sequence; tests/fixtures/scripts/socketcand_roundtrip.py
// builds the same one.
vbus::Frame sequenceFrame(int i)
{
    vbus::Frame f;
    switch (i % 4) {
    case 0:
        f.id = uint32_t(i * 37) % 0x800;
        f.extended = false;
        break;
    case 1:
        f.id = 0x18FEF100u + uint32_t(i);
        break;
    case 2:
        f.id = 0x0CF00400u + uint32_t(i);
        break;
    default:
        f.id = 0x1FFFFFFFu - uint32_t(i);
        break;
    }
    f.dlc = uint8_t(i % 9);
    for (int k = 0; k < f.dlc; ++k)
        f.data[k] = uint8_t((i + 31 * k) & 0xFF);
    return f;
}

} // namespace

TEST(Socketcand, PythonCanRoundTripKeepsEveryFrameInOrder)
{
    if (!testsupport::pythonCanPresent())
        GTEST_SKIP() << kPython << " with python-can is not installed";
    Bench bench("sockcand-python");
    ASSERT_TRUE(bench.bridge && bench.peer);
    constexpr int kCount = 1000;

    QProcess python;
    python.setProcessChannelMode(QProcess::SeparateChannels);
    python.start(kPython,
        { TARVIK_TEST_FIXTURES "/scripts/socketcand_roundtrip.py", "127.0.0.1", QString::number(bench.port()),
            QString::fromStdString(bench.bus), QString::number(kCount) });
    ASSERT_TRUE(python.waitForStarted(10000));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return python.canReadLine() || python.state() != QProcess::Running; }, 30000));
    ASSERT_EQ(python.readLine().trimmed(), QByteArray("ready"))
        << python.readAllStandardError().toStdString();

    // Both directions at once: the bus to python-can on a thread, python-can
    // to the bus here.
    std::thread sender([&] {
        for (int i = kCount; i < 2 * kCount; ++i)
            bench.peer->send(sequenceFrame(i));
    });
    int received = 0;
    for (; received < kCount; ++received) {
        auto f = bench.peer->receive(10s);
        if (!f)
            break;
        ASSERT_EQ(*f, sequenceFrame(received)) << "frame " << received << " from python-can";
    }
    sender.join();
    EXPECT_EQ(received, kCount);

    ASSERT_TRUE(python.waitForFinished(60000));
    const QByteArray out = python.readAllStandardOutput();
    EXPECT_EQ(python.exitCode(), 0) << out.toStdString() << python.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("received 1000")) << out.toStdString();
    EXPECT_FALSE(bench.peer->receive(0ms)); // nothing beyond the sequence
}

TEST(Socketcand, MalformedInputIsRefusedAndOthersKeepWorking)
{
    Bench bench("sockcand-malformed");
    ASSERT_TRUE(bench.bridge && bench.peer);
    RawClient watcher;
    openRaw(watcher, bench.port(), bench.bus);

    struct Case {
        const char* name;
        std::string input;
    };
    const std::vector<Case> cases = {
        { "line without closing bracket", "< send 123 1 AA\n" },
        { "unknown command", "< launch 123 >" },
        { "bad identifier", "< send 12G45678 1 AA >" },
        { "identifier beyond 29 bits", "< send 3FFFFFFF 1 AA >" },
        { "nine data bytes", "< send 123 9 1 2 3 4 5 6 7 8 9 >" },
        { "fewer bytes than the length", "< send 123 4 1 2 >" },
        { "bad data byte", "< send 123 1 1FF >" },
        { "huge line", "< send 123 1 " + std::string(5000, 'A') },
        { "text outside brackets", "GET / HTTP/1.0\r\n" },
        { "binary garbage", std::string("\x00\xff\x01<\x02\x03>", 7) },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const uint8_t tag = uint8_t(i);
        RawClient offender;
        openRaw(offender, bench.port(), bench.bus);
        offender.send(cases[i].input);
        EXPECT_EQ(offender.next().rfind("< error ", 0), 0u);

        // The refused input put nothing on the bus: the next frame is the probe.
        char probe[64];
        std::snprintf(probe, sizeof(probe), "< send 7F0 1 %02X >", tag);
        offender.send(probe);
        auto f = bench.peer->receive(5s);
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, vbus::Frame::make(0x7F0, { tag }, false));

        // The bridge still carries frames to both clients.
        bench.peer->send(vbus::Frame::make(0x18FF0000u | tag, { tag }));
        const char* probeText = "< frame 7F0 ";
        char frameText[32];
        std::snprintf(frameText, sizeof(frameText), "< frame 18FF00%02X ", tag);
        EXPECT_EQ(watcher.next().rfind(probeText, 0), 0u);
        EXPECT_EQ(watcher.next().rfind(frameText, 0), 0u);
        std::string element;
        while ((element = offender.next()).rfind("< error ", 0) == 0) { }
        EXPECT_EQ(element.rfind(frameText, 0), 0u) << element;
        EXPECT_TRUE(testsupport::waitUntil([&] { return bench.bridge->clientCount() == 2; }));
    }
}

TEST(Socketcand, FramesAndSendCommandsMapToSocketcandText)
{
    Bench bench("sockcand-text");
    ASSERT_TRUE(bench.bridge && bench.peer);
    RawClient client;
    ASSERT_TRUE(client.connectTo(bench.port()));
    // Handshake replies come bare: python-can compares each read exactly.
    ASSERT_EQ(client.next(), "< hi >");
    client.send("< open " + bench.bus + " >");
    ASSERT_EQ(client.next(), "< ok >");
    EXPECT_EQ(client.prefix(), "");
    client.send("< rawmode >");
    ASSERT_EQ(client.next(), "< ok >");
    EXPECT_EQ(client.prefix(), "");

    vbus::Frame error;
    error.errorFrame = true;
    struct Out {
        vbus::Frame frame;
        const char* text; // with T for the time stamp
    };
    const std::vector<Out> outbound = {
        { vbus::Frame::make(0x18FEF100, { 0x01, 0x02, 0x03, 0xAB }), "< frame 18FEF100 T 010203AB >" },
        { vbus::Frame::make(0x0CF00400, {}), "< frame 0CF00400 T  >" },
        { vbus::Frame::make(0x00000005, { 0xFF }), "< frame 00000005 T FF >" },
        { vbus::Frame::make(0x7FF, { 1, 2, 3, 4, 5, 6, 7, 8 }, false), "< frame 7FF T 0102030405060708 >" },
        { vbus::Frame::make(0x005, {}, false), "< frame 005 T  >" },
        { error, "< error 0 >" },
    };
    for (const auto& o : outbound)
        ASSERT_TRUE(bench.peer->send(o.frame));
    const long long now = std::time(nullptr);
    for (const auto& o : outbound) {
        const std::string got = client.next();
        EXPECT_EQ(client.prefix(), " ") << got; // one space before each element in raw mode
        std::string withoutStamp = got;
        if (got.rfind("< frame ", 0) == 0) {
            // "< frame ID SECONDS.MICROSECONDS DATA >": the stamp is the third word.
            const auto from = got.find(' ', 8) + 1;
            const auto to = got.find(' ', from);
            const std::string stamp = got.substr(from, to - from);
            const auto dot = stamp.find('.');
            ASSERT_NE(dot, std::string::npos) << got;
            EXPECT_EQ(stamp.size() - dot, 7u) << "six digits of microseconds: " << got;
            EXPECT_NEAR(std::stoll(stamp.substr(0, dot)), now, 60) << "wall-clock seconds: " << got;
            withoutStamp = got.substr(0, from) + "T" + got.substr(to);
        }
        EXPECT_EQ(withoutStamp, o.text);
    }

    struct In {
        const char* text;
        vbus::Frame frame;
    };
    const std::vector<In> inbound = {
        { "< send 123 0 >", vbus::Frame::make(0x123, {}, false) },
        { "< send 1AAAAAAA 2 1 F1 >", vbus::Frame::make(0x1AAAAAAA, { 0x01, 0xF1 }) },
        { "< send 800 1 a >", vbus::Frame::make(0x800, { 0x0A }) }, // above 0x7FF: 29-bit
        { "< send 0123 0 >", vbus::Frame::make(0x123, {}) }, // 4 digits: 29-bit
        { "< send 7b 3 ff 0 1 >",
            vbus::Frame::make(0x7B, { 0xFF, 0x00, 0x01 }, false) }, // as python-can writes
        { "<send\t5 1 42>", vbus::Frame::make(0x005, { 0x42 }, false) },
    };
    std::string batch; // back to back in one write, as python-can sends
    for (const auto& in : inbound)
        batch += in.text;
    client.send(batch);
    for (const auto& in : inbound) {
        auto f = bench.peer->receive(5s);
        ASSERT_TRUE(f) << in.text;
        EXPECT_EQ(*f, in.frame) << in.text;
    }
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >"); // and no refusal before it
}

// The client side of the text (the Windows fake drivers' link to the bus):
// what the server sends parses back to the frame, and what the client sends
// is what the server parses.
TEST(Socketcand, ClientTextRoundTripsThroughTheServersForms)
{
    auto content = [](const std::string& element) { return element.substr(1, element.size() - 2); };
    const std::vector<vbus::Frame> frames = {
        vbus::Frame::make(0x18FEF100, { 0x01, 0x02, 0x03, 0xAB }),
        vbus::Frame::make(0x0CF00400, {}),
        vbus::Frame::make(0x00000005, { 0xFF }),
        vbus::Frame::make(0x7FF, { 1, 2, 3, 4, 5, 6, 7, 8 }, false),
        vbus::Frame::make(0x005, {}, false),
    };
    for (const auto& f : frames) {
        vbus::Frame back;
        std::string why;
        const std::string out = SocketcandText::frameElement(f, 1234567890123456ull);
        ASSERT_TRUE(SocketcandText::parseFrame(SocketcandText::words(content(out)), &back, &why))
            << out << why;
        EXPECT_EQ(back, f) << out;
        const std::string send = SocketcandText::sendElement(f);
        ASSERT_TRUE(SocketcandText::parseSend(SocketcandText::words(content(send)), &back, &why))
            << send << why;
        EXPECT_EQ(back, f) << send;
    }
    for (const char* bad :
        { "frame 18FEF1 1.0 00", "frame 18FEF100 1.0 0", "frame 18FEF100 1.0 001122334455667788",
            "frame 1G0 1.0 00", "frame 800 1.0 00", "frame", "ok" }) {
        vbus::Frame back;
        std::string why;
        EXPECT_FALSE(SocketcandText::parseFrame(SocketcandText::words(bad), &back, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(Socketcand, ClientsThatVanishOrAreRefusedLeaveTheOthersRunning)
{
    constexpr std::size_t kMax = 4;
    Bench bench("sockcand-clients", kMax);
    ASSERT_TRUE(bench.bridge && bench.peer);
    RawClient watcher;
    openRaw(watcher, bench.port(), bench.bus);

    {
        RawClient midElement; // resets half-way through an element
        openRaw(midElement, bench.port(), bench.bus);
        midElement.send("< send 123 2 0");
        midElement.reset();
    }
    {
        RawClient midHandshake; // leaves before opening a bus
        ASSERT_TRUE(midHandshake.connectTo(bench.port()));
        ASSERT_EQ(midHandshake.next(), "< hi >");
    }
    {
        RawClient wrongBus; // refused and closed, as socketcand does
        ASSERT_TRUE(wrongBus.connectTo(bench.port()));
        ASSERT_EQ(wrongBus.next(), "< hi >");
        wrongBus.send("< open can0 >");
        EXPECT_EQ(wrongBus.next().rfind("< error ", 0), 0u);
        EXPECT_TRUE(wrongBus.closedByServer());
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return bench.bridge->clientCount() == 1; }));

    // Beyond the limit a client is refused and closed; the others stay.
    std::vector<std::unique_ptr<RawClient>> more;
    for (std::size_t i = 1; i < kMax; ++i) {
        more.push_back(std::make_unique<RawClient>());
        openRaw(*more.back(), bench.port(), bench.bus);
    }
    RawClient extra;
    ASSERT_TRUE(extra.connectTo(bench.port()));
    EXPECT_EQ(extra.next().rfind("< error ", 0), 0u);
    EXPECT_TRUE(extra.closedByServer());

    bench.peer->send(vbus::Frame::make(0x18FECA00, { 0x11 }));
    EXPECT_EQ(watcher.next().rfind("< frame 18FECA00 ", 0), 0u);
    for (auto& c : more)
        EXPECT_EQ(c->next().rfind("< frame 18FECA00 ", 0), 0u);
    EXPECT_EQ(bench.bridge->clientCount(), kMax);
    EXPECT_FALSE(bench.peer->receive(0ms)); // the half-sent element never reached the bus

    // stop() ends every connection.
    bench.bridge->stop();
    EXPECT_FALSE(bench.bridge->isRunning());
    EXPECT_TRUE(watcher.closedByServer());
}

TEST(Socketcand, SlowReaderHoldsBackOnlyItsOwnFrames)
{
    Bench bench("sockcand-slow");
    ASSERT_TRUE(bench.bridge && bench.peer);
    RawClient watcher, slow;
    openRaw(watcher, bench.port(), bench.bus);
    openRaw(slow, bench.port(), bench.bus, 4096);

    // Far more text than the slow reader's socket and the bridge's hold take.
    constexpr int kCount = 30000;
    auto frame
        = [](int i) { return vbus::Frame::make(0x18FF0000u | uint32_t(i & 0xFFFF), { uint8_t(i >> 16) }); };
    auto text = [](int i) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "< frame %08X ", 0x18FF0000u | uint32_t(i & 0xFFFF));
        return std::string(prefix);
    };
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            bench.peer->send(frame(i));
    });
    int watched = 0;
    for (; watched < kCount; ++watched) {
        const std::string got = watcher.next();
        if (got.rfind(text(watched), 0) != 0) {
            ADD_FAILURE() << "watcher, frame " << watched << ": " << got;
            break;
        }
    }
    sender.join();
    EXPECT_EQ(watched, kCount);

    // The slow reader then gets every frame, in order.
    int read = 0;
    for (; read < kCount; ++read) {
        const std::string got = slow.next();
        if (got.rfind(text(read), 0) != 0) {
            ADD_FAILURE() << "slow reader, frame " << read << ": " << got;
            break;
        }
    }
    EXPECT_EQ(read, kCount);
    EXPECT_EQ(bench.bridge->clientCount(), 2u);
}

TEST(Socketcand, ProgramServesUntilSigintOrSigterm)
{
    for (int sig : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        QTemporaryDir dir;
        const std::string bus = "sockcand-program-" + std::to_string(::getpid());
        QProcess program;
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(TARVIK_SOCKETCAND_PROGRAM,
            { "--bus", QString::fromStdString(bus), "--port", "0", "--vbus-dir", dir.path() });
        ASSERT_TRUE(program.waitForStarted(5000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return program.canReadLine(); }, 60000));
        const QString line = QString::fromUtf8(program.readLine()).trimmed();
        const uint16_t port = uint16_t(line.section(':', -1).toUInt());
        ASSERT_NE(port, 0) << line.toStdString();

        RawClient client;
        openRaw(client, port, bus);
        auto peer = vbus::Member::joinAt(dir.path().toStdString(), bus);
        ASSERT_TRUE(peer);
        peer->send(vbus::Frame::make(0x0CFE6CEE, { 0x01 }));
        EXPECT_EQ(client.next().rfind("< frame 0CFE6CEE ", 0), 0u);

        ::kill(pid_t(program.processId()), sig);
        ASSERT_TRUE(program.waitForFinished(5000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        EXPECT_TRUE(client.closedByServer());
    }
}

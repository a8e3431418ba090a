// The fake RP1210 driver's J1939-21 transport protocol: long messages between
// two RP1210 clients by BAM and by RTS/CTS, the raw frames they put on the
// bus, and transfers with a raw bus member playing the other node.

#include "FakeDriverSupport.h"
#include "RP1210Client.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "VBus.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using fakedrivers::fakeControl;

namespace {

constexpr uint32_t kBamCm = 0x1CECFF00;  // TP.CM to global, priority 7, | source
constexpr uint32_t kBamDt = 0x1CEBFF00;  // TP.DT to global, priority 7, | source
const QByteArray kName = QByteArray::fromHex("0000000000810000");

QByteArray pattern(int n, int seed = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

QByteArray payload(const vbus::Frame& f) { return QByteArray(reinterpret_cast<const char*>(f.data.data()), f.dlc); }

QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list)
        b.append(char(v));
    return b;
}

uint32_t cmId(uint8_t from, uint8_t to) { return 0x1CEC0000u | (uint32_t(to) << 8) | from; }
uint32_t dtId(uint8_t from, uint8_t to) { return 0x1CEB0000u | (uint32_t(to) << 8) | from; }

vbus::Frame frame(uint32_t id, const QByteArray& data)
{
    vbus::Frame f;
    f.id = id;
    f.dlc = uint8_t(data.size());
    std::copy_n(reinterpret_cast<const uint8_t*>(data.constData()), data.size(), f.data.begin());
    return f;
}

// The RP1210 folder with a private copy of the fake driver.
struct Folder {
    Folder()
    {
        for (const char* name : {"RP121032.INI", "TARVIKFAKE.INI"})
            EXPECT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_RP1210_DIR "/") + name, dir.filePath(name)));
        EXPECT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_RP1210_LIB), library()));
    }
    QString library() const { return dir.filePath(QStringLiteral("libTARVIKFAKE.so")); }
    QTemporaryDir dir;
};

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        observer = vbus::Member::join(vbus::busNameFromEnvironment());
        ASSERT_TRUE(observer);
        for (auto* c : {&sender, &receiver}) {
            ASSERT_GE(c->connect(RP1210::getJ1939ProtocolString("500")), 0);
        }
        ASSERT_EQ(fakeControl(folder.library(), "bam_gap_ms=0"), 0);
        ASSERT_EQ(fakeControl(folder.library(), "claim_ms=20"), 0);
        ASSERT_EQ(receiver.setAllFiltersToPass(), 0);
        ASSERT_EQ(receiver.setBlockTimeout(10), 0);
    }

    std::optional<RP1210::J1939Read> readWhole(RP1210Client& client)
    {
        std::optional<RP1210::J1939Read> got;
        testsupport::waitUntil(
            [&] {
                const RP1210Read r = client.rx(true);
                if (r.status == RP1210Read::Status::Message)
                    got = RP1210::parseJ1939Read(r.bytes);
                return got.has_value();
            },
            10000);
        return got;
    }

    std::vector<vbus::Frame> observe(std::size_t n)
    {
        std::vector<vbus::Frame> frames;
        while (frames.size() < n) {
            auto f = observer->receive(5s);
            if (!f)
                break;
            frames.push_back(*f);
        }
        return frames;
    }

    fakedrivers::PrivateBus bus;
    Folder folder;
    RP1210Client sender{folder.dir.path(), folder.dir.path()};
    RP1210Client receiver{folder.dir.path(), folder.dir.path()};
    std::unique_ptr<vbus::Member> observer;
};

} // namespace

TEST_F(Transport, BamCarriesLongMessagesWholeAsJ1939_21Frames)
{
    for (int size : {9, 100, 1785}) {
        SCOPED_TRACE(size);
        const QByteArray data = pattern(size, size);
        const auto message = RP1210::toJ1939Message(0xFECA, 6, 0xF9, 0xFF, data);
        ASSERT_TRUE(message);
        ASSERT_TRUE(sender.send(*message, true).ok());

        const auto got = readWhole(receiver);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->pgn, 0xFECAu);
        EXPECT_EQ(got->source, 0xF9);
        EXPECT_EQ(got->destination, 0xFF);
        EXPECT_EQ(got->data, data);

        const int packets = (size + 6) / 7;
        const auto frames = observe(std::size_t(1 + packets));
        ASSERT_EQ(frames.size(), std::size_t(1 + packets));
        EXPECT_EQ(frames[0].id, kBamCm | 0xF9);
        EXPECT_EQ(payload(frames[0]), bytes({32, size & 0xFF, size >> 8, packets, 0xFF, 0xCA, 0xFE, 0x00}));
        QByteArray carried;
        for (int seq = 1; seq <= packets; ++seq) {
            const vbus::Frame& dt = frames[std::size_t(seq)];
            ASSERT_EQ(dt.id, kBamDt | 0xF9) << "packet " << seq;
            ASSERT_EQ(dt.dlc, 8) << "packet " << seq;
            EXPECT_EQ(dt.data[0], seq);
            carried += payload(dt).mid(1);
        }
        EXPECT_EQ(carried.left(size), data);
        EXPECT_EQ(carried.mid(size), QByteArray(packets * 7 - size, char(0xFF))) << "the last packet is padded";
    }
}

TEST_F(Transport, RtsCtsCarries1785BytesToOneAddress)
{
    ASSERT_EQ(receiver.protectJ1939Address(0x4E, kName, true), 0);
    observe(1); // the receiver's address claim
    const QByteArray data = pattern(1785, 5);
    const auto message = RP1210::toJ1939Message(0xEF4E, 6, 0xF9, 0x4E, data);
    ASSERT_TRUE(message);
    auto sent = std::async(std::launch::async, [&] { return sender.send(*message, true); });

    const auto got = readWhole(receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pgn, 0xEF00u);
    EXPECT_EQ(got->source, 0xF9);
    EXPECT_EQ(got->destination, 0x4E);
    EXPECT_EQ(got->data, data);
    const RP1210CallResult result = sent.get();
    EXPECT_TRUE(result.ok()) << result.text.toStdString();

    // RTS, then per window of 16: CTS and its packets, then the acknowledgement.
    const int packets = 255;
    const int windows = (packets + 15) / 16;
    const auto frames = observe(std::size_t(1 + windows + packets + 1));
    ASSERT_EQ(frames.size(), std::size_t(1 + windows + packets + 1));
    EXPECT_EQ(frames[0].id, cmId(0xF9, 0x4E));
    EXPECT_EQ(payload(frames[0]), bytes({16, 0xF9, 0x06, 255, 0xFF, 0x00, 0xEF, 0x00}));
    std::size_t i = 1;
    QByteArray carried;
    for (int next = 1; next <= packets; next += 16) {
        const int count = std::min(16, packets - next + 1);
        ASSERT_EQ(frames[i].id, cmId(0x4E, 0xF9)) << "CTS for " << next;
        EXPECT_EQ(payload(frames[i]), bytes({17, count, next, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
        ++i;
        for (int seq = next; seq < next + count; ++seq, ++i) {
            ASSERT_EQ(frames[i].id, dtId(0xF9, 0x4E)) << "packet " << seq;
            EXPECT_EQ(frames[i].data[0], seq);
            carried += payload(frames[i]).mid(1);
        }
    }
    EXPECT_EQ(carried, data);
    EXPECT_EQ(frames[i].id, cmId(0x4E, 0xF9));
    EXPECT_EQ(payload(frames[i]), bytes({19, 0xF9, 0x06, 255, 0xFF, 0x00, 0xEF, 0x00}));
}

TEST_F(Transport, ReceiverHonoursTheSendersPacketsPerCts)
{
    ASSERT_EQ(receiver.protectJ1939Address(0x4E, kName, true), 0);
    observe(1);
    const QByteArray data = pattern(50, 9); // 8 packets
    ASSERT_TRUE(observer->send(frame(cmId(0x35, 0x4E), bytes({16, 50, 0, 8, 3, 0x00, 0xEF, 0x00}))));
    int sentPackets = 0;
    for (int round = 0; round < 8 && sentPackets < 8; ++round) {
        auto cts = observer->receive(5s);
        ASSERT_TRUE(cts);
        ASSERT_EQ(cts->id, cmId(0x4E, 0x35));
        ASSERT_EQ(cts->data[0], 17);
        EXPECT_LE(cts->data[1], 3) << "no more packets than the sender allows";
        EXPECT_EQ(cts->data[2], sentPackets + 1);
        for (int k = 0; k < cts->data[1]; ++k) {
            ++sentPackets;
            QByteArray dt = bytes({sentPackets}) + data.mid((sentPackets - 1) * 7, 7);
            dt.append(QByteArray(8 - dt.size(), char(0xFF)));
            ASSERT_TRUE(observer->send(frame(dtId(0x35, 0x4E), dt)));
        }
    }
    auto eom = observer->receive(5s);
    ASSERT_TRUE(eom);
    EXPECT_EQ(payload(*eom), bytes({19, 50, 0, 8, 0xFF, 0x00, 0xEF, 0x00}));
    const auto got = readWhole(receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->source, 0x35);
}

TEST_F(Transport, SenderFollowsHoldAndAbortFromTheReceiver)
{
    const QByteArray data = pattern(30, 1); // 5 packets
    const auto message = RP1210::toJ1939Message(0xEF00, 6, 0xF9, 0x4E, data);
    auto sent = std::async(std::launch::async, [&] { return sender.send(*message, true); });

    auto rts = observer->receive(5s);
    ASSERT_TRUE(rts);
    ASSERT_EQ(rts->id, cmId(0xF9, 0x4E));
    EXPECT_EQ(payload(*rts), bytes({16, 30, 0, 5, 0xFF, 0x00, 0xEF, 0x00}));
    // Hold, then two packets, then the other three.
    ASSERT_TRUE(observer->send(frame(cmId(0x4E, 0xF9), bytes({17, 0, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}))));
    ASSERT_TRUE(observer->send(frame(cmId(0x4E, 0xF9), bytes({17, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}))));
    QByteArray carried;
    for (int seq = 1; seq <= 2; ++seq) {
        auto dt = observer->receive(5s);
        ASSERT_TRUE(dt);
        ASSERT_EQ(dt->data[0], seq);
        carried += payload(*dt).mid(1);
    }
    ASSERT_TRUE(observer->send(frame(cmId(0x4E, 0xF9), bytes({17, 3, 3, 0xFF, 0xFF, 0x00, 0xEF, 0x00}))));
    for (int seq = 3; seq <= 5; ++seq) {
        auto dt = observer->receive(5s);
        ASSERT_TRUE(dt);
        ASSERT_EQ(dt->data[0], seq);
        carried += payload(*dt).mid(1);
    }
    EXPECT_EQ(carried.left(30), data);
    ASSERT_TRUE(observer->send(frame(cmId(0x4E, 0xF9), bytes({19, 30, 0, 5, 0xFF, 0x00, 0xEF, 0x00}))));
    EXPECT_TRUE(sent.get().ok());

    // An abort ends the next transfer as not sent.
    auto aborted = std::async(std::launch::async, [&] { return sender.send(*message, true); });
    rts = observer->receive(5s);
    ASSERT_TRUE(rts);
    ASSERT_TRUE(observer->send(frame(cmId(0x4E, 0xF9), bytes({255, 1, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}))));
    EXPECT_EQ(aborted.get().error, rp1210::kErrMessageNotSent);
}

TEST_F(Transport, BadAnnouncementsAreIgnoredAndANewBamReplacesTheOld)
{
    auto sendBam = [&](int size, int packets, const QByteArray& data, int sendPackets) {
        ASSERT_TRUE(observer->send(frame(kBamCm | 0x35, bytes({32, size & 0xFF, size >> 8, packets, 0xFF, 0xCA, 0xFE, 0}))));
        for (int seq = 1; seq <= sendPackets; ++seq) {
            QByteArray dt = bytes({seq}) + data.mid((seq - 1) * 7, 7);
            dt.append(QByteArray(8 - dt.size(), char(0xFF)));
            ASSERT_TRUE(observer->send(frame(kBamDt | 0x35, dt)));
        }
    };
    sendBam(8, 2, pattern(8, 1), 2);        // below 9 bytes
    sendBam(20, 4, pattern(20, 2), 4);      // wrong packet count (3 are needed)
    sendBam(1786, 255, pattern(1786, 3), 0); // beyond 1785 bytes
    sendBam(21, 3, pattern(21, 4), 1);      // cut short, then replaced
    const QByteArray good = pattern(21, 5);
    sendBam(21, 3, good, 3);
    const auto got = readWhole(receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, good) << "the first whole message is the one of the last announcement";
    EXPECT_EQ(got->source, 0x35);
    EXPECT_EQ(receiver.rx(false).status, RP1210Read::Status::Nothing);
}

TEST_F(Transport, RtsToAnAddressNobodyHoldsIsLeftAlone)
{
    ASSERT_TRUE(observer->send(frame(cmId(0x35, 0x77), bytes({16, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00}))));
    // A frame after it shows the driver went past the RTS without answering.
    ASSERT_TRUE(observer->send(frame(0x18FEF135, bytes({1}))));
    const auto got = readWhole(receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pgn, 0xFEF1u);
    EXPECT_FALSE(observer->receive(0ms)) << "no CTS from a node that does not hold 0x77";
}

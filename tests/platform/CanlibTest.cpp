// The CANlib layer: frame conversions, and the library found through
// KVDLLPATH as the Kvaser check finds it, here the bench's fake.

#include "Canlib.h"
#include "FakeDriverSupport.h"
#include "KvaserDriverCheck.h"
#include "TestSupport.h"
#include "VBus.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using fakedrivers::fakeControl;
using fakedrivers::fakeQuery;

namespace {

// A KVDLLPATH folder with a private copy of the fake library.
class KvaserFolder {
public:
    KvaserFolder() : m_env("KVDLLPATH", m_dir.path().toLocal8Bit())
    {
        EXPECT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_CANLIB_DIR "/libcanlib.so"), library()));
    }
    QString library() const { return m_dir.filePath(QStringLiteral("libcanlib.so")); }

private:
    QTemporaryDir m_dir;
    fakedrivers::ScopedEnv m_env;
};

std::shared_ptr<Canlib> loadFromKvdllpath()
{
    const QString folder = KvaserDriverCheck::canlibFolder(KvaserDriverCheck::Inputs::system());
    auto loaded = Canlib::load(folder);
    EXPECT_EQ(loaded.outcome, DynamicLibrary::Outcome::Loaded) << loaded.error.toStdString();
    return loaded.library;
}

CanFrame frame(quint32 id, const QByteArray& data, bool extended = true)
{
    auto f = CanFrame::make(id, data, extended);
    EXPECT_TRUE(f);
    return f.value_or(CanFrame{});
}

} // namespace

TEST(CanlibConvert, FlagsAndReadsTable)
{
    CanFrame remote = frame(0x123, QByteArray(), false);
    remote.remote = true;
    struct FlagCase {
        CanFrame frame;
        unsigned flags;
    };
    const FlagCase flagCases[] = {
        {frame(0x18FEF1F9, "\x01"), canlib::kMsgExt},
        {frame(0x7FF, "\x01", false), canlib::kMsgStd},
        {remote, canlib::kMsgStd | canlib::kMsgRtr},
    };
    for (const FlagCase& c : flagCases)
        EXPECT_EQ(CanlibConvert::flagsFor(c.frame), c.flags);

    struct ReadCase {
        const char* what;
        long id;
        QByteArray data;
        unsigned dlc, flags;
        unsigned long time;
        quint32 expectedId;
        bool extended, error;
        QByteArray payload;
    };
    const ReadCase readCases[] = {
        {"extended", 0x18FECA35, "\x01\x02\x03", 3, canlib::kMsgExt, 12, 0x18FECA35, true, false, "\x01\x02\x03"},
        {"standard", 0x123, "\xAA", 1, canlib::kMsgStd, 0, 0x123, false, false, "\xAA"},
        {"error frame", 0, "", 0, canlib::kMsgErrorFrame, 5, 0, false, true, ""},
        {"extended with bits above 29", long(0xE0000001), "", 0, canlib::kMsgExt, 0, 0x00000001, true, false, ""},
        {"length beyond 8", 0x100, QByteArray(12, '\x07'), 12, canlib::kMsgStd, 0, 0x100, false, false,
         QByteArray(8, '\x07')},
    };
    for (const ReadCase& c : readCases) {
        const CanFrame f = CanlibConvert::fromRead(c.id, reinterpret_cast<const unsigned char*>(c.data.constData()),
                                                   c.dlc, c.flags, c.time);
        EXPECT_EQ(f.id, c.expectedId) << c.what;
        EXPECT_EQ(f.extended, c.extended) << c.what;
        EXPECT_EQ(f.error, c.error) << c.what;
        EXPECT_EQ(f.payload(), c.payload) << c.what;
        EXPECT_EQ(f.timestampUs, quint64(c.time) * 1000) << c.what;
    }
}

TEST(Canlib, MissingAndUnusableLibraries)
{
    QTemporaryDir empty;
    EXPECT_EQ(Canlib::load(empty.path()).outcome, DynamicLibrary::Outcome::Missing);
    EXPECT_EQ(Canlib::load(QString()).outcome, DynamicLibrary::Outcome::Missing);

    QTemporaryDir wrong;
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_VXLAPI_LIB), wrong.filePath("libcanlib.so")));
    const auto loaded = Canlib::load(wrong.path());
    EXPECT_EQ(loaded.outcome, DynamicLibrary::Outcome::Failed);
    EXPECT_TRUE(loaded.error.contains("canOpenChannel")) << loaded.error.toStdString();

    QTemporaryDir broken;
    ASSERT_TRUE(testsupport::writeFile(broken.filePath("libcanlib.so"), "not a library"));
    EXPECT_EQ(Canlib::load(broken.path()).outcome, DynamicLibrary::Outcome::Failed);
}

TEST(Canlib, ListsChannelsOneOfThemVirtual)
{
    KvaserFolder folder;
    auto lib = loadFromKvdllpath();
    ASSERT_TRUE(lib);
    int count = 0;
    ASSERT_TRUE(lib->channelCount(&count).ok());
    ASSERT_GE(count, 3);
    int virtualChannels = 0;
    for (int ch = 0; ch < count; ++ch) {
        QString name;
        ASSERT_TRUE(lib->channelName(ch, &name).ok()) << ch;
        EXPECT_FALSE(name.isEmpty());
        virtualChannels += name.contains("virtual", Qt::CaseInsensitive) ? 1 : 0;
    }
    EXPECT_GE(virtualChannels, 1);
    QString name;
    const CanlibStatus s = lib->channelName(count, &name);
    EXPECT_EQ(s.code, canlib::kErrNotFound);
    EXPECT_TRUE(s.text.endsWith("(-3)")) << s.text.toStdString();
    EXPECT_TRUE(name.isEmpty());
}

TEST(Canlib, VirtualChannelOpensOnlyWithAcceptVirtual)
{
    fakedrivers::PrivateBus bus;
    KvaserFolder folder;
    auto lib = loadFromKvdllpath();
    ASSERT_TRUE(lib);
    CanlibStatus s;
    EXPECT_FALSE(CanlibChannel::open(lib, 2, canlib::kOpenNoFlag, canlib::kBitrate500K, &s));
    EXPECT_EQ(s.code, canlib::kErrNotFound);
    EXPECT_EQ(s.text, "Specified device or channel not found (-3)");
    auto ch = CanlibChannel::open(lib, 2, canlib::kOpenAcceptVirtual, canlib::kBitrate500K, &s);
    ASSERT_TRUE(ch) << s.text.toStdString();
    EXPECT_GE(ch->handle(), 0);
    EXPECT_FALSE(CanlibChannel::open(lib, 0, canlib::kOpenNoFlag, 12345678, &s)) << "no such bit rate";
    EXPECT_EQ(s.code, canlib::kErrParam);
    EXPECT_EQ(fakeQuery(folder.library(), "open_handles"), "1") << "the failed open closed its handle again";
}

TEST(Canlib, ExchangesFramesWithAnotherMember)
{
    fakedrivers::PrivateBus bus;
    KvaserFolder folder;
    auto lib = loadFromKvdllpath();
    ASSERT_TRUE(lib);
    CanlibStatus s;
    auto ch = CanlibChannel::open(lib, 0, canlib::kOpenNoFlag, canlib::kBitrate250K, &s);
    ASSERT_TRUE(ch) << s.text.toStdString();
    auto peer = vbus::Member::join(vbus::busNameFromEnvironment());
    ASSERT_TRUE(peer);

    const CanFrame out[] = {
        frame(0x18EEFFF9, QByteArray::fromHex("0000000000810000")),
        frame(0x18EA4EF9, QByteArray::fromHex("00EE00")),
        frame(0x7DF, QByteArray::fromHex("0201"), false),
        frame(0x1FFFFFFF, QByteArray()),
    };
    for (const CanFrame& f : out) {
        ASSERT_TRUE(ch->writeWait(f, 1500).ok());
        auto got = peer->receive(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, f.id);
        EXPECT_EQ(got->extended, f.extended);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got->data.data()), got->dlc), f.payload());
    }

    vbus::Frame error;
    error.errorFrame = true;
    const vbus::Frame in[] = {vbus::Frame::make(0x18FECA35, {0, 0, 1, 2}), vbus::Frame::make(0x321, {9}, false), error};
    for (const vbus::Frame& f : in)
        ASSERT_TRUE(peer->send(f));
    for (const vbus::Frame& f : in) {
        CanFrame got;
        ASSERT_TRUE(ch->read(&got, 5000).ok());
        EXPECT_EQ(got.error, f.errorFrame);
        if (!f.errorFrame) {
            EXPECT_EQ(got.id, f.id);
            EXPECT_EQ(got.extended, f.extended);
            EXPECT_EQ(got.payload(), QByteArray(reinterpret_cast<const char*>(f.data.data()), f.dlc));
        }
    }
    CanFrame none;
    EXPECT_EQ(ch->read(&none, 0).code, canlib::kErrNoMsg);
    EXPECT_EQ(ch->read(&none, 5).code, canlib::kErrNoMsg);
}

TEST(Canlib, ClosedChannelRefusesWithoutADriverCall)
{
    fakedrivers::PrivateBus bus;
    KvaserFolder folder;
    auto lib = loadFromKvdllpath();
    ASSERT_TRUE(lib);
    auto ch = CanlibChannel::open(lib, 0, canlib::kOpenNoFlag, canlib::kBitrate500K, nullptr);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->close().ok());
    EXPECT_FALSE(ch->isOpen());
    CanFrame f;
    EXPECT_EQ(ch->read(&f, 10).code, canlib::kErrInvHandle);
    EXPECT_EQ(ch->writeWait(frame(0x100, "\x01"), 10).code, canlib::kErrInvHandle);
    EXPECT_EQ(ch->close().code, canlib::kErrInvHandle);
    const QString calls = fakeQuery(folder.library(), "calls");
    EXPECT_EQ(calls.count("canWriteWait"), 0) << calls.toStdString();
    EXPECT_EQ(calls.count("canClose"), 1) << calls.toStdString();
    EXPECT_EQ(fakeQuery(folder.library(), "open_handles"), "0");
}

TEST(Canlib, ScriptedFailuresAndAPulledAdapter)
{
    fakedrivers::PrivateBus bus;
    KvaserFolder folder;
    auto lib = loadFromKvdllpath();
    ASSERT_TRUE(lib);
    ASSERT_EQ(fakeControl(folder.library(), "fail_connect=-5"), 0);
    CanlibStatus s;
    EXPECT_FALSE(CanlibChannel::open(lib, 0, canlib::kOpenNoFlag, canlib::kBitrate500K, &s));
    EXPECT_EQ(s.code, canlib::kErrNoChannels);
    ASSERT_EQ(fakeControl(folder.library(), "reset"), 0);

    auto ch = CanlibChannel::open(lib, 0, canlib::kOpenNoFlag, canlib::kBitrate500K, &s);
    ASSERT_TRUE(ch) << s.text.toStdString();
    ASSERT_EQ(fakeControl(folder.library(), "fail_send=-13"), 0);
    s = ch->writeWait(frame(0x18FEF1F9, "\x01"), 1500);
    EXPECT_EQ(s.code, canlib::kErrTxBufOverflow);
    EXPECT_EQ(s.text, "Transmit buffer overflow (-13)");
    ASSERT_EQ(fakeControl(folder.library(), "fail_send=0"), 0);

    std::atomic<bool> done{false};
    CanlibStatus readStatus;
    std::thread reader([&] {
        CanFrame f;
        readStatus = ch->read(&f, 60000);
        done = true;
    });
    ASSERT_EQ(fakeControl(folder.library(), "pull"), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); })) << "the pulled adapter ends the read";
    reader.join();
    EXPECT_EQ(readStatus.code, canlib::kErrNoCard);
    EXPECT_EQ(ch->writeWait(frame(0x18FEF1F9, "\x01"), 10).code, canlib::kErrNoCard);
}

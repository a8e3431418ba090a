// The RP1210C layer: message layouts, protocol text, command data, error
// names, the vendor INI reader and vendor list, and the client against the
// bench's fake driver loaded through the real INI files and loading code.

#include "FakeDriverSupport.h"
#include "Log.h"
#include "MonotonicClock.h"
#include "RP1210Client.h"
#include "RP1210Messages.h"
#include "RP1210VendorList.h"
#include "TestSupport.h"
#include "VBus.h"
#include "VendorIniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;
using fakedrivers::fakeControl;
using fakedrivers::fakeQuery;

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + 3) & 0xFF);
    return b;
}

// A folder laid out as the RP1210 folder: the bench's INI files and a copy
// of the fake driver (a copy of its own: fresh driver state per test).
class Rp1210Folder {
public:
    explicit Rp1210Folder(bool withLibrary = true)
    {
        copy(QStringLiteral(TARVIK_FAKE_RP1210_DIR "/RP121032.INI"), QStringLiteral("RP121032.INI"));
        copy(QStringLiteral(TARVIK_FAKE_RP1210_DIR "/TARVIKFAKE.INI"), QStringLiteral("TARVIKFAKE.INI"));
        if (withLibrary)
            copy(QStringLiteral(TARVIK_FAKE_RP1210_LIB), QStringLiteral("libTARVIKFAKE.so"));
    }
    QString path() const { return m_dir.path(); }
    QString library() const { return m_dir.filePath(QStringLiteral("libTARVIKFAKE.so")); }
    void write(const QString& name, const QByteArray& bytes) const
    {
        ASSERT_TRUE(testsupport::writeFile(m_dir.filePath(name), bytes));
    }
    void copy(const QString& from, const QString& name) const
    {
        QFile::remove(m_dir.filePath(name));
        ASSERT_TRUE(QFile::copy(from, m_dir.filePath(name))) << from.toStdString();
    }

private:
    QTemporaryDir m_dir;
};

std::unique_ptr<vbus::Member> joinBus()
{
    std::string error;
    auto m = vbus::Member::join(vbus::busNameFromEnvironment(), &error);
    EXPECT_TRUE(m) << error;
    return m;
}

// Reads until a message comes or `timeoutMs` passes.
std::optional<RP1210::J1939Read> readMessage(RP1210Client& client, int timeoutMs = 5000)
{
    std::optional<RP1210::J1939Read> got;
    testsupport::waitUntil(
        [&] {
            const RP1210Read r = client.rx(true);
            if (r.status == RP1210Read::Status::Message)
                got = RP1210::parseJ1939Read(r.bytes);
            return got.has_value() || r.status == RP1210Read::Status::Failed;
        },
        timeoutMs);
    return got;
}

// The next frame on a raw member matching `pred`.
std::optional<vbus::Frame> nextFrame(vbus::Member& m, const std::function<bool(const vbus::Frame&)>& pred)
{
    for (int i = 0; i < 10000; ++i) {
        auto f = m.receive(5s);
        if (!f)
            return std::nullopt;
        if (pred(*f))
            return f;
    }
    return std::nullopt;
}

const QByteArray kNameLow = hex("0100000000810000");
const QByteArray kNameMid = hex("0200000000810000");
const QByteArray kNameHigh = hex("0300000000810000");

} // namespace

// ---------------------------------------------------------------------------
// Layouts and texts

TEST(RP1210Layout, SendLayoutTable)
{
    struct Case {
        const char* what;
        quint32 pgn;
        int priority, source, destination;
        QByteArray data;
        RP1210::HowToSend how;
        QByteArray expected;
    };
    const Case cases[] = {
        { "PDU1 request", 0xEA00, 6, 0xF9, 0x4E, hex("00EE00"), RP1210::HowToSend::RtsCts,
            hex("00EA0006F94E00EE00") },
        { "PDU1 with destination in the group", 0xEA4E, 6, 0xF9, 0x4E, hex("00EE00"),
            RP1210::HowToSend::RtsCts, hex("00EA0006F94E00EE00") },
        { "PDU2 keeps its group", 0xFEEE, 3, 0x35, 0x12, hex("0102"), RP1210::HowToSend::RtsCts,
            hex("EEFE000335120102") },
        { "data page 1", 0x1FECA, 6, 0x4E, 0xFF, hex("AA"), RP1210::HowToSend::RtsCts,
            hex("CAFE01064EFFAA") },
        { "BAM bit", 0xFECA, 6, 0xF9, 0xFF, hex("00"), RP1210::HowToSend::Bam, hex("CAFE0086F9FF00") },
        { "no data", 0xDA00, 0, 0xFA, 0x4E, QByteArray(), RP1210::HowToSend::RtsCts, hex("00DA0000FA4E") },
        { "priority 7", 0xF004, 7, 0x00, 0xFF, hex("1122"), RP1210::HowToSend::RtsCts,
            hex("04F0000700FF1122") },
    };
    for (const Case& c : cases) {
        QString error;
        const auto bytes
            = RP1210::toJ1939Message(c.pgn, c.priority, c.source, c.destination, c.data, c.how, &error);
        ASSERT_TRUE(bytes) << c.what << ": " << error.toStdString();
        EXPECT_EQ(bytes->toHex().toStdString(), c.expected.toHex().toStdString()) << c.what;
    }
    const auto longest = RP1210::toJ1939Message(0xEF00, 6, 0xF9, 0x4E, pattern(1785));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 6 + 1785);
    EXPECT_EQ(longest->mid(6), pattern(1785));
}

TEST(RP1210Layout, OutOfRangeFieldsAreRefused)
{
    struct Case {
        const char* what;
        quint32 pgn;
        int priority, source, destination;
        int size;
    };
    const Case cases[] = {
        { "priority 8", 0xFECA, 8, 0xF9, 0xFF, 1 },
        { "priority -1", 0xFECA, -1, 0xF9, 0xFF, 1 },
        { "group beyond 18 bits", 0x40000, 6, 0xF9, 0xFF, 1 },
        { "source 256", 0xFECA, 6, 256, 0xFF, 1 },
        { "source -1", 0xFECA, 6, -1, 0xFF, 1 },
        { "destination 256", 0xEA00, 6, 0xF9, 256, 1 },
        { "1786 data bytes", 0xEF00, 6, 0xF9, 0x4E, 1786 },
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(RP1210::toJ1939Message(
            c.pgn, c.priority, c.source, c.destination, pattern(c.size), RP1210::HowToSend::RtsCts, &error))
            << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
}

TEST(RP1210Layout, ReadLayoutTable)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        quint32 timestamp, pgn;
        int priority, source, destination;
        QByteArray data;
        quint32 recordPgn;
        int recordDestination;
    };
    const Case cases[] = {
        { "UDS reply to 0xFA", hex("0102030400DA00064EFA0262F18A"), 0x01020304, 0xDA00, 6, 0x4E, 0xFA,
            hex("0262F18A"), 0xDAFA, 0xFA },
        { "DM1 broadcast", hex("FFFFFFFFCAFE000635FF0000"), 0xFFFFFFFF, 0xFECA, 6, 0x35, 0xFF, hex("0000"),
            0xFECA, 0xFF },
        { "priority bits only", hex("00000010EEFE00FF4EFF"), 0x10, 0xFEEE, 7, 0x4E, 0xFF, QByteArray(),
            0xFEEE, 0xFF },
        { "data page 1", hex("00000000CAFE01034E12AB"), 0, 0x1FECA, 3, 0x4E, 0x12, hex("AB"), 0x1FECA, 0xFF },
    };
    for (const Case& c : cases) {
        const auto r = RP1210::parseJ1939Read(c.bytes);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->timestamp, c.timestamp) << c.what;
        EXPECT_EQ(r->pgn, c.pgn) << c.what;
        EXPECT_EQ(r->priority, c.priority) << c.what;
        EXPECT_EQ(r->source, c.source) << c.what;
        EXPECT_EQ(r->destination, c.destination) << c.what;
        EXPECT_EQ(r->data, c.data) << c.what;
        const J1939Message record = RP1210::toRecord(*r);
        EXPECT_EQ(record.pgn(), c.recordPgn) << c.what;
        EXPECT_EQ(record.destination(), c.recordDestination) << c.what;
    }
    EXPECT_FALSE(RP1210::parseJ1939Read(hex("000000000000000000"))) << "9 bytes hold no message";
    EXPECT_FALSE(RP1210::parseJ1939Read(QByteArray()));
}

TEST(RP1210Layout, ProtocolStringsAndCommandData)
{
    struct Case {
        QString baud, channel, expected;
    };
    const Case cases[] = {
        { "500", "", "J1939:Baud=500" },
        { "Auto", "1", "J1939:Baud=Auto,Channel=1" },
        { "250", "2", "J1939:Baud=250,Channel=2" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RP1210::getJ1939ProtocolString(c.baud, c.channel), c.expected);

    const QByteArray name = hex("0000000000810000");
    EXPECT_EQ(RP1210::protectJ1939AddressData(0xF9, name, true)->toHex(), QByteArray("f9000000000081000000"));
    EXPECT_EQ(
        RP1210::protectJ1939AddressData(0xF9, name, false)->toHex(), QByteArray("f9000000000081000002"));
    EXPECT_FALSE(RP1210::protectJ1939AddressData(0xF9, name.left(7), true));
    EXPECT_FALSE(RP1210::protectJ1939AddressData(0xF9, name + '\0', true));

    for (int ms : { 1, 10, 255, 256, 1000, 4999, 65025 }) {
        const QByteArray d = RP1210::blockTimeoutData(ms);
        ASSERT_EQ(d.size(), 2);
        const int product = quint8(d[0]) * quint8(d[1]);
        EXPECT_GE(product, ms) << ms;
        EXPECT_LT(product, ms + quint8(d[0])) << ms;
    }
    EXPECT_EQ(RP1210::blockTimeoutData(10).toHex(), QByteArray("0a01"));
    EXPECT_EQ(RP1210::blockTimeoutData(0).toHex(), QByteArray("0000")) << "0 waits without end";
    EXPECT_EQ(RP1210::blockTimeoutData(100000).toHex(), QByteArray("ffff")) << "capped at 255 x 255";
}

TEST(RP1210Layout, ErrorTranslationTable)
{
    struct Case {
        double code;
        const char* text;
    };
    const Case cases[] = {
        { 0, "NO_ERRORS" },
        { 5, "NO_ERRORS" },
        { 127, "NO_ERRORS" },
        { 128, "ERR_DLL_NOT_INITIALIZED" },
        { 129, "ERR_INVALID_CLIENT_ID" },
        { 134, "ERR_INVALID_DEVICE" },
        { 140, "ERR_RX_QUEUE_CORRUPT" },
        { 142, "ERR_HARDWARE_NOT_RESPONDING" },
        { 146, "ERR_ADDRESS_CLAIM_FAILED" },
        { -142, "ERR_HARDWARE_NOT_RESPONDING" }, // a read's negated error
        { 457, "ERR_J1939_BAUD_SET_NONSTANDARD" },
        { -5, "-5" },
        { -1, "-1" },
        { -2.5, "-2.5" },
        { -3.5, "-3.5" },
        { 2.5, "2.5" },
        { 999, "999" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RP1210::translateErrorCode(c.code).toStdString(), c.text) << c.code;

    std::set<int> codes;
    for (const rp1210::ErrorName& e : rp1210::kErrorNames) {
        EXPECT_TRUE(codes.insert(e.code).second) << "code " << e.code << " twice";
        EXPECT_EQ(std::string(e.name).rfind("ERR_", 0), 0u) << e.name;
        EXPECT_GE(e.code, 128);
    }
}

// ---------------------------------------------------------------------------
// Vendor INI files and the vendor list

TEST(RP1210VendorIni, LenientReadingTable)
{
    struct Case {
        const char* what;
        QByteArray text;
        QString section, key;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        { "plain", "[A]\nk=v\n", "A", "k", QString("v") },
        { "sections and keys in any case", "[VendorInformation]\nNAME=x\n", "vendorinformation", "Name",
            QString("x") },
        { "first duplicate key wins", "[A]\nk=1\nK=2\n", "A", "k", QString("1") },
        { "first duplicate section wins", "[A]\nk=1\n[a]\nk=2\nj=3\n", "A", "j", std::nullopt },
        { "blanks and quotes", "[A]\n  k  =  \"spaced value\"  \n", "A", "k", QString("spaced value") },
        { "value holding =", "[A]\nk=a=b\n", "A", "k", QString("a=b") },
        { "comments", "; c\n[A]\n# c\nk=v\n;k=w\n", "A", "k", QString("v") },
        { "CR LF and lone CR", "[A]\r\nk=v\r\n[B]\rj=w\r", "B", "j", QString("w") },
        { "byte-order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", QString("v") },
        { "Latin-1 text",
            "[A]\nk=Gr\xFC\xDF"
            "e\n",
            "A", "k", QString::fromUtf8("Grüße") },
        { "odd lines skipped", "[A]\nnot a key\n[broken\nk=v\n", "A", "k", QString("v") },
        { "key before any section ignored", "k=v\n[A]\n", "A", "k", std::nullopt },
        { "empty value", "[A]\nk=\n", "A", "k", QString("") },
        { "missing section", "[A]\nk=v\n", "B", "k", std::nullopt },
        { "no newline at the end", "[A]\nk=v", "A", "k", QString("v") },
    };
    for (const Case& c : cases) {
        const VendorIniFile ini = VendorIniFile::parse(c.text);
        EXPECT_EQ(ini.value(c.section, c.key), c.expected) << c.what;
    }
}

TEST(RP1210VendorList, ReadsTheBenchDriverInis)
{
    Rp1210Folder folder;
    const RP1210::VendorList list = RP1210::readVendorList(folder.path(), folder.path());
    ASSERT_TRUE(list.listFound) << list.error.toStdString();
    ASSERT_EQ(list.vendors.size(), 1);
    const RP1210::Vendor& v = list.vendors.first();
    EXPECT_TRUE(v.valid) << v.problem.toStdString();
    EXPECT_EQ(v.apiName, "TARVIKFAKE");
    EXPECT_EQ(v.name, "Tarvik Bench Fake RP1210 Adapter");
    EXPECT_EQ(v.libraryPath, folder.library());
    EXPECT_EQ(v.timestampWeight, 1000);
    ASSERT_EQ(v.devices.size(), 2);
    EXPECT_EQ(v.devices[0].id, 1);
    EXPECT_EQ(v.devices[0].name, "Fake Link 1");
    EXPECT_EQ(v.devices[0].j1939Channels, 1);
    EXPECT_EQ(v.devices[1].id, 2);
    EXPECT_EQ(v.devices[1].j1939Channels, 2);
    EXPECT_EQ(v.j1939Speeds, QStringList({ "250", "500", "1000", "Auto" }));
    EXPECT_EQ(v.j1939DeviceIds, QList<int>({ 1, 2 }));
}

TEST(RP1210VendorList, VendorsThatCannotBeUsedAreMarked)
{
    QTemporaryDir dir;
    auto write = [&](const QString& name, const QByteArray& text) {
        ASSERT_TRUE(testsupport::writeFile(dir.filePath(name), text));
    };
    write("rp121032.ini",
        "[RP1210Support]\r\nAPIImplementations= GOOD, NOINI ,NOVENDOR,..\\EVIL,sub/dir,C:BAD,good, ,\r\n");
    write("Good.ini",
        "[VendorInformation]\nName=Good Vendor\n"
        "[DeviceInformation7]\nDeviceID=7\nDeviceName=Seven\n"
        "[DeviceInformation3]\nDeviceID=3\nDeviceName=Three\nMultiJ1939Channels=4\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nProtocolSpeed=250\n"
        "[ProtocolInformation2]\nProtocolString=J1939\nProtocolSpeed=500, Auto\nDevices=3\n");
    write("NOVENDOR.INI", "[DeviceInformation1]\nDeviceID=1\n");
    const RP1210::VendorList list = RP1210::readVendorList(dir.path(), dir.path());
    ASSERT_TRUE(list.listFound);

    QStringList names;
    for (const auto& v : list.vendors)
        names << v.apiName;
    EXPECT_EQ(names, QStringList({ "GOOD", "NOINI", "NOVENDOR", "..\\EVIL", "sub/dir", "C:BAD" }))
        << "a name listed twice counts once";

    const RP1210::Vendor& good = list.vendors[0];
    EXPECT_TRUE(good.valid);
    EXPECT_EQ(good.name, "Good Vendor");
    ASSERT_EQ(good.devices.size(), 2) << "without Devices= every device section counts, in file order";
    EXPECT_EQ(good.devices[0].id, 7);
    EXPECT_EQ(good.devices[1].j1939Channels, 4);
    EXPECT_EQ(good.j1939Speeds, QStringList({ "500", "Auto" }));
    EXPECT_EQ(good.protocols.size(), 2);

    for (int i : { 1, 2 }) {
        EXPECT_FALSE(list.vendors[i].valid) << names[i].toStdString();
        EXPECT_FALSE(list.vendors[i].problem.isEmpty());
    }
    for (int i : { 3, 4, 5 }) {
        EXPECT_FALSE(list.vendors[i].valid) << names[i].toStdString();
        EXPECT_TRUE(list.vendors[i].libraryPath.isEmpty()) << names[i].toStdString();
        EXPECT_TRUE(list.vendors[i].problem.contains("plain file name"))
            << list.vendors[i].problem.toStdString();
    }
}

TEST(RP1210VendorList, PlainLibraryNamesOnly)
{
    for (const char* good : { "TARVIKFAKE", "DGDPA5MA", "NULN2R32", "a.b_c-d" })
        EXPECT_TRUE(RP1210::isPlainLibraryName(good)) << good;
    for (const char* bad : { "", ".", "..", "a/../b", "..x", "dir/name", "dir\\name", "C:name", "tab\there" })
        EXPECT_FALSE(RP1210::isPlainLibraryName(bad)) << bad;
    EXPECT_EQ(RP1210::libraryFileName("TARVIKFAKE"), "libTARVIKFAKE.so");
}

TEST(RP1210VendorList, MissingListAndFolderFromTheEnvironment)
{
    QTemporaryDir dir;
    const RP1210::VendorList list = RP1210::readVendorList(dir.path(), dir.path());
    EXPECT_FALSE(list.listFound);
    EXPECT_TRUE(list.vendors.isEmpty());
    EXPECT_TRUE(list.error.contains(dir.path())) << list.error.toStdString();
    {
        fakedrivers::ScopedEnv env("TARVIK_RP1210_DIR", dir.path().toLocal8Bit());
        EXPECT_EQ(RP1210::iniFolder(), dir.path());
        EXPECT_EQ(RP1210::libraryFolder(), dir.path());
    }
    {
        fakedrivers::ScopedEnv env("TARVIK_RP1210_DIR", QByteArray());
        qunsetenv("TARVIK_RP1210_DIR");
        EXPECT_EQ(RP1210::iniFolder(), "/etc/rp1210");
    }
    RP1210Client client(dir.path(), dir.path());
    EXPECT_FALSE(client.getCurrentVendor().valid);
    EXPECT_EQ(client.getVendorName(), "");
    EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
    EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Missing) << "no vendor is installed";

    // A listed vendor without its INI file is not installed either; one
    // whose name is no plain file name cannot be used.
    ASSERT_TRUE(testsupport::writeFile(
        dir.filePath("RP121032.INI"), "[RP1210Support]\nAPIImplementations=GONE,a/b\n"));
    client.reloadVendors();
    EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
    EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Missing);
    ASSERT_TRUE(client.setVendorIndex(1));
    EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
    EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Failed);
}

// ---------------------------------------------------------------------------
// The client on the fake driver

TEST(RP1210ClientOnFake, ConnectsThroughTheRealLoadingCode)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    EXPECT_EQ(client.getClientID(), 128) << "before any connect";
    EXPECT_EQ(client.getVendorName(), "Tarvik Bench Fake RP1210 Adapter");
    EXPECT_EQ(client.getCurrentDevice().id, 1);

    const int id = client.connect(RP1210::getJ1939ProtocolString("500", "1"));
    ASSERT_GE(id, 0);
    ASSERT_LE(id, 127);
    EXPECT_EQ(client.getClientID(), id);
    EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Loaded);
    EXPECT_TRUE(fakeQuery(folder.library(), "calls")
                    .contains("RP1210_ClientConnect 1 J1939:Baud=500,Channel=1 8000 1048576 0"))
        << fakeQuery(folder.library(), "calls").toStdString();

    EXPECT_EQ(client.disconnect(), 0);
    EXPECT_EQ(client.getClientID(), id) << "a disconnect leaves the id";
}

TEST(RP1210ClientOnFake, ExchangesMessagesWithAnotherMember)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    auto peer = joinBus();
    ASSERT_GE(client.connect(RP1210::getJ1939ProtocolString("500")), 0);
    ASSERT_EQ(client.setAllFiltersToPass(), 0);
    ASSERT_EQ(client.setBlockTimeout(10), 0);

    // Frames from the peer, read as J1939 messages.
    struct In {
        vbus::Frame frame;
        quint32 pgn;
        int priority, source, destination;
        QByteArray data;
    };
    const In incoming[] = {
        { vbus::Frame::make(0x18FECA35, { 0, 0, 1, 2, 3, 4, 0xFF, 0xFF }), 0xFECA, 6, 0x35, 0xFF,
            hex("000001020304FFFF") },
        { vbus::Frame::make(0x18DAF94E, { 0x02, 0x7E, 0x00 }), 0xDA00, 6, 0x4E, 0xF9, hex("027E00") },
        { vbus::Frame::make(0x0CF00400, {}), 0xF004, 3, 0x00, 0xFF, QByteArray() },
        { vbus::Frame::make(0x19FECA4E, { 1 }), 0x1FECA, 6, 0x4E, 0xFF, hex("01") },
    };
    for (const In& in : incoming)
        ASSERT_TRUE(peer->send(in.frame));
    for (const In& in : incoming) {
        const auto r = readMessage(client);
        ASSERT_TRUE(r) << std::hex << in.frame.id;
        EXPECT_EQ(r->pgn, in.pgn);
        EXPECT_EQ(r->priority, in.priority);
        EXPECT_EQ(r->source, in.source);
        EXPECT_EQ(r->destination, in.destination);
        EXPECT_EQ(r->data, in.data);
    }

    // Messages to the peer, as frames.
    struct Out {
        quint32 pgn;
        int priority, source, destination;
        QByteArray data;
        uint32_t id;
    };
    const Out outgoing[] = {
        { 0xEA00, 6, 0xF9, 0x4E, hex("00EE00"), 0x18EA4EF9 },
        { 0xDA4E, 6, 0xF9, 0x4E, hex("0322F18A"), 0x18DA4EF9 },
        { 0xFEEE, 6, 0xF9, 0x12, hex("1122334455667788"), 0x18FEEEF9 },
        { 0xF000, 3, 0xF9, 0x4E, hex("01"), 0x0CF000F9 },
    };
    for (const Out& o : outgoing) {
        const auto bytes = RP1210::toJ1939Message(o.pgn, o.priority, o.source, o.destination, o.data);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(client.send(*bytes).ok());
        const auto f = nextFrame(*peer, [](const vbus::Frame&) { return true; });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->id, o.id) << std::hex << o.pgn;
        EXPECT_TRUE(f->extended);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(f->data.data()), f->dlc), o.data);
    }
    // An 11-bit frame is no J1939 message.
    ASSERT_TRUE(peer->send(vbus::Frame::make(0x123, { 1, 2 }, false)));
    ASSERT_TRUE(peer->send(vbus::Frame::make(0x18FEF135, { 9 })));
    const auto r = readMessage(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pgn, 0xFEF1u);
}

TEST(RP1210ClientOnFake, FiltersDiscardUntilCommand3)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    auto peer = joinBus();
    ASSERT_GE(client.connect(RP1210::getJ1939ProtocolString("500")), 0);
    ASSERT_EQ(fakeControl(folder.library(), "claim_ms=20"), 0);
    ASSERT_EQ(client.protectJ1939Address(0xF9, kNameLow, true), 0);
    ASSERT_TRUE(nextFrame(*peer, [](const vbus::Frame& f) { return f.id == 0x18EEFFF9; })) << "the claim";

    // Sent while every filter discards. The driver's count of handled
    // frames shows when it has taken both; the request is answered.
    const long before = fakeQuery(folder.library(), "frames_handled").toLong();
    ASSERT_TRUE(peer->send(vbus::Frame::make(0x18FEF100, { 0xAA })));
    ASSERT_TRUE(peer->send(vbus::Frame::make(0x18EAF94E, { 0x00, 0xEE, 0x00 })));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return fakeQuery(folder.library(), "frames_handled").toLong() >= before + 2; }, 60000));
    const auto claim = nextFrame(*peer, [](const vbus::Frame& f) { return f.id == 0x18EEFFF9; });
    ASSERT_TRUE(claim) << "the driver answers a request for the address claim";

    ASSERT_EQ(client.setAllFiltersToPass(), 0);
    ASSERT_EQ(client.setBlockTimeout(10), 0);
    ASSERT_TRUE(peer->send(vbus::Frame::make(0x18FEF100, { 0xBB })));
    const auto r = readMessage(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, hex("BB")) << "the message sent before command 3 was discarded";
}

TEST(RP1210ClientOnFake, ClaimsDefendsAndLosesAnAddress)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client first(folder.path(), folder.path());
    RP1210Client second(folder.path(), folder.path());
    RP1210Client third(folder.path(), folder.path());
    auto peer = joinBus();
    const QString protocol = RP1210::getJ1939ProtocolString("500");
    ASSERT_GE(first.connect(protocol), 0);
    ASSERT_GE(second.connect(protocol), 0);
    ASSERT_GE(third.connect(protocol), 0);
    // The J1939-81 claim time of 250 ms: a contested claim ends as soon as
    // the defence comes, well within it even on a loaded machine.
    ASSERT_EQ(fakeControl(folder.library(), "claim_ms=250"), 0);
    auto claimOf = [&](uint8_t source) {
        return nextFrame(*peer, [source](const vbus::Frame& f) { return f.id == (0x18EEFF00u | source); });
    };
    auto nameOf
        = [](const vbus::Frame& f) { return QByteArray(reinterpret_cast<const char*>(f.data.data()), 8); };

    ASSERT_EQ(first.protectJ1939Address(0xF9, kNameMid, true), 0);
    auto f = claimOf(0xF9);
    ASSERT_TRUE(f);
    EXPECT_EQ(nameOf(*f), kNameMid);

    // A greater NAME loses: the holder defends, the newcomer cannot claim.
    EXPECT_EQ(second.protectJ1939Address(0xF9, kNameHigh, true), rp1210::kErrAddressClaimFailed);
    f = claimOf(0xF9);
    ASSERT_TRUE(f);
    EXPECT_EQ(nameOf(*f), kNameHigh);
    f = claimOf(0xF9);
    ASSERT_TRUE(f);
    EXPECT_EQ(nameOf(*f), kNameMid) << "the holder defends";
    f = claimOf(0xFE);
    ASSERT_TRUE(f);
    EXPECT_EQ(nameOf(*f), kNameHigh) << "cannot claim from the null address";

    // A smaller NAME wins: the holder gives the address up.
    EXPECT_EQ(third.protectJ1939Address(0xF9, kNameLow, true), 0);
    f = claimOf(0xFE);
    ASSERT_TRUE(f);
    EXPECT_EQ(nameOf(*f), kNameMid) << "the old holder cannot claim";
    const auto bytes = RP1210::toJ1939Message(0xFEF1, 6, 0xF9, 0xFF, hex("01"));
    EXPECT_EQ(first.send(*bytes).error, rp1210::kErrAddressLost);
    EXPECT_TRUE(third.send(*bytes).ok());

    // Broadcast and the null address cannot be claimed.
    EXPECT_EQ(second.protectJ1939Address(0xFF, kNameLow, true), rp1210::kErrCannotClaimBroadcastAddress);
    EXPECT_EQ(second.protectJ1939Address(0xF9, kNameLow.left(7), true), -1) << "a NAME of 7 bytes";
    EXPECT_EQ(second.protectJ1939Address(300, kNameLow, true), -1);
    EXPECT_TRUE(fakeQuery(folder.library(), "calls").contains("RP1210_SendCommand 19"));
}

TEST(RP1210ClientOnFake, NoDriverCallWhileNotConnected)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    EXPECT_EQ(client.rx().status, RP1210Read::Status::NotConnected);
    EXPECT_EQ(client.send(hex("CAFE0006F9FF00")).error, rp1210::kErrInvalidClientId);
    EXPECT_EQ(client.setAllFiltersToPass(), rp1210::kErrInvalidClientId);
    EXPECT_EQ(client.protectJ1939Address(0xF9, kNameLow, true), -1);
    EXPECT_EQ(client.disconnect(), rp1210::kErrDllNotInitialized) << "no driver was ever loaded";

    const int id = client.connect(RP1210::getJ1939ProtocolString("500"));
    ASSERT_GE(id, 0);
    ASSERT_EQ(client.disconnect(), 0);
    EXPECT_EQ(client.rx().status, RP1210Read::Status::NotConnected);
    EXPECT_EQ(client.send(hex("CAFE0006F9FF00")).error, rp1210::kErrInvalidClientId);
    EXPECT_EQ(client.disconnect(), rp1210::kErrInvalidClientId);
    EXPECT_EQ(client.getClientID(), id);
    const QString calls = fakeQuery(folder.library(), "calls");
    EXPECT_EQ(calls.count("RP1210_ClientDisconnect"), 1) << calls.toStdString();
    EXPECT_EQ(calls.count("RP1210_SendMessage"), 0) << calls.toStdString();
    EXPECT_EQ(calls.count("RP1210_SendCommand"), 0) << calls.toStdString();
}

TEST(RP1210ClientOnFake, ReconnectDisconnectsTheOldClientFirst)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    ASSERT_GE(client.connect(RP1210::getJ1939ProtocolString("500")), 0);
    ASSERT_GE(client.connect(RP1210::getJ1939ProtocolString("250")), 0);
    const QStringList calls = fakeQuery(folder.library(), "calls").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(calls.size(), 3) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls[0].startsWith("RP1210_ClientConnect 1 J1939:Baud=500"));
    EXPECT_TRUE(calls[1].startsWith("RP1210_ClientDisconnect"));
    EXPECT_TRUE(calls[2].startsWith("RP1210_ClientConnect 1 J1939:Baud=250"));
    EXPECT_EQ(fakeQuery(folder.library(), "clients"), "1");
}

TEST(RP1210ClientOnFake, MissingOrUnusableLibraryAreOutcomesOfTheirOwn)
{
    fakedrivers::PrivateBus bus;
    {
        Rp1210Folder folder(false);
        RP1210Client client(folder.path(), folder.path());
        EXPECT_TRUE(client.getCurrentVendor().valid) << "the INI files are there";
        EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
        EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Missing);
        EXPECT_FALSE(client.driverError().isEmpty());
    }
    {
        Rp1210Folder folder(false);
        folder.copy(
            QStringLiteral(TARVIK_FAKE_CANLIB_DIR "/libcanlib.so"), QStringLiteral("libTARVIKFAKE.so"));
        RP1210Client client(folder.path(), folder.path());
        EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
        EXPECT_EQ(client.driverOutcome(), DynamicLibrary::Outcome::Failed);
        EXPECT_TRUE(client.driverError().contains("RP1210_ClientConnect"))
            << client.driverError().toStdString();
    }
}

TEST(RP1210ClientOnFake, ScriptedFailuresAndAPulledAdapter)
{
    fakedrivers::PrivateBus bus;
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    const QString protocol = RP1210::getJ1939ProtocolString("500");
    ASSERT_GE(client.connect(protocol), 0);
    ASSERT_EQ(fakeControl(folder.library(), "fail_connect=142"), 0);
    EXPECT_EQ(client.connect(protocol), 142);
    EXPECT_EQ(client.getClientID(), 142);
    ASSERT_EQ(fakeControl(folder.library(), "reset"), 0);
    EXPECT_EQ(client.connect(RP1210::getJ1939ProtocolString("Fast")), rp1210::kErrJ1939BaudSetNonstandard);
    EXPECT_EQ(client.connect("CAN:Baud=500"), rp1210::kErrInvalidProtocol);
    ASSERT_GE(client.connect(protocol), 0);
    ASSERT_EQ(fakeControl(folder.library(), "fail_send=137"), 0);
    EXPECT_EQ(client.send(*RP1210::toJ1939Message(0xFEF1, 6, 0xF9, 0xFF, hex("01"))).error, 137);
    ASSERT_EQ(fakeControl(folder.library(), "fail_send=0"), 0);

    // A read that waits without end ends when the adapter is pulled.
    ASSERT_EQ(client.setBlockTimeout(0), 0);
    std::atomic<bool> done { false };
    RP1210Read result;
    std::thread reader([&] {
        result = client.rx(true);
        done = true;
    });
    ASSERT_EQ(fakeControl(folder.library(), "pull"), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    reader.join();
    EXPECT_EQ(result.status, RP1210Read::Status::Failed);
    EXPECT_EQ(result.call.error, rp1210::kErrHardwareNotResponding);
    EXPECT_EQ(RP1210::translateErrorCode(result.call.value), "ERR_HARDWARE_NOT_RESPONDING");
    EXPECT_EQ(client.connect(protocol), rp1210::kErrHardwareNotResponding);
    ASSERT_EQ(fakeControl(folder.library(), "replug"), 0);
    EXPECT_GE(client.connect(protocol), 0);
}

// A connect retried every 50 ms while the library is missing or the adapter
// is pulled writes its ERROR line once, then at most once a minute with the
// number of repeats; a good connect in between lets the next failure through.
TEST(RP1210ClientOnFake, RepeatedConnectFailuresAreLoggedOnceAMinute)
{
    fakedrivers::PrivateBus bus;
    MonotonicClock::ScopedManual clock(100.0);
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath("tarvik.log");
    ASSERT_TRUE(Log::openFile(logPath));
    auto errors = [&](const char* what) {
        int n = 0;
        for (const QByteArray& l : testsupport::readFile(logPath).split('\n'))
            n += l.contains(" ERROR ") && l.contains(what) ? 1 : 0;
        return n;
    };
    auto retryFor = [&](RP1210Client& client, double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            EXPECT_GE(client.connect(RP1210::getJ1939ProtocolString("500")), 128);
            MonotonicClock::advance(0.05);
        }
    };
    {
        Rp1210Folder missing(false);
        RP1210Client client(missing.path(), missing.path());
        retryFor(client, 10.0);
        EXPECT_EQ(errors("RP1210 connect"), 1) << "200 attempts in 10 s";
        retryFor(client, 55.0);
        EXPECT_EQ(errors("RP1210 connect"), 2);
        EXPECT_TRUE(testsupport::readFile(logPath).contains("(repeated 1199 times since the last line)"));
    }
    Log::closeFile();
    QFile::remove(logPath);
    ASSERT_TRUE(Log::openFile(logPath));
    {
        Rp1210Folder folder;
        RP1210Client client(folder.path(), folder.path());
        ASSERT_EQ(fakeControl(folder.library(), "pull"), 0);
        retryFor(client, 10.0);
        EXPECT_EQ(errors("RP1210 connect of TARVIKFAKE"), 1);
        ASSERT_EQ(fakeControl(folder.library(), "replug"), 0);
        ASSERT_GE(client.connect(RP1210::getJ1939ProtocolString("500")), 0);
        ASSERT_EQ(fakeControl(folder.library(), "pull"), 0);
        retryFor(client, 1.0);
        EXPECT_EQ(errors("RP1210 connect of TARVIKFAKE"), 2) << "the first failure after a good connect";
        ASSERT_EQ(fakeControl(folder.library(), "reset"), 0);
    }
    Log::closeFile();
}

TEST(RP1210ClientOnFake, VendorAndDeviceChoice)
{
    Rp1210Folder folder;
    RP1210Client client(folder.path(), folder.path());
    EXPECT_FALSE(client.setVendorIndex(1));
    EXPECT_FALSE(client.setVendorIndex(-1));
    EXPECT_TRUE(client.setVendorIndex(0));
    EXPECT_TRUE(client.setDeviceIndex(1));
    EXPECT_EQ(client.getCurrentDevice().id, 2);
    EXPECT_EQ(client.getCurrentDevice().j1939Channels, 2);
    EXPECT_TRUE(client.setDeviceIndex(5));
    EXPECT_EQ(client.getCurrentDevice().id, 1) << "beyond the list reads as the first device";
    EXPECT_TRUE(client.setVendorIndex(0));
    EXPECT_EQ(client.deviceIndex(), 0) << "a vendor starts at its first device";
}

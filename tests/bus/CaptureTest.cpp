#include "Log.h"
#include "TestSupport.h"
#include "bus/CANDataCapture.h"
#include "core/GlobalVariables.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace {

// One frame as an independent reader sees it.
struct Line {
    quint32 id;
    bool rx;
    QByteArray data;
    friend bool operator==(const Line& a, const Line& b)
    {
        return a.id == b.id && a.rx == b.rx && a.data == b.data;
    }
};
using Lines = std::vector<Line>;

std::ostream& operator<<(std::ostream& os, const Line& l)
{
    return os << std::hex << l.id << (l.rx ? " Rx " : " Tx ") << l.data.toHex().toStdString();
}

// Every frame line of our own ASC output.
Lines readOwn(const QString& path)
{
    Lines out;
    const QRegularExpression re(
        QStringLiteral(R"(^\s*[\d.]+ 1\s+([0-9A-F]+)x\s+(Rx|Tx)\s+d (\d)((?: [0-9A-F]{2})*)$)"));
    for (const QString& l : QString::fromLatin1(testsupport::readFile(path)).split(QLatin1Char('\n'))) {
        const auto m = re.match(l);
        if (m.hasMatch())
            out.push_back({ m.captured(1).toUInt(nullptr, 16), m.captured(2) == QLatin1String("Rx"),
                QByteArray::fromHex(m.captured(4).toLatin1()) });
    }
    return out;
}

struct Rig {
    Rig()
    {
        capture.setFolder(dir.filePath(QStringLiteral("TarvikFaultLogs")));
        capture.setClock([this] { return now += 0.001; });
        CANDataCapture::Ui ui;
        ui.completeMsgBoxWindow = [this](const QString& path, std::function<void(bool)> done) {
            boxes << path;
            done(false);
        };
        ui.offerOtherFolder = [this](const QString& path, const QString&, const QString& alternative,
                                  std::function<void(bool)> done) {
            offers << path;
            offeredFolder = alternative;
            done(acceptOffer);
        };
        capture.setUi(ui);
    }
    ~Rig() { GlobalVariables().can_capturing = false; }

    QTemporaryDir dir;
    CANDataCapture capture;
    double now = 1700000000.0;
    QStringList boxes, offers;
    QString offeredFolder;
    bool acceptOffer = false;
};

J1939Message longMessage(quint32 pgn, quint8 sa, quint8 da, int n)
{
    QByteArray d;
    for (int i = 0; i < n; ++i)
        d.append(char(i + 1));
    return J1939Message(pgn, 6, sa, da, d);
}

TEST(CANDataCapture, EmptyCaptureWritesAFileAndNamesIt)
{
    Rig r;
    r.capture.startCANdump();
    EXPECT_TRUE(GlobalVariables().can_capturing.load());
    r.capture.stopCANdump();
    r.capture.finishSaves();
    EXPECT_FALSE(GlobalVariables().can_capturing.load());
    ASSERT_EQ(r.boxes.size(), 1);
    EXPECT_TRUE(QFileInfo(r.boxes[0]).fileName().startsWith(QStringLiteral("CAN_trace_")));
    EXPECT_TRUE(readOwn(r.boxes[0]).empty());
    r.capture.stopCANdump(); // idle: no file, no box
    r.capture.finishSaves();
    EXPECT_EQ(r.boxes.size(), 1);
}

TEST(CANDataCapture, LongMessagesAreWrittenAsTheirTransportFrames)
{
    struct Case {
        const char* name;
        J1939Message message;
        const char* which;
        Lines expected;
    } cases[] = {
        { "short frame", J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray::fromHex("0102")), "rx",
            { { 0x0CF00400, true, QByteArray::fromHex("0102") } } },
        { "DM1 of 20 bytes", longMessage(0xFECA, 0x4E, 0xFF, 20), "rx",
            { { 0x1CECFF4E, true, QByteArray::fromHex("20140003FFCAFE00") },
                { 0x1CEBFF4E, true, QByteArray::fromHex("0101020304050607") },
                { 0x1CEBFF4E, true, QByteArray::fromHex("0208090A0B0C0D0E") },
                { 0x1CEBFF4E, true, QByteArray::fromHex("030F1011121314FF") } } },
        { "software identification", longMessage(0xFEDA, 0x4E, 0xFF, 16), "rx",
            { { 0x1CECF94E, true, QByteArray::fromHex("10100003FFDAFE00") },
                { 0x1CEC4EF9, false, QByteArray::fromHex("110301FFFFDAFE00") },
                { 0x1CEBF94E, true, QByteArray::fromHex("0101020304050607") },
                { 0x1CEBF94E, true, QByteArray::fromHex("0208090A0B0C0D0E") },
                { 0x1CEBF94E, true, QByteArray::fromHex("030F10FFFFFFFFFF") },
                { 0x1CEC4EF9, false, QByteArray::fromHex("13100003FFDAFE00") } } },
        { "between two other nodes", longMessage(0xEF00, 0x4E, 0x35, 9), "rx",
            { { 0x1CEC354E, true, QByteArray::fromHex("10090002FF00EF00") },
                { 0x1CEC4E35, true, QByteArray::fromHex("110201FFFF00EF00") },
                { 0x1CEB354E, true, QByteArray::fromHex("0101020304050607") },
                { 0x1CEB354E, true, QByteArray::fromHex("020809FFFFFFFFFF") },
                { 0x1CEC4E35, true, QByteArray::fromHex("13090002FF00EF00") } } },
        { "sent to one node", longMessage(0xEF00, 0xF9, 0x4E, 9), "tx",
            { { 0x1CEC4EF9, false, QByteArray::fromHex("10090002FF00EF00") },
                { 0x1CECF94E, true, QByteArray::fromHex("110201FFFF00EF00") },
                { 0x1CEB4EF9, false, QByteArray::fromHex("0101020304050607") },
                { 0x1CEB4EF9, false, QByteArray::fromHex("020809FFFFFFFFFF") },
                { 0x1CECF94E, true, QByteArray::fromHex("13090002FF00EF00") } } },
    };
    for (Case& c : cases) {
        Rig r;
        r.capture.startCANdump();
        r.capture.storeData(c.message, QString::fromLatin1(c.which));
        r.capture.stopCANdump();
        r.capture.finishSaves();
        ASSERT_EQ(r.boxes.size(), 1) << c.name;
        EXPECT_EQ(readOwn(r.boxes[0]), c.expected) << c.name;
    }
}

TEST(CANDataCapture, OverflowSavesWithoutABoxAndGoesOn)
{
    Rig r;
    r.capture.setMaximumData(5);
    r.capture.startCANdump();
    const J1939Message frame(0xF004, 3, 0x00, 0xFF, QByteArray(8, 0));
    for (int i = 0; i < 6; ++i)
        r.capture.storeData(frame, QStringLiteral("rx"));
    EXPECT_TRUE(r.capture.lastFile().isEmpty()); // six entries: not yet more than the limit of five
    r.capture.storeData(frame, QStringLiteral("rx")); // finds more than five: saves them first
    r.capture.finishSaves();
    const QString overflowFile = r.capture.lastFile();
    ASSERT_FALSE(overflowFile.isEmpty());
    EXPECT_TRUE(r.boxes.isEmpty());
    EXPECT_EQ(readOwn(r.capture.lastFile()).size(), 6u);
    EXPECT_EQ(r.capture.entryCount(), 1);
    r.capture.stopCANdump();
    r.capture.finishSaves();
    ASSERT_EQ(r.boxes.size(), 1);
    EXPECT_NE(r.boxes[0], overflowFile); // the same second gives another name
    EXPECT_EQ(readOwn(r.boxes[0]).size(), 1u);
    EXPECT_EQ(QDir(r.dir.filePath(QStringLiteral("TarvikFaultLogs"))).entryList(QDir::Files).size(), 2);
}

TEST(CANDataCapture, EntriesAfterTheStopAreDropped)
{
    Rig r;
    const J1939Message frame(0xF004, 3, 0x00, 0xFF, QByteArray(8, 0));
    r.capture.storeData(frame, QStringLiteral("rx")); // before any start
    r.capture.startCANdump();
    r.capture.stopCANdump();
    r.capture.finishSaves();
    r.capture.storeData(frame, QStringLiteral("rx")); // late delivery
    r.capture.startCANdump();
    r.capture.stopCANdump();
    r.capture.finishSaves();
    ASSERT_EQ(r.boxes.size(), 2);
    EXPECT_TRUE(readOwn(r.boxes[1]).empty());
}

// Neither the fault-log folder nor Documents takes the trace (a full disk):
// the user is told and chooses a folder; a choice that fails too is told
// again; only the user's own discard drops the trace.
#ifndef _WIN32 // the full disk is RLIMIT_FSIZE
TEST(CANDataCapture, SecondFailedSaveLetsTheUserChooseAFolder)
{
    for (const QString choice : { "a good folder", "discard", "a bad folder, then a good one" }) {
        Rig r;
        const QString blocker = r.dir.filePath(QStringLiteral("blocker"));
        ASSERT_TRUE(testsupport::writeFile(blocker, "a file, not a folder"));
        const QString good = r.dir.filePath(QStringLiteral("chosen"));
        ASSERT_TRUE(QDir().mkpath(good));
        std::optional<testsupport::FileSizeLimit> full;
        QStringList asked;
        CANDataCapture::Ui ui;
        ui.completeMsgBoxWindow = [&](const QString& path, std::function<void(bool)> done) {
            r.boxes << path;
            done(false);
        };
        ui.offerOtherFolder
            = [&](const QString& path, const QString&, const QString&, std::function<void(bool)> done) {
                  r.offers << path;
                  done(true);
              };
        ui.chooseFolder
            = [&](const QString& path, const QString& reason, std::function<void(const QString&)> done) {
                  asked << path + QStringLiteral(": ") + reason;
                  if (choice == QLatin1String("discard") || asked.size() > 3)
                      return done(QString());
                  if (choice.startsWith(QLatin1String("a bad")) && asked.size() == 1)
                      return done(blocker + QStringLiteral("/sub")); // cannot be created
                  full.reset(); // room again
                  done(good);
              };
        r.capture.setUi(ui);
        r.capture.startCANdump();
        r.capture.storeData(J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray(8, 0)), QStringLiteral("rx"));
        full.emplace(0); // the fault-log folder and Documents take nothing
        r.capture.stopCANdump();
        r.capture.finishSaves();
        full.reset();
        EXPECT_EQ(r.offers.size(), 1) << choice.toStdString() << ": Documents offered first";
        ASSERT_FALSE(asked.isEmpty()) << choice.toStdString() << ": the second failure is told";
        EXPECT_FALSE(asked.first().endsWith(QStringLiteral(": "))) << "with its reason";
        if (choice == QLatin1String("discard")) {
            EXPECT_TRUE(r.boxes.isEmpty());
            EXPECT_EQ(asked.size(), 1);
        } else {
            EXPECT_EQ(asked.size(), choice.startsWith(QLatin1String("a bad")) ? 2 : 1)
                << choice.toStdString();
            ASSERT_EQ(r.boxes.size(), 1) << choice.toStdString();
            EXPECT_TRUE(r.boxes[0].startsWith(QFileInfo(good).absoluteFilePath()))
                << r.boxes[0].toStdString();
            EXPECT_EQ(readOwn(r.boxes[0]).size(), 1u);
        }
    }
}
#endif

TEST(CANDataCapture, FailedSaveOffersAnotherFolder)
{
    for (bool accept : { false, true }) {
        Rig r;
        const QString blocker = r.dir.filePath(QStringLiteral("blocker"));
        ASSERT_TRUE(testsupport::writeFile(blocker, "a file, not a folder"));
        r.capture.setFolder(blocker + QStringLiteral("/TarvikFaultLogs"));
        r.acceptOffer = accept;
        QTemporaryDir documents;
        r.capture.setDocumentsFolder(documents.path());
        r.capture.startCANdump();
        r.capture.storeData(J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray(8, 0)), QStringLiteral("rx"));
        r.capture.stopCANdump();
        r.capture.finishSaves();
        ASSERT_EQ(r.offers.size(), 1) << accept;
        EXPECT_FALSE(r.offeredFolder.isEmpty());
        if (accept) {
            ASSERT_EQ(r.boxes.size(), 1);
            EXPECT_TRUE(r.boxes[0].startsWith(QFileInfo(r.offeredFolder).absoluteFilePath()));
            QFile::remove(r.boxes[0]);
        } else {
            EXPECT_TRUE(r.boxes.isEmpty());
            EXPECT_TRUE(r.capture.lastFile().isEmpty());
        }
    }
}

// Nobody can be asked (the program ends for a second instance, or by a
// signal): a trace the fault-log folder does not take goes to the Documents
// folder at once, and the log says where; only when that fails too is it
// dropped, with a word.
TEST(CANDataCapture, WithNobodyToAskAFailedSaveGoesToDocuments)
{
#ifdef _WIN32
    const bool permissionsIgnored = true; // a folder's read-only attribute does not stop writing in it
#else
    const bool permissionsIgnored = ::geteuid() == 0; // permissions do not stop root
#endif
    for (const QString faultLogs : { "cannot be created", "read-only", "Documents fails too" }) {
        if (faultLogs == QLatin1String("read-only") && permissionsIgnored)
            continue;
        QTemporaryDir dir;
        CANDataCapture capture;
        capture.setClock([] { return 1700000000.0; });
        const QString blocker = dir.filePath(QStringLiteral("blocker"));
        ASSERT_TRUE(testsupport::writeFile(blocker, "a file, not a folder"));
        QString folder = blocker + QStringLiteral("/TarvikFaultLogs");
        if (faultLogs == QLatin1String("read-only")) {
            folder = dir.filePath(QStringLiteral("TarvikFaultLogs"));
            ASSERT_TRUE(QDir().mkpath(folder));
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        }
        capture.setFolder(folder);
        const QString documents = faultLogs == QLatin1String("Documents fails too")
            ? blocker + QStringLiteral("/Documents")
            : dir.filePath(QStringLiteral("home/Documents"));
        capture.setDocumentsFolder(documents);
        QStringList saved, failures, log;
        QObject::connect(&capture, &CANDataCapture::traceSaved, [&](const QString& p) { saved << p; });
        QObject::connect(&capture, &CANDataCapture::traceFailed, [&](const QString& r) { failures << r; });
        const int listener = Log::addListener([&](Log::Level level, const QString&, const QString& m) {
            if (level >= Log::Level::Warning)
                log << m;
        });

        capture.startCANdump();
        for (int i = 0; i < 3; ++i)
            capture.storeData(
                J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray(8, char(i))), QStringLiteral("rx"));
        capture.stopCANdump();
        capture.finishSaves();
        Log::removeListener(listener);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const std::string what = faultLogs.toStdString();
        const QString told = log.join(QLatin1Char('\n'));
        EXPECT_TRUE(told.contains(
            QStringLiteral("CAN capture of 3 frames: saving in ") + QDir::toNativeSeparators(documents)))
            << what << ": " << told.toStdString();
        if (faultLogs == QLatin1String("Documents fails too")) {
            EXPECT_TRUE(saved.isEmpty()) << what;
            EXPECT_EQ(failures.size(), 2) << what;
            EXPECT_TRUE(told.contains(QStringLiteral("CAN capture of 3 frames not saved"))) << what;
            continue;
        }
        ASSERT_EQ(saved.size(), 1) << what << ": " << told.toStdString();
        EXPECT_TRUE(saved[0].startsWith(QFileInfo(documents).absoluteFilePath())) << saved[0].toStdString();
        EXPECT_EQ(readOwn(saved[0]).size(), 3u) << what;
        EXPECT_EQ(capture.lastFile(), saved[0]);
        EXPECT_FALSE(told.contains(QStringLiteral("not saved"))) << what;
    }
}

TEST(CANDataCapture, StandardFramesKeepTheirElevenBitIdentifier)
{
    Rig r;
    r.capture.startCANdump();
    r.capture.storeStandardFrame(0x123, QByteArray::fromHex("AABB"));
    r.capture.stopCANdump();
    r.capture.finishSaves();
    ASSERT_EQ(r.boxes.size(), 1);
    const QString text = QString::fromLatin1(testsupport::readFile(r.boxes[0]));
    EXPECT_TRUE(text.contains(QStringLiteral(" 1  123             Rx   d 2 AA BB\n"))) << text.toStdString();
    if (!testsupport::HOST_TOOLS_REACH_OUR_FILES || !QFile::exists(QStringLiteral("/usr/bin/python3")))
        return;
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(TARVIK_TEST_FIXTURES "/scripts/asc_frames.py"), r.boxes[0] });
    ASSERT_TRUE(py.waitForFinished(30000));
    EXPECT_TRUE(QString::fromLatin1(py.readAllStandardOutput()).contains(QStringLiteral(" 123 s Rx 2 AABB")));
}

// python-can's ASC reader and can-utils' asc2log read back what we wrote.
TEST(CANDataCapture, IndependentReadersAgreeWithTheTrace)
{
    Rig r;
    r.capture.startCANdump();
    r.capture.storeData(J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray::fromHex("FFFF7D1027FFFFFF")), "rx");
    r.capture.storeData(longMessage(0xFEDA, 0x4E, 0xFF, 16), "rx");
    r.capture.storeData(J1939Message(0xEA4E, 6, 0xF9, 0x4E, QByteArray::fromHex("DAFE00")), "tx");
    r.capture.storeData(
        J1939Message(0x1FECA, 6, 0x35, 0xFF, QByteArray::fromHex("0000")), "rx"); // data page 1
    r.capture.stopCANdump();
    r.capture.finishSaves();
    ASSERT_EQ(r.boxes.size(), 1);
    const QString trace = r.boxes[0];
    const Lines own = readOwn(trace);
    ASSERT_EQ(own.size(), 9u);

    if (!testsupport::HOST_TOOLS_REACH_OUR_FILES || !QFile::exists(QStringLiteral("/usr/bin/python3"))
        || !QFile::exists(QStringLiteral("/usr/bin/asc2log")))
        GTEST_SKIP() << "python3-can or can-utils missing or unable to read this program's files";

    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(TARVIK_TEST_FIXTURES "/scripts/asc_frames.py"), trace });
    ASSERT_TRUE(py.waitForFinished(30000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    Lines fromPython;
    double last = -1;
    for (const QString& l : QString::fromLatin1(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = l.split(' ');
        ASSERT_GE(f.size(), 5);
        EXPECT_EQ(f[2], QStringLiteral("x"));
        EXPECT_GE(f[0].toDouble(), last);
        last = f[0].toDouble();
        fromPython.push_back({ f[1].toUInt(nullptr, 16), f[3] == QLatin1String("Rx"),
            QByteArray::fromHex(f.value(5).toLatin1()) });
        EXPECT_EQ(f[4].toInt(), fromPython.back().data.size());
    }
    EXPECT_EQ(fromPython, own);

    QProcess asc2log;
    asc2log.start(QStringLiteral("/usr/bin/asc2log"), { QStringLiteral("-I"), trace });
    ASSERT_TRUE(asc2log.waitForFinished(30000));
    Lines fromCanUtils;
    const QRegularExpression re(QStringLiteral(R"(^\((\d+\.\d+)\) \S+ ([0-9A-F]{8})#([0-9A-F]*) ([RT])$)"));
    last = -1;
    for (const QString& l :
        QString::fromLatin1(asc2log.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const auto m = re.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        EXPECT_GE(m.captured(1).toDouble(), last);
        last = m.captured(1).toDouble();
        fromCanUtils.push_back({ m.captured(2).toUInt(nullptr, 16), m.captured(4) == QLatin1String("R"),
            QByteArray::fromHex(m.captured(3).toLatin1()) });
    }
    EXPECT_EQ(fromCanUtils, own);
}

} // namespace

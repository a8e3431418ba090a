// The RS-232 fault-log download: the record decoder and the CSV file, and
// whole downloads against the simulated fan controller on a pseudo-terminal.

#include "rs232/FaultLogDownload.h"
#include "SerialFanController.h"
#include "core/GlobalSignals.h"
#include "rs232/FaultLogCsv.h"
#include "rs232/RS232Dialog.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <ostream>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <random>

namespace {

using bench::SerialFanController;

// The length is passed along, so zero bytes inside a record survive, and the QByteArray holds its
// own copy that may outlive the vector.
QByteArray toBytes(const std::vector<uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size()));
}

// Starts from a blank record with the given log number and overwrites single bytes, given as pairs
// of index and value. Indexes are not checked, so each must lie inside the blank record; if an
// index comes twice, the later pair wins.
std::vector<uint8_t> recordWith(uint8_t logNumber, std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    std::vector<uint8_t> r = SerialFanController::blankRecord(logNumber);
    for (const auto& [at, value] : bytes)
        r[std::size_t(at)] = value;
    return r;
}

// ---- Decoder -------------------------------------------------------------

TEST(FaultLogCsv, HeaderHas29QuotedColumnsAndCrLf)
{
    // An empty record list leaves just the header line. Its CR LF is cut off before the split,
    // because it would otherwise stick to the last field. Splitting at commas works as long as no
    // column name holds one.
    const QByteArray file = FaultLogCsv::fileContents({});
    ASSERT_TRUE(file.endsWith("\r\n"));
    const QList<QByteArray> fields = file.chopped(2).split(',');
    ASSERT_EQ(fields.size(), 29);
    EXPECT_EQ(fields.first(), QByteArray("\"Log Number\""));
    EXPECT_EQ(fields.last(), QByteArray("\"Fault Trigger\""));
    // Index 17 counts from zero, so this is column 18 of the file, the same column the fan 1 case
    // in the table below reads.
    EXPECT_EQ(fields.at(17), QByteArray("\"Fan 1 Status\""));
}

// One decoder case: bytes laid over a blank record, and the text expected in one column. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct FieldCase {
    const char* name;
    std::vector<std::pair<int, uint8_t>> bytes;
    int column; // 1-based, as in the file
    const char* text;
};

// Names the case in test listings.
void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultLogField : public ::testing::TestWithParam<FieldCase> { };

TEST_P(FaultLogField, DecodesAsTheFileWritesIt)
{
    std::vector<uint8_t> r = SerialFanController::blankRecord(0);
    for (const auto& [at, value] : GetParam().bytes)
        r[std::size_t(at)] = value;
    const QStringList row = FaultLogCsv::row(toBytes(r));
    // A row can be one field short when its trigger is unknown. Stopping here keeps a missing
    // column 29 from becoming an index past the end of the list.
    ASSERT_GE(row.size(), GetParam().column);
    EXPECT_EQ(row.at(GetParam().column - 1), QString::fromLatin1(GetParam().text));
}

// The texts follow from the decoder's formulas. Request 101 * 0.4 is 40.400000000000006 as a
// double, written with the digits needed to read it back exactly; coolant (0 - 40) * 1.8 + 32
// gives -40.0. Fan states are bits of byte 152, the lowest for fan 1: 0x05 is binary 101, so fans
// 1 and 3 are on and fan 2 is off, while 0x80 sets just the bit of fan 8.
INSTANTIATE_TEST_SUITE_P(Table, FaultLogField,
    ::testing::Values(FieldCase { "logNumberFromByte2", { { 2, 17 } }, 1, "17" },
        FieldCase { "fanRequest101", { { 20, 101 } }, 3, "40.400000000000006" },
        FieldCase { "coolant0", { { 32, 0 } }, 4, "-40.0" },
        FieldCase { "internalTemp0", { { 151, 0 } }, 17, "32.0" }, FieldCase { "distanceZero", {}, 2, "0.0" },
        FieldCase { "fan1OnFrom0x05", { { 152, 0x05 } }, 18, "1" },
        FieldCase { "fan2OffFrom0x05", { { 152, 0x05 } }, 19, "0" },
        FieldCase { "fan3OnFrom0x05", { { 152, 0x05 } }, 20, "1" },
        FieldCase { "fan8OffFrom0x05", { { 152, 0x05 } }, 25, "0" },
        FieldCase { "fan8OnFrom0x80", { { 152, 0x80 } }, 25, "1" },
        FieldCase { "cacPwmInteger", { { 120, 77 } }, 11, "77" },
        FieldCase { "triggerFanFailure", { { 157, 24 } }, 29, "Fan Failure" },
        FieldCase { "triggerFanFailure25", { { 157, 25 } }, 29, "Fan Failure" },
        FieldCase { "triggerCoolant", { { 157, 3 } }, 29, "High Coolant Temp" },
        FieldCase { "triggerCan28", { { 157, 28 } }, 29, "CAN Timeout" },
        FieldCase { "triggerCan29", { { 157, 29 } }, 29, "CAN Timeout" },
        FieldCase { "triggerVoltage", { { 157, 19 } }, 29, "Under or Over Voltage" }),
    [](const auto& info) { return std::string(info.param.name); });

// A trigger code without a text leaves the last field out altogether instead of writing an empty
// one. Code 7 has no text and gives 28 fields, code 3 has one and gives 29, so rows of one file
// can differ in length.
TEST(FaultLogCsv, UnknownTriggerGivesA28FieldRow)
{
    EXPECT_EQ(FaultLogCsv::row(toBytes(recordWith(1, { { 157, 7 } }))).size(), 28);
    EXPECT_EQ(FaultLogCsv::row(toBytes(recordWith(1, { { 157, 3 } }))).size(), 29);
}

// Python's csv module and repr() of the same formulas are the independent
// reading of the file: random records, the whole file compared byte by byte.
TEST(FaultLogCsv, MatchesPythonCsvAndRepr)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo::exists(python))
        GTEST_SKIP() << "no /usr/bin/python3";
    // The fixed seed produces the same records at each run, so a mismatch can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    QVector<QByteArray> records;
    QByteArray hex;
    for (int n = 0; n < 40; ++n) {
        std::vector<uint8_t> r = SerialFanController::blankRecord(uint8_t(n));
        // Bytes 0 and 1 keep what blankRecord() put there; everything after them is random,
        // including the log number in byte 2, which replaces the n passed above.
        for (std::size_t i = 2; i < r.size(); ++i)
            r[i] = uint8_t(byte(rng));
        // A random byte hits one of the six known trigger codes only about once in 43 records, so
        // every third record gets a known one. That way rows with the trigger text are compared as
        // well as rows without it.
        if (n % 3 == 0)
            r[157] = uint8_t(std::vector<int> { 3, 19, 24, 25, 28, 29 }[std::size_t(n) % 6]);
        records << toBytes(r);
        // One record per line in hex: the script splits its input at white space, which raw record
        // bytes could contain.
        hex += toBytes(r).toHex() + '\n';
    }
    // Multi-byte values are read with the low byte first. Floats go through repr(), which gives
    // the shortest text that reads back as the same double, while integers stay without a decimal
    // point. The csv writer ends its lines with CR LF by default, and the result leaves through
    // the binary stdout buffer so that no newline translation alters it.
    const char* script = R"PY(
import csv, io, sys
def w(r, i, n): return int.from_bytes(r[i:i+n], "little")
names = ["Log Number", "Total Vehicle Distance [miles]", "% Fan Request", "Coolant Temp [F]", "Hybrid %",
         "BAE Hybrid %", "ZF %", "ZF % (2)", "Engine Speed [RPM]", "Ambient Air Temp [F]", "CAC PWM %",
         "RAD PWM %", "OC PWM %", "Ignition", "Reverse", "Fire", "Controller Internal Temp [F]"] + \
        ["Fan %d Status" % n for n in range(1, 9)] + \
        ["Lamp Status", "Controller Over-Voltage", "Controller Under-Voltage", "Fault Trigger"]
triggers = {24: "Fan Failure", 25: "Fan Failure", 3: "High Coolant Temp", 28: "CAN Timeout", 29: "CAN Timeout",
            19: "Under or Over Voltage"}
out = io.StringIO()
writer = csv.writer(out, quoting=csv.QUOTE_ALL)
writer.writerow(names)
for line in sys.stdin.read().split():
    r = bytes.fromhex(line)
    row = [r[2], w(r, 8, 3) * 0.00310686, r[20] * 0.4, (r[32] - 40) * 1.8 + 32, r[44] * 0.4, r[56] * 0.4,
           r[68] * 0.4, r[80] * 0.4, w(r, 95, 2) / 8, (w(r, 107, 2) * 0.03125 - 273) * 1.8 + 32, r[120], r[132],
           r[144], r[148], r[149], r[150], r[151] * 1.8 + 32]
    row += [(r[152] >> (n - 1)) & 1 for n in range(1, 9)]
    row += [r[153], r[154], r[155]]
    if r[157] in triggers:
        row.append(triggers[r[157]])
    writer.writerow([repr(x) if isinstance(x, float) else x for x in row])
sys.stdout.buffer.write(out.getvalue().encode())
)PY";
    QProcess p;
    p.start(python, { QStringLiteral("-c"), QString::fromUtf8(script) });
    ASSERT_TRUE(p.waitForStarted());
    p.write(hex);
    // The script reads its input to the end, so without this close it would wait for more and the
    // wait below would run into its timeout.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    // Checked before the output, so that a script error shows Python's own message instead of a
    // long byte mismatch.
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(FaultLogCsv::fileContents(records), p.readAllStandardOutput());
}

// ---- Downloads against the simulated controller --------------------------

// Short waits: each test runs in well under a second per download.
FaultLogTiming fastTiming()
{
    FaultLogTiming t;
    t.replyWaitMs = 100;
    t.logWaitMs = 150;
    t.writeTimeoutMs = 1000;
    t.byteTimeoutMs = 300;
    // The "lineThatNeverStops" case depends on this limit: its message names 20 records and its
    // partial file holds 20 rows. Change all three together.
    t.maxRecords = 20;
    return t;
}

// A fixed clock makes the file names predictable. It also puts two downloads of one test into the
// same second, which SameSecondGetsASuffix needs.
const QDateTime kStamp(QDate(2026, 3, 14), QTime(15, 9, 26));

// Fixture for whole downloads. A test starts the controller, then opens the dialog, which takes
// the controller's port path by default, and then clicks through runDownload() or by itself when
// it has to interfere midway.
class Download : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The dialog goes first, while the controller at the other end of its port still exists.
        // Message boxes are top-level windows and could outlive the dialog, so those left over are
        // deleted here before the next test.
        dialog.reset();
        controller.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                delete w;
    }

    // May be called again within a test: the new controller then replaces the earlier one, whose
    // port goes with it. A failed start marks the test as failed but returns from this helper
    // only.
    void startController(SerialFanController::Script script)
    {
        controller = std::make_unique<SerialFanController>(std::move(script));
        std::string error;
        ASSERT_TRUE(controller->start(&error)) << error;
    }

    void openDialog(QStringList ports = {})
    {
        // Without a list of its own the dialog gets the running controller's port, so
        // startController() has to come first in that case.
        if (ports.isEmpty())
            ports << QString::fromStdString(controller->portPath());
        RS232Dialog::Options options;
        // The list is captured by value because the dialog keeps this function after openDialog()
        // has returned.
        options.candidatePorts = [ports] { return ports; };
        // The folder belongs to the fixture, not to the dialog, so a second dialog in the same
        // test finds the files of the first.
        options.outputFolder = folder.path();
        options.now = [] { return kStamp; };
        options.timing = fastTiming();
        dialog = std::make_unique<RS232Dialog>(options, nullptr);
        dialog->show();
    }

    // Clicks the first port button and runs the event loop until the
    // download ends; counts the ticks of a GUI-thread timer meanwhile.
    bool runDownload(bool* complete = nullptr)
    {
        // The GUI thread keeps turning while the download runs: a timer
        // that fires at every turn of the event loop counts the turns it
        // saw with the download still running.
        QTimer ticker;
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            // Turns after the end of the download do not count. A download that blocked the GUI
            // thread would therefore leave the count at zero.
            if (dialog->isDownloading())
                ++ticks;
        });
        ticker.start(0);
        // The spy has to listen before the click, or an early end of the download would be missed.
        QSignalSpy ended(dialog.get(), &RS232Dialog::downloadEnded);
        dialog->portButtons().first()->click();
        // The click returns at once; the download runs on.
        clickReturnedWhileRunning = dialog->isDownloading();
        const bool done = testsupport::waitUntil([&] { return ended.count() == 1; }, 60000);
        guiTicks = ticks;
        // The flag is written only when the download has ended; after a timeout it keeps the
        // caller's value. Callers therefore start it with the opposite of what they expect.
        if (done && complete)
            *complete = ended.at(0).at(0).toBool();
        return done;
    }

    // Sorted by name, so a plain name comes before the same name with a suffix: '.' sorts ahead of
    // '_'. Other entries, such as port links, are filtered out.
    QStringList csvFiles() const
    {
        return QDir(folder.path()).entryList({ QStringLiteral("*.csv") }, QDir::Files, QDir::Name);
    }

    // Everything the tool sends during one download, in order: 12 bytes with the plain handshake,
    // 16 with the fallback, whose extra four go between the handshake and the closing bytes. Tests
    // compare the full stream, so an additional or repeated byte fails too.
    QByteArray expectedToolBytes(bool fallback) const
    {
        QByteArray b = QByteArray::fromHex("5A077600") + QByteArray::fromHex("A5077601");
        if (fallback)
            b += QByteArray::fromHex("5A078120");
        return b + QByteArray::fromHex("DDDD") + QByteArray::fromHex("DDDD");
    }

    // Declared first and so destroyed last: the directory is removed only after the dialog and the
    // controller are gone.
    QTemporaryDir folder;
    std::unique_ptr<SerialFanController> controller;
    std::unique_ptr<RS232Dialog> dialog;
    // Set by runDownload() alone. Tests that click the port button themselves leave this and
    // guiTicks at their defaults.
    bool clickReturnedWhileRunning = false;
    int guiTicks = 0;
};

TEST_F(Download, TwoRecordsGiveHeaderAndTwoRowsAndTheCompletionBox)
{
    // Bytes 8 and 9 are the low end of the distance: 0x2710 is 10000, times 0.00310686 gives
    // 31.0686 miles. With trigger 24 this row has all 29 fields.
    const std::vector<uint8_t> first
        = recordWith(7, { { 20, 101 }, { 32, 0 }, { 152, 0x05 }, { 157, 24 }, { 8, 0x10 }, { 9, 0x27 } });
    // Engine speed 0x1F40 is 8000, divided by 8 gives 1000 RPM. Ambient 0x2500 is 9472, times
    // 0.03125 less 273 gives 23, which is 73.4 degrees Fahrenheit. Trigger 7 has no text, so a
    // 28-field row goes through a whole download too.
    const std::vector<uint8_t> second
        = recordWith(8, { { 95, 0x40 }, { 96, 0x1F }, { 107, 0x00 }, { 108, 0x25 }, { 157, 7 } });
    startController({ SerialFanController::Behaviour::Normal, { first, second } });
    openDialog();
    ASSERT_EQ(dialog->windowTitle(), QStringLiteral("Fault Log Download"));
    ASSERT_TRUE(dialog->portButtons().first()->isVisible());

    bool complete = false;
    ASSERT_TRUE(runDownload(&complete));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(clickReturnedWhileRunning);
    EXPECT_GE(guiTicks, 1);

    ASSERT_EQ(csvFiles(), QStringList { QStringLiteral("Fault_Log_20260314-150926.csv") });
    const QByteArray file = testsupport::readFile(dialog->lastFile());
    // The expected bytes come from the same encoder, so this checks that the records arrived whole
    // and in order; the decoder tests above check the values themselves.
    EXPECT_EQ(file, FaultLogCsv::fileContents({ toBytes(first), toBytes(second) }));
    const QList<QByteArray> lines = file.split('\n');
    ASSERT_EQ(lines.size(), 4); // header, two rows, nothing after the last CR LF
    EXPECT_TRUE(lines.at(1).startsWith("\"7\","));
    EXPECT_TRUE(lines.at(2).startsWith("\"8\","));
    EXPECT_EQ(toBytes(controller->received()), expectedToolBytes(false));

    auto* box = qobject_cast<QMessageBox*>(dialog->completionBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Fault log Dialog Window;"));
    EXPECT_EQ(box->text(),
        QStringLiteral(" Fault log downloaded to ") + QDir::toNativeSeparators(dialog->lastFile())
            + QStringLiteral("\n\nFault log Download Complete"));
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Close);
    // Closing the box also closes the dialog, so this click comes after the other checks.
    box->buttons().first()->click();
    EXPECT_FALSE(dialog->isVisible());
}

// A full file system: the log is not written, the dialog says so, and no
// file (nor a temporary one) is left in the folder.
TEST_F(Download, FullFileSystemIsReportedOnTheDialog)
{
    const std::vector<uint8_t> first = recordWith(7, { { 20, 101 }, { 32, 0 } });
    startController({ SerialFanController::Behaviour::Normal, { first } });
    openDialog();
    // runDownload() does not fit here, because the size limit has to start in the middle of the
    // download.
    QSignalSpy ended(dialog.get(), &RS232Dialog::downloadEnded);
    dialog->portButtons().first()->click();
    // The disk fills once the port is open (its lock file is written then).
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !controller->received().empty() || ended.count() > 0; }, 60000));
    {
        // The limit lasts for this block only, so that it is lifted before the checks that follow.
        testsupport::FileSizeLimit full(64);
        ASSERT_TRUE(testsupport::waitUntil([&] { return ended.count() == 1; }, 60000));
    }
    EXPECT_FALSE(ended.at(0).at(0).toBool());
    // Unlike csvFiles(), this lists files of every extension, so a leftover temporary file under
    // another name is caught as well.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty())
        << QDir(folder.path()).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_TRUE(dialog->hintText().startsWith(QStringLiteral("The fault log could not be written: ")))
        << dialog->hintText().toStdString();
}

TEST_F(Download, EmptyLogGivesHeaderOnlyAndCompletes)
{
    // A controller that answers but holds no records is a completed download with a header-only
    // file. The "silentAfterHandshake" case below is the counterpart: there nothing is written and
    // the download counts as incomplete.
    startController({ SerialFanController::Behaviour::Normal, {} });
    openDialog();
    bool complete = false;
    ASSERT_TRUE(runDownload(&complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(testsupport::readFile(dialog->lastFile()), FaultLogCsv::fileContents({}));
}

TEST_F(Download, EchoAnswered0x77UsesTheFallbackHandshake)
{
    startController(
        { SerialFanController::Behaviour::FallbackHandshake, { SerialFanController::blankRecord(1) } });
    openDialog();
    bool complete = false;
    ASSERT_TRUE(runDownload(&complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(toBytes(controller->received()), expectedToolBytes(true));
}

TEST_F(Download, SameSecondGetsASuffix)
{
    startController({ SerialFanController::Behaviour::Normal, { SerialFanController::blankRecord(1) } });
    openDialog();
    ASSERT_TRUE(runDownload());
    ASSERT_NE(dialog->completionBox(), nullptr);
    // The box is removed without pressing Close, so the first dialog stays until openDialog()
    // replaces it.
    delete dialog->completionBox();

    startController({ SerialFanController::Behaviour::Normal, { SerialFanController::blankRecord(2) } });
    openDialog();
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(csvFiles(),
        (QStringList { QStringLiteral("Fault_Log_20260314-150926.csv"),
            QStringLiteral("Fault_Log_20260314-150926_2.csv") }));
    // The second record carries log number 2, so this shows that the suffixed file is the one from
    // the second download.
    EXPECT_TRUE(testsupport::readFile(dialog->lastFile()).contains("\"2\","));
}

// Faults on the line: each ends with a clear text on the dialog, the GUI
// keeps running, nothing is reported complete, and the dialog stays open.
struct LineFault {
    // Also names the screenshot file of the case, so it must suit a file name.
    const char* name;
    SerialFanController::Behaviour behaviour;
    int records; // good records the controller sends first
    // A %1 in it is replaced by the port path before the comparison.
    const char* text; // part of the dialog's text
    int rowsWritten; // rows of the partial file; -1: no file
};

// Names the case in test listings.
void PrintTo(const LineFault& c, std::ostream* os)
{
    *os << c.name;
}

// Download is already a complete fixture, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class FaultyLine : public Download, public ::testing::WithParamInterface<LineFault> { };

TEST_P(FaultyLine, EndsWithAClearMessage)
{
    const LineFault& c = GetParam();
    SerialFanController::Script script;
    script.behaviour = c.behaviour;
    for (int i = 0; i < c.records; ++i)
        script.records.push_back(SerialFanController::blankRecord(uint8_t(i)));
    startController(script);
    openDialog();
    const QString port = QString::fromStdString(controller->portPath());

    // Starts as true so that the check below passes only if the dialog really reported false.
    bool complete = true;
    ASSERT_TRUE(runDownload(&complete));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(clickReturnedWhileRunning);
    EXPECT_GE(guiTicks, 1);
    EXPECT_EQ(dialog->completionBox(), nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // For texts without a %1, arg() returns the text unchanged and prints a Qt warning; that noise
    // in the test output is expected.
    EXPECT_TRUE(dialog->hintText().contains(QString::fromLatin1(c.text).arg(port)))
        << dialog->hintText().toStdString();
    // The buttons have to be usable again, so that the user can retry without reopening the
    // dialog.
    for (QPushButton* b : dialog->portButtons())
        EXPECT_TRUE(b->isEnabled());
    // The whole result text is in view: the label as high as its wrapped
    // text needs, as wide as its longest piece (a path), inside the dialog.
    QCoreApplication::processEvents();
    QLabel* hint = nullptr;
    // The label's text holds zero-width spaces as extra places to wrap, while hintText() comes
    // without them. They are removed here to find the label that shows the hint.
    for (QLabel* l : dialog->findChildren<QLabel*>())
        if (QString(l->text()).remove(QChar(0x200B)) == dialog->hintText())
            hint = l;
    ASSERT_NE(hint, nullptr);
    EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << c.name;
    // Splitting at spaces and zero-width spaces yields the pieces that cannot wrap. Each has to
    // fit the label's width on its own, or its end would be cut off.
    for (const QString& piece :
        hint->text().split(QRegularExpression(QStringLiteral("[ \u200B]")), Qt::SkipEmptyParts))
        EXPECT_GE(hint->width(), hint->fontMetrics().horizontalAdvance(piece)) << piece.toStdString();
    EXPECT_TRUE(dialog->rect().contains(hint->geometry())) << c.name;
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(dialog->grab().save(
        folder + QStringLiteral("/rs232_dialog_%1.png").arg(QString::fromLatin1(c.name))));

    if (c.rowsWritten < 0) {
        EXPECT_TRUE(csvFiles().isEmpty());
        return;
    }
    ASSERT_EQ(csvFiles(), QStringList { QStringLiteral("Fault_Log_20260314-150926_incomplete.csv") });
    const QByteArray file = testsupport::readFile(dialog->lastFile());
    // The header plus the complete records: 3 line ends for "cutRecord", 21 for
    // "lineThatNeverStops". The 100 bytes of the cut record do not become a row.
    EXPECT_EQ(file.count("\r\n"), 1 + c.rowsWritten);
    EXPECT_TRUE(dialog->hintText().contains(QDir::toNativeSeparators(dialog->lastFile())));
}

// The two handshake failures share one message and leave no file. After a good handshake the
// outcome depends on how many whole records came in: none means no file, otherwise they are kept
// in a file marked incomplete.
INSTANTIATE_TEST_SUITE_P(Table, FaultyLine,
    ::testing::Values(LineFault { "silentLine", SerialFanController::Behaviour::Silent, 0,
                          "No response from %1 try again.", -1 },
        LineFault { "refusedHandshake", SerialFanController::Behaviour::Refuses, 0,
            "No response from %1 try again.", -1 },
        LineFault { "silentAfterHandshake", SerialFanController::Behaviour::SilentAfterHandshake, 0,
            "Fault log incomplete: the controller sent no fault log. Nothing was written.", -1 },
        LineFault { "cutRecord", SerialFanController::Behaviour::CutRecord, 2,
            "Fault log incomplete: a record was cut off after 100 of 255 bytes.", 2 },
        LineFault { "lineThatNeverStops", SerialFanController::Behaviour::EndlessLine, 0,
            "Fault log incomplete: the controller sent more than 20 records without an end.", 20 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Download, ControllerGoneMidLogIsAPortFailureOnTheDialog)
{
    // An endless log keeps the controller sending, so that its destruction falls into the middle
    // of the transfer.
    startController({ SerialFanController::Behaviour::EndlessLine, {} });
    openDialog();
    QSignalSpy ended(dialog.get(), &RS232Dialog::downloadEnded);
    dialog->portButtons().first()->click();
    // Pull the cable once the log is flowing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return controller->logBytesSent() > 0; }));
    controller.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ended.count() == 1; }, 60000));
    EXPECT_FALSE(ended.at(0).at(0).toBool());
    EXPECT_EQ(dialog->completionBox(), nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The search is case-sensitive, so a message with the word "incomplete" does not trip it.
    EXPECT_FALSE(dialog->hintText().contains(QStringLiteral("Complete")));
}

TEST_F(Download, PortThatCannotBeOpenedIsShownOnTheDialog)
{
    startController({ SerialFanController::Behaviour::Normal, {} });
    // The port by a name of its own: a freed pseudo-terminal number may be
    // taken at once by another process, whose port would then open.
    const QString path = folder.filePath(QStringLiteral("COM9"));
    ASSERT_TRUE(QFile::link(QString::fromStdString(controller->portPath()), path));
    // The dialog has to scan while the link still leads to a live port, otherwise there would be
    // no button to click.
    openDialog({ path });
    controller.reset(); // the port is gone between the scan and the click
    ASSERT_TRUE(QFile::remove(path));
    QSignalSpy ended(dialog.get(), &RS232Dialog::downloadEnded);
    dialog->portButtons().first()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ended.count() == 1; }));
    EXPECT_FALSE(ended.at(0).at(0).toBool());
    // Just the start of the text is compared, since the reason after it depends on the error the
    // system reports.
    EXPECT_TRUE(dialog->hintText().startsWith(path + QStringLiteral(" failed: ")))
        << dialog->hintText().toStdString();
    EXPECT_TRUE(dialog->isVisible());
}

// ---- Port scan -----------------------------------------------------------

// A pseudo-terminal pair whose slave end serves as a port that opens.
struct Pty {
    // Both ends stay open for the object's lifetime. If openpty() fails, the path remains empty,
    // which a test can check.
    int master = -1;
    int slave = -1;
    QString path;
    Pty()
    {
        char name[256] = {};
        // Raw mode turns off echo and line processing, so the pair passes bytes through unchanged,
        // as a serial line would.
        termios raw {};
        cfmakeraw(&raw);
        if (::openpty(&master, &slave, name, &raw, nullptr) == 0)
            path = QString::fromLocal8Bit(name);
    }
    // Closes both descriptors, so a Pty must not be copied: the first copy destroyed would close
    // the ends the other still uses.
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
};

// The scan tests never show the dialog, so isVisible() would be false for every button.
// isVisibleTo() tells whether a button would appear once the dialog is shown.
QStringList visibleButtonTexts(const RS232Dialog& d)
{
    QStringList out;
    for (QPushButton* b : d.portButtons())
        if (b->isVisibleTo(const_cast<RS232Dialog*>(&d)))
            out << b->text();
    return out;
}

RS232Dialog::Options scanOptions(const QStringList& candidates)
{
    RS232Dialog::Options o;
    o.candidatePorts = [candidates] { return candidates; };
    return o;
}

// Of the eight candidates only COM3 and COM7 exist, as links to pseudo-terminals; the other paths
// cannot be opened. The dialog is never shown, so the scan has to be finished when the constructor
// returns.
TEST(PortScan, OfferedInScanOrderSkippingPortsThatDoNotOpen)
{
    QTemporaryDir dir;
    Pty com3;
    Pty com7;
    ASSERT_FALSE(com3.path.isEmpty());
    ASSERT_TRUE(QFile::link(com3.path, dir.filePath(QStringLiteral("COM3"))));
    ASSERT_TRUE(QFile::link(com7.path, dir.filePath(QStringLiteral("COM7"))));
    QStringList candidates;
    for (int n = 1; n <= 8; ++n)
        candidates << dir.filePath(QStringLiteral("COM%1").arg(n));

    RS232Dialog d(scanOptions(candidates), nullptr);
    EXPECT_EQ(visibleButtonTexts(d),
        (QStringList { dir.filePath(QStringLiteral("COM3")), dir.filePath(QStringLiteral("COM7")) }));
    EXPECT_EQ(d.instructionText(), QStringLiteral("Select the port that the RS232 cable is connected to. "));
    EXPECT_EQ(d.hintText(), QStringLiteral("It is usually the highest port!"));
    EXPECT_TRUE(d.findChildren<QLabel*>().last()->font().bold());
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(d.isVisible());
}

TEST(PortScan, NoPortFound)
{
    RS232Dialog d(scanOptions({ QStringLiteral("/nonexistent/COM1") }), nullptr);
    EXPECT_TRUE(visibleButtonTexts(d).isEmpty());
    EXPECT_EQ(d.instructionText(), QStringLiteral("No ports found"));
    EXPECT_EQ(d.hintText(), QStringLiteral("Please check connections and try again"));
}

TEST(PortScan, MoreThanSixOffersTheLastSix)
{
    // Held by pointer, because a growing vector would otherwise copy the Pty objects and close
    // their descriptors.
    std::vector<std::unique_ptr<Pty>> ptys;
    QStringList paths;
    for (int i = 0; i < 8; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        paths << ptys.back()->path;
    }
    RS232Dialog d(scanOptions(paths), nullptr);
    // Of eight ports the first two are dropped and the remaining six keep their order.
    EXPECT_EQ(visibleButtonTexts(d), paths.mid(2));
}

TEST(PortScan, EveryDownloadButtonPressOpensANewDialog)
{
    QWidget mainWindow;
    // Has to run before the signals below, since a press that comes before the connection opens
    // nothing. No Options are passed in, so the ports found depend on the machine and the test
    // checks nothing about them.
    RS232Dialog::followHub(&mainWindow);
    emit GlobalSignals().GUI.DownloadButtonPressed();
    emit GlobalSignals().GUI.DownloadButtonPressed();
    const QList<RS232Dialog*> dialogs = mainWindow.findChildren<RS232Dialog*>();
    ASSERT_EQ(dialogs.size(), 2);
    for (RS232Dialog* d : dialogs) {
        EXPECT_TRUE(d->isVisible());
        // Each press adds a dialog under the main window; without this attribute closed ones would
        // pile up there until the main window is destroyed.
        EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
    }
}

} // namespace

/*
 * Checks how raw DM1 payloads become fault rows and flags, how fault names are looked up in a TOML
 * table, and how a fault model takes in DM1s across threads. The first half is synchronous: a
 * temporary table is written, loaded and handed to a parser together with bytes decoded from hex.
 * The second half emits messages and clears on the shared signal hub, from the GUI thread or a
 * short-lived one, and compares the rows recorded at each change with what the parser gives for
 * the same message. A model has to be connected to the hub before the emission it should hear.
 */
#include "FaultCodes.h"
#include "J1939Decoding.h"
#include "TestSupport.h"
#include "adapters/RP1210Support.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"
#include "dtc/DM1Metadata.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A dotted header such as [520195.1] nests table 1 (the FMI) inside table 520195 (the SPN). The
// other entries are edge cases: a fault without a name, a name that looks like a QString::arg
// pattern, and a number with a plain value where a nested fault would be.
const QByteArray kTable = R"(
title = "test table"
version = "1"

[520195.1]
name = "Coolant Level Low"
description = "Low level"
action = "Top up"

[520196.5]
description = "no name here"

[520197.4]
name = "Pump %1 fault %2"

[777]
just = "a value"
)";

// Keeps the table file alive for one test. The directory and its contents are removed when this
// goes out of scope, so it is declared before whatever reads the path.
struct Files {
    Files()
    {
        table = dir.filePath(QStringLiteral("faults.toml"));
        testsupport::writeFile(table, kTable);
    }
    QTemporaryDir dir;
    QString table;
};

// The decoded result is dereferenced unchecked, so the hex must form a DM1 that decodes. Spaces
// are only there to set off the lamp bytes and the codes.
DiagnosticMessage dm1(const char* hex)
{
    return *decodeDM1(
        J1939Message(0xFECA, 6, 0x4E, 0xFF, QByteArray::fromHex(QByteArray(hex).replace(' ', ""))));
}

TEST(DM1MessageParser, RowsAndFlags)
{
    Files f;
    const DM1Metadata table(f.table);
    struct Case {
        const char* name;
        // Two lamp bytes, then four bytes per code: SPN low byte, SPN middle byte, the top three
        // SPN bits above a five-bit FMI, and the occurrence count. 1F F5 E1 01 gives SPN 0x7F51F =
        // 521503, FMI 0xE1 & 0x1F = 1, count 1. A trailing FFFF is too short to be a code.
        const char* hex;
        // An all-zero code yields no row, even between two real ones, and the placeholder row
        // appears only when nothing is left. A code of four 0xFF bytes still counts as a fault.
        // The occurrence count is expected only on rows named by the table.
        QStringList rows;
        bool fault, fire, reverse;
    } cases[] = {
        { "zero code", "0000 00000000 FFFF", { "(No Active Faults)" }, false, false, false },
        { "no code", "0000", { "(No Active Faults)" }, false, false, false },
        { "fan inoperable", "0400 1FF5E101 FFFF", { "521503:1 Fan 03 Inoperable" }, true, false, false },
        { "fan other FMI", "0400 23F5E501 FFFF", { "521507:5 Fan 07 Fault" }, true, false, false },
        { "over-voltage", "0400 F1F3E001 FFFF", { "521201:0 Controller Over-Voltage (>32V)" }, true, false,
            false },
        { "voltage other FMI", "0400 F2F3E301 FFFF", { "521202:3 Voltage Fault" }, true, false, false },
        { "fire", "0400 F4F3E901 FFFF", { "521204:9 Fire Override Active" }, true, true, false },
        { "reverse", "0400 F5F3E001 FFFF", { "521205:0 Fan Reverse Active" }, true, false, true },
        { "four 0xFF bytes", "0000 FFFFFFFF FFFF", { "524287:31 DM1 Fault" }, true, false, false },
        { "named in the table", "0400 03F0E103", { "520195:1 Coolant Level Low OC: 3" }, true, false, false },
        { "table lacks the FMI", "0400 03F0E203", { "520195:2 DM1 Fault" }, true, false, false },
        { "table entry without name", "0400 04F0E501", { "520196:5 DM1 Fault" }, true, false, false },
        { "name holding %1 stays text", "0400 05F0E405", { "520197:4 Pump %1 fault %2 OC: 5" }, true, false,
            false },
        { "zero code between two faults", "0400 1FF5E101 00000000 F4F3E901",
            { "521503:1 Fan 03 Inoperable", "521204:9 Fire Override Active" }, true, true, false },
    };
    for (const Case& c : cases) {
        DM1MessageParser p(dm1(c.hex), table);
        EXPECT_EQ(p.getRows(), c.rows) << c.name;
        EXPECT_EQ(p.hasFaults(), c.fault) << c.name;
        EXPECT_EQ(p.isFireOn(), c.fire) << c.name;
        EXPECT_EQ(p.isReverseOn(), c.reverse) << c.name;
    }
}

TEST(DM1Metadata, LookUps)
{
    Files f;
    const DM1Metadata table(f.table);
    EXPECT_TRUE(table.hasFault(520195, 1));
    EXPECT_TRUE(table.hasFault(QStringLiteral("520195"), QStringLiteral("1")));
    EXPECT_FALSE(table.hasFault(520195, 2));
    // Entry 777 exists but holds no nested table, and title below is a plain string, so both
    // lookups must cope with a value of the wrong shape.
    EXPECT_FALSE(table.hasFault(777, 0)); // an entry that is no fault table
    EXPECT_FALSE(table.hasFault(QStringLiteral("title"), QStringLiteral("0")));
    const DM1Fault fault = table.getFault(520195, 1);
    EXPECT_EQ(fault.name.value_or(QString()), QStringLiteral("Coolant Level Low"));
    EXPECT_EQ(fault.description, QStringLiteral("Low level"));
    EXPECT_EQ(fault.action, QStringLiteral("Top up"));
    EXPECT_FALSE(table.getFault(520195, 2).name.has_value());
}

TEST(DM1Metadata, UnreadableTablesAreEmpty)
{
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.toml"));
    // The header is never closed, so this file fails to parse. The title-only file further down is
    // valid TOML, yet without any fault it must also count as not loaded.
    testsupport::writeFile(bad, "[520195.1\nname = ");
    const QString empty = dir.filePath(QStringLiteral("empty.toml"));
    testsupport::writeFile(empty, "");
    const QString onlyTitle = dir.filePath(QStringLiteral("title.toml"));
    testsupport::writeFile(onlyTitle, "title = \"t\"\nversion = \"1\"\n");
    for (const QString& path : { dir.filePath(QStringLiteral("missing.toml")), bad, empty, onlyTitle }) {
        const DM1Metadata table(path);
        EXPECT_FALSE(table.isLoaded()) << path.toStdString();
        EXPECT_FALSE(table.hasFault(520195, 1)) << path.toStdString();
    }
}

TEST(DM1Metadata, ReloadsOnlyWhenTheFileChanges)
{
    Files f;
    EXPECT_FALSE(DM1Metadata(f.table).hasFault(520300, 0));
    // The added entry makes the file longer, so the two versions differ in size even if both
    // writes get the same timestamp.
    QByteArray changed = kTable + "\n[520300.0]\nname = \"Added later with a longer file\"\n";
    ASSERT_TRUE(testsupport::writeFile(f.table, changed));
    EXPECT_TRUE(DM1Metadata(f.table).hasFault(520300, 0));
}

TEST(DM1Metadata, ShippedTableNamesItsFaults)
{
    const DM1Metadata table(QStringLiteral(TARVIK_PROGRAM_DIR "/data/btms_default.toml"));
    ASSERT_TRUE(table.isLoaded());
    EXPECT_TRUE(table.hasFault(520201, 3));
    EXPECT_EQ(table.getFault(520201, 3).name.value_or(QString()), QStringLiteral("HVIL Circuit Open"));
}

} // namespace

namespace {

// A DM1 of controller 0x4E with one fault of SPN `spn`.
DiagnosticMessage faultOf(quint32 spn)
{
    // The source address is the same every time, so a later message replaces the model's row
    // instead of adding a second one.
    return DiagnosticMessage(0x4E, 0x04, 0x00, { testsupport::dtc(spn, 1) });
}

QStringList rowsOf(quint32 spn)
{
    // Expected rows come from the parser itself, which keeps the delivery tests about order and
    // timing, not about the wording of a row.
    return DM1MessageParser(faultOf(spn)).getRows();
}

// The rows the model held at each of its changes, seen on the GUI thread.
struct Changes : QObject {
    explicit Changes(DM1FaultModel& m)
        : model(m)
    {
        // The rows are copied at each change, because reading the model afterwards would show only
        // its last state.
        connect(&model, &DM1FaultModel::changed, this, [this] { rows.push_back(model.rows()); });
    }
    DM1FaultModel& model;
    std::vector<QStringList> rows;
};

// Emits the hub's DM1Message on a thread of its own, as the receive thread
// does, and returns once it was emitted.
void emitFromAnotherThread(const std::vector<DiagnosticMessage>& messages, int clearAfter = -1)
{
    // Capturing by reference is fine because of the join below. The join also blocks the calling
    // thread, so nothing queued to the GUI thread runs until the caller processes events, and a
    // receiver that waited for the GUI thread here would deadlock.
    std::thread receive([&] {
        for (int i = 0; i < int(messages.size()); ++i) {
            emit GlobalSignals().RP1210.DM1Message(messages[std::size_t(i)]);
            // The clear follows the message with this index; the default of -1 matches none.
            if (i == clearAfter)
                emit GlobalSignals().GUI.ClearFaultBox();
        }
    });
    receive.join();
}

} // namespace

TEST(DM1FaultModelDelivery, ADM1FromAnotherThreadGoesAheadOfTheWorkQueuedBeforeIt)
{
    DM1FaultModel model(DM1MessageParser::metadata());
    model.connectSignals();
    Changes changes(model);
    // A backlog queued to the GUI thread at normal priority, as the gauges'
    // repaint steps and the E-Fan values' batches queue theirs: queued
    // calls and posted events.
    QObject backlog;
    constexpr int kQueued = 200;
    std::vector<bool> faultsSeen;
    for (int i = 0; i < kQueued; ++i) {
        QMetaObject::invokeMethod(
            &backlog, [&] { faultsSeen.push_back(model.hasFaults()); }, Qt::QueuedConnection);
        QCoreApplication::postEvent(&backlog, new QEvent(QEvent::User));
    }
    // Emitted after the whole backlog was queued. At normal priority the DM1 would come last and
    // every queued call would still see a model without faults.
    emitFromAnotherThread({ faultOf(DM1_FAN_SPN_BEGIN) });

    ASSERT_TRUE(testsupport::waitUntil([&] { return faultsSeen.size() == std::size_t(kQueued); }));
    // The model had the DM1 before the first call of the backlog ran.
    EXPECT_EQ(std::count(faultsSeen.begin(), faultsSeen.end(), true), kQueued);
    ASSERT_EQ(changes.rows.size(), 1u);
    EXPECT_EQ(changes.rows.front(), rowsOf(DM1_FAN_SPN_BEGIN));
}

TEST(DM1FaultModelDelivery, DM1sAndClearsFromAnotherThreadKeepTheirOrder)
{
    DM1FaultModel model(DM1MessageParser::metadata());
    model.connectSignals();
    Changes changes(model);
    testsupport::GuiSpy fire(&GlobalSignals().GUI, &GUISignalsContainer::FireOverride);
    // Neighbouring messages carry different SPNs, so each one changes the rows and 300 messages
    // plus one clear make 301 changes. Merging or dropping any would leave the wait below short.
    constexpr int kCount = 300;
    constexpr int kClearAfter = 150;
    std::vector<DiagnosticMessage> messages;
    for (int i = 0; i < kCount; ++i)
        messages.push_back(faultOf(DM1_FAN_SPN_BEGIN + quint32(i % 12)));
    emitFromAnotherThread(messages, kClearAfter);

    ASSERT_TRUE(testsupport::waitUntil([&] { return changes.rows.size() == std::size_t(kCount + 1); }));
    // Each DM1 changed the one source's row, and the clear came where it
    // was emitted.
    std::vector<QStringList> expected;
    // The clear lands at index 151: messages 0 to 150 come first, then the empty list, then
    // message 151 with SPN offset 151 % 12 = 7.
    for (int i = 0; i < kCount; ++i) {
        expected.push_back(rowsOf(DM1_FAN_SPN_BEGIN + quint32(i % 12)));
        if (i == kClearAfter)
            expected.push_back(QStringList());
    }
    EXPECT_EQ(changes.rows, expected);
    // FireOverride once for every DM1, as before.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fire.count() >= kCount; }));
    // The wait ends as soon as the count is reached; the exact comparison then catches a surplus
    // signal, such as one caused by the clear.
    EXPECT_EQ(fire.count(), kCount);
}

TEST(DM1FaultModelDelivery, ADM1EmittedOnTheGuiThreadIsHandledBeforeTheEmissionReturns)
{
    DM1FaultModel model(DM1MessageParser::metadata());
    model.connectSignals();
    Changes changes(model);

    emit GlobalSignals().RP1210.DM1Message(faultOf(DM1_FAN_SPN_BEGIN));
    // No events are processed between the emission and this check, so the rows can only have been
    // set during the emit itself.
    EXPECT_EQ(model.rows(), rowsOf(DM1_FAN_SPN_BEGIN));

    // One emitted on another thread and not yet delivered comes first.
    emitFromAnotherThread({ faultOf(DM1_FAN_SPN_BEGIN + 1) });
    // The other thread's DM1 is still pending here. Handling this one first would let the older
    // message overwrite the newer row later.
    emit GlobalSignals().RP1210.DM1Message(faultOf(DM1_FAN_SPN_BEGIN + 2));
    const std::vector<QStringList> expected
        = { rowsOf(DM1_FAN_SPN_BEGIN), rowsOf(DM1_FAN_SPN_BEGIN + 1), rowsOf(DM1_FAN_SPN_BEGIN + 2) };
    EXPECT_EQ(changes.rows, expected);

    // A clear emitted on the GUI thread is handled at once too.
    emit GlobalSignals().GUI.ClearFaultBox();
    EXPECT_FALSE(model.hasFaults());
    ASSERT_EQ(changes.rows.size(), 4u);

    // The wake-up posted for the other thread's DM1 finds nothing left.
    QCoreApplication::sendPostedEvents(&model);
    // Handling the pending DM1 a second time would add a fifth change and bring back a fault that
    // was already cleared.
    EXPECT_EQ(changes.rows.size(), 4u);
    EXPECT_FALSE(model.hasFaults());
}

TEST(DM1FaultModelDelivery, AModelGoneWithItsWakeUpOnTheWayLeavesNothingBehind)
{
    // Held by pointer so the model can be destroyed in the middle of the test, while its wake-up
    // is still posted.
    auto model = std::make_unique<DM1FaultModel>(DM1MessageParser::metadata());
    model->connectSignals();
    emitFromAnotherThread({ faultOf(DM1_FAN_SPN_BEGIN) });
    model.reset();
    // Neither the wake-up nor a later DM1 reaches the model that went.
    emitFromAnotherThread({ faultOf(DM1_FAN_SPN_BEGIN + 1) });
    emit GlobalSignals().RP1210.DM1Message(faultOf(DM1_FAN_SPN_BEGIN + 2));
    // Flushes the events of all receivers in this thread, so a delivery still aimed at the
    // destroyed model would happen here.
    QCoreApplication::sendPostedEvents();

    // A new model hears only what comes after it.
    DM1FaultModel next(DM1MessageParser::metadata());
    next.connectSignals();
    EXPECT_FALSE(next.hasFaults());
    emitFromAnotherThread({ faultOf(DM1_FAN_SPN_BEGIN + 3) });
    ASSERT_TRUE(testsupport::waitUntil([&] { return next.hasFaults(); }));
    EXPECT_EQ(next.rows(), rowsOf(DM1_FAN_SPN_BEGIN + 3));
}

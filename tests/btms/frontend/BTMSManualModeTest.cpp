// The BTMS manual-mode panel with a recording sender: the command frames of
// every row and fan mode, no command, the stop frames once when sending has
// to stop (unchecked, greyed, page left), 65535 out of reach, and the box
// offered only while a controller that identified itself as a BTMS is on
// the bus and the connection allows manual mode.

#include "TestSupport.h"
#include "btms/BTMSManualCommands.h"
#include "btms/BTMSManualModeGroupBox.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFocusEvent>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct Sent {
    int destination;
    QByteArray data;
};

struct Rig {
    Rig()
    {
        GlobalVariables().addToAllAddresses(0xBC);
        GlobalVariables().setIdentifiedSystem(0xBC, QStringLiteral("BTMS"));
        View::setPage(QStringLiteral("btms"));
        emit GlobalSignals().GUI.ManualModeEnabled(true);
    }
    QStringList take()
    {
        QStringList out;
        for (const Sent& s : sent)
            out << QString::number(s.destination) + QLatin1Char(':')
                    + QString::fromLatin1(s.data.toHex(' ').toUpper());
        sent.clear();
        return out;
    }
    // The user checks (or unchecks) the box.
    void click(bool on)
    {
        box.setChecked(on);
        emit box.clicked(on);
    }
    void tick(int row, bool on) { box.rowCheck[row]->setChecked(on); }

    std::vector<Sent> sent;
    BTMSManualModeGroupBox box { [this](quint32 pgn, int pri, int sa, int da, const QByteArray& data,
                                     int size, bool) {
                                    EXPECT_EQ(pgn, 0xB500u);
                                    EXPECT_EQ(pri, 6);
                                    EXPECT_EQ(sa, 0xF9);
                                    EXPECT_EQ(size, 8);
                                    sent.push_back({ da, data });
                                    return AdapterResult::success();
                                },
        nullptr };
};

const QString kStop1 = QStringLiteral("1:FF FF FF FF FF FF FF FF");
const QString kStop2 = QStringLiteral("2:FF FF FF FF FF FF FF FF");

TEST(BTMSManualMode, FrameBuilders)
{
    EXPECT_EQ(float_to_byte_string(MANUAL_NO_COMMAND, 2), QByteArray::fromHex("FFFF"));
    EXPECT_EQ(float_to_byte_string(3000.9, 2), QByteArray::fromHex("B80B"));
    EXPECT_EQ(float_to_byte_string(0x1FF, 1), QByteArray::fromHex("FF"));
    EXPECT_EQ(
        toManualMessage1Data(50, fanSpeedToPwm(50), 2000, 3000), QByteArray::fromHex("6471FFFFD007B80B"));
    EXPECT_EQ(toManualMessage2Data(100), QByteArray::fromHex("64FFFFFFFFFFFFFF"));
    EXPECT_EQ(
        toManualMessage1Data(MANUAL_NO_COMMAND, MANUAL_NO_COMMAND, MANUAL_NO_COMMAND, MANUAL_NO_COMMAND),
        manualStopData());
    for (const auto& [speed, pwm] :
        std::vector<std::pair<double, double>> { { 0, 23.3 }, { 25, 40 }, { 50, 56.7 }, { 100, 90 } })
        EXPECT_DOUBLE_EQ(fanSpeedToPwm(speed), pwm) << speed;
}

TEST(BTMSManualMode, SendsTheRowsTickedAndNoCommandForTheOthers)
{
    Rig rig;
    ASSERT_TRUE(rig.box.isEnabled());
    rig.box.transmit();
    EXPECT_TRUE(rig.take().isEmpty()) << "unchecked: nothing";
    rig.click(true);
    rig.box.transmit();
    EXPECT_EQ(rig.take(), (QStringList { kStop1, kStop2 })) << "checked, no row ticked";

    for (int row = 0; row < 5; ++row)
        rig.tick(row, true);
    rig.box.pumpSpeed->spinBox()->setValue(50);
    rig.box.fanCommand->spinBox()->setValue(50);
    rig.box.heaterPower->spinBox()->setValue(2000);
    rig.box.compressorSpeed->spinBox()->setValue(3000);
    emit rig.box.valvePosition->positionList()->textActivated(QStringLiteral("Valve Position: Passive"));
    rig.box.transmit();
    EXPECT_EQ(rig.take(), (QStringList { "1:64 71 FF FF D0 07 B8 0B", "2:64 FF FF FF FF FF FF FF" }));

    // Fan modes: the byte the mode sends.
    struct Mode {
        int index;
        double spin;
        const char* byte;
    };
    for (const Mode& m :
        { Mode { 1, -1, "28" }, Mode { 3, -1, "06" }, Mode { 2, 100, "C8" }, Mode { 0, -1, "50" } }) {
        emit rig.box.fanCommand->modeList()->activated(m.index);
        if (m.spin >= 0)
            rig.box.fanCommand->spinBox()->setValue(m.spin);
        rig.box.transmit();
        EXPECT_EQ(rig.take().first().mid(5, 2), QString::fromLatin1(m.byte)) << m.index;
    }
    // Fan speed stepped to 5 and back to 0: the speed rule, PWM 23.3.
    rig.box.fanCommand->spinBox()->setValue(5);
    rig.box.fanCommand->spinBox()->setValue(0);
    rig.box.transmit();
    EXPECT_EQ(rig.take().first().mid(5, 2), QStringLiteral("2E"));

    // Valve: down from 100 is Custom, 0 is Active; the list's Custom is 1.
    rig.box.valvePosition->spinBox()->setValue(95);
    EXPECT_EQ(rig.box.valvePosition->positionList()->currentText(), QStringLiteral("Valve Position: Custom"));
    rig.box.valvePosition->spinBox()->setValue(0);
    EXPECT_EQ(rig.box.valvePosition->positionList()->currentText(), QStringLiteral("Valve Position: Active"));
    emit rig.box.valvePosition->positionList()->textActivated(QStringLiteral("Valve Position: Custom"));
    EXPECT_EQ(rig.box.valvePosition->spinBox()->value(), 1);

    // 65535 means no command: the heater and compressor stop below it.
    rig.box.heaterPower->spinBox()->setValue(65535);
    rig.box.compressorSpeed->spinBox()->setValue(65535);
    rig.box.transmit();
    EXPECT_EQ(rig.take().first().right(11), QStringLiteral("FF FA FF FA"));

    // Unticking the pump row: no command at the next tick, the spin box at 0.
    rig.tick(0, false);
    EXPECT_EQ(rig.box.pumpSpeed->spinBox()->value(), 0);
    EXPECT_FALSE(rig.box.pumpSpeed->spinBox()->isEnabled());
    rig.box.transmit();
    EXPECT_TRUE(rig.take().first().startsWith(QStringLiteral("1:FF ")));
}

TEST(BTMSManualMode, StopFramesOnceWhenSendingStops)
{
    Rig rig;
    // Unchecked by the user on the BTMS page: stop frames at once, then nothing.
    rig.click(true);
    rig.tick(0, true);
    rig.box.pumpSpeed->spinBox()->setValue(40);
    rig.box.transmit();
    rig.take();
    rig.click(false);
    EXPECT_EQ(rig.take(), (QStringList { kStop1, kStop2 }));
    rig.box.transmit();
    EXPECT_TRUE(rig.take().isEmpty());

    // The page left while checked: stop frames once; back: the commands again.
    rig.click(true);
    rig.tick(0, true);
    rig.box.pumpSpeed->spinBox()->setValue(40);
    rig.box.transmit();
    EXPECT_EQ(rig.take().first(), QStringLiteral("1:50 FF FF FF FF FF FF FF"));
    View::setPage(QStringLiteral("efan"));
    rig.box.transmit();
    rig.box.transmit();
    EXPECT_EQ(rig.take(), (QStringList { kStop1, kStop2 }));
    View::setPage(QStringLiteral("btms"));
    rig.box.transmit();
    EXPECT_EQ(rig.take().first(), QStringLiteral("1:50 FF FF FF FF FF FF FF"));

    // Greyed by the connection: unchecked, stop frames once, rows cleared.
    emit GlobalSignals().GUI.ManualModeEnabled(false);
    EXPECT_FALSE(rig.box.isEnabled());
    EXPECT_FALSE(rig.box.isChecked());
    EXPECT_EQ(rig.take(), (QStringList { kStop1, kStop2 }));
    EXPECT_FALSE(rig.box.rowCheck[0]->isChecked());
    rig.box.transmit();
    EXPECT_TRUE(rig.take().isEmpty());
    // Enabled again: still unchecked, nothing sent until the user checks it.
    emit GlobalSignals().GUI.ManualModeEnabled(true);
    EXPECT_TRUE(rig.box.isEnabled());
    rig.box.transmit();
    EXPECT_TRUE(rig.take().isEmpty());

    // The program stops while commands go out: stop frames once.
    rig.click(true);
    rig.box.transmit();
    rig.take();
    rig.box.finishManualMode();
    rig.box.finishManualMode();
    EXPECT_EQ(rig.take(), (QStringList { kStop1, kStop2 }));
}

// The label of the box that says why an entry was refused; empty when none shows.
QString refusalShown(const BTMSManualModeGroupBox& box)
{
    for (const QLabel* label : box.findChildren<QLabel*>())
        if (label->isVisibleTo(&box) && label->text().contains(QStringLiteral("refused")))
            return label->text();
    return {};
}

// Typed over the spin box's text, ended by Enter or by the focus leaving.
void typeInto(QDoubleSpinBox* spin, const QString& text, bool byFocus)
{
    spin->selectAll();
    QTest::keyClicks(spin, text);
    if (byFocus) {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(spin, &out);
    } else {
        QTest::keyClick(spin, Qt::Key_Return);
    }
}

TEST(BTMSManualMode, OutOfRangeEntriesAreRefusedWithTheirReasonNotCut)
{
    Rig rig;
    rig.box.show();
    rig.click(true);
    for (int row = 0; row < 5; ++row)
        rig.tick(row, true);
    rig.box.pumpSpeed->spinBox()->setValue(40);
    rig.box.fanCommand->spinBox()->setValue(50);
    rig.box.heaterPower->spinBox()->setValue(2000);
    rig.box.compressorSpeed->spinBox()->setValue(3000);
    rig.box.valvePosition->spinBox()->setValue(30);
    rig.box.transmit();
    const QStringList before = rig.take();

    struct Entry {
        QDoubleSpinBox* spin;
        const char* typed;
        const char* why;
        bool byFocus;
    };
    const Entry entries[] = {
        { rig.box.heaterPower->spinBox(), "70000", "the range is 0 to 64255", false },
        { rig.box.heaterPower->spinBox(), "65535", "the range is 0 to 64255", true },
        { rig.box.compressorSpeed->spinBox(), "65535", "the range is 0 to 64255", false },
        { rig.box.pumpSpeed->spinBox(), "150", "the range is 0 to 100", false },
        { rig.box.pumpSpeed->spinBox(), "50.5", "only whole numbers", false },
        { rig.box.fanCommand->spinBox(), "250", "the range is 0.0 to 100.0", true },
        { rig.box.fanCommand->spinBox(), "12.25", "at most 1 decimal", false },
        { rig.box.valvePosition->spinBox(), "1000", "the range is 0 to 100", false },
        { rig.box.valvePosition->spinBox(), "-5", "the range is 0 to 100", false },
    };
    for (const Entry& e : entries) {
        const double held = e.spin->value();
        typeInto(e.spin, QString::fromLatin1(e.typed), e.byFocus);
        EXPECT_EQ(e.spin->value(), held) << e.typed;
        const QString note = refusalShown(rig.box);
        EXPECT_TRUE(note.contains(QString::fromLatin1(e.typed))) << e.typed << ": " << note.toStdString();
        EXPECT_TRUE(note.contains(QString::fromLatin1(e.why))) << e.typed << ": " << note.toStdString();
        rig.box.transmit();
        EXPECT_EQ(rig.take(), before) << e.typed << ": the commands are those before the entry";
    }

    // The picture of a refusal; then an entry in range is taken and the note goes.
    typeInto(rig.box.heaterPower->spinBox(), QStringLiteral("70000"), false);
    rig.box.resize(rig.box.sizeHint());
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(rig.box.grab().save(folder + QStringLiteral("/btms_manual_mode_refused.png")));
    typeInto(rig.box.heaterPower->spinBox(), QStringLiteral("7000"), false);
    EXPECT_EQ(rig.box.heaterPower->spinBox()->value(), 7000);
    EXPECT_TRUE(refusalShown(rig.box).isEmpty());
    rig.box.transmit();
    EXPECT_EQ(rig.take().first().mid(14, 5), QStringLiteral("58 1B"));
}

TEST(BTMSManualMode, OfferedOnlyWithAControllerThatIdentifiedItselfAsABtms)
{
    View::setPage(QStringLiteral("btms"));
    GlobalVariables().clearAllAddresses(); // as a connection reset leaves them
    int frames = 0;
    BTMSManualModeGroupBox box(
        [&](quint32, int, int, int, const QByteArray&, int, bool) {
            ++frames;
            return AdapterResult::success();
        },
        nullptr);
    emit GlobalSignals().GUI.ManualModeEnabled(true);
    EXPECT_FALSE(box.isEnabled()) << "no BTMS identified itself";
    GlobalVariables().addToAllAddresses(0x19);
    GlobalVariables().setIdentifiedSystem(0x19, QStringLiteral("E-Fan"));
    box.transmit();
    EXPECT_FALSE(box.isEnabled()) << "a controller that said it is an E-Fan";
    GlobalVariables().setIdentifiedSystem(0x19, QStringLiteral("BTMS"));
    box.transmit();
    EXPECT_TRUE(box.isEnabled());
    EXPECT_EQ(frames, 0);
}

TEST(BTMSManualMode, ItsTimerSendsEvery100MsAndItShows)
{
    Rig rig;
    rig.click(true);
    rig.tick(1, true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.sent.size() >= 6; }));
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(rig.sent[i].destination, int(i % 2) + 1);
    rig.box.resize(rig.box.sizeHint());
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(rig.box.grab().save(folder + QStringLiteral("/btms_manual_mode.png")));
}

} // namespace

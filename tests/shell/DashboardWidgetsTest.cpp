// The dashboards' shared widgets: the DM1 fault box and its pop-up, the
// fire and reverse indicators, the capture, connect and monitor buttons, the
// logo and the column that holds them.

#include "FaultCodes.h"
#include "MonotonicClock.h"
#include "adapters/RP1210Support.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"
#include "dtc/DTCMonitorButton.h"
#include "efan/AnalogInputsGroupBox.h"
#include "efan/GroupedAnalogInputs_DataButtons.h"
#include "shell/AdapterConnectButton.h"
#include "shell/CANCaptureButton.h"
#include "shell/TarvikLogo.h"

#include "TestSupport.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <ostream>

#include <thread>

namespace {

using testsupport::dtc;

// The code list is taken by value and moved on, so a braced list at the call site builds the
// message without an extra copy. The two fixed arguments are the same for every message these
// tests send; only the source address and the codes vary.
DiagnosticMessage dm1(quint8 source, QVector<DiagnosticTroubleCode> dtcs)
{
    return DiagnosticMessage(source, 0x04, 0x00, std::move(dtcs));
}

DiagnosticMessage noFaults(quint8 source)
{
    // A message without faults still carries one default-constructed trouble code instead of an
    // empty list. The fault box has to recognise that entry as "no fault" and must not give it a
    // row.
    return dm1(source, { DiagnosticTroubleCode {} });
}

// Expected rows come from the same parser class, so the tests compare which rows are shown and in
// what order. A change in the wording of a row does not break them.
QStringList rowsOf(const DiagnosticMessage& m)
{
    return DM1MessageParser(m).getRows();
}

// A box without faults is not empty: it holds this single placeholder row. That is why hasFaults()
// is checked separately and why there is still a row to click in a green box.
const QStringList kNoFaultRows = { QStringLiteral("(No Active Faults)") };

// Emitting on the GUI thread runs the connected slots before this returns, so the tests can check
// the box on the next line. From another thread the delivery is queued instead.
void sendDM1(const DiagnosticMessage& m)
{
    emit GlobalSignals().RP1210.DM1Message(m);
}

class FaultBox : public ::testing::Test {
protected:
    // The fault model and the signal hub outlive a single test. Without this reset, faults sent by
    // one test would still be active in the next and show up in its rows.
    void SetUp() override
    {
        emit GlobalSignals().GUI.ClearAnalogInputs();
        emit GlobalSignals().GUI.ClearFaultBox(); // the program's one fault model starts empty
    }
};

TEST_F(FaultBox, NewBoxIsGreenWithNoFaults)
{
    DM1FaultBox box;
    DM1FaultLabel caption;
    EXPECT_EQ(caption.text(), QStringLiteral("Active Faults (DM1)"));
    EXPECT_TRUE(caption.font().bold());
    EXPECT_EQ(box.rows(), kNoFaultRows);
    EXPECT_FALSE(box.hasFaults());
    EXPECT_EQ(box.styleSheet(), DM1FaultBox::NO_FAULTS_STYLE);
    EXPECT_EQ(box.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(box.minimumHeight(), 40);
    ASSERT_NE(box.popup(), nullptr);
    EXPECT_EQ(box.popup()->windowTitle(), QStringLiteral("DM1 Fault Popup"));
    EXPECT_EQ(box.popup()->minimumSize(), QSize(360, 600));
    EXPECT_FALSE(box.popup()->isVisible());
    // The pop-up is itself a fault box, and the nesting has to stop there: the inner box has no
    // further pop-up.
    EXPECT_EQ(box.popup()->popup(), nullptr);
}

// Walks two sources through the merge: both active, one cleared, one replaced, both cleared.
// Faults are kept per source address, so a message changes just the rows of its own sender, while
// the indicators follow the union of what is left.
TEST_F(FaultBox, TwoControllersShowTheUnionAndEachClearsOnlyItsOwn)
{
    DM1FaultBox box;
    box.show();
    FireOverrideIndicator fire;
    ReverseOverrideIndicator reverse;
    QSignalSpy fireSpy(&GlobalSignals().GUI, &GUISignalsContainer::FireOverride);

    // The fan controller also carries the reverse code, so the two indicators depend on different
    // sources. Clearing 0x9E must turn fire off and leave reverse on.
    const DiagnosticMessage fan = dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1), dtc(DM1_REVERSE_SPN, 31) });
    const DiagnosticMessage fireMsg = dm1(0x9E, { dtc(DM1_FIRE_SPN, 31) });

    // The higher address is sent first on purpose. If rows were kept in order of arrival, the fire
    // row would come first and the next check would fail.
    sendDM1(fireMsg);
    sendDM1(fan);
    // Ordered by source address: 0x4E before 0x9E.
    EXPECT_EQ(box.rows(), rowsOf(fan) + rowsOf(fireMsg));
    EXPECT_TRUE(box.hasFaults());
    EXPECT_EQ(box.styleSheet(), DM1FaultBox::FAULTS_STYLE);
    EXPECT_EQ(fire.text(), QStringLiteral("ON"));
    EXPECT_EQ(reverse.text(), QStringLiteral("ON"));

    // The fire controller's next DM1 has no fault: only its rows go.
    sendDM1(noFaults(0x9E));
    EXPECT_EQ(box.rows(), rowsOf(fan));
    EXPECT_TRUE(box.hasFaults());
    EXPECT_EQ(fire.text(), QStringLiteral("OFF"));
    EXPECT_EQ(reverse.text(), QStringLiteral("ON"));

    // The same controller again replaces its own rows, never adds to them.
    const DiagnosticMessage fanOnly = dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN + 1, 0) });
    // This message has a fan code but no longer the reverse code. The box stays red with one row,
    // yet the reverse indicator must go off, because the new list replaces the old one as a whole.
    sendDM1(fanOnly);
    EXPECT_EQ(box.rows(), rowsOf(fanOnly));
    EXPECT_EQ(reverse.text(), QStringLiteral("OFF"));

    sendDM1(noFaults(0x4E));
    EXPECT_EQ(box.rows(), kNoFaultRows);
    EXPECT_FALSE(box.hasFaults());
    EXPECT_EQ(box.styleSheet(), DM1FaultBox::NO_FAULTS_STYLE);

    // FireOverride once per DM1, however many views show the faults.
    EXPECT_EQ(fireSpy.count(), 5);
}

TEST_F(FaultBox, EveryViewShowsTheOneModelAndEachDM1IsTakenOnce)
{
    DM1FaultBox efan;
    efan.show();
    QSignalSpy fireSpy(&GlobalSignals().GUI, &GUISignalsContainer::FireOverride);
    QSignalSpy reverseSpy(&GlobalSignals().GUI, &GUISignalsContainer::ReverseOverride);
    // Watches the shared model directly. With two boxes and their pop-ups attached, a count above
    // one per message would mean that the views feed the model themselves.
    QSignalSpy changed(&backend().faults(), &DM1FaultModel::changed);
    const DiagnosticMessage fan = dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1) });
    sendDM1(fan);
    DM1FaultBox btms; // built later: shows what is active now
    btms.show();
    EXPECT_EQ(btms.rows(), rowsOf(fan));
    EXPECT_TRUE(btms.hasFaults());

    sendDM1(dm1(0x9E, { dtc(DM1_FIRE_SPN, 31) }));
    // Both boxes are compared after a message that arrived while both existed, whereas the check
    // before it covers a box that was built after the message.
    EXPECT_EQ(efan.rows(), btms.rows());
    // The hidden pop-ups catch up when shown.
    efan.popup()->show();
    btms.popup()->show();
    EXPECT_EQ(efan.popup()->rows(), btms.rows());
    EXPECT_EQ(btms.popup()->rows(), btms.rows());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(fireSpy.count(), 2);
    EXPECT_EQ(reverseSpy.count(), 2);
    // Index 1 is the second emission and index 0 its first argument. It is true because the second
    // message carries the fire code.
    EXPECT_TRUE(fireSpy.at(1).at(0).toBool());
}

TEST_F(FaultBox, FaultsOfAControllerThatLeftTheBusExpire)
{
    // The manual clock starts at 100.0 and moves only by advance(), so the timeout is tested
    // without waiting and to the exact boundary.
    MonotonicClock::ScopedManual clock(100.0);
    DM1FaultBox box(false);
    box.show();
    const DiagnosticMessage gone = dm1(0x35, { dtc(DM1_FAN_SPN_BEGIN, 1) });
    const DiagnosticMessage staying = dm1(0x4E, { dtc(DM1_FIRE_SPN, 31) });
    sendDM1(gone);
    // 0x4E sends again after each second and stays fresh, while 0x35 was last heard at 100.0.
    // After the loop the clock reads 100.0 plus the whole seconds of GAUGE_TIMEOUT, so the age of
    // 0x35 equals the limit and its rows must remain.
    for (int second = 1; second <= int(GAUGE_TIMEOUT); ++second) {
        MonotonicClock::advance(1.0);
        sendDM1(staying);
    }
    // 0x35 last sent exactly GAUGE_TIMEOUT ago: not yet timed out.
    EXPECT_EQ(box.rows(), rowsOf(gone) + rowsOf(staying));
    // Half a second more puts 0x35 past the limit. The next message from 0x4E is then enough to
    // drop the rows of 0x35, though 0x35 itself sent nothing.
    MonotonicClock::advance(0.5);
    sendDM1(staying);
    EXPECT_EQ(box.rows(), rowsOf(staying));
}

TEST_F(FaultBox, AllZeroTroubleCodesAreNoFault)
{
    DM1FaultBox box(false);
    box.show();
    QSignalSpy fireSpy(&GlobalSignals().GUI, &GUISignalsContainer::FireOverride);
    QSignalSpy reverseSpy(&GlobalSignals().GUI, &GUISignalsContainer::ReverseOverride);
    // Two zero codes check that each entry is judged by itself, not just a list of length one. The
    // message still has to emit both override signals with false, since that is what turns off an
    // indicator left on earlier.
    sendDM1(dm1(0x4E, { DiagnosticTroubleCode {}, DiagnosticTroubleCode {} }));
    EXPECT_EQ(box.rows(), kNoFaultRows);
    EXPECT_FALSE(box.hasFaults());
    ASSERT_EQ(fireSpy.count(), 1);
    EXPECT_FALSE(fireSpy.at(0).at(0).toBool());
    ASSERT_EQ(reverseSpy.count(), 1);
    EXPECT_FALSE(reverseSpy.at(0).at(0).toBool());
}

TEST_F(FaultBox, DM1FromTheReceiveThreadArrivesOnTheGuiThread)
{
    DM1FaultBox box(false);
    box.show();
    const DiagnosticMessage m = dm1(0x35, { dtc(DM1_VOLTAGE_SPN_BEGIN, 0) });
    // Emitting from a second thread makes Qt queue the call for the receiver's thread, with a copy
    // of the message. The fault state is therefore touched on the GUI thread only.
    std::thread receiver([&] { sendDM1(m); });
    // Joining first makes the next check definite: the emission is over, but this thread has not
    // run its event loop since, so nothing can have been delivered. waitUntil then lets the queued
    // call through.
    receiver.join();
    EXPECT_EQ(box.rows(), kNoFaultRows); // queued, not yet delivered
    ASSERT_TRUE(testsupport::waitUntil([&] { return box.hasFaults(); }));
    EXPECT_EQ(box.rows(), rowsOf(m));
}

// A clear has to reach a pop-up that is already visible as well as the box behind it, in rows and
// in style.
TEST_F(FaultBox, ClearWhileThePopupIsOpenClearsBoth)
{
    DM1FaultBox box;
    box.show();
    sendDM1(dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 2) }));
    box.openDM1FaultWindow();
    ASSERT_TRUE(box.popup()->isVisible());
    EXPECT_EQ(box.popup()->rows(), box.rows());

    emit GlobalSignals().GUI.ClearFaultBox();
    EXPECT_EQ(box.rows(), kNoFaultRows);
    EXPECT_EQ(box.popup()->rows(), kNoFaultRows);
    EXPECT_EQ(box.popup()->styleSheet(), DM1FaultBox::NO_FAULTS_STYLE);

    // After a clear every source starts afresh.
    sendDM1(noFaults(0x9E));
    // 0x9E had no faults before this message, and the faults of 0x4E were cleared. If the clear
    // had emptied only the views, the old fan row would come back here.
    EXPECT_EQ(box.rows(), kNoFaultRows);
}

TEST_F(FaultBox, ClicksOpenThePopupOnlyOnARedBox)
{
    DM1FaultBox box;
    box.resize(300, 200);
    box.show();
    // The row rectangle used for the click comes from the view's layout, so the window must be on
    // screen before a position is asked for.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Clicks go to the viewport, since that is the widget which receives mouse events in an item
    // view and whose coordinates visualRect() uses. Row 0 exists even in a green box, where it is
    // the placeholder.
    auto clickFirstRow = [](DM1FaultBox& b) {
        const QRect r = b.visualRect(b.model()->index(0, 0));
        QTest::mouseClick(b.viewport(), Qt::LeftButton, {}, r.center());
    };

    clickFirstRow(box);
    EXPECT_FALSE(box.popup()->isVisible());

    sendDM1(dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1) }));
    // The box is red at this point, so the click that follows shows that disablePopup() holds the
    // pop-up back by itself, and enablePopup() restores it without a new message.
    box.disablePopup();
    clickFirstRow(box);
    EXPECT_FALSE(box.popup()->isVisible());

    box.enablePopup();
    clickFirstRow(box);
    EXPECT_TRUE(box.popup()->isVisible());

    // A click in the pop-up opens nothing: it has no pop-up of its own.
    clickFirstRow(*box.popup());
    EXPECT_EQ(box.popup()->popup(), nullptr);
    box.popup()->close();
    EXPECT_FALSE(box.popup()->isVisible());
}

// Alternates fault and no-fault messages, so the rows change at each of the 200 steps. A box that
// built a new model per update and kept the old ones as children would end with far more than one.
TEST_F(FaultBox, HoldsOneModelAtATime)
{
    DM1FaultBox box(false);
    box.show();
    for (int i = 0; i < 200; ++i)
        sendDM1(i % 2 ? noFaults(0x4E) : dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1) }));
    EXPECT_EQ(box.findChildren<QStandardItemModel*>().size(), 1);
    // The selection model needs its own check: QAbstractItemView::setModel() creates a new one and
    // does not delete the old one, so replacing the model can leave selection models behind.
    EXPECT_EQ(box.findChildren<QItemSelectionModel*>().size(), 1);
}

// Characters below 0x20 are control characters such as tab and line feed. A row text must hold
// none, whatever the parser puts together.
TEST_F(FaultBox, RowTextsArePlain)
{
    DM1FaultBox box(false);
    box.show();
    sendDM1(dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1) }));
    for (const QString& row : box.rows())
        for (const QChar c : row)
            EXPECT_GE(c.unicode(), 0x20);
}

// Indicators: a script of hub signals and the texts that follow.
struct IndicatorCase {
    // Also becomes the last part of the generated test name, so it must be unique within the table
    // and use only characters that GoogleTest accepts there.
    const char* name;
    // Runs after both pages are built, so it stands for signals that arrive while the program is
    // showing them.
    std::function<void()> signal;
    const char* fire;
    const char* reverse;
};

// Names the case in test listings.
void PrintTo(const IndicatorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Indicators : public ::testing::TestWithParam<IndicatorCase> {
protected:
    void SetUp() override { emit GlobalSignals().GUI.ClearAnalogInputs(); }
};

// Two pages are built to show that indicators are driven by the hub and not by their page: one
// signal must bring both to the same state. The style is checked against isOn(), so text, state
// and colour cannot drift apart.
TEST_P(Indicators, FollowTheLastValue)
{
    AnalogInputsGroupBox efanPage;
    AnalogInputsGroupBox btmsPage;
    GetParam().signal();
    for (AnalogInputsGroupBox* page : { &efanPage, &btmsPage }) {
        EXPECT_EQ(page->fireIndicator()->text(), QString::fromLatin1(GetParam().fire));
        EXPECT_EQ(page->reverseIndicator()->text(), QString::fromLatin1(GetParam().reverse));
        // The casts give the braced list a single element type, which the range loop needs to
        // deduce one.
        for (OverrideIndicator* i : { static_cast<OverrideIndicator*>(page->fireIndicator()),
                 static_cast<OverrideIndicator*>(page->reverseIndicator()) })
            EXPECT_EQ(
                i->styleSheet(), i->isOn() ? OverrideIndicator::ON_STYLE : OverrideIndicator::OFF_STYLE);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Indicators,
    ::testing::Values(IndicatorCase { "newIsOff", [] {}, "OFF", "OFF" },
        IndicatorCase { "fireOn", [] { emit GlobalSignals().GUI.FireOverride(true); }, "ON", "OFF" },
        IndicatorCase { "reverseOn", [] { emit GlobalSignals().GUI.ReverseOverride(true); }, "OFF", "ON" },
        IndicatorCase { "clearTurnsBothOff",
            [] {
                emit GlobalSignals().GUI.FireOverride(true);
                emit GlobalSignals().GUI.ReverseOverride(true);
                // One signal resets both indicators, so a page needs no separate fire and reverse
                // messages to return to its initial state.
                emit GlobalSignals().GUI.ClearAnalogInputs();
            },
            "OFF", "OFF" },
        IndicatorCase { "dm1WithoutFireTurnsDecoderFireOff",
            [] {
                // The last value wins, whatever its source: FireOverride(true) comes first, then
                // the DM1 without a fire code leads to false. The box is gone when the lambda
                // ends, and the indicators keep the text they were given.
                DM1FaultBox box(false);
                emit GlobalSignals().GUI.FireOverride(true);
                sendDM1(dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1) }));
            },
            "OFF", "OFF" }),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the grid positions: captions in column 0 and their indicators in column 1, with reverse in
// row 1 above fire in row 2.
TEST(AnalogInputsGroupBox, Layout)
{
    AnalogInputsGroupBox box;
    EXPECT_EQ(box.title(), QStringLiteral("Analog Inputs"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    ASSERT_NE(grid, nullptr);
    auto labelAt
        = [&](int row) { return qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget())->text(); };
    EXPECT_EQ(labelAt(1), QStringLiteral("Reverse"));
    EXPECT_EQ(grid->itemAtPosition(1, 1)->widget(), box.reverseIndicator());
    EXPECT_EQ(labelAt(2), QStringLiteral("Fire Override"));
    EXPECT_EQ(grid->itemAtPosition(2, 1)->widget(), box.fireIndicator());
    EXPECT_TRUE(box.fireIndicator()->font().bold());
    EXPECT_EQ(box.fireIndicator()->frameShape(), QFrame::WinPanel);
    EXPECT_EQ(box.fireIndicator()->alignment(), Qt::AlignCenter);
}

// The driver check, the capture flag and the missing-driver flag are shared by the whole program.
// They are set before a test and put back after it, so that the order of tests does not matter.
class CaptureButton : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalVariables().can_capturing = false;
        // The stub reports a driver as present, so the enabled state in these tests depends on the
        // signals alone and not on what is installed on the machine.
        CANCaptureButton::setAdapterDriverCheck([] { return true; });
    }
    void TearDown() override
    {
        // An empty function brings back the default check, so the stub does not leak into later
        // tests.
        CANCaptureButton::setAdapterDriverCheck({});
        GlobalSignals().rp121032_missing = false;
        GlobalVariables().can_capturing = false;
    }
};

TEST_F(CaptureButton, ClicksStartAndStopTheCapture)
{
    CANCaptureButton button;
    // A new button stays disabled until EnableCANDownload arrives, even though the driver check
    // passes.
    EXPECT_FALSE(button.isEnabled());
    EXPECT_TRUE(button.isCheckable());
    EXPECT_EQ(button.labelText(), CANCaptureButton::START_TEXT);
    QSignalSpy start(&GlobalSignals().RP1210, &RP1210SignalsContainer::StartCANCapture);
    QSignalSpy stop(&GlobalSignals().RP1210, &RP1210SignalsContainer::StopCANCapture);

    emit GlobalSignals().GUI.EnableCANDownload();
    ASSERT_TRUE(button.isEnabled());
    button.click();
    EXPECT_TRUE(button.isChecked());
    EXPECT_EQ(button.labelText(), CANCaptureButton::RECORDING_TEXT);
    EXPECT_EQ(start.count(), 1);
    EXPECT_EQ(stop.count(), 0);

    // Connection lost during the capture: disabled, still toggled on.
    emit GlobalSignals().GUI.DisableCANDownload();
    EXPECT_FALSE(button.isEnabled());
    EXPECT_TRUE(button.isChecked());
    EXPECT_EQ(button.labelText(), CANCaptureButton::RECORDING_TEXT);
    EXPECT_EQ(stop.count(), 0);

    // Connected again: a click stops it.
    emit GlobalSignals().GUI.EnableCANDownload();
    button.click();
    EXPECT_FALSE(button.isChecked());
    EXPECT_EQ(button.labelText(), CANCaptureButton::START_TEXT);
    EXPECT_EQ(stop.count(), 1);
}

TEST_F(CaptureButton, PageSwitchShowsTheCaptureOfTheOtherPage)
{
    CANCaptureButton efan;
    CANCaptureButton btms;
    emit GlobalSignals().GUI.EnableCANDownload();
    QSignalSpy start(&GlobalSignals().RP1210, &RP1210SignalsContainer::StartCANCapture);
    efan.click();
    // The button only asks for the capture; the flag belongs to whoever handles the request. No
    // capture runs in the test, so the test sets the flag itself.
    GlobalVariables().can_capturing = true; // what the capture does on StartCANCapture
    // The second button does not watch the flag. It changes only when UpdateCANCaptureBtn tells it
    // to read the flag again.
    EXPECT_FALSE(btms.isChecked());

    emit GlobalSignals().RP1210.UpdateCANCaptureBtn();
    EXPECT_TRUE(btms.isChecked());
    EXPECT_EQ(btms.labelText(), CANCaptureButton::RECORDING_TEXT);
    // Checking a button from code must not look like a click. Otherwise switching pages during a
    // capture would ask for a second start.
    EXPECT_EQ(start.count(), 1);

    GlobalVariables().can_capturing = false;
    emit GlobalSignals().RP1210.UpdateCANCaptureBtn();
    EXPECT_FALSE(btms.isChecked());
    // The update also works the other way: the button that was clicked is released once the flag
    // is false, without a second click.
    EXPECT_FALSE(efan.isChecked());
    EXPECT_EQ(efan.labelText(), CANCaptureButton::START_TEXT);
}

// One row per driver situation. The flag and the adapter type are the inputs, and `enabled` is the
// expected button state. The button is expected to be disabled only if RP1210 is missing and the
// chosen type names no other kind of driver.
struct DriverCase {
    const char* name;
    bool rp1210Missing;
    QString adapterType;
    bool enabled;
};

// Names the case in test listings.
void PrintTo(const DriverCase& c, std::ostream* os)
{
    *os << c.name;
}

// CaptureButton already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would add a second Test base.
class CaptureGating : public CaptureButton, public ::testing::WithParamInterface<DriverCase> { };

TEST_P(CaptureGating, OnlyWithoutAnyAdapterDriver)
{
    // Takes out the stub that SetUp() has just installed; with it in place each row would come out
    // enabled.
    CANCaptureButton::setAdapterDriverCheck({}); // the default check
    // The inherited TearDown() resets the missing-driver flag but not the adapter type, so the
    // type is saved and restored here.
    const QString savedType = GlobalVariables().adapterType();
    GlobalSignals().rp121032_missing = GetParam().rp1210Missing;
    GlobalVariables().setAdapterType(GetParam().adapterType);
    CANCaptureButton button;
    // The signal alone is not enough: in the "noDriverAtAll" row the button must stay disabled
    // after it.
    emit GlobalSignals().GUI.EnableCANDownload();
    EXPECT_EQ(button.isEnabled(), GetParam().enabled);
    GlobalVariables().setAdapterType(savedType);
}

// No Kvaser driver is installed on the test machine.
INSTANTIATE_TEST_SUITE_P(Table, CaptureGating,
    ::testing::Values(DriverCase { "rp1210Listed", false, CLIENT_NAMES::RP1210, true },
        DriverCase { "noRp1210ButVector", true, CLIENT_NAMES::VECTOR, true },
        DriverCase { "noRp1210ButKvaser", true, CLIENT_NAMES::KVASER, true },
        DriverCase { "noDriverAtAll", true, CLIENT_NAMES::RP1210, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterConnectButton, ClickAndGating)
{
    // This stub must report false. With a driver present the button ignores DisableUserConnect,
    // and the check that it becomes disabled would fail.
    CANCaptureButton::setAdapterDriverCheck([] { return false; }); // no driver at all
    AdapterConnectButton button;
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.labelText(), QStringLiteral("Connect Adapter"));
    QSignalSpy pressed(&GlobalSignals().GUI, &GUISignalsContainer::ConnectButtonPressed);
    button.click();
    EXPECT_EQ(pressed.count(), 1);
    emit GlobalSignals().GUI.DisableUserConnect();
    EXPECT_FALSE(button.isEnabled());
    emit GlobalSignals().GUI.EnableUserConnect();
    EXPECT_TRUE(button.isEnabled());
    CANCaptureButton::setAdapterDriverCheck({});
}

class ConnectGating : public CaptureButton, public ::testing::WithParamInterface<DriverCase> { };

// The connect button is gated as the capture button is: disabled only when
// no adapter driver of any kind is there, and enabled by a good connect.
TEST_P(ConnectGating, OnlyWithoutAnyAdapterDriver)
{
    CANCaptureButton::setAdapterDriverCheck({}); // the default check
    const QString savedType = GlobalVariables().adapterType();
    const bool savedMissing = GlobalSignals().rp121032_missing;
    GlobalSignals().rp121032_missing = GetParam().rp1210Missing;
    GlobalVariables().setAdapterType(GetParam().adapterType);
    AdapterConnectButton button;
    // With another driver available this request must have no effect, since the user can still
    // connect through that driver.
    emit GlobalSignals().GUI.DisableUserConnect(); // what the start-up sends without an RP1210 vendor
    EXPECT_EQ(button.isEnabled(), GetParam().enabled);
    // A successful connect outranks the driver check: the button is enabled here even in the
    // "noDriverAtAll" row, where the capture button stays disabled after the same signal.
    emit GlobalSignals().GUI.EnableCANDownload(); // a connect succeeded
    EXPECT_TRUE(button.isEnabled());
    GlobalVariables().setAdapterType(savedType);
    GlobalSignals().rp121032_missing = savedMissing;
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectGating,
    ::testing::Values(DriverCase { "rp1210Listed", false, CLIENT_NAMES::RP1210, true },
        DriverCase { "noRp1210ButVector", true, CLIENT_NAMES::VECTOR, true },
        DriverCase { "noRp1210ButKvaser", true, CLIENT_NAMES::KVASER, true },
        DriverCase { "noDriverAtAll", true, CLIENT_NAMES::RP1210, false }),
    [](const auto& info) { return std::string(info.param.name); });

// The caption is a child label in the button's layout, and the button's own text stays empty so
// that nothing is drawn twice.
TEST(IconTextButton, LabelInsideWithIconMargin)
{
    AdapterConnectButton button;
    auto* label = button.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    const int icon = button.iconSize().width();
    EXPECT_EQ(button.layout()->contentsMargins().left(), icon + 10);
    // Room for icon plus gap is kept on both sides of the label. With an icon 32 wide and a label
    // 100 wide, the minimum is 100 + 42 + 42 = 184.
    EXPECT_EQ(button.minimumWidth(), label->sizeHint().width() + icon + 10 + icon + 10);
    EXPECT_EQ(button.styleSheet(), QStringLiteral("text-align:left;"));
    EXPECT_TRUE(button.text().isEmpty());
}

TEST(DTCMonitorButton, EveryClickOpensANewWindow)
{
    // The factory replaces the real monitor with a plain widget, so the test covers only how the
    // button opens and tracks windows.
    DTCMonitorButton::setWindowFactory([] {
        auto* w = new QWidget;
        w->setWindowTitle(QStringLiteral("DTC Monitor"));
        w->show();
        return w;
    });
    {
        // The inner scope ends the button's life before the factory is reset below.
        DTCMonitorButton button;
        EXPECT_EQ(button.labelText(), QStringLiteral("Open DTC Monitor"));
        for (int i = 0; i < 3; ++i)
            button.click();
        const QVector<QWidget*> windows = button.openWindows();
        ASSERT_EQ(windows.size(), 3);
        for (QWidget* w : windows)
            EXPECT_TRUE(w->isVisible());
        // dtcWin() follows the newest window, while openWindows() lists them in the order in which
        // they were opened.
        EXPECT_EQ(button.dtcWin(), windows.last());

        // Closing one leaves the others open.
        QPointer<QWidget> first = windows.first();
        first->close();
        // Deletion on close is deferred to the event loop, which does not run here, so the pending
        // delete is delivered by hand. The factory does not ask for deletion on close, so that has
        // to come from the button.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(first.isNull());
        EXPECT_EQ(button.openWindows().size(), 2);
    }
    DTCMonitorButton::setWindowFactory({});
}

// Checks the column from top to bottom: the analog inputs, a stretch, then the three buttons. The
// items sit in an inner layout, which is the only item of the outer one.
TEST(GroupedAnalogInputs_DataButtons, ColumnOrder)
{
    QWidget page;
    auto* column = new GroupedAnalogInputs_DataButtons(&page);
    ASSERT_EQ(column->count(), 1);
    QLayout* inner = column->itemAt(0)->layout();
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->count(), 5);
    EXPECT_EQ(inner->itemAt(0)->widget(), column->analogInputs());
    ASSERT_NE(inner->itemAt(1)->spacerItem(), nullptr);
    // The expanding spacer takes up the spare height, which keeps the inputs at the top and the
    // buttons at the bottom as the page grows.
    EXPECT_EQ(inner->itemAt(1)->spacerItem()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(inner->itemAt(2)->widget(), column->dtcMonitorButton());
    EXPECT_EQ(inner->itemAt(3)->widget(), column->canCaptureButton());
    EXPECT_EQ(inner->itemAt(4)->widget(), column->adapterConnectButton());
    // Layouts do not become parents of widgets. The page must own the buttons, so that they are
    // deleted along with it.
    EXPECT_EQ(column->canCaptureButton()->parentWidget(), &page);
}

TEST(TarvikLogo, MinimumSizeAndAspect)
{
    TarvikLogo logo;
    // Stops the test if the picture did not load, because the checks below would say little about
    // a logo without one.
    ASSERT_TRUE(logo.renderer()->isValid()); // logo.svg laid out beside the test program
    EXPECT_EQ(logo.minimumSize(), QSize(420, 130));
    EXPECT_EQ(logo.renderer()->aspectRatioMode(), Qt::KeepAspectRatio);
}

// Every picture these widgets use renders: parsed and not blank.
TEST(WidgetImages, RenderFromTheSourceTree)
{
    // The macro is a string literal that the compiler joins with the relative path, so the
    // pictures are read from the source tree and not from copies beside the program.
    const QDir img(QStringLiteral(TARVIK_TEST_FIXTURES "/../../src/frontend/img"));
    for (const QString& name : { QStringLiteral("logo.svg"), QStringLiteral("icons/CAN_Dump.svg"),
             QStringLiteral("icons/RP1210_Adapter_Connection.svg"),
             QStringLiteral("icons/DTC_Monitor.svg") }) {
        QSvgRenderer renderer(img.filePath(name));
        ASSERT_TRUE(renderer.isValid()) << name.toStdString();
        QImage image(renderer.defaultSize(), QImage::Format_ARGB32);
        // A new QImage has undefined contents. Starting from full transparency means that each
        // pixel with alpha above zero was painted by the renderer.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // The painter has to finish before the pixels are read and before the image goes out of
        // scope.
        painter.end();
        int painted = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                painted += qAlpha(image.pixel(x, y)) > 0;
        // Every second pixel in both directions is sampled, about a quarter of the image, so the
        // limit of 1/40 of the area asks for roughly a tenth of the samples. For 200 by 100
        // pixels, 5000 are sampled and more than 500 must be painted.
        EXPECT_GT(painted, image.width() * image.height() / 40) << name.toStdString();
        // A failed EXPECT does not end the test, so the picture is written even when it is too
        // empty and can be looked at. The name drops folder and suffix: "icons/CAN_Dump.svg"
        // becomes "CAN_Dump.png".
        image.save(QStringLiteral(TARVIK_BINARY_DIR "/tests/") + QFileInfo(name).baseName()
            + QStringLiteral(".png"));
    }
}

} // namespace

// The manual-mode box: its states and what each transition emits, the row
// rules of every fan page, and the rows the detected controllers add.

#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "efan/FanPages.h"
#include "efan/ManualModeGroupBox.h"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>
#include <QTest>

namespace {

using State = ManualModeGroupBox::State;

class ManualModeBoxTest : public ::testing::Test {
public:
    ManualModeGroupBox box;
    testsupport::GuiSpy changed { &GlobalSignals().GUI, &GUISignalsContainer::ManualModeChanged };

    // The user's toggle of the title check box (the space key on the box).
    void click() { QTest::keyClick(&box, Qt::Key_Space); }
    QStringList changes() const
    {
        QStringList out;
        for (const QVariantList& c : changed)
            out << (c.at(0).toBool() ? "on" : "off");
        return out;
    }
};

TEST_F(ManualModeBoxTest, StartsUnavailableWithoutEmitting)
{
    EXPECT_EQ(box.title(), QStringLiteral("Manual Mode"));
    EXPECT_EQ(box.state(), State::Unavailable);
    EXPECT_FALSE(box.isCheckable());
    EXPECT_FALSE(box.manual_RAD->isEnabled());
    EXPECT_TRUE(box.manual_ECP->isHidden());
    EXPECT_TRUE(box.manual_MCP->isHidden());
    // Page 0's rows.
    EXPECT_FALSE(box.manual_RAD->isHidden());
    EXPECT_FALSE(box.manual_CAC->isHidden());
    EXPECT_FALSE(box.manual_OC->isHidden());
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ManualModeBoxTest, TransitionsAndWhatTheyEmit)
{
    box.show();
    struct Step {
        const char* what;
        std::function<void(ManualModeBoxTest&)> act;
        State state;
        QStringList emitted; // all emissions so far
    };
    const Step steps[] = {
        { "connect", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(true); }, State::Off, {} },
        { "connect again", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(true); }, State::Off, {} },
        { "user checks", [](auto& t) { t.click(); }, State::On, { "on" } },
        { "ECP answers while on", [](auto&) { emit GlobalSignals().RP1210.ECPDetected(); }, State::On,
            { "on" } },
        { "connect while on", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(true); }, State::On,
            { "on" } },
        { "connection lost", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(false); },
            State::Unavailable, { "on", "off" } },
        { "lost again", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(false); }, State::Unavailable,
            { "on", "off" } },
        { "reconnect", [](auto&) { emit GlobalSignals().GUI.ManualModeEnabled(true); }, State::Off,
            { "on", "off" } },
        { "user checks", [](auto& t) { t.click(); }, State::On, { "on", "off", "on" } },
        { "user unchecks", [](auto& t) { t.click(); }, State::Off, { "on", "off", "on", "off" } },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act(*this);
        EXPECT_EQ(box.state(), s.state);
        EXPECT_EQ(changes(), s.emitted);
        EXPECT_EQ(box.isCheckable(), s.state != State::Unavailable);
        EXPECT_EQ(box.isChecked(), s.state == State::On);
        EXPECT_EQ(box.manual_RAD->isEnabled(), s.state == State::On);
        EXPECT_EQ(box.label_CAC->isEnabled(), s.state == State::On);
        // The ECP and MCP entries never become live.
        EXPECT_FALSE(box.manual_ECP->isEnabled());
        EXPECT_FALSE(box.manual_MCP->isEnabled());
    }
}

TEST_F(ManualModeBoxTest, ValueChangesReachTheHub)
{
    box.show();
    testsupport::GuiSpy rad { &GlobalSignals().GUI, &GUISignalsContainer::ManualRADChanged };
    testsupport::GuiSpy oc { &GlobalSignals().GUI, &GUISignalsContainer::ManualOCChanged };
    emit GlobalSignals().GUI.ManualModeEnabled(true);
    click();
    box.manual_RAD->setValue(55.5);
    box.manual_OC->setValue(20);
    ASSERT_EQ(rad.count(), 1);
    EXPECT_DOUBLE_EQ(rad.at(0).at(0).toDouble(), 55.5);
    ASSERT_EQ(oc.count(), 1);
    // A page change keeps every value and emits none.
    emit GlobalSignals().GUI.FanPageSelected(17);
    EXPECT_DOUBLE_EQ(box.manual_OC->value(), 20);
    EXPECT_EQ(oc.count(), 1);
}

TEST_F(ManualModeBoxTest, RowRulesOfEveryPage)
{
    struct Rule {
        std::vector<int> pages;
        bool rad, cac, oc;
        const char* cacLabel;
        const char* ocLabel;
    };
    const Rule rules[] = {
        { { 0, 5, 6 }, true, true, true, "CAC Fan Speed / PWM %", "Hybrid Fan Speed / PWM %" },
        { { 1, 2, 3, 4, 7, 9, 11, 12, 14, 15 }, true, true, false, "CAC Fan Speed / PWM %", nullptr },
        { { 10, 16, 17, 18 }, true, false, false, nullptr, nullptr },
        { { 8 }, false, true, true, "ACTM/WAVE Fan %", "PCS/APS Fan %" },
        { { 13 }, false, true, true, "CAC Fan Speed / PWM %", "RAD Fan Speed / PWM %" },
    };
    for (const Rule& r : rules)
        for (int page : r.pages) {
            SCOPED_TRACE(page);
            // From page 8 first, so that every label must be restored.
            emit GlobalSignals().GUI.FanPageSelected(8);
            emit GlobalSignals().GUI.FanPageSelected(page);
            EXPECT_EQ(!box.manual_RAD->isHidden(), r.rad);
            EXPECT_EQ(!box.manual_CAC->isHidden(), r.cac);
            EXPECT_EQ(!box.manual_OC->isHidden(), r.oc);
            EXPECT_EQ(!box.label_OC->isHidden(), r.oc);
            if (r.cacLabel) {
                EXPECT_EQ(box.label_CAC->text(), QString::fromLatin1(r.cacLabel));
            }
            if (r.ocLabel) {
                EXPECT_EQ(box.label_OC->text(), QString::fromLatin1(r.ocLabel));
            }
            if (r.rad) {
                EXPECT_EQ(box.label_RAD->text(), QStringLiteral("RAD Fan Speed / PWM %"));
            }
        }
    // Outside 0-18 nothing changes.
    emit GlobalSignals().GUI.FanPageSelected(8);
    for (int index : { 19, -1 }) {
        emit GlobalSignals().GUI.FanPageSelected(index);
        EXPECT_TRUE(box.manual_RAD->isHidden());
        EXPECT_EQ(box.label_CAC->text(), QStringLiteral("ACTM/WAVE Fan %"));
    }
}

TEST_F(ManualModeBoxTest, DetectedControllersAddTheirRows)
{
    emit GlobalSignals().GUI.FanPageSelected(1);
    EXPECT_TRUE(box.manual_OC->isHidden());
    emit GlobalSignals().RP1210.HarnelDetected();
    EXPECT_EQ(box.state(), State::Off);
    EXPECT_FALSE(box.manual_OC->isHidden());
    EXPECT_EQ(box.label_OC->text(), QStringLiteral("Hybrid Fan Speed / PWM %"));
    emit GlobalSignals().GUI.FanPageSelected(2);
    EXPECT_TRUE(box.manual_OC->isHidden());

    emit GlobalSignals().RP1210.MCPDetected();
    EXPECT_FALSE(box.manual_ECP->isHidden());
    EXPECT_FALSE(box.manual_MCP->isHidden());
    EXPECT_FALSE(box.manual_ECP->toolTip().isEmpty());
    // Unavailable hides them again; the page's rows stay as the page says.
    emit GlobalSignals().GUI.ManualModeEnabled(false);
    EXPECT_TRUE(box.manual_ECP->isHidden());
    EXPECT_TRUE(box.manual_MCP->isHidden());
    EXPECT_FALSE(box.manual_CAC->isHidden());
}

} // namespace

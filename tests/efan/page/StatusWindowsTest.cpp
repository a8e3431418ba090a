// The ECP/MCP and rooftop status windows: when they open, and which hub
// signal reaches which gauge.

#include "efan/StatusWindows.h"
#include "connection/DiscoveryRoster.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/FanPages.h"
#include "gauges/GaugeWidget.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(StatusWindows, TheEcpMcpWindowOpensOnDetectionOnlyOnTheEFanPage)
{
    QWidget owner;
    ECP_MCP_Window window(&owner);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("ECP / MCP Status"));
    EXPECT_FALSE(window.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(window.isVisible());
    View::setPage(QStringLiteral("btms"));
    emit GlobalSignals().RP1210.ECPDetected();
    emit GlobalSignals().RP1210.MCPDetected();
    EXPECT_FALSE(window.isVisible());
    View::setPage(QStringLiteral("efan"));
    emit GlobalSignals().RP1210.MCPDetected();
    EXPECT_TRUE(window.isVisible());
}

// One status window and the detection signal of each of its controllers.
struct WindowCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>(QWidget*)> make;
    std::vector<void (RP1210SignalsContainer::*)()> detections;
    void (GUISignalsContainer::*menuSignal)();
};

std::vector<WindowCase> windowCases()
{
    return {
        { "ecp_mcp", [](QWidget* p) { return std::make_unique<ECP_MCP_Window>(p); },
            { &RP1210SignalsContainer::ECPDetected, &RP1210SignalsContainer::MCPDetected },
            &GUISignalsContainer::OpenECPMCPStatus },
        { "rooftop", [](QWidget* p) { return std::make_unique<UI_HarnelRooftop_Window>(p); },
            { &RP1210SignalsContainer::HarnelDetected }, &GUISignalsContainer::OpenRooftopStatus },
    };
}

// One discovery round in which the given controllers answer.
void round(const std::vector<void (RP1210SignalsContainer::*)()>& answering)
{
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    for (auto detection : answering)
        emit(rp.*detection)();
    emit rp.DiscoveryRoundEnded();
}

TEST(StatusWindows, AWindowTheUserClosedStaysClosedUntilItsControllerIsLostAndFoundAgain)
{
    View::setPage(QStringLiteral("efan"));
    for (const WindowCase& c : windowCases()) {
        for (size_t which = 0; which < c.detections.size(); ++which) {
            SCOPED_TRACE(std::string(c.name) + " controller " + std::to_string(which));
            QWidget owner;
            std::unique_ptr<QDialog> window = c.make(&owner);
            const std::vector<void (RP1210SignalsContainer::*)()> controller { c.detections[which] };
            round(controller);
            ASSERT_TRUE(window->isVisible());

            // Closed by the user (title bar, Escape): discovery keeps finding
            // the controller, round after round, and the window stays closed.
            for (bool escape : { false, true }) {
                if (escape) {
                    window->show();
                    QTest::keyClick(window.get(), Qt::Key_Escape);
                } else {
                    window->close();
                }
                ASSERT_FALSE(window->isVisible());
                for (int r = 0; r < 10; ++r)
                    round(controller);
                EXPECT_FALSE(window->isVisible()) << "escape " << escape;
            }

            // Rounds a late reply may miss keep it listed: still closed.
            for (int r = 0; r + 1 < DiscoveryRoster::kMissedRounds; ++r)
                round({});
            round(controller);
            EXPECT_FALSE(window->isVisible());

            // Lost (dropped from the list), then found again: it opens.
            for (int r = 0; r < DiscoveryRoster::kMissedRounds; ++r)
                round({});
            EXPECT_FALSE(window->isVisible());
            round(controller);
            EXPECT_TRUE(window->isVisible());

            // A connection reset drops every controller from the list.
            window->close();
            round(controller);
            EXPECT_FALSE(window->isVisible());
            emit GlobalSignals().RP1210.DiscoveryCleared();
            round(controller);
            EXPECT_TRUE(window->isVisible());

            // The View menu opens it at any time; a later close holds again.
            window->close();
            emit(GlobalSignals().GUI.*c.menuSignal)();
            EXPECT_TRUE(window->isVisible());
            round(controller);
            EXPECT_TRUE(window->isVisible());
            window->close();
            round(controller);
            EXPECT_FALSE(window->isVisible());
        }
    }
}

TEST(StatusWindows, TheEcpMcpWindowClosedOnTheEFanPageStaysClosedAfterAPageSwitch)
{
    QWidget owner;
    ECP_MCP_Window window(&owner);
    View::setPage(QStringLiteral("efan"));
    round({ &RP1210SignalsContainer::ECPDetected });
    ASSERT_TRUE(window.isVisible());
    window.close();
    View::setPage(QStringLiteral("btms"));
    round({ &RP1210SignalsContainer::ECPDetected });
    View::setPage(QStringLiteral("efan"));
    round({ &RP1210SignalsContainer::ECPDetected });
    EXPECT_FALSE(window.isVisible());
    // Another controller of the window, new to the list, opens it.
    round({ &RP1210SignalsContainer::ECPDetected, &RP1210SignalsContainer::MCPDetected });
    EXPECT_TRUE(window.isVisible());
    // The View menu opens it on the BTMS page too.
    window.close();
    View::setPage(QStringLiteral("btms"));
    emit GlobalSignals().GUI.OpenECPMCPStatus();
    EXPECT_TRUE(window.isVisible());
}

TEST(StatusWindows, EcpMcpWiring)
{
    ECP_MCP_Window w;
    ECP_MCPSignalsContainer& hub = GlobalSignals().RP1210.ECP_MCP;
    emit hub.Bank1_9A_Update(40);
    emit hub.Bank1_98_Update(70);
    emit hub.ECP_78FF5A_Update(33);
    emit hub.MCP_75FF5A_Update(66);
    for (FanGauge* g : { w.fanWidget_n1, w.fanWidget_n2 })
        EXPECT_EQ(g->displayValue(), QStringLiteral("40%"));
    for (FanGauge* g : { w.fanWidget_p1, w.fanWidget_p2, w.fanWidget_p3 })
        EXPECT_EQ(g->displayValue(), QStringLiteral("70%"));
    EXPECT_EQ(w.ECP_widget->displayValue(), QStringLiteral("33%"));
    EXPECT_EQ(w.MCP_widget->displayValue(), QStringLiteral("66%"));
    EXPECT_EQ(w.fanWidget_p3->upperText(), QStringLiteral("Fan 3"));

    struct Case {
        void (ECP_MCPSignalsContainer::*signal)(int);
        GaugeWidget* gauge;
    };
    const Case cases[] = {
        { &ECP_MCPSignalsContainer::FanN1Error, w.fanWidget_n1 },
        { &ECP_MCPSignalsContainer::FanN2Error, w.fanWidget_n2 },
        { &ECP_MCPSignalsContainer::FanP1Error, w.fanWidget_p1 },
        { &ECP_MCPSignalsContainer::FanP2Error, w.fanWidget_p2 },
        { &ECP_MCPSignalsContainer::FanP3Error, w.fanWidget_p3 },
        { &ECP_MCPSignalsContainer::ECP_78FF5A_Error, w.ECP_widget },
        { &ECP_MCPSignalsContainer::MCP_75FF5A_Error, w.MCP_widget },
    };
    GaugeWidget* all[] = { w.fanWidget_n1, w.fanWidget_n2, w.fanWidget_p1, w.fanWidget_p2, w.fanWidget_p3,
        w.ECP_widget, w.MCP_widget };
    for (const Case& c : cases) {
        for (GaugeWidget* g : all)
            g->setError(ERR_NONE);
        emit(hub.*c.signal)(ERR_FAN_FAIL);
        for (GaugeWidget* g : all)
            EXPECT_EQ(g->getErrorState(), g == c.gauge ? ERR_FAN_FAIL : ERR_NONE);
    }
}

TEST(StatusWindows, TheRooftopWindowOpensOnAnyPageAndShowsTheOcBank)
{
    QWidget owner;
    UI_HarnelRooftop_Window window(&owner);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Rooftop Harnel Hybrid Cooler Status"));
    EXPECT_FALSE(window.isVisible());
    View::setPage(QStringLiteral("btms"));
    emit GlobalSignals().RP1210.HarnelDetected();
    EXPECT_TRUE(window.isVisible());
    emit GlobalSignals().RP1210.Bank3Update(58);
    emit GlobalSignals().RP1210.Bank1Update(11);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(window.Gauges->gauge(n)->displayValue(), QStringLiteral("58%"));
    emit GlobalSignals().RP1210.FanErrorWithBank(2, ERR_FAN_FAIL, B300);
    emit GlobalSignals().RP1210.FanErrorWithBank(3, ERR_FAN_FAIL, B100);
    EXPECT_EQ(window.Gauges->gauge(2)->getErrorState(), ERR_FAN_FAIL);
    EXPECT_EQ(window.Gauges->gauge(3)->getErrorState(), ERR_NONE);
    emit GlobalSignals().RP1210.Bank3Timeout();
    EXPECT_EQ(window.Gauges->gauge(4)->getErrorState(), ERR_TIMEOUT);
    // The page follows the fan pages' edge.
    emit GlobalSignals().GUI.ResizeGaugeLayouts(180);
    EXPECT_EQ(window.Gauges->gauge(1)->maximumWidth(), 180);
}

} // namespace

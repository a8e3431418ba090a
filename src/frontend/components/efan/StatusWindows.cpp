#include "efan/StatusWindows.h"

#include "connection/DiscoveryRoster.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/EFanViewWatch.h"
#include "efan/FanPageFeed.h"
#include "efan/FanPages.h"
#include "gauges/GaugeLayout.h"
#include "gauges/GaugeWidget.h"

#include <QBoxLayout>
#include <QGroupBox>
#include <QLabel>

namespace {

QGroupBox* gaugeBox(const QString& caption, std::initializer_list<QWidget*> gauges, QWidget* parent)
{
    auto* box = new QGroupBox(caption, parent);
    box->setFont(GaugeLayout::groupboxFont());
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* g : gauges)
        row->addWidget(g);
    return box;
}

QLabel* requestCaption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font(QStringLiteral("Helvetica"), 9);
    font.setBold(true);
    font.setItalic(true);
    font.setStyleStrategy(QFont::PreferAntialias);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

StatusWindowPresence::StatusWindowPresence(int controllers)
    : m_controllers(size_t(controllers))
{
}

bool StatusWindowPresence::found(int which)
{
    if (which < 0 || which >= int(m_controllers.size()))
        return false;
    Controller& c = m_controllers[size_t(which)];
    c.heard = true;
    if (!c.listed) {
        // New to the list: the window opens again, even if closed before.
        c.listed = true;
        c.missed = 0;
        m_closed = false;
    }
    return !m_closed;
}

void StatusWindowPresence::roundEnded()
{
    for (Controller& c : m_controllers) {
        if (c.heard)
            c.missed = 0;
        else if (c.listed && ++c.missed >= DiscoveryRoster::kMissedRounds)
            c.listed = false;
        c.heard = false;
    }
}

void StatusWindowPresence::cleared()
{
    for (Controller& c : m_controllers)
        c = Controller {};
}

bool StatusWindowPresence::listed(int which) const
{
    return which >= 0 && which < int(m_controllers.size()) && m_controllers[size_t(which)].listed;
}

namespace {

void showAndRaise(QDialog* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

// Discovery's round ends and resets reach the window's presence record.
void followDiscovery(QObject* window, StatusWindowPresence& presence)
{
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    QObject::connect(
        &rp, &RP1210SignalsContainer::DiscoveryRoundEnded, window, [&presence] { presence.roundEnded(); });
    QObject::connect(
        &rp, &RP1210SignalsContainer::DiscoveryCleared, window, [&presence] { presence.cleared(); });
}

} // namespace

ECP_MCP_Window::ECP_MCP_Window(QWidget* parent)
    : QDialog(parent)
    , fanWidget_n1(new FanGauge(1, this))
    , fanWidget_n2(new FanGauge(2, this))
    , fanWidget_p1(new FanGauge(1, this))
    , fanWidget_p2(new FanGauge(2, this))
    , fanWidget_p3(new FanGauge(3, this))
    , ECP_widget(new GaugeWidget(this))
    , MCP_widget(new GaugeWidget(this))
{
    setupUi();
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    watchEFanView(this);

    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    // The values and states through the dashboard's feed: one wake-up per
    // batch of signals, and no call for a value the gauges show already.
    FanPageFeed& hub = FanPageFeed::instance();
    connect(&rp, &RP1210SignalsContainer::ECPDetected, this, [this] { ecpMcpDetected(0); });
    connect(&rp, &RP1210SignalsContainer::MCPDetected, this, [this] { ecpMcpDetected(1); });
    followDiscovery(this, m_presence);
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::OpenECPMCPStatus, this, &ECP_MCP_Window::openFromMenu);
    connect(&hub, &FanPageFeed::Bank1_9A_Update, this, [this](int v) {
        fanWidget_n1->setValue(v);
        fanWidget_n2->setValue(v);
    });
    connect(&hub, &FanPageFeed::Bank1_98_Update, this, [this](int v) {
        fanWidget_p1->setValue(v);
        fanWidget_p2->setValue(v);
        fanWidget_p3->setValue(v);
    });
    connect(&hub, &FanPageFeed::ECP_78FF5A_Update, this, [this](int v) { ECP_widget->setValue(v); });
    connect(&hub, &FanPageFeed::MCP_75FF5A_Update, this, [this](int v) { MCP_widget->setValue(v); });
    connect(&hub, &FanPageFeed::FanN1Error, fanWidget_n1, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::FanN2Error, fanWidget_n2, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::FanP1Error, fanWidget_p1, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::FanP2Error, fanWidget_p2, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::FanP3Error, fanWidget_p3, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::ECP_78FF5A_Error, ECP_widget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::MCP_75FF5A_Error, MCP_widget, &GaugeWidget::setError);
}

void ECP_MCP_Window::setupUi()
{
    setWindowTitle(QStringLiteral("ECP / MCP Status"));
    resize(640, 400);
    auto* main = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(gaugeBox(QStringLiteral("ECP"), { fanWidget_n1, fanWidget_n2 }, this));
    left->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    left->addWidget(gaugeBox(QStringLiteral("MCP"), { fanWidget_p1, fanWidget_p2, fanWidget_p3 }, this));
    main->addLayout(left);

    auto* signalsBox = new QGroupBox(QStringLiteral("J1939 Signals"), this);
    signalsBox->setFont(GaugeLayout::groupboxFont());
    auto* column = new QVBoxLayout(signalsBox);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(requestCaption(QStringLiteral("ECP % Fan Req."), signalsBox));
    column->addWidget(ECP_widget, 0, Qt::AlignHCenter);
    column->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    column->addWidget(requestCaption(QStringLiteral("MCP % Fan Req."), signalsBox));
    column->addWidget(MCP_widget, 0, Qt::AlignHCenter);
    main->addWidget(signalsBox);
}

void ECP_MCP_Window::ecpMcpDetected(int which)
{
    // Recorded on any page: a controller found while the BTMS page is
    // current opens the window at the first round on the E-Fan page.
    if (m_presence.found(which) && View::pageIs(QStringLiteral("efan")) && !isVisible())
        show();
}

void ECP_MCP_Window::openFromMenu()
{
    m_presence.openedByUser();
    showAndRaise(this);
}

void ECP_MCP_Window::reject()
{
    m_presence.closedByUser();
    QDialog::reject();
}

UI_HarnelRooftop_Window::UI_HarnelRooftop_Window(QWidget* parent)
    : QDialog(parent)
    , Gauges(makeRooftopPage(this).release())
{
    setWindowTitle(QStringLiteral("Rooftop Harnel Hybrid Cooler Status"));
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(this);
    column->addWidget(Gauges);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    watchEFanView(this);
    connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::HarnelDetected, this,
        &UI_HarnelRooftop_Window::harnelDetected);
    followDiscovery(this, m_presence);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::OpenRooftopStatus, this,
        &UI_HarnelRooftop_Window::openFromMenu);
}

UI_HarnelRooftop_Window::~UI_HarnelRooftop_Window() = default;

void UI_HarnelRooftop_Window::harnelDetected()
{
    if (m_presence.found(0) && !isVisible())
        show();
}

void UI_HarnelRooftop_Window::openFromMenu()
{
    m_presence.openedByUser();
    showAndRaise(this);
}

void UI_HarnelRooftop_Window::reject()
{
    m_presence.closedByUser();
    QDialog::reject();
}

#include "efan/J1939Gauges.h"

#include "Log.h"
#include "core/GlobalSignals.h"
#include "efan/FanPageFeed.h"
#include "gauges/GaugeWidget.h"

#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>

#include <algorithm>

J1939Gauges::J1939Gauges(QWidget* page, QWidget* parent)
    : QGroupBox(QStringLiteral("J1939 Signals"), parent)
    , rpmWidget(new RpmGauge(this))
    , speedWidget(new MphGauge(this))
    , percentWidget1(new GaugeWidget(this))
    , coolantWidget(new CoolantGauge(this))
    , manifoldWidget(new AirGauge(this))
    , transWidget(new CoolantGauge(this))
    , thermistorWidget(new CoolantGauge(this))
    , engineFanWidget(new GaugeWidget(this))
    , transFanWidget(new GaugeWidget(this))
    , m_page(page)
    , m_grid(new QGridLayout(this))
{
    setObjectName(QStringLiteral("J1939 Signals GroupBox"));
    const char* const captions[] = { " Engine Speed ", " Vehicle Speed ", " % Engine Load ",
        " Engine Coolant Temp. ", " Post-EGR Mix Temp. ", " Transmission Oil Temp ", " OC Thermistor Temp ",
        " Engine % Fan Req. ", " Trans. % Fan Req. " };
    GaugeWidget* gauges[] = { rpmWidget, speedWidget, percentWidget1, coolantWidget, manifoldWidget,
        transWidget, thermistorWidget, engineFanWidget, transFanWidget };
    for (int i = 0; i < 9; ++i) {
        const int row = (i / 3) * 3;
        const int column = i % 3;
        labels[size_t(i)] = new QLabel(QString::fromLatin1(captions[i]), this);
        labels[size_t(i)]->setAlignment(Qt::AlignCenter);
        m_grid->addWidget(labels[size_t(i)], row, column, Qt::AlignCenter);
        m_grid->addWidget(gauges[i], row + 1, column, Qt::AlignCenter);
    }
    // Empty rows of 15 px keep the gauge rows apart.
    for (int row : { 2, 5 }) {
        auto* gap = new QLabel(this);
        gap->setFixedHeight(15);
        m_grid->addWidget(gap, row, 0, 1, 3);
    }
    setCaptionFont();
    if (m_page)
        m_page->installEventFilter(this);

    // Through the dashboard's feed: one wake-up per batch of signals, and
    // no call for a value the gauge shows already.
    FanPageFeed& hub = FanPageFeed::instance();
    connect(&hub, &FanPageFeed::EngineRPMUpdate, rpmWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::VehicleSpeedUpdate, speedWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::EngineLoadUpdate, percentWidget1, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::CoolantTempUpdate, coolantWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::IMTUpdate, manifoldWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::TransOilTempUpdate, transWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::ThermistorTempUpdate, thermistorWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::EngineFanRequestUpdate, engineFanWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::TransFanRequestUpdate, transFanWidget, &GaugeWidget::setValue);
    connect(&hub, &FanPageFeed::EngineRPMError, rpmWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::VehicleSpeedError, speedWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::EngineLoadError, percentWidget1, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::CoolantTempError, coolantWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::IMTError, manifoldWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::TransOilTempError, transWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::ThermistorTempError, thermistorWidget, &GaugeWidget::setError);
    connect(&hub, &FanPageFeed::E0FF00_error, engineFanWidget, &GaugeWidget::setError);
    void (FanPageFeed::*const senders[])(int) = {
        &FanPageFeed::E00003_error,
        &FanPageFeed::E04E03_error,
        &FanPageFeed::E09903_error,
        &FanPageFeed::E04E27_error,
        &FanPageFeed::E04E80_error,
        &FanPageFeed::E0FF03_error,
        &FanPageFeed::E0FF80_error,
    };
    for (int i = 0; i < 7; ++i)
        connect(&hub, senders[i], this, [this, i](int flag) { registerFlag(i, flag); });
    connect(&GlobalSignals().GUI, &GUISignalsContainer::UnitsSelected, this, &J1939Gauges::setUnits);
}

int J1939Gauges::gaugeEdge(int pageWidth)
{
    return std::clamp(pageWidth / 2 / 6, 150, 200);
}

int J1939Gauges::captionPoints(int g)
{
    const double size = 8.0 * g / 150 * (1 + (g - 150) / ((g + 150) / 2.0));
    return int(std::max(5.0, size));
}

int J1939Gauges::getGaugeSize() const
{
    return rpmWidget->getSize();
}

void J1939Gauges::registerFlag(int sender, int flag)
{
    transFanFlags[size_t(sender)] = flag;
    trans_hybrid_error_multiplex();
}

void J1939Gauges::trans_hybrid_error_multiplex()
{
    const bool allSilent
        = std::all_of(transFanFlags.begin(), transFanFlags.end(), [](int f) { return f == 1; });
    transFanWidget->setError(allSilent ? 1 : 0);
}

void J1939Gauges::setUnits(bool us_units)
{
    for (GaugeWidget* g : std::initializer_list<GaugeWidget*> {
             speedWidget, coolantWidget, manifoldWidget, transWidget, thermistorWidget })
        g->setUnits(us_units);
}

void J1939Gauges::resizeAll(int edge)
{
    if (edge == m_edge && edge == getGaugeSize())
        return;
    m_edge = edge;
    for (GaugeWidget* g : std::initializer_list<GaugeWidget*> { rpmWidget, speedWidget, percentWidget1,
             coolantWidget, manifoldWidget, transWidget, thermistorWidget, engineFanWidget, transFanWidget })
        g->resizeGauge(edge);
    setCaptionFont();
}

void J1939Gauges::setCaptionFont()
{
    QFont font(QStringLiteral("Helvetica"), captionPoints(getGaugeSize()));
    font.setBold(true);
    font.setItalic(true);
    font.setStyleStrategy(QFont::PreferAntialias);
    for (QLabel* l : labels)
        l->setFont(font);
}

void J1939Gauges::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    followPageWidth();
}

bool J1939Gauges::eventFilter(QObject* watched, QEvent* event)
{
    // The page can grow while this box keeps its width: follow the page too.
    if (watched == m_page && event->type() == QEvent::Resize)
        followPageWidth();
    return QGroupBox::eventFilter(watched, event);
}

void J1939Gauges::followPageWidth()
{
    const QWidget* page = m_page ? m_page : window();
    resizeAll(gaugeEdge(page->width()));
    const int minimum = labels[8]->sizeHint().width();
    for (int c = 0; c < 3; ++c)
        m_grid->setColumnMinimumWidth(c, minimum);
}

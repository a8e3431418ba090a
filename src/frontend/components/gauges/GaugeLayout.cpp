#include "gauges/GaugeLayout.h"

#include "Log.h"
#include "core/GlobalSignals.h"

QSpacerItem* makeSpacer(SpacerKind kind)
{
    switch (kind) {
    case SpacerKind::HSpacer:
        return new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    case SpacerKind::VSpacer:
        return new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding);
    case SpacerKind::HSizedSpacer:
        return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    case SpacerKind::VSizedSpacer:
        return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    }
    return new QSpacerItem(1, 1);
}

GaugeLayout::GaugeLayout(int count, QWidget* parent)
    : QWidget(parent)
    , numGauges(count)
{
    setStyleSheet(QStringLiteral("QGroupBox{font-size: 18px}"));
    initGauges(numGauges);
}

QFont GaugeLayout::groupboxFont()
{
    QFont font;
    font.setPointSize(12);
    return font;
}

void GaugeLayout::initGauges(int count)
{
    GaugeList.clear();
    BankList.clear();
    for (int i = 0; i <= count; ++i)
        GaugeList.push_back(new FanGauge(i, this));
    // The spare exists only so that the index equals the fan number.
    GaugeList.front()->hide();
}

void GaugeLayout::finishSetUp()
{
    setupLayout();
    connect(&GlobalSignals().GUI, &GUISignalsContainer::ResizeGaugeLayouts, this, &GaugeLayout::resizeGauges);
    connectSignals();
}

void GaugeLayout::setupLayout()
{
    Log::debug(QStringLiteral("You forgot to override setupLayout!"));
}

void GaugeLayout::connectSignals()
{
    connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::FanErrorWithBank, this,
        [this](int fan, int state, int bank) { setError(fan, state, bank); });
}

void GaugeLayout::Bank1Update(int value, int err_code)
{
    Log::warning(QStringLiteral("You forgot to override Bank1Update! ") + QString::number(value)
        + QLatin1Char(' ') + QString::number(err_code));
}

void GaugeLayout::Bank2Update(int value, int err_code)
{
    Log::warning(QStringLiteral("You forgot to override Bank2Update! ") + QString::number(value)
        + QLatin1Char(' ') + QString::number(err_code));
}

void GaugeLayout::Bank3Update(int value, int err_code)
{
    Log::warning(QStringLiteral("You forgot to override Bank3Update! ") + QString::number(value)
        + QLatin1Char(' ') + QString::number(err_code));
}

FanGauge* GaugeLayout::gauge(int n) const
{
    if (n < 0 || n >= int(GaugeList.size()))
        return nullptr;
    return GaugeList[size_t(n)];
}

void GaugeLayout::GroupUpdate(int start, int end, double value, int err_code)
{
    for (int n = start; n <= end; ++n) {
        FanGauge* g = gauge(n);
        if (!g)
            continue;
        g->setValue(value);
        if (err_code == ERR_IGNORE) {
            if (g->getErrorState() == ERR_TIMEOUT)
                g->setError(ERR_NONE);
        } else {
            g->setError(err_code);
        }
    }
}

void GaugeLayout::GaugeUpdate(int gauge_num, double value, int err_code)
{
    FanGauge* g = gauge(gauge_num);
    if (!g)
        return;
    g->setValue(value);
    if (err_code != ERR_IGNORE)
        g->setError(err_code);
}

void GaugeLayout::setError(int gauge_num, int err_code, std::optional<int> bank_code)
{
    if (gauge_num < 0 || gauge_num >= int(BankList.size()))
        return;
    if (!bank_code || *bank_code == -1 || *bank_code == BankList[size_t(gauge_num)]) {
        if (FanGauge* g = gauge(gauge_num))
            g->setError(err_code);
    }
}

void GaugeLayout::resizeGauges(int size)
{
    for (FanGauge* g : GaugeList)
        g->resizeGauge(size);
}

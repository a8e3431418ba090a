#include "efan/FanPages.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "efan/FanPageFeed.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>

#include <algorithm>
#include <atomic>
#include <exception>

namespace {

// The placement notation as data.
using P = Placement;
using K = Placement::Kind;

P col(std::vector<P> items)
{
    P p;
    p.kind = K::Column;
    p.items = std::move(items);
    return p;
}

P row(std::vector<P> items)
{
    P p;
    p.kind = K::Row;
    p.items = std::move(items);
    return p;
}

P grid(std::vector<std::vector<int>> rows)
{
    P p;
    p.kind = K::Grid;
    p.grid = std::move(rows);
    return p;
}

P box(const char* caption, P inner, bool noMargins = false)
{
    P p;
    p.kind = K::Box;
    p.caption = QString::fromUtf8(caption);
    p.items.push_back(std::move(inner));
    p.noMargins = noMargins;
    return p;
}

P g(int n)
{
    P p;
    p.kind = K::Gauge;
    p.number = n;
    return p;
}

P spacer(SpacerKind kind)
{
    P p;
    p.kind = K::Spacer;
    p.spacer = kind;
    return p;
}

// A horizontally expanding, vertically minimum spacer of its own size.
P fixed(int w, int h)
{
    P p;
    p.kind = K::FixedSpacer;
    p.size = QSize(w, h);
    return p;
}

// A request gauge under its caption: 5 WAVE, 6 ACTM, 7 PCS/APS.
P request(int n)
{
    P p;
    p.kind = K::Request;
    p.number = n;
    return p;
}

P oil()
{
    P p;
    p.kind = K::OilGauge;
    return p;
}

const P H = spacer(SpacerKind::HSpacer);
const P V = spacer(SpacerKind::VSpacer);
const P HS = spacer(SpacerKind::HSizedSpacer);
const P VS = spacer(SpacerKind::VSizedSpacer);

BankRange range(int first, int last)
{
    return BankRange { first, last };
}
const BankRange none {};

// The RAD box of the 11- and 13-fan pages: the middle column sits lower.
P elevenFanRad()
{
    return box("RAD",
        row({ col({ g(3), g(4), g(5), VS }), col({ VS, g(6), g(7), g(8) }),
            col({ g(9), g(10), g(11), VS }) }));
}

P overUnder8()
{
    return col({ box("CAC", row({ H, g(1), g(2), H })),
        box("RAD", col({ row({ H, g(3), g(4), g(5), H }), row({ H, g(6), g(7), g(8), H }) })), V });
}

P qd9(const char* rightCaption)
{
    return row({ col({ box("CAC", row({ HS, g(1), g(2) })),
                     box("RAD", col({ row({ HS, g(5), g(6), HS }), row({ g(7), g(8), g(9) }) })) }),
        box(rightCaption, col({ g(3), g(4) })) });
}

std::vector<FanPageRow> buildTable()
{
    const QString R = QStringLiteral("R");
    const QString RC = QStringLiteral("RC");
    const QString RCO = QStringLiteral("RCO");
    const QString CO = QStringLiteral("CO");
    auto s = [](const char* text) { return QString::fromUtf8(text); };
    // clang-format off
    return {
        { 0, s("HybridSS"), s("Hybrid - Side by Side"), 8, range(5, 8), range(1, 2), range(3, 4),
          true, true, true, true, PageExtra::None, RCO, {}, {},
          col({ V, row({ box("CAC", col({ g(1), g(2) })), H, box("Hybrid", col({ g(3), g(4) })), H,
                         box("RAD", grid({ { 5, 7 }, { 6, 8 } })) }), V }) },
        { 1, s("DieselSS"), s("Diesel - Side by Side"), 8, range(3, 8), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          col({ V, row({ box("CAC", col({ g(1), g(2) })), H, box("RAD", grid({ { 3, 5, 7 }, { 4, 6, 8 } })) }), V }) },
        { 2, s("OverUnder"), s("Diesel - Over Under (8 Fan)"), 8, range(3, 8), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {}, overUnder8() },
        { 3, s("OverUnder7"), s("Diesel - Over Under (7 Fan)"), 8, range(3, 8), range(1, 2), none,
          true, true, false, true, PageExtra::HideGauge8, RC, {}, {}, overUnder8() },
        { 4, s("SideSide11"), s("Diesel - Side by Side (11 Fan)"), 11, range(3, 11), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          row({ elevenFanRad(), box("CAC", col({ g(1), g(2) })), HS }) },
        { 5, s("QD9Hybrid"), s("Hybrid - O-U/S-S (9 Fan)"), 9, range(5, 9), range(1, 2), range(3, 4),
          true, true, true, true, PageExtra::None, RCO, {}, {}, qd9("Hybrid") },
        { 6, s("QD9Diesel"), s("ISL320 CNG - O-U/S-S (9 Fan)"), 9, range(3, 9), range(1, 2), none,
          true, true, false, true, PageExtra::None, RCO, {}, {}, qd9("AUX RAD") },
        { 7, s("CrossFlowDownFlow"), s("Diesel - Cross Flow/Down Flow (8 Fan)"), 8, range(3, 8), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          col({ row({ box("RAD", col({ row({ g(3), g(4), fixed(70, 40) }), row({ fixed(70, 20), g(5), g(6) }),
                                       row({ g(7), g(8), fixed(70, 20) }) })),
                      box("CAC", col({ g(1), g(2) })) }) }) },
        { 8, s("EBus"), s("Diesel Electric (4 Fan)"), 4, none, range(1, 2), range(3, 4),
          false, true, true, false, PageExtra::Requests, CO, s("ACTM/WAVE Fan %"), s("PCS/APS Fan %"),
          col({ VS, row({ box("ACTM/WAVE", row({ g(1), g(2) })), box("PCS/APS", row({ g(3), g(4) })) }),
                row({ request(5), request(6), fixed(20, 20), request(7) }), VS }) },
        { 9, s("OverUnder7_ZF"), s("Diesel w/ ZF Ecomat 4 - O/U (7 Fan)"), 7, none, range(1, 2), none,
          false, true, false, false, PageExtra::ZfPair, RC, {}, {},
          col({ box("CAC", row({ HS, g(1), g(2), HS })),
                box("RAD", col({ row({ HS, g(3), g(4), g(5), HS }), row({ HS, g(6), g(7), HS }) })) }) },
        { 10, s("SingleBank9"), s("Fuel Cell (9 Fan)"), 9, range(1, 9), none, none,
          true, false, false, true, PageExtra::None, R, {}, {},
          col({ box("RAD", row({ col({ row({ HS, g(1), g(2) }), row({ HS, g(5), g(6), HS }), row({ g(7), g(8), g(9) }) }),
                                 col({ g(3), g(4) }) })), VS }) },
        { 11, s("SideSide13"), s("Diesel - Side by Side w/ Aux (13 Fan)"), 13, range(3, 13), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          row({ elevenFanRad(), HS, col({ box("CAC", col({ g(1), g(2) })), box("AUX", col({ g(12), g(13) })) }), HS }) },
        { 12, s("OverUnder5"), s("Diesel - Over Under (5 Fan)"), 5, range(3, 5), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          col({ box("RAD", col({ row({ HS, g(3), g(4), HS }), row({ HS, g(5), HS }) })),
                box("CAC", row({ HS, g(1), g(2), HS })), V }) },
        { 13, s("Split6"), s("Diesel - Split System (6 Fan)"), 6, range(3, 6), range(1, 2), none,
          true, true, false, true, PageExtra::None, CO, s("CAC Fan Speed / PWM %"), s("RAD Fan Speed / PWM %"),
          col({ row({ HS, box("CAC", row({ HS, g(2), g(1), HS })), HS }), VS,
                row({ HS, box("RAD", col({ row({ HS, g(5), g(3) }), row({ g(6), g(4), HS }) })), HS }) }) },
        { 14, s("DieselSideSide6"), s("Diesel - Side by Side (6 Fan)"), 6, range(3, 6), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          row({ H, col({ V, box("RAD", grid({ { 5, 3 }, { 6, 4 } })), VS, VS }),
                col({ VS, box("CAC", col({ g(1), g(2) })), V }), H }) },
        { 15, s("CNGSideSide6Plus2"), s("CNG - Side by Side w/ Aux. (6+2 Fan)"), 8, range(3, 8), range(1, 2), none,
          true, true, false, true, PageExtra::None, RC, {}, {},
          row({ H, col({ V, box("RAD", grid({ { 5, 3 }, { 6, 4 } })), box("AUX", row({ g(7), g(8) })), V }),
                col({ VS, box("CAC", col({ g(1), g(2) })), VS, V }), H }) },
        { 16, s("RAD3Fan"), s("RAD - 3 E-Fans"), 3, range(1, 3), none, none,
          true, false, false, true, PageExtra::None, R, {}, {},
          row({ H, col({ V, box("RAD", row({ g(1), g(2), g(3) })), V }), H }) },
        { 17, s("RAD1Fan"), s("RAD - 1 E-Fan"), 1, range(1, 1), none, none,
          true, false, false, true, PageExtra::None, R, {}, {},
          row({ H, col({ V, box("RAD", row({ g(1) })), V }), H }) },
        { 18, s("StationaryOilCooler"), s("Stationary Cooler - 2 Fan + Oil Temp"), 2, range(1, 2), none, none,
          true, false, false, true, PageExtra::OilTemperature, R, {}, {},
          col({ V, row({ H, box("Fans", row({ g(1), g(2) })), box("Oil Coolant", row({ oil() })), H }), V }) },
    };
    // clang-format on
}

} // namespace

const std::vector<FanPageRow>& fanPageTable()
{
    static const std::vector<FanPageRow> table = buildTable();
    return table;
}

const FanPageRow& rooftopPageRow()
{
    static const FanPageRow pageRow {
        -1, QStringLiteral("HarnelRooftop"), QString(), 4, none, none, range(1, 4), false, false, true, true,
        PageExtra::None, QString(), {}, {},
        col({ box("Harnel Hybrid Cooler", col({ row({ g(1), g(2), HS }), row({ HS, g(3), g(4) }) }), true) })
    };
    return pageRow;
}

// ---------------------------------------------------------------- oil gauge

namespace {

// Carries the temperature from the receive thread to the gauge: it lives as
// long as the router that holds it, the gauge's connection ends with the
// gauge.
class OilTemperatureRelay : public QObject {
    Q_OBJECT
signals:
    void temperature(double celsius);
};

} // namespace

OilTempWidget::OilTempWidget(CANClient& client, QWidget* parent)
    : CoolantGauge(parent)
{
    auto relay = std::make_shared<OilTemperatureRelay>();
    connect(relay.get(), &OilTemperatureRelay::temperature, this, &OilTempWidget::takeTemperature);
    client.addRouter(std::make_shared<MessageRouter>(
        [relay](const J1939Message& msg) {
            try {
                if (const std::optional<double> celsius = decode(msg))
                    emit relay->temperature(*celsius);
            } catch (const std::exception& e) {
                Log::error(
                    QStringLiteral("In StationaryOilCooler.processJ1939: ") + QString::fromUtf8(e.what()));
            }
        },
        std::vector<quint32> { PGN }, std::vector<quint8> { SA }));
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::UnitsSelected, this, [this](bool us) { setUnits(us); });
}

std::optional<double> OilTempWidget::decode(const J1939Message& msg)
{
    if (msg.pgn() != PGN || msg.source() != SA)
        return std::nullopt;
    const QByteArray data = msg.data();
    const auto byteAt = [&](int i) { return i < data.size() ? quint8(data[i]) : 0u; };
    const unsigned raw = byteAt(3) | (byteAt(4) << 8);
    return raw * FACTOR + OFFSET;
}

void OilTempWidget::takeTemperature(double celsius)
{
    setValue(celsius);
}

// ---------------------------------------------------------------- pages

FanPage::FanPage(const FanPageRow& pageRow, CANClient* client, QWidget* parent)
    : GaugeLayout(pageRow.numGauges, parent)
    , m_row(pageRow)
    , m_client(client)
{
    setObjectName(pageRow.className);
    finishSetUp();
    if (m_row.extra == PageExtra::HideGauge8)
        hideGauge8();
}

void FanPage::setupLayout()
{
    // The bank of each gauge number; the ZF page takes no fan errors and
    // keeps its bank list empty.
    if (m_row.extra != PageExtra::ZfPair) {
        BankList.assign(size_t(numGauges) + 1, 0);
        for (int n = 1; n <= numGauges; ++n) {
            if (m_row.rad.contains(n))
                BankList[size_t(n)] = B100;
            else if (m_row.cac.contains(n))
                BankList[size_t(n)] = B200;
            else if (m_row.oc.contains(n))
                BankList[size_t(n)] = B300;
        }
    }
    QLayout* layout = buildLayout(m_row.placement);
    layout->setContentsMargins(1, 1, 1, 1);
    setLayout(layout);
}

void FanPage::connectSignals()
{
    // Through the dashboard's one feed: one wake-up per batch for all pages,
    // and no call for a value the gauges show already.
    FanPageFeed& hub = FanPageFeed::instance();
    if (!m_row.rad.empty())
        connect(&hub, &FanPageFeed::Bank1Update, this, [this](int v) { Bank1Update(v); });
    if (!m_row.cac.empty())
        connect(&hub, &FanPageFeed::Bank2Update, this, [this](int v) { Bank2Update(v); });
    if (!m_row.oc.empty())
        connect(&hub, &FanPageFeed::Bank3Update, this, [this](int v) { Bank3Update(v); });
    if (m_row.bank1Timeout)
        connect(&hub, &FanPageFeed::Bank1Timeout, this, &FanPage::B100_Timeout);
    if (m_row.bank2Timeout)
        connect(&hub, &FanPageFeed::Bank2Timeout, this, &FanPage::B200_Timeout);
    if (m_row.bank3Timeout)
        connect(&hub, &FanPageFeed::Bank3Timeout, this, &FanPage::B300_Timeout);
    if (m_row.fanErrors)
        connect(&hub, &FanPageFeed::FanErrorWithBank, this,
            [this](int fan, int state, int bank) { setError(fan, state, bank); });
    if (m_row.extra == PageExtra::ZfPair) {
        // Gauges 3 to 7 take no time-out: they keep the last pair's value.
        connect(&hub, &FanPageFeed::Bank_1_3_Update, this, &FanPage::zfMultiplex);
    }
    if (m_row.extra == PageExtra::Requests) {
        connect(&hub, &FanPageFeed::WAVEUpdate, this, &FanPage::WAVEUpdate);
        connect(&hub, &FanPageFeed::ACTMUpdate, this, &FanPage::ACTMUpdate);
        connect(&hub, &FanPageFeed::PCSUpdate, this, &FanPage::PCSUpdate);
        connect(&hub, &FanPageFeed::WAVEError, this, &FanPage::WAVEError);
        connect(&hub, &FanPageFeed::ACTMError, this, &FanPage::ACTMError);
        connect(&hub, &FanPageFeed::PCSError, this, &FanPage::PCSError);
    }
}

void FanPage::bankUpdate(const BankRange& r, int value, int err_code)
{
    if (!r.empty())
        GroupUpdate(r.first, r.last, value, err_code);
}

void FanPage::Bank1Update(int value, int err_code)
{
    bankUpdate(m_row.rad, value, err_code);
}

void FanPage::Bank2Update(int value, int err_code)
{
    bankUpdate(m_row.cac, value, err_code);
}

void FanPage::Bank3Update(int value, int err_code)
{
    bankUpdate(m_row.oc, value, err_code);
}

void FanPage::zfMultiplex(double b100, double b300)
{
    if (b100 != -99)
        latest_b100 = int(b100);
    if (b300 != -99)
        latest_b300 = int(b300);
    ZFBankUpdate(std::max(latest_b100, latest_b300));
}

void FanPage::ZFBankUpdate(double value, int err_code)
{
    GroupUpdate(3, 7, value, err_code);
}

void FanPage::WAVEUpdate(double value)
{
    if (Gauge5)
        Gauge5->setValue(value);
}

void FanPage::ACTMUpdate(double value)
{
    if (Gauge6)
        Gauge6->setValue(value);
}

void FanPage::PCSUpdate(double value)
{
    if (Gauge7)
        Gauge7->setValue(value);
}

void FanPage::WAVEError(int state)
{
    if (Gauge5)
        Gauge5->setError(state);
}

void FanPage::ACTMError(int state)
{
    if (Gauge6)
        Gauge6->setError(state);
}

void FanPage::PCSError(int state)
{
    if (Gauge7)
        Gauge7->setError(state);
}

void FanPage::hideGauge8()
{
    if (FanGauge* g8 = gauge(8))
        g8->hide();
}

QStringList FanPage::boxCaptions() const
{
    QStringList captions;
    for (const QGroupBox* b : findChildren<QGroupBox*>())
        captions << b->title();
    return captions;
}

QLayout* FanPage::buildLayout(const Placement& p)
{
    if (p.kind == K::Grid) {
        auto* layout = new QGridLayout;
        for (size_t r = 0; r < p.grid.size(); ++r)
            for (size_t c = 0; c < p.grid[r].size(); ++c)
                addItem(layout, g(p.grid[r][c]), int(r), int(c));
        return layout;
    }
    QBoxLayout* layout = p.kind == K::Row ? static_cast<QBoxLayout*>(new QHBoxLayout)
                                          : static_cast<QBoxLayout*>(new QVBoxLayout);
    for (const Placement& item : p.items)
        addItem(layout, item);
    return layout;
}

void FanPage::addItem(QLayout* parent, const Placement& item, int r, int c)
{
    auto* grid = qobject_cast<QGridLayout*>(parent);
    auto* boxLayout = qobject_cast<QBoxLayout*>(parent);
    switch (item.kind) {
    case K::Column:
    case K::Row:
    case K::Grid: {
        QLayout* inner = buildLayout(item);
        if (grid)
            grid->addLayout(inner, r, c);
        else
            boxLayout->addLayout(inner);
        return;
    }
    case K::Spacer:
    case K::FixedSpacer: {
        QSpacerItem* s = item.kind == K::Spacer ? makeSpacer(item.spacer)
                                                : new QSpacerItem(item.size.width(), item.size.height(),
                                                    QSizePolicy::Expanding, QSizePolicy::Minimum);
        if (grid)
            grid->addItem(s, r, c);
        else
            boxLayout->addSpacerItem(s);
        return;
    }
    default:
        break;
    }
    QWidget* w = buildWidget(item);
    if (!w)
        return;
    if (grid)
        grid->addWidget(w, r, c);
    else
        boxLayout->addWidget(w);
}

QWidget* FanPage::buildWidget(const Placement& p)
{
    switch (p.kind) {
    case K::Gauge:
        return gauge(p.number);
    case K::Box: {
        auto* b = new QGroupBox(p.caption, this);
        b->setFont(groupboxFont());
        QLayout* inner = buildLayout(p.items.front());
        if (p.noMargins)
            inner->setContentsMargins(0, 0, 0, 0);
        else
            inner->setContentsMargins(6, 6, 6, 6);
        b->setLayout(inner);
        return b;
    }
    case K::Request: {
        static const char* const captions[] = { "WAVE Request", "ACTM Request", "PCS/APS Request" };
        auto* holder = new QWidget(this);
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(QString::fromLatin1(captions[p.number - 5]), holder);
        QFont font(QString::fromLatin1(DEFAULT_FONT), 11);
        font.setBold(true);
        font.setItalic(true);
        font.setStyleStrategy(QFont::PreferAntialias);
        label->setFont(font);
        label->setAlignment(Qt::AlignCenter);
        auto* requestGauge = new GaugeWidget(holder);
        (p.number == 5 ? Gauge5 : p.number == 6 ? Gauge6 : Gauge7) = requestGauge;
        column->addWidget(label);
        column->addWidget(requestGauge, 0, Qt::AlignHCenter);
        return holder;
    }
    case K::OilGauge:
        oilWidget = new OilTempWidget(m_client ? *m_client : TarvikClient(), this);
        return oilWidget;
    default:
        return nullptr;
    }
}

std::unique_ptr<FanPage> makeFanPage(int index, CANClient* client, QWidget* parent)
{
    const std::vector<FanPageRow>& table = fanPageTable();
    if (index < 0 || index >= int(table.size()))
        return nullptr;
    return std::make_unique<FanPage>(table[size_t(index)], client, parent);
}

std::unique_ptr<FanPage> makeRooftopPage(QWidget* parent)
{
    return std::make_unique<FanPage>(rooftopPageRow(), nullptr, parent);
}

#include "FanPages.moc"

#pragma once

// The fan pages: one page of fan gauges per supported cooling package
// (index 0 to 18, the row of the fan-configuration dropdown) and the
// rooftop hybrid-cooler page. Every page is a `FanPage` built from one row
// of one table: its gauge count, the gauges of each bank, the time-outs and
// fan errors it takes, its extras and its placement, written as data in
// the notation of nested columns, rows, grids and titled boxes.
//
// Extras: the diesel-electric page's three request gauges, the RAD and OC
// pair of the ZF page (the larger of the latest two moves gauges 3 to 7),
// the oil-temperature gauge with its own router, and the 7-fan page that
// hides gauge 8.

#include "J1939Message.h"
#include "gauges/GaugeLayout.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class CANClient;
class QLabel;
class QLayout;

// One item of a page's placement.
struct Placement {
    enum class Kind { Column, Row, Grid, Box, Gauge, Spacer, FixedSpacer, Request, OilGauge };
    Kind kind = Kind::Column;
    std::vector<Placement> items;
    // Grid: the gauge numbers of each row.
    std::vector<std::vector<int>> grid;
    QString caption;
    int number = 0;
    SpacerKind spacer = SpacerKind::HSpacer;
    QSize size;
    bool noMargins = false;
};

// The gauge numbers of one bank on a page; empty when the page has none.
struct BankRange {
    int first = 0;
    int last = -1;
    bool empty() const { return last < first; }
    bool contains(int n) const { return n >= first && n <= last; }
};

// How a page takes its bank values beyond the plain bank ranges.
enum class PageExtra { None, HideGauge8, ZfPair, Requests, OilTemperature };

struct FanPageRow {
    int index; // -1 for the rooftop page
    QString className;
    QString caption;
    int numGauges;
    BankRange rad, cac, oc;
    bool bank1Timeout, bank2Timeout, bank3Timeout;
    bool fanErrors;
    PageExtra extra;
    // Rows of the manual-mode box: R, C and O; a caption replaces the
    // default label of the CAC or OC row when given.
    QString manualRows;
    QString cacCaption;
    QString ocCaption;
    Placement placement;
};

// The 19 fan pages in index order.
const std::vector<FanPageRow>& fanPageTable();
const FanPageRow& rooftopPageRow();

// Oil temperature of the stationary cooler: PGN 0xFBFC from 0x9A, bytes 3
// and 4 little endian × 0.03125 - 273 °C. No time-out and no error state:
// when the frames stop it keeps the last temperature.
class OilTempWidget : public CoolantGauge {
    Q_OBJECT
public:
    static constexpr quint32 PGN = 64508;
    static constexpr quint8 SA = 154;
    static constexpr double FACTOR = 0.03125;
    static constexpr double OFFSET = -273;

    // Registers its router on `client` (never removed) and follows the units.
    explicit OilTempWidget(CANClient& client, QWidget* parent = nullptr);

    // The temperature in °C a frame carries; missing bytes count as 0.
    // Nothing for another group or source.
    static std::optional<double> decode(const J1939Message& msg);

private:
    void takeTemperature(double celsius);
};

class FanPage : public GaugeLayout {
    Q_OBJECT
public:
    // `client` carries the oil-temperature router (the main CAN client when
    // none is given); only the stationary-cooler page uses it.
    explicit FanPage(const FanPageRow& pageRow, CANClient* client = nullptr, QWidget* parent = nullptr);

    const FanPageRow& row() const { return m_row; }

    void Bank1Update(int value, int err_code = ERR_IGNORE) override;
    void Bank2Update(int value, int err_code = ERR_IGNORE) override;
    void Bank3Update(int value, int err_code = ERR_IGNORE) override;

    // ZF page: -99 marks a side the message does not carry.
    void zfMultiplex(double b100, double b300);
    void ZFBankUpdate(double value, int err_code = ERR_IGNORE);

    // Diesel-electric page.
    void WAVEUpdate(double value);
    void ACTMUpdate(double value);
    void PCSUpdate(double value);
    void WAVEError(int state);
    void ACTMError(int state);
    void PCSError(int state);

    void hideGauge8();

    // Extra gauges (null where the page has none).
    GaugeWidget* Gauge5 = nullptr; // WAVE request
    GaugeWidget* Gauge6 = nullptr; // ACTM request
    GaugeWidget* Gauge7 = nullptr; // PCS/APS request
    OilTempWidget* oilWidget = nullptr;
    // The box (group box) captions of the page, in placement order.
    QStringList boxCaptions() const;

protected:
    void setupLayout() override;
    void connectSignals() override;

private:
    void bankUpdate(const BankRange& range, int value, int err_code);
    QLayout* buildLayout(const Placement& p);
    void addItem(QLayout* parent, const Placement& item, int row = -1, int column = -1);
    QWidget* buildWidget(const Placement& p);

    FanPageRow m_row;
    CANClient* m_client;
    int latest_b100 = 0;
    int latest_b300 = 0;
};

// Builds page `index` of the table (0 to 18); null for any other index.
std::unique_ptr<FanPage> makeFanPage(int index, CANClient* client = nullptr, QWidget* parent = nullptr);
std::unique_ptr<FanPage> makeRooftopPage(QWidget* parent = nullptr);

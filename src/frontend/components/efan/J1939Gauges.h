#pragma once

// The "J1939 Signals" box of the E-Fan page: nine dial gauges with
// captions in a 3 × 3 grid for the engine, vehicle and transmission values
// and the fan-speed requests. Each gauge greys when its source falls
// silent; the transmission fan-request gauge, fed by seven senders, greys
// only when all seven are silent. The gauges' edge follows the width of the
// E-Fan page (width / 12, 150 to 200 px), the caption font follows the
// gauges.

#include <QGroupBox>

#include <array>

class GaugeWidget;
class MphGauge;
class RpmGauge;
class AirGauge;
class CoolantGauge;
class QLabel;
class QGridLayout;

class J1939Gauges : public QGroupBox {
    Q_OBJECT

public:
    // `page` is the widget whose width sets the gauge edge (the E-Fan
    // page); without one, this box's window.
    explicit J1939Gauges(QWidget* page = nullptr, QWidget* parent = nullptr);

    // The gauge edge for a page of width `pageWidth`.
    static int gaugeEdge(int pageWidth);
    // Caption point size for gauges of edge g.
    static int captionPoints(int g);

    int getGaugeSize() const;
    void resizeAll(int edge);
    // Passes the units to the speed and the four temperature gauges.
    void setUnits(bool us_units);

    RpmGauge* rpmWidget;
    MphGauge* speedWidget;
    GaugeWidget* percentWidget1;
    CoolantGauge* coolantWidget;
    AirGauge* manifoldWidget;
    CoolantGauge* transWidget;
    CoolantGauge* thermistorWidget;
    GaugeWidget* engineFanWidget;
    GaugeWidget* transFanWidget;
    std::array<QLabel*, 9> labels {};

    // The seven transmission fan-request senders' time-out flags, in the
    // order 0xE000/0x03, 0xE04E/0x03, 0xE099/0x03, 0xE04E/0x27,
    // 0xE04E/0x80, 0xE0FF/0x03, 0xE0FF/0x80.
    std::array<int, 7> transFanFlags {};

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void registerFlag(int sender, int flag);
    void trans_hybrid_error_multiplex();
    void setCaptionFont();
    void followPageWidth();

    QWidget* m_page;
    int m_edge = 150;
    QGridLayout* m_grid;
};

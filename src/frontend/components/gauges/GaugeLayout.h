#pragma once

// The base of every fan page: a widget that owns a numbered set of fan
// gauges (entry n of `GaugeList` is "Fan n"; entry 0 is a spare that is
// never shown), knows the bank of each gauge (`BankList`) and turns the
// hub's bank values, bank time-outs and fan errors into gauge values and
// states.
//
// Rules:
// - `GroupUpdate` with ERR_IGNORE ends a time-out gauge by gauge and never
//   clears a fan failure; an explicit code applies to the whole range.
// - A bank time-out sets value 0 and ERR_TIMEOUT through the page's own
//   bank hook.
// - A fan error reaches gauge n only when n is within `BankList` and its
//   bank is the one named, or the bank is -1 (no particular bank).
//
// Two-phase set-up: the constructor builds the gauges; the page then calls
// `finishSetUp()` at the end of its own constructor, which runs its
// `setupLayout`, connects `ResizeGaugeLayouts` and runs its
// `connectSignals`, in that order.

#include "gauges/GaugeWidget.h"

#include <QFont>
#include <QSpacerItem>
#include <QWidget>

#include <optional>
#include <vector>

// Bank codes (equal to the PGNs of the older per-bank status messages).
inline constexpr int B100 = 0xB100;
inline constexpr int B200 = 0xB200;
inline constexpr int B300 = 0xB300;

// Spacer kinds of the pages: each placement makes a fresh item.
enum class SpacerKind { HSpacer, VSpacer, HSizedSpacer, VSizedSpacer };
QSpacerItem* makeSpacer(SpacerKind kind);

class GaugeLayout : public QWidget {
    Q_OBJECT

public:
    // Builds `numGauges` + 1 fan gauges (0 to numGauges) under this page.
    explicit GaugeLayout(int numGauges = 12, QWidget* parent = nullptr);

    void GroupUpdate(int start, int end, double value, int err_code = ERR_IGNORE);
    void GaugeUpdate(int gauge_num, double value, int err_code = ERR_IGNORE);

    virtual void Bank1Update(int value, int err_code = ERR_IGNORE);
    virtual void Bank2Update(int value, int err_code = ERR_IGNORE);
    virtual void Bank3Update(int value, int err_code = ERR_IGNORE);

    void B100_Timeout() { Bank1Update(0, ERR_TIMEOUT); }
    void B200_Timeout() { Bank2Update(0, ERR_TIMEOUT); }
    void B300_Timeout() { Bank3Update(0, ERR_TIMEOUT); }

    // Fan error by bank (see the rules above); bank -1 or none: any bank.
    void setError(int gauge_num, int err_code, std::optional<int> bank_code = std::nullopt);

    // Every entry of `GaugeList`, the spare included, becomes edge × edge.
    void resizeGauges(int size);

    int gaugeCount() const { return numGauges; }
    FanGauge* gauge(int n) const;
    const std::vector<FanGauge*>& gauges() const { return GaugeList; }
    const std::vector<int>& banks() const { return BankList; }

    static QFont groupboxFont();

protected:
    void finishSetUp();
    virtual void setupLayout();
    virtual void connectSignals();

    int numGauges;
    std::vector<FanGauge*> GaugeList;
    std::vector<int> BankList;

private:
    void initGauges(int count);
};

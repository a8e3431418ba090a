#pragma once

// The "Analog Inputs" group of the dashboards: the reverse and fire-override
// indicators. Each indicator follows the hub by itself (through the E-Fan
// dashboard's feed, FanPageFeed) and shows the last value received,
// whichever sender it came from: "ON" on red or "OFF" on green;
// ClearAnalogInputs (group GUI) turns it off.

#include <QGroupBox>
#include <QLabel>

// Common look of the two indicators; a new indicator is off.
class OverrideIndicator : public QLabel {
    Q_OBJECT

public:
    static inline const QString OFF_STYLE = QStringLiteral("background-color: rgb(0, 255, 0);");
    static inline const QString ON_STYLE = QStringLiteral("background-color: rgb(255, 0, 0);");

    explicit OverrideIndicator(QWidget* parent = nullptr);

    bool isOn() const { return on_; }

public slots:
    void setOn(bool on);
    void reset() { setOn(false); }

private:
    bool on_ = false;
};

class FireOverrideIndicator : public OverrideIndicator {
    Q_OBJECT

public:
    explicit FireOverrideIndicator(QWidget* parent = nullptr);

public slots:
    void setFire(bool on) { setOn(on); }
};

class ReverseOverrideIndicator : public OverrideIndicator {
    Q_OBJECT

public:
    explicit ReverseOverrideIndicator(QWidget* parent = nullptr);

public slots:
    void setReverse(bool on) { setOn(on); }
};

// Row 1: "Reverse" and its indicator; row 2: "Fire Override" and its indicator.
class AnalogInputsGroupBox : public QGroupBox {
    Q_OBJECT

public:
    explicit AnalogInputsGroupBox(QWidget* parent = nullptr);

    ReverseOverrideIndicator* reverseIndicator() const { return reverse_; }
    FireOverrideIndicator* fireIndicator() const { return fire_; }

private:
    ReverseOverrideIndicator* reverse_;
    FireOverrideIndicator* fire_;
};

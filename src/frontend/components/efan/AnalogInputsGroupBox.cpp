#include "efan/AnalogInputsGroupBox.h"

#include "core/GlobalSignals.h"
#include "efan/FanPageFeed.h"

#include <QGridLayout>

OverrideIndicator::OverrideIndicator(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setBold(true);
    setFont(f);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::WinPanel);
    on_ = true; // so that the first setOn(false) applies the look
    setOn(false);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::ClearAnalogInputs, this, &OverrideIndicator::reset);
}

void OverrideIndicator::setOn(bool on)
{
    if (on == on_)
        return;
    on_ = on;
    setText(on ? QStringLiteral("ON") : QStringLiteral("OFF"));
    setStyleSheet(on ? ON_STYLE : OFF_STYLE);
}

FireOverrideIndicator::FireOverrideIndicator(QWidget* parent)
    : OverrideIndicator(parent)
{
    connect(&FanPageFeed::instance(), &FanPageFeed::FireOverride, this, &FireOverrideIndicator::setFire);
}

ReverseOverrideIndicator::ReverseOverrideIndicator(QWidget* parent)
    : OverrideIndicator(parent)
{
    connect(
        &FanPageFeed::instance(), &FanPageFeed::ReverseOverride, this, &ReverseOverrideIndicator::setReverse);
}

AnalogInputsGroupBox::AnalogInputsGroupBox(QWidget* parent)
    : QGroupBox(QStringLiteral("Analog Inputs"), parent)
    , reverse_(new ReverseOverrideIndicator(this))
    , fire_(new FireOverrideIndicator(this))
{
    auto* grid = new QGridLayout(this);
    auto* reverseLabel = new QLabel(QStringLiteral("Reverse"), this);
    auto* fireLabel = new QLabel(QStringLiteral("Fire Override"), this);
    grid->addWidget(reverseLabel, 1, 0);
    grid->addWidget(reverse_, 1, 1);
    grid->addWidget(fireLabel, 2, 0);
    grid->addWidget(fire_, 2, 1);
}

#include "EFanPage.h"

#include "Log.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "efan/EFanViewWatch.h"
#include "efan/FanPages.h"
#include "efan/GroupedAnalogInputs_DataButtons.h"
#include "efan/J1939Gauges.h"
#include "efan/ManualModeGroupBox.h"
#include "shell/TarvikLogo.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <exception>

namespace efanpage {

FanConfigStackedWidget::FanConfigStackedWidget(QWidget* efanPage, CANClient* client, QWidget* parent)
    : QStackedWidget(parent)
    , m_efanPage(efanPage)
{
    for (size_t i = 0; i < fanPageTable().size(); ++i) {
        auto* page = new FanPage(fanPageTable()[i], client, this);
        m_pages.push_back(page);
        addWidget(page);
    }
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::FanPageSelected, this, &FanConfigStackedWidget::showPage);
}

void FanConfigStackedWidget::showPage(int index)
{
    if (index >= 0 && index < count())
        setCurrentIndex(index);
}

FanPage* FanConfigStackedWidget::page(int index) const
{
    return index >= 0 && index < int(m_pages.size()) ? m_pages[size_t(index)] : nullptr;
}

void FanConfigStackedWidget::resizeEvent(QResizeEvent* event)
{
    try {
        emit GlobalSignals().GUI.ResizeGaugeLayouts(J1939Gauges::gaugeEdge(m_efanPage->width()));
    } catch (const std::exception& e) {
        Log::error(QStringLiteral("MainWindow resizeEvent: ") + QString::fromUtf8(e.what()));
        return;
    }
    QStackedWidget::resizeEvent(event);
}

FanConfigDropdown::FanConfigDropdown(QWidget* parent)
    : QComboBox(parent)
{
    for (const FanPageRow& pageRow : fanPageTable())
        addItem(pageRow.caption);
    setMinimumContentsLength(2);
    setMaxCount(140);
    setMaxVisibleItems(140);
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int row) {
        if (!m_following)
            emit GlobalSignals().GUI.FanPageSelected(row);
    });
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::FanPageSelected, this, &FanConfigDropdown::setSelection);
}

void FanConfigDropdown::setSelection(int index)
{
    if (index < 0 || index >= count()) {
        // An index no row names (a hand-edited settings file): the dropdown
        // shows no entry and broadcasts the -1 of its empty choice, which the
        // settings store keeps in place of the bad index; the stack and the
        // manual-mode box stay as they are. The user's next pick repairs both.
        // The -1 goes out once this broadcast has reached every receiver, so
        // that it is the last index each of them takes.
        if (currentIndex() == -1)
            return;
        m_following = true;
        setCurrentIndex(-1);
        m_following = false;
        QMetaObject::invokeMethod(
            this, [] { emit GlobalSignals().GUI.FanPageSelected(-1); }, Qt::QueuedConnection);
        return;
    }
    // Following a broadcast does not broadcast again: every receiver has it.
    if (currentIndex() != index) {
        m_following = true;
        setCurrentIndex(index);
        m_following = false;
    }
}

int FanConfigDropdown::popupRowWidth() const
{
    // What the list's delegate asks for to draw each caption whole.
    const QAbstractItemView* list = view();
    const QFontMetrics fm(list->font());
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.rect = QRect(0, 0, fm.horizontalAdvance(itemText(i)), fm.height());
        widest = std::max(widest, list->itemDelegate()->sizeHint(option, model()->index(i, 0)).width());
    }
    return widest;
}

void FanConfigDropdown::showPopup()
{
    // The box itself stays narrow; its list opens as wide as the longest
    // caption, so that no caption is cut, and within the screen.
    QComboBox::showPopup();
    QAbstractItemView* list = view();
    QWidget* popup = list->window();
    if (popup == window())
        return;
    // The rows' width plus what the popup puts around them (frames, margins,
    // a scroll bar).
    const int wanted = popupRowWidth() + popup->width() - list->viewport()->width();
    if (wanted <= popup->width())
        return;
    QRect geometry = popup->geometry();
    geometry.setWidth(wanted);
    if (const QScreen* s = popup->screen()) {
        const QRect room = s->availableGeometry();
        if (geometry.right() > room.right())
            geometry.moveRight(room.right());
        if (geometry.left() < room.left())
            geometry.moveLeft(room.left());
    }
    popup->setGeometry(geometry);
}

UnitsRadioButtons::UnitsRadioButtons(QWidget* parent)
    : QGroupBox(QStringLiteral("Units"), parent)
    , us(new QRadioButton(QStringLiteral("\u00B0F/mph"), this))
    , si(new QRadioButton(QStringLiteral("\u00B0C/kmh"), this))
{
    auto* row = new QHBoxLayout(this);
    row->addWidget(us);
    row->addWidget(si);
    us->setChecked(true);
    connect(us, &QRadioButton::toggled, this, [this](bool checked) {
        if (!m_following)
            emit GlobalSignals().GUI.UnitsSelected(checked);
    });
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::UnitsSelected, this, &UnitsRadioButtons::setSelection);
}

void UnitsRadioButtons::setSelection(bool us_units)
{
    if (us->isChecked() == us_units)
        return;
    Log::debug(QStringLiteral("Setting units radio buttons!"));
    m_following = true;
    (us_units ? us : si)->setChecked(true);
    m_following = false;
}

} // namespace efanpage

using namespace efanpage;

EFanPage::EFanPage(CANClient* client, QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Tarvik E-Fan"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    setObjectName(QStringLiteral("efan_page"));
    watchEFanView(this);

    FanPages = new FanConfigStackedWidget(this, client, this);
    manualModeGroupBox = new ManualModeGroupBox(this);
    unitsRadioButtons = new UnitsRadioButtons(this);
    fanConfigDropdown = new FanConfigDropdown(this);
    faultBox = new DM1FaultBox(true, this);
    inputsAndButtons = new GroupedAnalogInputs_DataButtons;
    logo = new TarvikLogo(this);
    j1939Gauges = new J1939Gauges(this, this);

    auto* manualUnits = new QVBoxLayout;
    manualUnits->addWidget(manualModeGroupBox);
    manualUnits->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    manualUnits->addWidget(unitsRadioButtons);

    auto* configFaults = new QVBoxLayout;
    auto* configLabel = new QLabel(QStringLiteral("Fan Configuration"), this);
    QFont bold = configLabel->font();
    bold.setBold(true);
    configLabel->setFont(bold);
    configFaults->addWidget(configLabel);
    configFaults->addWidget(fanConfigDropdown);
    configFaults->addWidget(new DM1FaultLabel(this));
    configFaults->addWidget(faultBox, 1);
    auto* empty = new QHBoxLayout;
    empty->addStretch();
    configFaults->addLayout(empty);

    auto* bottom = new QHBoxLayout;
    bottom->addLayout(manualUnits);
    bottom->addLayout(configFaults, 1);
    bottom->addLayout(inputsAndButtons);

    auto* lhs = new QVBoxLayout;
    lhs->addWidget(FanPages);
    lhs->addSpacerItem(new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding));
    lhs->addLayout(bottom);

    auto* rhs = new QVBoxLayout;
    rhs->addWidget(logo, 0, Qt::AlignHCenter);
    rhs->addWidget(j1939Gauges);

    auto* main = new QHBoxLayout(this);
    main->addLayout(lhs, 1);
    main->addLayout(rhs);
}

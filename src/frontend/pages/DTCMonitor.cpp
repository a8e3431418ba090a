#include "DTCMonitor.h"

#include "Log.h"
#include "core/GlobalSignals.h"
#include "dtc/DTCFunctions.h"
#include "dtc/DTCMonitorButton.h"
#include "dtc/DTCSignals.h"
#include "dtc/DTCTables.h"
#include "dtc/LampIndicatorTable.h"
#include "dtc/LampStatus.h"
#include "dtc/MonitorTableWidget.h"
#include "shell/ScreenFit.h"
#include "shell/ToolWindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QSplitter>
#include <QSplitterHandle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

DTCMenuBar::DTCMenuBar(QWidget* parent)
    : QMenuBar(parent)
{
    toolMenu = addAction(QStringLiteral("Tool Menu"));
    connect(toolMenu, &QAction::triggered, this, [] { emit GlobalSignals().GUI.ShowLandingPage(); });
    setFixedSize(sizeHint());
}

DTCMonitor::DTCMonitor(QWidget* parent)
    : QWidget(parent)
    , dtcSignals(new DTCSignals(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Diagnostic Monitor"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));

    auto* layout = new QVBoxLayout(this);
    menuBar = new DTCMenuBar(this);
    layout->addWidget(menuBar);

    auto* row = new QHBoxLayout;
    layout->addLayout(row, 1);
    auto* outer = new QSplitter(Qt::Horizontal, this);
    outer->setStyleSheet(QStringLiteral("QSplitter::handle {margin: 0px 0px 0px 0px;}"));
    outer->setContentsMargins(0, 0, 0, 0);
    row->addWidget(outer);

    auto* panel = new QFrame(outer);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    side_lamp = new SideLampIndicator(dtcSignals, panel);
    outer->addWidget(panel);

    splitter = new QSplitter(Qt::Vertical, outer);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle {height: 15px; margin: 0px 15px 0px 15px;}"));
    splitter->setContentsMargins(0, 0, 0, 0);
    top_lamp = new LampIndicatorTable(dtcSignals, splitter);
    bottom_tab = new TabInfoWidget(dtcSignals, splitter);
    splitter->addWidget(top_lamp);
    splitter->addWidget(bottom_tab);
    splitter->setHandleWidth(15);
    outer->addWidget(splitter);
    outer->setStretchFactor(1, 1);

    // The handle between the node table and the DTC tabs carries the
    // collapse button and the caption.
    QSplitterHandle* handle = splitter->handle(1);
    auto* handleRow = new QHBoxLayout(handle);
    handleRow->setContentsMargins(15, 0, 15, 0);
    collapse_btn = new QToolButton(handle);
    collapse_btn->setCheckable(true);
    collapse_btn->setFixedSize(15, 15);
    collapse_btn->setArrowType(Qt::DownArrow);
    handleRow->addWidget(collapse_btn);
    auto* caption = new QLabel(QStringLiteral("Diagnostic Trouble Code"), handle);
    QFont small = caption->font();
    small.setPixelSize(11); // fits the 15 px handle
    caption->setFont(small);
    handleRow->addWidget(caption);
    auto* line = new QFrame(handle);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    handleRow->addWidget(line, 1);
    connect(collapse_btn, &QToolButton::toggled, this, &DTCMonitor::handleSplitterButton);
    connect(splitter, &QSplitter::splitterMoved, this, &DTCMonitor::changeSplitterSize);

    resize(1100, 750);
    ScreenFit::install(this);
    show();
    // Equal halves, as the collapse button's unchecked state gives them.
    splitter->setSizes({ 1, 1 });
    centerWindow();

    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub.RP1210, &RP1210SignalsContainer::DMMessages, this, &DTCMonitor::parseMessage);
    connect(&hub, &GlobalSignalsContainer::KillThreads, this,
        [this] { emit dtcSignals->StopLampTableTimeoutRow(); });
    connect(dtcSignals, &DTCSignals::ReceiveSideLabelValues, side_lamp, &SideLampIndicator::setValues);
    connect(dtcSignals, &DTCSignals::AddDataToBottomTabs, bottom_tab, &TabInfoWidget::receivedDMMessage);
    connect(dtcSignals, &DTCSignals::SelectedNodes, bottom_tab, &TabInfoWidget::selectiveDisplay);
    connect(dtcSignals, &DTCSignals::RequestAddresses, top_lamp, &LampIndicatorTable::getAddresses);
    connect(dtcSignals, &DTCSignals::ReturnAddresses, bottom_tab, &TabInfoWidget::getAddresses);
    connect(dtcSignals, &DTCSignals::ClearOneDTCInLampTable, top_lamp, &LampIndicatorTable::clearOneDTCdata);
    connect(dtcSignals, &DTCSignals::ClearOneDTCInTab, bottom_tab, &TabInfoWidget::clearOneDTC);
    connect(dtcSignals, &DTCSignals::ClearLampTableSelection, top_lamp->table, &QTableWidget::clearSelection);
    connect(dtcSignals, &DTCSignals::ChangeTableCheckBoxState, this,
        [this](bool on) { top_lamp->setTableLampsRunning(on); });
    connect(dtcSignals, &DTCSignals::ChangeSideCheckBoxState, this,
        [this](bool on) { side_lamp->setSideLampsRunning(on); });
    connect(dtcSignals, &DTCSignals::StopLampTableTimeoutRow, top_lamp, &LampIndicatorTable::stopThread);
}

DTCMonitor::~DTCMonitor() = default;

void DTCMonitor::installWindowFactories()
{
    // One entry: the landing tile, the View menu and the dashboards' button.
    registerToolWindow(ToolWindow::DTCMonitor, []() -> QWidget* { return new DTCMonitor; });
}

void DTCMonitor::parseMessage(const J1939Message& message)
{
    if (m_closed)
        return;
    if (message.pgn() == dtc::DM1_PGN)
        top_lamp->receivedData(message);
    else
        bottom_tab->receivedOtherDMMessage(message);
}

void DTCMonitor::handleSplitterButton(bool checked)
{
    splitter->setSizes(checked ? QList<int> { 1, 0 } : QList<int> { 1, 1 });
    collapse_btn->setArrowType(checked ? Qt::UpArrow : Qt::DownArrow);
}

void DTCMonitor::changeSplitterSize()
{
    const bool collapsed = splitter->sizes().value(1) == 0;
    const QSignalBlocker block(collapse_btn);
    collapse_btn->setChecked(collapsed);
    collapse_btn->setArrowType(collapsed ? Qt::UpArrow : Qt::DownArrow);
}

void DTCMonitor::centerWindow()
{
    QScreen* screen = nullptr;
    if (QWidget* active = QApplication::activeWindow(); active && active->windowHandle())
        screen = active->windowHandle()->screen();
    if (!screen) {
        const QWidgetList tops = QApplication::topLevelWidgets();
        if (!tops.isEmpty() && tops.first()->windowHandle())
            screen = tops.first()->windowHandle()->screen();
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        Log::error(QStringLiteral("In centerWindow: no screen"));
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void DTCMonitor::closeEvent(QCloseEvent* event)
{
    if (!m_closed) {
        m_closed = true;
        emit dtcSignals->ChangeTableCheckBoxState(false);
        emit dtcSignals->ChangeSideCheckBoxState(false);
        emit dtcSignals->StopLampTableTimeoutRow();
        top_lamp->timer.stop();
        disconnect(&GlobalSignals().RP1210, nullptr, this, nullptr);
        emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("DTC Monitor"));
    }
    QWidget::closeEvent(event);
}

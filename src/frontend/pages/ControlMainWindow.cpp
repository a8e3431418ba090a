#include "ControlMainWindow.h"

#include "AdapterWindow.h"
#include "BTMSPage.h"
#include "EFanPage.h"
#include "Log.h"
#include "MainWindowMenuBar.h"
#include "MainWindowViews.h"
#include "btms/BTMSManualModeGroupBox.h"
#include "btms/BTMSSchematic.h"
#include "bus/CANClient.h"
#include "bus/CANDataCapture.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "efan/DashboardSharedWidgets.h"
#include "efan/RP1210Handler.h"
#include "efan/StatusWindows.h"
#include "rs232/RS232Dialog.h"
#include "shell/CANCaptureCompletionBox.h"
#include "shell/MainStatusBar.h"
#include "shell/StatusTipFilter.h"
#include "tools/UserSessionControl.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>

#include <algorithm>
#include <utility>

namespace {

const QString kEFan = QStringLiteral("efan");
const QString kBTMS = QStringLiteral("btms");

} // namespace

ControlMainWindow::ControlMainWindow()
    : ControlMainWindow(uds_config())
{
}

ControlMainWindow::ControlMainWindow(UDSConfigSettings& settings, QWidget* parent)
    : ControlMainWindow(settings, parent, backend())
{
}

ControlMainWindow::ControlMainWindow(UDSConfigSettings& settings, QWidget* parent, Backend& owner)
    : QMainWindow(parent)
    , m_settings(settings)
    , m_backend(owner)
{
    GlobalSignalsContainer& hub = GlobalSignals();

    // Title, object name and icon ("icon.ico" of the working folder; none
    // when it is missing).
    setWindowTitle(appname + QLatin1Char(' ') + version);
    setObjectName(QStringLiteral("MainWindow"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));

    // The page stack, then its pages in index order; it shows index 0 until
    // a page is chosen: the E-Fan page, and the BTMS page, which builds its
    // schematic (the drawing is written back here, at start), its decoder
    // and its manual-mode panel.
    mainWidget = new MainWindowViews(this);
    efanPage = new EFanPage;
    efan_page = efanPage;
    btms = new BTMSPage;
    btms_page = btms;
    btms_page->setObjectName(QStringLiteral("btms_page"));
    mainWidget->addWidget(efan_page);
    mainWidget->addWidget(btms_page);
    setCentralWidget(mainWidget);
    btms_signals = btms->btmsSignals;
    btms_manual = btms->bottomBar->manualMode;

    // The menu bar, with the filter that keeps the status-bar message while
    // the user moves over the menus.
    menu_bar = new MainWindowMenuBar(this);
    setMenuBar(menu_bar);
    menu_bar->installEventFilter(new StatusTipFilter(menu_bar));

    status = new MainStatusBar(translateResultCode, this);
    setStatusBar(status);

    // The E-Fan J1939 handler on the main client, a part of the bus side for
    // as long as this window has it: the shutdown stops its threads first.
    rp1210 = new RP1210Handler(m_backend.mainClient(), this);
    m_backend.addPart(
        { QStringLiteral("E-Fan handler"), {}, [handler = rp1210] { handler->killThreads(); }, {} }, rp1210);
    // The BTMS manual commands end with their stop frames while the bus is
    // still up: a part too, stopped after the E-Fan handler.
    if (btms_manual)
        m_backend.addPart({ QStringLiteral("BTMS manual mode"), {},
                              [panel = btms_manual] { panel->finishManualMode(); }, {} },
            btms_manual);

    user_session = new UserSessionControl(this);
    // The main adapter window for the main client: top-level, hidden until
    // ConnectButtonPressed; a tab whose saved settings ask for it asks the
    // connection loop to connect (the start-up started it).
    deviceWindow = new AdapterWindow(m_backend.mainClient(), AdapterWindow::MAIN, nullptr, &m_settings);
    // The status windows, hidden until their controllers are found.
    ecp_mcp_window = new ECP_MCP_Window(this);
    HarnelRooftop_window = new UI_HarnelRooftop_Window(this);
    can_capture = &m_backend.capture();
    can_capture->setUi(CANCaptureCompletionBox::ui(this));

    // Restore the last view. SaveUnitPreference is connected only below, so
    // this emission writes no us_units; the settings store saves the fan page.
    m_settings.readFromFile();
    emit hub.GUI.UnitsSelected(m_settings.getUSUnits());
    emit hub.GUI.FanPageSelected(m_settings.getLastPage());

    connect(&hub.GUI, &GUISignalsContainer::UnitsSelected, this, &ControlMainWindow::SaveUnitPreference);
    connect(
        &hub.GUI, &GUISignalsContainer::DownloadButtonPressed, this, &ControlMainWindow::handleRS232Dialog);
    connect(&hub.GUI, &GUISignalsContainer::SwitchView, this, &ControlMainWindow::switchPage);
    connect(&hub.GUI, &GUISignalsContainer::SwitchToEFan, this, &ControlMainWindow::switchToEFan);
    connect(&hub.GUI, &GUISignalsContainer::SwitchToBTMS, this, &ControlMainWindow::switchToBTMS);

    // With the landing page switched off, show the page used last; a saved
    // name that names no page gives the E-Fan page.
    if (m_settings.getNotShowLandingPage()) {
        m_settings.readFromFile();
        QString name = m_settings.getSystem();
        if (name != kEFan && name != kBTMS) {
            Log::error(
                QStringLiteral("Failed to load system from uds_config: no page is named \"%1\"").arg(name));
            name = DEFAULT_PAGE;
        }
        switchPage(name);
    }

    resizeToPage();
}

ControlMainWindow::~ControlMainWindow()
{
    // The capture outlives the window: its boxes must not name it as parent.
    can_capture->setUi({});
    delete deviceWindow;
}

void ControlMainWindow::switchPage(const QString& name)
{
    if (View::pageIs(name))
        return;
    if (name == kEFan) {
        mainWidget->setCurrentWidget(efan_page);
    } else if (name == kBTMS) {
        mainWidget->setCurrentWidget(btms_page);
    } else {
        // A page name that is neither would stop both pages' decoders.
        Log::warning(
            QStringLiteral("switchPage: no page is named \"%1\"; the page stays as it is").arg(name));
        return;
    }

    emit GlobalSignals().RP1210.UpdateCANCaptureBtn();
    View::setPage(name);

    m_settings.setSystem(name);
    QString error;
    if (!m_settings.writeToFile(&error))
        reportWriteFailure(QStringLiteral("The page shown"), error);

    update();
    resizeToPage();
    if (isVisible())
        centerOnScreen(CURRENT_SCREEN);
}

void ControlMainWindow::switchToEFan()
{
    switchPage(kEFan);
}

void ControlMainWindow::switchToBTMS()
{
    switchPage(kBTMS);
}

void ControlMainWindow::SaveUnitPreference(bool us_units)
{
    m_settings.setUSUnits(us_units);
    QString error;
    if (!m_settings.writeToFile(&error))
        reportWriteFailure(QStringLiteral("The unit choice"), error);
}

void ControlMainWindow::handleRS232Dialog()
{
    // A new dialog for every request, shown without waiting for it.
    Log::info(QStringLiteral("`Download Fault Log` button clicked."));
    RS232Dialog::openNew(this);
}

void ControlMainWindow::centerOnScreen(int which_screen)
{
    QScreen* target = which_screen == PRIMARY_SCREEN ? QGuiApplication::primaryScreen() : screen();
    if (!target)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(target->availableGeometry().center());
    move(frame.topLeft());
}

void ControlMainWindow::closeEvent(QCloseEvent* event)
{
    emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("Main Window"));
    QMainWindow::closeEvent(event);
}

void ControlMainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    // A minimised window stays in charge; a hidden one does not.
    if (event->spontaneous())
        return;
    if (rp1210->manualLoopRunning())
        Log::info(QStringLiteral("Main window hidden: manual fan commands stop"));
    rp1210->StopManualSpeedLoop();
    emit GlobalSignals().GUI.ManualModeEnabled(false);
    m_manualOffByHide = true;
}

void ControlMainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    // Shown, the window knows its frame: with it, the window may no longer
    // fit the room it was sized for.
    const QSize room = availableArea();
    if (room.isValid()
        && (frameGeometry().width() > room.width() || frameGeometry().height() > room.height()))
        resizeToPage();
    if (!m_manualOffByHide)
        return;
    m_manualOffByHide = false;
    // Offered again as a connect offers it (the BTMS variant keeps it off).
    if (m_backend.mainClient().isReceiving() && !GlobalVariables().quandraDetected())
        emit GlobalSignals().GUI.ManualModeEnabled(true);
}

void ControlMainWindow::setAvailableArea(std::function<QSize()> area)
{
    m_availableArea = std::move(area);
    resizeToPage();
}

QSize ControlMainWindow::availableArea() const
{
    if (m_availableArea)
        return m_availableArea();
    const QScreen* s = screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry().size() : QSize();
}

QSize ControlMainWindow::pageWindowSize() const
{
    const QSize page = mainWidget->minimumSizeHint();
    int width = page.width();
    int height = page.height();
    if (menu_bar) {
        width = std::max(width, menu_bar->minimumSizeHint().width());
        height += menu_bar->heightForWidth(width) > 0 ? menu_bar->heightForWidth(width)
                                                      : menu_bar->sizeHint().height();
    }
    if (status) {
        width = std::max(width, status->minimumSizeHint().width());
        height += status->sizeHint().height();
    }
    return { width, height };
}

void ControlMainWindow::setPageScrolled(bool scrolled)
{
    const bool now = pageScroll && centralWidget() == pageScroll;
    if (scrolled == now)
        return;
    if (scrolled) {
        if (!pageScroll) {
            pageScroll = new QScrollArea(this);
            pageScroll->setObjectName(QStringLiteral("pageScroll"));
            pageScroll->setFrameShape(QFrame::NoFrame);
            pageScroll->setWidgetResizable(true);
            pageScroll->hide();
        }
        takeCentralWidget();
        pageScroll->setWidget(mainWidget);
        setCentralWidget(pageScroll);
        pageScroll->show();
    } else {
        takeCentralWidget();
        pageScroll->takeWidget();
        pageScroll->hide();
        setCentralWidget(mainWidget);
    }
    mainWidget->show();
}

void ControlMainWindow::resizeToPage()
{
    // The page sits in a scroll area only while the screen's room is smaller
    // than the window the page asks for; the window then takes the room and
    // the page scrolls inside it.
    const QSize frame = isVisible() ? frameGeometry().size() - geometry().size() : QSize(0, 0);
    const QSize room = availableArea() - frame;
    const QSize wanted = pageWindowSize();
    const bool scrolled
        = room.isValid() && (wanted.width() > room.width() || wanted.height() > room.height());
    setPageScrolled(scrolled);
    // The window's layout takes the stack's new hints, and its minimum size
    // follows, before the resize asks for them.
    if (QLayout* l = layout()) {
        l->invalidate();
        l->activate();
    }
    if (!scrolled) {
        resize(minimumSizeHint());
        return;
    }
    // Room for the scroll bar across the direction that scrolls.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, pageScroll);
    QSize size = wanted;
    if (wanted.height() > room.height())
        size.rwidth() += bar;
    if (wanted.width() > room.width())
        size.rheight() += bar;
    resize(size.boundedTo(room).expandedTo(minimumSizeHint()));
}

void ControlMainWindow::reportWriteFailure(const QString& what, const QString& error)
{
    const QString text = what + QStringLiteral(" could not be saved: the settings file ")
        + m_settings.filePath() + QStringLiteral(" could not be written (") + error
        + QStringLiteral("). The file stays as it was.");
    Log::error(text);
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Tarvik Message"), text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

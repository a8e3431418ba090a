#include "PageSelection.h"

#include "ControlMainWindow.h"
#include "Log.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "shell/TrackedWindows.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QSvgWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

constexpr double kDisabledIconOpacity = 0.35;

QPointer<QObject>& slotOf(PageSelection::Tool tool)
{
    PageVariables& pages = GlobalVariables().Pages;
    switch (tool) {
    case PageSelection::Tool::J1939Generator:
        return pages.J1939Generator;
    case PageSelection::Tool::CalibratableParameters:
        return pages.CalibratableParameters;
    case PageSelection::Tool::Histogram:
        return pages.Histogram;
    case PageSelection::Tool::DTCMonitor:
        return pages.DTCMonitor;
    case PageSelection::Tool::ControllerFlashing:
    case PageSelection::Tool::Login: // not a landing tool: never asked for
        break;
    }
    return pages.ControllerFlashing;
}

// The tool tiles, in their order on the page, with the hub signal the menu
// bars' View entries emit for each.
struct ToolTile {
    PageSelection::Tool tool;
    const char* title;
    const char* description;
    QString (*icon)();
    PageSelectionButton* PageSelection::*button;
    void (GUISignalsContainer::*open)();
};

const ToolTile kToolTiles[] = {
    { PageSelection::Tool::J1939Generator, "J1939 Generator", "Send custom messages on the vehicle databus",
        J1939_GENERATOR_ICON, &PageSelection::generatorBtn, &GUISignalsContainer::OpenJ1939Generator },
    { PageSelection::Tool::CalibratableParameters, "Calibratable Parameters",
        "Read and write Tarvik ECU configuration parameters", CALIBRATABLE_PARAMS_ICON,
        &PageSelection::didBtn, &GUISignalsContainer::OpenCalibratableParams },
    { PageSelection::Tool::Histogram, "Run Time and Duty Cycle Reports",
        "View total run time and component life of major components", HISTOGRAM_ICON, &PageSelection::histBtn,
        &GUISignalsContainer::OpenHistogram },
    { PageSelection::Tool::DTCMonitor, "Diagnostic Monitor",
        "View diagnostic messages (DM1/DM2) and indicator lamps", DTC_MONITOR_ICON,
        &PageSelection::dtcMonitorBtn, &GUISignalsContainer::OpenDTCMonitor },
    { PageSelection::Tool::ControllerFlashing, "Controller Flashing", "Reprogram a connected Tarvik ECU",
        CONTROLLER_FLASHING_ICON, &PageSelection::flashingBtn, &GUISignalsContainer::OpenControllerFlashing },
};

// Floor division, as the resize rule is defined for any height.
int floorDiv(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

// ---------------------------------------------------------------------------
// PageSelectionButton

QString PageSelectionButton::caption(const QString& title, const QString& description, int titlePx)
{
    return QStringLiteral("<p style=\"font-size: %1px; font-weight: bold;\">%2</p><p>%3</p>")
        .arg(titlePx)
        .arg(title.toHtmlEscaped(), description.toHtmlEscaped());
}

QString PageSelectionButton::withTitleSize(const QString& text, int titlePx)
{
    static const QRegularExpression size(QStringLiteral("font-size: \\d+px"));
    const QRegularExpressionMatch m = size.match(text);
    if (!m.hasMatch())
        return text;
    QString out = text;
    out.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("font-size: %1px").arg(titlePx));
    return out;
}

PageSelectionButton::PageSelectionButton(
    const QString& text_, const QString& icon_path, std::function<void()> function_, QWidget* parent)
    : QFrame(parent)
    , text(text_)
    , iconPath(icon_path)
    , function(std::move(function_))
{
    setObjectName(QStringLiteral("page_selection_button"));
    setAttribute(Qt::WA_Hover);
    setStyleSheet(QStringLiteral(
        "#page_selection_button { padding: 0px; }"
        "#page_selection_button:hover { background-color: lightgrey; "
        "border-bottom: 3px solid rgba(170,170,170,0.8); border-right: 3px solid rgba(170,170,170,0.8); }"));

    image = new QSvgWidget(iconPath, this);
    image->setFixedSize(PageSelection::ICON_SIZE, PageSelection::ICON_SIZE);
    textLabel = new QLabel(text, this);
    textLabel->setTextFormat(Qt::RichText);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(image);
    row->addWidget(textLabel);
    row->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void PageSelectionButton::resizeContent(int width, int height)
{
    Q_UNUSED(width);
    const int size = floorDiv(height - 15 * PageSelection::NUM_OF_BUTTONS, PageSelection::NUM_OF_BUTTONS);
    if (size > PageSelection::MAX_ICON_SIZE)
        return;
    const int edge = std::max(0, size);
    image->setFixedSize(edge, edge);
    const int titlePx = std::max(PageSelection::DEFUALT_FONT_SIZE, int(size * 2.3 / 10));
    textLabel->setText(withTitleSize(text, titlePx));
}

void PageSelectionButton::mousePressEvent(QMouseEvent* event)
{
    if (function)
        function();
    QFrame::mousePressEvent(event);
}

void PageSelectionButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled()) {
            image->setGraphicsEffect(nullptr);
        } else {
            auto* fade = new QGraphicsOpacityEffect(image);
            fade->setOpacity(kDisabledIconOpacity);
            image->setGraphicsEffect(fade);
        }
    }
    QFrame::changeEvent(event);
}

// ---------------------------------------------------------------------------
// PageSelection

void PageSelection::setToolWindowFactory(Tool tool, ToolWindowFactory factory)
{
    registerToolWindow(tool, std::move(factory));
}

bool PageSelection::isToolAvailable(Tool tool)
{
    return isToolWindowAvailable(tool);
}

QString PageSelection::toolName(Tool tool)
{
    return toolWindowName(tool);
}

QWidget* PageSelection::toolWindow(Tool tool)
{
    return qobject_cast<QWidget*>(slotOf(tool).data());
}

PageSelection::PageSelection(QWidget* parent)
    : PageSelection(parent, uds_config())
{
}

PageSelection::PageSelection(QWidget* parent, UDSConfigSettings& settings)
    : PageSelection(parent, settings, backend())
{
}

PageSelection::PageSelection(QWidget* parent, UDSConfigSettings& settings, Backend& owner)
    : QWidget(parent)
    , AllSignals(new PageSelectionSignals(this))
    , m_settings(settings)
{
    const auto tile = [this](const QString& title, const QString& description, const QString& icon,
                          std::function<void()> action) {
        auto* t = new PageSelectionButton(PageSelectionButton::caption(title, description, DEFUALT_FONT_SIZE),
            icon, std::move(action), this);
        connect(AllSignals, &PageSelectionSignals::ResizeContent, t, &PageSelectionButton::resizeContent);
        return t;
    };
    efanBtn = tile(QStringLiteral("E-Fan Diagnostics"),
        QStringLiteral("View and control E-Fan operation and diagnostics"), EFAN_ICON(),
        [this] { openEFanPage(); });
    btmsBtn = tile(QStringLiteral("BTMS Diagnostics"),
        QStringLiteral("View and control BTMS operation and diagnostics"), BTMS_ICON(),
        [this] { openBTMSPage(); });
    for (const ToolTile& t : kToolTiles)
        this->*t.button = tile(QString::fromLatin1(t.title), QString::fromLatin1(t.description), t.icon(),
            [this, tool = t.tool] { openTool(tool); });
    adapterBtn
        = tile(QStringLiteral("Connect Adapter"), QStringLiteral("Select and connect to an RP1210 Adapter"),
            ADAPTER_CONNECTION_ICON(), [this] { openAdapterConnPage(); });
    enableToolTiles();

    doNotShowCheckbox = new QCheckBox(QStringLiteral("Don't show this window next time"), this);
    // Its own style sheet draws the indicator: a box that is seen checked
    // or not (a style sheet without one hid the unchecked box).
    doNotShowCheckbox->setStyleSheet(
        QStringLiteral(
            "QCheckBox { border: none; background: transparent; margin-top: 10px; spacing: 8px; }"
            "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #5a5a5a;"
            " border-radius: 2px; background: white; }"
            "QCheckBox::indicator:hover { border-color: #1f5fbf; }"
            "QCheckBox::indicator:checked { background: #1f5fbf; border-color: #1f5fbf; image: url(")
        + QDir(ICON_DIR()).filePath(QStringLiteral("check.svg")) + QStringLiteral("); }"));
    doNotShowCheckbox->setChecked(m_settings.getNotShowLandingPage());
    connect(doNotShowCheckbox, &QCheckBox::stateChanged, this, &PageSelection::doNotShowWindow);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(0);
    for (PageSelectionButton* t :
        { efanBtn, btmsBtn, generatorBtn, didBtn, histBtn, dtcMonitorBtn, flashingBtn })
        column->addWidget(t);
    column->addItem(new QSpacerItem(0, EMPTY_SPACE_HEIGHT, QSizePolicy::Expanding, QSizePolicy::Fixed));
    column->addWidget(adapterBtn);
    column->addWidget(doNotShowCheckbox);

    // The main window has no parent: it is a window of its own, not one
    // that stays above the landing page.
    m_controlMW = std::make_unique<ControlMainWindow>(m_settings, nullptr, owner);
    controlMW = m_controlMW.get();
    TrackedWindows::add(controlMW);

    GUISignalsContainer& gui = GlobalSignals().GUI;
    connect(&gui, &GUISignalsContainer::DisableDIDMenuAction, this, &PageSelection::disableDIDMenuAction);
    for (const ToolTile& t : kToolTiles)
        connect(&gui, t.open, this, [this, tool = t.tool] { openTool(tool); });
    connect(&gui, &GUISignalsContainer::CloseOneWindow, this, &PageSelection::closeControlMainWindow);
}

PageSelection::~PageSelection() = default;

QList<PageSelectionButton*> PageSelection::tiles() const
{
    return { efanBtn, btmsBtn, generatorBtn, didBtn, histBtn, dtcMonitorBtn, flashingBtn, adapterBtn };
}

void PageSelection::enableToolTiles()
{
    for (const ToolTile& t : kToolTiles)
        (this->*t.button)->setEnabled(isToolAvailable(t.tool));
}

void PageSelection::resizeEvent(QResizeEvent* event)
{
    emit AllSignals->ResizeContent(event->size().width(), event->size().height());
    QWidget::resizeEvent(event);
}

void PageSelection::openEFanPage()
{
    GlobalVariables().zero_children_window_open = false;
    controlMW->switchToEFan();
    if (controlMW->isHidden())
        controlMW->show();
    emit GlobalSignals().GUI.HideLandingPage();
}

void PageSelection::openBTMSPage()
{
    GlobalVariables().zero_children_window_open = false;
    controlMW->switchToBTMS();
    if (controlMW->isHidden())
        controlMW->show();
    emit GlobalSignals().GUI.HideLandingPage();
}

void PageSelection::openJ1939GeneratorPage()
{
    openTool(Tool::J1939Generator);
}

void PageSelection::openCalibratableParamPage()
{
    openTool(Tool::CalibratableParameters);
}

void PageSelection::openHistogramPage()
{
    openTool(Tool::Histogram);
}

void PageSelection::openDTCMonitorPage()
{
    openTool(Tool::DTCMonitor);
}

void PageSelection::openControllerFlashingPage()
{
    openTool(Tool::ControllerFlashing);
}

void PageSelection::openAdapterConnPage()
{
    emit GlobalSignals().GUI.ConnectButtonPressed();
}

void PageSelection::openTool(Tool tool)
{
    const QString name = toolName(tool);
    if (!isToolAvailable(tool)) {
        Log::info(QStringLiteral("%1 is not available in this version").arg(name));
        return;
    }
    GUISignalsContainer& gui = GlobalSignals().GUI;
    GlobalVariables().zero_children_window_open = false;
    if (tool == Tool::CalibratableParameters)
        emit gui.DisableDIDMenuAction(QStringLiteral("did"));
    else if (tool == Tool::Histogram)
        emit gui.DisableDIDMenuAction(QStringLiteral("histogram"));

    QWidget* window = toolWindow(tool);
    if (!window || !window->isVisible()) {
        const ToolWindowBuild built = buildToolWindow(tool);
        window = built.window;
        if (!window) {
            QString failure = QStringLiteral("unknown failure");
            if (built.failure == ToolWindowBuild::Failure::Threw)
                failure = built.what;
            else if (built.failure != ToolWindowBuild::Failure::ThrewUnknown)
                failure = QStringLiteral("no window was built");
            // Nothing opened: the lock-out and the window count go back to
            // what the open windows say.
            Log::error(QStringLiteral("When opening %1: %2").arg(name, failure));
            if (tool == Tool::CalibratableParameters || tool == Tool::Histogram)
                emit gui.DisableDIDMenuAction(QStringLiteral("all"));
            detectZeroWindowOpen(QString());
            return;
        }
        slotOf(tool) = window;
        TrackedWindows::add(window);
    }
    window->activateWindow();
    window->raise();
    if (window->windowState() == Qt::WindowMinimized)
        window->setWindowState(Qt::WindowNoState);
    emit gui.HideLandingPage();
}

void PageSelection::doNotShowWindow()
{
    QString failure;
    const QMetaObject::Connection c = connect(
        &m_settings, &UDSConfigSettings::writeFailed, this, [&failure](const QString& e) { failure = e; });
    m_settings.setNotShowLandingPage(doNotShowCheckbox->isChecked());
    disconnect(c);
    if (failure.isEmpty())
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvik Message"),
        QStringLiteral("The choice could not be saved: the settings file %1 could not be "
                       "written (%2). The file stays as it was.")
            .arg(m_settings.filePath(), failure),
        QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void PageSelection::disableDIDMenuAction(const QString& window_to_keep)
{
    if (window_to_keep == QLatin1String("did")) {
        histBtn->setEnabled(false);
    } else if (window_to_keep == QLatin1String("histogram")) {
        didBtn->setEnabled(false);
    } else if (window_to_keep == QLatin1String("all")) {
        didBtn->setEnabled(isToolAvailable(Tool::CalibratableParameters));
        histBtn->setEnabled(isToolAvailable(Tool::Histogram));
    }
}

bool PageSelection::detectZeroWindowOpen(const QString& closedWin)
{
    const QList<QWidget*> open = TrackedWindows::open();
    const bool zero = open.isEmpty();
    GlobalVariables().zero_children_window_open = zero;
    if (!closedWin.isEmpty())
        Log::debug(QStringLiteral("%1 closed; %2 tracked window(s) open").arg(closedWin).arg(open.size()));
    return zero;
}

void PageSelection::closeControlMainWindow(const QString& winName)
{
    if (winName.contains(QLatin1String("Security Access"))) {
        if (winName == QLatin1String("Security Access Close") && !controlMW->isVisible())
            emit GlobalSignals().GUI.ShowLandingPage();
        return;
    }
    // The window that reported is still inside its close handler, still
    // visible: count once its close has finished.
    if (m_decisionPending)
        return;
    m_decisionPending = true;
    QTimer::singleShot(0, this, [this, winName] {
        m_decisionPending = false;
        closeDecision(winName);
    });
}

void PageSelection::closeDecision(const QString& winName)
{
    if (!detectZeroWindowOpen(winName))
        return;
    QWidget* landing = window();
    if (m_settings.getNotShowLandingPage() && landing != this && landing->isHidden())
        landing->close();
    else
        emit GlobalSignals().GUI.ShowLandingPage();
}

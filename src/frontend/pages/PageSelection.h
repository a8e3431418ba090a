#pragma once

// The body of the landing page: a column of eight tiles that open the
// dashboards and tools, and the check box "Don't show this window next
// time". It builds and owns the one main window (hidden at first), opens
// the tool windows or brings an open one to the front, keeps the
// calibratable-parameters and run-time report tools from being open
// together, and after every tracked window's close decides whether the
// landing page comes back or the program ends.
//
// Windows are counted by identity (TrackedWindows), never by the name they
// report: a window is open while it exists and is visible. The count is
// taken once the reporting window's close has finished.
//
// A tool window comes from the tool-window registry (ToolWindows.h); a tool
// without a builder there is not available: its tile is disabled and its
// View-menu signal only logs that.

#include "shell/ToolWindows.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class Backend;
class ControlMainWindow;
class QCheckBox;
class QLabel;
class QSvgWidget;
class UDSConfigSettings;

// The landing body's own signal object, apart from the hub.
class PageSelectionSignals : public QObject {
    Q_OBJECT
public:
    explicit PageSelectionSignals(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // The body's new size: every tile fits its icon and title to it.
    void ResizeContent(int width, int height);
};

// One tile: an icon, a two-paragraph caption and an action run on a press.
class PageSelectionButton : public QFrame {
    Q_OBJECT
public:
    // `text` is the caption as rich text: the title paragraph with an inline
    // font size, then the description (see caption()).
    PageSelectionButton(const QString& text, const QString& icon_path, std::function<void()> function,
        QWidget* parent = nullptr);

    // The caption of a tile: the title in bold at `titlePx`, then the description.
    static QString caption(const QString& title, const QString& description, int titlePx);
    // `text` with the title's font size set to `titlePx`; nothing else changes.
    static QString withTitleSize(const QString& text, int titlePx);

    // The caption the tile was built with; never changes.
    const QString text;
    const QString iconPath;
    const std::function<void()> function;
    QSvgWidget* image;
    QLabel* textLabel;

public slots:
    // Fits the icon and the title's font to a body of `height` px; `width`
    // is not used.
    void resizeContent(int width, int height);

protected:
    // Runs the action on the press of any button, then the default handling.
    void mousePressEvent(QMouseEvent* event) override;
    // A disabled tile fades its icon as its caption takes the disabled colours.
    void changeEvent(QEvent* event) override;
};

class PageSelection : public QWidget {
    Q_OBJECT
public:
    static constexpr int ICON_SIZE = 70;
    static constexpr int MAX_ICON_SIZE = 100;
    static constexpr int EMPTY_SPACE_HEIGHT = 40;
    // The divisor of the resize rule (there are eight tiles).
    static constexpr int NUM_OF_BUTTONS = 10;
    static constexpr int DEFUALT_FONT_SIZE = 15;

    // The tool windows the body opens (all of the registry's but Login).
    using Tool = ToolWindow;
    using ToolWindowFactory = ToolWindowBuilder;

    // The registry's calls under the body's names: registerToolWindow,
    // isToolWindowAvailable, toolWindowName.
    static void setToolWindowFactory(Tool tool, ToolWindowFactory factory);
    static bool isToolAvailable(Tool tool);
    static QString toolName(Tool tool);

    // `parent` is the landing window. Builds the main window on the
    // program's settings store and bus side, or on `settings` (tests pass a
    // private one) and `backend`.
    explicit PageSelection(QWidget* parent);
    PageSelection(QWidget* parent, UDSConfigSettings& settings);
    PageSelection(QWidget* parent, UDSConfigSettings& settings, Backend& backend);
    ~PageSelection() override;

    // The tiles, top to bottom.
    PageSelectionButton* efanBtn;
    PageSelectionButton* btmsBtn;
    PageSelectionButton* generatorBtn;
    PageSelectionButton* didBtn;
    PageSelectionButton* histBtn;
    PageSelectionButton* dtcMonitorBtn;
    PageSelectionButton* flashingBtn;
    PageSelectionButton* adapterBtn;
    QCheckBox* doNotShowCheckbox;
    PageSelectionSignals* AllSignals;
    // The one main window; built hidden, never rebuilt.
    ControlMainWindow* controlMW;

    QList<PageSelectionButton*> tiles() const;
    // The window in the tool's slot of GlobalVariables().Pages, if any.
    static QWidget* toolWindow(Tool tool);

public slots:
    void openEFanPage();
    void openBTMSPage();
    void openJ1939GeneratorPage();
    void openCalibratableParamPage();
    void openHistogramPage();
    void openDTCMonitorPage();
    void openControllerFlashingPage();
    void openAdapterConnPage();
    // Saves the check box in `[View] not_show_landing_page` at once.
    void doNotShowWindow();
    // "did" disables the run-time tile, "histogram" the calibratable tile,
    // "all" enables both (when their tools are available).
    void disableDIDMenuAction(const QString& window_to_keep);
    // Counts the tracked windows that are open; sets and returns
    // `zero_children_window_open` (true: none is open). `closedWin` names
    // the window that reported, for the log.
    bool detectZeroWindowOpen(const QString& closedWin);
    // A window reported its close on CloseOneWindow.
    void closeControlMainWindow(const QString& winName);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void openTool(Tool tool);
    void closeDecision(const QString& winName);
    void enableToolTiles();

    UDSConfigSettings& m_settings;
    std::unique_ptr<ControlMainWindow> m_controlMW;
    bool m_decisionPending = false;
};

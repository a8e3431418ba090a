#pragma once

// The dashboard window: a stack of two pages (E-Fan at index 0, BTMS at
// index 1) under its menu bar and above its status bar. Building it brings
// up the live side of the program. It switches between its pages, records
// the current page in `View` and in the settings file, restores the units
// and fan page saved last time and saves the units whenever they change.
// Closing it only hides it; the landing body decides what follows.

#include <QMainWindow>
#include <QSize>
#include <QString>

#include <functional>

class AdapterWindow;
class BTMSManualModeGroupBox;
class BTMSPage;
class BTMSSignals;
class Backend;
class CANDataCapture;
class ECP_MCP_Window;
class EFanPage;
class UI_HarnelRooftop_Window;
class MainStatusBar;
class UserSessionControl;
class MainWindowMenuBar;
class MainWindowViews;
class QScrollArea;
class RP1210Handler;
class UDSConfigSettings;

class ControlMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Arguments of centerOnScreen.
    static constexpr int PRIMARY_SCREEN = 0;
    static constexpr int CURRENT_SCREEN = 1;
    // The page taken when the saved one names no page.
    static inline const QString DEFAULT_PAGE = QStringLiteral("efan");

    // Builds the window and everything it owns on the program's settings
    // store; it does not show itself.
    ControlMainWindow();
    // The same on the given settings store (tests pass a private one) and
    // bus side.
    explicit ControlMainWindow(UDSConfigSettings& settings, QWidget* parent = nullptr);
    ControlMainWindow(UDSConfigSettings& settings, QWidget* parent, Backend& backend);
    ~ControlMainWindow() override;

    MainWindowViews* mainWidget;
    // The E-Fan page at index 0 (`efanPage` as its own type) and the BTMS
    // page at index 1 (`btms` as its own type).
    QWidget* efan_page;
    EFanPage* efanPage;
    QWidget* btms_page;
    // The BTMS page (the same widget as btms_page), its decoder with the
    // message watchdog, and its manual-mode panel, whose stop frames go out
    // when the program stops.
    BTMSPage* btms = nullptr;
    BTMSSignals* btms_signals = nullptr;
    BTMSManualModeGroupBox* btms_manual = nullptr;
    MainWindowMenuBar* menu_bar;
    MainStatusBar* status;
    // The main adapter window: top-level, hidden until ConnectButtonPressed.
    AdapterWindow* deviceWindow = nullptr;
    // The status windows, hidden until their controllers are found.
    ECP_MCP_Window* ecp_mcp_window = nullptr;
    UI_HarnelRooftop_Window* HarnelRooftop_window = nullptr;
    // The bus side's CAN capture; the capture buttons start and stop it
    // through the hub. The window gives it its message boxes.
    CANDataCapture* can_capture;
    // The inactivity watchdog of a login with auto-logout; never shown.
    UserSessionControl* user_session;
    // The E-Fan J1939 handler: decoder, gauge time-outs, manual fan commands.
    RP1210Handler* rp1210;

public slots:
    // "efan" or "btms": shows that page, records it in `View` and in
    // `[View] system` and resizes the window to the page. The page already
    // current, or a name that is neither, changes nothing.
    void switchPage(const QString& name);
    void switchToEFan();
    void switchToBTMS();
    // Stores the unit choice in `[View] us_units` and writes the file.
    void SaveUnitPreference(bool us_units);
    // Opens the RS-232 fault-log download.
    void handleRS232Dialog();
    // Centres the window on the primary screen (PRIMARY_SCREEN) or on the
    // screen it is on (any other value).
    void centerOnScreen(int which_screen);

public:
    // The room the window may take on screen: the available area of the
    // screen it is on, unless another source is given (tests); an empty
    // function restores the screen's. The window fits itself again at once.
    void setAvailableArea(std::function<QSize()> area);
    // The page sits in this scroll area while the room is smaller than the
    // page needs; null until it first does. On a large screen the page stack
    // is the central widget itself.
    QScrollArea* pageScroll = nullptr;

protected:
    // Reports "Main Window" on CloseOneWindow, then hides.
    void closeEvent(QCloseEvent* event) override;
    // Hidden, the window takes manual mode off: no fan stays commanded
    // without its controls on screen. Shown again while connected, the
    // manual-mode boxes are offered again (unchecked).
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A failed write of the settings file is logged and shown to the user;
    // the old file stays.
    void reportWriteFailure(const QString& what, const QString& error);
    void resizeToPage();
    QSize availableArea() const;
    // The window size the current page asks for, menu and status bars
    // included, with the page stack as central widget.
    QSize pageWindowSize() const;
    void setPageScrolled(bool scrolled);

    std::function<QSize()> m_availableArea;

    UDSConfigSettings& m_settings;
    Backend& m_backend;
    // The last hide took manual mode off; the next show offers it again.
    bool m_manualOffByHide = false;
};

#pragma once

// The general menu bar of the shell: a File menu (restart, exit) and a
// Security Access menu (login, logout) with the rules that enable and
// disable the login entries as the connection comes and goes. Every bar
// answers the same hub signals, so the login entries of all windows look
// alike. LandingPageMenuBar places both menus; the landing window uses it.

#include <QMenuBar>
#include <QPointer>

#include <functional>

class QAction;
class QMenu;

class GeneralMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit GeneralMenuBar(QWidget* parent = nullptr);

    static inline const QString LOGIN_TOOLTIP = QStringLiteral("Security Access Login.");
    static inline const QString LOGIN_DISABLED_TOOLTIP
        = QStringLiteral("Please connect an adapter to login.");

    // "&File", placed on the bar.
    QMenu* File;
    // "&Security Access", not placed on the bar by this class.
    QMenu* SecurityAccess;
    QAction* RestartAction;
    QAction* ExitAction;
    QAction* login;
    QAction* logout;
    // The login window that Login opened last; empty once it is destroyed.
    QPointer<QWidget> authWindow;

public slots:
    // Ends a running login, then opens a new login window.
    void openDIDUserAuthentication();
    // Disabling also disables Logout and ends a running login.
    void disableLogin(bool disable);
    void disableLogout(bool disable);
    // Disables Logout, then shows the modal "Logged out successfully" box.
    void userLogout();
};

// The landing window's bar: "&File", then "&Security Access". Its About
// action opens the About dialog; it is placed on no menu.
class LandingPageMenuBar : public GeneralMenuBar {
    Q_OBJECT
public:
    LandingPageMenuBar();

    QAction* aboutAction;

public slots:
    // Shows the About dialog, modal.
    void displayAboutDialog();
};

// The modal information box "Tarvik Message" / "Logged out successfully",
// shown without a nested event loop; "Logged out successfully." is logged at
// INFO when it is dismissed. Returns the box (it deletes itself on close).
QWidget* showLoggedOutBox(QWidget* parent);

// A menu of the shell's bars: shows its entries' tooltips, zero padding.
QMenu* makeShellMenu(const QString& title, QWidget* parent);

// The Security Access entries that every bar shares: Login and Logout in
// `menu`, their hub signals, and the rules that enable them as the
// connection comes and goes. Each bar keeps its own tooltips.
namespace SecurityAccessMenu {

// Adds "Login" (calls `openLogin` when triggered) and "Logout" (disabled
// until a login; ends the login and calls `logoutDone`).
void addEntries(QMenu* menu, QObject* owner, const QString& loginTooltip, QAction** login, QAction** logout,
    const std::function<void()>& openLogin, const std::function<void()>& logoutDone);

// Ends a running login and opens a new login window; the window, or null.
QWidget* openLogin();

// Disabling also disables Logout and ends a running login.
void setLoginDisabled(
    QAction* login, bool disable, const QString& loginTooltip, const QString& disabledTooltip);

// Disables Logout, then shows the "Logged out successfully" box.
void logoutDone(QWidget* parent);

} // namespace SecurityAccessMenu

#pragma once

// The main window's menu bar: "&File", "&View", "&Security Access" and the
// "Tool Menu" entry on the bar itself. It opens no window: its entries emit
// hub signals that the landing body, the main window and the tools answer.
// Its login entries follow the same hub signals as the other bars.

#include <QMenuBar>
#include <QPointer>

class QAction;
class QMenu;

class MainWindowMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit MainWindowMenuBar(QWidget* parent = nullptr);

    static inline const QString LOGIN_TOOLTIP = QStringLiteral("Security Access Login.");
    static inline const QString LOGIN_DISABLED_TOOLTIP
        = QStringLiteral("Please connect a controller to login.");

    QMenu* file;
    QMenu* page; // shown as "&View"
    QMenu* security_access;

    // File
    QAction* downloadFaultLogAction;
    QAction* restartAction;
    QAction* exitAction;
    // View
    QAction* efanAction;
    QAction* btmsAction;
    QAction* generatorAction;
    QAction* calibratableParamsAction;
    QAction* histogramAction;
    QAction* dtcMonitorAction;
    QAction* controllerFlashingAction;
    QAction* ecpMcpStatusAction;
    QAction* rooftopStatusAction;
    // Security Access
    QAction* login;
    QAction* logout;
    // On the bar
    QAction* toolMenuAction;

    // The login window that Login opened last; empty once it is destroyed.
    QPointer<QWidget> did_auth;

public slots:
    // Ends a running login, then opens a new login window.
    void openDIDUserAuthentication();
    // Disabling also disables Logout and ends a running login.
    void disableLogin(bool disable);
    void disableLogout(bool disable);
    // Disables Logout, then shows the modal "Logged out successfully" box.
    void userLogout();
    // "did" disables the run-time reports entry, "histogram" the
    // calibratable-parameters entry, "all" enables both; other texts change
    // nothing.
    void disableDIDMenuAction(const QString& window_to_keep);
};

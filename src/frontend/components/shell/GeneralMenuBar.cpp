#include "shell/GeneralMenuBar.h"

#include "Log.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "tools/GeneratorAboutDialog.h"
#include "tools/LoginWindowFactory.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include <exception>

QMenu* makeShellMenu(const QString& title, QWidget* parent)
{
    auto* menu = new QMenu(title, parent);
    menu->setToolTipsVisible(true);
    menu->setStyleSheet(QStringLiteral("padding: 0px;"));
    return menu;
}

QWidget* showLoggedOutBox(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tarvik Message"),
        QStringLiteral("Logged out successfully"), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(
        box, &QDialog::finished, box, [] { Log::info(QStringLiteral("Logged out successfully.")); });
    box->show();
    return box;
}

GeneralMenuBar::GeneralMenuBar(QWidget* parent)
    : QMenuBar(parent)
    , File(makeShellMenu(QStringLiteral("&File"), this))
    , SecurityAccess(makeShellMenu(QStringLiteral("&Security Access"), this))
{
    setStyleSheet(QStringLiteral("font-size: 15px; padding: 8px 5px 8px 5px; background-color: lightgrey; "
                                 "border-bottom: 1px solid rgba(170, 170, 170, 0.8); "
                                 "border-right: 1px solid rgba(170, 170, 170, 0.8);"));
    setMaximumHeight(40);
    addMenu(File);

    GlobalSignalsContainer& hub = GlobalSignals();

    RestartAction = File->addAction(QStringLiteral("Restart/Reset"));
    RestartAction->setToolTip(QStringLiteral("Restart ") + appname);
    connect(RestartAction, &QAction::triggered, this, [&hub] { emit hub.RestartApplication(); });

    ExitAction = File->addAction(QStringLiteral("Exit"));
    ExitAction->setToolTip(QStringLiteral("Exit the software"));
    ExitAction->setShortcuts(QKeySequence::Close);
    connect(ExitAction, &QAction::triggered, this, [&hub] { emit hub.ExitApplication(); });

    SecurityAccessMenu::addEntries(
        SecurityAccess, this, LOGIN_TOOLTIP, &login, &logout, [this] { openDIDUserAuthentication(); },
        [this] { userLogout(); });

    connect(&hub.GUI, &GUISignalsContainer::DisableLoginMenuAction, this, &GeneralMenuBar::disableLogin);
    connect(&hub.GUI, &GUISignalsContainer::DisableLogoutMenuAction, this, &GeneralMenuBar::disableLogout);
}

void GeneralMenuBar::openDIDUserAuthentication()
{
    if (QWidget* window = SecurityAccessMenu::openLogin())
        authWindow = window;
}

void GeneralMenuBar::disableLogin(bool disable)
{
    SecurityAccessMenu::setLoginDisabled(login, disable, LOGIN_TOOLTIP, LOGIN_DISABLED_TOOLTIP);
}

void GeneralMenuBar::disableLogout(bool disable)
{
    logout->setEnabled(!disable);
}

void GeneralMenuBar::userLogout()
{
    SecurityAccessMenu::logoutDone(window());
}

namespace SecurityAccessMenu {

void addEntries(QMenu* menu, QObject* owner, const QString& loginTooltip, QAction** login, QAction** logout,
    const std::function<void()>& openLogin, const std::function<void()>& logoutDone)
{
    *login = menu->addAction(QStringLiteral("Login"));
    (*login)->setToolTip(loginTooltip);
    QObject::connect(*login, &QAction::triggered, owner, [openLogin] { openLogin(); });
    *logout = menu->addAction(QStringLiteral("Logout"));
    (*logout)->setToolTip(QStringLiteral("Security Access Logout."));
    (*logout)->setEnabled(false);
    QObject::connect(*logout, &QAction::triggered, owner, [logoutDone] {
        emit GlobalSignals().GUI.StopDIDAuthentication();
        logoutDone();
    });
}

QWidget* openLogin()
{
    emit GlobalSignals().GUI.StopDIDAuthentication();
    return openLoginWindow();
}

void setLoginDisabled(
    QAction* login, bool disable, const QString& loginTooltip, const QString& disabledTooltip)
{
    login->setEnabled(!disable);
    if (disable) {
        login->setToolTip(disabledTooltip);
        emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
        emit GlobalSignals().GUI.StopDIDAuthentication();
    } else {
        login->setToolTip(loginTooltip);
    }
}

void logoutDone(QWidget* parent)
{
    emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
    showLoggedOutBox(parent);
}

} // namespace SecurityAccessMenu

LandingPageMenuBar::LandingPageMenuBar()
    : GeneralMenuBar(nullptr)
    , aboutAction(new QAction(QStringLiteral("About"), this))
{
    addMenu(SecurityAccess);
    aboutAction->setStatusTip(QStringLiteral("View software information."));
    aboutAction->setShortcuts(QKeySequence::WhatsThis);
    connect(aboutAction, &QAction::triggered, this, &LandingPageMenuBar::displayAboutDialog);
}

void LandingPageMenuBar::displayAboutDialog()
{
    try {
        auto* dialog = new GeneratorAboutDialog(window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(true);
        dialog->show();
    } catch (const std::exception& e) {
        Log::error(QStringLiteral("When opening the About dialog: ") + QString::fromLocal8Bit(e.what()));
    }
}

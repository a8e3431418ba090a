#pragma once

// How the menu bars open the Security Access login window: the login
// entry of the tool-window registry (ToolWindows.h), under its own names.
//
// The factory builds the login window with its default arguments
// (diagnostic session 3, no open signal); the window shows itself. It may
// throw: the menu bars log the failure and stay usable. The login tools
// install theirs at start-up with one call:
//     setLoginWindowFactory([] { return new TarvikUserAuthentication(); });
// Until one is installed, Login reports in the log that no login window is
// available.

#include <QWidget>

#include <functional>

using LoginWindowFactory = std::function<QWidget*()>;

// registerToolWindow(ToolWindow::Login, factory); an empty one removes it.
// GUI thread only.
void setLoginWindowFactory(LoginWindowFactory factory);

// Builds a login window with the installed factory. Returns nullptr and
// logs "When opening DID Authentication window: <reason>" at ERROR when
// there is no factory or it fails.
QWidget* openLoginWindow();

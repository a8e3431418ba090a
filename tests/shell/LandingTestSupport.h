#pragma once

// Helpers of the landing-page tests: a fixture that builds the landing
// window on a private settings file with a recorded exit instead of the
// process's end, a recorder of the hub signals of the shutdown and the
// window tracking, and a stand-in tool window that reports its close like
// the tool windows do.

#include "ControlMainWindow.h"
#include "LandingPageWindow.h"
#include "MainWindowTestSupport.h"
#include "PageSelection.h"
#include "bus/CANDataCapture.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace landingtest {

// Records hub signals by name, in the order they arrive.
class ShutdownRecorder : public QObject {
public:
    ShutdownRecorder()
    {
        GlobalSignalsContainer& hub = GlobalSignals();
        using G = GUISignalsContainer;
        using R = RP1210SignalsContainer;
        add(&hub.RP1210, &R::StopCANCapture, "StopCANCapture");
        add(&hub.GUI, &G::StopDIDAuthentication, "StopDIDAuthentication");
        add(&hub, &GlobalSignalsContainer::KillThreads, "KillThreads");
        add(&hub.RP1210, &R::DisconnectAdapter, "DisconnectAdapter");
        add(&hub.GUI, &G::ShowLandingPage, "ShowLandingPage");
        add(&hub.GUI, &G::HideLandingPage, "HideLandingPage");
        add(&hub.GUI, &G::ConnectButtonPressed, "ConnectButtonPressed");
        connect(&hub.GUI, &G::DisableDIDMenuAction, this,
            [this](const QString& v) { names << QStringLiteral("DisableDIDMenuAction(%1)").arg(v); });
    }

    void note(const QString& name) { names << name; }
    int count(const QString& name) const { return names.count(name); }

    QStringList names;

private:
    template <typename Sender> void add(Sender* sender, void (Sender::*signal)(), const char* name)
    {
        const QString n = QString::fromLatin1(name);
        connect(sender, signal, this, [this, n] { names << n; });
    }
};

// A tool window as the tools build them: it shows itself when built and
// reports its own close by name.
class FakeToolWindow : public QWidget {
public:
    explicit FakeToolWindow(const QString& name, bool refuseClose = false)
        : m_name(name)
        , m_refuse(refuseClose)
    {
        setWindowTitle(name);
        resize(300, 200);
        show();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        emit GlobalSignals().GUI.CloseOneWindow(m_name);
        if (m_refuse)
            event->ignore();
        else
            QWidget::closeEvent(event);
    }

private:
    QString m_name;
    bool m_refuse;
};

using Tool = PageSelection::Tool;

class LandingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        PageVariables& pages = GlobalVariables().Pages;
        pages = PageVariables();
        GlobalVariables().zero_children_window_open = true;
    }

    void TearDown() override
    {
        mainwindowtest::closeMessageBoxes();
        landing.reset();
        for (Tool t : { Tool::J1939Generator, Tool::CalibratableParameters, Tool::Histogram, Tool::DTCMonitor,
                 Tool::ControllerFlashing })
            PageSelection::setToolWindowFactory(t, {});
        qDeleteAll(toolWindows);
        toolWindows.clear();
        QCoreApplication::processEvents();
    }

    // The landing window on the private settings file, with the landing
    // page switched on or off; its capture writes into the test's folder
    // and asks nothing.
    void build(bool notShowLandingPage = false)
    {
        files.settings->setNotShowLandingPage(notShowLandingPage);
        GlobalVariables().zero_children_window_open = !notShowLandingPage;
        backend().start(); // as the start-up does before the windows
        landing = std::make_unique<LandingPageWindow>(*files.settings);
        landing->exitProcess = [this](int code) {
            exits << code;
            recorder.note(QStringLiteral("exit(%1)").arg(code));
        };
        CANDataCapture* capture = main()->can_capture;
        capture->setFolder(files.dir.filePath(QStringLiteral("traces")));
        capture->setUi({});
        QObject::connect(capture, &CANDataCapture::traceSaved, &recorder,
            [this](const QString&) { recorder.note(QStringLiteral("traceSaved")); });
    }

    PageSelection* body() const { return landing->pageSelectionBtn; }
    ControlMainWindow* main() const { return landing->pageSelectionBtn->controlMW; }

    // Installs a factory for `tool` that builds stand-in windows with the
    // tool's name; `built` counts them.
    void installTool(Tool tool, bool refuseClose = false)
    {
        PageSelection::setToolWindowFactory(tool, [this, tool, refuseClose] {
            ++built[int(tool)];
            auto* w = new FakeToolWindow(PageSelection::toolName(tool), refuseClose);
            toolWindows << w;
            return w;
        });
    }

    // Lets queued work (the close decision) run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    mainwindowtest::PrivateFiles files;
    ShutdownRecorder recorder;
    std::unique_ptr<LandingPageWindow> landing;
    QList<int> exits;
    QList<QWidget*> toolWindows;
    int built[5] = { 0, 0, 0, 0, 0 };
};

} // namespace landingtest

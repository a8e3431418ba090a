#pragma once

// Helpers of the main-window tests: a recorder of hub signals in emission
// order, a private settings file and log file, and file readers.

#include "IniFile.h"
#include "Log.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace mainwindowtest {

// Records the hub signals that the menus and the main window emit, as
// "Name" or "Name(argument)", in the order they arrive.
class HubRecorder : public QObject {
public:
    HubRecorder()
    {
        GlobalSignalsContainer& hub = GlobalSignals();
        GUISignalsContainer& gui = hub.GUI;
        using G = GUISignalsContainer;
        add(&hub, &GlobalSignalsContainer::RestartApplication, "RestartApplication");
        add(&hub, &GlobalSignalsContainer::ExitApplication, "ExitApplication");
        add(&gui, &G::SwitchToEFan, "SwitchToEFan");
        add(&gui, &G::SwitchToBTMS, "SwitchToBTMS");
        add(&gui, &G::OpenJ1939Generator, "OpenJ1939Generator");
        add(&gui, &G::UpdateLastActivityTime, "UpdateLastActivityTime");
        add(&gui, &G::OpenCalibratableParams, "OpenCalibratableParams");
        add(&gui, &G::OpenHistogram, "OpenHistogram");
        add(&gui, &G::OpenDTCMonitor, "OpenDTCMonitor");
        add(&gui, &G::OpenControllerFlashing, "OpenControllerFlashing");
        add(&gui, &G::OpenECPMCPStatus, "OpenECPMCPStatus");
        add(&gui, &G::OpenRooftopStatus, "OpenRooftopStatus");
        add(&gui, &G::StopDIDAuthentication, "StopDIDAuthentication");
        add(&gui, &G::ShowLandingPage, "ShowLandingPage");
        add(&gui, &G::DownloadButtonPressed, "DownloadButtonPressed");
        add(&hub.RP1210, &RP1210SignalsContainer::UpdateCANCaptureBtn, "UpdateCANCaptureBtn");
        connect(&gui, &G::DisableLogoutMenuAction, this, [this](bool v) {
            names << QStringLiteral("DisableLogoutMenuAction(%1)").arg(v ? "true" : "false");
        });
        connect(&gui, &G::UnitsSelected, this,
            [this](bool v) { names << QStringLiteral("UnitsSelected(%1)").arg(v ? "true" : "false"); });
        connect(&gui, &G::FanPageSelected, this,
            [this](int v) { names << QStringLiteral("FanPageSelected(%1)").arg(v); });
        connect(&gui, &G::CloseOneWindow, this,
            [this](const QString& v) { names << QStringLiteral("CloseOneWindow(%1)").arg(v); });
    }

    QStringList names;

private:
    template <typename Sender> void add(Sender* sender, void (Sender::*signal)(), const char* name)
    {
        const QString n = QString::fromLatin1(name);
        connect(sender, signal, this, [this, n] { names << n; });
    }
};

// A settings store and a log file of the test's own, in a temporary folder.
class PrivateFiles {
public:
    PrivateFiles()
    {
        QString error;
        Log::openFile(dir.filePath(QStringLiteral("test.log")), Log::kMaxBytes, Log::kBackups, &error);
        settings = std::make_unique<UDSConfigSettings>(dir.filePath(QStringLiteral("uds_config.ini")));
    }
    ~PrivateFiles() { Log::closeFile(); }

    // The text of a key as the settings file holds it now.
    std::optional<QString> fileValue(const QString& section, const QString& key) const
    {
        const IniReadResult r = IniDocument::readFile(settings->filePath());
        if (r.status != IniReadResult::Status::Ok)
            return std::nullopt;
        return r.document->value(section, key);
    }

    QString logText() const
    {
        return QString::fromUtf8(testsupport::readFile(dir.filePath(QStringLiteral("test.log"))));
    }

    QTemporaryDir dir;
    std::unique_ptr<UDSConfigSettings> settings;
};

// Visible message boxes, newest last.
inline QList<QMessageBox*> visibleMessageBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

// Closes and deletes every visible message box.
inline void closeMessageBoxes()
{
    for (QMessageBox* box : visibleMessageBoxes())
        box->done(QMessageBox::Ok);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace mainwindowtest

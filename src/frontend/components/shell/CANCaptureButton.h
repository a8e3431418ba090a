#pragma once

// "Start CAN Capture": a toggle button, disabled when built. A click that
// turns it on shows "Recording..." and emits StartCANCapture, one that turns
// it off shows "Start CAN Capture" and emits StopCANCapture (group RP1210).
// UpdateCANCaptureBtn makes it show the shared capture state without
// emitting. EnableCANDownload enables it unless no adapter driver of any kind
// is available; DisableCANDownload disables it and keeps its toggle and
// text, so a running capture is not stopped.

#include "shell/IconTextButton.h"

#include <functional>

class CANCaptureButton : public IconTextButton {
    Q_OBJECT

public:
    static inline const QString START_TEXT = QStringLiteral("Start CAN Capture");
    static inline const QString RECORDING_TEXT = QStringLiteral("Recording...");

    explicit CANCaptureButton(QWidget* parent = nullptr);

    // Whether any adapter driver is available. The default holds when an
    // RP1210 vendor is listed, the Kvaser driver is installed, the adapter
    // type in use is Kvaser or Vector (their connect, which EnableCANDownload
    // follows, proves the driver loads), or the Vector XL library loads.
    static bool anyAdapterDriverAvailable();
    // Replaces the check (the start-up or tests); an empty one restores the default.
    static void setAdapterDriverCheck(std::function<bool()> check);

public slots:
    void handleClick(bool checked);
    void checkCurrentState();
    void enableDownload();
    void disableDownload();
};

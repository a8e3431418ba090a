#pragma once

// "Connect Adapter": a click emits ConnectButtonPressed (group GUI), which
// shows the adapter selection window; DisableUserConnect and
// EnableUserConnect disable and enable it. Enabled when built.
//
// Gated as the capture button is: DisableUserConnect disables it only when
// no adapter driver of any kind is there (no RP1210 vendor, no Kvaser or
// Vector driver); a good connect (EnableCANDownload) enables it.

#include "shell/IconTextButton.h"

class AdapterConnectButton : public IconTextButton {
    Q_OBJECT

public:
    explicit AdapterConnectButton(QWidget* parent = nullptr);

public slots:
    void disableConnect();
    void enableConnect() { setEnabled(true); }
};

#pragma once

// "Connect Adapter": a click emits ConnectButtonPressed (group GUI), which
// shows the adapter selection window; DisableUserConnect and
// EnableUserConnect disable and enable it. Enabled when built.

#include "IconTextButton.h"

class AdapterConnectButton : public IconTextButton {
    Q_OBJECT

public:
    explicit AdapterConnectButton(QWidget* parent = nullptr);

public slots:
    void disableConnect() { setEnabled(false); }
    void enableConnect() { setEnabled(true); }
};

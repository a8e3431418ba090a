#include "shell/AdapterConnectButton.h"

#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "shell/CANCaptureButton.h"

AdapterConnectButton::AdapterConnectButton(QWidget* parent)
    : IconTextButton(ADAPTER_CONNECTION_ICON(), QStringLiteral("Connect Adapter"), parent)
{
    connect(this, &QPushButton::clicked, this, [] { emit GlobalSignals().GUI.ConnectButtonPressed(); });
    connect(&GlobalSignals().GUI, &GUISignalsContainer::DisableUserConnect, this,
        &AdapterConnectButton::disableConnect);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::EnableUserConnect, this,
        &AdapterConnectButton::enableConnect);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::EnableCANDownload, this,
        &AdapterConnectButton::enableConnect);
}

void AdapterConnectButton::disableConnect()
{
    if (!CANCaptureButton::anyAdapterDriverAvailable())
        setEnabled(false);
}

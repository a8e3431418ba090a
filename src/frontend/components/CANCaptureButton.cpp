#include "CANCaptureButton.h"

#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "KvaserDriverCheck.h"
#include "ProgramPaths.h"
#include "RP1210Support.h"
#include "VectorBus.h"

namespace {
std::function<bool()>& driverCheck()
{
    static std::function<bool()> check;
    return check;
}
} // namespace

CANCaptureButton::CANCaptureButton(QWidget* parent)
    : IconTextButton(CAN_DUMP_ICON(), START_TEXT, parent)
{
    setCheckable(true);
    setEnabled(false);
    connect(this, &QPushButton::clicked, this, &CANCaptureButton::handleClick);
    connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::UpdateCANCaptureBtn, this,
        &CANCaptureButton::checkCurrentState);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::EnableCANDownload, this,
        &CANCaptureButton::enableDownload);
    connect(&GlobalSignals().GUI, &GUISignalsContainer::DisableCANDownload, this,
        &CANCaptureButton::disableDownload);
}

bool CANCaptureButton::anyAdapterDriverAvailable()
{
    if (driverCheck())
        return driverCheck()();
    if (!GlobalSignals().rp121032_missing)
        return true;
    if (is_KVASER_DRIVER_INSTALLED())
        return true;
    const QString type = GlobalVariables().adapterType();
    if (type == CLIENT_NAMES::KVASER || type == CLIENT_NAMES::VECTOR)
        return true;
    // A PC with only the Vector driver: the start-up's choice falls back to
    // RP1210, yet the Vector tab can connect.
    return VectorBus::driverPresence() == VectorBus::Presence::Present;
}

void CANCaptureButton::setAdapterDriverCheck(std::function<bool()> check)
{
    driverCheck() = std::move(check);
}

void CANCaptureButton::handleClick(bool checked)
{
    if (checked) {
        setLabelText(RECORDING_TEXT);
        emit GlobalSignals().RP1210.StartCANCapture();
    } else {
        setLabelText(START_TEXT);
        emit GlobalSignals().RP1210.StopCANCapture();
    }
}

void CANCaptureButton::checkCurrentState()
{
    const bool capturing = GlobalVariables().can_capturing.load();
    setLabelText(capturing ? RECORDING_TEXT : START_TEXT);
    setChecked(capturing);
}

void CANCaptureButton::enableDownload()
{
    if (anyAdapterDriverAvailable())
        setEnabled(true);
}

void CANCaptureButton::disableDownload()
{
    setEnabled(false);
}

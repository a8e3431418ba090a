#include "shell/CANCaptureButton.h"

#include "adapters/AdapterFactory.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"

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
    return AdapterFactory::anyDriverAvailable(GlobalSignals().rp121032_missing);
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

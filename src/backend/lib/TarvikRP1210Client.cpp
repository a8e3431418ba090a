#include "TarvikRP1210Client.h"

#include "DebugPrinting.h"
#include "GlobalSignals.h"
#include "RP1210Messages.h"
#include "StatusBarMessages.h"
#include "UDSConfigSettings.h"

namespace {
const DebugPrinting debug_print(true);
}

TarvikRP1210Client::TarvikRP1210Client(bool read_config)
    : RP1210Client()
{
    if (read_config)
        readConfig();
}

TarvikRP1210Client::TarvikRP1210Client(const QString& iniFolder, const QString& libraryFolder, bool read_config)
    : RP1210Client(iniFolder, libraryFolder)
{
    if (read_config)
        readConfig();
}

void TarvikRP1210Client::readConfig()
{
    uds_config().readFromFile();
    const QString lastDll = uds_config().getLastDLL();
    const QList<RP1210::Vendor> list = vendors();
    int vendor = 0;
    for (int i = 0; i < list.size(); ++i) {
        if (!lastDll.isEmpty() && list[i].apiName == lastDll) {
            vendor = i;
            break;
        }
    }
    const int device = uds_config().getLastDevice();
    if (list.isEmpty()) {
        setDeviceIndex(0);
        return;
    }
    if (!setVendorIndex(vendor) || !setDeviceIndex(device < 0 ? 0 : device)) {
        setVendorIndex(0);
        setDeviceIndex(0);
        debug_print.error(QStringLiteral("In TarvikRP1210Client.readConfig: cannot select vendor %1, device %2")
                              .arg(vendor)
                              .arg(device));
        emit GlobalSignals().StatusBarUpdate(StatusBarMessages().PLEASE_SELECT_DEVICE);
    }
}

double TarvikRP1210Client::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data)
{
    QString error;
    const std::optional<QByteArray> message
        = RP1210::toJ1939Message(pgn, pri, sa, da, data, RP1210::HowToSend::RtsCts, &error);
    if (!message) {
        debug_print.error(QStringLiteral("In TarvikRP1210Client.tx: %1").arg(error));
        return -3.5;
    }
    const RP1210CallResult result = send(*message);
    int code = result.ok() ? result.value : result.error;
    if (code >= 32768)
        code -= 65536;
    return code;
}

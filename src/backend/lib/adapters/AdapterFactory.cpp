#include "adapters/AdapterFactory.h"

#include "KvaserDriverCheck.h"
#include "VectorBus.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

namespace AdapterFactory {

QString nameOf(AdapterType type)
{
    switch (type) {
    case AdapterType::RP1210:
        return CLIENT_NAMES::RP1210;
    case AdapterType::Kvaser:
        return CLIENT_NAMES::KVASER;
    case AdapterType::Vector:
        return CLIENT_NAMES::VECTOR;
    }
    return QString();
}

std::optional<AdapterType> typeNamed(const QString& name, Qt::CaseSensitivity cs)
{
    for (AdapterType type : { AdapterType::RP1210, AdapterType::Kvaser, AdapterType::Vector }) {
        if (name.compare(nameOf(type), cs) == 0)
            return type;
    }
    return std::nullopt;
}

std::unique_ptr<CANAdapter> create(AdapterType type)
{
    switch (type) {
    case AdapterType::RP1210:
        return std::make_unique<TarvikRP1210Client>();
    case AdapterType::Kvaser: {
        // Without the driver the Kvaser library is never loaded.
        if (!is_KVASER_DRIVER_INSTALLED())
            return nullptr;
        QString error;
        std::unique_ptr<TarvikKvaserClient> kvaser
            = TarvikKvaserClient::create(KVASER_CANLIB_FOLDER(), &error);
        if (!kvaser)
            markKvaserDriverNotLoadable(error);
        return kvaser;
    }
    case AdapterType::Vector:
        return std::make_unique<TarvikVectorClient>();
    }
    return nullptr;
}

bool kvaserDriverInstalled()
{
    return is_KVASER_DRIVER_INSTALLED();
}

bool vectorDriverPresent()
{
    return VectorBus::driverPresence() == VectorBus::Presence::Present;
}

bool anyDriverAvailable(bool rp1210Missing)
{
    if (!rp1210Missing)
        return true;
    if (kvaserDriverInstalled())
        return true;
    const std::optional<AdapterType> type = typeNamed(GlobalVariables().adapterType());
    if (type == AdapterType::Kvaser || type == AdapterType::Vector)
        return true;
    // A PC with only the Vector driver: the start-up's choice falls back to
    // RP1210, yet the Vector tab can connect.
    return vectorDriverPresent();
}

QString resultText(AdapterType type, double code)
{
    switch (type) {
    case AdapterType::RP1210:
        return TarvikRP1210Client::resultTextOf(code);
    case AdapterType::Kvaser:
        return TarvikKvaserClient::resultTextOf(code);
    case AdapterType::Vector:
        return TarvikVectorClient::resultTextOf(code);
    }
    return QStringLiteral("UNKNOWN ADAPTER TYPE");
}

QString generatorAdapterType(UDSConfigSettings& settings)
{
    if (!kvaserDriverInstalled()) {
        settings.setLastAdapterType_generator(CLIENT_NAMES::RP1210);
        return CLIENT_NAMES::RP1210;
    }
    return settings.getLastAdapterType_generator();
}

bool generatorAutoConnect(const UDSConfigSettings& settings)
{
    const std::optional<AdapterType> type = typeNamed(settings.getLastAdapterType_generator());
    if (!type)
        return false;
    switch (*type) {
    case AdapterType::RP1210:
        return settings.getAutoConnect_generator();
    case AdapterType::Kvaser:
        return settings.getKvaserAutoConnect_generator();
    case AdapterType::Vector:
        return settings.getVectorAutoConnect_generator();
    }
    return false;
}

TarvikRP1210Client& rp1210Of(CANClient& client)
{
    return dynamic_cast<TarvikRP1210Client&>(*client.adapter(AdapterType::RP1210));
}

TarvikKvaserClient* kvaserOf(CANClient& client)
{
    return dynamic_cast<TarvikKvaserClient*>(client.adapter(AdapterType::Kvaser));
}

TarvikVectorClient& vectorOf(CANClient& client)
{
    return dynamic_cast<TarvikVectorClient&>(*client.adapter(AdapterType::Vector));
}

} // namespace AdapterFactory

#pragma once

// The one place that names and builds adapters. It maps the adapter-type
// names of the settings ("RP1210", "Kvaser", "Vector") to their kinds and
// back, builds the client of a kind behind the adapter interface, and
// answers what depends on the kind alone: whether a kind's driver is there,
// the text of a result code, the generator's saved type and auto-connect.
// Everything else speaks to an adapter through CANAdapter.

#include "adapters/CANAdapter.h"

#include <QString>

#include <memory>
#include <optional>

class CANClient;
class TarvikKvaserClient;
class TarvikRP1210Client;
class TarvikVectorClient;
class UDSConfigSettings;

namespace AdapterFactory {

// The settings' name of a kind.
QString nameOf(AdapterType type);
// The kind of a saved name, compared exactly or without regard to case;
// nothing for a name that is none of the three.
std::optional<AdapterType> typeNamed(const QString& name, Qt::CaseSensitivity cs = Qt::CaseSensitive);

// The client of `type`; null when its driver cannot be used (the Kvaser
// client without an installed and loadable CANlib, which is then marked
// not installed).
std::unique_ptr<CANAdapter> create(AdapterType type);

// Whether the Kvaser driver is installed (checked once, at the first call).
bool kvaserDriverInstalled();
// Whether the Vector XL library can be loaded.
bool vectorDriverPresent();
// Whether any adapter driver is there: an RP1210 vendor list (unless
// `rp1210Missing`), the Kvaser driver, a Kvaser or Vector main choice, or
// the Vector library.
bool anyDriverAvailable(bool rp1210Missing);

// The text of a result code as a kind names it ("NO_ERRORS" for a success),
// also for a kind not built here.
QString resultText(AdapterType type, double code);

// The generator's adapter-type name, from `settings` as they are: without
// the Kvaser driver "RP1210", which is then saved as the generator's type.
QString generatorAdapterType(UDSConfigSettings& settings);
// The auto-connect setting of the generator's saved type; off for a type
// that is none of the three.
bool generatorAutoConnect(const UDSConfigSettings& settings);

// The clients of a CAN client by their own types, for the code that sets
// them up (and tests); null when that kind is not built.
TarvikRP1210Client& rp1210Of(CANClient& client);
TarvikKvaserClient* kvaserOf(CANClient& client);
TarvikVectorClient& vectorOf(CANClient& client);

} // namespace AdapterFactory

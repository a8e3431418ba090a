#pragma once

// The diagnostic monitor's bus side: how the DTC fields of a DM1 or DM2
// become table texts, the node names, FMI texts and fault texts that name
// them, the row identifiers of the Active and Previously Active tables, and
// the bytes of every message the monitor sends (J1939 requests for DM1,
// DM2, DM3 and DM11, and the DM22 individual clear).
//
// The FMI and node-name tables are read once, when the monitor module is
// loaded at start (loadDTCMonitorModule); the two fault files are looked up
// at every DTC and count from the next message after an edit.

#include "J1939Message.h"
#include "adapters/AdapterResult.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace dtc {

inline constexpr quint32 DM1_PGN = 0xFECA;
inline constexpr quint32 DM2_PGN = 0xFECB;
inline constexpr quint32 DM3_PGN = 0xFECC;
inline constexpr quint32 DM11_PGN = 0xFED3;
inline constexpr quint32 DM22_PGN = 0xC300;
inline constexpr quint32 DM_REQUEST_PGN = 0xEA00;
inline constexpr quint32 DM_RESPONSE_PGN = 0xE8FF;
// A DM22 reply to the tool's address, as a record carries its group.
inline constexpr quint32 DM22_TO_TOOL_PGN = 0xC3F9;
inline constexpr int DM_PRIORITY = 6;
inline constexpr quint8 GLOBAL_ADDRESS = 0xFF;

// DM22 control bytes (SAE J1939-73).
inline constexpr quint8 DM22_CLEAR_PREVIOUSLY_ACTIVE = 0x01;
inline constexpr quint8 DM22_PREVIOUSLY_ACTIVE_ACK = 0x02;
inline constexpr quint8 DM22_PREVIOUSLY_ACTIVE_NACK = 0x03;
inline constexpr quint8 DM22_CLEAR_ACTIVE = 0x11;
inline constexpr quint8 DM22_ACTIVE_ACK = 0x12;
inline constexpr quint8 DM22_ACTIVE_NACK = 0x13;

// How long a requester waits for the answer to a request (J1939-21).
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT { 1250 };

} // namespace dtc

// The flat text tables: key -> text, with the keys in file order.
struct OrderedTextTable {
    QHash<QString, QString> values;
    QStringList keys;
    bool isEmpty() const { return values.isEmpty(); }
};

// FMI as decimal text -> description.
OrderedTextTable parseFMIGuidance(const QString& path);
// Description -> FMI as decimal text; the later of two equal texts wins.
OrderedTextTable parseFMIGuidanceDesc(const QString& path);
// Address as upper-case hexadecimal without leading zeros -> node name.
OrderedTextTable parseSourceAddressName(const QString& path);

// The module's tables, held for the run. Loaded from the data folder by
// loadDTCMonitorModule; tests load them from another folder.
const OrderedTextTable& FMI_DESCRIPTION();
const OrderedTextTable& DESCRIPTION_FMI();
const OrderedTextTable& SOURCE_ADDRESS_NAME();
// Reads the three tables from `dataDir` (default: the program's data
// folder), builds the DM22 reply router's signal object and registers its
// router on the main client. Called once at start; a second call only
// reloads the tables.
void loadDTCMonitorModule(const QString& dataDir = QString());
// Only the three tables.
void loadDTCMonitorTables(const QString& dataDir = QString());

// The fault texts, looked up anew for each DTC (an edited file counts from
// the next look-up on). Empty when the file, the entry or a key is missing.
// `dataDir` defaults to the program's data folder.
QString translateEFanSPN(quint32 spn, quint32 fmi, const QString& dataDir = QString());
QString translateBTMSSPN(quint32 spn, quint32 fmi, const QString& dataDir = QString());

// One decoded DTC field.
struct DecodedDTC {
    quint32 spn = 0;
    quint8 fmi = 0;
    bool cm = false; // conversion method bit, shown nowhere
    quint8 oc = 0;
    QString spnText; // "0x7F3F4"; "0x0" stands for no DTC
    QString fmiText; // the FMI's description, or "0x1F" without one
    QString ocText; // decimal
    QString description; // may be empty and hold line breaks
    bool isNoDTC() const { return spn == 0; }
};

// "0x" and the SPN in upper-case hexadecimal without leading zeros.
QString spnText(quint32 spn);
// The FMI's description when the table has it, else "0x" and upper-case hex.
QString fmiText(quint8 fmi);

// The fault text for a node's system: "E-Fan" the E-Fan table, "BTMS" the
// BTMS table, any other system (the empty one included) none.
QString describeDTC(const QString& system, quint32 spn, quint8 fmi);
// The system of a source address as the connection loop recorded it; an
// address it never recorded counts as "E-Fan".
QString systemOf(int address);

// One 4-byte DTC field (fewer bytes decode as nothing: an empty optional).
std::optional<DecodedDTC> parseDTCMessage(const QString& system, const QByteArray& value);
// The DTC fields of DM1 or DM2 data: the two lamp bytes dropped, then
// every whole 4-byte field in message order; a shorter remainder is ignored.
std::vector<DecodedDTC> splitDTCs(const QString& system, const QByteArray& data);

// Address as upper-case hexadecimal without leading zeros ("4E", "0").
QString hexAddress(int address);
// "0x" and hexAddress.
QString addressText(int address);
// The node name of SOURCE_ADDRESS_NAME, else "Proprietary_0x" and hexAddress.
QString nodeName(int address);
// Two upper-case hexadecimal digits, a point and the 1-based position as
// at least two decimal digits: "4E.01", "00.12".
QString rowID(int address, int position1);
// The address and 0-based position of a row ID; nothing when it does not read.
std::optional<std::pair<quint8, int>> parseRowID(const QString& id);

// The DM22 individual clear of one DTC.
struct DM22Request {
    quint8 address = 0; // the node the clear goes to
    int position = 0; // 0-based position of the DTC field in its message
    QByteArray data; // 8 bytes
    int size() const { return int(data.size()); }
};
// Built from the row's own values: its node address, DTC position, SPN and
// FMI. The control byte is 0x11 (clear an active DTC), sent from either
// table, as the toolkit's controllers expect. Nothing for an SPN beyond 19
// bits, an FMI beyond 5 bits or a negative position (logged at ERROR).
std::optional<DM22Request> generateDM22Request(quint8 address, int position, quint32 spn, quint8 fmi);

// The 3 data bytes of a J1939 request for `pgn`, least significant first.
QByteArray requestData(quint32 pgn);

// The text of a DM22 reply: "Cleared" for a positive acknowledgement, the
// J1939-73 reason for a negative one; empty when it is no DM22 reply.
QString dm22ReplyText(const QByteArray& data);
// The SPN and FMI a DM22 reply names.
std::optional<std::pair<quint32, quint8>> dm22ReplyDTC(const QByteArray& data);
// A positive acknowledgement of eight bytes or more: exactly when the text is "Cleared".
bool dm22ReplyIsPositive(const QByteArray& data);

// Sends the monitor's messages, from 0xF9 at priority 6, through the main
// client's tx (tests pass their own sender). Each returns tx's result.
class DMRequestSender {
public:
    using Send = std::function<AdapterResult(
        quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)>;
    DMRequestSender();
    explicit DMRequestSender(Send send);

    // A J1939 request for `pgn` (DM1, DM2, DM3 or DM11) to `destination`.
    AdapterResult request(quint32 pgn, quint8 destination) const;
    AdapterResult dm22(const DM22Request& clear) const;

private:
    Send send;
};

// The DM22 replies to the tool's address, from the main client's receive
// thread, for every monitor window (each connects with itself as context,
// so the reply reaches it queued on its own thread).
class DM22Replies : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void DM22Reply(const J1939Message& message);
};
DM22Replies& dm22Replies();

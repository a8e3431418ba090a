#pragma once

// How the UDS tools reach the controllers through a CAN client: requests on
// PGN 0xDA00 at priority 6 from 0xFA to one controller, replies routed from
// PGN 0xDAFA to a waiting router, and the choice of targets.
//
//   UdsLink link;                                   // TarvikClient()
//   UdsReplyRoute route = UdsReplyRoute::regular(link.client(), targets,
//       [](const J1939Message& reply) { ... });     // on the receive thread
//   const AdapterResult sent = link.send(0x4E, fill_bytes("\x02\x3E\x00"));
//   if (!sent.ok()) ... link.text(sent) ...          // not sent: the adapter's text
//   route.reset();                                  // the wait is over
//
// Callbacks run on the receive thread; they must not touch widgets and
// should hand the reply on (a queued call to the GUI thread, or a flag a
// waiting thread polls). A callback must not block for longer than the
// waiting request's own watchdog; the tools here never block in one.

#include "J1939Message.h"
#include "adapters/AdapterResult.h"
#include "bus/MessageRouter.h"
#include "bus/RouterHandle.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class CANClient;
class CANClientHelper;

// The nine controller addresses in their order: the fallback targets and
// the addresses of the standing routers.
const std::vector<quint8>& POSSIBLE_CONTROLLER_ADDRESSES();

// A copy of the known UDS targets (`uds_addresses` of the shared state,
// read under its lock), in address order.
std::vector<quint8> knownUdsTargets();
// The known targets, or the nine controller addresses when none is known.
std::vector<quint8> udsTargetsOrFallback();

// Held by a tool's segmented request from its first frame to its last
// consecutive frame. A single frame to a controller in between would end
// the controller's reception of the request, so the keep-alive takes it
// around each pass (and waits for the request's frames to be out).
std::mutex& segmentedRequestLock();

// The target a login or a tool starts with: the running login session's
// while there is one, else the lowest known UDS target; none when neither is
// known. A tool takes it once, when it opens, and keeps it: later discovery
// replies change only what the next login or tool starts with.
std::optional<quint8> currentUdsTarget();
// `target` as a list of one, or empty.
std::vector<quint8> targetList(std::optional<quint8> target);
// `target` as a list of one, or the nine controller addresses when none is known.
std::vector<quint8> targetOrFallback(std::optional<quint8> target);
// How a window names its target: "0x4E E-Fan Controller 12345678" (the
// address in hex, the node name of the address table and the part number,
// those that are known). Texts from the bus are as received: a window
// shows them as plain text without control characters.
QString udsTargetName(quint8 address);
// "Target: " and the name; with no target "Target: none known", and with
// `fallback` (the tool then sends to the nine controller addresses)
// "Target: none known, requests go to every controller address".
QString udsTargetText(std::optional<quint8> target, bool fallback = false);

// A fresh router identifier, unique in the run (counting from 0x10000, above
// every data identifier the tools use as an identifier).
qint64 newUdsRouterId();

class UdsLink {
public:
    explicit UdsLink(CANClient& client);
    UdsLink(); // the main client, TarvikClient()

    CANClient& client() const { return *m_client; }

    // Sends one eight-byte frame to `target` (PGN 0xDA00, priority 6,
    // source 0xFA): Ok when the adapter took it, else why not. A frame that
    // is not eight bytes long is refused (FieldOutOfRange, logged) before
    // the adapter.
    AdapterResult send(quint8 target, const QByteArray& frame) const;
    // A send's result as the client's adapter names it, for status and log lines.
    QString text(const AdapterResult& result) const;

    // A reply of PGN 0xDAFA from a controller (any source but the tool's
    // two addresses) accepted from `targets`.
    static bool isUdsReply(const J1939Message& message);

private:
    CANClient* m_client;
};

// A UDS router registered on a client for as long as the object lives (or
// until reset): a standing router sees every reply from its addresses, a
// regular one every reply but the application tester-present reply and the
// address-finding reply. It holds the router's RouterHandle: once reset
// returns no routing calls the callback again, and a call running on the
// receive thread has finished.
class UdsReplyRoute {
public:
    using Callback = std::function<void(const J1939Message&)>;

    UdsReplyRoute() = default;
    [[nodiscard]] static UdsReplyRoute regular(CANClientHelper& client, std::vector<quint8> addresses,
        Callback callback, qint64 id = newUdsRouterId());
    [[nodiscard]] static UdsReplyRoute constant(CANClientHelper& client, std::vector<quint8> addresses,
        Callback callback, qint64 id = newUdsRouterId());

    UdsReplyRoute(UdsReplyRoute&& other) noexcept = default;
    UdsReplyRoute& operator=(UdsReplyRoute&& other) noexcept = default;
    UdsReplyRoute(const UdsReplyRoute&) = delete;
    UdsReplyRoute& operator=(const UdsReplyRoute&) = delete;

    void reset() { m_handle.reset(); }
    bool active() const { return m_handle.registered(); }
    qint64 id() const { return m_id; }

private:
    RouterHandle m_handle;
    qint64 m_id = 0;
};

#pragma once

// Routers bind a callback to parameter groups and source addresses. Plain
// routers (`MessageRouter`) receive every message but UDS replies; UDS
// routers (`UDSMessageRouter`) receive UDS replies, either standing (address
// finding, tester-present keep-alive) or for one pending request each.

#include "J1939Message.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

// The identifier under which a UDS router's owner removes it: a number for
// a pending request, a text for a standing router.
using RouterId = std::variant<qint64, QString>;

// The controller family's two-byte system-supplier identifier, which the
// controllers' reply to the discovery read of 0xF18A carries. A build-time
// setting: define TARVIK_SYSTEM_SUPPLIER_ID to change it.
#ifndef TARVIK_SYSTEM_SUPPLIER_ID
#define TARVIK_SYSTEM_SUPPLIER_ID 0x0100
#endif
inline constexpr quint16 SYSTEM_SUPPLIER_ID = TARVIK_SYSTEM_SUPPLIER_ID;
static_assert(TARVIK_SYSTEM_SUPPLIER_ID <= 0xFFFF, "the system-supplier identifier has two bytes");

// Replies that regular UDS routing never passes on, as whole 8-byte data:
// the application tester-present reply and the discovery reply
// 05 62 F1 8A, SYSTEM_SUPPLIER_ID, AA AA.
const QByteArray& TEST_PRESENT_RESPONSE();
const QByteArray& ADDRESS_FINDING_RESPONSE();

class MessageRouter {
public:
    using Callback = std::function<void(const J1939Message&)>;

    // Empty lists accept any group or any source.
    explicit MessageRouter(Callback function, std::optional<std::vector<quint32>> pgns = std::nullopt,
        std::optional<std::vector<quint8>> addresses = std::nullopt);

    // Calls the callback when the message's source and group are accepted.
    // A failure of the callback is logged and goes no further.
    void route(const J1939Message& message) const;

    // The two halves of `route`: the filter, and the call without it.
    bool accepts(const J1939Message& message) const;
    void deliver(const J1939Message& message) const;

private:
    Callback function;
    std::optional<std::vector<quint32>> pgns;
    std::optional<std::vector<quint8>> addresses;
};

class UDSMessageRouter {
public:
    using Callback = std::function<void(const J1939Message&)>;

    UDSMessageRouter(Callback function, std::vector<quint32> pgns, std::vector<quint8> addresses,
        std::optional<RouterId> function_id = std::nullopt);

    // Every accepted reply, standing routers.
    void constantRoute(const J1939Message& message) const;
    // Accepted replies with data, except the tester-present and address-
    // finding replies: routers of one pending request.
    void regularRoute(const J1939Message& message) const;

    const std::optional<RouterId>& functionId() const { return function_id; }

    // Set once the router is removed: a dispatch already under way skips it.
    void markRemoved() const { removed.store(true, std::memory_order_release); }
    bool isRemoved() const { return removed.load(std::memory_order_acquire); }

private:
    bool accepts(const J1939Message& message) const;
    void call(const J1939Message& message, const char* where) const;

    Callback function;
    std::vector<quint32> pgns;
    std::vector<quint8> addresses;
    std::optional<RouterId> function_id;
    mutable std::atomic<bool> removed { false };
};

#pragma once

// The outcome of a connect, disconnect, send or adapter command.
//
// Inside the program an outcome is this typed value; only where it is shown
// or logged (status bars, tool status lines, log lines, the hub's
// `StatusBarError`) does it become the number the adapter clients have
// always reported, `code()`, and through the CAN client the text of that
// number. Adapter codes keep their values; the clients' own outcomes are
// -1, -2 and numbers ending in .5, which no adapter uses.

namespace ResultCode {

// Kvaser or Vector adapter disconnected (also before its first connect).
constexpr double kDisconnected = -1;
// A CAN client before its first connect.
constexpr double kNeverConnected = -2;
// A disconnect of an adapter never connected, or a send refused.
constexpr double kNotConnected = -2.5;
// A failure inside an adapter client: a field out of range, no channel.
constexpr double kClientFailure = -3.5;
// CANlib's -1 (a parameter error) and XL status 1 (pending), moved off -1
// so that they do not read as "disconnected".
constexpr double kCanlibParameterError = -1.5;
constexpr double kXlPending = -1.5;
// XL status 0 reported inside an error, moved off 0 so that it does not
// read as a success.
constexpr double kXlSuccessInError = -0.5;

} // namespace ResultCode

class AdapterResult {
public:
    enum class Kind {
        Ok, // done; code(): the client id, channel handle, connect count or 0
        AdapterError, // the driver's own failure; code(): its code
        TransmitQueueFull, // the driver's transmit queue is full; code(): its code
        Disconnected, // Kvaser or Vector adapter disconnected (-1)
        NeverConnected, // a CAN client before its first connect (-2)
        NotConnected, // a disconnect of an adapter never connected (-2.5)
        Refused, // a send refused: not receiving, or the address lost (-2.5)
        FieldOutOfRange, // a field no frame can carry; nothing sent (-3.5)
        ClientFailure, // the adapter client could not make the call (-3.5)
    };

    constexpr AdapterResult() = default;

    static constexpr AdapterResult success(double value = 0) { return { Kind::Ok, value }; }
    static constexpr AdapterResult adapterError(double code) { return { Kind::AdapterError, code }; }
    static constexpr AdapterResult transmitQueueFull(double code)
    {
        return { Kind::TransmitQueueFull, code };
    }
    static constexpr AdapterResult disconnected()
    {
        return { Kind::Disconnected, ResultCode::kDisconnected };
    }
    static constexpr AdapterResult neverConnected()
    {
        return { Kind::NeverConnected, ResultCode::kNeverConnected };
    }
    static constexpr AdapterResult notConnected()
    {
        return { Kind::NotConnected, ResultCode::kNotConnected };
    }
    static constexpr AdapterResult refused() { return { Kind::Refused, ResultCode::kNotConnected }; }
    static constexpr AdapterResult fieldOutOfRange()
    {
        return { Kind::FieldOutOfRange, ResultCode::kClientFailure };
    }
    static constexpr AdapterResult clientFailure()
    {
        return { Kind::ClientFailure, ResultCode::kClientFailure };
    }

    constexpr Kind kind() const { return m_kind; }
    constexpr bool ok() const { return m_kind == Kind::Ok; }
    // The number shown and logged for this outcome.
    constexpr double code() const { return m_code; }

    constexpr bool operator==(const AdapterResult& o) const
    {
        return m_kind == o.m_kind && m_code == o.m_code;
    }
    constexpr bool operator!=(const AdapterResult& o) const { return !(*this == o); }

private:
    constexpr AdapterResult(Kind kind, double code)
        : m_kind(kind)
        , m_code(code)
    {
    }

    Kind m_kind = Kind::NeverConnected;
    double m_code = ResultCode::kNeverConnected;
};

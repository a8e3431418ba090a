#pragma once

// The CAN access layer over the Vector XL Driver Library: driver presence,
// channel configurations, one bus opened on a channel at a bit rate, send,
// receive with a time-out, shutdown.
//
// Failures come back as a VectorError. Those of the library carry its XL
// status, and their text ends in "[Error Code <status>]"; those of the layer
// itself (library missing, bus not open) carry none.
//
// Lifecycle: open and shutdown exclude each other and every send and
// receive; sends and a receive run side by side. A receive waits on the
// library's notification and on a wake of its own, which wake() and
// shutdown() set, so neither a stop nor a shutdown waits for the end of a
// long wait; no library call is made on a bus that is not open. A receive
// takes every event waiting in one library call and hands the frames out
// one by one.

#include "CanFrame.h"
#include "VectorXl.h"

#include <QList>
#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

struct VectorError {
    enum class Kind { None, Xl, LibraryMissing, LibraryFailed, NotOpen, BadFrame };
    Kind kind = Kind::None;
    int status = 0; // the XL status, for Kind::Xl
    QString call;
    QString text;

    bool isError() const { return kind != Kind::None; }
    // "<call>: <text> [Error Code <status>]" for an XL failure; the text otherwise.
    QString message() const;
};

struct VectorChannelConfig {
    QString name;
    int channelIndex = 0;
    quint64 channelMask = 0;
    int hwType = 0;
    int hwIndex = 0;
    int hwChannel = 0;
    quint32 serialNumber = 0;
    QString transceiverName;
    bool supportsCan = false;
    bool isOnBus = false;
};

class VectorBus {
public:
    enum class Presence { Present, Missing, Failed };
    enum class Received { Frame, Timeout, Closed, Error };

    static constexpr unsigned kRxQueueSize = 8192;
    // Events taken from the library in one call.
    static constexpr unsigned kEventBatch = 64;

    // Whether the XL library can be loaded; the reason in `error` when not.
    static Presence driverPresence(QString* error = nullptr);
    static bool channelConfigs(QList<VectorChannelConfig>* configs, VectorError* error);

    VectorBus();
    ~VectorBus();
    VectorBus(const VectorBus&) = delete;
    VectorBus& operator=(const VectorBus&) = delete;

    // Opens the channel of index `channel`, setting `bitrate` (bit/s) when
    // given and allowed. A bus already open is shut down first.
    bool open(int channel, std::optional<int> bitrate, VectorError* error = nullptr,
        const QString& appName = QStringLiteral("TarvikUDS"));
    bool send(const CanFrame& frame, VectorError* error = nullptr);
    // The next frame from the bus within `timeoutMs`; own frames reported
    // back and events that are not frames are passed over.
    Received receive(CanFrame* frame, int timeoutMs, VectorError* error = nullptr);
    // Makes a waiting receive return (Timeout) at once, and every later
    // receive that finds nothing waiting, until clearWake() or open().
    void wake();
    void clearWake();
    void shutdown();

    bool isOpen() const { return m_open; }
    int channel() const { return m_channel; }
    // "Vector bus channel 0, port 2, 500000 bit/s" for log lines.
    QString describe() const;

private:
    enum class Waited { Events, Woken, Timeout };
    Waited waitForEvents(int timeoutMs) const;
    void closeLocked();

    mutable std::shared_mutex m_lifecycle;
    std::shared_ptr<VectorXl> m_xl;
    std::atomic<bool> m_open { false };
    std::atomic<int> m_channel { -1 };
    std::optional<int> m_bitrate;
    xl::PortHandle m_port = xl::kInvalidPortHandle;
    xl::Access m_mask = 0;
    xl::Handle m_notify = nullptr;
    // The wake: an event (Windows) or an eventfd, set until cleared.
    xl::Handle m_wake = nullptr;
    // Set by shutdown before it waits for the bus, so a receive woken by
    // it does not take the bus again meanwhile.
    std::atomic<bool> m_closing { false };

    // Events taken from the library and not yet handed out; used by
    // receive only, under m_batchMutex.
    std::mutex m_batchMutex;
    std::array<xl::Event, kEventBatch> m_events {};
    unsigned m_eventCount = 0;
    unsigned m_eventNext = 0;
};

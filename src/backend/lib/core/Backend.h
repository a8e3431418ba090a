#pragma once

// The owner of the bus side. Built once by the start-up, before any window:
// the DM1 fault metadata, the main CAN client, the generator's CAN client,
// the connection loop over the main client, the CAN capture and the fault
// model every fault view shows, in that order, each connecting its hub
// slots as it is built; beside them the one periodic sender, whose thread
// sends everything the program sends on a schedule.
//
// Handlers and decoders that run beside them register as parts
// (`addPart`): each has a start, a stop that only tells its threads to end,
// and a join that waits for them. `start()` starts the connection loop, then
// the parts in the order they were added; the shutdown stops them in the
// same order before the clients and the loop (see `stopThreads`) and joins
// them after the loop.
//
// The tools' bus work runs on one session runner per tool (parameters with
// their initial read, the ECU reset, run-time reports, the Security Access
// login's stages, controller flashing), built last; the shutdown stops
// them first and joins them first.
//
// The windows get this object; they do not build any of it.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class CANClient;
class CANDataCapture;
class ConnectionHandler;
class DM1FaultModel;
class DM1Metadata;
class PeriodicSender;
class SessionRunner;

class Backend {
public:
    struct Part {
        QString name; // for the log, e.g. "E-Fan handler"
        std::function<void()> start;
        // Tells the part's threads to end; returns at once.
        std::function<void()> stop;
        // Waits up to the given time for the part's threads; false when one
        // still runs.
        std::function<bool(std::chrono::milliseconds)> join;
    };

    Backend();
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    const DM1Metadata& metadata() const { return *m_metadata; }
    CANClient& mainClient() { return *m_main; }
    CANClient& generatorClient() { return *m_generator; }
    ConnectionHandler& connection() { return *m_connection; }
    CANDataCapture& capture() { return *m_capture; }
    DM1FaultModel& faults() { return *m_faults; }
    PeriodicSender& periodic() { return *m_periodic; }
    // The tools' session runners.
    SessionRunner& parameterRunner() { return *m_parameterRunner; }
    SessionRunner& histogramRunner() { return *m_histogramRunner; }
    SessionRunner& loginRunner() { return *m_loginRunner; }
    SessionRunner& ecuResetRunner() { return *m_ecuResetRunner; }
    SessionRunner& flashingRunner() { return *m_flashingRunner; }

    // Adds a part. Added after `start()`, it is started at once. With an
    // `owner`, the part goes when the owner is destroyed. GUI thread.
    void addPart(Part part, QObject* owner = nullptr);
    const std::vector<Part>& parts() const { return m_parts; }

    // Starts (or resumes) the connection loop, which waits to be asked to
    // connect, the periodic sender and the session runners, then, the first
    // time only, the parts.
    void start();

    // The shutdown's steps, in the order the shutdown takes them (the
    // frontend ends a login between the first and the second):
    // the capture stops and saves its trace (StopCANCapture).
    void stopCapture();
    // The session runners' stops (queued jobs dropped, the running ones
    // interrupted), the parts' stops in their order, then the periodic
    // sender's (no scheduled send starts after it), then KillThreads (the
    // clients' receive loops, then the connection loop), then
    // DisconnectAdapter.
    void stopThreads();
    // Waits up to `timeout` each for the session runners, the connection
    // loop, the periodic sender and the parts, and stops any receive loop
    // the loop's last step started again. A thread still running is logged
    // as "Unclosed thread: ..."; returns false then.
    bool joinThreads(std::chrono::milliseconds timeout);

private:
    const DM1Metadata* m_metadata;
    std::unique_ptr<CANClient> m_main;
    std::unique_ptr<CANClient> m_generator;
    std::unique_ptr<ConnectionHandler> m_connection;
    std::unique_ptr<CANDataCapture> m_capture;
    std::unique_ptr<DM1FaultModel> m_faults;
    std::unique_ptr<PeriodicSender> m_periodic;
    // Destroyed first: nothing of theirs runs while the clients go.
    std::unique_ptr<SessionRunner> m_parameterRunner;
    std::unique_ptr<SessionRunner> m_histogramRunner;
    std::unique_ptr<SessionRunner> m_loginRunner;
    std::unique_ptr<SessionRunner> m_ecuResetRunner;
    std::unique_ptr<SessionRunner> m_flashingRunner;
    std::vector<SessionRunner*> runners() const;
    void removePart(quint64 id);

    std::vector<Part> m_parts;
    std::vector<quint64> m_partIds; // beside m_parts; 0: no owner
    quint64 m_nextPartId = 0;
    QObject m_context; // receives the owners' destroyed signals
    bool m_started = false;
};

// The program's one bus side, built on first use (the start-up's).
Backend& backend();

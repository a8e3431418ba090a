#pragma once

// One running instance of the program per user, session and executable:
// the newest wins. A new instance asks the running one to quit through a
// local socket that only the same user can reach, waits for it to end, and
// ends it by force only when it has not quit within the grace period. Then
// it listens on the same socket for the next instance.
//
// Only processes of the same executable path, user and session count as
// instances: other users' programs, other sessions and copies of the
// program in other folders are never touched.

#include "ProcessControl.h"

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds GRACE_PERIOD{ 3000 };
    // What a new instance sends to the running one.
    static inline const QByteArray QUIT_REQUEST = QByteArrayLiteral("quit\n");

    // The socket of `self`: a name made of its user, session and executable.
    static QString serverNameFor(const ProcessControl::ProcessInfo& self);

    // `name` replaces the socket's name (tests give one of their own).
    explicit SingleInstance(QObject* parent = nullptr, const QString& name = QString());
    ~SingleInstance() override;

    QString serverName() const { return m_name; }

    // Asks every other instance to quit and waits until they have ended; the
    // ones still running after `grace` are terminated. Returns how many
    // instances were found running. Blocks the calling thread for at most
    // `grace` and one second more.
    int closeOthers(std::chrono::milliseconds grace = GRACE_PERIOD);

    // Listens for a later instance's request (quitRequested). A socket left
    // behind by an instance that ended by force is replaced.
    bool listen();
    // Stops listening; a later instance then finds no one to ask.
    void stopListening();
    bool isListening() const;

signals:
    // A newer instance asked this one to quit. Emitted once.
    void quitRequested();

private:
    void onNewConnection();

    ProcessControl::ProcessInfo m_self;
    QString m_name;
    QLocalServer* m_server;
    bool m_quitAsked = false;
};

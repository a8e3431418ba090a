#pragma once

#include <QApplication>

// The Qt application object. A failure that escapes a slot or an event
// handler on the GUI thread is logged at CRITICAL and the event loop goes on.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    const qint64 pid;
};

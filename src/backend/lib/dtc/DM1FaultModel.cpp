#include "dtc/DM1FaultModel.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DM1MessageParser.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace {

QEvent::Type wakeUpType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

struct DM1FaultModel::Inbox {
    // A DM1, or a clear (none).
    using Entry = std::optional<DiagnosticMessage>;

    explicit Inbox(DM1FaultModel* owner)
        : home(owner->thread())
        , model(owner)
    {
    }

    // Any thread: notes `entry`; true when the calling thread is the
    // model's, which is to handle the inbox at once.
    bool put(Entry entry)
    {
        QEvent* event = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!model)
                return false;
            entries.push_back(std::move(entry));
            if (QThread::currentThread() == home)
                return true;
            if (wakeUp)
                return false;
            event = new QEvent(wakeUpType());
            wakeUp = event;
        }
        // Posted outside `lock`, which the GUI thread takes as soon as the
        // post wakes it; `posting` keeps the model from going meanwhile.
        std::lock_guard<std::mutex> p(posting);
        if (model)
            QCoreApplication::postEvent(model, event, Qt::HighEventPriority);
        else
            delete event;
        return false;
    }
    // The model's thread: true when `event` is the wake-up posted, which is
    // then no longer on its way.
    bool takeWakeUp(const QEvent* event)
    {
        std::lock_guard<std::mutex> g(lock);
        if (!wakeUp || event != wakeUp)
            return false;
        wakeUp = nullptr;
        return true;
    }
    // The model's thread: the oldest entry, if any.
    bool pop(Entry& entry)
    {
        std::lock_guard<std::mutex> g(lock);
        if (entries.empty())
            return false;
        entry = std::move(entries.front());
        entries.pop_front();
        return true;
    }
    // The model's thread, as the model goes.
    void close()
    {
        std::lock_guard<std::mutex> p(posting);
        std::lock_guard<std::mutex> g(lock);
        model = nullptr;
        entries.clear();
        // A wake-up still queued goes with the model's posted events.
        wakeUp = nullptr;
    }

    QThread* const home;
    std::mutex posting; // held while a wake-up is posted; taken before `lock`
    std::mutex lock; // guards the fields below
    DM1FaultModel* model; // changed under both locks, read under either
    std::deque<Entry> entries;
    const QEvent* wakeUp = nullptr; // posted and not yet delivered; never read
};

DM1FaultModel::DM1FaultModel(const DM1Metadata& table, QObject* parent)
    : QObject(parent)
    , metadata(table)
    , inbox(std::make_shared<Inbox>(this))
{
}

DM1FaultModel::~DM1FaultModel()
{
    inbox->close();
}

void DM1FaultModel::connectSignals()
{
    // Direct: the emitting thread puts the signal into the inbox itself.
    const std::shared_ptr<Inbox> box = inbox;
    connect(
        &GlobalSignals().GUI, &GUISignalsContainer::ClearFaultBox, this,
        [this, box] {
            if (box->put(std::nullopt))
                handleInbox();
        },
        Qt::DirectConnection);
    connect(
        &GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, this,
        [this, box](const DiagnosticMessage& message) {
            if (box->put(message))
                handleInbox();
        },
        Qt::DirectConnection);
}

bool DM1FaultModel::event(QEvent* e)
{
    if (!inbox->takeWakeUp(e))
        return QObject::event(e);
    handleInbox();
    return true;
}

void DM1FaultModel::handleInbox()
{
    Inbox::Entry entry;
    while (inbox->pop(entry)) {
        if (entry)
            messageReceived(*entry);
        else
            clear();
    }
}

bool DM1FaultModel::updateRows()
{
    QStringList now;
    for (const auto& [source, faults] : by_source)
        now += faults.rows;
    if (now == shown)
        return false;
    shown = std::move(now);
    return true;
}

void DM1FaultModel::messageReceived(const DiagnosticMessage& message)
{
    try {
        const DM1MessageParser parser(message, metadata);
        const double now = MonotonicClock::now();
        if (parser.hasFaults())
            by_source[message.source()] = { parser.getRows(), parser.isFireOn(), parser.isReverseOn(), now };
        else
            by_source.erase(message.source());
        for (auto it = by_source.begin(); it != by_source.end();) {
            if (isTimedOut(it->second.received, GAUGE_TIMEOUT))
                it = by_source.erase(it);
            else
                ++it;
        }
        bool fire = false;
        bool reverse = false;
        for (const auto& [source, faults] : by_source) {
            fire = fire || faults.fire;
            reverse = reverse || faults.reverse;
        }
        // A controller repeats its DM1 every second: the views hear only of
        // a change of the rows.
        if (updateRows())
            emit changed();
        emit GlobalSignals().GUI.FireOverride(fire);
        emit GlobalSignals().GUI.ReverseOverride(reverse);
    } catch (const std::exception& e) {
        Log::error(
            QStringLiteral("In DM1FaultBox.matrixReceived(): %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void DM1FaultModel::clear()
{
    by_source.clear();
    updateRows();
    // A clear repaints the views whatever they showed.
    emit changed();
}

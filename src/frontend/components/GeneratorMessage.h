#pragma once

// One row of the message generator: a hand-made J1939 message (name, PGN,
// priority, source, destination, up to eight data bytes) sent once per
// press or periodically through the generator's CAN client.
//
// A periodic line sends from a worker thread of its own, on the fixed grid
// of its period (PeriodicSchedule: no drift, no catching up, never two
// frames closer than half the period or 1 ms); the thread is joined
// whenever the sending stops, and results reach the widgets queued on the
// GUI thread.

#include "AdapterResult.h"
#include "GeneratorRecord.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class CANClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The clock a periodic line reads and waits on: the steady clock, or a
// test's own.
class SendClock {
public:
    virtual ~SendClock() = default;
    virtual PeriodicSchedule::TimePoint now() = 0;
    // Waits until `deadline` or until `stopped()` holds, which is checked
    // whenever `wake` is notified; `lock` is held as by a condition
    // variable's wait.
    virtual void waitUntil(PeriodicSchedule::TimePoint deadline, std::condition_variable& wake,
        std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopped)
        = 0;
    static std::shared_ptr<SendClock> steady();
};

class GeneratorMessage : public QWidget {
    Q_OBJECT
public:
    static inline const QString CHECK_MARK = QStringLiteral("\u2705");
    static inline const QString X_MARK = QStringLiteral("\u274C");
    // The unit of the Period field and its column.
    static inline const QString PERIOD_TIP
        = QStringLiteral("Period in seconds: 0.1 sends ten frames a second");
    // The Period column's caption carries its unit, so that nobody types
    // milliseconds into a field that means seconds.
    static inline const QString PERIOD_HEADER = QStringLiteral("Period (s)");

    // Widths of the row's widgets, left to right; the column header row
    // of the window uses the same.
    struct Widths {
        int remove, name, pgn, pri, sa, da, data, size, trigger, period, send, mark;
    };
    // The widths for `font`: at least the nominal ones, wide enough for
    // each field's longest legal text in the widest digits of the font.
    static Widths widths(const QFont& font);
    static constexpr int SPACING = 6;
    // The most characters each field takes.
    static constexpr int PGN_LENGTH = 8;
    static constexpr int PRI_LENGTH = 3;
    static constexpr int ADDRESS_LENGTH = 4;
    static constexpr int DATA_LENGTH = 18;
    static constexpr int PERIOD_LENGTH = 5;

    // `client` null: GeneratorClient().
    explicit GeneratorMessage(CANClient* client = nullptr, QWidget* parent = nullptr);
    ~GeneratorMessage() override;

    // Store a text as typed or read from a file; emit value_changed when
    // it parses.
    void setName(const QString& text);
    void setPGN(const QString& text);
    void setPRI(const QString& text);
    void setSA(const QString& text);
    void setDA(const QString& text);
    void setSize(const QString& text);
    void setData(const QString& text);
    void setTrigger(const QString& text);
    void setPeriod(const QString& text);

    GeneratorRecord record() const;
    bool isOn() const { return m_on.load(); }
    // The clock of periodic sending; takes effect at the next Start.
    void setClock(std::shared_ptr<SendClock> clock);

    QVector<std::pair<QString, QString>> toINIDict() const;
    void setParams(const QVector<std::pair<QString, QString>>& section);

    QPushButton* removeBtn;
    QLineEdit* nameField;
    QLineEdit* pgnField;
    QLineEdit* priField;
    QLineEdit* saField;
    QLineEdit* daField;
    QLineEdit* dataField;
    QSpinBox* sizeBox;
    QComboBox* triggerBox;
    QLineEdit* periodField;
    QPushButton* sendBtn;
    QLabel* resultMark;

public slots:
    // Rewrites every field from the stored values and clears the mark.
    void updateFields();
    // Sends the line once (on the calling thread).
    AdapterResult sendMessage();
    void sendBtnPressed();
    void triggerSelected(int index);
    // Stops periodic sending and joins the worker.
    void turnOff();

signals:
    void remove_pressed(GeneratorMessage* line);
    void msg_err_code(double code);
    // A send refused because a field cannot go on the bus, with the reason.
    void msg_refused(const QString& reason);
    void value_changed();

private:
    // Stores a text through `setter`; emits value_changed when it parses.
    bool edit(bool (GeneratorRecord::*setter)(const QString&), const QString& text);
    void showResult(const AdapterResult& result, const QString& refusal);
    void continuousSendLoop(const std::shared_ptr<SendClock>& clock);

    CANClient& m_client;
    mutable std::mutex m_recordLock; // m_record, read by the worker each pass
    GeneratorRecord m_record;

    std::shared_ptr<SendClock> m_clock = SendClock::steady();
    std::atomic<bool> m_on { false };
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::thread m_worker;
};

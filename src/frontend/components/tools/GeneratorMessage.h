#pragma once

// One row of the message generator: a hand-made J1939 message (name, PGN,
// priority, source, destination, up to eight data bytes) sent once per
// press or periodically through the generator's CAN client.
//
// A periodic line is an entry of the periodic sender (the program's by
// default), sent on the fixed grid of its period (PeriodicSchedule: no
// drift, no catching up, never two frames closer than half the period or
// 1 ms); a new period counts from the next send. The entry is removed
// whenever the sending stops, and results reach the widgets queued on the
// GUI thread.

#include "adapters/AdapterResult.h"
#include "core/PeriodicSender.h"
#include "generator/GeneratorRecord.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <utility>

class CANClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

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
    // The sender of periodic sending (null: the program's); takes effect at
    // the next Start.
    void setSender(PeriodicSender* sender);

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
    // Stops periodic sending; a send under way finishes first.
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
    // One periodic send (the periodic sender's thread).
    void continuousSend();
    // A running line's entry takes the record's period from its next send.
    void followPeriod();

    CANClient& m_client;
    mutable std::mutex m_recordLock; // m_record, read by the periodic sender each send
    GeneratorRecord m_record;

    PeriodicSender* m_sender = nullptr; // null: the program's
    std::atomic<bool> m_on { false };
    PeriodicSender::Entry m_entry; // while on; GUI thread
};

#pragma once

// One row of the message generator: a hand-made J1939 message (name, PGN,
// priority, source, destination, up to eight data bytes) sent once per
// press or periodically through the generator's CAN client.
//
// A periodic line sends from a worker thread of its own, on a fixed
// schedule of its period (a period of 0 sends once a millisecond); the
// thread is joined whenever the sending stops, and results reach the
// widgets queued on the GUI thread.

#include "AdapterResult.h"
#include "GeneratorRecord.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    // Shortest pause between two sends of a periodic line.
    static constexpr double MIN_PERIOD = 0.001;

    // Widths of the row's widgets, left to right; the column header row
    // of the window uses the same.
    struct Widths {
        int remove, name, pgn, pri, sa, da, data, size, trigger, period, send, mark;
    };
    // The widths for `font`: at least the nominal ones, wide enough for
    // each field's longest text.
    static Widths widths(const QFont& font);
    static constexpr int SPACING = 6;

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
    void value_changed();

private:
    // Stores a text through `setter`; emits value_changed when it parses.
    bool edit(bool (GeneratorRecord::*setter)(const QString&), const QString& text);
    void showResult(const AdapterResult& result);
    void continuousSendLoop();

    CANClient& m_client;
    mutable std::mutex m_recordLock; // m_record, read by the worker each pass
    GeneratorRecord m_record;

    std::atomic<bool> m_on { false };
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::thread m_worker;
};

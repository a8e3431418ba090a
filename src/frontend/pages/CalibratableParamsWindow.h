#pragma once

// The calibratable-parameters window: one line per data identifier of the
// master list, with the values read at opening (the initial read, behind a
// loading bar) or, without a connected adapter, the master list's own; Read
// All every Period seconds, Restore All (every line but the first: all 0xFF,
// then read back), Write All after a file is opened; the parameter files
// (File menu); the ECU reset; a status row with the adapter, the last
// removal message (5 s) and the adapter's result.
//
// The initial read, the exchanges and the ECU reset run on the parameters'
// session runner (the window's through ParameterRunner, one after another;
// the reset as a job of its dialog). Their outcomes come back as typed
// values; everything that touches widgets runs on the GUI thread. Questions and file dialogs go through
// replaceable functions so that tests can answer them.

#include "tools/DIDParameter.h"
#include "uds/DIDParameterData.h"
#include "uds/InitialMessageProcessor.h"
#include "uds/ParameterSession.h"

#include <QDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CANClient;
class ExchangeLine;
class ParameterRunner;
class SessionRunner;
struct UdsResult;
class QAction;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class UdsReplyRoute;

class CustomMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit CustomMenuBar(QWidget* parent = nullptr);
    QAction* resetAction;
    QAction* openAction;
    QAction* saveAction;
    QAction* saveAsAction;
    QAction* exitAction;
    QAction* aboutAction;
    QAction* ecuResetAction;
    QAction* toolMenuAction;
public slots:
    void disableECUResetAction(bool disable_ecu);
};

class CustomStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit CustomStatusBar(QWidget* parent = nullptr);
    QLabel* adapterField;
    QLabel* messageField;
    QLabel* errorField;
    QTimer* messageTimer;
public slots:
    void setAdapterName(const QString& vendor);
    // The text of the last adapter result, and whether it was a success.
    void setErrorCode(const QString& text, bool connected);
    void setRemoveMessage(const QString& text);
    void resetRemoveMessage();
};

class BottomButtonBar : public QWidget {
    Q_OBJECT
public:
    explicit BottomButtonBar(QWidget* parent = nullptr);
    QPushButton* restoreAllButton;
    DoubleSpinBox* periodField;
    QCheckBox* readAllBox;
    QLabel* markLabel;
};

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    static QString text();
};

// ECUReset 0x11 with the key-off-on sub-function to the known targets; the
// outcome in a small modal dialog. Only the reset's own reply counts (51
// and the sub-function, or 7F 11 and a code; 0x78 keeps waiting). The
// pause before the request, the request and the wait (no time limit) run
// as one job of the dialog on the ECU reset's session runner; a refused
// frame's text and the outcome come back queued while the dialog exists.
// Closing the dialog ends the job at once.
class ResetECUDialog : public QDialog {
    Q_OBJECT
public:
    ResetECUDialog(CANClient& client, std::vector<quint8> targets, int subfn = 2, QWidget* parent = nullptr);
    QLabel* targetLabel() const { return m_targetLabel; }
    ~ResetECUDialog() override;
    QString status() const { return m_status; }
    static QByteArray getECUResetMsg(int subfn = 2);

protected:
    void done(int r) override;

private:
    void onReply(const UdsResult& reply);
    void setStatus(const QString& text);
    // Interrupts the reset's job and waits for it; drops it when queued.
    void endReset();

    const int m_subfn;
    QString m_status;
    QLabel* m_label;
    QLabel* m_targetLabel;
    SessionRunner& m_runner;
    const std::shared_ptr<ExchangeLine> m_line;
};

class CalibratableParamsWindow : public QWidget {
    Q_OBJECT
public:
    static inline const QString WINDOW_TITLE = QStringLiteral("Tarvik Calibratable Parameters");
    static inline const QString WINDOW_NAME = QStringLiteral("Calibratable Parameters");
    static inline const QString NOT_SUPPORTED = QStringLiteral(
        "Calibratable Parameters are not supported by your Tarvik thermal system controller.");

    struct Timing {
        ParameterSession::Timing session;
        InitialMessageProcessor::Timing initial;
        std::chrono::milliseconds progressStep { 46 }; // PROGRESS_BAR_SLEEP
        std::chrono::milliseconds removeMessage { 5000 };
        // The timings the next window uses (GUI thread; tests shorten them).
        static Timing& current();
    };

    // A Yes/No question; `answer` is called with true for Yes once the user
    // has answered (never when the window goes first).
    using Question = std::function<void(
        const QString& title, const QString& text, std::function<void(bool yes)> answer)>;
    // open: true for an open dialog; `chosen` is called with the chosen path
    // (not at all when the dialog is cancelled or the window goes first).
    using FileChooser = std::function<void(const QString& caption, const QString& folder, bool open,
        std::function<void(const QString& path)> chosen)>;
    using Warning = std::function<void(const QString& title, const QString& text)>;

    // `client` null: TarvikClient(). `targets`: fixed targets (tests); when
    // not given the window fixes its target when it opens (the login
    // session's, else the one known then; the nine controller addresses only
    // when none is known at all) and every exchange goes there. `masterList`
    // empty: the program's master list.
    explicit CalibratableParamsWindow(CANClient* client = nullptr,
        std::optional<std::vector<quint8>> targets = std::nullopt, const QString& masterList = QString());
    ~CalibratableParamsWindow() override;

    Question question;
    FileChooser chooseFile;
    Warning warn;

    CustomMenuBar* menuBar;
    CustomStatusBar* statusRow;
    BottomButtonBar* bottomRow;
    QProgressBar* loadingBar;

    const std::vector<DIDParameter*>& lines() const { return m_lines; }
    DIDParameter* line(int did) const;
    bool loading() const { return m_loading; }
    // No exchange waiting, running or waiting to be shown.
    bool idle() const;
    bool readAllRunning() const { return read_flag.load(); }
    // A Read All pass runs or waits for its period to start.
    bool readAllPassPending() const;
    bool restoring() const { return m_restoring; }
    int readAllPasses() const { return m_passes; }
    QString filePath() const { return file_path; }
    bool wasChanged() const { return was_changed; }
    QLabel* notice() const { return m_notice; }
    // Names the window's target.
    QLabel* targetLabel() const { return m_targetLabel; }
    ResetECUDialog* resetDialog() const { return m_resetDialog; }
    const DIDTable& contents() const { return all_did_data; }

public slots:
    void _addContents(const DIDTable& content);
    void _removeLine(QWidget* line);
    void _removeAllLines();
    void _checkboxClicked();
    void _StopReadAll();
    void _RestoreBtnClicked();
    void _RestoreConnect();
    // Asks whether to write every line opened; `skipped`: the file's
    // sections left out, listed in the question.
    void comfirmWriteAfterOpenConfigFile(const QStringList& skipped = {});
    void _WriteAll();
    void openFileAction();
    void saveFileAction();
    void saveAsAction();
    void resetFileAction();
    void displayResetECUMsgbox();
    // Opens `path` as File -> Open does after its dialog.
    void openFile(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _connectAdapter();
    void centerWindow();
    void _addLine(const ParameterLineData& params, const QString& notRead = QString());
    void _handleNoLines();
    void _removeLoadingWidgets();
    void _reset();
    void readAllPass();
    void scheduleNextPass();
    void _setProgressVal(int val);
    void startInitialRead();
    bool saveToFile();
    // Asks to save unsaved changes of a file, then calls `then`.
    void promptUserSave(std::function<void()> then);
    QString getLastDirectory() const;
    void saveLastDirectory();
    void closeSequence();
    std::vector<quint8> targetsNow() const;

    CANClient& m_client;
    const std::optional<std::vector<quint8>> m_targets;
    const std::optional<quint8> m_target; // fixed when the window opens
    const Timing m_timing;
    DIDTable m_masterList;
    std::shared_ptr<ParameterRunner> m_runner;
    std::vector<DIDParameter*> m_lines;
    DIDTable all_did_data;
    QString file_path;
    bool was_loaded = false;
    bool was_loaded1 = false;
    bool was_saved = false;
    bool was_changed = false;
    std::atomic<bool> read_flag { false };
    std::atomic<bool> is_closing { false };
    bool m_loading = false;
    bool m_restoring = false;
    int m_passes = 0;
    int m_outstanding = 0;
    bool m_closed = false;

    QVBoxLayout* m_body = nullptr;
    QVBoxLayout* m_lineLayout = nullptr;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_targetLabel = nullptr;
    QTimer* m_progressTimer = nullptr;
    QTimer* m_passTimer = nullptr;
    int m_progress = 0;
    QPointer<ResetECUDialog> m_resetDialog;

    std::shared_ptr<InitialMessageProcessor> m_processor;
};

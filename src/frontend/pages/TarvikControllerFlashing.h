#pragma once

// The "Controller Flashing (Beta)" window: a Security Access login in the
// programming session first; when it succeeds, the window shows the
// controller to flash (or a choice among several), lets the user pick an
// Intel HEX file (checked record by record, its CRC-32 and time shown),
// runs the flashing sequence (FlashingSequence.h) and follows it with three
// stage icons, a five-step stepper, a block counter, a progress bar, the
// reset result, a coloured log of the program's log lines with a text
// export, and the frames sent per second.
//
// Closing stops everything the flashing started: no frame of it reaches the
// bus any more, the login session ends and the connection loop runs again.

#include <QDialog>
#include <QPointer>
#include <QSvgWidget>
#include <QTimer>

#include <pugixml.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "uds/FlashImage.h"

class CANClient;
class FlashingSequence;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class TarvikUserAuthentication;

// The five-step stepper: img/stepper.svg shown, and an XML tree of the same
// file (read by pugixml, which never expands entities) that each change
// edits and shows again.
class StepperSvg : public QSvgWidget {
    Q_OBJECT

public:
    static constexpr const char* STEP_IDS[5]
        = { "StartRoutine", "RequestDownload", "TransferData", "RequestTransferExit", "EndRoutine" };

    explicit StepperSvg(QWidget* parent = nullptr);

    void activate();
    void restart();
    void updateCurrentStage(int stage);
    void inProgress(const QString& id);
    void updateStatusResult(const QString& id);

    // The attribute of the element with `id` as the tree holds it now.
    QString attribute(const QString& id, const char* name) const;
    bool loaded() const { return m_loaded; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void failed(const QString& text);

private:
    bool read();
    void show();
    void setOnId(const QString& id, const char* name, const char* value);

    pugi::xml_document m_doc;
    bool m_loaded = false;
    QSize m_aspect { 500, 84 };
};

// The coloured, read-only log box and its export.
class LoggerWidget : public QWidget {
    Q_OBJECT

public:
    explicit LoggerWidget(QWidget* parent = nullptr);
    ~LoggerWidget() override;

    QTextEdit* box() const { return m_box; }
    QPushButton* exportButton() const { return m_export; }
    // One log record: its colour from its text. A record whose message one
    // of the last few lines holds is folded into that line, with a count.
    void append(const QString& time, const QString& message);
    static QString colourOf(const QString& line);
    // "Export logs": the save dialog, then the box's plain text.
    void exportThread();
    bool exportToPlainText(const QString& path, QString* error);

private:
    QTextEdit* m_box;
    QPushButton* m_export;
    int m_listener = 0;
    int m_id = 0;
    // The last few lines of distinct messages, newest last.
    static constexpr std::size_t kFoldWindow = 8;
    struct Recent {
        QString message;
        int block = 0; // the line in the box
        int count = 1;
    };
    std::deque<Recent> m_recent;
};

// The rate row: "N msg/sec".
class StatusBarLayout : public QWidget {
    Q_OBJECT

public:
    explicit StatusBarLayout(QWidget* parent = nullptr);
    void updateMsgRate(int rate);
    QLabel* rateLabel() const { return m_rate; }

private:
    QLabel* m_rate;
};

class ControllerFlashingWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int STAGE_ICON_SIZE = 120;
    enum class State { Plain, InProgress, Passed, Failed };

    ControllerFlashingWidget(CANClient& client, QWidget* parent = nullptr);
    ~ControllerFlashingWidget() override;

    static QPixmap insertPixmap(const QString& path);

    void selectControllerAddress(const QString& text);
    void openLastFile();
    void openFileNameDialog();
    void _checksumFile(const QString& path);
    void _saveFilePath();
    void clickedSubmitBtn();
    void _updateResultLabel(const QString& text);
    void _updateStatusStyle(int stage, State state);
    // The close: nothing more is sent and the routes are gone; a download
    // under way is logged as cut off by `why`.
    void shutDown(const QString& why = QStringLiteral("the window was closed"));

    // For tests and the window.
    QLabel* nodeLabel() const { return m_nodeLabel; }
    QComboBox* nodeChoice() const { return m_nodeChoice; }
    QPushButton* previousFileButton() const { return m_previous; }
    QPushButton* selectButton() const { return m_select; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* closeButton() const { return m_close; }
    QLabel* fileNameLabel() const { return m_fileName; }
    QLabel* crcLabel() const { return m_crc; }
    QLabel* modifiedLabel() const { return m_modified; }
    QLabel* blockCounter() const { return m_blockCounter; }
    QLabel* resetLabel() const { return m_resetLabel; }
    QProgressBar* progressBar() const { return m_progress; }
    StepperSvg* stepper() const { return m_stepper; }
    State stageState(int stage) const { return m_states[stage - 1]; }
    int currStatus() const { return m_currStatus; }
    FlashingSequence* sequence() const { return m_sequence.get(); }
    const std::optional<FlashImage::Image>& image() const { return m_image; }
    QString currFilePath() const { return m_currFilePath; }
    QString lastFilePath() const { return m_lastFilePath; }

signals:
    void closeRequested();

private:
    QWidget* stageColumn(int stage, const QString& caption);
    void showController();
    void checkSavedFile();
    void lockControls();
    bool flashingRunning() const;

    CANClient& m_client;
    std::unique_ptr<FlashingSequence> m_sequence;
    std::optional<FlashImage::Image> m_image;
    QString m_currFilePath;
    QString m_lastFilePath;
    QString m_lastFileDir;
    int m_currStatus = 1;
    State m_states[3] = { State::Plain, State::Plain, State::Plain };
    QString m_stageText = QStringLiteral("File Upload");
    bool m_started = false;
    quint64 m_rateBase = 0; // the frames counter at the rate's last second
    QTimer m_rateTimer;

    QLabel* m_icons[3] = {};
    QLabel* m_nodeLabel = nullptr;
    QComboBox* m_nodeChoice = nullptr;
    QPushButton* m_previous;
    QPushButton* m_select;
    QPushButton* m_start;
    QLabel* m_fileName;
    QLabel* m_crc;
    QLabel* m_modified;
    QLabel* m_blockCounter;
    StepperSvg* m_stepper;
    QProgressBar* m_progress;
    QLabel* m_resetLabel;
    QPushButton* m_close;
};

class TarvikControllerFlashing : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* WINDOW_NAME = "Controller Flashing";

    explicit TarvikControllerFlashing(QWidget* parent = nullptr);
    TarvikControllerFlashing(CANClient& client, QWidget* parent = nullptr);
    ~TarvikControllerFlashing() override;

    // Builds the content after the login succeeded and shows the window.
    void setupUI();

    TarvikUserAuthentication* loginWindow() const { return m_login.data(); }
    ControllerFlashingWidget* panel() const { return m_panel; }
    LoggerWidget* logBox() const { return m_log; }
    StatusBarLayout* rateRow() const { return m_rate; }

    // The file dialogs (tests replace them): caption, folder, filter -> path.
    using FileDialog = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
    static void setFileDialogs(FileDialog open, FileDialog save);
    // Open window-modal and return at once; `chosen` gets the path, empty
    // when given up (a replaced dialog answers before the call returns).
    using FileChosen = std::function<void(const QString&)>;
    static void openFileDialog(QWidget* parent, const QString& caption, const QString& dir,
        const QString& filter, FileChosen chosen);
    static void saveFileDialog(QWidget* parent, const QString& caption, const QString& dir,
        const QString& filter, FileChosen chosen);

    // Escape: the window closes as by its title bar, through closeEvent.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CANClient& m_client;
    QPointer<TarvikUserAuthentication> m_login;
    LoggerWidget* m_log = nullptr;
    ControllerFlashingWidget* m_panel = nullptr;
    StatusBarLayout* m_rate = nullptr;
    bool m_closed = false;
};

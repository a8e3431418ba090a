#pragma once

// The J1939 message generator: a window of its own with a list of message
// lines, an adapter connection of its own through GeneratorClient (which
// connects and sends but never receives), and generator files in INI form
// (one section per line, named "0", "1", ...).
//
// The window connects through a connection handler in generator use
// (ConnectionHandler): its attempts, of every generator window one at a
// time, and its connect loop, whose thread the window joins when it closes
// or at KillThreads. The adapter connection itself stays open when the
// window closes.

#include "adapters/AdapterResult.h"

#include <QDialog>
#include <QMenuBar>
#include <QString>
#include <QWidget>

#include <vector>

class AdapterWindow;
class CANClient;
class ConnectionHandler;
class GeneratorMessage;
class IniDocument;
class QAction;
class QLabel;
class QPushButton;
class QVBoxLayout;
class UDSConfigSettings;

// The generator's About box.
class J1939GeneratorAboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit J1939GeneratorAboutDialog(QWidget* parent = nullptr);
    static inline const QString TITLE = QStringLiteral("About Tarvik J1939 Message Generator");
    static QString text();
    static QString warning();
};

class GeneratorMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit GeneratorMenuBar(QWidget* parent = nullptr);
    QAction* newAction;
    QAction* openAction;
    QAction* saveAction;
    QAction* saveAsAction;
    QAction* exitAction;
    QAction* aboutAction;
    QAction* toolMenuAction;
};

// The column captions above the lines, aligned with their widgets.
class TopLabelBar : public QWidget {
    Q_OBJECT
public:
    explicit TopLabelBar(QWidget* parent = nullptr);
};

class MessageButtonBar : public QWidget {
    Q_OBJECT
public:
    explicit MessageButtonBar(QWidget* parent = nullptr);
    QPushButton* addButton;
    QPushButton* connectButton;
    QLabel* connectMark;
};

class GeneratorStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit GeneratorStatusBar(CANClient& client, QWidget* parent = nullptr);
    static inline const QString WELCOME
        = QStringLiteral("Welcome to the Tarvik 9-Pin J1939 Message Generator!");
    QLabel* adapterLabel;
    QLabel* errorLabel;

public slots:
    // "Adapter: " and `name`.
    void setAdapterName(const QString& name);
    // The client's text for an adapter result.
    void setErrorCode(double code);
    // A send refused for one of its fields: the reason, in place of an
    // adapter's text.
    void setRefusal(const QString& reason);

private:
    CANClient& m_client;
};

class TarvikJ1939Generator : public QWidget {
    Q_OBJECT
public:
    static inline const QString WINDOW_TITLE = QStringLiteral("Tarvik 9-Pin J1939 Message Generator (Beta)");
    static inline const QString WINDOW_NAME = QStringLiteral("J1939 Generator");
    static inline const QString FILE_FILTER = QStringLiteral("Configuration files (*.ini)");

    // `client` null: GeneratorClient(); `settings` null: the program's store.
    explicit TarvikJ1939Generator(CANClient* client = nullptr, UDSConfigSettings* settings = nullptr);
    ~TarvikJ1939Generator() override;

    GeneratorMenuBar* menuBar;
    TopLabelBar* topLabels;
    MessageButtonBar* buttons;
    GeneratorStatusBar* statusBar;
    AdapterWindow* DeviceSelect;

    const std::vector<GeneratorMessage*>& lines() const { return m_lines; }
    QString filePath() const { return m_filePath; }
    bool wasLoaded() const { return m_wasLoaded; }
    bool wasSaved() const { return m_wasSaved; }
    bool wasChanged() const { return m_wasChanged; }
    bool isConnectLoopRunning() const;

    // By [Adapter_Type] generator: the auto-connect setting of that type.
    bool checkIfAutoConnect() const;
    // The folder file dialogs start in.
    QString lastFolder() const;

    // Opens a generator file into the window; false (nothing changed) when
    // it cannot be read, with the reason in `error`.
    bool openFile(const QString& path, QString* error = nullptr);
    // Writes the lines to the current file; false with the reason when it
    // could not be written (the old file stays).
    bool saveToFile(QString* error = nullptr);
    // Makes `path` the current file and saves to it.
    bool saveAs(const QString& path, QString* error = nullptr);
    // The lines as a generator file.
    IniDocument toConfigParser() const;

public slots:
    GeneratorMessage* addLine();
    void removeLine(GeneratorMessage* line);
    void removeAllLines();
    void valueChanged();
    // OK of an adapter tab: disconnect, then connect (a loop with auto-connect).
    void StartConnect();
    // Ends the connect loop and waits for its thread.
    void stopConnectLoop();
    void newFileAction();
    void openFileAction();
    void saveFileAction();
    void saveAsAction();
    void displayAboutDialog();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    GeneratorMessage* addLineFrom(const QVector<std::pair<QString, QString>>* section);
    void showConnectResult(double code, bool success, const QString& vendor);
    void showFileError(const QString& title, const QString& text);
    void clearFile();

    CANClient& m_client;
    UDSConfigSettings& m_settings;
    QVBoxLayout* m_lineLayout;
    std::vector<GeneratorMessage*> m_lines;
    QString m_filePath;
    bool m_wasLoaded = false;
    bool m_wasSaved = false;
    bool m_wasChanged = false;
    ConnectionHandler* m_connection; // a child of the window
};

#pragma once

// The settings store: the user's choices between runs, kept in
// "uds_config.ini" in the program folder.
//
// At construction the store reads the file, repairs it against the table of
// default sections and keys (adds what is missing, forces the version,
// removes what the table does not know) and writes it back when anything
// changed. A file that does not parse is kept beside as
// "uds_config.ini.bad-<time stamp>" and the defaults are rebuilt.
//
// From then on getters answer from memory and setters change memory; setters
// marked "saves" below also write the whole file at once, the others leave
// saving to their callers (writeToFile). Every accessor, readFromFile,
// writeToFile and wipeFile runs as one step under the store's lock, so
// threads that read settings never see a half-changed copy. The store is
// written only from the GUI thread.

#include "IniFile.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <mutex>
#include <optional>

class UDSConfigSettings : public QObject {
    Q_OBJECT
public:
    struct DefaultKey {
        QString key;
        QString value;
    };
    struct DefaultSection {
        QString name;
        QVector<DefaultKey> keys;
    };
    // The allowed sections and keys with their default texts, in file order.
    static const QVector<DefaultSection>& default_sects();

    // Builds the store on the file at `path` (read, repair, write when
    // changed) and connects the hub signals that save the view and the part
    // number.
    explicit UDSConfigSettings(const QString& path, QObject* parent = nullptr);

    // Whether the repaired file could not be written while the store was
    // built; the start-up then ends. constructionError() says why.
    bool constructionFailed() const;
    QString constructionError() const;
    // What the user is told once after the start: the settings file was
    // damaged and kept aside (with the copy's name), or it could not be read
    // and is left alone. Empty when there is nothing to tell.
    QString startupNotice() const;

    QString filePath() const { return m_path; }

    // Reads the file over memory: its values replace those in memory, its
    // sections and keys are added, what only memory has stays. A missing
    // file reads as nothing; a damaged one is logged and changes nothing.
    void readFromFile();
    // Replaces the file with every section and key in memory, atomically.
    // Returns false with the reason in `error`; logs nothing.
    bool writeToFile(QString* error = nullptr);
    // Empties memory and writes the empty file; a failure is logged.
    void wipeFile();

    // [View]
    int getLastPage() const;
    void setLastPage(int page);
    bool getUSUnits() const;
    void setUSUnits(bool on);
    QString getSystem() const;
    void setSystem(const QString& system);
    void setPN(const QString& pn);
    bool getNotShowLandingPage() const;
    void setNotShowLandingPage(bool on); // saves

    // [Adapter_Type]
    QString getLastAdapterType() const;
    void setLastAdapterType(const QString& type); // saves
    QString getLastAdapterType_generator() const;
    void setLastAdapterType_generator(const QString& type); // saves

    // [RP1210]
    QString getLastDLL() const;
    void setLastDLL(const QString& dll);
    int getLastDevice() const;
    void setLastDevice(int device);
    bool getAutoConnect() const;
    void setAutoConnect(bool on);
    QString getBaud() const;
    void setBaud(const QString& baud);
    int getChannel() const;
    void setChannel(int channel);

    // [Kvaser], all setters save
    QString getKvaserLastName() const;
    void setKvaserLastName(const QString& name);
    int getKvaserLastChannel() const;
    void setKvaserLastChannel(int channel);
    QString getKvaserLastBaud() const;
    void setKvaserLastBaud(const QString& baud);
    bool getKvaserAutoConnect() const;
    void setKvaserAutoConnect(bool on);

    // [Vector], all setters save
    QString getVectorLastName() const;
    void setVectorLastName(const QString& name);
    int getVectorLastChannel() const;
    void setVectorLastChannel(int channel);
    QString getVectorLastBaud() const;
    void setVectorLastBaud(const QString& baud);
    bool getVectorAutoConnect() const;
    void setVectorAutoConnect(bool on);

    // [Generator]
    QString getLastDLL_generator() const;
    void setLastDLL_generator(const QString& dll);
    int getLastDevice_generator() const;
    void setLastDevice_generator(int device);
    bool getAutoConnect_generator() const;
    void setAutoConnect_generator(bool on);
    QString getBaud_generator() const;
    void setBaud_generator(const QString& baud);
    int getChannel_generator() const;
    void setChannel_generator(int channel);
    QString getLastFolder_generator() const;
    void setLastFolder_generator(const QString& folder);

    // [Generator_Kvaser], all setters save
    QString getKvaserLastName_generator() const;
    void setKvaserLastName_generator(const QString& name);
    int getKvaserLastChannel_generator() const;
    void setKvaserLastChannel_generator(int channel);
    QString getKvaserLastBaud_generator() const;
    void setKvaserLastBaud_generator(const QString& baud);
    bool getKvaserAutoConnect_generator() const;
    void setKvaserAutoConnect_generator(bool on);

    // [Generator_Vector], all setters save
    QString getVectorLastName_generator() const;
    void setVectorLastName_generator(const QString& name);
    int getVectorLastChannel_generator() const;
    void setVectorLastChannel_generator(int channel);
    QString getVectorLastBaud_generator() const;
    void setVectorLastBaud_generator(const QString& baud);
    bool getVectorAutoConnect_generator() const;
    void setVectorAutoConnect_generator(bool on);

    // [DM1]: the getter ignores the key and names the table in the data folder.
    QString getDM1BTMStoml() const;
    void setDM1BTMStoml(const QString& path);

    // [Auto_Logout]
    bool getAutoLogout() const;
    void setAutoLogout(bool on); // saves

    // [Flashing]
    QString getLastFlashingFile() const;
    void setLastFlashingFile(const QString& path); // saves

public slots:
    // The fan page the user picked: stored and saved.
    void saveView(int page_index);
    // The part-number text discovery found: stored and saved.
    void savePN(const QString& pn);

signals:
    // A save the store made by itself (a saving setter, saveView, savePN)
    // failed; the value stays in memory.
    void writeFailed(const QString& error);

private:
    enum class Save { Memory, AtOnce };

    void readAndCheck();
    void connectSignals();

    bool writeToFileLocked(QString* error) const;
    // The raw text of a key; logs "ConfigSettings.<accessor>: ..." when missing.
    std::optional<QString> textLocked(const char* accessor, const QString& section, const QString& key) const;

    QString getText(
        const char* accessor, const QString& section, const QString& key, const QString& fallback) const;
    int getInt(const char* accessor, const QString& section, const QString& key, int fallback) const;
    bool getBool(const char* accessor, const QString& section, const QString& key, bool fallback) const;
    void set(
        const char* accessor, const QString& section, const QString& key, const QString& value, Save save);

    const QString m_path;
    QString m_constructionError;
    bool m_constructionFailed = false;
    QString m_startupNotice;
    // The file could not be read: it is never written by this run.
    bool m_leftAlone = false;

    mutable std::mutex m_mutex;
    IniDocument m_config; // guarded by m_mutex
};

// The program's one settings store, on "uds_config.ini" in PARENT_PATH(),
// built on first use.
UDSConfigSettings& uds_config();

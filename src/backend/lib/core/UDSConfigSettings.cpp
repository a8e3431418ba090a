#include "core/UDSConfigSettings.h"

#include "Log.h"
#include "OsPaths.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>

#include <algorithm>
#include <optional>

namespace {

const QString kTarvik = QStringLiteral("Tarvik_UDS");
const QString kView = QStringLiteral("View");
const QString kAdapterType = QStringLiteral("Adapter_Type");
const QString kRP1210 = QStringLiteral("RP1210");
const QString kKvaser = QStringLiteral("Kvaser");
const QString kVector = QStringLiteral("Vector");
const QString kGenerator = QStringLiteral("Generator");
const QString kGeneratorKvaser = QStringLiteral("Generator_Kvaser");
const QString kGeneratorVector = QStringLiteral("Generator_Vector");
const QString kDM1 = QStringLiteral("DM1");
const QString kAutoLogout = QStringLiteral("Auto_Logout");
const QString kFlashing = QStringLiteral("Flashing");

QString logPrefix(const char* accessor)
{
    return QStringLiteral("ConfigSettings.") + QLatin1String(accessor) + QStringLiteral(": ");
}

// Decimal text with an optional sign, within the range of int.
std::optional<int> toInt(const QString& text)
{
    int start = 0;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

std::optional<bool> toBool(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("1") || t == QLatin1String("yes") || t == QLatin1String("true")
        || t == QLatin1String("on"))
        return true;
    if (t == QLatin1String("0") || t == QLatin1String("no") || t == QLatin1String("false")
        || t == QLatin1String("off"))
        return false;
    return std::nullopt;
}

QString boolText(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// A name beside `path` for keeping a damaged file: "<path>.bad-<time stamp>",
// with a counter when that name is taken.
QString badFileName(const QString& path)
{
    const QString base = path + QStringLiteral(".bad-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 2; QFileInfo::exists(name); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace

const QVector<UDSConfigSettings::DefaultSection>& UDSConfigSettings::default_sects()
{
    static const QVector<DefaultSection> table = {
        { kTarvik, { { "version", version } } },
        { kView,
            { { "fan_page", "1" }, { "us_units", "1" }, { "system", "efan" }, { "pn", "" },
                { "not_show_landing_page", "0" } } },
        { kAdapterType, { { "main", "RP1210" }, { "generator", "RP1210" } } },
        { kRP1210,
            { { "last_dll", "" }, { "last_device", "0" }, { "autoconnect", "1" }, { "baud", "Auto" },
                { "channel", "1" } } },
        { kKvaser, { { "name", "" }, { "channel", "0" }, { "baud", "" }, { "autoconnect", "1" } } },
        { kVector, { { "name", "" }, { "channel", "0" }, { "baud", "" }, { "autoconnect", "1" } } },
        { kGenerator,
            { { "last_dll", "" }, { "last_device", "0" }, { "autoconnect", "1" }, { "baud", "Auto" },
                { "channel", "1" }, { "last_folder", DOCUMENTS_PATH() } } },
        { kGeneratorKvaser, { { "name", "" }, { "channel", "0" }, { "baud", "" }, { "autoconnect", "1" } } },
        { kGeneratorVector, { { "name", "" }, { "channel", "0" }, { "baud", "" }, { "autoconnect", "1" } } },
        { kDM1, { { "btms_toml", "./DM1/btms_default.toml" }, { "efan_toml", "./DM1/efan_default.toml" } } },
        { kAutoLogout, { { "auto_logout", "0" } } },
        { kFlashing, { { "last_file", "" } } },
    };
    return table;
}

UDSConfigSettings::UDSConfigSettings(const QString& path, QObject* parent)
    : QObject(parent)
    , m_path(path)
{
    readAndCheck();
    connectSignals();
}

bool UDSConfigSettings::constructionFailed() const
{
    return m_constructionFailed;
}

QString UDSConfigSettings::constructionError() const
{
    return m_constructionError;
}

QString UDSConfigSettings::startupNotice() const
{
    return m_startupNotice;
}

void UDSConfigSettings::readAndCheck()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString fileName = QFileInfo(m_path).fileName();

    // 1. Read. A damaged file is kept aside and the defaults rebuilt in its place.
    IniReadResult read = IniDocument::readFile(m_path);
    bool changed = false;
    if (read.status == IniReadResult::Status::Ok) {
        m_config.merge(*read.document);
    } else if (read.status == IniReadResult::Status::Damaged) {
        Log::error(logPrefix("readFromFile") + read.error);
        const QString kept = badFileName(m_path);
        if (QFile::rename(m_path, kept)) {
            Log::warning(QStringLiteral("The damaged settings file is kept as %1").arg(kept));
            m_startupNotice = QStringLiteral("The settings file ") + m_path
                + QStringLiteral(" could not be read (") + read.error + QStringLiteral("). It is kept as ")
                + kept + QStringLiteral(" and every setting starts again from its default.");
        } else {
            Log::error(
                logPrefix("readAndCheck") + QStringLiteral("cannot keep the damaged file as %1").arg(kept));
        }
        changed = true;
    } else if (read.status == IniReadResult::Status::Unreadable) {
        // Most likely its permissions: the file is left as it is, and this
        // run works on the defaults without saving them over it.
        Log::error(logPrefix("readFromFile") + read.error);
        m_leftAlone = true;
        m_startupNotice = QStringLiteral("The settings file ") + m_path + QStringLiteral(" cannot be read (")
            + read.error
            + QStringLiteral("). It is left as it is; this run uses the default settings and saves none of "
                             "them. Check the file's permissions and start the program again.");
    }

    // 2. Add missing sections and keys with their defaults.
    for (const DefaultSection& section : default_sects()) {
        if (!m_config.hasSection(section.name)) {
            m_config.addSection(section.name);
            Log::debug(QStringLiteral("Adding %1 to %2").arg(section.name, fileName));
            changed = true;
        }
        for (const DefaultKey& key : section.keys) {
            if (!m_config.hasKey(section.name, key.key)) {
                m_config.setValue(section.name, key.key, key.value);
                Log::debug(QStringLiteral("Adding %1 to %2").arg(key.key, fileName));
                changed = true;
            }
        }
    }

    // 3. The file carries this program's version.
    if (m_config.value(kTarvik, QStringLiteral("version")) != version) {
        m_config.setValue(kTarvik, QStringLiteral("version"), version);
        changed = true;
    }

    // 4. Remove what the table does not know.
    const QVector<DefaultSection>& defaults = default_sects();
    for (const QString& sectionName : m_config.sectionNames()) {
        const auto known = std::find_if(
            defaults.begin(), defaults.end(), [&](const DefaultSection& s) { return s.name == sectionName; });
        if (known == defaults.end()) {
            m_config.removeSection(sectionName);
            Log::debug(QStringLiteral("Removing %1 from %2").arg(sectionName, fileName));
            changed = true;
            continue;
        }
        for (const QString& key : m_config.keys(sectionName)) {
            const bool allowed = std::any_of(
                known->keys.begin(), known->keys.end(), [&](const DefaultKey& k) { return k.key == key; });
            if (!allowed) {
                m_config.removeKey(sectionName, key);
                Log::debug(QStringLiteral("Removing %1 from %2").arg(key, fileName));
                changed = true;
            }
        }
    }

    // 5. Save what changed. A failure here ends the start-up.
    if (changed && !m_leftAlone) {
        QString error;
        if (!writeToFileLocked(&error)) {
            m_constructionFailed = true;
            m_constructionError = error;
        }
    }
}

void UDSConfigSettings::connectSignals()
{
    connect(&GlobalSignals().GUI, &GUISignalsContainer::FanPageSelected, this, &UDSConfigSettings::saveView);
    connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::PNDetected, this, &UDSConfigSettings::savePN);
}

void UDSConfigSettings::readFromFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const IniReadResult read = IniDocument::readFile(m_path);
    if (read.status == IniReadResult::Status::Ok)
        m_config.merge(*read.document);
    else if (read.status == IniReadResult::Status::Damaged
        || read.status == IniReadResult::Status::Unreadable)
        Log::error(logPrefix(__func__) + read.error);
}

bool UDSConfigSettings::writeToFile(QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeToFileLocked(error);
}

bool UDSConfigSettings::writeToFileLocked(QString* error) const
{
    if (m_leftAlone) {
        if (error)
            *error = QStringLiteral("%1 could not be read at the start and is left as it is").arg(m_path);
        return false;
    }
    return m_config.writeFile(m_path, error);
}

void UDSConfigSettings::wipeFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.clear();
    QString error;
    if (!writeToFileLocked(&error))
        Log::error(logPrefix(__func__) + error);
}

void UDSConfigSettings::saveView(int page_index)
{
    setLastPage(page_index);
    QString error;
    if (!writeToFile(&error)) {
        Log::error(logPrefix(__func__) + error);
        emit writeFailed(error);
    }
}

void UDSConfigSettings::savePN(const QString& pn)
{
    setPN(pn);
    QString error;
    if (!writeToFile(&error)) {
        Log::error(logPrefix(__func__) + error);
        emit writeFailed(error);
    }
}

std::optional<QString> UDSConfigSettings::textLocked(
    const char* accessor, const QString& section, const QString& key) const
{
    if (!m_config.hasSection(section)) {
        Log::error(logPrefix(accessor) + QStringLiteral("No section: '%1'").arg(section));
        return std::nullopt;
    }
    std::optional<QString> text = m_config.value(section, key);
    if (!text)
        Log::error(logPrefix(accessor) + QStringLiteral("No option '%1' in section: '%2'").arg(key, section));
    return text;
}

QString UDSConfigSettings::getText(
    const char* accessor, const QString& section, const QString& key, const QString& fallback) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::optional<QString> text = textLocked(accessor, section, key);
    // A deep copy, so that no buffer of the store is shared with a caller on
    // another thread once the lock is released (ThreadSanitizer cannot see
    // the reference counting inside the Qt library).
    return text ? QString(text->constData(), text->size()) : fallback;
}

int UDSConfigSettings::getInt(
    const char* accessor, const QString& section, const QString& key, int fallback) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::optional<QString> text = textLocked(accessor, section, key);
    if (!text)
        return fallback;
    const std::optional<int> v = toInt(*text);
    if (!v) {
        Log::error(logPrefix(accessor) + QStringLiteral("Not an integer: '%1'").arg(*text));
        return fallback;
    }
    return *v;
}

bool UDSConfigSettings::getBool(
    const char* accessor, const QString& section, const QString& key, bool fallback) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::optional<QString> text = textLocked(accessor, section, key);
    if (!text)
        return fallback;
    const std::optional<bool> v = toBool(*text);
    if (!v) {
        Log::error(logPrefix(accessor) + QStringLiteral("Not a boolean: %1").arg(*text));
        return fallback;
    }
    return *v;
}

void UDSConfigSettings::set(
    const char* accessor, const QString& section, const QString& key, const QString& value, Save save)
{
    QString error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_config.hasSection(section)) {
            Log::error(logPrefix(accessor) + QStringLiteral("No section: '%1'").arg(section));
            return;
        }
        m_config.setValue(section, key, value);
        if (save == Save::Memory || writeToFileLocked(&error))
            return;
        Log::error(logPrefix(accessor) + error);
    }
    emit writeFailed(error);
}

// [View]
int UDSConfigSettings::getLastPage() const
{
    return getInt(__func__, kView, "fan_page", 0);
}
void UDSConfigSettings::setLastPage(int page)
{
    set(__func__, kView, "fan_page", QString::number(page), Save::Memory);
}
bool UDSConfigSettings::getUSUnits() const
{
    return getBool(__func__, kView, "us_units", true);
}
void UDSConfigSettings::setUSUnits(bool on)
{
    set(__func__, kView, "us_units", boolText(on), Save::Memory);
}
QString UDSConfigSettings::getSystem() const
{
    return getText(__func__, kView, "system", QString());
}
void UDSConfigSettings::setSystem(const QString& system)
{
    set(__func__, kView, "system", system, Save::Memory);
}
void UDSConfigSettings::setPN(const QString& pn)
{
    set(__func__, kView, "pn", pn, Save::Memory);
}
bool UDSConfigSettings::getNotShowLandingPage() const
{
    return getBool(__func__, kView, "not_show_landing_page", true);
}
void UDSConfigSettings::setNotShowLandingPage(bool on)
{
    set(__func__, kView, "not_show_landing_page", boolText(on), Save::AtOnce);
}

// [Adapter_Type]
QString UDSConfigSettings::getLastAdapterType() const
{
    return getText(__func__, kAdapterType, "main", QString());
}
void UDSConfigSettings::setLastAdapterType(const QString& type)
{
    set(__func__, kAdapterType, "main", type, Save::AtOnce);
}
QString UDSConfigSettings::getLastAdapterType_generator() const
{
    return getText(__func__, kAdapterType, "generator", QString());
}
void UDSConfigSettings::setLastAdapterType_generator(const QString& type)
{
    set(__func__, kAdapterType, "generator", type, Save::AtOnce);
}

// [RP1210]
QString UDSConfigSettings::getLastDLL() const
{
    return getText(__func__, kRP1210, "last_dll", QString());
}
void UDSConfigSettings::setLastDLL(const QString& dll)
{
    set(__func__, kRP1210, "last_dll", dll, Save::Memory);
}
int UDSConfigSettings::getLastDevice() const
{
    return getInt(__func__, kRP1210, "last_device", 0);
}
void UDSConfigSettings::setLastDevice(int device)
{
    set(__func__, kRP1210, "last_device", QString::number(device), Save::Memory);
}
bool UDSConfigSettings::getAutoConnect() const
{
    return getBool(__func__, kRP1210, "autoconnect", false);
}
void UDSConfigSettings::setAutoConnect(bool on)
{
    set(__func__, kRP1210, "autoconnect", boolText(on), Save::Memory);
}
QString UDSConfigSettings::getBaud() const
{
    return getText(__func__, kRP1210, "baud", QStringLiteral("Auto"));
}
void UDSConfigSettings::setBaud(const QString& baud)
{
    set(__func__, kRP1210, "baud", baud, Save::Memory);
}
int UDSConfigSettings::getChannel() const
{
    return getInt(__func__, kRP1210, "channel", 1);
}
void UDSConfigSettings::setChannel(int channel)
{
    set(__func__, kRP1210, "channel", QString::number(channel), Save::Memory);
}

// [Kvaser]
QString UDSConfigSettings::getKvaserLastName() const
{
    return getText(__func__, kKvaser, "name", QString());
}
void UDSConfigSettings::setKvaserLastName(const QString& name)
{
    set(__func__, kKvaser, "name", name, Save::AtOnce);
}
int UDSConfigSettings::getKvaserLastChannel() const
{
    return getInt(__func__, kKvaser, "channel", 0);
}
void UDSConfigSettings::setKvaserLastChannel(int channel)
{
    set(__func__, kKvaser, "channel", QString::number(channel), Save::AtOnce);
}
QString UDSConfigSettings::getKvaserLastBaud() const
{
    return getText(__func__, kKvaser, "baud", QStringLiteral("500K"));
}
void UDSConfigSettings::setKvaserLastBaud(const QString& baud)
{
    set(__func__, kKvaser, "baud", baud, Save::AtOnce);
}
bool UDSConfigSettings::getKvaserAutoConnect() const
{
    return getBool(__func__, kKvaser, "autoconnect", false);
}
void UDSConfigSettings::setKvaserAutoConnect(bool on)
{
    set(__func__, kKvaser, "autoconnect", boolText(on), Save::AtOnce);
}

// [Vector]
QString UDSConfigSettings::getVectorLastName() const
{
    return getText(__func__, kVector, "name", QString());
}
void UDSConfigSettings::setVectorLastName(const QString& name)
{
    set(__func__, kVector, "name", name, Save::AtOnce);
}
int UDSConfigSettings::getVectorLastChannel() const
{
    return getInt(__func__, kVector, "channel", 0);
}
void UDSConfigSettings::setVectorLastChannel(int channel)
{
    set(__func__, kVector, "channel", QString::number(channel), Save::AtOnce);
}
QString UDSConfigSettings::getVectorLastBaud() const
{
    return getText(__func__, kVector, "baud", QStringLiteral("500K"));
}
void UDSConfigSettings::setVectorLastBaud(const QString& baud)
{
    set(__func__, kVector, "baud", baud, Save::AtOnce);
}
bool UDSConfigSettings::getVectorAutoConnect() const
{
    return getBool(__func__, kVector, "autoconnect", false);
}
void UDSConfigSettings::setVectorAutoConnect(bool on)
{
    set(__func__, kVector, "autoconnect", boolText(on), Save::AtOnce);
}

// [Generator]
QString UDSConfigSettings::getLastDLL_generator() const
{
    return getText(__func__, kGenerator, "last_dll", QString());
}
void UDSConfigSettings::setLastDLL_generator(const QString& dll)
{
    set(__func__, kGenerator, "last_dll", dll, Save::Memory);
}
int UDSConfigSettings::getLastDevice_generator() const
{
    return getInt(__func__, kGenerator, "last_device", 0);
}
void UDSConfigSettings::setLastDevice_generator(int device)
{
    set(__func__, kGenerator, "last_device", QString::number(device), Save::Memory);
}
bool UDSConfigSettings::getAutoConnect_generator() const
{
    return getBool(__func__, kGenerator, "autoconnect", false);
}
void UDSConfigSettings::setAutoConnect_generator(bool on)
{
    set(__func__, kGenerator, "autoconnect", boolText(on), Save::Memory);
}
QString UDSConfigSettings::getBaud_generator() const
{
    return getText(__func__, kGenerator, "baud", QStringLiteral("Auto"));
}
void UDSConfigSettings::setBaud_generator(const QString& baud)
{
    set(__func__, kGenerator, "baud", baud, Save::Memory);
}
int UDSConfigSettings::getChannel_generator() const
{
    return getInt(__func__, kGenerator, "channel", 1);
}
void UDSConfigSettings::setChannel_generator(int channel)
{
    set(__func__, kGenerator, "channel", QString::number(channel), Save::Memory);
}
// The fallback is the root of the system drive ("C:\" on Windows).
QString UDSConfigSettings::getLastFolder_generator() const
{
    return getText(__func__, kGenerator, "last_folder", OsPaths::driveRoot());
}
void UDSConfigSettings::setLastFolder_generator(const QString& folder)
{
    set(__func__, kGenerator, "last_folder", folder, Save::Memory);
}

// [Generator_Kvaser]
QString UDSConfigSettings::getKvaserLastName_generator() const
{
    return getText(__func__, kGeneratorKvaser, "name", QString());
}
void UDSConfigSettings::setKvaserLastName_generator(const QString& name)
{
    set(__func__, kGeneratorKvaser, "name", name, Save::AtOnce);
}
int UDSConfigSettings::getKvaserLastChannel_generator() const
{
    return getInt(__func__, kGeneratorKvaser, "channel", 0);
}
void UDSConfigSettings::setKvaserLastChannel_generator(int channel)
{
    set(__func__, kGeneratorKvaser, "channel", QString::number(channel), Save::AtOnce);
}
QString UDSConfigSettings::getKvaserLastBaud_generator() const
{
    return getText(__func__, kGeneratorKvaser, "baud", QStringLiteral("500K"));
}
void UDSConfigSettings::setKvaserLastBaud_generator(const QString& baud)
{
    set(__func__, kGeneratorKvaser, "baud", baud, Save::AtOnce);
}
bool UDSConfigSettings::getKvaserAutoConnect_generator() const
{
    return getBool(__func__, kGeneratorKvaser, "autoconnect", false);
}
void UDSConfigSettings::setKvaserAutoConnect_generator(bool on)
{
    set(__func__, kGeneratorKvaser, "autoconnect", boolText(on), Save::AtOnce);
}

// [Generator_Vector]
QString UDSConfigSettings::getVectorLastName_generator() const
{
    return getText(__func__, kGeneratorVector, "name", QString());
}
void UDSConfigSettings::setVectorLastName_generator(const QString& name)
{
    set(__func__, kGeneratorVector, "name", name, Save::AtOnce);
}
int UDSConfigSettings::getVectorLastChannel_generator() const
{
    return getInt(__func__, kGeneratorVector, "channel", 0);
}
void UDSConfigSettings::setVectorLastChannel_generator(int channel)
{
    set(__func__, kGeneratorVector, "channel", QString::number(channel), Save::AtOnce);
}
QString UDSConfigSettings::getVectorLastBaud_generator() const
{
    return getText(__func__, kGeneratorVector, "baud", QStringLiteral("500K"));
}
void UDSConfigSettings::setVectorLastBaud_generator(const QString& baud)
{
    set(__func__, kGeneratorVector, "baud", baud, Save::AtOnce);
}
bool UDSConfigSettings::getVectorAutoConnect_generator() const
{
    return getBool(__func__, kGeneratorVector, "autoconnect", false);
}
void UDSConfigSettings::setVectorAutoConnect_generator(bool on)
{
    set(__func__, kGeneratorVector, "autoconnect", boolText(on), Save::AtOnce);
}

// [DM1]
QString UDSConfigSettings::getDM1BTMStoml() const
{
    return QDir(TOML_DIR()).filePath(QStringLiteral("btms_default.toml"));
}
void UDSConfigSettings::setDM1BTMStoml(const QString& path)
{
    set(__func__, kDM1, "btms_toml", path, Save::Memory);
}

// [Auto_Logout]
bool UDSConfigSettings::getAutoLogout() const
{
    return getBool(__func__, kAutoLogout, "auto_logout", false);
}
void UDSConfigSettings::setAutoLogout(bool on)
{
    set(__func__, kAutoLogout, "auto_logout", boolText(on), Save::AtOnce);
}

// [Flashing]
QString UDSConfigSettings::getLastFlashingFile() const
{
    return getText(__func__, kFlashing, "last_file", QString());
}
void UDSConfigSettings::setLastFlashingFile(const QString& path)
{
    set(__func__, kFlashing, "last_file", path, Save::AtOnce);
}

UDSConfigSettings& uds_config()
{
    // TARVIK_SETTINGS_DIR (test programs only) gives each process a settings
    // file of its own, so that programs run in parallel share none.
    static UDSConfigSettings store([] {
        const QString dir = qEnvironmentVariable("TARVIK_SETTINGS_DIR");
        return QDir(dir.isEmpty() ? PARENT_PATH() : dir).filePath(QStringLiteral("uds_config.ini"));
    }());
    return store;
}

#include "core/UDSConfigSettings.h"
#include "IniFile.h"
#include "Log.h"
#include "OsPaths.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/fsuid.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

// Readable failure messages for Qt values.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
template <typename A, typename B> void PrintTo(const QPair<A, B>& p, std::ostream* os)
{
    *os << '(' << ::testing::PrintToString(p.first) << ", " << ::testing::PrintToString(p.second) << ')';
}

namespace {

// The settings file as the program must lay it out, section by section.
struct Row {
    const char* section;
    const char* key;
    QString value;
};

QVector<Row> defaultRows()
{
    return {
        { "Tarvik_UDS", "version", "2.8.1" },
        { "View", "fan_page", "1" },
        { "View", "us_units", "1" },
        { "View", "system", "efan" },
        { "View", "pn", "" },
        { "View", "not_show_landing_page", "0" },
        { "Adapter_Type", "main", "RP1210" },
        { "Adapter_Type", "generator", "RP1210" },
        { "RP1210", "last_dll", "" },
        { "RP1210", "last_device", "0" },
        { "RP1210", "autoconnect", "1" },
        { "RP1210", "baud", "Auto" },
        { "RP1210", "channel", "1" },
        { "Kvaser", "name", "" },
        { "Kvaser", "channel", "0" },
        { "Kvaser", "baud", "" },
        { "Kvaser", "autoconnect", "1" },
        { "Vector", "name", "" },
        { "Vector", "channel", "0" },
        { "Vector", "baud", "" },
        { "Vector", "autoconnect", "1" },
        { "Generator", "last_dll", "" },
        { "Generator", "last_device", "0" },
        { "Generator", "autoconnect", "1" },
        { "Generator", "baud", "Auto" },
        { "Generator", "channel", "1" },
        { "Generator", "last_folder", DOCUMENTS_PATH() },
        { "Generator_Kvaser", "name", "" },
        { "Generator_Kvaser", "channel", "0" },
        { "Generator_Kvaser", "baud", "" },
        { "Generator_Kvaser", "autoconnect", "1" },
        { "Generator_Vector", "name", "" },
        { "Generator_Vector", "channel", "0" },
        { "Generator_Vector", "baud", "" },
        { "Generator_Vector", "autoconnect", "1" },
        { "DM1", "btms_toml", "./DM1/btms_default.toml" },
        { "DM1", "efan_toml", "./DM1/efan_default.toml" },
        { "Auto_Logout", "auto_logout", "0" },
        { "Flashing", "last_file", "" },
    };
}

// "[section]" lines, "key = value" lines and an empty line after each
// section, all ending in CR LF.
QByteArray defaultFileBytes()
{
    QString text;
    QString open;
    for (const Row& r : defaultRows()) {
        if (open != QLatin1String(r.section)) {
            if (!open.isEmpty())
                text += "\r\n";
            open = r.section;
            text += "[" + open + "]\r\n";
        }
        text += QString(r.key) + " = " + r.value + "\r\n";
    }
    return (text + "\r\n").toUtf8();
}

// One "Adding ..." line per section, then per key of that section.
QStringList freshStartDebugLines()
{
    QStringList lines;
    QString open;
    for (const Row& r : defaultRows()) {
        if (open != QLatin1String(r.section)) {
            open = r.section;
            lines << "Adding " + open + " to uds_config.ini";
        }
        lines << QString("Adding %1 to uds_config.ini").arg(r.key);
    }
    return lines;
}

using Sections = QVector<QPair<QString, QVector<QPair<QString, QString>>>>;

Sections sectionsOf(const IniDocument& doc)
{
    Sections out;
    for (const QString& s : doc.sectionNames()) {
        QVector<QPair<QString, QString>> keys;
        for (const QString& k : doc.keys(s))
            keys.append({ k, doc.value(s, k).value_or(QString()) });
        out.append({ s, keys });
    }
    return out;
}

// The file as Python's configparser (strict, no interpolation) reads it.
std::optional<Sections> readWithPython(const QString& path, QString* error)
{
    const char* script = "import configparser, json, sys\n"
                         "cp = configparser.ConfigParser(strict=True, interpolation=None)\n"
                         "with open(sys.argv[1], encoding='utf-8', newline=None) as f:\n"
                         "    cp.read_file(f)\n"
                         "print(json.dumps([[s, [[k, v] for k, v in cp.items(s, raw=True)]]"
                         " for s in cp.sections()]))\n";
    QProcess p;
    p.start("/usr/bin/python3", { "-c", script, path });
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return std::nullopt;
    }
    Sections out;
    for (const QJsonValue& s : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) {
        QVector<QPair<QString, QString>> keys;
        for (const QJsonValue& kv : s.toArray().at(1).toArray())
            keys.append({ kv.toArray().at(0).toString(), kv.toArray().at(1).toString() });
        out.append({ s.toArray().at(0).toString(), keys });
    }
    return out;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("uds_config.ini");
        logPath = dir.filePath("logs/test_software_logs.log");
        QString err;
        ASSERT_TRUE(Log::openFile(logPath, Log::kMaxBytes, Log::kBackups, &err)) << err.toStdString();
    }
    void TearDown() override { Log::closeFile(); }

    // Messages of the log lines at `level` ("DEBUG", "ERROR", ...), in order.
    QStringList logged(const QString& level) const
    {
        static const QRegularExpression line(R"(^\S+ \S+ (\w+) \([^)]*\) (.*)$)");
        QStringList out;
        for (const QString& l : QString::fromUtf8(testsupport::readFile(logPath)).split('\n')) {
            const QRegularExpressionMatch m = line.match(l.trimmed());
            if (m.hasMatch() && m.captured(1) == level)
                out << m.captured(2);
        }
        return out;
    }

    QStringList loggedStartingWith(const QString& level, const QString& prefix) const
    {
        return logged(level).filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }

    QByteArray file() const { return testsupport::readFile(path); }

    std::optional<QString> fileValue(const QString& section, const QString& key) const
    {
        const IniReadResult r = IniDocument::readFile(path);
        return r.document ? r.document->value(section, key) : std::nullopt;
    }

    QStringList badFiles() const
    {
        return QDir(dir.path()).entryList({ "uds_config.ini.bad-*" }, QDir::Files);
    }

    QTemporaryDir dir;
    QString path;
    QString logPath;
};

// --- check-and-repair ---------------------------------------------------------

TEST_F(SettingsTest, FreshStartWritesTheWholeTableInOrder)
{
    UDSConfigSettings store(path);
    EXPECT_FALSE(store.constructionFailed());
    EXPECT_EQ(file(), defaultFileBytes());
    EXPECT_EQ(logged("DEBUG"), freshStartDebugLines());
    EXPECT_TRUE(logged("ERROR").isEmpty());
}

TEST_F(SettingsTest, MissingKeyGoesToTheEndOfItsSectionAndMissingSectionToTheEndOfTheFile)
{
    QByteArray bytes = defaultFileBytes();
    bytes.replace("us_units = 1\r\n", "");
    bytes.replace("[Kvaser]\r\nname = \r\nchannel = 0\r\nbaud = \r\nautoconnect = 1\r\n\r\n", "");
    ASSERT_TRUE(testsupport::writeFile(path, bytes));

    UDSConfigSettings store(path);
    const IniDocument doc = *IniDocument::readFile(path).document;
    EXPECT_EQ(
        doc.keys("View"), (QStringList { "fan_page", "system", "pn", "not_show_landing_page", "us_units" }));
    EXPECT_EQ(doc.sectionNames().last(), "Kvaser");
    EXPECT_EQ(doc.keys("Kvaser"), (QStringList { "name", "channel", "baud", "autoconnect" }));
    EXPECT_EQ(logged("DEBUG"),
        (QStringList { "Adding us_units to uds_config.ini", "Adding Kvaser to uds_config.ini",
            "Adding name to uds_config.ini", "Adding channel to uds_config.ini",
            "Adding baud to uds_config.ini", "Adding autoconnect to uds_config.ini" }));
}

TEST_F(SettingsTest, UnknownSectionsAndKeysAreRemoved)
{
    QByteArray bytes = defaultFileBytes();
    bytes.replace("system = efan\r\n", "system = efan\r\nstale = x\r\n");
    bytes += "[Old]\r\na = 1\r\nb = 2\r\n\r\n";
    ASSERT_TRUE(testsupport::writeFile(path, bytes));

    UDSConfigSettings store(path);
    EXPECT_FALSE(store.constructionFailed());
    EXPECT_EQ(file(), defaultFileBytes());
    EXPECT_EQ(logged("DEBUG"),
        (QStringList { "Removing stale from uds_config.ini", "Removing Old from uds_config.ini" }));
}

TEST_F(SettingsTest, OlderVersionIsForcedToThisOneAndOtherValuesStay)
{
    QByteArray bytes = defaultFileBytes();
    bytes.replace("version = 2.8.1", "version = 2.7.0");
    bytes.replace("fan_page = 1", "fan_page = abc");
    ASSERT_TRUE(testsupport::writeFile(path, bytes));

    UDSConfigSettings store(path);
    EXPECT_EQ(fileValue("Tarvik_UDS", "version"), QString("2.8.1"));
    EXPECT_EQ(fileValue("View", "fan_page"), QString("abc"));
    EXPECT_TRUE(logged("DEBUG").isEmpty());
}

// A complete file in another spelling (LF, ":" delimiters, comments, an
// upper-case key) is read as it is and not rewritten; the next save writes
// the program's layout.
TEST_F(SettingsTest, CompleteFileIsNotRewritten)
{
    QByteArray bytes = defaultFileBytes();
    bytes.replace("\r\n", "\n");
    bytes.replace("fan_page = 1", "Fan_Page: 2");
    bytes.prepend("# edited by hand\n");
    ASSERT_TRUE(testsupport::writeFile(path, bytes));

    UDSConfigSettings store(path);
    EXPECT_EQ(file(), bytes);
    EXPECT_EQ(store.getLastPage(), 2);
    EXPECT_TRUE(logged("DEBUG").isEmpty());

    store.setLastAdapterType("RP1210");
    QByteArray expected = defaultFileBytes();
    expected.replace("fan_page = 1", "fan_page = 2");
    EXPECT_EQ(file(), expected);
}

struct DamagedCase {
    const char* name;
    QByteArray bytes;
};

void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedFile : public SettingsTest, public ::testing::WithParamInterface<DamagedCase> { };

TEST_P(DamagedFile, IsKeptAsideAndDefaultsAreRebuilt)
{
    const QByteArray damaged = GetParam().bytes;
    ASSERT_TRUE(testsupport::writeFile(path, damaged));

    UDSConfigSettings store(path);
    EXPECT_FALSE(store.constructionFailed());
    EXPECT_EQ(file(), defaultFileBytes());
    EXPECT_EQ(store.getLastAdapterType(), "RP1210");

    const QStringList kept = badFiles();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^uds_config\.ini\.bad-\d{8}-\d{6}$)").match(kept.first()).hasMatch())
        << kept.first().toStdString();
    EXPECT_EQ(testsupport::readFile(dir.filePath(kept.first())), damaged);

    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.readFromFile: ").size(), 1);
    EXPECT_EQ(logged("DEBUG"), freshStartDebugLines());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile,
    ::testing::Values(
        DamagedCase { "SingleByteCodePage",
            "[Adapter_Type]\r\nmain = Vector\r\n[Generator]\r\nlast_folder = C:\\Users\\J\xFCrgen\r\n" },
        DamagedCase {
            "TwoViewSections", "[View]\r\nfan_page = 2\r\n[Adapter_Type]\r\nmain = Vector\r\n[View]\r\n" }),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, DamagedFileIsToldOnceWithTheKeptCopysName)
{
    ASSERT_TRUE(testsupport::writeFile(path, "[View]\r\nfan_page = 2\r\n[View]\r\n"));
    UDSConfigSettings store(path);
    const QStringList kept = badFiles();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(store.startupNotice().contains(dir.filePath(kept.first())))
        << store.startupNotice().toStdString();
    EXPECT_TRUE(store.startupNotice().contains(QStringLiteral("default")));

    UDSConfigSettings healthy(path); // the rebuilt file
    EXPECT_TRUE(healthy.startupNotice().isEmpty());
}

#ifndef _WIN32 // a file made unreadable is POSIX permissions
// A file that is there but cannot be read (its permissions) is not taken for
// a missing one: it is left as it is, nothing is saved over it, and the user
// is told. Under root the test drops the file-system rights of its thread.
TEST_F(SettingsTest, UnreadableFileIsLeftAloneAndTold)
{
    const QByteArray original = "[Adapter_Type]\r\nmain = Vector\r\n";
    ASSERT_TRUE(testsupport::writeFile(path, original));
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
    const bool root = geteuid() == 0;
    if (root)
        setfsuid(65534);
    QString notice, saveError;
    bool saved;
    {
        UDSConfigSettings store(path);
        EXPECT_FALSE(store.constructionFailed());
        notice = store.startupNotice();
        EXPECT_EQ(store.getLastAdapterType(), "RP1210") << "the defaults in memory";
        saved = store.writeToFile(&saveError);
    }
    if (root)
        setfsuid(0);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(saveError.isEmpty());
    EXPECT_EQ(file(), original);
    EXPECT_TRUE(badFiles().isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("uds_config.ini") });
    EXPECT_TRUE(notice.contains(path) && notice.contains(QStringLiteral("left as it is")))
        << notice.toStdString();
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.readFromFile: ").size(), 1);
}
#endif

TEST_F(SettingsTest, SecondDamagedStartKeepsBothCopies)
{
    ASSERT_TRUE(testsupport::writeFile(path, "[View]\r\n[View]\r\n"));
    {
        UDSConfigSettings first(path);
    }
    ASSERT_TRUE(testsupport::writeFile(path, "broken"));
    UDSConfigSettings second(path);
    EXPECT_EQ(badFiles().size(), 2);
    EXPECT_EQ(file(), defaultFileBytes());
}

TEST_F(SettingsTest, UnwritableFileFailsTheConstruction)
{
    const QString notAFolder = dir.filePath("plain_file");
    ASSERT_TRUE(testsupport::writeFile(notAFolder, "x"));

    UDSConfigSettings store(notAFolder + "/uds_config.ini");
    EXPECT_TRUE(store.constructionFailed());
    EXPECT_TRUE(store.constructionError().contains(notAFolder + "/uds_config.ini"))
        << store.constructionError().toStdString();
}

// --- re-reading ------------------------------------------------------------

TEST_F(SettingsTest, ReadFromFileReadsOverMemory)
{
    UDSConfigSettings store(path);
    store.setLastFlashingFile("/images/app.hex");

    // Another program rewrites the file without [Flashing].
    QByteArray bytes = defaultFileBytes();
    bytes.replace("baud = Auto\r\nchannel = 1\r\n\r\n[Kvaser]", "baud = 250\r\nchannel = 1\r\n\r\n[Kvaser]");
    bytes.replace("[Flashing]\r\nlast_file = \r\n\r\n", "");
    ASSERT_TRUE(testsupport::writeFile(path, bytes));

    store.readFromFile();
    EXPECT_EQ(store.getBaud(), "250");
    EXPECT_EQ(store.getLastFlashingFile(), "/images/app.hex");
}

TEST_F(SettingsTest, DamagedFileOnALaterReadKeepsMemoryAndFile)
{
    UDSConfigSettings store(path);
    store.setLastDLL("X");
    const QByteArray damaged = "[View]\r\n[View]\r\n";
    ASSERT_TRUE(testsupport::writeFile(path, damaged));

    store.readFromFile();
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.readFromFile: ").size(), 1);
    EXPECT_EQ(store.getLastDLL(), "X");
    EXPECT_EQ(store.getLastAdapterType(), "RP1210");
    EXPECT_EQ(file(), damaged);
    EXPECT_TRUE(badFiles().isEmpty());
}

TEST_F(SettingsTest, WipeFileEmptiesMemoryAndFile)
{
    UDSConfigSettings store(path);
    store.wipeFile();
    EXPECT_TRUE(file().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(store.getLastPage(), 0);
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.getLastPage: ").size(), 1);

    // A setter has no section to store into.
    store.setLastPage(3);
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.setLastPage: ").size(), 1);
    EXPECT_EQ(store.getLastPage(), 0);
}

// --- getters -----------------------------------------------------------------

using Getter = std::function<QVariant(const UDSConfigSettings&)>;

// Getters whose fallback is not their default. `broken` is a text that does
// not convert (empty for text keys, whose fallback only shows when missing).
struct FallbackCase {
    const char* getter;
    Getter get;
    const char* section;
    const char* key;
    QByteArray broken;
    QVariant fallback;
};

void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << c.getter;
}

class GetterFallback : public SettingsTest, public ::testing::WithParamInterface<FallbackCase> { };

TEST_P(GetterFallback, DiffersFromTheDefault)
{
    const FallbackCase& c = GetParam();
    const QString prefix = QString("ConfigSettings.%1: ").arg(c.getter);

    if (!c.broken.isEmpty()) {
        IniDocument doc = *IniDocument::parse(defaultFileBytes()).document;
        doc.setValue(c.section, c.key, QString::fromUtf8(c.broken));
        ASSERT_TRUE(doc.writeFile(path));
    }
    UDSConfigSettings store(path);

    if (c.broken.isEmpty()) {
        EXPECT_NE(c.get(store), c.fallback); // the default
    } else {
        EXPECT_EQ(c.get(store), c.fallback);
        EXPECT_EQ(loggedStartingWith("ERROR", prefix).size(), 1);
        EXPECT_EQ(fileValue(c.section, c.key), QString::fromUtf8(c.broken));
    }

    store.wipeFile(); // the section and key are missing now
    EXPECT_EQ(c.get(store), c.fallback);
    EXPECT_EQ(loggedStartingWith("ERROR", prefix).size(), c.broken.isEmpty() ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Table, GetterFallback,
    ::testing::Values(FallbackCase { "getLastPage", [](auto& s) { return QVariant(s.getLastPage()); }, "View",
                          "fan_page", "abc", 0 },
        FallbackCase {
            "getSystem", [](auto& s) { return QVariant(s.getSystem()); }, "View", "system", "", QString() },
        FallbackCase { "getNotShowLandingPage", [](auto& s) { return QVariant(s.getNotShowLandingPage()); },
            "View", "not_show_landing_page", "maybe", true },
        FallbackCase { "getLastAdapterType", [](auto& s) { return QVariant(s.getLastAdapterType()); },
            "Adapter_Type", "main", "", QString() },
        FallbackCase { "getLastAdapterType_generator",
            [](auto& s) { return QVariant(s.getLastAdapterType_generator()); }, "Adapter_Type", "generator",
            "", QString() },
        FallbackCase { "getAutoConnect", [](auto& s) { return QVariant(s.getAutoConnect()); }, "RP1210",
            "autoconnect", "maybe", false },
        FallbackCase { "getKvaserLastBaud", [](auto& s) { return QVariant(s.getKvaserLastBaud()); }, "Kvaser",
            "baud", "", QString("500K") },
        FallbackCase { "getKvaserAutoConnect", [](auto& s) { return QVariant(s.getKvaserAutoConnect()); },
            "Kvaser", "autoconnect", "2", false },
        FallbackCase { "getVectorLastBaud", [](auto& s) { return QVariant(s.getVectorLastBaud()); }, "Vector",
            "baud", "", QString("500K") },
        FallbackCase { "getVectorAutoConnect", [](auto& s) { return QVariant(s.getVectorAutoConnect()); },
            "Vector", "autoconnect", "ja", false },
        FallbackCase { "getAutoConnect_generator",
            [](auto& s) { return QVariant(s.getAutoConnect_generator()); }, "Generator", "autoconnect",
            "maybe", false },
        FallbackCase { "getLastFolder_generator",
            [](auto& s) { return QVariant(s.getLastFolder_generator()); }, "Generator", "last_folder", "",
            OsPaths::driveRoot() },
        FallbackCase { "getKvaserLastBaud_generator",
            [](auto& s) { return QVariant(s.getKvaserLastBaud_generator()); }, "Generator_Kvaser", "baud", "",
            QString("500K") },
        FallbackCase { "getKvaserAutoConnect_generator",
            [](auto& s) { return QVariant(s.getKvaserAutoConnect_generator()); }, "Generator_Kvaser",
            "autoconnect", "maybe", false },
        FallbackCase { "getVectorLastBaud_generator",
            [](auto& s) { return QVariant(s.getVectorLastBaud_generator()); }, "Generator_Vector", "baud", "",
            QString("500K") },
        FallbackCase { "getVectorAutoConnect_generator",
            [](auto& s) { return QVariant(s.getVectorAutoConnect_generator()); }, "Generator_Vector",
            "autoconnect", "maybe", false }),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.getter); });

TEST_F(SettingsTest, KvaserBaudEmptyIsNotMissing)
{
    UDSConfigSettings store(path);
    EXPECT_EQ(store.getKvaserLastBaud(), "");
    EXPECT_TRUE(logged("ERROR").isEmpty());
    store.wipeFile();
    EXPECT_EQ(store.getKvaserLastBaud(), "500K");
}

TEST_F(SettingsTest, BooleanAndIntegerForms)
{
    struct Form {
        const char* text;
        QVariant asBool; // invalid: not a boolean
        QVariant asInt; // invalid: not an integer
    };
    const Form forms[] = {
        { "1", true, 1 },
        { "yes", true, {} },
        { "TRUE", true, {} },
        { "On", true, {} },
        { "0", false, 0 },
        { "No", false, {} },
        { "false", false, {} },
        { "OFF", false, {} },
        { "+5", {}, 5 },
        { "-12", {}, -12 },
        { "1.5", {}, {} },
        { "0x10", {}, {} },
        { "99999999999", {}, {} },
        { "", {}, {} },
    };
    UDSConfigSettings store(path);
    IniDocument doc = *IniDocument::parse(defaultFileBytes()).document;
    for (const Form& f : forms) {
        doc.setValue("RP1210", "autoconnect", f.text); // fallback false
        doc.setValue("View", "us_units", f.text); // fallback true
        doc.setValue("RP1210", "last_device", f.text); // fallback 0
        doc.setValue("RP1210", "channel", f.text); // fallback 1
        ASSERT_TRUE(doc.writeFile(path));
        store.readFromFile();
        if (f.asBool.isValid()) {
            EXPECT_EQ(store.getAutoConnect(), f.asBool.toBool()) << f.text;
            EXPECT_EQ(store.getUSUnits(), f.asBool.toBool()) << f.text;
        } else {
            EXPECT_FALSE(store.getAutoConnect()) << f.text;
            EXPECT_TRUE(store.getUSUnits()) << f.text;
        }
        if (f.asInt.isValid()) {
            EXPECT_EQ(store.getLastDevice(), f.asInt.toInt()) << f.text;
            EXPECT_EQ(store.getChannel(), f.asInt.toInt()) << f.text;
        } else {
            EXPECT_EQ(store.getLastDevice(), 0) << f.text;
            EXPECT_EQ(store.getChannel(), 1) << f.text;
        }
    }
}

TEST_F(SettingsTest, BtmsTableIsTheOneInTheDataFolderWhateverTheKeySays)
{
    QByteArray bytes = defaultFileBytes();
    bytes.replace("btms_toml = ./DM1/btms_default.toml", "btms_toml = /elsewhere/other.toml");
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    UDSConfigSettings store(path);
    EXPECT_EQ(store.getDM1BTMStoml(), QDir(TOML_DIR()).filePath("btms_default.toml"));
    EXPECT_EQ(QFileInfo(TOML_DIR()).fileName(), "data");
}

// --- setters -----------------------------------------------------------------

using Setter = std::function<void(UDSConfigSettings&)>;

struct SetterCase {
    const char* setter;
    Setter set;
    Getter get; // empty when the key has no getter
    const char* section;
    const char* key;
    QString stored;
    bool atOnce;
};

void PrintTo(const SetterCase& c, std::ostream* os)
{
    *os << c.setter;
}

class SetterSave : public SettingsTest, public ::testing::WithParamInterface<SetterCase> { };

// Every setter stores its key's text in memory; the saving ones write the
// file at once, the others leave it alone until the next save.
TEST_P(SetterSave, StoresAndSavesAsItsKeySays)
{
    const SetterCase& c = GetParam();
    UDSConfigSettings store(path);
    const QByteArray before = file();

    c.set(store);
    if (c.get) {
        EXPECT_EQ(c.get(store).toString(), c.stored);
    }
    if (c.atOnce) {
        EXPECT_EQ(fileValue(c.section, c.key), c.stored);
    } else {
        EXPECT_EQ(file(), before);
        store.setAutoLogout(false); // any saving setter saves the whole copy
        EXPECT_EQ(fileValue(c.section, c.key), c.stored);
    }
    EXPECT_TRUE(logged("ERROR").isEmpty());
}

const QString kText = QString::fromUtf8("J\xC3\xBCrgen \xE2\x82\xAC 100%");

INSTANTIATE_TEST_SUITE_P(Table, SetterSave,
    ::testing::Values(SetterCase { "setLastPage", [](auto& s) { s.setLastPage(3); },
                          [](auto& s) { return QVariant(s.getLastPage()); }, "View", "fan_page", "3", false },
        SetterCase { "setUSUnits", [](auto& s) { s.setUSUnits(false); },
            [](auto& s) { return QVariant(s.getUSUnits() ? "1" : "0"); }, "View", "us_units", "0", false },
        SetterCase { "setSystem", [](auto& s) { s.setSystem("btms"); },
            [](auto& s) { return QVariant(s.getSystem()); }, "View", "system", "btms", false },
        SetterCase { "setPN", [](auto& s) { s.setPN(kText); }, {}, "View", "pn", kText, false },
        SetterCase { "setNotShowLandingPage", [](auto& s) { s.setNotShowLandingPage(true); },
            [](auto& s) { return QVariant(s.getNotShowLandingPage() ? "1" : "0"); }, "View",
            "not_show_landing_page", "1", true },
        SetterCase { "setLastAdapterType", [](auto& s) { s.setLastAdapterType("Vector"); },
            [](auto& s) { return QVariant(s.getLastAdapterType()); }, "Adapter_Type", "main", "Vector",
            true },
        SetterCase { "setLastAdapterType_generator",
            [](auto& s) { s.setLastAdapterType_generator("Kvaser"); },
            [](auto& s) { return QVariant(s.getLastAdapterType_generator()); }, "Adapter_Type", "generator",
            "Kvaser", true },
        SetterCase { "setLastDLL", [](auto& s) { s.setLastDLL("X"); },
            [](auto& s) { return QVariant(s.getLastDLL()); }, "RP1210", "last_dll", "X", false },
        SetterCase { "setLastDevice", [](auto& s) { s.setLastDevice(-2); },
            [](auto& s) { return QVariant(s.getLastDevice()); }, "RP1210", "last_device", "-2", false },
        SetterCase { "setAutoConnect", [](auto& s) { s.setAutoConnect(false); },
            [](auto& s) { return QVariant(s.getAutoConnect() ? "1" : "0"); }, "RP1210", "autoconnect", "0",
            false },
        SetterCase { "setBaud", [](auto& s) { s.setBaud("500"); },
            [](auto& s) { return QVariant(s.getBaud()); }, "RP1210", "baud", "500", false },
        SetterCase { "setChannel", [](auto& s) { s.setChannel(2); },
            [](auto& s) { return QVariant(s.getChannel()); }, "RP1210", "channel", "2", false },
        SetterCase { "setKvaserLastName", [](auto& s) { s.setKvaserLastName(kText); },
            [](auto& s) { return QVariant(s.getKvaserLastName()); }, "Kvaser", "name", kText, true },
        SetterCase { "setKvaserLastChannel", [](auto& s) { s.setKvaserLastChannel(4); },
            [](auto& s) { return QVariant(s.getKvaserLastChannel()); }, "Kvaser", "channel", "4", true },
        SetterCase { "setKvaserLastBaud", [](auto& s) { s.setKvaserLastBaud("250K"); },
            [](auto& s) { return QVariant(s.getKvaserLastBaud()); }, "Kvaser", "baud", "250K", true },
        SetterCase { "setKvaserAutoConnect", [](auto& s) { s.setKvaserAutoConnect(false); },
            [](auto& s) { return QVariant(s.getKvaserAutoConnect() ? "1" : "0"); }, "Kvaser", "autoconnect",
            "0", true },
        SetterCase { "setVectorLastName", [](auto& s) { s.setVectorLastName(kText); },
            [](auto& s) { return QVariant(s.getVectorLastName()); }, "Vector", "name", kText, true },
        SetterCase { "setVectorLastChannel", [](auto& s) { s.setVectorLastChannel(5); },
            [](auto& s) { return QVariant(s.getVectorLastChannel()); }, "Vector", "channel", "5", true },
        SetterCase { "setVectorLastBaud", [](auto& s) { s.setVectorLastBaud("1M"); },
            [](auto& s) { return QVariant(s.getVectorLastBaud()); }, "Vector", "baud", "1M", true },
        SetterCase { "setVectorAutoConnect", [](auto& s) { s.setVectorAutoConnect(false); },
            [](auto& s) { return QVariant(s.getVectorAutoConnect() ? "1" : "0"); }, "Vector", "autoconnect",
            "0", true },
        SetterCase { "setLastDLL_generator", [](auto& s) { s.setLastDLL_generator("Y"); },
            [](auto& s) { return QVariant(s.getLastDLL_generator()); }, "Generator", "last_dll", "Y", false },
        SetterCase { "setLastDevice_generator", [](auto& s) { s.setLastDevice_generator(6); },
            [](auto& s) { return QVariant(s.getLastDevice_generator()); }, "Generator", "last_device", "6",
            false },
        SetterCase { "setAutoConnect_generator", [](auto& s) { s.setAutoConnect_generator(false); },
            [](auto& s) { return QVariant(s.getAutoConnect_generator() ? "1" : "0"); }, "Generator",
            "autoconnect", "0", false },
        SetterCase { "setBaud_generator", [](auto& s) { s.setBaud_generator("250"); },
            [](auto& s) { return QVariant(s.getBaud_generator()); }, "Generator", "baud", "250", false },
        SetterCase { "setChannel_generator", [](auto& s) { s.setChannel_generator(3); },
            [](auto& s) { return QVariant(s.getChannel_generator()); }, "Generator", "channel", "3", false },
        SetterCase { "setLastFolder_generator", [](auto& s) { s.setLastFolder_generator("/data/" + kText); },
            [](auto& s) { return QVariant(s.getLastFolder_generator()); }, "Generator", "last_folder",
            "/data/" + kText, false },
        SetterCase { "setKvaserLastName_generator", [](auto& s) { s.setKvaserLastName_generator("K1"); },
            [](auto& s) { return QVariant(s.getKvaserLastName_generator()); }, "Generator_Kvaser", "name",
            "K1", true },
        SetterCase { "setKvaserLastChannel_generator", [](auto& s) { s.setKvaserLastChannel_generator(7); },
            [](auto& s) { return QVariant(s.getKvaserLastChannel_generator()); }, "Generator_Kvaser",
            "channel", "7", true },
        SetterCase { "setKvaserLastBaud_generator", [](auto& s) { s.setKvaserLastBaud_generator("125K"); },
            [](auto& s) { return QVariant(s.getKvaserLastBaud_generator()); }, "Generator_Kvaser", "baud",
            "125K", true },
        SetterCase { "setKvaserAutoConnect_generator",
            [](auto& s) { s.setKvaserAutoConnect_generator(false); },
            [](auto& s) { return QVariant(s.getKvaserAutoConnect_generator() ? "1" : "0"); },
            "Generator_Kvaser", "autoconnect", "0", true },
        SetterCase { "setVectorLastName_generator", [](auto& s) { s.setVectorLastName_generator("V1"); },
            [](auto& s) { return QVariant(s.getVectorLastName_generator()); }, "Generator_Vector", "name",
            "V1", true },
        SetterCase { "setVectorLastChannel_generator", [](auto& s) { s.setVectorLastChannel_generator(8); },
            [](auto& s) { return QVariant(s.getVectorLastChannel_generator()); }, "Generator_Vector",
            "channel", "8", true },
        SetterCase { "setVectorLastBaud_generator", [](auto& s) { s.setVectorLastBaud_generator("500K"); },
            [](auto& s) { return QVariant(s.getVectorLastBaud_generator()); }, "Generator_Vector", "baud",
            "500K", true },
        SetterCase { "setVectorAutoConnect_generator",
            [](auto& s) { s.setVectorAutoConnect_generator(false); },
            [](auto& s) { return QVariant(s.getVectorAutoConnect_generator() ? "1" : "0"); },
            "Generator_Vector", "autoconnect", "0", true },
        SetterCase { "setDM1BTMStoml", [](auto& s) { s.setDM1BTMStoml("/x/btms_default.toml"); }, {}, "DM1",
            "btms_toml", "/x/btms_default.toml", false },
        SetterCase { "setAutoLogout", [](auto& s) { s.setAutoLogout(true); },
            [](auto& s) { return QVariant(s.getAutoLogout() ? "1" : "0"); }, "Auto_Logout", "auto_logout",
            "1", true },
        SetterCase { "setLastFlashingFile", [](auto& s) { s.setLastFlashingFile("/fw/" + kText + ".hex"); },
            [](auto& s) { return QVariant(s.getLastFlashingFile()); }, "Flashing", "last_file",
            "/fw/" + kText + ".hex", true }),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.setter); });

TEST_F(SettingsTest, NonAsciiFolderSurvivesSavesAndReReads)
{
    const QString folder = QString::fromUtf8("C:\\Users\\J\xC3\xBCrgen\\\xE6\x96\x87\xE6\xA1\xA3");
    {
        UDSConfigSettings store(path);
        store.setLastFolder_generator(folder);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(store.writeToFile());
            store.readFromFile();
        }
        EXPECT_EQ(store.getLastFolder_generator(), folder);
    }
    UDSConfigSettings next(path);
    EXPECT_EQ(next.getLastFolder_generator(), folder);
}

// A directory that goes away under the store: every kind of save fails.
TEST_F(SettingsTest, FailedSavesAreReportedAndMemoryKeepsTheValue)
{
    const QString sub = dir.filePath("sub");
    ASSERT_TRUE(QDir().mkpath(sub));
    UDSConfigSettings store(sub + "/uds_config.ini");
    ASSERT_FALSE(store.constructionFailed());
    ASSERT_TRUE(QDir(sub).removeRecursively());
    ASSERT_TRUE(testsupport::writeFile(sub, "not a folder"));
    QSignalSpy failures(&store, &UDSConfigSettings::writeFailed);

    store.setLastAdapterType("Vector");
    EXPECT_EQ(store.getLastAdapterType(), "Vector");
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.setLastAdapterType: ").size(), 1);

    QString err;
    EXPECT_FALSE(store.writeToFile(&err));
    EXPECT_FALSE(err.isEmpty());

    store.saveView(2);
    EXPECT_EQ(store.getLastPage(), 2);
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.saveView: ").size(), 1);

    store.wipeFile();
    EXPECT_EQ(loggedStartingWith("ERROR", "ConfigSettings.wipeFile: ").size(), 1);

    EXPECT_EQ(failures.size(), 2); // the saving setter and the slot
}

// --- the hub ---------------------------------------------------------------

TEST_F(SettingsTest, FanPageSelectedSavesTheViewAtOnce)
{
    UDSConfigSettings store(path);
    emit GlobalSignals().GUI.FanPageSelected(4);
    EXPECT_EQ(fileValue("View", "fan_page"), QString("4"));
}

TEST_F(SettingsTest, PNDetectedFromAnotherThreadSavesOnTheGuiThread)
{
    UDSConfigSettings store(path);
    std::thread loop([] { emit GlobalSignals().RP1210.PNDetected("58TN06330718"); });
    loop.join();
    EXPECT_EQ(fileValue("View", "pn"), QString("")); // queued, not yet delivered
    EXPECT_TRUE(testsupport::waitUntil([&] { return fileValue("View", "pn") == QString("58TN06330718"); }));
}

// --- threads -----------------------------------------------------------------

TEST_F(SettingsTest, ReadersOnOtherThreadsSeeWholeValues)
{
    UDSConfigSettings store(path);
    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 };
    std::thread reader([&] {
        while (!stop) {
            const int c = store.getChannel();
            const QString baud = store.getBaud();
            if ((c != 1 && c != 2) || (baud != "Auto" && baud != "500"))
                ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) {
        store.setChannel(i % 2 ? 2 : 1);
        store.setBaud(i % 2 ? "500" : "Auto");
        if (i % 50 == 0)
            store.readFromFile();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

// --- an independent reader -----------------------------------------------------

class PythonReader : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        if (!QFileInfo::exists("/usr/bin/python3"))
            GTEST_SKIP() << "/usr/bin/python3 is not installed";
        if (!testsupport::HOST_TOOLS_REACH_OUR_FILES)
            GTEST_SKIP() << "/usr/bin/python3 cannot read this program's files";
    }

    void expectSameAsOurs()
    {
        QString err;
        const std::optional<Sections> theirs = readWithPython(path, &err);
        ASSERT_TRUE(theirs.has_value()) << err.toStdString();
        const IniReadResult ours = IniDocument::readFile(path);
        ASSERT_TRUE(ours.document.has_value()) << ours.error.toStdString();
        EXPECT_EQ(*theirs, sectionsOf(*ours.document));
    }
};

TEST_F(PythonReader, ReadsTheFreshFileAsTheTableSays)
{
    UDSConfigSettings store(path);
    QString err;
    const std::optional<Sections> theirs = readWithPython(path, &err);
    ASSERT_TRUE(theirs.has_value()) << err.toStdString();

    Sections table;
    for (const Row& r : defaultRows()) {
        if (table.isEmpty() || table.last().first != QLatin1String(r.section))
            table.append(qMakePair(QString(r.section), QVector<QPair<QString, QString>>()));
        table.last().second.append(qMakePair(QString(r.key), r.value));
    }
    EXPECT_EQ(*theirs, table);
    expectSameAsOurs();
}

TEST_F(PythonReader, ReadsMultiLineAndNonAsciiValuesAsWeDo)
{
    UDSConfigSettings store(path);
    store.setLastFolder_generator(QString::fromUtf8("/home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3"));
    store.setPN(QString::fromUtf8("58TN0633\n58RM0327 \xC2\xB5\n\nlast"));
    store.setLastFlashingFile("first line\nsecond: line = 2\n%(x)s $y");
    ASSERT_TRUE(store.writeToFile());
    expectSameAsOurs();
    EXPECT_EQ(fileValue("View", "pn"), QString::fromUtf8("58TN0633\n58RM0327 \xC2\xB5\n\nlast"));
}

} // namespace

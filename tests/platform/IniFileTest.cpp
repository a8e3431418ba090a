#include "IniFile.h"
#include "TestSupport.h"
#include "VendorIniFile.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct ErrorCase {
    const char* name;
    QByteArray text;
    int line; // where the error is
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class IniParseError : public ::testing::TestWithParam<ErrorCase> { };

TEST_P(IniParseError, IsReportedWithItsLine)
{
    const ErrorCase& c = GetParam();
    const IniParseResult r = IniDocument::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.line, c.line);
    EXPECT_TRUE(r.error.startsWith(QStringLiteral("line %1: ").arg(c.line))) << r.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, IniParseError,
    ::testing::Values(ErrorCase { "KeyBeforeAnySection", "# header comment\r\nkey = v\r\n[S]\r\n", 2 },
        ErrorCase { "UnclosedSectionHeader", "[S]\r\na = 1\r\n[broken\r\n", 3 },
        ErrorCase { "EmptySectionHeader", "[S]\r\n[]\r\n", 2 },
        ErrorCase { "NoKeyName", "[S]\r\n= value\r\n", 2 },
        ErrorCase { "KeyLineWithoutDelimiter", "[S]\r\na = 1\r\njust some words\r\n", 3 },
        ErrorCase { "SectionNamedTwice", "[View]\r\na = 1\r\n\r\n[Other]\r\n[View]\r\nb = 2\r\n", 5 },
        ErrorCase { "KeyNamedTwiceInOneSection", "[S]\r\nKey = 1\r\nkey: 2\r\n", 3 },
        ErrorCase { "SingleByteCodePage", "[S]\r\nname = M\xE4rz\r\n", 2 },
        ErrorCase { "OverlongUtf8", "[S]\n\na = \xC0\xAF\n", 3 },
        ErrorCase { "Utf8Surrogate", "[S]\r\na = \xED\xA0\x80\r\n", 2 },
        ErrorCase { "TruncatedUtf8AtEnd", "[S]\r\na = \xE2\x82", 2 }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(IniDocument, SameKeyInTwoSectionsAndSectionNamesDifferingInCaseAreAllowed)
{
    const IniParseResult r = IniDocument::parse("[S]\r\nk = 1\r\n[s]\r\nk = 2\r\n");
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(r.document->sectionNames(), (QStringList { "S", "s" }));
    EXPECT_EQ(r.document->value("S", "k"), QString("1"));
    EXPECT_EQ(r.document->value("s", "k"), QString("2"));
}

// Everything the reading rules accept, read into memory and written back in
// the layout: comments gone, keys lower-case, " = " delimiters, CR LF, a tab
// before each further line of a value.
TEST(IniDocument, RoundTripKeepsValuesAndWritesTheLayout)
{
    const QByteArray input = "; first comment\n"
                             "[Generator]\n"
                             "Last_Folder: /home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3\n"
                             "  # an indented comment\n"
                             "BAUD=Auto\n"
                             "empty =\n"
                             "percent = 50% of $HOME and %(x)s\n"
                             "url = http://host:80/a=b\n"
                             "\n"
                             "[Notes]\n"
                             "text = first line\n"
                             "\tsecond line\n"
                             "    third: line\n"
                             "\t\n"
                             "\tfifth after an empty one\n"
                             "\n"
                             "trailing = value\n"
                             "\t\n";
    const IniParseResult r = IniDocument::parse(input);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    const IniDocument& doc = *r.document;

    EXPECT_EQ(doc.sectionNames(), (QStringList { "Generator", "Notes" }));
    EXPECT_EQ(doc.keys("Generator"), (QStringList { "last_folder", "baud", "empty", "percent", "url" }));
    EXPECT_EQ(doc.value("Generator", "LAST_FOLDER"),
        QString::fromUtf8("/home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3"));
    EXPECT_EQ(doc.value("Generator", "baud"), QString("Auto"));
    EXPECT_EQ(doc.value("Generator", "empty"), QString(""));
    EXPECT_EQ(doc.value("Generator", "percent"), QString("50% of $HOME and %(x)s"));
    EXPECT_EQ(doc.value("Generator", "url"), QString("http://host:80/a=b"));
    EXPECT_EQ(doc.value("Notes", "text"),
        QString("first line\nsecond line\nthird: line\n\nfifth after an empty one"));
    EXPECT_EQ(doc.value("Notes", "trailing"), QString("value"));
    EXPECT_FALSE(doc.value("Notes", "missing").has_value());
    EXPECT_FALSE(doc.value("Missing", "text").has_value());

    const QByteArray expected = "[Generator]\r\n"
                                "last_folder = /home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3\r\n"
                                "baud = Auto\r\n"
                                "empty = \r\n"
                                "percent = 50% of $HOME and %(x)s\r\n"
                                "url = http://host:80/a=b\r\n"
                                "\r\n"
                                "[Notes]\r\n"
                                "text = first line\r\n"
                                "\tsecond line\r\n"
                                "\tthird: line\r\n"
                                "\t\r\n"
                                "\tfifth after an empty one\r\n"
                                "trailing = value\r\n"
                                "\r\n";
    EXPECT_EQ(doc.serialize(), expected);

    const IniParseResult again = IniDocument::parse(doc.serialize());
    ASSERT_TRUE(again.ok()) << again.error.toStdString();
    EXPECT_EQ(*again.document, doc);
}

TEST(IniDocument, LeadingByteOrderMarkIsIgnoredAndNeverWritten)
{
    const IniParseResult r = IniDocument::parse("\xEF\xBB\xBF[S]\r\na = 1\r\n");
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(r.document->sectionNames(), QStringList { "S" });
    EXPECT_TRUE(r.document->serialize().startsWith("[S]"));
}

TEST(IniDocument, EditsKeepFirstAppearanceOrder)
{
    IniDocument doc = *IniDocument::parse("[A]\r\nx = 1\r\ny = 2\r\n[B]\r\nz = 3\r\n").document;
    doc.setValue("A", "X", "10"); // updated in place
    doc.setValue("A", "w", "4"); // appended to its section
    doc.setValue("C", "v", "5"); // new section at the end
    EXPECT_TRUE(doc.removeKey("A", "y"));
    EXPECT_FALSE(doc.removeKey("A", "y"));
    EXPECT_TRUE(doc.removeSection("B"));
    EXPECT_EQ(doc.serialize(), QByteArray("[A]\r\nx = 10\r\nw = 4\r\n\r\n[C]\r\nv = 5\r\n\r\n"));
}

TEST(IniDocument, MergeReplacesValuesAppendsNewOnesAndKeepsTheRest)
{
    IniDocument memory = *IniDocument::parse("[A]\r\nx = 1\r\nonly_memory = m\r\n[B]\r\nz = 3\r\n").document;
    const IniDocument file = *IniDocument::parse("[C]\r\nv = 5\r\n[A]\r\nnew = n\r\nx = 9\r\n").document;
    memory.merge(file);
    EXPECT_EQ(memory.serialize(),
        QByteArray("[A]\r\nx = 9\r\nonly_memory = m\r\nnew = n\r\n\r\n"
                   "[B]\r\nz = 3\r\n\r\n"
                   "[C]\r\nv = 5\r\n\r\n"));
}

TEST(IniDocument, ReadFileTellsMissingFromDamaged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("x.ini");

    EXPECT_EQ(IniDocument::readFile(path).status, IniReadResult::Status::Missing);

    ASSERT_TRUE(testsupport::writeFile(path, "[S]\r\n[S]\r\n"));
    const IniReadResult damaged = IniDocument::readFile(path);
    EXPECT_EQ(damaged.status, IniReadResult::Status::Damaged);
    EXPECT_TRUE(damaged.error.contains(path)) << damaged.error.toStdString();
    EXPECT_FALSE(damaged.document.has_value());

    ASSERT_TRUE(testsupport::writeFile(path, "[S]\r\na = 1\r\n"));
    const IniReadResult good = IniDocument::readFile(path);
    ASSERT_EQ(good.status, IniReadResult::Status::Ok);
    EXPECT_EQ(good.document->value("S", "a"), QString("1"));
}

TEST(IniDocument, WriteFileReplacesTheFileWhole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("x.ini");
    ASSERT_TRUE(testsupport::writeFile(path, QByteArray(4096, 'z')));

    IniDocument doc;
    doc.setValue("S", "a", QString::fromUtf8("\xC3\xA4"));
    QString err;
    ASSERT_TRUE(doc.writeFile(path, &err)) << err.toStdString();
    EXPECT_EQ(testsupport::readFile(path), doc.serialize());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { "x.ini" }); // no temporary left behind
}

TEST(IniDocument, WriteFileReportsWhyItFailed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notAFolder = dir.filePath("plain_file");
    ASSERT_TRUE(testsupport::writeFile(notAFolder, "x"));

    IniDocument doc;
    doc.setValue("S", "a", "1");
    QString err;
    EXPECT_FALSE(doc.writeFile(notAFolder + "/x.ini", &err));
    EXPECT_TRUE(err.contains(notAFolder + "/x.ini")) << err.toStdString();
    EXPECT_EQ(testsupport::readFile(notAFolder), QByteArray("x"));
}

} // namespace

namespace {

// Many sections: every one found by name after parsing and after removals
// (the lookup index follows the list). How fast is measured by the
// bench_ini_read benchmark.
TEST(IniDocument, ManySectionsAreFoundByNameAfterRemovals)
{
    constexpr int kSections = 40000;
    QByteArray text;
    for (int i = 0; i < kSections; ++i)
        text += "[S" + QByteArray::number(i) + "]\r\nkey = " + QByteArray::number(i) + "\r\n";
    IniParseResult parsed = IniDocument::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error.toStdString();
    IniDocument& doc = *parsed.document;
    EXPECT_EQ(doc.sectionNames().size(), kSections);
    EXPECT_EQ(doc.value(QStringLiteral("S39999"), QStringLiteral("key")), QStringLiteral("39999"));
    // Every 400th section removed, the first and a late one among them.
    for (int i = 0; i < kSections; i += 400)
        ASSERT_TRUE(doc.removeSection(QStringLiteral("S%1").arg(i)));
    EXPECT_EQ(doc.sectionNames().size(), kSections - kSections / 400);
    for (int i = 0; i < kSections; i += 200) {
        EXPECT_EQ(doc.hasSection(QStringLiteral("S%1").arg(i)), i % 400 != 0) << i;
        EXPECT_EQ(doc.value(QStringLiteral("S%1").arg(i + 1), QStringLiteral("key")), QString::number(i + 1));
    }
    EXPECT_EQ(doc.sectionNames().at(0), QStringLiteral("S1"));
    doc.setValue(QStringLiteral("New"), QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(doc.sectionNames().last(), QStringLiteral("New"));
    EXPECT_EQ(doc.value(QStringLiteral("New"), QStringLiteral("k")), QStringLiteral("v"));
    doc.clear();
    EXPECT_FALSE(doc.hasSection(QStringLiteral("S1")));
    EXPECT_FALSE(IniDocument::parse("[A]\r\n[B]\r\n[A]\r\n").ok()) << "a section named twice";
}

TEST(VendorIniFile, ManySectionsAndKeysFirstSpellingWins)
{
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += "[Dev" + QByteArray::number(i) + "]\r\nName=first\r\nNAME=second\r\n";
    text += "[dev7]\r\nName=again\r\n";
    const VendorIniFile ini = VendorIniFile::parse(text);
    EXPECT_EQ(ini.sections().size(), 20000);
    EXPECT_EQ(ini.value(QStringLiteral("DEV7"), QStringLiteral("name")), QStringLiteral("first"));
    EXPECT_EQ(ini.value(QStringLiteral("Dev19999"), QStringLiteral("Name")), QStringLiteral("first"));
    EXPECT_FALSE(ini.value(QStringLiteral("Dev20000"), QStringLiteral("Name")).has_value());
}

} // namespace

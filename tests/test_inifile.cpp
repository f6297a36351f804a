// settings.ini reader and writer, and the integer rule read through it.
#include "platform/ExePath.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/IntRule.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every read and write here uses this section; the reader matches section names regardless of
// case, as the "[sEtTiNgS]" row shows.
const QString S = QStringLiteral("Settings");

// Byte strings that may hold NULs.
template <size_t N>
QByteArray Bytes(const char (&s)[N])
{
    // N counts the literal's closing NUL, so N - 1 is its length, and building from pointer plus
    // length keeps embedded NULs: Bytes("a\0b") is three bytes, not one.
    return QByteArray(s, N - 1);
}

// Each test gets a fresh temporary directory; SetUp only names settings.ini in it, so the file is
// missing until a test writes it.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("settings.ini"));
    }
    // Truncates and writes exact bytes, so a case controls everything the reader sees, NULs and
    // lone CRs included.
    void Put(const QByteArray& content)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(content), content.size());
    }
    QByteArray Get()
    {
        QFile f(path);
        // A file that cannot be opened reads as "<missing>", so an absent file compares like any
        // other content.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir dir;
    QString path;
};

struct ReadCase {
    const char* name;
    QByteArray content;
    const char* key;
    const char* expected;  // nullptr: the default; bytes as a file name decodes them
};

TEST_F(IniFileTest, ReadStringFollowsProfileRules)
{
    // Together the rows show several rules. A value is trimmed of blanks and tabs, then loses one
    // pair of quotes only if both ends carry the same kind. Text after the first "=" is kept, and
    // an empty value is not the default. Within a section the first match wins, yet a later repeat
    // of the section is searched too. CR, LF and CRLF all end lines.
    const ReadCase cases[] = {
        {"plain", "[Settings]\nIP=1.2.3.4\n", "IP", "1.2.3.4"},
        {"names ignore case", "[sEtTiNgS]\nip=x\n", "IP", "x"},
        {"blanks around names", "  [ Settings ]  \n \tKey\t =  v\n", "KEY", "v"},
        {"blanks around value", "[Settings]\nK=\t v w \t\n", "K", "v w"},
        {"double quotes dropped", "[Settings]\nK= \"  a b \" \n", "K", "  a b "},
        {"single quotes dropped", "[Settings]\nK='x'\n", "K", "x"},
        {"mismatched quotes kept", "[Settings]\nK=\"x'\n", "K", "\"x'"},
        {"lone quote kept", "[Settings]\nK=\"\n", "K", "\""},
        {"inner quotes kept", "[Settings]\nK=a\"b\"\n", "K", "a\"b\""},
        {"only one pair dropped", "[Settings]\nK=\"\"x\"\"\n", "K", "\"x\""},
        {"text after first =", "[Settings]\nK=a=b\n", "K", "a=b"},
        {"empty value is not the default", "[Settings]\nK=\n", "K", ""},
        {"first occurrence wins", "[Settings]\nK=1\nK=2\n", "K", "1"},
        {"CRLF endings", "[Settings]\r\nK=v\r\n", "K", "v"},
        {"last line without ending", "[Settings]\nK=v", "K", "v"},
        {"lone CR ends the last line", "[Settings]\nCOM=NAME\r", "COM", "NAME"},
        {"lone CRs end every line", "[Settings]\rA=1\rK=v\rB=2", "K", "v"},
        {"byte order mark before the section", "\xEF\xBB\xBF[Settings]\r\nIP=1.2.3.4\r\n", "IP", "1.2.3.4"},
        {"bytes that are not UTF-8 kept", "[Settings]\nK=/opt/caf\xe9/\xff\xfe\n", "K", "/opt/caf\xe9/\xff\xfe"},
        {"non-ASCII", "[Settings]\nK=Gr\xc3\xbc\xc3\x9f" "e\n", "K", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"NUL and bad UTF-8 elsewhere", Bytes("\xff\xfe\n[Settings]\nA=\x00\xc3z\nK=v\n"), "K", "v"},
        {"section repeated", "[Settings]\nA=1\n[Other]\nK=no\n[SETTINGS]\nK=yes\n", "K", "yes"},
        {"missing key", "[Settings]\nA=1\n", "K", nullptr},
        {"missing section", "[Other]\nK=1\n", "K", nullptr},
        {"key outside any section", "K=1\n[Settings]\n", "K", nullptr},
        {"comment", "[Settings]\n;K=1\n", "K", nullptr},
        {"empty file", "", "K", nullptr},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.content);
        // A fresh object over freshly written bytes, so no row depends on the one before it.
        const QString got = TIniFile(path).ReadString(S, QString::fromUtf8(c.key), QStringLiteral("<def>"));
        // DecodeFileName, not fromUtf8, so rows holding bytes that are not UTF-8 expect them
        // decoded the file-name way.
        EXPECT_EQ(got, c.expected ? DecodeFileName(c.expected) : QStringLiteral("<def>"));
    }
}

TEST_F(IniFileTest, LongValuesAreCutAt2047Characters)
{
    const QString ascii(3000, QLatin1Char('a'));
    const QString wide(2100, QChar(0xe9));
    QString astral;
    // Each code point here is a surrogate pair in QString, so this string has 4200 UTF-16 units.
    for (int i = 0; i < 2100; ++i)
        astral += QString::fromUcs4(U"\U0001F600", 1);
    for (const QString& v : {ascii, wide, astral}) {
        Put("[Settings]\nK=" + v.toUtf8() + "\n");
        const QString got = TIniFile(path).ReadString(S, QStringLiteral("K"), {});
        // Only the astral string has size 4200; keeping 4094 units means 2047 code points, so the
        // cut counts characters, not units or bytes, while 3000 ASCII or 2100 two-byte characters
        // both keep 2047.
        EXPECT_EQ(got, v.left(v.size() == 4200 ? 4094 : 2047));
    }
    Put("[Settings]\nK=" + QByteArray(2047, 'b') + "\n");
    // A value of exactly 2047 characters survives whole.
    EXPECT_EQ(TIniFile(path).ReadString(S, QStringLiteral("K"), {}).size(), 2047);
}

TEST_F(IniFileTest, UnreadableFileGivesDefaults)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play a user who does not own the file";
    // One object answers a missing, an unreadable and a readable file differently, so it reads the
    // file on each call.
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("K"), QStringLiteral("d")), QStringLiteral("d"));  // missing
    Put("[Settings]\nK=v\n");
    // A root-owned 0600 file refuses the unprivileged user by its own mode, while the 0755
    // directory still lets the file be looked up.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    {
        test::AsUnprivileged user;
        EXPECT_EQ(ini.ReadString(S, QStringLiteral("K"), QStringLiteral("d")), QStringLiteral("d"));
    }
    // Back as root, the same object reads the stored value.
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("K"), QStringLiteral("d")), QStringLiteral("v"));
    const QString asDir = dir.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkdir(asDir));
    // A directory at the path yields the default rather than an exception.
    EXPECT_EQ(TIniFile(asDir).ReadString(S, QStringLiteral("K"), QStringLiteral("d")), QStringLiteral("d"));
}

TEST_F(IniFileTest, FifoInTheFilesPlaceNeitherBlocksNorIsWritten)
{
    // Nobody writes to it: a blocking open would wait for ever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("K"), QStringLiteral("d")), QStringLiteral("d"));
    // Writing refuses the pipe with EIniFileException rather than sending bytes into it.
    EXPECT_THROW(ini.WriteString(S, QStringLiteral("K"), QStringLiteral("v")), EIniFileException);
}

TEST_F(IniFileTest, IntegersAndBooleansReadByTheIntegerRule)
{
    // def and defBool are the defaults given to ReadInteger and ReadBool; integer and boolean are
    // what each should return for the line.
    struct Case {
        const char* line;  // nullptr: key missing
        std::int32_t def;
        std::int32_t integer;
        bool defBool, boolean;
    } cases[] = {
        {nullptr, 5, 5, true, true},
        {"K=", 5, 5, true, true},
        {"K=0", 5, 0, true, false},
        {"K=2", 5, 2, false, true},
        {"K=-1", 5, -1, false, true},
        {"K=0x1F", 5, 31, false, true},
        {"K= \t-12 \t", 5, -12, false, true},
        {"K=\"7\"", 5, 7, false, true},
        {"K=yes", 5, 5, true, true},
        {"K=yes", 5, 5, false, false},
        {"K=12a", 5, 5, false, false},
        {"K=2147483648", 5, 5, false, false},
    };
    // In these rows ReadBool falls back to its default exactly where ReadInteger does (missing,
    // empty, not a number, trailing text, beyond 32 bits), hence "yes" twice; any other number is
    // true and 0 false, and blanks and one pair of quotes go before parsing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "missing");
        // A null line leaves the section empty, so the key is missing, not blank.
        Put("[Settings]\n" + QByteArray(c.line ? c.line : "") + "\n");
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadInteger(S, QStringLiteral("K"), c.def), c.integer);
        EXPECT_EQ(ini.ReadBool(S, QStringLiteral("K"), c.defBool), c.boolean);
    }
}

TEST(IntRule, ParseInt32)
{
    // Decimal, or hex with a "$", "x", "X", "0x" or "0X" prefix that needs a digit after it,
    // either signed ("-0x10" is -16); leading spaces pass, a tab or trailing blank does not.
    // Decimal must fit the signed 32-bit range, while hex takes any 32-bit pattern, so
    // "0xFFFFFFFF" wraps to -1.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"$1F", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"0X1f", 31},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"  -12", -12},
        {"+7", 7},
        {"-0x10", -16},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN},
        {"-2147483649", std::nullopt},
        {"0xFFFFFFFF", -1},
        {"0x100000000", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"1 ", std::nullopt},
        {"\t1", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals tells a refused text apart from one that parses to 0.
        EXPECT_EQ(ParseInt32(QString::fromUtf8(c.text)), c.value);
    }
}

// readBack can differ from value: "'a b'" is written as given and reads back without its quotes.
struct WriteCase {
    const char* name;
    std::optional<QByteArray> before;  // nullopt: no file
    const char* section;
    const char* key;
    const char* value;
    QByteArray after;
    const char* readBack;
};

TEST_F(IniFileTest, WriteStringReplacesOrAppendsKeepingOtherLines)
{
    // The rows show several rules for writing. An existing key is rewritten in place as key=value,
    // in the caller's spelling. A new key follows the last line of its section, and a new section
    // goes at the end. An unterminated last line gets an ending before anything follows it. Old
    // lines keep their endings, and new ones take the file's most common ending. A value with a
    // blank at either end is wrapped in double quotes. A byte order mark stays first and does not
    // hide the section after it.
    const WriteCase cases[] = {
        {"new file", std::nullopt, "Settings", "COM", "Com3", "[Settings]\nCOM=Com3\n", "Com3"},
        {"replaced where it stands, caller's spelling",
         "; note\n[Settings]\nA=1\nCOM = old \nB=2\n[Other]\nCOM=x\n", "settings", "com", "New",
         "; note\n[Settings]\nA=1\ncom=New\nB=2\n[Other]\nCOM=x\n", "New"},
        {"appended at the end of its section", "top\n[Settings]\nA=1\n[Other]\nX=1\n", "Settings", "B", "2",
         "top\n[Settings]\nA=1\nB=2\n[Other]\nX=1\n", "2"},
        {"section created, last line ended", "[Other]\nX=1", "Settings", "B", "2",
         "[Other]\nX=1\n[Settings]\nB=2\n", "2"},
        {"section's last line ended", "[Settings]\nA=1", "Settings", "B", "2", "[Settings]\nA=1\nB=2\n", "2"},
        {"CRLF file", "[Settings]\r\nA=1\r\n", "Settings", "B", "2", "[Settings]\r\nA=1\r\nB=2\r\n", "2"},
        {"each ending kept, new line takes the dominant one", "[Settings]\r\nA=1\nC=3\r\nD=4\r\n", "Settings", "A",
         "9", "[Settings]\r\nA=9\nC=3\r\nD=4\r\n", "9"},
        {"odd bytes kept", Bytes("\xff\x00 junk \r\n[Settings]\nK=1\n\n;c \xc3\n"), "Settings", "K", "2",
         Bytes("\xff\x00 junk \r\n[Settings]\nK=2\n\n;c \xc3\n"), "2"},
        {"blanks around quotes: quoted once more", "[Settings]\n", "Settings", "COM", " 'COM3' ",
         "[Settings]\nCOM=\" 'COM3' \"\n", " 'COM3' "},
        {"trailing blank quoted", "[Settings]\nCOM=CT\n", "Settings", "COM", "CT ", "[Settings]\nCOM=\"CT \"\n",
         "CT "},
        {"leading tab quoted", std::nullopt, "Settings", "Autostart", "\t/bin/x", "[Settings]\nAutostart=\"\t/bin/x\"\n",
         "\t/bin/x"},
        {"blanks inside, quotes without blanks around: as given", std::nullopt, "Settings", "COM", "'a b'",
         "[Settings]\nCOM='a b'\n", "a b"},
        {"non-ASCII", std::nullopt, "Settings", "Autostart", "/opt/\xc3\xa9t\xc3\xa9/run",
         "[Settings]\nAutostart=/opt/\xc3\xa9t\xc3\xa9/run\n", "/opt/\xc3\xa9t\xc3\xa9/run"},
        {"bytes that are not UTF-8 written as they were", "[Settings]\nA=\xff\n", "Settings", "Autostart",
         "/opt/\xe9t\xe9/run", "[Settings]\nA=\xff\nAutostart=/opt/\xe9t\xe9/run\n", "/opt/\xe9t\xe9/run"},
        {"byte order mark kept, no second section", "\xEF\xBB\xBF[Settings]\r\nCOM=COM3\r\n", "Settings", "IP",
         "127.0.0.1", "\xEF\xBB\xBF[Settings]\r\nCOM=COM3\r\nIP=127.0.0.1\r\n", "127.0.0.1"},
        {"byte order mark kept in a new section", "\xEF\xBB\xBF", "Settings", "IP", "127.0.0.1",
         "\xEF\xBB\xBF[Settings]\nIP=127.0.0.1\n", "127.0.0.1"},
        {"lone CR ending the last line kept", "[Settings]\nCOM=NAME\r", "Settings", "COM", "X", "[Settings]\nCOM=X\r",
         "X"},
        {"CR file, new line takes CR", "[Settings]\rA=1\r", "Settings", "B", "2", "[Settings]\rA=1\rB=2\r", "2"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no file unless it supplies bytes.
        QFile::remove(path);
        if (c.before)
            Put(*c.before);
        TIniFile ini(path);
        ini.WriteString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), DecodeFileName(c.value));
        EXPECT_EQ(Get(), c.after);
        // Read under "Settings" even where the row wrote "settings".
        EXPECT_EQ(ini.ReadString(S, QString::fromUtf8(c.key), {}), DecodeFileName(c.readBack));
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("settings.ini")});  // no temp left
}

TEST_F(IniFileTest, NewKeysStandInOrderOfFirstWriting)
{
    TIniFile ini(path);
    ini.WriteBool(S, QStringLiteral("Hide on Start"), true);
    ini.WriteInteger(S, QStringLiteral("DisconnectTimeout"), -5);
    ini.WriteBool(S, QStringLiteral("AutoCreatePort"), false);
    // Rewriting DisconnectTimeout changes it where it already stands, so keys keep the order of
    // first writing; booleans are stored as 1 and 0.
    ini.WriteInteger(S, QStringLiteral("DisconnectTimeout"), 30);
    EXPECT_EQ(Get(), "[Settings]\nHide on Start=1\nDisconnectTimeout=30\nAutoCreatePort=0\n");
    EXPECT_TRUE(ini.ReadBool(S, QStringLiteral("hide on start"), false));
    EXPECT_EQ(ini.ReadInteger(S, QStringLiteral("DisconnectTimeout"), 5), 30);
}

TEST_F(IniFileTest, WriteKeepsModeAndSymlink)
{
    const QString real = dir.filePath(QStringLiteral("real.ini"));
    {
        QFile f(real);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Settings]\nA=1\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(real, path));
    TIniFile(path).WriteString(S, QStringLiteral("A"), QStringLiteral("2"));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(Get(), "[Settings]\nA=2\n");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    // The link survives and its target keeps 0640, so the write neither put a regular file in the
    // link's place nor recreated the target with default permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, RefusedWriteThrowsAndLeavesFileAsItWas)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play a user who does not own the file";
    const QByteArray old = "[Settings]\r\nCOM=COM3\r\n";
    // Each row takes away one ability: writing the file, writing the directory, both, or reading
    // the file. An unreadable file is refused too, since rewriting it would drop its other lines.
    const struct {
        const char* name;
        bool exists;
        mode_t fileMode, dirMode;
    } cases[] = {
        {"read-only file in a writable directory", true, 0644, 0777},
        {"read-only file in a read-only directory", true, 0644, 0755},
        {"no file, read-only directory", false, 0, 0755},
        {"a file that cannot be read: its other lines would be lost", true, 0622, 0777},
    };
    const QByteArray dirPath = QFile::encodeName(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        if (c.exists) {
            Put(old);
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.fileMode), 0);
        }
        // Set as root; 0777 lets the user create files in the directory, 0755 does not.
        ASSERT_EQ(::chmod(dirPath.constData(), c.dirMode), 0);
        {
            test::AsUnprivileged user;
            TIniFile ini(path);
            try {
                ini.WriteString(S, QStringLiteral("COM"), QStringLiteral("COM4"));
                ADD_FAILURE() << "write succeeded";
            } catch (const EIniFileException& e) {
                EXPECT_EQ(e.Message, QStringLiteral("Unable to write to ") + path);
            }
        }
        ASSERT_EQ(::chmod(dirPath.constData(), 0700), 0);
        EXPECT_EQ(Get(), c.exists ? old : QByteArray("<missing>"));
        // One file if it existed, none otherwise: nothing is left beside it.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), c.exists ? 1 : 0);
    }
    // A directory in the file's place refuses even root.
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkdir(path));
    EXPECT_THROW(TIniFile(path).WriteString(S, QStringLiteral("K"), QStringLiteral("v")), EIniFileException);
}

TEST_F(IniFileTest, WritesAsOrdinaryUserWhereAllowed)
{
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    test::AsUnprivileged user;
    TIniFile ini(path);
    ini.WriteString(S, QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
    ini.WriteString(S, QStringLiteral("Port"), QStringLiteral("9761"));
    EXPECT_EQ(Get(), "[Settings]\nIP=127.0.0.1\nPort=9761\n");
}

TEST_F(IniFileTest, WritableFileInAReadOnlyDirectoryIsWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play a user who does not own the directory";
    Put("[Settings]\r\nCOM=COM3\r\n; a note\r\n");
    const QByteArray file = QFile::encodeName(path);
    ASSERT_EQ(::chmod(file.constData(), 0666), 0);
    // The file is writable but the directory is writable only by root, so the user cannot create
    // anything beside the file and the writes must change it where it is.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    struct stat before, after;
    ASSERT_EQ(::stat(file.constData(), &before), 0);
    {
        test::AsUnprivileged user;
        TIniFile ini(path);
        ini.WriteString(S, QStringLiteral("COM"), QStringLiteral("COM12"));  // longer
        ini.WriteString(S, QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
        // A shorter value checks that an in-place rewrite cuts off the old tail.
        ini.WriteString(S, QStringLiteral("IP"), QStringLiteral("::1"));  // shorter
        EXPECT_EQ(ini.ReadString(S, QStringLiteral("COM"), {}), QStringLiteral("COM12"));
    }
    EXPECT_EQ(Get(), "[Settings]\r\nCOM=COM12\r\n; a note\r\nIP=::1\r\n");
    ASSERT_EQ(::stat(file.constData(), &after), 0);
    // Same inode, mode and owner: the file was rewritten, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("settings.ini")});
}

TEST_F(IniFileTest, FileNameThatIsNotUtf8)
{
    // As a directory of a Latin-1 system would be named.
    const QByteArray odd = QFile::encodeName(dir.path()) + "/caf\xe9-\xff";
    ASSERT_EQ(::mkdir(odd.constData(), 0700), 0);
    // Raw bytes as a QString that TIniFile can take and turn back into the same bytes.
    const QString name = DecodeFileName(odd + "/settings.ini");
    TIniFile ini(name);
    ini.WriteString(S, QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
    ini.WriteString(S, QStringLiteral("COM"), QStringLiteral("COM7"));
    EXPECT_EQ(ini.ReadString(S, QStringLiteral("IP"), {}), QStringLiteral("127.0.0.1"));
    // Read by its bytes: Qt's own file classes cannot name it.
    const int raw = ::open(odd + "/settings.ini", O_RDONLY);
    ASSERT_GE(raw, 0);
    char buf[64] = {};
    // 33 bytes: 11 for the section line, 13 for IP and 9 for COM; the zeroed buffer leaves a NUL
    // after them for QByteArray(buf).
    EXPECT_EQ(::read(raw, buf, sizeof buf), 33);
    ::close(raw);
    EXPECT_EQ(QByteArray(buf), "[Settings]\nIP=127.0.0.1\nCOM=COM7\n");
    // A refusal names the file as it is.
    ASSERT_EQ(::mkdir(odd + "/dir.ini", 0700), 0);
    try {
        TIniFile(DecodeFileName(odd + "/dir.ini")).WriteString(S, QStringLiteral("K"), QStringLiteral("v"));
        ADD_FAILURE() << "write succeeded";
    } catch (const EIniFileException& e) {
        // Encoding the message back yields the path's exact bytes.
        EXPECT_EQ(EncodeFileName(e.Message), "Unable to write to " + odd + "/dir.ini");
    }
}

TEST(ExePath, SettingsFileLivesBesideTheExecutable)
{
    // canonicalFilePath resolves symlinks, so the executable path compared here is the resolved
    // one.
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    EXPECT_EQ(ExecutablePath(), exe);
    EXPECT_EQ(ExecutableDir(), QFileInfo(exe).path());
    EXPECT_EQ(SettingsFilePath(), QFileInfo(exe).path() + QStringLiteral("/settings.ini"));
}

}  // namespace

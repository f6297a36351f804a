// The log-on autostart entry: where it lives, Exec quoting, reading entries
// written by us and by hand, removal and refused writes.
#include "platform/Autostart.h"
#include "platform/Files.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Points XDG_CONFIG_HOME at cfg and HOME at home inside a fresh temporary directory, so every
// Autostart call in a test works there; TearDown puts both variables back, unsetting
// XDG_CONFIG_HOME if it had not been set.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedXdg = qgetenv("XDG_CONFIG_HOME");
        // Kept apart from savedXdg because an empty value and an unset variable both read as an
        // empty QByteArray.
        hadXdg = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        savedHome = qgetenv("HOME");
        config = dir.filePath(QStringLiteral("cfg"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    }
    void TearDown() override
    {
        if (hadXdg)
            qputenv("XDG_CONFIG_HOME", savedXdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", savedHome);
    }
    // The file the tests expect Autostart to use when XDG_CONFIG_HOME is absolute.
    QString Entry() const { return config + QStringLiteral("/autostart/Merrivane.desktop"); }
    // Writes content verbatim, creating the autostart directory first; a failed ASSERT here only
    // leaves PutEntry, and the calling test goes on.
    void PutEntry(const QByteArray& content)
    {
        ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/autostart")));
        QFile f(Entry());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QByteArray GetEntry()
    {
        QFile f(Entry());
        // An absent or unreadable entry reads as an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString config;
    QByteArray savedXdg, savedHome;
    bool hadXdg = false;
};

TEST_F(AutostartTest, EntryPathFollowsXdgConfigHome)
{
    const QString home = dir.filePath(QStringLiteral("home"));
    const struct {
        std::optional<QByteArray> xdg;
        QString expected;
    } cases[] = {
        {QFile::encodeName(config), config + QStringLiteral("/autostart/Merrivane.desktop")},
        {QByteArray(), home + QStringLiteral("/.config/autostart/Merrivane.desktop")},
        {QByteArray("relative/cfg"), home + QStringLiteral("/.config/autostart/Merrivane.desktop")},
        {std::nullopt, home + QStringLiteral("/.config/autostart/Merrivane.desktop")},
    };
    // An absolute XDG_CONFIG_HOME is used as it stands; an empty, relative or unset one falls back
    // to HOME/.config.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg->constData() : "unset");
        if (c.xdg)
            qputenv("XDG_CONFIG_HOME", *c.xdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(Autostart::EntryPath(), c.expected);
    }
}

TEST(AutostartQuoting, ExecArgumentAsWrittenInTheFile)
{
    const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"/opt/tolvane/tolvane", "/opt/tolvane/tolvane"},
        {"/opt/my app/tolvane", "\"/opt/my app/tolvane\""},
        {"/opt/100%/tolvane", "/opt/100%%/tolvane"},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},     // \ -> \\ inside quotes -> \\\\ in the file
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},       // " -> \" inside quotes -> \\" in the file
        {"/opt/$x`y`", "\"/opt/\\\\$x\\\\`y\\\\`\""},
        {"/opt/it's;#", "\"/opt/it's;#\""},
        {"/opt/n\nl\tt", "\"/opt/n\\nl\\tt\""},
        {"/opt/c\rr", "/opt/c\\rr"},
        {"", "\"\""},
    };
    // The expected values are the text after Exec=: a path with a blank, quote, shell character or
    // newline is quoted, and inside quotes a backslash, double quote, $ or backquote gets a
    // backslash that the file's string escaping then doubles; % is always doubled; newline and tab
    // become \n and \t inside quotes, a lone \r is written as \r unquoted; an empty path becomes
    // "".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Autostart::QuoteExecArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.value));
    }
}

TEST_F(AutostartTest, WrittenEntryReadsBackThePath)
{
    const char* paths[] = {
        "/opt/tolvane/tolvane",
        "/home/u/my apps/tolvane",
        "/x/say \"hi\"/t",
        "/x/it's/t",
        "/x/`id`/$(id)/${HOME}/t",
        "/x/100%/%f/t",
        "/x/back\\slash\\\\two/t",
        "/x/a;b|c&d>e<f~g*h?i#j(k)/t",
        "/x/tab\there/new\nline/cr\rx",
        "/x/Gr\xc3\xbc\xc3\x9f" "e/\xe3\x83\x84\xe3\x83\xbc\xe3\x83\xab/t",
        " /leading/blank",
        "/trailing/blank ",
        "/x/caf\xe9/\xff/t",  // not UTF-8: its own bytes stand in the file
    };
    // Validation runs only when desktop-file-validate is installed, and below only for paths that
    // decode as UTF-8.
    const bool validate = !QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty();
    for (const char* p : paths) {
        // For bytes that are not UTF-8 the decoded name differs from fromUtf8, which is how utf8
        // below tells the two kinds apart.
        const QString path = DecodeFileName(p);
        SCOPED_TRACE(p);
        Autostart::Write(path);
        EXPECT_EQ(Autostart::Read(), path);
        const bool utf8 = path == QString::fromUtf8(p);
        if (!utf8) {
            // The raw bytes are expected after Exec= exactly as the file name's own bytes,
            // unescaped and unquoted.
            EXPECT_TRUE(GetEntry().contains(QByteArray("Exec=/x/caf\xe9/\xff/t\n")));
        }
        if (validate && utf8) {
            QProcess v;
            v.start(QStringLiteral("desktop-file-validate"), {Entry()});
            ASSERT_TRUE(v.waitForFinished(30000));
            EXPECT_EQ(v.exitCode(), 0) << v.readAllStandardOutput().constData();
        }
    }
    Autostart::Write(QStringLiteral("/opt/my app/tolvane"));
    // Exact file contents for a quoted path: five lines in this order, each ending in a newline.
    EXPECT_EQ(GetEntry(), "[Desktop Entry]\nType=Application\nName=Tolvane\n"
                          "Exec=\"/opt/my app/tolvane\"\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(AutostartTest, ReadsEntriesWrittenByHand)
{
    const QByteArray head = "[Desktop Entry]\nType=Application\nName=T\n";
    const struct {
        const char* name;
        std::optional<QByteArray> content;  // nullopt: no entry file
        const char* expected;               // nullptr: invalid entry
    } cases[] = {
        {"absent", std::nullopt, "No"},
        {"unquoted", head + "Exec=/usr/bin/tolvane\n", "/usr/bin/tolvane"},
        {"quoted with arguments", head + "Exec=\"/opt/my app/tolvane\" --x %U\n", "/opt/my app/tolvane"},
        {"blanks around =, CRLF", "[Desktop Entry]\r\nExec = /opt/t  \r\n", "/opt/t"},
        {"comments and other groups", "# c\n[Desktop Action a]\nExec=/no\n[Desktop Entry]\nExec=/yes\n", "/yes"},
        {"empty Exec", head + "Exec=\n", ""},
        {"blank Exec", head + "Exec=  \n", ""},
        {"no Exec", head, nullptr},
        {"Exec only in another group", "[Desktop Action a]\nExec=/t\n", nullptr},
        {"empty file", "", nullptr},
        {"unterminated quote", head + "Exec=\"/opt/t\n", nullptr},
        {"stray string escape", head + "Exec=/opt/\\q\n", nullptr},
        {"stray quoted escape", head + "Exec=\"/opt/\\\\q\"\n", nullptr},
        {"turned off: Hidden", head + "Exec=/t\nHidden=true\n", "No"},
        {"turned off by the desktop", head + "Exec=/t\nX-GNOME-Autostart-enabled=false\n", "No"},
    };
    // A null expected means Read must throw ERegistryException; "No" means no entry, or one turned
    // off by Hidden=true or X-GNOME-Autostart-enabled=false. Only Exec in the [Desktop Entry]
    // group counts, and of a quoted Exec with arguments only the quoted word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first keeps one case's entry from leaking into the next; the absent case relies
        // on it.
        QFile::remove(Entry());
        if (c.content)
            PutEntry(*c.content);
        if (c.expected) {
            EXPECT_EQ(Autostart::Read(), QString::fromUtf8(c.expected));
            continue;
        }
        try {
            Autostart::Read();
            // Reached only when Read returned instead of throwing; the expected message names the
            // entry, not the file.
            ADD_FAILURE() << "read succeeded";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message, QStringLiteral("Invalid data type for 'Merrivane'"));
        }
    }
}

TEST_F(AutostartTest, ConfigDirectoryWhoseNameIsNotUtf8)
{
    // Built from raw bytes so that the directory name is not valid UTF-8; EntryPath must still
    // encode back to exactly these bytes.
    const QByteArray odd = QFile::encodeName(dir.path()) + "/cfg-caf\xe9";
    qputenv("XDG_CONFIG_HOME", odd);
    const QByteArray entry = odd + "/autostart/Merrivane.desktop";
    EXPECT_EQ(EncodeFileName(Autostart::EntryPath()), entry);
    Autostart::Write(QStringLiteral("/opt/t"));
    EXPECT_EQ(::access(entry.constData(), R_OK), 0);
    EXPECT_EQ(Autostart::Read(), QStringLiteral("/opt/t"));
    Autostart::Remove();
    EXPECT_NE(::access(entry.constData(), F_OK), 0);
    EXPECT_EQ(Autostart::Read(), QStringLiteral("No"));
}

TEST_F(AutostartTest, RemoveIsSilent)
{
    // Remove is expected to throw nothing with no directory, after a write, and when nothing is
    // left.
    Autostart::Remove();  // no directory at all
    Autostart::Write(QStringLiteral("/opt/t"));
    ASSERT_TRUE(QFile::exists(Entry()));
    Autostart::Remove();
    EXPECT_FALSE(QFile::exists(Entry()));
    EXPECT_EQ(Autostart::Read(), QStringLiteral("No"));
    Autostart::Remove();
}

TEST_F(AutostartTest, RefusedWritesThrow)
{
    // A file where the configuration directory should be.
    QFile blocker(config);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        Autostart::Write(QStringLiteral("/opt/t"));
        ADD_FAILURE() << "write succeeded";
    } catch (const ERegistryException& e) {
        // A plain file where config should be makes creating config/autostart fail, and the
        // message names that directory.
        EXPECT_EQ(e.Message, QStringLiteral("Failed to create key ") + config + QStringLiteral("/autostart"));
    }
    // Must go before the root part, whose mkpath needs config to be a directory.
    ASSERT_TRUE(QFile::remove(config));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play a user who does not own the directory";
    // A directory nobody but root may write to.
    ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/autostart")));
    // Lets other users reach into the temporary directory without writing there; config/autostart,
    // made above as root, stays unwritable for them.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // Effective root is dropped until the test ends, so the write meets the directory's
    // permissions.
    test::AsUnprivileged user;
    try {
        Autostart::Write(QStringLiteral("/opt/t"));
        ADD_FAILURE() << "write succeeded";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("Failed to set data for 'Merrivane'"));
    }
    // A refused write leaves no entry behind.
    EXPECT_FALSE(QFile::exists(Entry()));
}

}  // namespace

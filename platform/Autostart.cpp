/*
 * Keeps the XDG autostart entry that holds the program's path. Write quotes the path as one Exec
 * argument, adds the string escapes on top and replaces the whole file. Read parses the file into
 * an Entry, and ParseExecFirstArgument undoes both layers in reverse order. Both reach the file
 * through EntryPath and ConfigHome, so they must see the same environment for a written entry to
 * be read back.
 */
#include "platform/Autostart.h"

#include "platform/Files.h"
#include "platform/Types.h"

#include <pwd.h>
#include <unistd.h>

namespace Autostart {

namespace {

const QString ValueName = QStringLiteral("Merrivane");

QString ConfigHome()
{
    const QString xdg = DecodeFileName(qgetenv("XDG_CONFIG_HOME"));
    // A relative value is invalid by the base directory rules and is ignored.
    if (!xdg.isEmpty() && xdg.startsWith(QLatin1Char('/')))
        return xdg;
    QString home = DecodeFileName(qgetenv("HOME"));
    if (home.isEmpty()) {
        if (const passwd* pw = ::getpwuid(::getuid()))
            home = DecodeFileName(pw->pw_dir);
    }
    // With XDG_CONFIG_HOME unusable and no home from either HOME or the password database, this
    // yields "/.config".
    return home + QStringLiteral("/.config");
}

bool IsReserved(QChar c)
{
    // Any character from this set in the path makes QuoteExecArgument wrap the whole argument in
    // double quotes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// The string-level escapes of a desktop entry value.
QString EscapeString(const QString& s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QStringLiteral("\\s");
        else
            out += c;
    }
    return out;
}

bool UnescapeString(const QString& s, QString* out)
{
    out->clear();
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != QLatin1Char('\\')) {
            *out += s[i];
            continue;
        }
        // A backslash as the last character, or one followed by anything but \, s, n, t or r,
        // makes the whole value unparsable.
        if (++i == s.size())
            return false;
        switch (s[i].unicode()) {
        case u'\\': *out += QLatin1Char('\\'); break;
        case u's': *out += QLatin1Char(' '); break;
        case u'n': *out += QLatin1Char('\n'); break;
        case u't': *out += QLatin1Char('\t'); break;
        case u'r': *out += QLatin1Char('\r'); break;
        default: return false;
        }
    }
    return true;
}

struct Entry {
    // Kept apart from exec so that an Exec key with an empty value ("" from Read) can be told from
    // no Exec key at all, which throws.
    bool hasExec = false;
    QString exec;
    bool disabled = false;
};

Entry ParseEntry(const QByteArray& data)
{
    Entry e;
    bool inGroup = false;
    for (QByteArray line : data.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString text = DecodeFileName(line);
        const QString t = text.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')))
            continue;
        if (t.startsWith(QLatin1Char('['))) {
            // Only keys inside [Desktop Entry] count; any other group heading switches them off
            // until [Desktop Entry] appears again.
            inGroup = t == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = text.indexOf(QLatin1Char('='));
        if (!inGroup || eq < 0)
            continue;
        const QString key = text.left(eq).trimmed();
        QString value = text.mid(eq + 1);
        while (!value.isEmpty() && (value.front() == QLatin1Char(' ') || value.front() == QLatin1Char('\t')))
            value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == QLatin1Char(' ') || value.back() == QLatin1Char('\t')))
            value.chop(1);
        if (key == QStringLiteral("Exec") && !e.hasExec) {
            e.hasExec = true;
            e.exec = value;
        } else if ((key == QStringLiteral("Hidden") && value == QStringLiteral("true"))
                   || (key == QStringLiteral("X-GNOME-Autostart-enabled") && value == QStringLiteral("false"))) {
            // The desktop's own "don't start this" switches.
            e.disabled = true;
        }
    }
    return e;
}

}  // namespace

QString EntryPath()
{
    return ConfigHome() + QStringLiteral("/autostart/Merrivane.desktop");
}

QString QuoteExecArgument(const QString& path)
{
    QString arg;
    // An empty path is quoted too, so that it stands as "" instead of vanishing from the Exec
    // line.
    bool quote = path.isEmpty();
    for (QChar c : path) {
        if (c == QLatin1Char('%'))
            arg += QStringLiteral("%%");
        else
            arg += c;
        quote = quote || IsReserved(c);
    }
    if (quote) {
        QString q = QStringLiteral("\"");
        for (QChar c : arg) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                q += QLatin1Char('\\');
            q += c;
        }
        arg = q + QLatin1Char('"');
    }
    // For the path a\b the backslash is reserved, so quoting gives "a\\b", and the string escapes
    // then double both backslashes, leaving "a\\\\b" in the file; a path such as
    // /opt/tolvane/tolvane passes through both steps unchanged.
    return EscapeString(arg);
}

bool ParseExecFirstArgument(const QString& execValue, QString* path)
{
    QString s;
    // String escapes are undone before any splitting, the reverse of the order in which
    // QuoteExecArgument applies them.
    if (!UnescapeString(execValue, &s))
        return false;
    QStringList args;
    qsizetype i = 0;
    const qsizetype n = s.size();
    const auto blank = [&](qsizetype k) { return s[k] == QLatin1Char(' ') || s[k] == QLatin1Char('\t'); };
    for (;;) {
        while (i < n && blank(i))
            ++i;
        if (i >= n)
            break;
        QString arg;
        // Quoted and unquoted runs with no blank between them join into one argument, so a"b c"d
        // gives ab cd.
        while (i < n && !blank(i)) {
            const QChar c = s[i++];
            if (c == QLatin1Char('"')) {
                bool closed = false;
                while (i < n) {
                    const QChar q = s[i++];
                    if (q == QLatin1Char('"')) {
                        closed = true;
                        break;
                    }
                    if (q == QLatin1Char('\\')) {
                        if (i >= n)
                            return false;
                        const QChar e = s[i++];
                        if (e != QLatin1Char('"') && e != QLatin1Char('`') && e != QLatin1Char('$') && e != QLatin1Char('\\'))
                            return false;
                        arg += e;
                    } else if (q == QLatin1Char('%') && i < n && s[i] == QLatin1Char('%')) {
                        arg += q;
                        ++i;
                    } else {
                        arg += q;
                    }
                }
                if (!closed)
                    return false;
            } else if (c == QLatin1Char('%') && i < n && s[i] == QLatin1Char('%')) {
                arg += c;
                ++i;
            } else {
                arg += c;
            }
        }
        args << arg;
    }
    *path = args.isEmpty() ? QString() : args.front();
    return true;
}

QString Read()
{
    const std::optional<QByteArray> data = ReadWholeFile(EntryPath());
    if (!data)
        return QStringLiteral("No");
    const Entry e = ParseEntry(*data);
    // A switched-off entry counts as absent before its Exec is checked, so one without Exec does
    // not throw.
    if (e.disabled)
        return QStringLiteral("No");
    QString path;
    if (!e.hasExec || !ParseExecFirstArgument(e.exec, &path))
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(ValueName));
    return path;
}

void Write(const QString& exePath)
{
    const QString file = EntryPath();
    const QString dir = file.left(file.lastIndexOf(QLatin1Char('/')));
    if (!MakeDirectories(dir))
        throw ERegistryException(QStringLiteral("Failed to create key %1").arg(dir));
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Tolvane\n"
                                           "Exec=%1\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(QuoteExecArgument(exePath));
    // The path's bytes as they are, also where they are not UTF-8: that is
    // the file a launcher must start.
    if (!ReplaceFile(file, EncodeFileName(content)))
        throw ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(ValueName));
}

void Remove()
{
    ::unlink(EncodeFileName(EntryPath()).constData());
}

}  // namespace Autostart

#include "platform/IniFile.h"

#include "platform/Fd.h"
#include "platform/IntRule.h"
#include "platform/Types.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr qsizetype MaxValueLength = 2047;

// One line of the file: its bytes without the ending, and the ending itself
// ("\n", "\r\n", or empty for a last line without one).
struct Line {
    QByteArray text;
    QByteArray ending;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

QByteArray TrimBlanks(const QByteArray& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Matching works on the lossily decoded text, so stray bytes never stop it.
bool SameName(const QByteArray& raw, const QString& name)
{
    return QString::fromUtf8(raw).compare(name, Qt::CaseInsensitive) == 0;
}

// Reads the whole file; a file that cannot be read reads as empty.
QByteArray ReadAll(const QString& fileName)
{
    const QByteArray path = QFile::encodeName(fileName);
    const fd::UniqueFd f(fd::RetryEintr([&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC); }));
    if (!f.Valid())
        return {};
    QByteArray data;
    char buf[65536];
    for (;;) {
        const fd::IoResult r = fd::Read(f.Get(), buf, sizeof buf);
        if (r.kind != fd::IoResult::Done)
            return {};  // a directory, an I/O error: nothing to go on
        if (r.count == 0)
            return data;
        data.append(buf, r.count);
    }
}

std::vector<Line> SplitLines(const QByteArray& data)
{
    std::vector<Line> lines;
    qsizetype start = 0;
    while (start < data.size()) {
        const qsizetype nl = data.indexOf('\n', start);
        if (nl < 0) {
            lines.push_back({data.mid(start), {}});
            break;
        }
        const bool crlf = nl > start && data[nl - 1] == '\r';
        const qsizetype end = crlf ? nl - 1 : nl;
        lines.push_back({data.mid(start, end - start), crlf ? QByteArray("\r\n") : QByteArray("\n")});
        start = nl + 1;
    }
    return lines;
}

// The section name when the line is a section header.
bool SectionHeader(const Line& line, QByteArray* name)
{
    const QByteArray t = TrimBlanks(line.text);
    if (!t.startsWith('['))
        return false;
    const qsizetype close = t.indexOf(']');
    if (close < 0)
        return false;
    *name = TrimBlanks(t.mid(1, close - 1));
    return true;
}

// The key name and raw value when the line is a key line.
bool KeyLine(const Line& line, QByteArray* key, QByteArray* value)
{
    const QByteArray t = TrimBlanks(line.text);
    if (t.isEmpty() || t.startsWith(';'))
        return false;
    const qsizetype eq = line.text.indexOf('=');
    if (eq < 0)
        return false;
    *key = TrimBlanks(line.text.left(eq));
    if (value)
        *value = line.text.mid(eq + 1);
    return true;
}

struct Place {
    qsizetype keyLine = -1;      // the key's line
    qsizetype sectionEnd = -1;   // one past the last line of the first matching section
};

Place Find(const std::vector<Line>& lines, const QString& section, const QString& ident)
{
    Place p;
    bool inSection = false;
    const auto n = static_cast<qsizetype>(lines.size());
    for (qsizetype i = 0; i < n; ++i) {
        QByteArray name, key;
        if (SectionHeader(lines[i], &name)) {
            inSection = SameName(name, section);
            if (inSection && p.sectionEnd < 0)
                p.sectionEnd = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        if (p.sectionEnd == i)
            p.sectionEnd = i + 1;
        if (p.keyLine < 0 && KeyLine(lines[i], &key, nullptr) && SameName(key, ident))
            p.keyLine = i;
    }
    return p;
}

QByteArray DominantEnding(const std::vector<Line>& lines)
{
    qsizetype crlf = 0, lf = 0;
    for (const Line& l : lines) {
        if (l.ending == "\r\n")
            ++crlf;
        else if (l.ending == "\n")
            ++lf;
    }
    return crlf > lf ? QByteArray("\r\n") : QByteArray("\n");
}

bool WriteFully(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const fd::IoResult r = fd::Write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (r.kind != fd::IoResult::Done || r.count <= 0)
            return false;
        done += r.count;
    }
    return true;
}

// Replaces the file's content as one step: the file itself must accept
// writing (a read-only file refuses even in a writable directory), then the
// new content goes to a temporary file beside it that is renamed into place,
// so a failure half-way never leaves a cut file. Returns false when refused.
bool ReplaceFile(const QString& fileName, const QByteArray& content)
{
    // Write through a symlink to its target instead of replacing the link.
    QString target = fileName;
    const QFileInfo info(fileName);
    if (info.isSymLink()) {
        target = info.canonicalFilePath();
        if (target.isEmpty())
            target = info.symLinkTarget();
    }
    const QByteArray path = QFile::encodeName(target);

    mode_t mode = 0;
    bool exists = false;
    const int probe = fd::RetryEintr([&] { return ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY); });
    if (probe >= 0) {
        struct stat st;
        if (::fstat(probe, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(probe);
            return false;
        }
        exists = true;
        mode = st.st_mode & 07777;
        ::close(probe);
    } else if (errno != ENOENT) {
        return false;
    }

    QByteArray tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = fd::RetryEintr(
            [&] { return ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666); });
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = (!exists || ::fchmod(fd, mode) == 0) && WriteFully(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.constData(), path.constData()) == 0;
    if (!ok)
        ::unlink(tmp.constData());
    return ok;
}

}  // namespace

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& def) const
{
    const std::vector<Line> lines = SplitLines(ReadAll(fileName_));
    const Place p = Find(lines, section, ident);
    if (p.keyLine < 0)
        return def;
    QByteArray key, raw;
    KeyLine(lines[static_cast<size_t>(p.keyLine)], &key, &raw);
    raw = TrimBlanks(raw);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        raw = raw.mid(1, raw.size() - 2);
    QString value = QString::fromUtf8(raw);
    // Cut by characters, never inside a surrogate pair.
    qsizetype units = 0;
    for (qsizetype chars = 0; units < value.size() && chars < MaxValueLength; ++chars)
        units += (value[units].isHighSurrogate() && units + 1 < value.size()) ? 2 : 1;
    value.truncate(units);
    return value;
}

std::int32_t TIniFile::ReadInteger(const QString& section, const QString& ident, std::int32_t def) const
{
    return StrToIntDef(ReadString(section, ident, QString()), def);
}

bool TIniFile::ReadBool(const QString& section, const QString& ident, bool def) const
{
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    std::vector<Line> lines = SplitLines(ReadAll(fileName_));
    const QByteArray ending = DominantEnding(lines);
    const QByteArray entry = ident.toUtf8() + '=' + value.toUtf8();
    const Place p = Find(lines, section, ident);
    if (p.keyLine >= 0) {
        lines[static_cast<size_t>(p.keyLine)].text = entry;
    } else {
        // A line that gets a successor must end, or the two would run together.
        const auto endLine = [&](qsizetype i) {
            if (i >= 0 && lines[static_cast<size_t>(i)].ending.isEmpty())
                lines[static_cast<size_t>(i)].ending = ending;
        };
        qsizetype at = p.sectionEnd;
        if (at < 0) {
            endLine(static_cast<qsizetype>(lines.size()) - 1);
            lines.push_back({'[' + section.toUtf8() + ']', ending});
            at = static_cast<qsizetype>(lines.size());
        }
        endLine(at - 1);
        lines.insert(lines.begin() + at, Line{entry, ending});
    }
    QByteArray out;
    for (const Line& l : lines)
        out += l.text + l.ending;
    if (!ReplaceFile(fileName_, out))
        throw EIniFileException(QStringLiteral("Unable to write to %1").arg(QFileInfo(fileName_).absoluteFilePath()));
}

void TIniFile::WriteInteger(const QString& section, const QString& ident, std::int32_t value)
{
    WriteString(section, ident, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& ident, bool value)
{
    WriteString(section, ident, value ? QStringLiteral("1") : QStringLiteral("0"));
}

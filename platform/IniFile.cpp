#include "platform/IniFile.h"

#include "platform/Files.h"
#include "platform/IntRule.h"
#include "platform/Types.h"

#include <QFileInfo>
#include <utility>
#include <vector>

namespace {

constexpr qsizetype MaxValueLength = 2047;
const QByteArray Utf8Bom("\xEF\xBB\xBF");

// One line of the file: its bytes without the ending, and the ending itself
// ("\n", "\r\n", a lone "\r", or empty for a last line without one).
struct Line {
    QByteArray text;
    QByteArray ending;
};

// The file as lines, and the byte order mark before the first one, if any.
struct Content {
    QByteArray bom;
    std::vector<Line> lines;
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

// Names and values are decoded as file names are: valid UTF-8 as text,
// every other byte kept, so that a value read and written back is the same
// bytes and a path among them still names its file.
bool SameName(const QByteArray& raw, const QString& name)
{
    return DecodeFileName(raw).compare(name, Qt::CaseInsensitive) == 0;
}

Content Parse(const QByteArray& data)
{
    Content c;
    qsizetype start = 0;
    if (data.startsWith(Utf8Bom)) {
        c.bom = Utf8Bom;
        start = Utf8Bom.size();
    }
    while (start < data.size()) {
        qsizetype end = start;
        while (end < data.size() && data[end] != '\n' && data[end] != '\r')
            ++end;
        qsizetype next = end;
        if (end < data.size())
            next += (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
        c.lines.push_back({data.mid(start, end - start), data.mid(end, next - end)});
        start = next;
    }
    return c;
}

// A file that cannot be read reads as empty.
Content Load(const QString& fileName)
{
    return Parse(ReadWholeFile(fileName).value_or(QByteArray()));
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

// The ending most lines have ("\n" when none has one).
QByteArray DominantEnding(const std::vector<Line>& lines)
{
    const QByteArray kinds[] = {"\n", "\r\n", "\r"};
    qsizetype counts[3] = {};
    for (const Line& l : lines)
        for (int k = 0; k < 3; ++k)
            counts[k] += l.ending == kinds[k];
    int best = 0;
    for (int k = 1; k < 3; ++k)
        if (counts[k] > counts[best])
            best = k;
    return kinds[best];
}

}  // namespace

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& def) const
{
    const std::vector<Line> lines = Load(fileName_).lines;
    const Place p = Find(lines, section, ident);
    if (p.keyLine < 0)
        return def;
    QByteArray key, raw;
    KeyLine(lines[static_cast<size_t>(p.keyLine)], &key, &raw);
    raw = TrimBlanks(raw);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        raw = raw.mid(1, raw.size() - 2);
    QString value = DecodeFileName(raw);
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
    const auto refused = [&] {
        return EIniFileException(QStringLiteral("Unable to write to %1").arg(QFileInfo(fileName_).absoluteFilePath()));
    };
    bool missing = false;
    const std::optional<QByteArray> old = ReadWholeFile(fileName_, &missing);
    // A file that is there but cannot be read would lose all its other lines.
    if (!old && !missing)
        throw refused();
    Content content = Parse(old.value_or(QByteArray()));
    std::vector<Line>& lines = content.lines;
    const QByteArray ending = DominantEnding(lines);
    QByteArray raw = EncodeFileName(value);
    // Blanks around a value are dropped when it is read, quotes kept inside one pair.
    if (!raw.isEmpty() && (IsBlank(raw.front()) || IsBlank(raw.back())))
        raw = '"' + raw + '"';
    const QByteArray entry = EncodeFileName(ident) + '=' + raw;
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
            lines.push_back({'[' + EncodeFileName(section) + ']', ending});
            at = static_cast<qsizetype>(lines.size());
        }
        endLine(at - 1);
        lines.insert(lines.begin() + at, Line{entry, ending});
    }
    QByteArray out = content.bom;
    for (const Line& l : lines)
        out += l.text + l.ending;
    if (!ReplaceFile(fileName_, out))
        throw refused();
}

void TIniFile::WriteInteger(const QString& section, const QString& ident, std::int32_t value)
{
    WriteString(section, ident, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& ident, bool value)
{
    WriteString(section, ident, value ? QStringLiteral("1") : QStringLiteral("0"));
}

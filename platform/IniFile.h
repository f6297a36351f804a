#pragma once
// settings.ini: our own reader and writer of a UTF-8 INI text file with the
// classic profile-string rules.
// - Lines end with "\n", "\r\n" or a lone "\r"; a UTF-8 byte order mark
//   before the first line is no part of it, and stays when the file is
//   rewritten.
// - Names and values are decoded as file names are (platform/Files.h), so
//   that bytes that are not UTF-8 survive a read and a write.
// - Section and key names match without regard to case.
// - A missing file, section or key gives the caller's default.
// - Blanks (spaces, tabs) around a value are not part of it; one pair of
//   quotation marks (both ' or both ") enclosing the whole value is dropped.
// - A value is read up to 2047 characters; a longer one is cut there.
// - A value that begins or ends with a blank is written inside a pair of
//   '"', so that it reads back as it was; every other value is written as
//   it is.
// - A write replaces the key's value where it stands, or appends the key at
//   the end of its section, creating the section and the file when missing;
//   every other line of the file stays byte for byte as it was. Each write
//   goes to the file at once.
// - The new content replaces the file as one step where its directory
//   allows, and is written in place where only the file itself is writable
//   (platform/Files.h, ReplaceFile).
// - A write the system refuses throws EIniFileException
//   "Unable to write to <full path>"; the file is left as it was. A file
//   that exists but cannot be read is refused too, as rewriting it would
//   lose its other lines.
// The object holds no open file between calls.

#include <QString>
#include <cstdint>

class TIniFile {
public:
    explicit TIniFile(QString fileName);

    QString ReadString(const QString& section, const QString& ident, const QString& def) const;
    // ReadString, then the integer rule (platform/IntRule.h); def when it does not read.
    std::int32_t ReadInteger(const QString& section, const QString& ident, std::int32_t def) const;
    // ReadInteger with def as 0/1; any value but 0 is true.
    bool ReadBool(const QString& section, const QString& ident, bool def) const;

    void WriteString(const QString& section, const QString& ident, const QString& value);
    void WriteInteger(const QString& section, const QString& ident, std::int32_t value);  // decimal
    void WriteBool(const QString& section, const QString& ident, bool value);             // "1" / "0"

private:
    QString fileName_;
};

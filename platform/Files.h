#pragma once
// Files by name, as the system has them.
//
// A file name on Linux is a string of bytes. It crosses into the program as
// a QString and back out again as bytes, and must come back byte for byte:
// UTF-8 is decoded as UTF-8 (the local 8-bit rules of Qt 6), and each byte
// that is no part of valid UTF-8 becomes one lone surrogate U+DC80..U+DCFF,
// which the encoding turns back into that byte. Qt's own file classes
// (QFile::encodeName, QFileInfo, QDir, QSaveFile) replace such bytes, so
// every name that may hold them goes through the calls below instead.

#include <QByteArray>
#include <QString>
#include <optional>

// Bytes to text: never fails, nothing is lost.
QString DecodeFileName(const QByteArray& name);
// Text to bytes: the exact reverse of DecodeFileName. A lone surrogate that
// did not come from it is written as U+FFFD.
QByteArray EncodeFileName(const QString& name);

// The whole content of a file; nullopt when it cannot be read (missing, a
// directory, no permission, an I/O error). *missing, when given, tells
// whether the file simply is not there.
std::optional<QByteArray> ReadWholeFile(const QString& name, bool* missing = nullptr);

// Replaces the content of a file (through a symbolic link, its target),
// creating it when missing. Where the directory allows, the new content
// goes to a temporary file beside it that is renamed into place, so that a
// failure half-way never leaves a cut file; the file's mode is kept. An
// existing writable file in a directory that allows no new file there is
// written in place, with room for the new content reserved first. Returns
// false when the write is refused (a read-only file, a directory that takes
// no new file, a full disk, not a regular file); the file is then as it was.
bool ReplaceFile(const QString& name, const QByteArray& content);

// Makes a directory and its missing parents (mode 0777 less the umask);
// true when it is a directory afterwards.
bool MakeDirectories(const QString& dir);

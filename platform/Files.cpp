/*
 * Converts file names between raw bytes and QString without loss, and reads or replaces whole
 * files. DecodeFileName keeps valid UTF-8 as text and maps each other byte to a code unit in a
 * reserved low-surrogate range; EncodeFileName turns those back into the same bytes, so a name
 * read from disk opens again. ReplaceFile writes through a symbolic link to its target, into a
 * fresh file beside it that is renamed over the target, and falls back to writing in place when no
 * file can be made there.
 */
#include "platform/Files.h"

#include "platform/Fd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 0xDC80..0xDCFF are lone low surrogates, which ValidSequence never yields, so an escaped byte
// cannot clash with decoded text.
constexpr char16_t EscapeBase = 0xDC00;  // + a byte of 0x80..0xFF

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at data[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
int ValidSequence(const QByteArray& data, qsizetype i, char32_t* cp)
{
    const auto at = [&](qsizetype k) { return static_cast<unsigned char>(data[k]); };
    const unsigned char c = at(i);
    int len;
    char32_t v, min;
    // Lead bytes C0, C1 and anything above F4 are refused outright: they could only start overlong
    // forms or values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of data is invalid.
    if (i + len > data.size())
        return 0;
    for (int k = 1; k < len; ++k) {
        if (!IsContinuation(at(i + k)))
            return 0;
        v = (v << 6) | (at(i + k) & 0x3F);
    }
    // For example, E0 80 80 builds 0, below min 0x800: overlong, so each byte is escaped instead.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

void AppendUtf8(QByteArray& out, char32_t cp)
{
    // Writes the shortest UTF-8 form of a code point up to U+10FFFF.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool WriteFully(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const fd::IoResult r = fd::Write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        // Again, or a count of zero, ends the loop as a failure rather than spinning.
        if (r.kind != fd::IoResult::Done || r.count <= 0)
            return false;
        done += r.count;
    }
    return true;
}

// Where a write through `path` lands: the file itself, or the target of the
// symbolic link it is (for a dangling one, where the target would be).
QByteArray WriteTarget(const QByteArray& path)
{
    struct stat st;
    // Not a link: the path is used as is. A link resolves fully through realpath; a dangling one,
    // which realpath cannot resolve, takes its one-step target, a relative target being taken from
    // the link's directory.
    if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    if (char* real = ::realpath(path.constData(), nullptr)) {
        QByteArray resolved(real);
        std::free(real);
        return resolved;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
    // An empty target, or one that may not fit the buffer, falls back to the link's own path.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf))
        return path;
    QByteArray target(buf, n);
    const qsizetype slash = path.lastIndexOf('/');
    if (!target.startsWith('/') && slash >= 0)
        target.prepend(path.left(slash + 1));
    return target;
}

// A new file beside `target` under a name nobody else uses; -1 when the
// directory takes none.
int CreateBeside(const QByteArray& target, QByteArray* tmp)
{
    // The name joins the process id, a counter and the clock's nanoseconds; O_EXCL refuses an
    // existing file, and only EEXIST leads to another try, at most 16.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        *tmp = target + ".tmp-" + QByteArray::number(::getpid()) + '-' + QByteArray::number(++counter) + '-'
               + QByteArray::number(static_cast<qint64>(now.tv_nsec), 16);
        const int f = fd::RetryEintr(
            [&] { return ::open(tmp->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666); });
        if (f >= 0 || errno != EEXIST)
            return f;
    }
    return -1;
}

bool WriteInPlace(int f, const QByteArray& content)
{
    // Room first: a full disk then refuses before a byte has changed.
    if (!content.isEmpty() && ::fallocate(f, FALLOC_FL_KEEP_SIZE, 0, content.size()) != 0 && errno != EOPNOTSUPP)
        return false;
    // Truncation follows the write, so a shorter content leaves no old tail behind.
    return WriteFully(f, content) && fd::RetryEintr([&] { return ::ftruncate(f, content.size()); }) == 0
           && ::fsync(f) == 0;
}

}  // namespace

QString DecodeFileName(const QByteArray& name)
{
    QString out;
    out.reserve(name.size());
    // ASCII passes as is, a valid sequence becomes its character, and any other byte becomes
    // EscapeBase plus the byte: the byte FF becomes U+DCFF.
    for (qsizetype i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        char32_t cp;
        if (c < 0x80) {
            out += QChar(c);
            ++i;
        } else if (const int len = ValidSequence(name, i, &cp)) {
            out += QString::fromUcs4(&cp, 1);
            i += len;
        } else {
            out += QChar(static_cast<char16_t>(EscapeBase + c));
            ++i;
        }
    }
    return out;
}

QByteArray EncodeFileName(const QString& name)
{
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A proper surrogate pair is one character; an escape unit gives back its byte; any other
        // surrogate becomes the UTF-8 of U+FFFD.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            AppendUtf8(out, QChar::surrogateToUcs4(u, name[i + 1].unicode()));
            ++i;
        } else if (u >= EscapeBase + 0x80 && u <= EscapeBase + 0xFF) {
            out += static_cast<char>(u - EscapeBase);
        } else if (QChar::isSurrogate(u)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::optional<QByteArray> ReadWholeFile(const QString& name, bool* missing)
{
    const QByteArray path = EncodeFileName(name);
    // Non-blocking: a FIFO in the file's place must not hold the program up.
    const fd::UniqueFd f(fd::RetryEintr([&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (missing)
        *missing = !f.Valid() && errno == ENOENT;
    struct stat st;
    // Only a regular file is read; a directory or a device gives nullopt.
    if (!f.Valid() || ::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    QByteArray data;
    char buf[65536];
    for (;;) {
        const fd::IoResult r = fd::Read(f.Get(), buf, sizeof buf);
        // Again or an error gives nullopt; a read of 0 ends the file.
        if (r.kind != fd::IoResult::Done)
            return std::nullopt;
        if (r.count == 0)
            return data;
        data.append(buf, r.count);
    }
}

bool ReplaceFile(const QString& name, const QByteArray& content)
{
    // The write goes to whatever the link points at, so the rename replaces that file and the link
    // itself stays.
    const QByteArray target = WriteTarget(EncodeFileName(name));

    // The file itself must take writing: a read-only file refuses even in a
    // writable directory.
    const fd::UniqueFd existing(fd::RetryEintr(
        [&] { return ::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    struct stat st {};
    if (existing.Valid()) {
        // An existing file that is not regular refuses; a missing one is fine, and a new file is
        // made.
        if (::fstat(existing.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
    } else if (errno != ENOENT) {
        return false;
    }

    QByteArray tmp;
    const fd::UniqueFd fresh(CreateBeside(target, &tmp));
    if (!fresh.Valid())
        return existing.Valid() && WriteInPlace(existing.Get(), content);
    // The new file takes the old file's permission bits, receives the content and is synced, all
    // before the rename replaces the target.
    bool ok = (!existing.Valid() || ::fchmod(fresh.Get(), st.st_mode & 07777) == 0) && WriteFully(fresh.Get(), content)
              && ::fsync(fresh.Get()) == 0;
    ok = ok && ::rename(tmp.constData(), target.constData()) == 0;
    if (!ok)
        ::unlink(tmp.constData());
    return ok;
}

bool MakeDirectories(const QString& dir)
{
    const QByteArray path = EncodeFileName(dir);
    // Creates each prefix that ends before a slash, then the whole path: for /a/b, first /a and
    // then /a/b; i starts at 1, so a leading slash alone is never tried.
    for (qsizetype i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.left(i).constData(), 0777);  // an existing one is fine; the check below decides
    struct stat st;
    // Success is decided by whether the full path is now a directory, not by what mkdir returned.
    return !path.isEmpty() && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

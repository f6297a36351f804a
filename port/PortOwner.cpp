/*
 * Keeps one record file per port link, named by the SHA-1 hex of the encoded link path. The
 * serving process holds an exclusive flock on it, and other copies tell a live port from an
 * abandoned one by whether a non-blocking shared lock succeeds. Lock() creates and locks a record,
 * Read() and Write() handle its two-line content, and Abandoned() and HeldByAnother() probe
 * records that others may hold.
 */
#include "port/PortOwner.h"

#include "platform/Files.h"

#include <QCryptographicHash>
#include <QList>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace owner {

QString RecordPath(const QString& dir, const QString& link)
{
    return dir + QLatin1Char('/') +
           QString::fromLatin1(QCryptographicHash::hash(EncodeFileName(link), QCryptographicHash::Sha1).toHex());
}

fd::UniqueFd Lock(const QString& dir, const QString& link)
{
    const QByteArray path = EncodeFileName(RecordPath(dir, link));
    // The loop goes round again only when the locked file is no longer the one at the path; after
    // eight such races it gives up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd::UniqueFd f(fd::RetryEintr([&] { return ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
        if (!f.Valid())
            return {};
        // A lock that is already held fails at once: another process serves this link.
        if (fd::RetryEintr([&] { return ::flock(f.Get(), LOCK_EX | LOCK_NB); }) != 0)
            return {};
        // The previous holder may have removed the file between our open and lock.
        struct stat a {}, b {};
        if (::fstat(f.Get(), &a) == 0 && ::stat(path.constData(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return f;
    }
    return {};
}

Record Read(int fd)
{
    // There is room for two encoded paths of up to PATH_MAX bytes with their newlines; a longer
    // file is read only up to this size.
    char buf[2 * PATH_MAX + 4];
    const ssize_t n = fd::RetryEintr([&] { return ::pread(fd, buf, sizeof buf, 0); });
    Record r;
    if (n <= 0)
        return r;
    const QList<QByteArray> lines = QByteArray(buf, n).split('\n');
    // Content with no newline gives one part and reads as empty; "link\n" alone gives an empty
    // slave.
    if (lines.size() >= 2) {
        r.link = DecodeFileName(lines[0]);
        r.slave = DecodeFileName(lines[1]);
    }
    return r;
}

bool Write(int fd, const QString& link, const QString& slave)
{
    const QByteArray data = EncodeFileName(link) + '\n' + EncodeFileName(slave) + '\n';
    // Truncating first drops the tail of a longer old record; pwrite at offset 0 leaves the file
    // position as it was.
    if (fd::RetryEintr([&] { return ::ftruncate(fd, 0); }) != 0)
        return false;
    return fd::RetryEintr([&] { return ::pwrite(fd, data.constData(), data.size(), 0); }) == data.size();
}

namespace {
// No process holds the record's lock. The probe takes a shared lock, which
// closing the descriptor drops again.
bool Unlocked(int fd) { return fd::RetryEintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0; }

fd::UniqueFd OpenRecord(const QByteArray& path)
{
    return fd::UniqueFd(fd::RetryEintr([&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
}
}  // namespace

std::optional<Record> Abandoned(const QString& dir, const QString& link)
{
    const fd::UniqueFd f = OpenRecord(EncodeFileName(RecordPath(dir, link)));
    // The shared probe fails while another process holds the exclusive lock, so a live record is
    // never reported as abandoned.
    if (!f.Valid() || !Unlocked(f.Get()))
        return std::nullopt;
    return Read(f.Get());
}

bool HeldByAnother(const QString& dir, dev_t rdev)
{
    const QByteArray d = EncodeFileName(dir);
    DIR* listing = ::opendir(d.constData());
    if (!listing)
        return false;
    bool held = false;
    while (dirent* e = ::readdir(listing)) {
        // Record names are hex digests, so names starting with a dot are never records.
        if (e->d_name[0] == '.')
            continue;
        const fd::UniqueFd f = OpenRecord(d + '/' + e->d_name);
        if (!f.Valid() || Unlocked(f.Get()))
            continue;  // nobody serves it
        struct stat st {};
        const Record r = Read(f.Get());
        // The slave is compared by the device number of its current node, not by its path.
        if (!r.slave.isEmpty() && ::stat(EncodeFileName(r.slave).constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev) {
            held = true;
            break;
        }
    }
    ::closedir(listing);
    return held;
}

}  // namespace owner

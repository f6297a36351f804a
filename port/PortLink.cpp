/*
 * Keeps a port's symlink in the runtime directory together with its owner record. Claim() makes
 * the 0700 directories, locks the record and decides whether the path is free or holds a stale
 * link of ours. PointAt() makes or swaps the link and writes the record, and Repoint() follows a
 * new slave. Remove() undoes as much as linked_, freshRecord_ and replace_ say was done.
 * Orphaned() and HeldByAnother() only look at other copies' records.
 */
#include "port/PortLink.h"

#include "platform/Files.h"
#include "port/PortOwner.h"

#include <QStandardPaths>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Enc(const QString& s) { return EncodeFileName(s); }

QString ReadLink(const QString& path)
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so the count n is passed on instead.
    const ssize_t n = ::readlink(Enc(path).constData(), buf, sizeof buf - 1);
    if (n < 0)
        return {};
    return DecodeFileName(QByteArray(buf, n));
}

// A private directory of ours: made 0700 when missing; refused when it is
// anything but a directory owned by this user.
bool EnsurePrivateDir(const QString& dir)
{
    const QByteArray d = Enc(dir);
    // EEXIST is accepted, and lstat then refuses a symlink to a directory or a directory owned by
    // another user.
    if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(d.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Points `link` at `target` atomically, replacing what is there.
bool RepointLink(const QString& link, const QString& target)
{
    static unsigned counter = 0;
    // The temporary link sits in the link's own directory, so rename() stays on one file system
    // and swaps the link in one step; pid and counter keep names apart between copies and between
    // calls.
    const QString tmp = link.left(link.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/.tolvane-tmp-%1-%2").arg(::getpid()).arg(++counter);
    const QByteArray t = Enc(tmp);
    if (::symlink(Enc(target).constData(), t.constData()) != 0)
        return false;
    if (::rename(t.constData(), Enc(link).constData()) != 0) {
        ::unlink(t.constData());
        return false;
    }
    return true;
}

QString OwnersDir() { return PortLink::Directory() + QStringLiteral("/.owners"); }

}  // namespace

QString PortLink::Directory()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    const QString base = xdg.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : DecodeFileName(xdg);
    return base + QStringLiteral("/tolvane");
}

QString PortLink::PathFor(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return {};
    QString full;
    if (name.contains(QLatin1Char('/'))) {
        if (!name.startsWith(QLatin1Char('/')))
            return {};
        full = name;
    } else {
        full = Directory() + QLatin1Char('/') + name;
    }
    const QString last = full.section(QLatin1Char('/'), -1);
    // Example: "ttyV0" becomes Directory() + "/ttyV0", "a/b" is refused as relative, and "/tmp/"
    // is refused because its last part is empty.
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") || Enc(last).size() > NAME_MAX ||
        Enc(full).size() >= PATH_MAX)
        return {};
    return full;
}

bool PortLink::HeldByAnother(dev_t rdev) { return owner::HeldByAnother(OwnersDir(), rdev); }

bool PortLink::Orphaned(const QString& path)
{
    const std::optional<owner::Record> r = owner::Abandoned(OwnersDir(), path);
    struct stat st {};
    if (!r || ::lstat(Enc(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    // An empty record: the copy ended between making the link and writing it.
    return r->slave.isEmpty() || (r->link == path && ReadLink(path) == r->slave);
}

bool PortLink::Claim(const QString& path)
{
    if (!EnsurePrivateDir(Directory()) || !EnsurePrivateDir(OwnersDir()))
        return false;
    record_ = owner::Lock(OwnersDir(), path);
    if (!record_.Valid())
        return false;
    path_ = path;
    recordPath_ = owner::RecordPath(OwnersDir(), path);
    const owner::Record old = owner::Read(record_.Get());
    // An empty link field means the record was new or held nothing, so Remove() may delete it even
    // when no link was made.
    freshRecord_ = old.link.isEmpty();
    struct stat st {};
    // A missing path is free; any other lstat error refuses the claim.
    if (::lstat(Enc(path).constData(), &st) != 0)
        return errno == ENOENT;
    // Only a symlink recorded under this very path and pointing into /dev/pts/ counts as a stale
    // link of ours.
    replace_ = S_ISLNK(st.st_mode) && old.link == path && ReadLink(path).startsWith(QLatin1String("/dev/pts/"));
    return replace_;
}

bool PortLink::PointAt(const QString& slave)
{
    linked_ = replace_ ? RepointLink(path_, slave) : ::symlink(Enc(slave).constData(), Enc(path_).constData()) == 0;
    if (!linked_)
        return false;
    slave_ = slave;
    // linked_ stays true even when writing the record fails, so Remove() still deletes the link.
    return owner::Write(record_.Get(), path_, slave);
}

void PortLink::Repoint(const QString& slave)
{
    // The link is rewritten only while it still names slave_, so a link that someone else changed
    // is not overwritten.
    if (ReadLink(path_) == slave_)
        RepointLink(path_, slave);
    owner::Write(record_.Get(), path_, slave);
    slave_ = slave;
}

void PortLink::Remove()
{
    if (!record_.Valid())
        return;
    if (linked_ && ReadLink(path_) == slave_)
        ::unlink(Enc(path_).constData());
    // A stale record that nothing replaced is kept, so the old link still has its record for a
    // later Orphaned() check.
    if (linked_ || freshRecord_)
        ::unlink(Enc(recordPath_).constData());
    record_.Reset();
    path_.clear();
    recordPath_.clear();
    slave_.clear();
    freshRecord_ = replace_ = linked_ = false;
}

#pragma once
// The name of a port on disk: the port directory, the path a name stands
// for, and the symbolic link of a port this program creates, kept with its
// owner record (PortOwner.h) so that a copy that crashed leaves a link the
// next one may replace, while a running copy's link is never touched.
//
// A link is claimed, then pointed at the pty slave, re-pointed when the pty
// behind it is replaced, and removed when the port goes. Remove() undoes
// whatever part of that has been done, so a refused create leaves the disk
// as it found it.

#include "platform/Fd.h"

#include <QString>
#include <sys/types.h>

class PortLink {
public:
    PortLink() = default;
    // Removes what is still claimed (the program's normal end).
    ~PortLink() { Remove(); }
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // $XDG_RUNTIME_DIR/tolvane, or a private directory of the user's when unset.
    static QString Directory();
    // The full path a port name stands for; empty for a refused name.
    static QString PathFor(const QString& name);
    // True when another running copy created a port whose slave is the
    // character device `rdev`, and still holds it.
    static bool HeldByAnother(dev_t rdev);
    // True when `path` is a link that a copy of this program made and no
    // running copy holds any more: the pty it names may since have been
    // given to another program's terminal.
    static bool Orphaned(const QString& path);

    // Takes `path` for a new port: makes the private directories, locks the
    // owner record, and checks that the path is free or holds a stale link of
    // ours. False when any of that fails, another copy holds the record, or
    // the path holds anything else.
    bool Claim(const QString& path);
    // Points the claimed path at `slave` (atomically when it replaces a
    // stale link) and records it. False when the file system refuses.
    bool PointAt(const QString& slave);
    // Points the link at a new slave, only while it still points at ours
    // (nothing else is ever replaced); the record follows. Failures leave the
    // link as it was and are not reported.
    void Repoint(const QString& slave);
    // Removes the link while it still points at our slave, and the record
    // unless it was a stale one that nothing replaced; drops the lock. Does
    // nothing when nothing is claimed.
    void Remove();

private:
    QString path_, slave_, recordPath_;
    fd::UniqueFd record_;
    bool freshRecord_ = false;  // nobody's record before ours
    bool replace_ = false;      // the path holds a stale link of ours
    bool linked_ = false;       // the path points at slave_
};

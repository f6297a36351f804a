#pragma once
// Owner records of the ports this program creates: one file per port in a
// private directory, named by a hash of the link path, holding
// "link\nslave\n" and flock()ed LOCK_EX by the process serving the port for
// as long as it serves it. A record nobody has locked was left by a copy
// that is gone, so its link may be replaced.

#include "platform/Fd.h"

#include <QString>
#include <optional>
#include <sys/types.h>

namespace owner {

struct Record {
    QString link, slave;  // both empty for a new or unreadable record
};

// The record file of `link` in `dir`.
QString RecordPath(const QString& dir, const QString& link);

// Opens (creating when missing, mode 0600) and locks the record of `link`.
// Invalid when another process holds the lock or the file cannot be opened.
fd::UniqueFd Lock(const QString& dir, const QString& link);

// The record's content; empty fields when it holds none.
Record Read(int fd);
// Replaces the content. False when the file refuses.
bool Write(int fd, const QString& link, const QString& slave);

// True when a record in `dir` that another process has locked names the
// character device `rdev` as its slave.
bool HeldByAnother(const QString& dir, dev_t rdev);

// The content of the record of `link` in `dir` when there is one that no
// process has locked (its copy is gone); nothing when there is none, it
// cannot be opened, or a running copy holds it.
std::optional<Record> Abandoned(const QString& dir, const QString& link);

}  // namespace owner

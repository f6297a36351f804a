/*
 * Counts a pty slave's openers from inotify open and close events. Follow() starts an inotify
 * watch with a starting count, and the notifier calls OnReadable() whenever events are queued.
 * Poll() drains them and notes each time the count crosses between zero and positive, and
 * onChange_ gets the result.
 */
#include "port/SlaveWatch.h"

#include "platform/Files.h"

#include <sys/inotify.h>

namespace {
constexpr uint32_t OpenClose = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
}

SlaveWatch::SlaveWatch(QObject* context, std::function<void(const Change&)> onChange)
    : context_(context), onChange_(std::move(onChange))
{
}

QString SlaveWatch::Follow(const QString& slave, int base)
{
    // The new queue replaces inotify_ only on success, so a failed Follow() leaves the previous
    // one in place.
    fd::UniqueFd queue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!queue.Valid())
        return fd::ErrorText("inotify_init1", errno);
    if (::inotify_add_watch(queue.Get(), EncodeFileName(slave).constData(), OpenClose) < 0)
        return fd::ErrorText("inotify_add_watch", errno);
    inotify_ = std::move(queue);
    count_ = base;
    lastOpen_ = false;
    noticeCount_ = 0;
    notices_.Watch(inotify_.Get(), context_, [this] { OnReadable(); }, [] {});
    notices_.Enable(true, false);
    return {};
}

void SlaveWatch::Stop()
{
    notices_.Reset();
    inotify_.Reset();
}

SlaveWatch::Change SlaveWatch::Poll()
{
    Change change;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const fd::IoResult r = fd::Read(inotify_.Get(), buf, sizeof buf);
        if (r.kind != fd::IoResult::Done || r.count <= 0)
            break;
        for (ssize_t off = 0; off < r.count;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            // Each event is followed by len bytes of name; a watch on a file rather than a
            // directory gets no name.
            off += ssize_t(sizeof(inotify_event)) + e->len;
            if (e->mask & IN_Q_OVERFLOW)
                change.overflow = true;
            if (!(e->mask & OpenClose))
                continue;
            const bool opened = e->mask & IN_OPEN;
            (opened ? change.sawOpen : change.sawClose) = true;
            lastOpen_ = opened;
            const int before = count_;
            count_ += opened ? 1 : -1;
            // Example: with a count of 1, a close and then an open move the count 1→0 and 0→1, so
            // steps becomes {false, true} even though both arrived in one read.
            if ((before > 0) != (count_ > 0))
                change.steps.push_back(count_ > 0);
        }
    }
    return change;
}

void SlaveWatch::OnReadable()
{
    ++noticeCount_;
    const Change change = Poll();
    // Last: the owner may end or replace the watch from here.
    if (!change.Empty())
        onChange_(change);
}

#include "port/SlaveWatch.h"

#include <QFile>
#include <sys/inotify.h>

SlaveWatch::SlaveWatch(QObject* context, std::function<void(bool)> onChange)
    : context_(context), onChange_(std::move(onChange))
{
}

QString SlaveWatch::Follow(const QString& slave)
{
    if (!inotify_.Valid()) {
        inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_.Valid())
            return fd::ErrorText("inotify_init1", errno);
        notices_.Watch(inotify_.Get(), context_, [this] { OnReadable(); }, [] {});
        notices_.Enable(true, false);
    }
    const int added = ::inotify_add_watch(inotify_.Get(), QFile::encodeName(slave).constData(),
                                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (added < 0)
        return fd::ErrorText("inotify_add_watch", errno);
    if (watch_ >= 0 && watch_ != added)
        ::inotify_rm_watch(inotify_.Get(), watch_);
    watch_ = added;
    return {};
}

void SlaveWatch::Stop()
{
    notices_.Reset();
    inotify_.Reset();
    watch_ = -1;
}

void SlaveWatch::OnReadable()
{
    bool sawOpen = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const fd::IoResult r = fd::Read(inotify_.Get(), buf, sizeof buf);
        if (r.kind != fd::IoResult::Done || r.count <= 0)
            break;
        for (ssize_t off = 0; off < r.count;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->wd == watch_ && (e->mask & IN_OPEN))
                sawOpen = true;
            off += ssize_t(sizeof(inotify_event)) + e->len;
        }
    }
    // Last: the owner may end the watch from here.
    onChange_(sawOpen);
}

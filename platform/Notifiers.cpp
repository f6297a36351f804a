/*
 * Each watched descriptor gets one read and one write QSocketNotifier. Watch replaces both, and
 * Enable switches each only when its state differs. Reset hands both to deleteLater, so a notifier
 * that is emitting activated outlives the call.
 */
#include "platform/Notifiers.h"

#include <QSocketNotifier>

namespace fd {

namespace {

QSocketNotifier* Make(int fd, QSocketNotifier::Type type, QObject* context, std::function<void()> callback)
{
    // Made without a parent, so only Drop ever deletes them, and always by deleteLater.
    auto* n = new QSocketNotifier(fd, type);
    n->setEnabled(false);
    QObject::connect(n, &QSocketNotifier::activated, context, [callback = std::move(callback)] { callback(); });
    return n;
}

// A notifier may be mid-emission: never delete it here.
void Drop(QSocketNotifier*& n)
{
    if (!n)
        return;
    n->setEnabled(false);
    n->disconnect();
    n->deleteLater();
    n = nullptr;
}

}  // namespace

void Notifiers::Watch(int fd, QObject* context, std::function<void()> onReadable, std::function<void()> onWritable)
{
    Reset();
    read_ = Make(fd, QSocketNotifier::Read, context, std::move(onReadable));
    write_ = Make(fd, QSocketNotifier::Write, context, std::move(onWritable));
}

void Notifiers::Reset()
{
    Drop(read_);
    Drop(write_);
}

void Notifiers::Enable(bool read, bool write)
{
    if (!read_)
        return;
    if (read_->isEnabled() != read)
        read_->setEnabled(read);
    if (write_->isEnabled() != write)
        write_->setEnabled(write);
}

}  // namespace fd

#pragma once
// What a deliberate close leaves of a connection: its socket and the bytes
// still queued for the device, written out in the background for a bounded
// time, as a serial port drains its output on close.
//  - A connect still under way goes on; its failure ends the drain.
//  - The bytes are written as the socket takes them.
//  - Once all are written, the drain waits until the device has
//    acknowledged everything (nothing left in the socket's send queue), then
//    closes in order.
// Data the device sends meanwhile is read and dropped (no application holds
// the port for it), or handed to `received` when given: then, once all is
// acknowledged, the sending side is shut and the drain waits for the
// device's end, so that what it sent as the link was closed still arrives.
// The device closing its side, or any socket error, ends the drain at once.
// At the bound the connection is
// reset, which drops what this program and the kernel still hold for the
// device.
// Nothing here throws: every failure just ends the drain.

#include "platform/Fd.h"
#include "platform/Notifiers.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTimer>
#include <functional>

class LinkDrain {
public:
    // Starts at once (a drain with nothing to wait for ends inside the
    // call). `connecting`: the socket's connect was issued and has no
    // outcome yet. `ended` runs from the loop once the drain has ended.
    LinkDrain(fd::UniqueFd sock, bool connecting, QByteArray pending, int boundMs, QObject* context,
              std::function<void()> ended, std::function<void(const char*, qsizetype)> received = {});
    // Resets a connection that has not finished.
    ~LinkDrain();
    LinkDrain(const LinkDrain&) = delete;
    LinkDrain& operator=(const LinkDrain&) = delete;

    bool Ended() const { return phase_ == Phase::Ended; }
    // Runs the drain to its end without the event loop, waiting in poll():
    // returns by the bound at the latest. What the device sends meanwhile
    // is dropped: nobody is left to take it.
    void Finish();

private:
    enum class Phase { Connecting, Writing, Settling, Ended };

    void Advance();
    void OnWritable();
    void OnReadable();
    void Write();
    void Settle();
    // Reads what the device sent, for `received` or dropped; false once
    // the drain ended.
    bool Discard();
    void End(bool reset);
    short PollEvents() const;

    fd::UniqueFd sock_;
    Phase phase_;
    QByteArray pending_;
    qsizetype written_ = 0;
    bool peerDone_ = false;  // the device sent its end of stream
    QDeadlineTimer deadline_;
    fd::Notifiers notices_;
    QTimer bound_;
    QTimer settle_;
    QObject* context_;
    std::function<void()> ended_;
    std::function<void(const char*, qsizetype)> received_;
    bool shut_ = false;  // our sending side is shut: the device's end is awaited
};

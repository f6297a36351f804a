/*
 * Takes line requests from LineService clients to LineModel and answers each one, either at once
 * or once the bridge has placed the model's action in the stream toward the device. Wait requests
 * are parked in waits_ under a fresh key that the model also gets. Model notices from modem and
 * line state reports wake them by that key, and a cancel or a departing client removes them. Port
 * events such as open, close and speed changes go to the bridge with no reply.
 */
#include "port/LineControl.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "platform/Files.h"

namespace {

// Gives the device number behind the slave path, or 0 when stat fails or the path is not a
// character device; the service is then given 0.
dev_t DeviceOf(const QString& slave)
{
    struct stat st {};
    return ::stat(EncodeFileName(slave).constData(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

}  // namespace

LineControl::LineControl(LineModel::Mode mode, int dataBits, TParity parity, LineBridge& bridge, QObject* parent)
    : QObject(parent),
      model_(mode, dataBits, parity),
      bridge_(bridge),
      service_(
          this, [this](LineService::Client c, const lines::Request& r) { OnRequest(c, r); },
          [this](LineService::Client c) { OnGone(c); })
{
}

// Pending done callbacks hold only a weak_ptr to alive_, so once the control is destroyed they
// find it expired and skip Answer.
LineControl::~LineControl() { *alive_ = false; }

QString LineControl::Start(const QString& linkPath, const QString& slavePath)
{
    return service_.Start(linkPath, DeviceOf(slavePath));
}

void LineControl::SlaveChanged(const QString& slavePath) { service_.SetDevice(DeviceOf(slavePath)); }

void LineControl::Stop()
{
    service_.Stop();
    waits_.clear();
}

void LineControl::Answer(const Call& call, int error, std::uint32_t bits)
{
    lines::Reply r;
    r.op = call.op;
    r.id = call.id;
    r.error = error;
    r.bits = bits;
    if (call.op == lines::Op::Count)
        r.counts = model_.Counts();
    service_.Reply(call.client, r);
}

void LineControl::PlaceAndAnswer(const Call& call, const LineModel::Action& action)
{
    // An empty action has nothing to place, so the reply goes out at once instead of passing
    // through the bridge.
    if (action.Empty()) {
        Answer(call);
        return;
    }
    bridge_.Place(action, [this, call, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            Answer(call);
    });
}

void LineControl::PlaceEvent(const LineModel::Action& action)
{
    if (!action.Empty())
        bridge_.Place(action, [] {});
}

void LineControl::OnRequest(LineService::Client client, const lines::Request& req)
{
    const Call call {client, req.id, req.op};
    switch (req.op) {
    case lines::Op::Get: Answer(call, 0, model_.Modem()); return;
    case lines::Op::Set:
    case lines::Op::Bis:
    case lines::Op::Bic: PlaceAndAnswer(call, model_.Modify(req.op, req.arg)); return;
    case lines::Op::Wait: {
        const std::uint64_t key = nextKey_++;
        waits_[key] = call;
        model_.Wait(key, req.arg);
        return;
    }
    case lines::Op::Count: Answer(call); return;
    // The requested length is capped at 60000 before the int conversion, so a request of 90000
    // becomes 60000.
    case lines::Op::Break: PlaceAndAnswer(call, model_.Break(int(std::min<std::uint32_t>(req.arg, 60000)))); return;
    case lines::Op::BreakOn:
    case lines::Op::BreakOff: PlaceAndAnswer(call, model_.BreakCondition(req.op == lines::Op::BreakOn)); return;
    case lines::Op::GetFrame: Answer(call, 0, model_.Frame()); return;
    case lines::Op::SetFrame: {
        // The speed as the call set it, before the pty's own report of it
        // comes (later, and out of order with the program's next calls).
        constexpr std::uint32_t CBaud = 0x100f, CrtsCts = 0x80000000;
        // The Speed and SetFrame actions are joined into one, so both are placed at the same point
        // in the stream and the call is answered once.
        LineModel::Action a = model_.Speed((req.arg & CBaud) == 0, req.arg & CrtsCts);
        a.Add(model_.SetFrame(req.arg));
        PlaceAndAnswer(call, a);
        return;
    }
    // The wait is matched by client and request id; when nothing matches, the cancel is ignored
    // and gets no reply.
    case lines::Op::Cancel:
        for (auto it = waits_.begin(); it != waits_.end(); ++it)
            if (it->second.client == client && it->second.id == req.id) {
                model_.Unwait(it->first);
                waits_.erase(it);
                break;
            }
        return;
    default: Answer(call, EINVAL); return;
    }
}

void LineControl::OnGone(LineService::Client client)
{
    for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second.client == client) {
            model_.Unwait(it->first);
            it = waits_.erase(it);
        } else {
            ++it;
        }
    }
}

void LineControl::PortOpened() { PlaceEvent(model_.Opened()); }

void LineControl::PortClosed(bool hupcl) { PlaceEvent(model_.LastClosed(hupcl)); }

void LineControl::SpeedChanged(bool b0, bool crtscts) { PlaceEvent(model_.Speed(b0, crtscts)); }

QByteArray LineControl::Agreed() { return model_.Agreed(); }

void LineControl::Wake(const LineModel::Notice& n)
{
    if (!n.events.isEmpty())
        bridge_.Show(n.events);
    // Keys the model wakes that waits_ no longer holds, because they were cancelled or their
    // client left, are skipped.
    for (std::uint64_t key : n.woken) {
        auto it = waits_.find(key);
        if (it == waits_.end())
            continue;
        const Call call = it->second;
        waits_.erase(it);
        Answer(call);
    }
}

void LineControl::ModemState(std::uint8_t state) { Wake(model_.ModemState(state)); }

void LineControl::LineState(std::uint8_t state) { Wake(model_.LineState(state)); }

#pragma once
// Serves one port's modem lines, break and frame to the programs that
// tolvane-lines runs: the socket (LineService), the lines themselves
// (LineModel), and the bridge that carries their changes to the device
// (LineBridge, implemented by the link). Nothing here reads the pty or
// touches the network.
//
// How the bridge wires it (one LineControl per created port, made with the
// port and gone with it):
//
//  Into the control:
//   - Start(link, slave) once the port exists; SlaveChanged(slave) when the
//     pty behind the link is replaced.
//   - PortOpened() when an application opens the port (OnOpenClose(true));
//     PortClosed(hupcl) after its last close, once its last bytes were read
//     (OnOpenClose(false)), with HUPCL from the port's c_cflag.
//   - SpeedChanged(b0, crtscts) on each OnLineSettings: b0 when
//     cfgetospeed is B0 (not a BOTHER speed, which also reads as 0 there).
//   - In the RFC 2217 mode: Agreed() when the server agreed to the option,
//     its bytes sent right after SendSettings; FillSettings() on every
//     TLineSettings given to SendSettings (at the agreement and after), so
//     that DTR, RTS, data size and parity go out as the lines have them;
//     ModemState(byte) for each NOTIFY-MODEMSTATE and LineState(byte) for
//     each NOTIFY-LINESTATE, one call a report as the server's Telnet
//     units come (several may come in one read: each is a change).
//
//  Out of the control, through LineBridge:
//   - Place(action, done): put the action into the stream toward the device
//     at the place of the call that made it: behind every byte the
//     application wrote to the port before that call and before every byte
//     it writes after (see LineBridge::Place). `done` is called once it is
//     placed; the application's call returns then.
//   - Show(rows): monitor rows about what the device reported.
//
// Requests are answered as a serial driver answers them; a request for a
// port with no bridge action pending is answered from the model at once.

#include "port/LineModel.h"
#include "port/LineService.h"

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class QTimer;

// What the link does for the lines. Both calls come from the event loop.
class LineBridge {
public:
    virtual ~LineBridge() = default;

    // Places `action` in the stream toward the device. The application's
    // bytes written before the request are in the pty by now (the caller is
    // blocked in the call), so: read the pty master until it is empty (read
    // gives EAGAIN; bounded by the kernel's pty buffer, about 20 KiB, which
    // may go past the usual read bound once) and put the action right after
    // the last byte read, in the order of the calls. When it reaches the
    // head of the queue toward the device:
    //   - show action.events as monitor rows (in raw mode also);
    //   - in the RFC 2217 mode on a connection that agreed: send
    //     action.commands; with holdMs > 0 send nothing else for holdMs,
    //     then action.after, then what follows. With no agreed connection
    //     the commands are dropped: the lines go out at the next agreement
    //     through FillSettings() and Agreed().
    // Call `done` once it is queued (at once for actions without holdMs;
    // after the hold for a break, so that the program's call lasts as long
    // as the break does). `done` may be called from inside Place.
    virtual void Place(const LineModel::Action& action, std::function<void()> done) = 0;
    // Rows for the monitor about the device's side ("CTS on").
    virtual void Show(const QStringList& rows) = 0;
};

class LineControl : public QObject {
    Q_OBJECT
public:
    LineControl(LineModel::Mode mode, int dataBits, TParity parity, LineBridge& bridge, QObject* parent = nullptr);
    ~LineControl() override;

    // Starts listening for the port. Returns the reason in words when the
    // socket cannot be made (the port works on without it), else empty.
    QString Start(const QString& linkPath, const QString& slavePath);
    void SlaveChanged(const QString& slavePath);
    void Stop();

    void PortOpened();
    void PortClosed(bool hupcl);
    void SpeedChanged(bool b0, bool crtscts);
    QByteArray Agreed();
    void FillSettings(TLineSettings& settings) const { model_.Fill(settings); }
    void ModemState(std::uint8_t state);
    void LineState(std::uint8_t state);

    const LineModel& Model() const { return model_; }
    const LineService& Service() const { return service_; }

private:
    struct Call {
        LineService::Client client;
        std::uint64_t id;
        lines::Op op;
    };

    void OnRequest(LineService::Client client, const lines::Request& req);
    void OnGone(LineService::Client client);
    void Answer(const Call& call, int error = 0, std::uint32_t bits = 0);
    void PlaceAndAnswer(const Call& call, const LineModel::Action& action);
    void PlaceEvent(const LineModel::Action& action);
    void Wake(const LineModel::Notice& n);

    LineModel model_;
    LineBridge& bridge_;
    LineService service_;
    // Open TIOCMIWAIT calls by the model's key.
    std::map<std::uint64_t, Call> waits_;
    std::uint64_t nextKey_ = 1;
    // Guards `done` callbacks that outlive the control.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

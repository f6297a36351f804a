#pragma once
// The bridge between the virtual port and the device: it owns the port
// control (VSP1), the link (ClientSocket1), the link's timers and the
// traffic log, moves the bytes both ways, and carries out what the link's
// policy (bridge/LinkPolicy.h) decides. No widget: the main window hands
// it every event of its components (the window's handlers forward here),
// takes what it reports (the status panels, the balloon) and shows it.
//
// The two byte paths:
//  - application -> device: the port announces bytes (VSP1RxChar); with the
//    link carrying they are read and sent at once, else they wait in the
//    port (which stops reading the pty beyond its bound) and the link is
//    asked for; the link's queue above its high mark leaves them in the
//    port until it drains (ClientSocket1Write).
//  - device -> application: the link's read notice (ClientSocket1Read)
//    hands the block (decoded in the RFC 2217 mode) to the port; what the
//    pty did not take at once waits in the port, and the link is not read
//    again until it has gone (VSP1TxDrained).
//
// The settings the link runs with are taken when the port is made
// (CreatePort, AttachPort) and kept until it goes: what the settings
// dialog changes meanwhile reaches the next port.

#include "bridge/ComPortText.h"
#include "bridge/LinkPolicy.h"
#include "bridge/ScktComp.h"
#include "bridge/TrafficLog.h"
#include "platform/Timer.h"
#include "platform/Tls.h"
#include "platform/Types.h"
#include "port/LineControl.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class TVSPortAx;

// Every text the two status panels show.
namespace StatusText {
inline const QString PortNone = QStringLiteral("Virtual COM: Not Connected");
inline const QString PortCreated = QStringLiteral("Virtual COM: Created");
inline const QString PortAttached = QStringLiteral("Virtual COM Attached");
inline QString PortOpened(std::int32_t baud) { return QStringLiteral("Virtual COM: Connected - %1 bps").arg(baud); }
// The speed the device server confirmed it runs the device's line at.
inline QString PortDeviceAt(quint32 baud) { return QStringLiteral("Virtual COM: Device at %1 bps").arg(baud); }
inline const QString NetNone = QStringLiteral("Network: Not Connected");
inline const QString NetConnecting = QStringLiteral("Network: Connecting...");
inline const QString NetConnected = QStringLiteral("Network: Connected");
inline const QString NetError = QStringLiteral("Network: Connection Error");
}  // namespace StatusText

// What a port is made with, from the windows' settings at that moment.
struct TBridgeSettings {
    QString address;   // the device's address, as the main window holds it
    QString portText;  // its TCP port as text: read at each attempt
    bool allwaysConnected = true;
    bool idleDisconnect = false;
    bool strictBaudrate = false;
    bool telnet = false;  // the RFC 2217 mode
    bool tls = false;     // TLS with the device server
    tls::Settings tlsFiles;  // its CA, pin, client certificate and key
    int dataBits = 8;     // 5..8, for the RFC 2217 mode
    TParity parity = TParity::None;
    QString program;  // run after the port is created
    bool executeEnabled = false;
    bool executeOnStartupOnly = false;
};

class TBridge : public QObject, private LineBridge {
    Q_OBJECT
public:
    explicit TBridge(QObject* owner = nullptr);
    ~TBridge() override;

    // The components, as the program names them.
    TVSPortAx* VSP1;
    TClientSocket* ClientSocket1;
    TTimer* Timer1;  // idle: "Disconnect after"
    TTimer* Timer2;  // the attempt's 7 s
    TTimer* Timer3;  // the pause before an automatic retry
    TTimer* Timer4;  // the RFC 2217 server's agreement
    TTimer* Timer5;  // a connection's probation
    // What crossed the relay, for the traffic monitor.
    TTrafficLog Monitor;

    // What the window shows of the bridge.
    std::function<void(int panel, const QString& text)> OnPanel;
    std::function<void(bool show)> OnBalloon;
    // Why the last attempt failed, in words (with the certificate its
    // server offered, under TLS); empty once one connects, or while the
    // reason is only the status text's.
    std::function<void(const QString& reason)> OnLinkReason;
    QString LinkReason() const { return linkReason_; }

    // The port's life. CreatePort makes the port under `name` (and, when
    // refused, attaches to "Com3"); the result says which. The settings
    // are the link's until the port is deleted.
    enum class TPortMade { Created, Attached, Refused };
    TPortMade CreatePort(const QString& name, const TBridgeSettings& settings, bool onStartup);
    void DeletePort();
    void SetIdleInterval(std::uint32_t ms);

    // The network link: an attempt to the device; the end of the session
    // with it (`why`; a given-up attempt, Timeout, keeps the data).
    void ConnectNetwork();
    void DisconnectNetwork(TCloseReason why);

    // The components' events, as the window hands them over.
    void VSP1RxChar(std::int32_t count);
    void VSP1OpenClose(bool opened);
    void VSP1TxDrained();
    void VSP1LineSettings();
    void VSP1Purge(bool input, bool output);
    void ClientSocket1Connecting();
    void ClientSocket1Connect();
    void ClientSocket1ConnectIssued();
    void ClientSocket1Read();
    void ClientSocket1Write();
    void ClientSocket1Disconnect();
    void ClientSocket1Error(TErrorEvent event, int& code);
    void ClientSocket1Note(const QString& row);
    void ClientSocket1DrainRead(const char* data, qsizetype size);
    void ClientSocket1DrainDropped(qint64 dropped, TCloseReason why);
    void ClientSocket1TelnetUnit(bool fromServer, const TTelnetUnit& unit);
    void TimerTick(TLinkTimer timer);

    // The attempt marker (100 while an attempt is under way) and the
    // running total of the bytes the port announced (wrapping, 32 bits).
    std::int32_t ConnectPending() const { return policy_.ConnectPending(); }
    std::int32_t RxTotal = 0;
    const TLinkPolicy& Policy() const { return policy_; }
    const TBridgeSettings& Settings() const { return settings_; }
    // The modem lines, break and frame of the port created now, served to
    // programs run through tolvane-lines; null without a created port.
    const LineControl* Lines() const { return lines_.get(); }

private:
    qint64 Now() const { return clock_.elapsed(); }
    TLinkFacts Facts() const;
    bool DataWaitingForDevice() const;
    bool LinkBusy() const;
    void Apply(std::vector<TLinkAction> actions);
    bool IdleWanted() const;
    void RestartIdle();
    void KeepIdle();
    void Panel(int i, const QString& text);
    TTimer* TimerFor(TLinkTimer t) const;

    void StartAttempt();
    void CloseLink(TCloseReason why, int probationMs);
    void Handshake();
    void SendPortData();
    int SendToDevice(const QByteArray& data);
    void SendLineSettings();
    TLineSettings CurrentLineSettings();
    // How the connection closed now drains, with `rest`, the application's
    // bytes that still go to the device: handed to the link as they are in
    // raw mode; in the RFC 2217 mode kept for the server's agreement, with
    // the line settings before them when it has not agreed yet.
    // `from` is where the port's bytes in `rest` would start in the count of
    // bytes taken from the port (the lines' changes keep their places).
    QByteArray DrainPlan(QByteArray rest, qint64 from);
    // Our commands that go without the link's own send, for the monitor.
    void ClientSocket1TelnetUnits(const QByteArray& commands);
    void ComPortChanged(unsigned changes);
    QString PortOpenedText() const;
    // The line the application set, once it has (it sets it right after its
    // open: at its first byte either way, or a moment after the open), and
    // each later change, shown as the application made it.
    void FollowLine();

    struct TLineDue {
        qint64 at;  // after this many bytes taken from the port
        LineModel::Action action;
        std::function<void()> done;  // a break's, once it is over
    };
    // The lines' changes, each placed in the stream toward the device
    // behind the application's bytes written before it (LineBridge).
    void Place(const LineModel::Action& action, std::function<void()> done) override;
    void Show(const QStringList& rows) override;
    // Carries out the changes whose place the data has reached.
    void RunLines();
    void RunLine(const LineModel::Action& action, const std::function<void()>& done);
    // Carries out, for bytes `from` .. `from + size` of the count taken from
    // the port, the changes they reach (rows shown, calls let go), each
    // with where it falls in them.
    void TakeLines(qint64 from, qint64 size, const std::function<void(const TLineDue&, qint64 cut)>& each);
    // Ends what waits at the end of the session: rows shown, calls let go;
    // the commands are for the next connection's agreement.
    void EndLines();
    void EndLineHold(bool send);
    void SendLineCommands(const QByteArray& commands);
    bool DeviceAgreed() const;
    void StartLines();
    void StopLines();

    TLinkPolicy policy_;
    TBridgeSettings settings_;
    QString linkReason_;
    void SetLinkReason(const QString& reason);
    QElapsedTimer clock_;
    // The application's bytes that a connection in the RFC 2217 mode took
    // and did not carry before it was lost; the next one carries them
    // first, once its server agreed.
    QByteArray heldForDevice_;
    quint32 lastBaudRate_ = TLineSettings{}.baudRate;
    bool linePending_ = false;
    struct TLine {
        std::int32_t baud = -1, stopBits = 0;
        int flow = 0;
        bool operator==(const TLine&) const = default;
    } line_;
    QElapsedTimer lineLooked_;
    QTimer* lineSettle_;

    std::unique_ptr<LineControl> lines_;
    QString linesSlave_;
    std::deque<TLineDue> linesDue_;
    qint64 portTaken_ = 0;  // bytes taken from the port since it was made
    bool linesFromPort_ = false;  // a change the port's own events made: placed where they came
    QTimer* lineHold_;  // a break: nothing more goes to the device meanwhile...
    QByteArray lineHoldAfter_;            // ...then its end
    std::function<void()> lineHoldDone_;  // and the program's call returns
};

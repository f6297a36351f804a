#include "bridge/Bridge.h"

#include "platform/Application.h"
#include "platform/HostText.h"
#include "platform/IntRule.h"
#include "platform/Launcher.h"
#include "port/VSPortLib_TLB.h"

#include <QTimer>
#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// How soon after an open the port's line is taken as the application's
// own (it sets it right after opening), when no byte has told it before.
constexpr int LineSettleMs = 150;
// In raw mode nothing tells of a new line setting: it is looked at with
// the traffic, at most this often.
constexpr int LineLookMs = 100;

}  // namespace

TBridge::TBridge(QObject* owner) : QObject(owner)
{
    VSP1 = new TVSPortAx(this);
    ClientSocket1 = new TClientSocket(this);
    Timer1 = new TTimer(this);
    Timer1->SetEnabled(false);  // runs only while a link may go idle
    Timer2 = new TTimer(this);
    Timer2->SetEnabled(false);
    Timer2->SetInterval(TLinkPolicy::AttemptTimeoutMs);
    Timer3 = new TTimer(this);
    Timer3->SetEnabled(false);
    Timer4 = new TTimer(this);
    Timer4->SetEnabled(false);
    Timer4->SetInterval(TLinkPolicy::AgreementMs);
    Timer5 = new TTimer(this);
    Timer5->SetEnabled(false);
    Timer5->SetInterval(TLinkPolicy::BriefConnectionMs);
    lineSettle_ = new QTimer(this);
    lineSettle_->setSingleShot(true);
    connect(lineSettle_, &QTimer::timeout, this, [this] { Application->Guard([this] { FollowLine(); }); });
    lineHold_ = new QTimer(this);
    lineHold_->setSingleShot(true);
    lineHold_->setTimerType(Qt::PreciseTimer);
    connect(lineHold_, &QTimer::timeout, this, [this] { Application->Guard([this] { EndLineHold(true); }); });
    clock_.start();
    lineLooked_.start();
}

TBridge::~TBridge()
{
    // The link goes first (closed without any event, its bytes drained),
    // then the port.
    delete ClientSocket1;
    ClientSocket1 = nullptr;
    StopLines();
}

void TBridge::Panel(int i, const QString& text)
{
    if (OnPanel)
        OnPanel(i, text);
}

TTimer* TBridge::TimerFor(TLinkTimer t) const
{
    switch (t) {
    case TLinkTimer::Attempt:
        return Timer2;
    case TLinkTimer::Retry:
        return Timer3;
    case TLinkTimer::Agreement:
        return Timer4;
    case TLinkTimer::Probation:
        return Timer5;
    case TLinkTimer::Idle:
        break;
    }
    return Timer1;
}

// ---------------------------------------------------------------------------
// The port's life

TBridge::TPortMade TBridge::CreatePort(const QString& name, const TBridgeSettings& settings, bool onStartup)
{
    // The RFC 2217 mode follows what applications do to the port's settings.
    VSP1->SetLineEvents(ToWordBool(settings.telnet));
    if (FromWordBool(VSP1->CreatePort(name))) {
        settings_ = settings;
        policy_ = TLinkPolicy(TLinkSettings{settings.telnet, settings.idleDisconnect});
        ClientSocket1->SetTelnet(settings.telnet);
        VSP1->SetStrictBaudrate(ToWordBool(settings.strictBaudrate));
        Monitor.PortCreated(VSP1->CurrentPath());
        StartLines();
        Panel(0, StatusText::PortCreated);
        if (!settings.program.isEmpty() && settings.executeEnabled && (!settings.executeOnStartupOnly || onStartup))
            LaunchHidden(settings.program, VSP1->CurrentPath());
        if (settings.allwaysConnected)
            ConnectNetwork();
        return TPortMade::Created;
    }
    if (FromWordBool(VSP1->AttachPort(QStringLiteral("Com3")))) {
        settings_ = settings;
        policy_ = TLinkPolicy(TLinkSettings{settings.telnet, settings.idleDisconnect});
        ClientSocket1->SetTelnet(settings.telnet);
        Monitor.PortCreated(VSP1->CurrentPath());
        Panel(0, StatusText::PortAttached);
        return TPortMade::Attached;
    }
    return TPortMade::Refused;
}

void TBridge::DeletePort()
{
    VSP1->DeletePort();
    Monitor.PortDeleted();
    DisconnectNetwork(TCloseReason::Deleted);
    StopLines();
    Panel(0, StatusText::PortNone);
    Panel(1, StatusText::NetNone);
    if (OnBalloon)
        OnBalloon(false);
}

void TBridge::SetIdleInterval(std::uint32_t ms)
{
    Timer1->SetInterval(ms);
    KeepIdle();
}

void TBridge::VSP1OpenClose(bool opened)
{
    if (opened) {
        Monitor.PortOpened(true);
        linePending_ = true;
        if (lines_) {
            // The pty behind the link is new after a lock left on the old one.
            if (const QString slave = VSP1->SlavePath(); slave != linesSlave_)
                lines_->SlaveChanged(linesSlave_ = slave);
            linesFromPort_ = true;
            lines_->PortOpened();
            linesFromPort_ = false;
        }
        // An attempt still under way is left to finish: starting over would
        // drop a connection the device may already have accepted.
        if (!IsConnection(policy_.Life()) && !ClientSocket1->Connecting())
            ConnectNetwork();
        RestartIdle();
        lineSettle_->start(LineSettleMs);
        Panel(0, PortOpenedText());
        return;
    }
    FollowLine();
    lineSettle_->stop();
    Monitor.PortOpened(false);
    // Its last bytes are read by now: HUPCL's drop comes behind them.
    if (lines_) {
        linesFromPort_ = true;
        lines_->PortClosed(VSP1->ModemFlags().hupcl);
        linesFromPort_ = false;
    }
    if (!settings_.allwaysConnected)
        DisconnectNetwork(TCloseReason::PortClosed);
    Panel(0, StatusText::PortCreated);
}

void TBridge::FollowLine()
{
    lineLooked_.start();
    if (!FromWordBool(VSP1->PortInUse()) && !linePending_)
        return;
    const TLine now{VSP1->Baudrate(), VSP1->StopBits(), int(VSP1->FlowControl())};
    if (linePending_ || now != line_)
        Monitor.LineSettings(now.baud, now.stopBits, now.flow);
    linePending_ = false;
    line_ = now;
    if (FromWordBool(VSP1->PortInUse()))
        Panel(0, PortOpenedText());
}

QString TBridge::PortOpenedText() const
{
    TComPortProtocol* telnet = ClientSocket1->Telnet();
    if (telnet && telnet->Confirmed().baudRate > 0)
        return StatusText::PortDeviceAt(telnet->Confirmed().baudRate);
    return StatusText::PortOpened(VSP1->Baudrate());
}

// ---------------------------------------------------------------------------
// The link's life

TLinkFacts TBridge::Facts() const
{
    return {FromWordBool(VSP1->PortInUse()), DataWaitingForDevice(), LinkBusy()};
}

bool TBridge::DataWaitingForDevice() const
{
    return FromWordBool(VSP1->PortInUse())
           && (!heldForDevice_.isEmpty() || VSP1->HeldCount() > 0 || ClientSocket1->SendQueueSize() > 0);
}

bool TBridge::LinkBusy() const
{
    // Only what a close could lose counts: bytes the device sent that the
    // application has not read yet wait in the port, link or not. Waiting
    // for the device server's agreement or its resume counts too.
    return policy_.WaitsForServer() || !heldForDevice_.isEmpty() || VSP1->HeldCount() > 0
           || ClientSocket1->DataInFlight() || lineHold_->isActive();
}

bool TBridge::IdleWanted() const
{
    return settings_.idleDisconnect && IsConnection(policy_.Life()) && Timer1->Interval() > 0;
}

void TBridge::RestartIdle()
{
    if (IdleWanted())
        Timer1->Restart();
    else
        Timer1->SetEnabled(false);
}

void TBridge::KeepIdle()
{
    // A countdown under way goes on; one that has nothing to time stops, so
    // an idle port or an unwatched link wakes nobody.
    if (!IdleWanted())
        Timer1->SetEnabled(false);
    else if (!Timer1->Enabled())
        Timer1->Restart();
}

void TBridge::Apply(std::vector<TLinkAction> actions)
{
    for (const TLinkAction& a : actions) {
        switch (a.kind) {
        case TLinkAction::Open:
            StartAttempt();
            break;
        case TLinkAction::Close:
            CloseLink(a.why, int(a.ms));
            break;
        case TLinkAction::StartTimer: {
            TTimer* t = TimerFor(a.timer);
            t->SetInterval(a.ms);
            t->Restart();
            break;
        }
        case TLinkAction::StopTimer:
            TimerFor(a.timer)->SetEnabled(false);
            break;
        case TLinkAction::Balloon:
            if (OnBalloon)
                OnBalloon(a.on);
            break;
        case TLinkAction::NetText:
            Panel(1, a.text);
            break;
        case TLinkAction::Handshake:
            Handshake();
            break;
        case TLinkAction::Agreed:
            SendLineSettings();
            // The lines' report masks, and a break that is on.
            if (lines_)
                if (const QByteArray more = lines_->Agreed(); !more.isEmpty())
                    ClientSocket1->Socket()->SendCommand(more);
            ClientSocket1->HandshakeDone();
            break;
        case TLinkAction::Ready: {
            // Flush what the port received meanwhile. This runs whatever the
            // running total says: after it wraps, held data must not wait
            // for another announcement.
            const std::int32_t c = RxTotal;
            RxTotal = 0;
            VSP1RxChar(c);
            break;
        }
        case TLinkAction::Hold:
            ClientSocket1->Hold(a.on, int(a.ms));
            break;
        case TLinkAction::GaveUp:
            Monitor.GaveUp();
            break;
        case TLinkAction::RetryIn:
            Monitor.RetryIn(a.ms);
            break;
        }
    }
    KeepIdle();
}

void TBridge::ConnectNetwork()
{
    policy_.Connect(Now());
    Apply(policy_.TakeActions());
}

void TBridge::StartAttempt()
{
    ClientSocket1->SetAddress(settings_.address);
    ClientSocket1->SetPort(StrToInt(settings_.portText));
    // The files are read at each attempt: a certificate renewed, or a key
    // file's rights mended, counts from the next one.
    if (settings_.tls) {
        QString error;
        std::shared_ptr<const tls::Context> context = tls::Context::Load(settings_.tlsFiles, &error);
        ClientSocket1->SetTls(true, std::move(context),
                              QStringLiteral("The TLS settings cannot be used: %1").arg(error));
    } else {
        ClientSocket1->SetTls(false);
    }
    ClientSocket1->Open();
}

void TBridge::SetLinkReason(const QString& reason)
{
    if (reason == linkReason_)
        return;
    linkReason_ = reason;
    if (OnLinkReason)
        OnLinkReason(reason);
}

void TBridge::ClientSocket1Note(const QString& row) { Monitor.LinkEvent(row); }

void TBridge::DisconnectNetwork(TCloseReason why)
{
    policy_.Disconnect(Now(), why);
    Apply(policy_.TakeActions());
}

void TBridge::CloseLink(TCloseReason why, int probationMs)
{
    // A given-up attempt leaves the data for the next one. Any other close
    // ends the session with the device: what the application wrote goes out
    // with the link's own queue, for as long as the link drains, or nowhere.
    // A device server in the RFC 2217 mode takes it only once it agreed,
    // which the drain waits for.
    if (!DeliberateClose(why)) {
        ClientSocket1->Socket()->Close(why);
        return;
    }
    QByteArray rest = std::exchange(heldForDevice_, {});
    const QByteArray data = VSP1->HeldCount() > 0 ? VSP1->ReadBytes() : QByteArray();
    if (!data.isEmpty()) {
        FollowLine();
        Monitor.Tx(data);
    }
    const qint64 from = portTaken_ - rest.size();
    portTaken_ += data.size();
    rest += data;
    const QByteArray after = DrainPlan(rest, from);
    EndLines();
    ClientSocket1->Socket()->Close(why, after, probationMs);
}

QByteArray TBridge::DrainPlan(QByteArray rest, qint64 from)
{
    if (!settings_.telnet) {
        if (!rest.isEmpty())
            ClientSocket1->Socket()->SendText(rest);
        return {};
    }
    QByteArray after;
    const TComPortProtocol* telnet = ClientSocket1->Telnet();
    if (telnet && telnet->ComPort() == TComPortState::Agreed) {
        // The lines' changes keep their places in the data; a break under
        // way ends before it.
        if (lineHold_->isActive()) {
            ClientSocket1TelnetUnits(lineHoldAfter_);
            after += std::exchange(lineHoldAfter_, {});
        }
        qint64 sent = 0;
        TakeLines(from, rest.size(), [&](const TLineDue& due, qint64 cut) {
            TComPortProtocol::EncodeData(rest.constData() + sent, cut - sent, after);
            sent = cut;
            ClientSocket1TelnetUnits(due.action.commands + due.action.after);
            after += due.action.commands + due.action.after;
        });
        TComPortProtocol::EncodeData(rest.constData() + sent, rest.size() - sent, after);
        return after;
    }
    // Nothing has gone to the device yet: once the server agrees, the line
    // settings go first (with the lines as they are now), then the data,
    // with what a lost connection left of it.
    rest.prepend(ClientSocket1->TakeData());
    if (rest.isEmpty())
        return after;
    TComPortProtocol builder;
    builder.SendSettings(CurrentLineSettings(), after);
    ClientSocket1TelnetUnits(after);
    TComPortProtocol::EncodeData(rest.constData(), rest.size(), after);
    return after;
}

void TBridge::ClientSocket1TelnetUnits(const QByteArray& commands)
{
    TComPortProtocol::ForEachUnit(commands,
                                  [this](const TTelnetUnit& u, const QByteArray&) { ClientSocket1TelnetUnit(false, u); });
}

void TBridge::ClientSocket1Connecting()
{
    const std::optional<net::HostText> host = net::ParseHost(ClientSocket1->Address());
    Monitor.Connecting(host ? net::HostDisplay(*host) : ClientSocket1->Address(), ClientSocket1->Port());
    // Called inside Open(): a connect held back for a drain is not issued yet.
    policy_.Connecting(Now(), ClientSocket1->State() == TLinkState::Opening && ClientSocket1->DrainsRunning() > 0);
    Apply(policy_.TakeActions());
}

void TBridge::ClientSocket1ConnectIssued()
{
    policy_.ConnectIssued(Now());
    Apply(policy_.TakeActions());
}

void TBridge::ClientSocket1Connect()
{
    Monitor.Connected(ClientSocket1->ConnectedAddress());
    if (const std::optional<tls::Facts> facts = ClientSocket1->TlsFacts())
        Monitor.LinkEvent(QStringLiteral("TLS: ") + facts->Text());
    SetLinkReason({});
    policy_.Connected(Now());
    Apply(policy_.TakeActions());
}

void TBridge::Handshake()
{
    // Data an earlier connection took and did not carry goes first once
    // this one agrees; its commands meant nothing here and are gone.
    heldForDevice_ += ClientSocket1->TakeData();
    ClientSocket1->StartHandshake();
}

void TBridge::ClientSocket1Disconnect()
{
    Monitor.Closed(ClientSocket1->LastCloseReason());
    const bool telnetWasUp = ClientSocket1->LastConnection().connected && settings_.telnet;
    policy_.Ended(Now(), {ClientSocket1->LastCloseReason(), ClientSocket1->LastConnection()}, Facts());
    std::vector<TLinkAction> actions = policy_.TakeActions();
    // The device's confirmed speed is no longer known.
    if (telnetWasUp && FromWordBool(VSP1->PortInUse()))
        Panel(0, PortOpenedText());
    Apply(std::move(actions));
}

void TBridge::ClientSocket1Error(TErrorEvent event, int& code)
{
    // Network trouble shows in the status bar and the balloon, never as a box.
    if (event == eeConnect) {
        const QString words = ClientSocket1->Failure();
        QString reason = words.isEmpty() ? QString::fromLocal8Bit(std::strerror(code)) : words;
        // The certificate a refusing server offered, for the user to compare and pin.
        const std::optional<tls::Sha256> offered = ClientSocket1->OfferedFingerprint();
        if (offered && !reason.contains(tls::FingerprintText(*offered)))
            reason += QStringLiteral(" The server's certificate has the SHA-256 fingerprint %1.")
                          .arg(tls::FingerprintText(*offered));
        Monitor.AttemptFailed(reason);
        // The plain system reasons are the status text's already.
        const std::optional<net::HostText> host = net::ParseHost(ClientSocket1->Address());
        if (settings_.tls || (host && host->kind == net::HostKind::Name))
            SetLinkReason(reason);
    }
    code = 0;
    if (event == eeConnect) {
        policy_.ConnectFailed(Now(), Facts());
        Apply(policy_.TakeActions());
    }
}

void TBridge::TimerTick(TLinkTimer timer)
{
    if (timer != TLinkTimer::Idle)
        TimerFor(timer)->SetEnabled(false);  // each start gives one tick
    policy_.Tick(timer, Now(), Facts());
    Apply(policy_.TakeActions());
}

// ---------------------------------------------------------------------------
// The byte paths

void TBridge::VSP1RxChar(std::int32_t count)
{
    RestartIdle();
    RxTotal = static_cast<std::int32_t>(static_cast<std::uint32_t>(RxTotal) + static_cast<std::uint32_t>(count));
    if (policy_.ConnectPending() != 0) {
        Monitor.Waiting(VSP1->HeldCount() + heldForDevice_.size());
        return;
    }
    if (ClientSocket1->Active())
        SendPortData();
    else
        ConnectNetwork();
}

void TBridge::SendPortData()
{
    if (lineHold_->isActive())
        return;  // a break: what follows waits for its end
    if (ClientSocket1->SendQueueSize() > TClientSocket::SendHighWater)
        return;  // ClientSocket1Write takes it once the link has drained
    if (!policy_.DeviceTakesData()) {
        Monitor.Waiting(VSP1->HeldCount() + heldForDevice_.size());
        return;  // held in the port until the device server lets it through
    }
    // A send that fails closes the link inside the call: what it took stays
    // with the link for the next connection, and nothing more is handed
    // to this one.
    if (!heldForDevice_.isEmpty() && SendToDevice(std::exchange(heldForDevice_, {})) < 0)
        return;
    // The port's bytes go in pieces cut where the lines changed.
    for (;;) {
        RunLines();
        if (lineHold_->isActive() || !ClientSocket1->Active() || VSP1->HeldCount() == 0)
            return;
        const qint64 most = linesDue_.empty() ? VSP1->HeldCount() : linesDue_.front().at - portTaken_;
        const QByteArray data = VSP1->ReadBytes(most);
        portTaken_ += data.size();
        if (linePending_ || (!settings_.telnet && lineLooked_.elapsed() >= LineLookMs))
            FollowLine();
        Monitor.Tx(data);
        if (SendToDevice(data) < 0 || linesDue_.empty())
            return;
    }
}

int TBridge::SendToDevice(const QByteArray& data)
{
    return ClientSocket1->Socket()->SendText(data);
}

void TBridge::ClientSocket1Write()
{
    if (ClientSocket1->Active() && VSP1->HeldCount() > 0)
        SendPortData();
}

void TBridge::ClientSocket1Read()
{
    const QByteArray data = ClientSocket1->Socket()->ReceiveText();
    if (linePending_ || (!settings_.telnet && lineLooked_.elapsed() >= LineLookMs))
        FollowLine();
    Monitor.Rx(data);
    VSP1->WriteBytes(data.constData(), data.size());
    RestartIdle();
    // The link is read again once the port has written this on: what the
    // application has not taken waits in the socket, so the next read takes
    // all that came meanwhile, in one piece.
    if (VSP1->OutQueued() > 0)
        ClientSocket1->SetReadPaused(true);
    if (settings_.telnet)
        if (const unsigned changes = ClientSocket1->TakeChanges())
            ComPortChanged(changes);
}

void TBridge::VSP1TxDrained()
{
    ClientSocket1->SetReadPaused(false);
}

void TBridge::ClientSocket1DrainDropped(qint64 dropped, TCloseReason why)
{
    Monitor.Dropped(TTrafficLog::TKind::Tx, dropped, why);
}

void TBridge::ClientSocket1DrainRead(const char* data, qsizetype size)
{
    // The device was still talking as the link was closed (its data decoded
    // by the drain in the RFC 2217 mode): an application that holds the
    // port, the same one at an idle close or the next one, gets it.
    if (!FromWordBool(VSP1->PortInUse())) {
        Monitor.Dropped(TTrafficLog::TKind::Rx, size, TCloseReason::PortClosed);
        return;
    }
    Monitor.Rx(data, size);
    VSP1->WriteBytes(data, size);
}

// ---------------------------------------------------------------------------
// The RFC 2217 mode: each connection speaks Telnet with the COM-port
// option, so the device server runs the device's line as the application
// set the port. The server's answers to our settings are shown, never
// waited for.

void TBridge::ClientSocket1TelnetUnit(bool fromServer, const TTelnetUnit& unit)
{
    const QString words = TComPortText::Words(unit);
    if (!words.isEmpty())
        Monitor.Command(fromServer, words);
    // The lines take every report of the device's lines, each on its own:
    // two in one read are two changes (a pulse on CTS), not the last alone.
    constexpr std::uint8_t NotifyLineState = 106, NotifyModemState = 107;
    if (lines_ && fromServer && unit.kind == TTelnetUnit::Subnegotiation && unit.option == telnet::COM_PORT_OPTION
        && unit.size >= 2) {
        if (unit.value[0] == NotifyModemState)
            lines_->ModemState(unit.value[1]);
        else if (unit.value[0] == NotifyLineState)
            lines_->LineState(unit.value[1]);
    }
}

void TBridge::ComPortChanged(unsigned changes)
{
    TComPortProtocol* telnet = ClientSocket1->Telnet();
    if (!telnet)
        return;
    if (changes & TComPortProtocol::ComPortAnswer) {
        const TComPortState state = telnet->ComPort();
        if (state == TComPortState::Agreed)
            policy_.Agreed(Now());
        else if (state == TComPortState::Refused)
            policy_.Refused(Now());
        Apply(policy_.TakeActions());
        if (!(telnet = ClientSocket1->Telnet()))
            return;
    }
    if ((changes & TComPortProtocol::BaudRate) && FromWordBool(VSP1->PortInUse()))
        Panel(0, PortOpenedText());
    if (changes & TComPortProtocol::Suspend) {
        policy_.Suspend(Now(), telnet->Suspended(), Facts());
        Apply(policy_.TakeActions());
    }
}

TLineSettings TBridge::CurrentLineSettings()
{
    TLineSettings s;
    // 0 is a speed the port cannot tell (B0, or one given through BOTHER):
    // the device keeps the last one it was given.
    if (const std::int32_t baud = VSP1->Baudrate(); baud > 0)
        lastBaudRate_ = quint32(baud);
    s.baudRate = lastBaudRate_;
    s.dataSize = std::clamp(settings_.dataBits, 5, 8);
    s.parity = settings_.parity;
    s.stopSize = VSP1->StopBits() == 2 ? TStopSize::Two : TStopSize::One;
    switch (VSP1->FlowControl()) {
    case TPortFlow::Hardware:
        s.flow = TFlowControl::Hardware;
        break;
    case TPortFlow::XonXoff:
        s.flow = TFlowControl::XonXoff;
        break;
    case TPortFlow::None:
        s.flow = TFlowControl::None;
        break;
    }
    s.dtr = s.rts = true;
    if (lines_)
        lines_->FillSettings(s);
    return s;
}

void TBridge::SendLineSettings()
{
    TComPortProtocol* telnet = ClientSocket1->Telnet();
    if (!telnet)
        return;
    QByteArray out;
    telnet->SendSettings(CurrentLineSettings(), out);
    ClientSocket1->Socket()->SendCommand(out);
}

void TBridge::VSP1LineSettings()
{
    FollowLine();
    if (lines_) {
        linesFromPort_ = true;
        lines_->SpeedChanged(VSP1->ModemFlags().b0, VSP1->FlowControl() == TPortFlow::Hardware);
        linesFromPort_ = false;
    }
    // Between connections nothing is sent: each connection starts with all of it.
    if (ClientSocket1->Telnet() && policy_.Life() != TLinkLife::Agreeing)
        SendLineSettings();
}

void TBridge::VSP1Purge(bool input, bool output)
{
    if (!ClientSocket1->Telnet() || policy_.Life() == TLinkLife::Agreeing || (!input && !output))
        return;
    QByteArray command;
    TComPortProtocol::PurgeData(input && output ? TPurge::Both : input ? TPurge::Receive : TPurge::Transmit,
                                command);
    ClientSocket1->Socket()->SendCommand(command);
}

// ---------------------------------------------------------------------------
// The modem lines, break and frame that programs run through tolvane-lines
// set and read. Each change keeps its place among the application's bytes:
// it goes to the device behind what was written before it.

void TBridge::StartLines()
{
    const auto mode = settings_.telnet ? LineModel::Mode::Rfc2217 : LineModel::Mode::Raw;
    lines_ = std::make_unique<LineControl>(mode, std::clamp(settings_.dataBits, 5, 8), settings_.parity,
                                           static_cast<LineBridge&>(*this));
    linesDue_.clear();
    portTaken_ = 0;
    linesSlave_ = VSP1->SlavePath();
    if (const QString why = lines_->Start(VSP1->CurrentPath(), linesSlave_); !why.isEmpty())
        Monitor.LineEvent(QStringLiteral("Modem lines not served: %1").arg(why));
}

void TBridge::StopLines()
{
    if (!lines_)
        return;
    EndLines();
    lines_.reset();
}

void TBridge::Place(const LineModel::Action& action, std::function<void()> done)
{
    // A change the port's own events made (its open, its close, a speed)
    // comes where the port read it; a program's call comes behind all it
    // wrote before, which the pty holds until read.
    if (!linesFromPort_)
        VSP1->ReadWaiting();
    const bool hold = action.holdMs > 0;
    linesDue_.push_back({portTaken_ + VSP1->HeldCount(), action, hold ? std::move(done) : std::function<void()>()});
    if (!hold && done)
        done();
    RunLines();
    // A change behind bytes the link can take now goes out with them.
    if (!linesDue_.empty() && ClientSocket1->Active() && VSP1->HeldCount() > 0)
        SendPortData();
}

void TBridge::Show(const QStringList& rows)
{
    for (const QString& row : rows)
        Monitor.LineEvent(row);
}

void TBridge::RunLines()
{
    while (!lineHold_->isActive() && !linesDue_.empty() && linesDue_.front().at <= portTaken_) {
        TLineDue due = std::move(linesDue_.front());
        linesDue_.pop_front();
        RunLine(due.action, due.done);
    }
}

void TBridge::RunLine(const LineModel::Action& action, const std::function<void()>& done)
{
    Show(action.events);
    SendLineCommands(action.commands);
    if (action.holdMs > 0) {
        lineHoldAfter_ = action.after;
        lineHoldDone_ = done;
        lineHold_->start(action.holdMs);
        return;
    }
    SendLineCommands(action.after);
    if (done)
        done();
}

void TBridge::EndLineHold(bool send)
{
    lineHold_->stop();
    const QByteArray after = std::exchange(lineHoldAfter_, {});
    if (send)
        SendLineCommands(after);
    if (const std::function<void()> done = std::exchange(lineHoldDone_, {}))
        done();
    if (!send)
        return;
    RunLines();
    if (ClientSocket1->Active() && (VSP1->HeldCount() > 0 || !heldForDevice_.isEmpty()))
        SendPortData();
    KeepIdle();
}

void TBridge::TakeLines(qint64 from, qint64 size, const std::function<void(const TLineDue&, qint64 cut)>& each)
{
    while (!linesDue_.empty() && linesDue_.front().at <= from + size) {
        TLineDue due = std::move(linesDue_.front());
        linesDue_.pop_front();
        Show(due.action.events);
        each(due, std::max<qint64>(due.at - from, 0));
        if (due.done)
            due.done();
    }
}

void TBridge::EndLines()
{
    // A break under way ends with the session: its end goes with the drain
    // (DrainPlan) or nowhere; the program's call returns.
    if (lineHold_->isActive())
        EndLineHold(false);
    while (!linesDue_.empty()) {
        TLineDue due = std::move(linesDue_.front());
        linesDue_.pop_front();
        Show(due.action.events);
        if (due.done)
            due.done();
    }
}

void TBridge::SendLineCommands(const QByteArray& commands)
{
    // Without an agreed connection the lines go out at the next agreement,
    // as they are then.
    if (!commands.isEmpty() && DeviceAgreed())
        ClientSocket1->Socket()->SendCommand(commands);
}

bool TBridge::DeviceAgreed() const
{
    const TComPortProtocol* telnet = settings_.telnet ? ClientSocket1->Telnet() : nullptr;
    return telnet && telnet->ComPort() == TComPortState::Agreed && ClientSocket1->Active();
}

// The RFC 2217 mode of the link: each connection speaks Telnet with the
// COM-port option, so the device server runs the device's line as the
// application set the port. Data to the device waits until the server has
// agreed to the option (the attempt lasts until then, TLinkLife::Agreeing:
// the relay holds the data in the port), and while the server has asked us
// to suspend. The server's answers to our settings are shown, never waited
// for. Data a lost connection took and did not carry waits for the next one
// that agrees (HeldForDevice); commands are never carried over.
#include "bridge/ComPortProtocol.h"
#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QComboBox>
#include <algorithm>

namespace {

// A connection of the mode goes on speaking Telnet while it drains: its
// own codec, copied from where the connection stood (or new, for an
// attempt that the drain completes).
class TTelnetDrain : public TDrainCodec {
public:
    explicit TTelnetDrain(const TComPortProtocol& state) : telnet_(state) {}
    QByteArray Opening() override
    {
        QByteArray out;
        telnet_.Start(out);
        return out;
    }
    void Decode(const char* in, qsizetype size, QByteArray& data, QByteArray& answers) override
    {
        telnet_.Decode(in, size, data, answers);
    }
    TAgreement Agreement() const override
    {
        switch (telnet_.ComPort()) {
        case TComPortState::Agreed:
            return telnet_.Suspended() ? TAgreement::Waiting : TAgreement::Ready;
        case TComPortState::Refused:
            return TAgreement::Refused;
        default:
            return TAgreement::Waiting;
        }
    }

private:
    TComPortProtocol telnet_;
};

}  // namespace

TDrainPlan TForm1::DrainPlan(QByteArray rest)
{
    if (!Form2->CheckBox9->isChecked()) {
        if (!rest.isEmpty())
            ClientSocket1->Socket()->SendText(rest);
        return {};
    }
    TDrainPlan plan;
    plan.codec = std::make_unique<TTelnetDrain>(TelnetLink ? Telnet : TComPortProtocol());
    if (!TelnetLink || AwaitingComPort()) {
        // Nothing has gone to the device yet: once the server agrees, the
        // line settings go first, then the data, with what a lost
        // connection left of it.
        rest.prepend(ClientSocket1->TakeData());
        if (rest.isEmpty())
            return plan;
        TComPortProtocol builder;
        builder.SendSettings(CurrentLineSettings(), plan.afterAgreement);
        Monitor.Sent(plan.afterAgreement);
    }
    TComPortProtocol::EncodeData(rest.constData(), rest.size(), plan.afterAgreement);
    return plan;
}

void TForm1::StartComPort()
{
    TelnetLink = true;
    // Entered before anything is sent: a send that fails closes the link.
    EnterLink(TLinkLife::Agreeing);
    // The negotiation is no answer of the device's: a connection it ends
    // before agreeing was turned away.
    ClientSocket1->StartHandshake();
    // Data an earlier connection took and did not carry goes first once
    // this one agrees; its commands meant nothing here and are gone.
    HeldForDevice += ClientSocket1->TakeData();
    QByteArray out;
    Telnet.Start(out);
    SendCommands(out);
}

void TForm1::SendCommands(const QByteArray& commands)
{
    Monitor.Sent(commands);
    // One unit at a time, so that a setting made moot while the server
    // does not read is replaced where it waits.
    for (const QByteArray& unit : TComPortProtocol::Units(commands)) {
        if (ClientSocket1->Socket()->SendCommand(unit, TComPortProtocol::SupersedeKind(unit)) < 0)
            return;  // the link broke: the rest meant nothing without it
    }
}

void TForm1::Timer4Timer(TObject* Sender)
{
    if (LinkLife == TLinkLife::Agreeing)
        GiveUpAttempt(Sender);
}

void TForm1::ComPortRead(const QByteArray& received)
{
    QByteArray data, answers;
    const unsigned changes = Telnet.Decode(received, data, answers);
    if (!data.isEmpty())
        ClientSocket1->DeviceAnswered();  // the server's negotiation is no answer of the device's
    Monitor.Answered(received);
    Monitor.Rx(data);
    VSP1->WriteBytes(data.constData(), data.size());
    if (!answers.isEmpty())
        SendCommands(answers);
    if (TelnetLink && ClientSocket1->Active())
        ComPortChanged(changes);
}

void TForm1::ComPortChanged(unsigned changes)
{
    if (changes & TComPortProtocol::ComPortAnswer) {
        const TComPortState state = Telnet.ComPort();
        if (state == TComPortState::Agreed && AwaitingComPort()) {
            SendLineSettings();
            // From here the device serves: a connection that ends soon
            // after is brief, and after a brief one the data waits.
            ClientSocket1->HandshakeDone();
            if (ClientSocket1->Active())
                LinkReady();  // the attempt is over: data flows from here
            return;
        }
        if (state == TComPortState::Refused) {
            // Carried on as raw bytes, our commands would reach the device.
            GiveUpAttempt(this);
            return;
        }
    }
    if ((changes & TComPortProtocol::BaudRate) && FromWordBool(VSP1->PortInUse()))
        StatusBar1->SetPanelText(0, PortOpenedText());
    if (changes & TComPortProtocol::Suspend) {
        if (Telnet.Suspended() && LinkLife == TLinkLife::Carrying)
            EnterLink(TLinkLife::Suspended);
        else if (!Telnet.Suspended() && LinkLife == TLinkLife::Suspended) {
            EnterLink(TLinkLife::Carrying);
            SendPortData();
        }
    }
}

TLineSettings TForm1::CurrentLineSettings()
{
    TLineSettings s;
    // 0 is a speed the port cannot tell (B0, or one given through BOTHER):
    // the device keeps the last one it was given.
    if (const std::int32_t baud = VSP1->Baudrate(); baud > 0)
        LastBaudRate = quint32(baud);
    s.baudRate = LastBaudRate;
    s.dataSize = 5 + std::clamp(Form2->ComboBox1->currentIndex(), 0, 3);
    s.parity = TParity(int(TParity::None) + std::clamp(Form2->ComboBox2->currentIndex(), 0, 4));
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
    return s;
}

void TForm1::SendLineSettings()
{
    QByteArray out;
    Telnet.SendSettings(CurrentLineSettings(), out);
    SendCommands(out);
}

bool TForm1::DeviceTakesData() const
{
    return LinkLife == TLinkLife::Carrying;
}

bool TForm1::ComPortWaiting() const
{
    return LinkLife == TLinkLife::Agreeing || LinkLife == TLinkLife::Suspended;
}

int TForm1::SendToDevice(const QByteArray& data)
{
    if (!TelnetLink)
        return ClientSocket1->Socket()->SendText(data);
    return ClientSocket1->Socket()->SendText(TComPortProtocol::EncodeData(data), TSendForm::Telnet);
}

QString TForm1::PortOpenedText() const
{
    if (TelnetLink && Telnet.Confirmed().baudRate > 0)
        return StatusText::PortDeviceAt(Telnet.Confirmed().baudRate);
    return StatusText::PortOpened(VSP1->Baudrate());
}

void TForm1::VSP1LineSettings(TObject*)
{
    Monitor.LineSettings(VSP1->Baudrate(), VSP1->StopBits(), int(VSP1->FlowControl()));
    // Between connections nothing is sent: each connection starts with all of it.
    if (TelnetLink && !AwaitingComPort() && ClientSocket1->Active())
        SendLineSettings();
    if (FromWordBool(VSP1->PortInUse()))
        StatusBar1->SetPanelText(0, PortOpenedText());
}

void TForm1::VSP1Purge(TObject*, WordBool Input, WordBool Output)
{
    if (!TelnetLink || AwaitingComPort() || !ClientSocket1->Active())
        return;
    const bool in = FromWordBool(Input), out = FromWordBool(Output);
    if (!in && !out)
        return;
    QByteArray command;
    TComPortProtocol::PurgeData(in && out ? TPurge::Both : in ? TPurge::Receive : TPurge::Transmit, command);
    SendCommands(command);
}

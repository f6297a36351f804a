// The main window's side of the network link: opening and closing it, the
// attempt marker, the 7-second attempt timeout, the idle close, and the
// automatic retries that carry on while an application's data waits.
#include "bridge/ScktComp.h"
#include "platform/Application.h"
#include "platform/IntRule.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QLineEdit>

#include <algorithm>
#include <utility>

void TForm1::EnterLink(TLinkLife next)
{
    const TLinkLife was = LinkLife;
    LinkLife = next;
    ConnectPending = IsAttempt(next) ? 100 : 0;
    // Entering the state it is in changes no countdown. An attempt that
    // was closed or did not start leaves its countdown running, so that
    // one started again before it ticks (an application that opens the
    // port again and again) is given up in time all the same; the tick
    // then finds no attempt and only stops it.
    if (IsConnecting(next))
        Timer2->SetEnabled(true);
    else if (next != TLinkLife::NoLink && next != TLinkLife::Held)
        Timer2->SetEnabled(false);
    if (next != TLinkLife::RetryWait)
        Timer3->SetEnabled(false);
    else if (was != TLinkLife::RetryWait) {
        Timer3->SetInterval(RetryPauseMs);
        Timer3->Restart();
    }
    if (next != TLinkLife::Agreeing)
        Timer4->SetEnabled(false);
    else if (was != TLinkLife::Agreeing)
        Timer4->Restart();
}

void TForm1::ConnectNetwork(TObject* Sender)
{
    StartAttempt(Sender, false);
}

void TForm1::StartAttempt(TObject*, bool Retry)
{
    // An automatic retry was made possible by an attempt that opened: its
    // timeout counts from here, so that one that cannot open is retried too.
    EnterLink(Retry ? TLinkLife::Retrying : TLinkLife::Held);
    ClientSocket1->SetAddress(Edit1->text());
    ClientSocket1->SetPort(StrToInt(Edit2->text()));
    ClientSocket1->Open();
}

void TForm1::DisconnectNetwork(TObject*, TCloseReason Why)
{
    // A given-up attempt leaves the data for the next one. Any other close
    // ends the session with the device: what the application wrote goes out
    // with the link's own queue, for as long as the link drains, or nowhere.
    // A device server in the RFC 2217 mode takes it only once it agreed,
    // which the drain waits for.
    TDrainPlan plan;
    if (Why != TCloseReason::Timeout) {
        QByteArray rest = std::exchange(HeldForDevice, {});
        const QByteArray data = VSP1->HeldCount() > 0 ? VSP1->ReadBytes() : QByteArray();
        Monitor.Tx(data);
        rest += data;
        plan = DrainPlan(rest);
        EndRetries();
    }
    ClientSocket1->Socket()->Close(Why, std::move(plan));
    EnterLink(TLinkLife::NoLink);
}

void TForm1::ClientSocket1Connecting(TObject*, TCustomWinSocket*)
{
    Monitor.Connecting(ClientSocket1->Address(), ClientSocket1->Port());
    StatusBar1->SetPanelText(1, StatusText::NetConnecting);
    // An automatic retry leaves the balloon of the attempt before it up:
    // the trouble it told of is not over yet.
    if (LinkLife != TLinkLife::Retrying) {
        CoolTrayIcon->HideBalloonHint();
        TroubleShown = false;
        EnterLink(TLinkLife::Attempting);
    }
}

void TForm1::ClientSocket1Connect(TObject*, TCustomWinSocket*)
{
    Monitor.Connected();
    if (Form2->CheckBox9->isChecked())
        StartComPort();  // LinkReady follows the server's agreement
    else
        LinkReady();
}

void TForm1::LinkReady()
{
    StatusBar1->SetPanelText(1, StatusText::NetConnected);
    EnterLink(TelnetLink && Telnet.Suspended() ? TLinkLife::Suspended : TLinkLife::Carrying);
    CoolTrayIcon->HideBalloonHint();
    TroubleShown = false;
    // Flush what the port received during the attempt. This runs whatever
    // the running total says: after it wraps, held data must not wait for
    // another announcement.
    const std::int32_t c = RxTotal;
    RxTotal = 0;
    VSP1RxChar(VSP1, c);
}

void TForm1::ClientSocket1Disconnect(TObject*, TCustomWinSocket*)
{
    Monitor.Closed(ClientSocket1->LastCloseReason());
    StatusBar1->SetPanelText(1, StatusText::NetNone);
    if (TelnetLink) {
        TelnetLink = false;
        // The device's confirmed speed is no longer known.
        if (FromWordBool(VSP1->PortInUse()))
            StatusBar1->SetPanelText(0, PortOpenedText());
    }
    if (!IsConnection(LinkLife))
        return;  // an attempt was closed: whoever closed it goes on
    if (!ClientSocket1->LastCloseFoundByLink()) {
        EnterLink(TLinkLife::NoLink);  // whoever closed it goes on from here
        return;
    }
    // A device that ends every connection at once would get the next one
    // as fast as the loop turns: while an application holds the port, what
    // it writes next waits for the pause too.
    if (ClientSocket1->LastConnectionBrief()) {
        ScheduleRetry(FromWordBool(VSP1->PortInUse()));
        return;
    }
    RetryPauseMs = RetryFirstPauseMs;
    EnterLink(TLinkLife::NoLink);
    // Data the relay held back in the port while the link was busy, or
    // still queued in the link, would otherwise wait for an announcement
    // that a blocked application cannot make.
    if (DataWaitingForDevice())
        ConnectNetwork(this);
}

void TForm1::ClientSocket1Error(TObject* Sender, TCustomWinSocket*, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // Network trouble shows in the status bar and the balloon, never as a box.
    ErrorCode = 0;
    // A device that refused an automatic retry has answered: waiting out
    // the timeout would only put off the next one.
    if (ErrorEvent == eeConnect && LinkLife == TLinkLife::Retrying)
        GiveUpAttempt(Sender);
}

void TForm1::Timer1Timer(TObject*)
{
    if (Form2->CheckBox7->isChecked() && ClientSocket1->Active() && !LinkBusy())
        ClientSocket1->Socket()->Close(TCloseReason::Idle, DrainPlan({}));
}

bool TForm1::LinkBusy() const
{
    // Only what a close could lose counts: bytes the device sent that the
    // application has not read yet wait in the port, link or not. Waiting
    // for the device server's agreement or its resume counts too.
    return ComPortWaiting() || !HeldForDevice.isEmpty() || VSP1->HeldCount() > 0 || ClientSocket1->DataInFlight();
}

void TForm1::Timer2Timer(TObject* Sender)
{
    // Each start gives one tick; it ends an attempt still connecting.
    Timer2->SetEnabled(false);
    if (IsConnecting(LinkLife))
        GiveUpAttempt(Sender);
}

void TForm1::GiveUpAttempt(TObject* Sender)
{
    Monitor.GaveUp();
    // One balloon tells of the trouble; the retries that follow add none.
    if (!TroubleShown) {
        CoolTrayIcon->ShowBalloonHint(QStringLiteral("Connection Error"), QStringLiteral("Unable to connect to device!"),
                                      bitError, 30);
        TroubleShown = true;
    }
    DisconnectNetwork(Sender, TCloseReason::Timeout);
    StatusBar1->SetPanelText(1, StatusText::NetError);
    ScheduleRetry();
}

bool TForm1::DataWaitingForDevice() const
{
    return FromWordBool(VSP1->PortInUse())
           && (!HeldForDevice.isEmpty() || VSP1->HeldCount() > 0 || ClientSocket1->SendQueueSize() > 0);
}

void TForm1::ScheduleRetry(bool Pause)
{
    if (!Pause && !DataWaitingForDevice()) {
        EndRetries();
        EnterLink(TLinkLife::NoLink);
        return;
    }
    EnterLink(TLinkLife::RetryWait);
    Monitor.RetryIn(RetryPauseMs);
    RetryPauseMs = std::min(RetryPauseMs * 2, RetryLongestPauseMs);
}

void TForm1::Timer3Timer(TObject* Sender)
{
    if (LinkLife != TLinkLife::RetryWait)
        return;
    if (DataWaitingForDevice())
        StartAttempt(Sender, true);
    else {
        EndRetries();
        EnterLink(TLinkLife::NoLink);
    }
}

void TForm1::EndRetries()
{
    RetryPauseMs = RetryFirstPauseMs;
    if (LinkLife == TLinkLife::RetryWait)
        EnterLink(TLinkLife::NoLink);
}

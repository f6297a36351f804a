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

void TForm1::ConnectNetwork(TObject* Sender)
{
    StartAttempt(Sender, false);
}

void TForm1::StartAttempt(TObject*, bool Retry)
{
    Timer3->SetEnabled(false);  // an attempt is under way: no pause is left to wait out
    Timer4->SetEnabled(false);  // and no earlier connection's agreement is waited for
    RetryAttempt = Retry;
    ConnectPending = 100;
    ClientSocket1->SetAddress(Edit1->text());
    ClientSocket1->SetPort(StrToInt(Edit2->text()));
    ClientSocket1->Open();
}

void TForm1::DisconnectNetwork(TObject*, TCloseReason Why)
{
    // A given-up attempt leaves the data for the next one. Any other close
    // ends the session with the device: what the port still holds of the
    // application's writes goes out with the link's own queue, for as long
    // as the link drains.
    if (Why != TCloseReason::Timeout) {
        EndRetries();
        if (VSP1->HeldCount() > 0 && DeviceTakesData())
            ClientSocket1->Socket()->SendText(ForDevice(VSP1->ReadBytes()));
    }
    Timer4->SetEnabled(false);
    ClientSocket1->Socket()->Close(Why);
    ConnectPending = 0;
}

void TForm1::ClientSocket1Connecting(TObject*, TCustomWinSocket*)
{
    StatusBar1->SetPanelText(1, StatusText::NetConnecting);
    // An automatic retry leaves the balloon of the attempt before it up:
    // the trouble it told of is not over yet.
    if (!RetryAttempt)
        CoolTrayIcon->HideBalloonHint();
    Timer2->SetEnabled(true);
}

void TForm1::ClientSocket1Connect(TObject*, TCustomWinSocket*)
{
    if (Form2->CheckBox9->isChecked())
        StartComPort();  // LinkReady follows the server's agreement
    else
        LinkReady();
}

void TForm1::LinkReady()
{
    StatusBar1->SetPanelText(1, StatusText::NetConnected);
    ConnectPending = 0;
    Timer2->SetEnabled(false);
    if (RetryAttempt)
        CoolTrayIcon->HideBalloonHint();
    // Flush what the port received during the attempt. This runs whatever
    // the running total says: after it wraps, held data must not wait for
    // another announcement.
    const std::int32_t c = RxTotal;
    RxTotal = 0;
    VSP1RxChar(VSP1, c);
}

void TForm1::ClientSocket1Disconnect(TObject*, TCustomWinSocket*)
{
    StatusBar1->SetPanelText(1, StatusText::NetNone);
    if (TelnetLink) {
        TelnetLink = false;
        // The device's confirmed speed is no longer known.
        if (FromWordBool(VSP1->PortInUse()))
            StatusBar1->SetPanelText(0, PortOpenedText());
    }
    if (ConnectPending != 0)
        return;  // an attempt was closed: whoever closed it goes on
    // A device that ends every connection at once would get the next one
    // as fast as the loop turns.
    if (ClientSocket1->LastConnectionBrief()) {
        ScheduleRetry();
        return;
    }
    RetryPauseMs = RetryFirstPauseMs;
    // Data the relay held back in the port while the link was busy, or
    // still queued in the link, would otherwise wait for an announcement
    // that a blocked application cannot make: announce it again once this
    // event is over.
    if (VSP1->HeldCount() > 0 || ClientSocket1->SendQueueSize() > 0)
        QMetaObject::invokeMethod(
            this, [this] { Application->Guard([this] { VSP1RxChar(VSP1, 0); }); }, Qt::QueuedConnection);
}

void TForm1::ClientSocket1Error(TObject* Sender, TCustomWinSocket*, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // Network trouble shows in the status bar and the balloon, never as a box.
    ErrorCode = 0;
    // A device that refused an automatic retry has answered: waiting out
    // the timeout would only put off the next one.
    if (ErrorEvent == eeConnect && RetryAttempt && ConnectPending != 0) {
        Timer2->SetEnabled(false);
        GiveUpAttempt(Sender);
    }
}

void TForm1::Timer1Timer(TObject*)
{
    // A link with bytes still queued for the device is not idle.
    // Nor is one waiting for the device server's agreement or its resume.
    if (Form2->CheckBox7->isChecked() && ClientSocket1->Active() && ClientSocket1->SendQueueSize() == 0
        && !ComPortWaiting())
        ClientSocket1->Socket()->Close(TCloseReason::Idle);
}

void TForm1::Timer2Timer(TObject* Sender)
{
    Timer2->SetEnabled(false);
    if (ConnectPending == 0)
        return;
    GiveUpAttempt(Sender);
}

void TForm1::GiveUpAttempt(TObject* Sender)
{
    // One balloon tells of the trouble; the retries that follow add none.
    if (!RetryAttempt)
        CoolTrayIcon->ShowBalloonHint(QStringLiteral("Connection Error"), QStringLiteral("Unable to connect to device!"),
                                      bitError, 30);
    DisconnectNetwork(Sender, TCloseReason::Timeout);
    StatusBar1->SetPanelText(1, StatusText::NetError);
    ScheduleRetry();
}

bool TForm1::DataWaitingForDevice() const
{
    return FromWordBool(VSP1->PortInUse()) && (VSP1->HeldCount() > 0 || ClientSocket1->SendQueueSize() > 0);
}

void TForm1::ScheduleRetry()
{
    if (!DataWaitingForDevice()) {
        EndRetries();
        return;
    }
    // Held: the relay keeps the data and starts nothing until the retry.
    ConnectPending = 100;
    Timer3->SetInterval(RetryPauseMs);
    Timer3->Restart();
    RetryPauseMs = std::min(RetryPauseMs * 2, RetryLongestPauseMs);
}

void TForm1::Timer3Timer(TObject* Sender)
{
    Timer3->SetEnabled(false);
    ConnectPending = 0;
    if (DataWaitingForDevice())
        StartAttempt(Sender, true);
    else
        EndRetries();
}

void TForm1::EndRetries()
{
    Timer3->SetEnabled(false);
    RetryAttempt = false;
    RetryPauseMs = RetryFirstPauseMs;
}

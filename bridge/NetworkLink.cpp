// The main window's side of the network link: opening and closing it, the
// attempt marker, the 7-second attempt timeout and the idle close.
#include "bridge/ScktComp.h"
#include "platform/Application.h"
#include "platform/IntRule.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QLineEdit>

void TForm1::ConnectNetwork(TObject*)
{
    ConnectPending = 100;
    ClientSocket1->SetAddress(Edit1->text());
    ClientSocket1->SetPort(StrToInt(Edit2->text()));
    ClientSocket1->Open();
}

void TForm1::DisconnectNetwork(TObject*, TCloseReason Why)
{
    ClientSocket1->Socket()->Close(Why);
    ConnectPending = 0;
}

void TForm1::ClientSocket1Connecting(TObject*, TCustomWinSocket*)
{
    StatusBar1->SetPanelText(1, StatusText::NetConnecting);
    CoolTrayIcon->HideBalloonHint();
    Timer2->SetEnabled(true);
}

void TForm1::ClientSocket1Connect(TObject*, TCustomWinSocket*)
{
    StatusBar1->SetPanelText(1, StatusText::NetConnected);
    ConnectPending = 0;
    Timer2->SetEnabled(false);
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
    // Data the relay held back in the port while the link was busy would
    // otherwise wait for an announcement that a blocked application cannot
    // make: announce it again once this event is over.
    if (ConnectPending == 0 && VSP1->HeldCount() > 0)
        QMetaObject::invokeMethod(
            this, [this] { Application->Guard([this] { VSP1RxChar(VSP1, 0); }); }, Qt::QueuedConnection);
}

void TForm1::ClientSocket1Error(TObject*, TCustomWinSocket*, TErrorEvent, int& ErrorCode)
{
    // Network trouble shows in the status bar and the balloon, never as a box.
    ErrorCode = 0;
}

void TForm1::Timer1Timer(TObject*)
{
    // A link with bytes still queued for the device is not idle.
    if (Form2->CheckBox7->isChecked() && ClientSocket1->Active() && ClientSocket1->SendQueueSize() == 0)
        ClientSocket1->Socket()->Close(TCloseReason::Idle);
}

void TForm1::Timer2Timer(TObject* Sender)
{
    Timer2->SetEnabled(false);
    if (ConnectPending == 0)
        return;
    CoolTrayIcon->ShowBalloonHint(QStringLiteral("Connection Error"), QStringLiteral("Unable to connect to device!"),
                                  bitError, 30);
    DisconnectNetwork(Sender, TCloseReason::Timeout);
    StatusBar1->SetPanelText(1, StatusText::NetError);
}

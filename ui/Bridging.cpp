// The main window's handlers of the port, the link and their timers: each
// hands its event to the bridge (bridge/Bridge.h), which decides; what is
// left here is the window's own part (its fields, its boxes).
#include "platform/Application.h"
#include "platform/HostText.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

// ---- Port lifecycle ----

TBridgeSettings TForm1::SettingsForPort() const
{
    // Reads each bridge setting fresh from the main window's address and port edits and the
    // settings window's boxes, so the values are those on screen at the moment of the call.
    TBridgeSettings s;
    s.address = Edit1->text();
    s.portText = Edit2->text();
    s.allwaysConnected = Form2->CheckBox6->isChecked();
    s.idleDisconnect = Form2->CheckBox7->isChecked();
    s.strictBaudrate = Form2->CheckBox8->isChecked();
    s.telnet = Form2->CheckBox9->isChecked();
    s.tls = Form2->CheckBox10->isChecked();
    // The TLS file names and the pin lose surrounding spaces; the address, the port text and the
    // program are taken as typed.
    s.tlsFiles.caFile = Form2->Edit2->text().trimmed();
    s.tlsFiles.pin = Form2->Edit3->text().trimmed();
    s.tlsFiles.certFile = Form2->Edit4->text().trimmed();
    s.tlsFiles.keyFile = Form2->Edit5->text().trimmed();
    // Box index 0 to 3 gives 5 to 8 data bits, so index 2 gives 7; an index of -1, when no entry
    // is chosen, clamps to 0 and gives 5.
    s.dataBits = 5 + std::clamp(Form2->ComboBox1->currentIndex(), 0, 3);
    // Parity is counted on from TParity::None by the clamped index 0 to 4, so index 2 gives the
    // value two past None and -1 gives None itself.
    s.parity = TParity(int(TParity::None) + std::clamp(Form2->ComboBox2->currentIndex(), 0, 4));
    s.program = Form2->Edit1->text();
    s.executeEnabled = Form2->CheckBox5->isChecked();
    s.executeOnStartupOnly = Form2->CheckBox4->isChecked();
    return s;
}

void TForm1::CreateVirtualPort(TObject*, bool OnStartup)
{
    // A text that can never name a host is told at once. An empty one
    // stays a port without a device: its data waits.
    if (const QString why = Edit1->text().isEmpty() ? QString() : net::HostError(Edit1->text()); !why.isEmpty()) {
        // On an address that is refused here no port is made and the connection fields stay
        // editable.
        Application->MessageBox(QStringLiteral("The IP address cannot be used: %1").arg(why),
                                QStringLiteral("Tolvane"), MB_OK | MB_ICONWARNING);
        return;
    }
    // The bridge decides whether a port is made, an existing one attached, or nothing; the window
    // only mirrors the outcome.
    switch (Bridge->CreatePort(ComboBox1->currentText(), SettingsForPort(), OnStartup)) {
    case TBridge::TPortMade::Created:
        SetConnectionFieldsEnabled(false);
        // Only a port made here also locks the settings menu; Button2Click unlocks both it and the
        // fields.
        Settings1->setEnabled(false);
        UpdatePortTooltip();
        return;
    case TBridge::TPortMade::Attached:
        // An attached port locks the connection fields but leaves the settings menu as it was.
        SetConnectionFieldsEnabled(false);
        UpdatePortTooltip();
        return;
    case TBridge::TPortMade::Refused:
        // A refused port leaves every control as it was.
        Application->MessageBox(QStringLiteral("Unable to create COM Port!"), QStringLiteral("Error"),
                                MB_OK | MB_ICONWARNING);
        return;
    }
}

void TForm1::Button1Click(TObject* Sender)
{
    // A press on the button is never the start-up creation.
    CreateVirtualPort(Sender, false);
}

bool TForm1::RefuseWhilePortInUse()
{
    if (!FromWordBool(VSP1->PortInUse()))
        return false;
    Application->MessageBox(QStringLiteral("Virtual port is in use and can not be deleted!"),
                            QStringLiteral("Action unavaliable"), MB_OK | MB_ICONWARNING);
    return true;
}

void TForm1::Button2Click(TObject*)
{
    // Checked before anything else, so that while the port is open it is neither deleted nor are
    // its fields unlocked.
    if (RefuseWhilePortInUse())
        return;
    Bridge->DeletePort();
    // Undoes the locking done when the port was created.
    SetConnectionFieldsEnabled(true);
    Settings1->setEnabled(true);
    UpdatePortTooltip();
}

void TForm1::VSP1OpenClose(TObject*, WordBool Opened)
{
    Bridge->VSP1OpenClose(FromWordBool(Opened));
}

// ---- Network link ----

void TForm1::ConnectNetwork(TObject*)
{
    Bridge->ConnectNetwork();
}

void TForm1::DisconnectNetwork(TObject*, TCloseReason Why)
{
    Bridge->DisconnectNetwork(Why);
}

void TForm1::ClientSocket1Connecting(TObject*, TCustomWinSocket*)
{
    Bridge->ClientSocket1Connecting();
}

void TForm1::ClientSocket1Connect(TObject*, TCustomWinSocket*)
{
    Bridge->ClientSocket1Connect();
}

void TForm1::ClientSocket1Disconnect(TObject*, TCustomWinSocket*)
{
    Bridge->ClientSocket1Disconnect();
}

void TForm1::ClientSocket1Error(TObject*, TCustomWinSocket*, TErrorEvent ErrorEvent, int& ErrorCode)
{
    Bridge->ClientSocket1Error(ErrorEvent, ErrorCode);
}

void TForm1::Timer1Timer(TObject*)
{
    // Each of the five timers stands for one kind of link timer, and the bridge is told only which
    // kind ticked.
    Bridge->TimerTick(TLinkTimer::Idle);
}

void TForm1::Timer2Timer(TObject*)
{
    Bridge->TimerTick(TLinkTimer::Attempt);
}

void TForm1::Timer3Timer(TObject*)
{
    Bridge->TimerTick(TLinkTimer::Retry);
}

void TForm1::Timer4Timer(TObject*)
{
    Bridge->TimerTick(TLinkTimer::Agreement);
}

void TForm1::Timer5Timer(TObject*)
{
    Bridge->TimerTick(TLinkTimer::Probation);
}

// ---- Data relay ----

void TForm1::VSP1RxChar(TObject*, std::int32_t Count)
{
    // Port and socket data events are passed on unchanged; the bridge moves the data between them.
    Bridge->VSP1RxChar(Count);
}

void TForm1::ClientSocket1Read(TObject*, TCustomWinSocket*)
{
    Bridge->ClientSocket1Read();
}

void TForm1::ClientSocket1Write(TObject*, TCustomWinSocket*)
{
    Bridge->ClientSocket1Write();
}

void TForm1::VSP1TxDrained(TObject*)
{
    Bridge->VSP1TxDrained();
}

void TForm1::ClientSocket1DrainRead(const char* data, qsizetype size)
{
    Bridge->ClientSocket1DrainRead(data, size);
}

void TForm1::VSP1LineSettings(TObject*)
{
    Bridge->VSP1LineSettings();
}

void TForm1::VSP1Purge(TObject*, WordBool Input, WordBool Output)
{
    // The purge flags arrive as WordBool and are turned into bool before the bridge sees them.
    Bridge->VSP1Purge(FromWordBool(Input), FromWordBool(Output));
}

// The port's life as the main window sees it: create (or attach), delete,
// and an application opening and closing it.
#include "bridge/ScktComp.h"
#include "platform/Application.h"
#include "platform/Launcher.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

void TForm1::CreateVirtualPort(TObject* Sender, bool OnStartup)
{
    // The RFC 2217 mode follows what applications do to the port's settings.
    VSP1->SetLineEvents(ToWordBool(Form2->CheckBox9->isChecked()));
    // SetLineEvents comes before CreatePort; the strict baud rate, timer restart, launch and
    // network connect follow only a created port, and an attached port gets none of them.
    if (FromWordBool(VSP1->CreatePort(ComboBox1->currentText()))) {
        VSP1->SetStrictBaudrate(ToWordBool(Form2->CheckBox8->isChecked()));
        Timer1->Restart();
        SetConnectionFieldsEnabled(false);
        Settings1->setEnabled(false);
        StatusBar1->SetPanelText(0, StatusText::PortCreated);
        UpdatePortTooltip();
        const QString program = Form2->Edit1->text();
        // With CheckBox4 checked the program is launched only on startup, so a create from
        // Button1, which passes false, does not launch it.
        if (!program.isEmpty() && Form2->CheckBox5->isChecked() && (!Form2->CheckBox4->isChecked() || OnStartup))
            LaunchHidden(program);
        if (Form2->CheckBox6->isChecked())
            ConnectNetwork(Sender);
        return;
    }
    // Attach is tried only when create fails, and always with the fixed name Com3 rather than the
    // combo box's text.
    if (FromWordBool(VSP1->AttachPort(QStringLiteral("Com3")))) {
        SetConnectionFieldsEnabled(false);
        StatusBar1->SetPanelText(0, StatusText::PortAttached);
        UpdatePortTooltip();
        return;
    }
    // Reached only when both create and attach failed.
    Application->MessageBox(QStringLiteral("Unable to create COM Port!"), QStringLiteral("Error"),
                            MB_OK | MB_ICONWARNING);
}

void TForm1::Button1Click(TObject* Sender)
{
    CreateVirtualPort(Sender, false);
}

// Returns true after the warning has been shown, so callers only need to return.
bool TForm1::RefuseWhilePortInUse()
{
    if (!FromWordBool(VSP1->PortInUse()))
        return false;
    Application->MessageBox(QStringLiteral("Virtual port is in use and can not be deleted!"),
                            QStringLiteral("Action unavaliable"), MB_OK | MB_ICONWARNING);
    return true;
}

void TForm1::Button2Click(TObject* Sender)
{
    // While an application holds the port nothing is deleted or changed.
    if (RefuseWhilePortInUse())
        return;
    VSP1->DeletePort();
    SetConnectionFieldsEnabled(true);
    DisconnectNetwork(Sender, TCloseReason::Deleted);
    Settings1->setEnabled(true);
    StatusBar1->SetPanelText(0, StatusText::PortNone);
    StatusBar1->SetPanelText(1, StatusText::NetNone);
    CoolTrayIcon->HideBalloonHint();
    UpdatePortTooltip();
}

void TForm1::VSP1OpenClose(TObject* ASender, WordBool Opened)
{
    if (FromWordBool(Opened)) {
        // An attempt still under way is left to finish: starting over would
        // drop a connection the device may already have accepted.
        if (!IsConnection(LinkLife) && !ClientSocket1->Connecting())
            ConnectNetwork(ASender);
        Timer1->Restart();
        StatusBar1->SetPanelText(0, PortOpenedText());
    } else {
        // With CheckBox6 checked, the option that also connects right after create, the network
        // link outlives an application's close.
        if (!Form2->CheckBox6->isChecked())
            DisconnectNetwork(ASender, TCloseReason::PortClosed);
        StatusBar1->SetPanelText(0, StatusText::PortCreated);
    }
}

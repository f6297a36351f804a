// The tray icon and its menu, showing the window again, and the three ways
// the program ends: a close request, "&Exit", and the end of the session.
#include "platform/Application.h"
#include "port/VSPortLib_TLB.h"
#include "settings/Settings.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>

namespace {

// Brings the program's most recently active window (the modal dialog when
// it is open) to the foreground.
void ActivateLastWindow(QWidget* main)
{
    QWidget* w = QApplication::activeModalWidget();
    if (!w)
        w = main;
    if (w->isVisible() && w->isEnabled()) {
        w->raise();
        w->activateWindow();
    }
}

void Restore(QWidget* w)
{
    if (w->isMinimized())
        w->showNormal();
}

}  // namespace

void TForm1::CoolTrayIconMouseDown(TObject*, TMouseButton Button, Qt::KeyboardModifiers, int, int)
{
    switch (Button) {
    case mbRight:
        CoolTrayIcon->PopupMenu = PopupMenu2;
        break;
    case mbLeft:
        show();
        raise();
        Restore(this);
        CoolTrayIcon->PopupMenu = nullptr;
        ActivateLastWindow(this);
        break;
    case mbMiddle:
        break;
    }
}

void TForm1::Swowwindow1Click(TObject*)
{
    show();
    raise();
    Application->ProcessMessages();
    Restore(this);
    CoolTrayIcon->PopupMenu = nullptr;
    ActivateLastWindow(this);
}

void TForm1::Settings1Click(TObject*)
{
    Form2->ShowModal();
    // "&Exit" from the tray ends every loop, the dialog's too: close it
    // as if cancelled.
    if (Form2->isVisible())
        Form2->hide();
}

void TForm1::FormCloseQuery(TObject*, bool& CanClose)
{
    if (FromWordBool(VSP1->PortExists())) {
        hide();
        CanClose = false;
        return;
    }
    SaveConnectionFields();
    Application->Terminate();
}

void TForm1::Exit1Click(TObject*)
{
    SaveConnectionFields();
    if (FromWordBool(VSP1->PortInUse())) {
        Application->MessageBox(QStringLiteral("Virtual port is in use and can not be deleted!"),
                                QStringLiteral("Action unavaliable"), MB_OK | MB_ICONWARNING);
        return;
    }
    if (FromWordBool(VSP1->PortExists())) {
        VSP1->DeletePort();
        Application->ProcessMessages();
    }
    Application->Terminate();
}

void TForm1::WMQueryEndSession(TWMQueryEndSession& Message)
{
    SaveConnectionFields();
    if (FromWordBool(VSP1->PortExists()))
        VSP1->ReleasePort();
    Message.Result = 1;
    Application->Terminate();
}

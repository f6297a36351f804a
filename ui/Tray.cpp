// The tray icon and its menu, showing the window again, and the three ways
// the program ends: a close request, "&Exit", and the end of the session.
#include "platform/Application.h"
#include "port/VSPortLib_TLB.h"
#include "settings/Settings.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>

namespace {

enum class TWaitingMessages { Leave, Handle };

// Both ways back from the tray, in this order: the window shown and raised;
// for the menu item only, the waiting messages handled; the program out of
// the minimized state; the tray menu detached; the program's most recently
// active window (the modal dialog when it is open) in the foreground.
void BringBack(TForm1* form, TWaitingMessages waiting)
{
    form->show();
    form->raise();
    if (waiting == TWaitingMessages::Handle)
        Application->ProcessMessages();
    if (form->isMinimized())
        form->showNormal();
    form->CoolTrayIcon->PopupMenu = nullptr;
    QWidget* last = QApplication::activeModalWidget();
    if (!last)
        last = form;
    if (last->isVisible() && last->isEnabled()) {
        last->raise();
        last->activateWindow();
    }
}

}  // namespace

void TForm1::CoolTrayIconMouseDown(TObject*, TMouseButton Button, Qt::KeyboardModifiers, int, int)
{
    switch (Button) {
    case mbRight:
        CoolTrayIcon->PopupMenu = PopupMenu2;
        break;
    case mbLeft:
        BringBack(this, TWaitingMessages::Leave);
        break;
    case mbMiddle:
        break;
    }
}

void TForm1::Swowwindow1Click(TObject*)
{
    BringBack(this, TWaitingMessages::Handle);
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
        CoolTrayIcon->HideMainForm();
        CanClose = false;
        return;
    }
    SaveConnectionFields();
    Application->Terminate();
}

void TForm1::Exit1Click(TObject*)
{
    SaveConnectionFields();
    if (RefuseWhilePortInUse())
        return;
    if (FromWordBool(VSP1->PortExists())) {
        VSP1->DeletePort();
        Application->ProcessMessages();
    }
    Application->Terminate();
}

void TForm1::WMQueryEndSession(TWMQueryEndSession& Message)
{
    // Nothing may hold the end of the session up, nor the port's release:
    // a refused save is only reported.
    try {
        SaveConnectionFields();
    } catch (const std::exception& e) {
        TApplication::Report(e);
    }
    if (FromWordBool(VSP1->PortExists()))
        VSP1->ReleasePort();
    // The program may end here without destructors (a lost display).
    CoolTrayIcon->EndBalloon();
    Message.Result = 1;
    Application->Terminate();
}

#pragma once
// Building both windows: the font they are laid out for, controls placed in
// pixels as the layout gives them, group boxes with a bold caption over
// regular contents, and centring on the screen. None of these fail.

#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>

class QGroupBox;
class QLabel;

// A small sans serif of 11 pixels, which the pixel places are made for.
QFont FormFont();

// Puts a control at x, y (in its parent) with its width and height.
template <class W>
W* Place(W* w, int x, int y, int width, int height)
{
    w->setGeometry(x, y, width, height);
    return w;
}

// A control inside a group box: placed, and in the regular font rather than
// the bold one of the group's caption.
template <class W>
W* InGroup(W* w, int x, int y, int width, int height)
{
    QFont regular = w->font();
    regular.setBold(false);  // set explicitly, so that it wins over the group's bold
    w->setFont(regular);
    return Place(w, x, y, width, height);
}

// A group box with a bold caption; make its controls with InGroup.
QGroupBox* MakeGroup(QWidget* parent, const QString& caption, int x, int y, int width, int height);

// A label inside a group box at x, y, in the regular font, sized to its text.
QLabel* MakeLabel(QWidget* group, const QString& text, int x, int y);

// Moves a window to the middle of the primary screen's working area; no
// move when there is no screen.
void CentreOnScreen(QWidget* window);

// Centres the window on its first showing, whichever call shows it;
// afterwards it comes back where it was.
void CentreOnFirstShowing(QWidget* window);

// Keeps a fixed-size window out of the maximized state. Where Qt draws the
// title bar itself (Wayland without server-side decorations) it has a
// maximize button whatever the window's flags say; a press on it is taken
// back at once (the compositor may have moved the window meanwhile).
void KeepUnmaximized(QWidget* window);

// Keeps a modal window within reach where the window system lets it be
// minimized whatever it asks (on Wayland the compositor's title bar, or
// Qt's own, has a minimize button on every window, and nothing there says
// a window is modal): a minimize is taken back at once, and whenever the
// window it blocks becomes active (the user clicked it, or the compositor
// gave it the focus the dialog left), the modal window is brought forward.
// A Wayland client can bring a window forward, or back from minimized,
// only by asking the compositor to activate it, which the compositor may
// refuse (GNOME Shell does when the request comes from no fresh input);
// where the modal window has not become active shortly after, while the
// window it blocks still is, showAgain is called: it is to show the modal
// window anew, as a new window of the window system, which the compositor
// then maps in front, as any new window. Never fails.
void KeepModalInReach(QWidget* modal, std::function<void()> showAgain);

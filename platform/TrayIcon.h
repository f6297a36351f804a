#pragma once
// The notification-area icon.
// - Shown from creation while IconVisible (the default) holds.
// - OnMouseDown fires once per button press (left, right, middle); the
//   second press of a double click raises nothing.
// - After OnMouseDown returns for a right press, the menu in PopupMenu at
//   that moment (if any) opens at the cursor, or at the icon when the
//   cursor is not on it (a press the tray forwarded by itself). Qt never
//   opens one itself. A StatusNotifierItem host shows the
//   SetStatusNotifierMenu menu by itself.
// - ShowBalloonHint / HideBalloonHint: a balloon with title, text, icon and
//   duration, and its withdrawal. On an XEmbed tray Qt's own balloon is used.
//   When the desktop hosts StatusNotifierItems (Qt cannot withdraw the
//   notifications it sends there) or no tray shows the icon, the balloon goes
//   out over org.freedesktop.Notifications directly and is closed by id
//   when its duration is over (a service may ignore the expiry it is
//   given), when it is hidden and at the end (EndBalloon); a new balloon
//   replaces the notification of the one before. Without a notification
//   service it is only recorded.
// - MinimizeToTray: minimizing the owner window hides it and its taskbar
//   entry, while a tray can show the icon; without one the window stays
//   minimized on the taskbar.
// - A tray that appears after the icon was made (a panel started later or
//   restarted) gets the icon as soon as it is there: an XEmbed tray on X11,
//   told by its MANAGER message on the root window, and a StatusNotifierItem
//   host on Wayland, told by the watcher's name coming on the session bus or
//   the watcher's StatusNotifierHostRegistered signal. Nothing is polled:
//   while no tray comes, the icon costs the program no wakeup.
// Without a tray host (offscreen) everything is accepted and nothing crashes.

#include "platform/Types.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class QAbstractNativeEventFilter;
class QDBusPendingCallWatcher;
class QMenu;
class QTimer;
class QWidget;

enum TMouseButton { mbLeft, mbRight, mbMiddle };
enum TBalloonHintIcon { bitNone, bitInfo, bitWarning, bitError };

class TCoolTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TCoolTrayIcon(QWidget* owner);
    ~TCoolTrayIcon() override;

    void SetIcon(const QIcon& icon);
    // Wanted visibility; the icon reaches the tray once it has an image
    // (the application's window icon until SetIcon).
    bool IconVisible() const { return iconVisible_; }
    void SetIconVisible(bool visible);

    // Whether a tray can show the icon now. Tests without a display stand
    // in for a tray host here; the program asks Qt.
    static inline std::function<bool()> TrayHostPresent = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    bool TrayAvailable() const { return tray_ && TrayHostPresent(); }

    // The owner window out of the way: hidden to the tray, or minimized
    // (so that it stays on the taskbar) where no tray can show the icon.
    void HideMainForm();

    // The menu a StatusNotifierItem host shows for the icon by itself,
    // exported over D-Bus; such a host tells the program of no right press.
    // On an XEmbed tray it is not attached: a right press opens PopupMenu.
    void SetStatusNotifierMenu(QMenu* menu);

    bool MinimizeToTray = true;
    QMenu* PopupMenu = nullptr;
    std::function<void(TObject* Sender, TMouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)> OnMouseDown;

    void ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon, int timeoutSeconds);
    void HideBalloonHint();
    // The program ends: hides the balloon and waits, at most a second per
    // call, until the notification service has been told. The destructor
    // does it too; call it where the program may end without destructors.
    void EndBalloon();

    // What the last ShowBalloonHint asked for, and whether it is still up as
    // far as this program knows (hidden by HideBalloonHint or its timeout).
    struct Balloon {
        QString title, text;
        TBalloonHintIcon icon = bitNone;
        int timeoutSeconds = 0;
    };
    Balloon LastBalloon() const { return last_; }
    bool BalloonShown() const { return balloonShown_; }

    // The Qt icon behind this one; tests raise its activated() signal.
    // None on Wayland until a StatusNotifierItem host is there.
    QSystemTrayIcon* QtIcon() { return tray_.get(); }
    // The menu most recently opened by a right press (for tests and checks).
    QMenu* OpenedMenu() const { return opened_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // A tray may have appeared: the icon goes into it when one waits for it.
    void TrayMayHaveCome();

private:
    void ListenForTrays();
    void Activated(QSystemTrayIcon::ActivationReason reason);
    QPoint MenuPosition() const;
    bool StatusNotifierHostRegistered() const;
    void MakeIcon();
    void Notify(const QString& title, const QString& text, TBalloonHintIcon icon, int ms, unsigned replaces);
    void CloseNotification(unsigned id);

    std::unique_ptr<QSystemTrayIcon> tray_;
    QIcon icon_;
    QPointer<QMenu> statusNotifierMenu_;
    QWidget* owner_;
    Balloon last_;
    bool iconVisible_ = true;
    bool balloonShown_ = false;
    bool statusNotifier_ = false;  // Qt's D-Bus tray is in use
    bool balloonByQt_ = false;     // the balloon shown is Qt's, not a notification
    // The notification showing the balloon: its id once the service has
    // answered; the number of the balloon it belongs to until then.
    unsigned notificationId_ = 0;
    unsigned balloonSerial_ = 0;
    QPointer<QDBusPendingCallWatcher> pendingNotify_;  // the last Notify, until answered
    bool ending_ = false;
    QPointer<QMenu> opened_;
    QTimer* balloonTimer_;
    bool waitingForTray_ = false;  // no tray showed the icon when it was last shown
    std::unique_ptr<QAbstractNativeEventFilter> rootMessages_;
};

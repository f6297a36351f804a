#pragma once
// The notification-area icon.
// - Shown from creation while IconVisible (the default) holds.
// - OnMouseDown fires once per button press (left, right, middle); the
//   second press of a double click raises nothing.
// - After OnMouseDown returns for a right press, the menu in PopupMenu at
//   that moment (if any) opens at the cursor. Qt never opens one itself.
// - ShowBalloonHint / HideBalloonHint: a balloon with title, text, icon and
//   duration, and its withdrawal. On an XEmbed tray Qt's own balloon is used;
//   when the desktop hosts StatusNotifierItems, Qt cannot withdraw the
//   notifications it sends, so they go out over org.freedesktop.Notifications
//   directly and are closed by id.
// - MinimizeToTray: minimizing the owner window hides it and its taskbar entry.
// Without a tray host (offscreen) everything is accepted and nothing crashes.

#include "platform/Types.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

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

    bool MinimizeToTray = true;
    QMenu* PopupMenu = nullptr;
    std::function<void(TObject* Sender, TMouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)> OnMouseDown;

    void ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon, int timeoutSeconds);
    void HideBalloonHint();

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
    QSystemTrayIcon* QtIcon() { return &tray_; }
    // The menu most recently opened by a right press (for tests and checks).
    QMenu* OpenedMenu() const { return opened_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Activated(QSystemTrayIcon::ActivationReason reason);
    bool UseNotificationService() const;

    QSystemTrayIcon tray_;
    QWidget* owner_;
    Balloon last_;
    bool iconVisible_ = true;
    bool balloonShown_ = false;
    bool useNotifications_ = false;
    unsigned notificationId_ = 0;
    QPointer<QMenu> opened_;
    QTimer* balloonTimer_;
};

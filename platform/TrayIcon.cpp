#include "platform/TrayIcon.h"

#include "platform/Application.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QEvent>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <climits>

TCoolTrayIcon::TCoolTrayIcon(QWidget* owner) : QObject(owner), owner_(owner), balloonTimer_(new QTimer(this))
{
    balloonTimer_->setSingleShot(true);
    connect(balloonTimer_, &QTimer::timeout, this, [this] { balloonShown_ = false; });
    connect(&tray_, &QSystemTrayIcon::activated, this, &TCoolTrayIcon::Activated);
    if (owner_)
        owner_->installEventFilter(this);
    // Until SetIcon, the program's own icon; Qt shows nothing without one.
    tray_.setIcon(QApplication::windowIcon());
    SetIconVisible(true);
    // Qt picks its tray path once per process; follow that choice.
    useNotifications_ = UseNotificationService();
}

TCoolTrayIcon::~TCoolTrayIcon()
{
    HideBalloonHint();
    tray_.hide();
}

void TCoolTrayIcon::SetIcon(const QIcon& icon)
{
    tray_.setIcon(icon);
    SetIconVisible(iconVisible_);
}

void TCoolTrayIcon::SetIconVisible(bool visible)
{
    iconVisible_ = visible;
    tray_.setVisible(visible && !tray_.icon().isNull());
}

void TCoolTrayIcon::Activated(QSystemTrayIcon::ActivationReason reason)
{
    TMouseButton button;
    switch (reason) {
    case QSystemTrayIcon::Trigger: button = mbLeft; break;
    case QSystemTrayIcon::Context: button = mbRight; break;
    case QSystemTrayIcon::MiddleClick: button = mbMiddle; break;
    default: return;  // DoubleClick: the second press of a double click
    }
    const QPoint pos = QCursor::pos();
    const bool ok = Application->Guard([&] {
        if (OnMouseDown)
            OnMouseDown(this, button, Qt::NoModifier, pos.x(), pos.y());
    });
    if (!ok || button != mbRight || !PopupMenu)
        return;
    opened_ = PopupMenu;
    PopupMenu->popup(QCursor::pos());
    PopupMenu->activateWindow();
}

// Qt's D-Bus tray is in use exactly when a StatusNotifierItem host is registered.
bool TCoolTrayIcon::UseNotificationService() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return false;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

void TCoolTrayIcon::ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon,
                                    int timeoutSeconds)
{
    HideBalloonHint();
    last_ = {title, text, icon, timeoutSeconds};
    balloonShown_ = true;
    const int ms = std::clamp(timeoutSeconds, 0, INT_MAX / 1000) * 1000;
    balloonTimer_->start(ms);
    if (useNotifications_) {
        static const char* const names[] = {"", "dialog-information", "dialog-warning", "dialog-error"};
        QDBusInterface notify(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/org/freedesktop/Notifications"),
                              QStringLiteral("org.freedesktop.Notifications"), QDBusConnection::sessionBus());
        QDBusReply<unsigned> reply = notify.call(QStringLiteral("Notify"), Application->Title, 0u,
                                                 QString::fromLatin1(names[icon]), title, text, QStringList(),
                                                 QVariantMap(), ms);
        notificationId_ = reply.isValid() ? reply.value() : 0;
        return;
    }
    static const QSystemTrayIcon::MessageIcon qtIcons[] = {QSystemTrayIcon::NoIcon, QSystemTrayIcon::Information,
                                                          QSystemTrayIcon::Warning, QSystemTrayIcon::Critical};
    tray_.showMessage(title, text, qtIcons[icon], ms);
}

void TCoolTrayIcon::HideBalloonHint()
{
    balloonTimer_->stop();
    if (!balloonShown_)
        return;
    balloonShown_ = false;
    if (notificationId_ != 0) {
        QDBusInterface notify(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/org/freedesktop/Notifications"),
                              QStringLiteral("org.freedesktop.Notifications"), QDBusConnection::sessionBus());
        notify.call(QDBus::NoBlock, QStringLiteral("CloseNotification"), notificationId_);
        notificationId_ = 0;
        return;
    }
    // An empty balloon withdraws the one Qt shows on an XEmbed tray.
    tray_.showMessage(QString(), QString());
}

bool TCoolTrayIcon::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == owner_ && event->type() == QEvent::WindowStateChange && MinimizeToTray
        && owner_->isMinimized()) {
        // Hide after the state change has been handled: hiding the window takes
        // its taskbar entry with it.
        QTimer::singleShot(0, owner_, [w = owner_] {
            if (w->isMinimized())
                w->hide();
        });
    }
    return QObject::eventFilter(watched, event);
}

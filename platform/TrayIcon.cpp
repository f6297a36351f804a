#include "platform/TrayIcon.h"

#include "platform/Application.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QThread>
#include <QAbstractNativeEventFilter>
#include <xcb/xproto.h>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <utility>

namespace {

const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// Passes on each client message the X server delivers: a tray that has
// just taken the tray selection announces itself on the root window with
// one (MANAGER), which Qt's X11 plugin lets the program see. Other client
// messages pass too; each is only a reason to look.
class ClientMessages : public QAbstractNativeEventFilter {
public:
    explicit ClientMessages(std::function<void()> onMessage) : onMessage_(std::move(onMessage)) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type == "xcb_generic_event_t"
            && (static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
            onMessage_();
        return false;
    }

private:
    std::function<void()> onMessage_;
};

// The longest the end of the program waits for the notification service.
constexpr int EndCallMs = 1000;

// Where the only tray there can be is a StatusNotifierItem host.
bool OnWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

TCoolTrayIcon::TCoolTrayIcon(QWidget* owner)
    : QObject(owner), owner_(owner), balloonTimer_(new QTimer(this))
{
    balloonTimer_->setSingleShot(true);
    // Its time is over wherever it shows: a notification service that keeps
    // notifications until they are closed (GNOME Shell) gets told.
    connect(balloonTimer_, &QTimer::timeout, this, &TCoolTrayIcon::HideBalloonHint);
    ListenForTrays();
    if (owner_)
        owner_->installEventFilter(this);
    // Until SetIcon, the program's own icon; Qt shows nothing without one.
    icon_ = QApplication::windowIcon();
    // Qt settles on its tray path, for the whole process, when the first
    // icon is made. On Wayland that path can only be D-Bus: wait for a
    // StatusNotifierItem host there rather than settle on none.
    if (!OnWayland() || StatusNotifierHostRegistered())
        MakeIcon();
    SetIconVisible(true);
}

TCoolTrayIcon::~TCoolTrayIcon()
{
    if (rootMessages_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(rootMessages_.get());
    EndBalloon();
    if (tray_)
        tray_->hide();
}

void TCoolTrayIcon::EndBalloon()
{
    ending_ = true;
    // A notification on its way is closed once its id comes back; a service
    // that does not answer in time is not waited for longer.
    QElapsedTimer waited;
    waited.start();
    while (pendingNotify_ && !pendingNotify_->isFinished() && waited.elapsed() < EndCallMs)
        QThread::msleep(5);
    if (pendingNotify_ && pendingNotify_->isFinished())
        pendingNotify_->waitForFinished();  // delivers its answer now
    HideBalloonHint();
}

void TCoolTrayIcon::MakeIcon()
{
    statusNotifier_ = StatusNotifierHostRegistered();
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &TCoolTrayIcon::Activated);
    tray_->setIcon(icon_);
    // Before the icon shows: the host reads the item's menu when it registers.
    SetStatusNotifierMenu(statusNotifierMenu_);
}

void TCoolTrayIcon::SetIcon(const QIcon& icon)
{
    icon_ = icon;
    if (tray_)
        tray_->setIcon(icon);
    SetIconVisible(iconVisible_);
}

void TCoolTrayIcon::SetIconVisible(bool visible)
{
    iconVisible_ = visible;
    if (tray_)
        tray_->setVisible(visible && !icon_.isNull());
    waitingForTray_ = iconVisible_ && !TrayAvailable();
}

void TCoolTrayIcon::ListenForTrays()
{
    // An XEmbed tray announces itself on the root window (ClientMessages).
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Looked at once the X event is handled, not from inside its dispatch.
        rootMessages_ = std::make_unique<ClientMessages>(
            [this] { QMetaObject::invokeMethod(this, &TCoolTrayIcon::TrayMayHaveCome, Qt::QueuedConnection); });
        app->installNativeEventFilter(rootMessages_.get());
    }
    // A StatusNotifierItem host comes with the watcher's name on the bus,
    // or registers with a watcher that is there already.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto* watcher = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &TCoolTrayIcon::TrayMayHaveCome);
    bus.connect(WatcherService, QStringLiteral("/StatusNotifierWatcher"), WatcherService,
                QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(TrayMayHaveCome()));
}

void TCoolTrayIcon::TrayMayHaveCome()
{
    if (!waitingForTray_ || !iconVisible_)
        return;
    if (!tray_) {
        if (StatusNotifierHostRegistered()) {
            MakeIcon();
            SetIconVisible(true);
        }
        return;
    }
    if (!TrayAvailable())
        return;
    waitingForTray_ = false;
    // Shown again, the icon is put into the tray that is there now.
    tray_->hide();
    tray_->setVisible(!icon_.isNull());
}

void TCoolTrayIcon::HideMainForm()
{
    if (!owner_)
        return;
    if (TrayAvailable()) {
        owner_->hide();
        return;
    }
    // Nowhere to come back from: keep the window on the taskbar, and wait
    // for a tray again (one that went away since).
    owner_->showMinimized();
    if (iconVisible_)
        waitingForTray_ = true;
}

void TCoolTrayIcon::SetStatusNotifierMenu(QMenu* menu)
{
    statusNotifierMenu_ = menu;
    // On an XEmbed tray Qt would open a menu set here by itself, before the
    // press handler could choose one.
    if (tray_ && statusNotifier_)
        tray_->setContextMenu(menu);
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
    PopupMenu->popup(MenuPosition());
    PopupMenu->activateWindow();
}

QPoint TCoolTrayIcon::MenuPosition() const
{
    // A tray may forward a press of its own making (GNOME Shell's, for one)
    // while the pointer is elsewhere: the menu then opens at the icon.
    const QPoint pointer = QCursor::pos();
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    if (icon.isEmpty() || icon.contains(pointer) || !QGuiApplication::screenAt(icon.center()))
        return pointer;
    return icon.bottomLeft();
}

// Qt's D-Bus tray is in use exactly when a StatusNotifierItem host is registered.
bool TCoolTrayIcon::StatusNotifierHostRegistered() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                      QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asked again while the icon waits for a tray: a watcher that hangs
    // must not hold the program up for long.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void TCoolTrayIcon::ShowBalloonHint(const QString& title, const QString& text, TBalloonHintIcon icon,
                                    int timeoutSeconds)
{
    // The notification up now is replaced by the new one, not closed.
    const unsigned replaces = balloonShown_ && !balloonByQt_ ? std::exchange(notificationId_, 0) : 0;
    HideBalloonHint();
    last_ = {title, text, icon, timeoutSeconds};
    balloonShown_ = true;
    ++balloonSerial_;
    const int ms = std::clamp(timeoutSeconds, 0, INT_MAX / 1000) * 1000;
    balloonTimer_->start(ms);
    balloonByQt_ = tray_ && !statusNotifier_ && TrayAvailable() && tray_->isVisible();
    if (!balloonByQt_) {
        Notify(title, text, icon, ms, replaces);
        return;
    }
    if (replaces != 0)
        CloseNotification(replaces);
    static const QSystemTrayIcon::MessageIcon qtIcons[] = {QSystemTrayIcon::NoIcon, QSystemTrayIcon::Information,
                                                          QSystemTrayIcon::Warning, QSystemTrayIcon::Critical};
    tray_->showMessage(title, text, qtIcons[icon], ms);
}

void TCoolTrayIcon::Notify(const QString& title, const QString& text, TBalloonHintIcon icon, int ms, unsigned replaces)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    static const char* const names[] = {"", "dialog-information", "dialog-warning", "dialog-error"};
    QDBusMessage call = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath, NotificationsService,
                                                       QStringLiteral("Notify"));
    call << Application->Title << replaces << QString::fromLatin1(names[icon]) << title << text << QStringList()
         << QVariantMap() << ms;
    // Not waited for: a service that is slow to start must not hold up the
    // port and the link.
    auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    pendingNotify_ = watch;
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, serial = balloonSerial_](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<unsigned> reply = *w;
        if (reply.isError())
            return;
        if (balloonShown_ && serial == balloonSerial_)
            notificationId_ = reply.value();
        else
            CloseNotification(reply.value());  // hidden or replaced meanwhile
    });
}

void TCoolTrayIcon::CloseNotification(unsigned id)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath,
                                                             NotificationsService, QStringLiteral("CloseNotification"))
                              << id;
    // At the end the close must leave before the program does.
    if (ending_)
        QDBusConnection::sessionBus().call(call, QDBus::Block, EndCallMs);
    else
        QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

void TCoolTrayIcon::HideBalloonHint()
{
    balloonTimer_->stop();
    if (!balloonShown_)
        return;
    balloonShown_ = false;
    if (notificationId_ != 0) {
        CloseNotification(notificationId_);
        notificationId_ = 0;
    }
    // An empty balloon withdraws the one Qt shows on an XEmbed tray. A
    // notification still on its way is closed when its id comes back.
    if (balloonByQt_ && tray_)
        tray_->showMessage(QString(), QString());
}

bool TCoolTrayIcon::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == owner_ && event->type() == QEvent::WindowStateChange && MinimizeToTray
        && owner_->isMinimized() && TrayAvailable()) {
        // Hide after the state change has been handled: hiding the window takes
        // its taskbar entry with it.
        QTimer::singleShot(0, owner_, [w = owner_] {
            if (w->isMinimized())
                w->hide();
        });
    }
    return QObject::eventFilter(watched, event);
}

#include "ui/FormLayout.h"

#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWindow>

QFont FormFont()
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    return f;
}

QGroupBox* MakeGroup(QWidget* parent, const QString& caption, int x, int y, int width, int height)
{
    auto* g = Place(new QGroupBox(caption, parent), x, y, width, height);
    QFont bold = parent->font();
    bold.setBold(true);
    g->setFont(bold);
    return g;
}

QLabel* MakeLabel(QWidget* group, const QString& text, int x, int y)
{
    auto* l = InGroup(new QLabel(text, group), x, y, 0, 0);
    l->adjustSize();
    return l;
}

void CentreOnScreen(QWidget* window)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
}

namespace {

// Centres its window at the first showing, then removes itself.
class TFirstShowing : public QObject {
public:
    explicit TFirstShowing(QWidget* window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The program's own show comes before the window is mapped, so the
        // window appears in its place at once.
        if (event->type() == QEvent::Show && !event->spontaneous()) {
            CentreOnScreen(static_cast<QWidget*>(watched));
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

// Puts its window back to normal each time something maximizes it.
class TUnmaximized : public QObject {
public:
    explicit TUnmaximized(QWidget* window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* w = static_cast<QWidget*>(watched);
        // After the change has been handled: a state set inside it would be overridden.
        if (event->type() == QEvent::WindowStateChange && w->isMaximized())
            QTimer::singleShot(0, w, [w] {
                if (w->isMaximized())
                    w->setWindowState(w->windowState() & ~Qt::WindowMaximized);
            });
        return false;
    }
};

// Brings a modal window forward; `watched` is the window itself (its
// minimize) or the window it blocks (its activation).
class TInReach : public QObject {
public:
    TInReach(QWidget* modal, std::function<void()> showAgain)
        : QObject(modal), modal_(modal), showAgain_(std::move(showAgain))
    {
        modal->installEventFilter(this);
        if (QWidget* parent = modal->parentWidget())
            parent->window()->installEventFilter(this);
        // Long enough for the compositor to answer an activation it grants,
        // even on a loaded machine; short enough that the user sees the
        // dialog come back as the answer to the press.
        unanswered_.setSingleShot(true);
        unanswered_.setInterval(400);
        connect(&unanswered_, &QTimer::timeout, this, [this] { ShowAgainIfStillAway(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool minimized = watched == modal_ && event->type() == QEvent::WindowStateChange
                               && modal_->isMinimized();
        const bool blockedActive = watched != modal_ && event->type() == QEvent::WindowActivate
                                   && modal_->isVisible() && modal_->isModal();
        // After the change has been handled, as for the maximize above.
        if (minimized || blockedActive)
            QTimer::singleShot(0, this, [this] { BringForward(); });
        return false;
    }

private:
    void BringForward()
    {
        if (!modal_->isVisible())
            return;
        if (modal_->isMinimized())
            modal_->setWindowState(modal_->windowState() & ~Qt::WindowMinimized);
        modal_->raise();
        modal_->activateWindow();
        // Elsewhere the window system does as asked, or minimizes nothing.
        if (QGuiApplication::platformName() == QLatin1String("wayland"))
            unanswered_.start();
    }

    void ShowAgainIfStillAway()
    {
        // The user went to another program: the dialog waits for the
        // press that brings them back.
        QWidget* blocked = modal_->parentWidget() ? modal_->parentWidget()->window() : nullptr;
        if (!modal_->isVisible() || !blocked)
            return;
        // Qt may count the modal dialog active while the compositor's focus
        // is on the window it blocks: the focus window tells which it is.
        const QWindow* focus = QGuiApplication::focusWindow();
        const bool blockedHasFocus = focus && focus == blocked->windowHandle();
        if (blockedHasFocus || (!modal_->isActiveWindow() && blocked->isActiveWindow()))
            showAgain_();
    }

    QWidget* modal_;
    std::function<void()> showAgain_;
    QTimer unanswered_;
};

}  // namespace

void KeepModalInReach(QWidget* modal, std::function<void()> showAgain)
{
    new TInReach(modal, std::move(showAgain));
}

void CentreOnFirstShowing(QWidget* window)
{
    new TFirstShowing(window);
}

void KeepUnmaximized(QWidget* window)
{
    new TUnmaximized(window);
}

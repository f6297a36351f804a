#include "ui/FormLayout.h"

#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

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
    TInReach(QWidget* modal) : QObject(modal), modal_(modal)
    {
        modal->installEventFilter(this);
        if (QWidget* parent = modal->parentWidget())
            parent->window()->installEventFilter(this);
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
            QTimer::singleShot(0, modal_, [m = modal_] {
                if (!m->isVisible())
                    return;
                if (m->isMinimized())
                    m->setWindowState(m->windowState() & ~Qt::WindowMinimized);
                m->raise();
                m->activateWindow();
            });
        return false;
    }

private:
    QWidget* modal_;
};

}  // namespace

void KeepModalInReach(QWidget* modal)
{
    new TInReach(modal);
}

void CentreOnFirstShowing(QWidget* window)
{
    new TFirstShowing(window);
}

void KeepUnmaximized(QWidget* window)
{
    new TUnmaximized(window);
}

/*
 * Draws a TTrafficLog as a scrolling list of coloured lines with a line-range selection made by
 * mouse or keys, copying to the clipboard and a screen-reader view of the rows on screen. The
 * position is top_, an absolute log line, while the vertical scroll bar holds top_ minus the log's
 * first line; settingBars_ keeps the bar's own change signal from writing back while
 * UpdateScrollBars sets it. Refresh is where the log's growth is taken in: a new generation drops
 * the selection and returns to following the end, and a repaint happens only when the log's change
 * count moved. The selection is anchor_ and cursor_ as absolute log lines, with -1 meaning none.
 * Accessible rows are slots, positions on screen rather than log lines, registered on first
 * request and freed in the destructor.
 */
#include "ui/TrafficView.h"

#include <QAccessibleWidget>
#include <QAction>
#include <QKeyEvent>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <algorithm>

namespace {

// Left padding in pixels, counted twice in the horizontal scroll range.
constexpr int Margin = 4;
// The widest line of each view, in characters.
constexpr int HexChars = 24 + 3 * TTrafficLog::HexPerLine + 1 + TTrafficLog::HexPerLine;
// Only sizes the horizontal scroll range of the text view: 24 characters plus four for each of
// TextPerLine.
constexpr int TextChars = 24 + 4 * TTrafficLog::TextPerLine;

// Event, and any value not listed, falls through to grey.
QColor KindColour(TTrafficLog::TKind kind)
{
    switch (kind) {
    case TTrafficLog::TKind::Tx:
        return QColor(0x15, 0x4a, 0xc8);  // blue
    case TTrafficLog::TKind::Rx:
        return QColor(0xb3, 0x47, 0x00);  // orange-brown
    case TTrafficLog::TKind::Event:
        break;
    }
    return QColor(0x50, 0x50, 0x50);
}

// One line on screen as a screen reader sees it: its text, whatever line
// is there at the moment.
class TLineAccessible : public QAccessibleInterface {
public:
    // A slot is a row position on screen, so the text and rectangle follow whatever line is
    // scrolled there.
    TLineAccessible(TTrafficView* view, int slot) : view_(view), slot_(slot) {}
    // The QPointer turns null when the view is destroyed, which makes every query below answer
    // empty.
    bool isValid() const override { return view_; }
    // The row has no QObject of its own; it exists only as this interface.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        // Only the Name is given; a slot past the lines shown gets an empty string from SlotText.
        return t == QAccessible::Name && view_ ? view_->SlotText(slot_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!view_)
            return {};
        const QRect r = view_->SlotRect(slot_);
        // SlotRect is in viewport coordinates, so its corner is mapped to the screen as
        // accessibility expects.
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.selectable = true;
        s.readOnly = true;
        s.selected = view_ && view_->SlotSelected(slot_);
        return s;
    }

private:
    QPointer<TTrafficView> view_;
    int slot_;
};

class TTrafficViewAccessible : public QAccessibleWidget {
public:
    explicit TTrafficViewAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::List) {}
    int childCount() const override { return view()->SlotCount(); }
    QAccessibleInterface* child(int index) const override
    {
        // An index beyond the rows now shown gives nullptr even when its slot was registered
        // earlier.
        return index >= 0 && index < childCount() ? view()->SlotAccessible(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override { return view()->SlotOf(child); }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }

private:
    TTrafficView* view() const { return static_cast<TTrafficView*>(widget()); }
};

QAccessibleInterface* ViewFactory(const QString& className, QObject* object)
{
    // Qt passes the object's class name; any other class leaves the choice to the other factories.
    if (className == QLatin1String("TTrafficView") && object && object->isWidgetType())
        return new TTrafficViewAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

TTrafficView::TTrafficView(const TTrafficLog* log, QWidget* parent) : QAbstractScrollArea(parent), log_(log)
{
    // The static initialiser runs once, so the factory is installed on the first view only,
    // however many are made.
    static const bool factory = (QAccessible::installFactory(ViewFactory), true);
    (void)factory;
    // The system's fixed-width font at 12 pixels; LineHeight and the horizontal range are measured
    // with it.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    setFont(mono);
    viewport()->setAutoFillBackground(true);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);

    copy_ = new QAction(QStringLiteral("&Copy"), this);
    copy_->setShortcut(QKeySequence::Copy);
    // The shortcut acts only while the focus is in the view, so the other windows' Copy is left
    // alone.
    copy_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(copy_, &QAction::triggered, this, [this] { Copy(); });
    selectAll_ = new QAction(QStringLiteral("Select &All"), this);
    selectAll_->setShortcut(QKeySequence::SelectAll);
    selectAll_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(selectAll_, &QAction::triggered, this, [this] { SelectAll(); });
    addAction(copy_);
    addAction(selectAll_);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Set while UpdateScrollBars moves the bar, so that its own setting is not taken as a user
        // scroll.
        if (settingBars_)
            return;
        top_ = log_->FirstLine() + value;
        // Following is on only at the bottom of the range, where Refresh then keeps new lines in
        // view.
        follow_ = value == verticalScrollBar()->maximum();
    });
}

TTrafficView::~TTrafficView()
{
    // Each slot interface registered by SlotAccessible is deleted through its id.
    for (const QAccessible::Id id : slots_)
        QAccessible::deleteAccessibleInterface(id);
}

// At least 1, as RowsShown and LineAt divide by it.
int TTrafficView::LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

// At least one row, even when the viewport is shorter than a line.
int TTrafficView::RowsShown() const { return std::max(1, viewport()->height() / LineHeight()); }

qint64 TTrafficView::LineAt(int y) const
{
    // Rounds toward minus infinity above the viewport: with a height of 15, y = -1 and y = -15
    // give top_ - 1 and y = -16 gives top_ - 2, where plain division would give top_; the result
    // is then clamped into the log, or to FirstLine when it is empty.
    const qint64 line = top_ + (y < 0 ? -1 - (-y - 1) / LineHeight() : y / LineHeight());
    return std::clamp(line, log_->FirstLine(), std::max(log_->FirstLine(), log_->EndLine() - 1));
}

void TTrafficView::Refresh()
{
    // A new generation drops the selection and goes back to following the end.
    if (log_->Generation() != generation_) {
        generation_ = log_->Generation();
        anchor_ = cursor_ = -1;
        follow_ = true;
    }
    const qint64 first = log_->FirstLine(), end = log_->EndLine();
    // Example: first 100, end 150, 20 rows give 130; a log shorter than the screen gives first.
    const qint64 lastTop = std::max(first, end - RowsShown());
    top_ = follow_ ? lastTop : std::clamp(top_, first, lastTop);
    UpdateScrollBars();
    // The bars are set on every call, but the viewport repaints only when the log's change count
    // moved.
    if (log_->Changes() != shownChanges_) {
        shownChanges_ = log_->Changes();
        viewport()->update();
    }
}

void TTrafficView::UpdateScrollBars()
{
    const qint64 first = log_->FirstLine();
    // Counts the tops above the first one; the bar is int, so the range is capped at INT_MAX.
    const qint64 range = std::max<qint64>(0, log_->EndLine() - first - RowsShown());
    settingBars_ = true;
    QScrollBar* v = verticalScrollBar();
    v->setRange(0, int(std::min<qint64>(range, INT_MAX)));
    v->setPageStep(RowsShown());
    v->setValue(int(top_ - first));
    const int chars = log_->View() == TTrafficLog::TView::Hex ? HexChars : TextChars;
    QScrollBar* h = horizontalScrollBar();
    // Example: 80 characters of 7 pixels plus 8 of margin in a 500-pixel viewport give a range of
    // 68; never below 0.
    h->setRange(0, std::max(0, chars * fontMetrics().horizontalAdvance(QLatin1Char('0')) + 2 * Margin
                                   - viewport()->width()));
    h->setPageStep(viewport()->width());
    settingBars_ = false;
}

void TTrafficView::scrollContentsBy(int, int)
{
    // The deltas are ignored: painting reads top_ and the horizontal bar directly.
    viewport()->update();
}

void TTrafficView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The number of rows depends on the height, so the top and the bars are worked out again.
    Refresh();
}

void TTrafficView::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    const int h = LineHeight();
    const int x = Margin - horizontalScrollBar()->value();
    const int ascent = fontMetrics().ascent();
    // Normalised, so the selection reads the same whichever way it was dragged.
    const qint64 lo = std::min(anchor_, cursor_), hi = std::max(anchor_, cursor_);
    const qint64 end = log_->EndLine();
    // One row more than fits, so a partly visible line at the bottom is drawn too.
    const int rows = viewport()->height() / h + 1;
    for (int r = 0; r < rows && top_ + r < end; ++r) {
        const qint64 line = top_ + r;
        const bool selected = anchor_ >= 0 && line >= lo && line <= hi;
        if (selected) {
            p.fillRect(QRect(0, r * h, viewport()->width(), h), palette().highlight());
            p.setPen(palette().highlightedText().color());
        } else {
            p.setPen(KindColour(log_->LineKind(line)));
        }
        // Text is drawn from its baseline, one ascent below the row's top.
        p.drawText(x, r * h + ascent, log_->LineText(line));
    }
}

void TTrafficView::mousePressEvent(QMouseEvent* event)
{
    // Other buttons, and any click on an empty log, get the default handling and make no
    // selection.
    if (event->button() != Qt::LeftButton || log_->EndLine() == log_->FirstLine())
        return QAbstractScrollArea::mousePressEvent(event);
    const qint64 line = LineAt(int(event->position().y()));
    // Shift extends from the existing anchor; a plain click starts a one-line selection.
    if (!(event->modifiers() & Qt::ShiftModifier) || anchor_ < 0)
        anchor_ = line;
    cursor_ = line;
    viewport()->update();
}

void TTrafficView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || anchor_ < 0)
        return;
    const int y = int(event->position().y());
    // Dragging past an edge scrolls one line per move event, which moves top_ through the bar's
    // signal before LineAt reads it.
    if (y < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (y >= viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    cursor_ = LineAt(y);
    viewport()->update();
}

void TTrafficView::SelectAll()
{
    if (log_->EndLine() == log_->FirstLine())
        return;
    anchor_ = log_->FirstLine();
    cursor_ = log_->EndLine() - 1;
    viewport()->update();
}

QString TTrafficView::SelectedText() const
{
    if (anchor_ < 0)
        return QString();
    const qint64 hi = std::max(anchor_, cursor_);
    return log_->Text(std::max(std::min(anchor_, cursor_), hi - MaxCopyLines + 1), hi);
}

void TTrafficView::Copy()
{
    const QString text = SelectedText();
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(text);
    // Clamped to the log's present bounds, so the count leaves out lines that are no longer held.
    const qint64 lo = std::max(std::min(anchor_, cursor_), log_->FirstLine());
    const qint64 hi = std::min(std::max(anchor_, cursor_), log_->EndLine() - 1);
    // Sends the number of lines copied and the number selected, so a receiver can tell the copy
    // was cut short.
    emit Copied(std::min(hi - lo + 1, MaxCopyLines), hi - lo + 1);
}

void TTrafficView::MoveCursor(qint64 line, bool extend)
{
    const qint64 first = log_->FirstLine(), end = log_->EndLine();
    if (end == first)
        return;
    // Any target, including one far outside the log, lands on a held line.
    line = std::clamp(line, first, end - 1);
    if (!extend || anchor_ < 0)
        anchor_ = line;
    cursor_ = line;
    const qint64 rows = RowsShown();
    // Scrolls just enough to bring the cursor into view, at the top or the bottom edge.
    if (line < top_)
        top_ = line;
    else if (line >= top_ + rows)
        top_ = line - rows + 1;
    const qint64 lastTop = std::max(first, end - rows);
    top_ = std::clamp(top_, first, lastTop);
    // Moving to the last screenful turns following back on; anywhere else turns it off.
    follow_ = top_ == lastTop;
    UpdateScrollBars();
    viewport()->update();
}

void TTrafficView::keyPressEvent(QKeyEvent* event)
{
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    // Without a selection the keys start from the top line on screen.
    const qint64 at = cursor_ >= 0 ? cursor_ : top_;
    // One row less than the screen, so a line stays in view across the jump; at least 1.
    const qint64 page = std::max(1, RowsShown() - 1);
    switch (event->key()) {
    case Qt::Key_Up:
        // With no cursor yet, the first Up or Down selects the top line itself rather than moving
        // from it.
        MoveCursor(cursor_ >= 0 ? at - 1 : at, extend);
        break;
    case Qt::Key_Down:
        MoveCursor(cursor_ >= 0 ? at + 1 : at, extend);
        break;
    case Qt::Key_PageUp:
        MoveCursor(at - page, extend);
        break;
    case Qt::Key_PageDown:
        MoveCursor(at + page, extend);
        break;
    case Qt::Key_Home:
        MoveCursor(log_->FirstLine(), extend);
        break;
    case Qt::Key_End:
        // On an empty log this is EndLine() - 1, and MoveCursor returns without change.
        MoveCursor(log_->EndLine() - 1, extend);
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // Accepted, so that handled keys do not go on to the parent.
    event->accept();
}

int TTrafficView::SlotCount() const
{
    // Only rows holding a line count: fewer near the end of the log, and 0 when top_ is at or past
    // it.
    return int(std::clamp<qint64>(log_->EndLine() - top_, 0, RowsShown()));
}

QString TTrafficView::SlotText(int slot) const
{
    return slot < SlotCount() ? log_->LineText(top_ + slot) : QString();
}

QRect TTrafficView::SlotRect(int slot) const
{
    // The same rectangle is given whether or not a line is there.
    return QRect(0, slot * LineHeight(), viewport()->width(), LineHeight());
}

bool TTrafficView::SlotSelected(int slot) const
{
    const qint64 line = top_ + slot;
    // No selection while anchor_ is -1; otherwise the slot's line is tested against the normalised
    // range.
    return anchor_ >= 0 && line >= std::min(anchor_, cursor_) && line <= std::max(anchor_, cursor_);
}

QAccessibleInterface* TTrafficView::SlotAccessible(int slot)
{
    // Grows the list up to the slot asked for, each new interface bound to its own index; ids are
    // kept until the destructor.
    while (int(slots_.size()) <= slot)
        slots_.push_back(QAccessible::registerAccessibleInterface(new TLineAccessible(this, int(slots_.size()))));
    return QAccessible::accessibleInterface(slots_[size_t(slot)]);
}

int TTrafficView::SlotOf(const QAccessibleInterface* item) const
{
    // Linear search; an interface not made by this view gives -1.
    for (size_t i = 0; i < slots_.size(); ++i)
        if (QAccessible::accessibleInterface(slots_[i]) == item)
            return int(i);
    return -1;
}

#pragma once
// The traffic monitor's rows: draws only the lines on screen, straight from
// the recorder, so that however many lines it holds a refresh costs the
// same. Lines keep the recorder's numbers; the view follows the newest while
// scrolled to the bottom and stays put otherwise. Lines are selected as in
// any list: the mouse (Shift extends), the arrows, Page Up and Down, Home
// and End (with Ctrl the same; Shift extends), or Ctrl+A. Ctrl+C or the
// context menu copies them in the full form (each with its time and
// direction), the newest MaxCopyLines of them at most: Copied() says how
// many. Screen readers see the lines on screen as a list of items named by
// their text.

#include "bridge/TrafficLog.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <vector>

class QAction;

class TTrafficView : public QAbstractScrollArea {
    Q_OBJECT
public:
    TTrafficView(const TTrafficLog* log, QWidget* parent);
    ~TTrafficView() override;

    // Takes what the recorder has now: new lines, lines gone, a new numbering.
    void Refresh();
    // The selected lines as text (one "\n" after each); empty when none.
    QString SelectedText() const;
    QAction* CopyAction() const { return copy_; }
    // About 1 MB of text: more would hold up the relay while it is made,
    // and the clipboard would keep it.
    static constexpr qint64 MaxCopyLines = 10000;
    // The selection, -1 when none; the cursor is the end that moves.
    qint64 SelectionAnchor() const { return anchor_; }
    qint64 SelectionCursor() const { return cursor_; }

    // Lines on screen, for the accessibility interface.
    int SlotCount() const;
    QString SlotText(int slot) const;
    QRect SlotRect(int slot) const;  // in the viewport's coordinates
    bool SlotSelected(int slot) const;
    QAccessibleInterface* SlotAccessible(int slot);
    int SlotOf(const QAccessibleInterface* item) const;

signals:
    // After a copy: the lines put on the clipboard, of the lines selected.
    void Copied(qint64 copied, qint64 selected);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int LineHeight() const;
    int RowsShown() const;  // whole lines that fit
    qint64 LineAt(int y) const;
    void UpdateScrollBars();
    void SelectAll();
    void Copy();
    // Moves the cursor to `line` (within the lines kept), the anchor with
    // it unless `extend`, and scrolls it into sight.
    void MoveCursor(qint64 line, bool extend);

    const TTrafficLog* log_;
    QAction* copy_;
    QAction* selectAll_;
    quint64 generation_ = ~quint64(0);
    qint64 top_ = 0;  // the line at the top
    quint64 shownChanges_ = ~quint64(0);
    bool follow_ = true;
    bool settingBars_ = false;
    qint64 anchor_ = -1, cursor_ = -1;  // the selection, -1 when none
    std::vector<QAccessible::Id> slots_;
};

#pragma once
// The traffic monitor's rows: draws only the lines on screen, straight from
// the recorder, so that however many lines it holds a refresh costs the
// same. Lines keep the recorder's numbers; the view follows the newest while
// scrolled to the bottom and stays put otherwise. Lines can be selected
// with the mouse (Shift extends) or Ctrl+A, and copied with Ctrl+C or the
// context menu, as they show. Screen readers see the lines on screen as a
// list of items named by their text.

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

    // Lines on screen, for the accessibility interface.
    int SlotCount() const;
    QString SlotText(int slot) const;
    QRect SlotRect(int slot) const;  // in the viewport's coordinates
    bool SlotSelected(int slot) const;
    QAccessibleInterface* SlotAccessible(int slot);
    int SlotOf(const QAccessibleInterface* item) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int LineHeight() const;
    int RowsShown() const;  // whole lines that fit
    qint64 LineAt(int y) const;
    void UpdateScrollBars();
    void SelectAll();

    const TTrafficLog* log_;
    QAction* copy_;
    QAction* selectAll_;
    quint64 generation_ = ~quint64(0);
    qint64 top_ = 0;  // the line at the top
    qint64 shownFirst_ = -1, shownEnd_ = -1;
    bool follow_ = true;
    bool settingBars_ = false;
    qint64 anchor_ = -1, cursor_ = -1;  // the selection, -1 when none
    std::vector<QAccessible::Id> slots_;
};

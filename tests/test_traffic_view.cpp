// The monitor's list of lines: it follows the newest while at the bottom
// and stays put when scrolled up, lines are picked with the mouse or the
// keys as in any list, and copied with their time and direction, within a
// bound.
#include "bridge/TrafficLog.h"
#include "ui/TrafficView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

void Press(TTrafficView& view, int line, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    // A press at x 10 and two pixels below the top of slot line lands inside that slot, at any
    // font size.
    const QPointF at(10, line * view.fontMetrics().lineSpacing() + 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, view.viewport()->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, mods);
    QApplication::sendEvent(view.viewport(), &press);
}

}  // namespace

TEST(TrafficView, FollowsTheNewestAndCopiesTheLinesPicked)
{
    TTrafficLog log;
    log.Start();
    for (int i = 0; i < 200; ++i)
        log.Tx(QByteArray::number(i));
    TTrafficView view(&log, nullptr);
    view.resize(600, 200);
    view.show();
    view.Refresh();
    // The number of slots on screen depends on the 200-pixel height and the font, so the test only
    // needs more than two.
    const int shown = view.SlotCount();
    ASSERT_GT(shown, 2);
    // After Refresh, the view is at the bottom, so the last slot shows the newest row, "199".
    EXPECT_TRUE(view.SlotText(shown - 1).endsWith(QLatin1String("199")));
    log.Rx(QByteArray("new"));
    view.Refresh();
    EXPECT_TRUE(view.SlotText(view.SlotCount() - 1).endsWith(QLatin1String("new")));

    // Scrolled up, it stays on the same lines while more come.
    view.verticalScrollBar()->setValue(10);
    const QString top = view.SlotText(0);
    log.Tx(QByteArray("more"));
    view.Refresh();
    EXPECT_EQ(view.SlotText(0), top);

    // The second and the fourth line on screen, and those between.
    Press(view, 1);
    // A shift press extends from the anchor at slot 1 to slot 3, which selects slot 2 between them
    // and leaves slot 0 out.
    Press(view, 3, Qt::ShiftModifier);
    EXPECT_TRUE(view.SlotSelected(2));
    EXPECT_FALSE(view.SlotSelected(0));
    view.CopyAction()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), log.Text(view.SelectionAnchor(), view.SelectionCursor()));
    // The copy is Text from anchor to cursor inclusive, so three lines give three newlines.
    EXPECT_EQ(log.Text(view.SelectionAnchor(), view.SelectionCursor()).count(QLatin1Char('\n')), 3);
}

namespace {

void Key(TTrafficView& view, int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(&view, &press);
}

}  // namespace

TEST(TrafficView, KeysSelectAndMoveAsInAnyList)
{
    TTrafficLog log;
    log.Start();
    for (int i = 0; i < 100; ++i)
        log.Tx(QByteArray::number(i));
    TTrafficView view(&log, nullptr);
    view.resize(600, 200);
    view.show();
    view.Refresh();
    const qint64 last = log.EndLine() - 1;
    struct Step {
        int key;
        Qt::KeyboardModifiers mods;
        qint64 anchor, cursor;
        bool topShown;  // line 0 on screen
    };
    // A page moves by the visible slots less one, so one line stays on screen across the move.
    const qint64 page = view.SlotCount() - 1;
    for (const Step& s : {
             Step{Qt::Key_Home, Qt::ControlModifier, 0, 0, true},
             Step{Qt::Key_Down, Qt::ShiftModifier, 0, 1, true},
             Step{Qt::Key_Down, Qt::ShiftModifier, 0, 2, true},
             Step{Qt::Key_Up, Qt::NoModifier, 1, 1, true},
             Step{Qt::Key_PageDown, Qt::ShiftModifier, 1, 1 + page, false},
             Step{Qt::Key_PageDown, Qt::NoModifier, 1 + 2 * page, 1 + 2 * page, false},
             Step{Qt::Key_End, Qt::ShiftModifier, 1 + 2 * page, last, false},
             Step{Qt::Key_Up, Qt::ShiftModifier, 1 + 2 * page, last - 1, false},
             Step{Qt::Key_End, Qt::ControlModifier, last, last, false},
             Step{Qt::Key_Home, Qt::ShiftModifier, last, 0, true},
             Step{Qt::Key_Up, Qt::NoModifier, 0, 0, true},
         }) {
        Key(view, s.key, s.mods);
        SCOPED_TRACE(s.key);
        EXPECT_EQ(view.SelectionAnchor(), s.anchor);
        EXPECT_EQ(view.SelectionCursor(), s.cursor);
        EXPECT_EQ(view.SlotText(0) == log.LineText(0), s.topShown);
    }
    // At the end it follows the newest again.
    Key(view, Qt::Key_End);
    log.Rx(QByteArray("new"));
    view.Refresh();
    EXPECT_TRUE(view.SlotText(view.SlotCount() - 1).endsWith(QLatin1String("new")));
}

TEST(TrafficView, CopiesTheNewestLinesOfALargeSelectionAndSaysSo)
{
    TTrafficLog log;
    log.Start();
    // One Rx row of (MaxCopyLines + 50) full lines, so selecting everything exceeds the copy bound
    // by 50.
    log.Rx(QByteArray((TTrafficView::MaxCopyLines + 50) * TTrafficLog::HexPerLine, 'z'));
    TTrafficView view(&log, nullptr);
    view.resize(600, 200);
    view.Refresh();
    qint64 copied = -1, selected = -1;
    QObject::connect(&view, &TTrafficView::Copied, [&](qint64 c, qint64 s) {
        copied = c;
        selected = s;
    });
    Key(view, Qt::Key_Home, Qt::ControlModifier);
    Key(view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    view.CopyAction()->trigger();
    // Copied reports how many lines went to the clipboard and how many were selected.
    EXPECT_EQ(copied, TTrafficView::MaxCopyLines);
    EXPECT_EQ(selected, TTrafficView::MaxCopyLines + 50);
    const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), TTrafficView::MaxCopyLines);
    EXPECT_EQ(lines.last(), log.LineText(log.EndLine() - 1, TTrafficLog::TForm::Full));
    EXPECT_TRUE(lines.first().contains(QLatin1String(" RX   +800  7A 7A"))) << lines.first().toStdString();
}

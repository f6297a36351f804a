// The monitor's list of lines: it follows the newest while at the bottom
// and stays put when scrolled up, and lines picked with the mouse are
// copied as they show.
#include "bridge/TrafficLog.h"
#include "ui/TrafficView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

void Press(TTrafficView& view, int line, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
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
    const int shown = view.SlotCount();
    ASSERT_GT(shown, 2);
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
    Press(view, 3, Qt::ShiftModifier);
    EXPECT_TRUE(view.SlotSelected(2));
    EXPECT_FALSE(view.SlotSelected(0));
    view.CopyAction()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(),
              view.SlotText(1) + "\n" + view.SlotText(2) + "\n" + view.SlotText(3) + "\n");
}

// Both windows on a real X display (scripts/with-display), with the fonts
// and the style the program really gets there: every caption has the room
// its text needs.
#include "support/FormFixture.h"

#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Before the test main picks its default: this test needs the X display.
const bool onX = setenv("QT_QPA_PLATFORM", "xcb", 0) == 0;

// One caption: the size its text needs, the part of the control the style
// draws it in, and where in that part it goes.
struct TCaption {
    QWidget* control;
    QString text;
    QSize need;
    QRect room;
    Qt::Alignment align;

    // Where the text is drawn, in the parent's coordinates.
    QRect Drawn() const
    {
        const QRect r = QStyle::alignedRect(Qt::LeftToRight, align, need, room);
        return r.translated(control->pos());
    }
};

// The size of a check box's or button's text as its style draws it: the
// mnemonic's "&" takes no room, nor does a trailing blank.
QSize TextSize(const QWidget* w, QString text)
{
    while (text.endsWith(' '))
        text.chop(1);
    return w->fontMetrics().size(Qt::TextShowMnemonic, text);
}

std::optional<TCaption> CaptionOf(QWidget* w)
{
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        return TCaption{w, box->text(), TextSize(box, box->text()),
                        box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box),
                        Qt::AlignLeft | Qt::AlignVCenter};
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        if (button->autoDefault())
            opt.features |= QStyleOptionButton::AutoDefaultButton;
        return TCaption{w, button->text(), TextSize(button, button->text()),
                        button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button),
                        Qt::AlignCenter};
    }
    // A group box's own claim covers its title with the frame around it; a
    // label's covers its text with frame, indent and margins.
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return TCaption{w, group->title(), group->minimumSizeHint(), group->rect(), Qt::AlignLeft | Qt::AlignTop};
    if (auto* label = qobject_cast<QLabel*>(w))
        return TCaption{w, label->text(), label->sizeHint(), label->rect(), Qt::AlignLeft | Qt::AlignTop};
    return std::nullopt;
}

struct X11Windows : FormFixture {
    void SetUp() override
    {
        ASSERT_TRUE(onX);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        FormFixture::SetUp();
        Start();
        Form1->ShowFirstTime();
        Form2->show();
        ASSERT_TRUE(test::WaitUntil([] { return Form1->isVisible() && Form2->isVisible(); }));
    }
    void TearDown() override
    {
        Form2->hide();
        FormFixture::TearDown();
    }
};

TEST_F(X11Windows, EveryCaptionFitsItsControl)
{
    std::vector<TCaption> captions;
    for (QWidget* window : {static_cast<QWidget*>(Form1), static_cast<QWidget*>(Form2)})
        for (QWidget* w : window->findChildren<QWidget*>())
            if (w->window() == window && w->isVisibleTo(window) && w->parentWidget() != Form1->StatusBar1)
                if (auto c = CaptionOf(w); c && !c->text.isEmpty())
                    captions.push_back(*c);
    // The status panels, each with every text it shows, the port's fastest
    // rate in the opened texts.
    const QString panelTexts[2][5] = {
        {StatusText::PortNone, StatusText::PortCreated, StatusText::PortAttached, StatusText::PortOpened(4000000),
         StatusText::PortDeviceAt(4000000)},
        {StatusText::NetNone, StatusText::NetConnecting, StatusText::NetConnected, StatusText::NetError},
    };
    for (int panel = 0; panel < 2; ++panel)
        for (const QString& text : panelTexts[panel]) {
            if (text.isEmpty())
                continue;
            Form1->StatusBar1->SetPanelText(panel, text);
            captions.push_back(*CaptionOf(Form1->StatusBar1->Panel(panel)));
        }

    for (const TCaption& c : captions) {
        SCOPED_TRACE('"' + c.text.toStdString() + "\" in " + c.control->window()->windowTitle().toStdString());
        EXPECT_LE(c.need.width(), c.room.width());
        EXPECT_LE(c.need.height(), c.room.height());
        // Nothing beside it covers the text, and its parent does not cut it off.
        const QRect drawn = c.Drawn();
        EXPECT_TRUE(c.control->parentWidget()->rect().contains(drawn));
        for (QWidget* sibling : c.control->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (sibling != c.control && !sibling->isWindow() && sibling->isVisibleTo(c.control->window())) {
                EXPECT_FALSE(drawn.intersects(sibling->geometry())) << "under a " << sibling->metaObject()->className();
            }
    }
}

}  // namespace

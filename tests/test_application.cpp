/*
 * Tests the application object's message boxes, its reporting of escaped exceptions and its
 * control of the event loop. Each test builds a fresh TApplication in SetUp and deletes it in
 * TearDown, then writes back the global Application value read when the fixture was constructed.
 * Handlers are scheduled with Post, which runs them through Guard on timers tied to the fixture's
 * context object. RunWithLimit runs the main loop with a cut-off that makes Run return 99 if
 * nothing terminated it. Boxes normally reach the hook set up by the test entry, which records
 * them and answers IDOK; one test removes the hook to drive a real QMessageBox.
 */
#include "platform/Application.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each test gets an application object of its own, so that one test's
// Terminate does not end the next one's loop.
struct ApplicationTest : ::testing::Test {
    // Read when the fixture object is constructed, before SetUp makes a new TApplication, so
    // TearDown can restore the value from before this test.
    TApplication* saved = Application;
    std::unique_ptr<TApplication> app;
    QObject context;  // drops handlers a test left waiting

    void SetUp() override
    {
        test::ClearBoxes();
        app = std::make_unique<TApplication>();
        // The caption that error boxes raised by Guard are expected to carry, checked against each
        // recorded box in EscapedExceptionIsShownAndTheLoopGoesOn.
        app->Title = QStringLiteral("Tolvane");
    }
    void TearDown() override
    {
        // The object is destroyed before the pointer is written back, so whatever its destructor
        // leaves in Application is overwritten.
        app.reset();
        Application = saved;
    }
    // A handler the loop calls, guarded as every handler is.
    void Post(int ms, std::function<void()> f)
    {
        // f is moved into the lambda, and this is captured rather than app, so the lambda reads
        // app when the timer fires, after SetUp has made it.
        QTimer::singleShot(ms, &context, [this, f = std::move(f)] { app->Guard(f); });
    }
    // Ends the loop from outside should a test's own Terminate not do it.
    int RunWithLimit()
    {
        // If no Terminate ends the loop within 10 s, the timer makes Run return 99; every test
        // compares the result with 0, so a missing Terminate shows as a failure instead of a hang.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(10000);
        return app->Run();
    }
};

TEST_F(ApplicationTest, MessageBoxGoesThroughTheHook)
{
    // The recording hook answers IDOK, and MessageBox returns that answer; the flags reach the
    // hook unchanged, MB_OK | MB_ICONWARNING being checked as 0x30.
    EXPECT_EQ(app->MessageBox("Unable to create COM Port!", "Error", MB_OK | MB_ICONWARNING), IDOK);
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Unable to create COM Port!");
    EXPECT_EQ(test::MessageBoxes()[0].caption, "Error");
    EXPECT_EQ(test::MessageBoxes()[0].flags, 0x30u);
}

TEST_F(ApplicationTest, WithoutAHookARealBoxIsShownAndAnswered)
{
    // std::exchange clears the hook and keeps the old one; only EXPECTs follow, so the restore at
    // the end always runs even when a check fails.
    const TApplication::MessageBoxHookFn hook = std::exchange(TApplication::MessageBoxHook, nullptr);
    const struct {
        unsigned flags;
        QMessageBox::Icon icon;
    } cases[] = {{MB_OK | MB_ICONWARNING, QMessageBox::Warning}, {MB_OK | MB_ICONERROR, QMessageBox::Critical}};
    for (const auto& c : cases) {
        QString text, caption;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QList<QAbstractButton*> buttons;
        QTimer poll;
        // MessageBox blocks in the box's own loop, so the box can only be read and closed from a
        // timer that loop keeps firing; polling every 20 ms until the active modal widget is a
        // QMessageBox catches it once shown.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll.stop();
            text = box->text();
            caption = box->windowTitle();
            icon = box->icon();
            buttons = box->buttons();
            // Clicking Ok ends the box's loop, which lets MessageBox return; the test expects IDOK
            // back.
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(20);
        EXPECT_EQ(app->MessageBox("Virtual port is in use and can not be deleted!", "Action unavaliable", c.flags),
                  IDOK);
        EXPECT_EQ(text, "Virtual port is in use and can not be deleted!");
        EXPECT_EQ(caption, "Action unavaliable");
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(buttons.size(), 1);
    }
    TApplication::MessageBoxHook = hook;
    // A real box must not also pass through the recording hook.
    EXPECT_TRUE(test::MessageBoxes().empty());
}

TEST_F(ApplicationTest, ErrorTextEndsWithAFullStopWhenTheLastCharacterSortsAboveIt)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc", "abc."}, {"done.", "done."}, {"Unable!", "Unable!"}, {"x)", "x)"},
        {"a/", "a/."},   {"a-", "a-"},       {"", ""},               {"Port 7", "Port 7."},
    };
    // A full stop is added only when the last character sorts above '.': 'c', '/', '7' and 'ä' do,
    // so "abc", "a/" and "Port 7" gain one; '!', ')' and '-' sort below it and "done." already
    // ends in one, so those stay; the empty string stays empty.
    for (const auto& c : cases)
        EXPECT_EQ(TApplication::ErrorText(c.in), c.out) << '"' << c.in << '"';
    EXPECT_EQ(TApplication::ErrorText(QString::fromUtf8("Fehler ä")), QString::fromUtf8("Fehler ä."));
}

TEST_F(ApplicationTest, EscapedExceptionIsShownAndTheLoopGoesOn)
{
    struct Thrower {
        const char* name;
        std::function<void()> f;
        QString shown;
    };
    // An Exception shows its message, a std::exception its what(), each with a full stop added;
    // anything else thrown shows as "Unknown error.".
    const std::vector<Thrower> throwers = {
        {"ours", [] { throw Exception(QString::fromUtf8("Unable to write to /x/settings.ini")); },
         "Unable to write to /x/settings.ini."},
        {"std", [] { throw std::runtime_error("bad thing"); }, "bad thing."},
        {"unknown", [] { throw 42; }, "Unknown error."},
    };
    int after = 0;
    bool handlerContinued = false;
    // Each thrower runs in its own Guard call; handlerContinued stays false only if every throw
    // leaves its handler before the next line runs.
    for (const Thrower& t : throwers)
        Post(0, [&] {
            t.f();
            handlerContinued = true;
        });
    // Runs after the throwing handlers, proving the loop kept handling events after them.
    Post(50, [&] { ++after; });
    Post(100, [&] { app->Terminate(); });
    EXPECT_EQ(RunWithLimit(), 0);

    EXPECT_FALSE(handlerContinued);
    EXPECT_EQ(after, 1);
    ASSERT_EQ(test::MessageBoxes().size(), throwers.size());
    for (size_t i = 0; i < throwers.size(); ++i) {
        SCOPED_TRACE(throwers[i].name);
        EXPECT_EQ(test::MessageBoxes()[i].text, throwers[i].shown);
        EXPECT_EQ(test::MessageBoxes()[i].caption, "Tolvane");
        EXPECT_EQ(test::MessageBoxes()[i].flags, MB_ICONERROR);
    }
}

// Handlers run by a box's own loop: the error already on screen adds no box,
// another one does, and once the box is closed the same error shows again.
TEST_F(ApplicationTest, AnErrorWhoseBoxIsOpenIsNotShownAgain)
{
    const auto fail = [this](const char* text) { app->Guard([text] { throw Exception(text); }); };
    const TApplication::MessageBoxHookFn hook = TApplication::MessageBoxHook;
    int depth = 0;
    // Records the box and, on the first call only, raises three errors as if the open box's loop
    // ran handlers; depth keeps the nested calls, which reach this hook again, from raising more.
    TApplication::MessageBoxHook = [&](const QString& text, const QString& caption, unsigned flags) {
        hook(text, caption, flags);
        if (++depth == 1) {  // while the first box is open
            fail("Unreachable");
            fail("Unreachable");
            fail("Refused");
        }
        return IDOK;
    };
    fail("Unreachable");
    fail("Unreachable");
    TApplication::MessageBoxHook = hook;
    std::vector<QString> shown;
    for (const auto& box : test::MessageBoxes())
        shown.push_back(box.text);
    // Trace: the first Unreachable opens a box; inside it both repeats are suppressed and Refused
    // shows; after it closes, the second outer Unreachable shows again.
    EXPECT_EQ(shown, (std::vector<QString>{"Unreachable.", "Refused.", "Unreachable."}));
}

TEST_F(ApplicationTest, GuardReportsWhetherTheHandlerFinished)
{
    EXPECT_TRUE(app->Guard([] {}));
    // Guard returns true when the function returns and false when it throws, showing exactly one
    // box for the throw.
    EXPECT_FALSE(app->Guard([] { throw Exception("x"); }));
    EXPECT_EQ(test::MessageBoxes().size(), 1u);
}

TEST_F(ApplicationTest, TerminateEndsTheLoopAfterTheRunningHandler)
{
    std::vector<std::string> order;
    Post(0, [&] {
        app->Terminate();
        order.push_back("after terminate");
        // ProcessMessages after Terminate is expected to return, so the handler finishes; the 300
        // ms handler never runs because the loop ends once this one does.
        app->ProcessMessages();
        order.push_back("handler end");
    });
    Post(300, [&] { order.push_back("later handler"); });
    EXPECT_EQ(RunWithLimit(), 0);
    EXPECT_TRUE(app->Terminated());
    EXPECT_EQ(order, (std::vector<std::string>{"after terminate", "handler end"}));
}

TEST_F(ApplicationTest, TerminateBeforeRunMakesRunReturnAtOnce)
{
    bool ran = false;
    Post(0, [&] { ran = true; });
    // Run is expected to return 0 at once without handling the 0 ms timer already posted.
    app->Terminate();
    EXPECT_EQ(RunWithLimit(), 0);
    EXPECT_FALSE(ran);
}

TEST_F(ApplicationTest, TerminateInANestedLoopEndsItAndThenTheMainLoop)
{
    std::vector<std::string> order;
    QDialog dialog;
    Post(0, [&] {
        order.push_back("modal");
        // exec runs a nested loop; Terminate from the 100 ms handler is expected to end it, then
        // the main loop before the 2000 ms handler is due.
        dialog.exec();
        order.push_back("modal returned");
    });
    Post(100, [&] {
        // Records whether this handler really ran while the modal dialog was up.
        order.push_back(dialog.isVisible() ? "terminate in modal" : "dialog not up");
        app->Terminate();
    });
    Post(2000, [&] { order.push_back("main loop still running"); });
    EXPECT_EQ(RunWithLimit(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"modal", "terminate in modal", "modal returned"}));
}

TEST_F(ApplicationTest, ProcessMessagesHandlesWaitingEvents)
{
    int ran = 0;
    // One queued invocation and one zero timer; ProcessMessages is expected to run both before it
    // returns.
    QMetaObject::invokeMethod(qApp, [&] { ++ran; }, Qt::QueuedConnection);
    QTimer::singleShot(0, qApp, [&] { ++ran; });
    app->ProcessMessages();
    EXPECT_EQ(ran, 2);
}

}  // namespace

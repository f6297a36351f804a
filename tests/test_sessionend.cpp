// End of the session: SIGTERM, SIGHUP and the session manager's commit
// request each reach the handler on the main thread, once in all.
#include "platform/SessionEnd.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// What the session manager's request looks like to our connection. The
// manager object cannot be made outside Qt; our slot never looks at it.
void EmitCommitDataRequest()
{
    const QMetaMethod m = QMetaMethod::fromSignal(&QGuiApplication::commitDataRequest);
    void* args[] = {nullptr, nullptr};
    QMetaObject::activate(qApp, &QGuiApplication::staticMetaObject,
                          m.methodIndex() - QGuiApplication::staticMetaObject.methodOffset(), args);
}

struct Calls {
    int count = 0;
    bool onMainThread = false;
    std::function<void()> Handler()
    {
        return [this] {
            ++count;
            onMainThread = QThread::currentThread() == qApp->thread();
        };
    }
};

TEST(SessionEnd, SignalsRunTheHandlerOnceOnTheMainThread)
{
    SessionEnd::Reset();
    Calls calls;
    SessionEnd::Install(calls.Handler());
    std::thread([] { ::raise(SIGTERM); }).join();  // lands on another thread
    for (int i = 0; i < 3; ++i) {
        ::raise(SIGHUP);
        ::kill(::getpid(), SIGTERM);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return calls.count > 0; }));
    test::Pump(300);
    EXPECT_EQ(calls.count, 1);
    EXPECT_TRUE(calls.onMainThread);
    EXPECT_TRUE(SessionEnd::HasRun());
    EmitCommitDataRequest();
    EXPECT_EQ(calls.count, 1);
}

TEST(SessionEnd, CommitDataRequestRunsTheHandlerOnce)
{
    // Caught with no handler: nothing runs and the process lives on.
    bool dropped = false;
    SessionEnd::Install([&] { dropped = true; });
    SessionEnd::Reset();
    ::raise(SIGTERM);
    test::Pump(200);
    EXPECT_FALSE(SessionEnd::HasRun());
    EXPECT_FALSE(dropped);

    Calls calls;
    SessionEnd::Install(calls.Handler());
    EmitCommitDataRequest();
    EXPECT_EQ(calls.count, 1);
    EXPECT_TRUE(calls.onMainThread);
    EmitCommitDataRequest();
    ::raise(SIGHUP);
    test::Pump(300);
    EXPECT_EQ(calls.count, 1);
}

TEST(SessionEnd, FailingHandlerIsShownAndNotRetried)
{
    SessionEnd::Reset();
    test::ClearBoxes();
    int count = 0;
    SessionEnd::Install([&] {
        ++count;
        throw std::runtime_error("Unable to write to /x/settings.ini");
    });
    ::raise(SIGTERM);
    ASSERT_TRUE(test::WaitUntil([&] { return count > 0; }));
    ::raise(SIGTERM);
    test::Pump(300);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, QStringLiteral("Unable to write to /x/settings.ini."));
    SessionEnd::Reset();
}

}  // namespace

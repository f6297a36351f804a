// The session's requests: the session manager's save request runs `save`
// each time and the program goes on; SIGTERM and SIGHUP run `end` once on
// the main thread and always end the program; failures go to stderr.
// (The lost display is the real program's case: tests/e2e.)
#include "platform/Application.h"
#include "platform/SessionEnd.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

struct Calls {
    int saves = 0, ends = 0;
    bool onMainThread = true;
    bool failSave = false, failEnd = false;
    SessionEnd::THandlers Handlers()
    {
        return {
            .save = [this] {
                ++saves;
                Note();
                if (failSave)
                    throw EIniFileException("Unable to write to /x/settings.ini");
            },
            .end = [this] {
                ++ends;
                Note();
                if (failEnd)
                    throw EOleError("Failed");
            },
        };
    }
    void Note() { onMainThread = onMainThread && QThread::currentThread() == qApp->thread(); }
};

class SessionEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SessionEnd::Reset();
        test::ClearBoxes();
        SessionEnd::Install(calls.Handlers());
    }
    void TearDown() override
    {
        SessionEnd::Reset();
        test::ResetTerminated();
    }
    Calls calls;
};

TEST_F(SessionEndTest, SignalsRunEndOnceOnTheMainThreadAndEndTheProgram)
{
    std::thread([] { ::raise(SIGTERM); }).join();  // lands on another thread
    for (int i = 0; i < 3; ++i) {
        ::raise(SIGHUP);
        ::kill(::getpid(), SIGTERM);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return calls.ends > 0; }));
    test::Pump(300);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_TRUE(calls.onMainThread);
    EXPECT_TRUE(SessionEnd::HasEnded());
    EXPECT_TRUE(Application->Terminated());
    // Once the end has run there is nothing left to save.
    test::EmitCommitDataRequest();
    EXPECT_EQ(calls.saves, 0);
}

TEST_F(SessionEndTest, SaveRequestSavesEachTimeAndTheProgramGoesOn)
{
    test::EmitCommitDataRequest();
    test::EmitCommitDataRequest();
    EXPECT_EQ(calls.saves, 2);

    // A refused save is said on stderr, and the next request tries again.
    calls.failSave = true;
    testing::internal::CaptureStderr();
    test::EmitCommitDataRequest();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvane: Unable to write to /x/settings.ini.\n");
    calls.failSave = false;
    test::EmitCommitDataRequest();
    EXPECT_EQ(calls.saves, 4);

    EXPECT_EQ(calls.ends, 0);
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_TRUE(calls.onMainThread);

    ::raise(SIGHUP);
    EXPECT_TRUE(test::WaitUntil([&] { return calls.ends == 1; }));
}

TEST_F(SessionEndTest, FailingEndIsReportedOnStderrAndStillEndsTheProgram)
{
    calls.failEnd = true;
    testing::internal::CaptureStderr();
    ::raise(SIGTERM);
    const bool ran = test::WaitUntil([&] { return calls.ends > 0; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_EQ(err, "tolvane: Failed.\n");
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(test::MessageBoxes().empty());
    ::raise(SIGTERM);
    test::Pump(300);
    EXPECT_EQ(calls.ends, 1);
}

TEST_F(SessionEndTest, WithoutHandlersTheSignalsAreStillCaught)
{
    SessionEnd::Reset();
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    test::EmitCommitDataRequest();
    test::Pump(200);
    EXPECT_FALSE(SessionEnd::HasEnded());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_EQ(calls.saves + calls.ends, 0);
}

}  // namespace

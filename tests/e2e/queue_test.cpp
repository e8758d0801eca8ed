// queue_test.cpp -- the event queue and the pacing of ca, seen from the game
//
// The queue is observed only through the two exports: cb refuses an event
// once 256 wait, ca with a negative budget takes the newest one out, and a
// console line shows by its output when it was handled. The pacing interval
// is set to its maximum of 500 ms wherever a scenario relies on a call
// falling inside it, so a slow machine cannot turn such a call into a pass.

#include "module_test.h"

namespace {

const int kLongSleep = 500;

class Queue : public ModuleTest {
protected:
    // Start-up, then the longest pacing interval.
    void startPaced()
    {
        start();
        if (HasFatalFailure()) return;
        size_t mark = run("gv_Sleep");
        ASSERT_EQ(1, game->countPrinted("gv_Sleep = 60 (20 to 500)", mark)) << game->printedSince(mark);
        mark = run("gv_Sleep 500");
        ASSERT_EQ(1, game->countPrinted("gv_Sleep = 500 (20 to 500)", mark)) << game->printedSince(mark);
    }

    void fill(int type)
    {
        for (int i = 0; i < kQueueCapacity; ++i) ASSERT_EQ(0, cb(type)) << "event " << i;
        ASSERT_EQ(kEventOverflow, moduleText(cb(type)));
    }

    // One paced call of ca after the interval has surely passed.
    void pacedPass()
    {
        Sleep(kLongSleep + 100);
        EXPECT_EQ(0, ca());
    }

    // A drain that the frame's work budget cut (a loaded machine) goes on
    // in the next calls as the same pass; calls inside the interval begin
    // no new one.
    void endCarriedDrain()
    {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(0, ca());
    }
};

TEST_F(Queue, OverflowRefusesUntilOneDrain)
{
    startPaced();
    ASSERT_FALSE(HasFatalFailure());
    fill(GV_EVENT_IGNORED_15);
    ASSERT_FALSE(HasFatalFailure());

    // A refused console line neither enters the queue nor forces a pass.
    EXPECT_EQ(kEventOverflow, moduleText(console("gv_Ver")));
    EXPECT_EQ(0, ca());
    EXPECT_EQ(kEventOverflow, moduleText(cb(GV_EVENT_IGNORED_15)));

    // Paced passes alternate between a drain and a background tick, so one
    // of the next two is a drain.
    int passes = 0;
    intptr_t accepted = 1;
    while (passes < 2 && accepted != 0) {
        pacedPass();
        endCarriedDrain();
        ++passes;
        accepted = cb(GV_EVENT_IGNORED_15);
    }
    ASSERT_EQ(0, accepted) << "still full after " << passes << " paced passes: "
                           << moduleText(accepted);

    // The drain took every event, not only the first.
    for (int i = 1; i < kQueueCapacity; ++i) ASSERT_EQ(0, cb(GV_EVENT_IGNORED_15)) << "event " << i;
    EXPECT_EQ(kEventOverflow, moduleText(cb(GV_EVENT_IGNORED_15)));
    EXPECT_EQ(1, game->countPrinted(kBanner)) << "the refused line ran\n" << game->printedSince();
}

TEST_F(Queue, ConsoleLineIsHandledInsideThePacingInterval)
{
    startPaced();
    ASSERT_FALSE(HasFatalFailure());

    // Right after that pass, other events wait for the interval.
    fill(GV_EVENT_IGNORED_16);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0, ca());
    EXPECT_EQ(kEventOverflow, moduleText(cb(GV_EVENT_IGNORED_16))) << "drained inside the interval";

    // Make room for one console line: it is handled at the next ca at once.
    EXPECT_EQ(0, ca(-1));
    size_t mark = game->printed.size();
    ASSERT_EQ("", moduleText(console("gv_Ver")));
    EXPECT_EQ(kEventOverflow, moduleText(cb(GV_EVENT_IGNORED_16)));
    EXPECT_EQ(0, ca());
    endCarriedDrain();
    EXPECT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    // That pass was a whole drain.
    EXPECT_EQ(0, queuedCount());
}

TEST_F(Queue, NegativeBudgetHandlesTheNewestEventAtOnce)
{
    startPaced();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, cb(GV_EVENT_IGNORED_16));
    ASSERT_EQ("", moduleText(console("gv_Ver")));
    // No pacing and no drain: only the newest event is taken.
    size_t mark = game->printed.size();
    EXPECT_EQ(0, ca(-1));
    EXPECT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    EXPECT_EQ(1, queuedCount()) << "the older event stays";
}

// A declined event comes back while its retries last: with r retries it is
// offered in 1 + max(r, 0) drains and then dropped.
struct RetryCase {
    int retries;
    int offers;
};

class QueueRetries : public Queue, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(QueueRetries, DeclinedEventIsOfferedWhileRetriesLast)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    // No handler takes type 12.
    char data[] = "declined";
    ASSERT_EQ(0, cb(12, int(sizeof data), data, GetParam().retries));
    ASSERT_EQ(1, queuedCount());

    for (int drain = 1; drain <= GetParam().offers + 1; ++drain) {
        // A console line forces a pass that drains; its banner proves it ran.
        size_t mark = run("gv_Ver");
        ASSERT_EQ(1, game->countPrinted(kBanner, mark)) << "drain " << drain;
        int expected = drain < GetParam().offers ? 1 : 0;
        EXPECT_EQ(expected, queuedCount()) << "after drain " << drain;
    }
}

const RetryCase kRetryCases[] = {{-1, 1}, {0, 1}, {2, 3}};

INSTANTIATE_TEST_SUITE_P(Retries, QueueRetries, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                             int r = info.param.retries;
                             return r < 0 ? "Minus" + std::to_string(-r) : std::to_string(r);
                         });

} // namespace

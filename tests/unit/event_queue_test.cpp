// event_queue_test.cpp -- the queue between cb and ca, the pacing of ca and
// the tick arithmetic, driven with a fixed tick
//
// Console lines serve as observable events: a "gv_Ver" line prints the banner
// when it is handled, a "gv_Sleep n" line changes a setting. Type 12 is a
// queued type that every handler declines.

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "checks/checks.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "support/fake_game.h"

namespace {

const char kBanner[] = "Gardovar Client (v1.016 | A0) Enabled";
const int kDeclinedType = 12;

class EventQueueTest : public FakeGameTest {
protected:
    // A line as the game delivers it.
    intptr_t gameLine(const std::string& line, int retries = 0)
    {
        std::string copy = line;
        return cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(copy.size()), &copy[0], retries);
    }
    // A line queued without the pacing reset that cb does for the game's lines.
    void queueLine(const char* line) { ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, static_cast<int>(strlen(line)), line, 0), nullptr); }
    intptr_t pass(uint32_t advanceMs, int budget = 0)
    {
        host_advanceTick(advanceMs);
        return ca(gi(), budget);
    }
    int queued() const { return g_state.frame.queue.count; }
    const EventRecord& event(int i) const { return g_state.frame.queue.events[i]; }
    std::string eventText(int i) const
    {
        const EventRecord& e = event(i);
        return e.data ? std::string(static_cast<const char*>(e.data), static_cast<size_t>(e.length)) : std::string();
    }
};

TEST_F(EventQueueTest, The257thEventOverflowsAndIsAcceptedAgainAfterADrain)
{
    startModule();
    char byte = 'x';
    for (int i = 0; i < EVENT_QUEUE_SIZE; ++i)
        ASSERT_EQ(cb(gi(), GV_EVENT_IGNORED_15, 1, &byte, 0), 0) << "event " << i;

    std::string data = "last";
    EXPECT_EQ(moduleText(cb(gi(), GV_EVENT_IGNORED_15, 4, &data[0], 0)), "GV ERROR: Event Overflow");
    EXPECT_EQ(moduleText(cb(gi(), GV_EVENT_CONSOLE, 4, &data[0], 0)), "GV ERROR: Event Overflow");
    EXPECT_EQ(moduleText(reinterpret_cast<intptr_t>(cl_queueEvent(kDeclinedType, 0, nullptr, 0))),
              "GV ERROR: Event Overflow");
    // The refused events left the queued ones alone.
    ASSERT_EQ(queued(), EVENT_QUEUE_SIZE);
    EXPECT_EQ(event(EVENT_QUEUE_SIZE - 1).type, GV_EVENT_IGNORED_15);
    EXPECT_EQ(eventText(EVENT_QUEUE_SIZE - 1), "x");

    EXPECT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(cb(gi(), GV_EVENT_IGNORED_15, 4, &data[0], 0), 0);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(eventText(0), "last");
}

TEST_F(EventQueueTest, EachEventOwnsACopyOfItsData)
{
    startModule();
    char line[] = "gv_Ver";
    ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, 6, line, 3), nullptr);
    line[0] = 'X'; // the game reuses its buffer at once
    ASSERT_EQ(cl_queueEvent(GV_EVENT_PACKET, 0, line, 0), nullptr);
    ASSERT_EQ(cl_queueEvent(GV_EVENT_PACKET, -3, line, 0), nullptr);
    ASSERT_EQ(cl_queueEvent(GV_EVENT_PACKET, 5, nullptr, 0), nullptr);

    ASSERT_EQ(queued(), 4);
    EXPECT_EQ(event(0).type, GV_EVENT_CONSOLE);
    EXPECT_EQ(event(0).retries, 3);
    EXPECT_EQ(event(0).length, 6);
    EXPECT_NE(event(0).data, static_cast<void*>(line));
    EXPECT_EQ(eventText(0), "gv_Ver");
    // Without a length the copy is a single zero byte.
    for (int i : {1, 2}) {
        ASSERT_NE(event(i).data, nullptr) << i;
        EXPECT_EQ(static_cast<const char*>(event(i).data)[0], 0) << i;
    }
    EXPECT_EQ(event(1).length, 0);
    EXPECT_EQ(event(2).length, -3);
    // Without data there is nothing to copy, whatever the length said.
    EXPECT_EQ(event(3).length, 0);
    EXPECT_EQ(event(3).data, nullptr);
}

TEST_F(EventQueueTest, AGameLineQueuedRightAfterADrainIsHandledAtTheNextCall)
{
    startModule();
    ASSERT_EQ(pass(0), 0); // the first pass drains and ticks

    size_t m = mark();
    queueLine("gv_Ver");
    pass(1);
    EXPECT_EQ(queued(), 1) << "inside the gv_Sleep interval nothing is drained";
    EXPECT_EQ(game().countPrinted(kBanner, m), 0);

    uint32_t ticks = g_checks.backgroundTicks;
    ASSERT_EQ(gameLine("gv_Ver"), 0);
    pass(1);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(game().countPrinted(kBanner, m), 2) << game().printedSince(m);
    EXPECT_EQ(g_checks.backgroundTicks, ticks + 1) << "the forced pass is a full one";
}

// Passes relative to the tick of the last step; a negative step is a clock
// that went back.
struct PaceStep {
    int32_t advanceMs;
    bool drains;
    bool ticks;
};

TEST_F(EventQueueTest, PacedPassesAlternateDrainAndBackgroundTick)
{
    startModule();
    const PaceStep steps[] = {
        {0, true, true},      // the very first pass does both
        {59, false, false},   // inside the 60 ms interval
        {1, true, false},
        {60, false, true},
        {60, true, false},
        {-1000, false, false}, // a small step back reads as no time passed
        {-5000, false, true},  // a large one as a very long time
        {60, true, false},
    };
    uint32_t tick = kStartTick;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const PaceStep& s = steps[i];
        queueLine("gv_Ver");
        int before = queued();
        uint32_t ticksBefore = g_checks.backgroundTicks;
        tick += static_cast<uint32_t>(s.advanceMs);
        host_setTick(tick);
        ASSERT_EQ(ca(gi(), 0), 0);
        EXPECT_EQ(queued() == 0, s.drains) << "step " << i << ", queued before " << before;
        EXPECT_EQ(g_checks.backgroundTicks - ticksBefore, s.ticks ? 1u : 0u) << "step " << i;
    }
}

TEST_F(EventQueueTest, ThePacingIntervalIsGvSleep)
{
    startModule();
    command("gv_Sleep 200");
    ASSERT_EQ(g_console.sleepMs, 200);
    pass(0);
    queueLine("gv_Ver");
    pass(199);
    EXPECT_EQ(queued(), 1);
    pass(1);
    EXPECT_EQ(queued(), 0);
}

struct DeclinedCase {
    const char* name;
    int type;
    bool enabled;
};

void PrintTo(const DeclinedCase& c, std::ostream* os) { *os << c.name; }

class DeclinedEventTest : public EventQueueTest, public ::testing::WithParamInterface<DeclinedCase> {};

TEST_P(DeclinedEventTest, IsOfferedInThreeDrainsAndThenDropped)
{
    if (GetParam().enabled)
        startModule();
    else
        startDisabled();
    ASSERT_EQ(cl_queueEvent(GetParam().type, 3, "pkt", 2), nullptr);

    struct After {
        int queued;
        int retries;
    };
    // Passes 1, 2 and 4 drain; pass 3 is the background tick.
    const After afterPass[] = {{1, 1}, {1, 0}, {1, 0}, {0, 0}};
    for (size_t i = 0; i < sizeof afterPass / sizeof afterPass[0]; ++i) {
        pass(60);
        ASSERT_EQ(queued(), afterPass[i].queued) << "pass " << i + 1;
        if (!afterPass[i].queued) continue;
        EXPECT_EQ(event(0).retries, afterPass[i].retries) << "pass " << i + 1;
        EXPECT_EQ(event(0).type, GetParam().type);
        EXPECT_EQ(eventText(0), "pkt") << "the re-queued event carries its own copy";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, DeclinedEventTest,
                         ::testing::Values(DeclinedCase{"UnknownType", kDeclinedType, true},
                                           DeclinedCase{"PacketWhileDisabled", GV_EVENT_PACKET, false}),
                         [](const ::testing::TestParamInfo<DeclinedCase>& info) { return info.param.name; });

struct BudgetCase {
    int budget;
    int handled;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << "budget " << c.budget; }

class DrainBudgetTest : public EventQueueTest, public ::testing::WithParamInterface<BudgetCase> {};

// Every handled line takes 10 ms of the game's clock.
TEST_P(DrainBudgetTest, StopsOnceTheBudgetIsSpent)
{
    startModule();
    for (int i = 0; i < 5; ++i) queueLine("gv_Ver");
    game().onPrint = [](const std::string&) { host_advanceTick(10); };
    size_t m = mark();
    ASSERT_EQ(ca(gi(), GetParam().budget), 0);
    EXPECT_EQ(game().countPrinted(kBanner, m), GetParam().handled);
    EXPECT_EQ(queued(), 5 - GetParam().handled);
}

INSTANTIATE_TEST_SUITE_P(Budgets, DrainBudgetTest,
                         ::testing::Values(BudgetCase{0, 5}, BudgetCase{1, 1}, BudgetCase{25, 3},
                                           BudgetCase{30, 3}, BudgetCase{31, 4}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                             return "Budget" + std::to_string(info.param.budget);
                         });

// No handler sends yet; a print that counts itself as a sent packet stands in
// for one.
TEST_F(EventQueueTest, ADrainStopsAfterTheHandlerThatRaisedTheSentCounterAboveFour)
{
    startModule();
    for (int i = 0; i < 8; ++i) queueLine("gv_Ver");
    game().onPrint = [](const std::string&) { ++g_link.sentInPass; };
    g_link.sentInPass = 100; // a drain counts from 0
    size_t m = mark();
    ASSERT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(game().countPrinted(kBanner, m), 5);
    EXPECT_EQ(queued(), 3);
    EXPECT_EQ(g_link.sentInPass, 5);

    pass(60); // the next drain takes the rest
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(game().countPrinted(kBanner, m), 8);
}

// A drain that the frame's work budget cuts goes on in the next ca calls,
// before any new pass, until it has done what one pass does: with a clock
// that uses up the budget at every reading one event a call, with time to
// spare all in one call, and either way five sends end the pass and the
// rest waits for the next one.
TEST_F(EventQueueTest, ADrainCutByTheWorkBudgetGoesOnInTheNextCallsAsOnePass)
{
    startModule();
    game().onPrint = [](const std::string&) { ++g_link.sentInPass; };
    const struct {
        const char* name;
        uint32_t clockStep;
        int perCall;
    } cases[] = {{"an event a call", 600, 1}, {"time to spare", 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pass(1000); // a drain pass comes next
        for (int i = 0; i < 8; ++i) queueLine("gv_Ver");
        host_setMicroClock(0, c.clockStep);
        const size_t m = mark();
        std::vector<int> handled;
        for (int call = 0; call < 8; ++call) {
            const size_t before = mark();
            ASSERT_EQ(pass(call == 0 ? 60 : 0), 0);
            handled.push_back(static_cast<int>(mark() - before));
        }
        std::vector<int> expected(8, 0);
        for (int i = 0; i < 5; ++i) expected[static_cast<size_t>(i / c.perCall)] += 1;
        EXPECT_EQ(handled, expected);
        EXPECT_EQ(g_link.sentInPass, 5);
        EXPECT_EQ(queued(), 3);
        EXPECT_EQ(game().countPrinted(kBanner, m), 5);
        while (queued() > 0 && pass(60) == 0 && mark() - m < 100) {
        }
        host_useRealMicroClock();
        EXPECT_EQ(game().countPrinted(kBanner, m), 8);
    }
}

// A pass that drains and ticks: when its drain goes on in the next calls,
// the tick follows the last event, as it does in a pass in one piece.
TEST_F(EventQueueTest, TheTickOfAPassWhoseDrainGoesOnFollowsItsLastEvent)
{
    startModule();
    for (int i = 0; i < 3; ++i) queueLine("gv_Ver");
    g_module.passNow = 1; // the next pass drains and ticks
    host_setMicroClock(0, 600);
    const uint32_t ticksBefore = g_checks.backgroundTicks;
    const size_t m = mark();
    std::vector<int> handled, ticks;
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(pass(0), 0);
        handled.push_back(game().countPrinted(kBanner, m));
        ticks.push_back(static_cast<int>(g_checks.backgroundTicks - ticksBefore));
    }
    host_useRealMicroClock();
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 3, 3}));
    EXPECT_EQ(ticks, (std::vector<int>{0, 0, 1, 1}));
}

TEST_F(EventQueueTest, ANegativeBudgetHandlesTheNewestEventAtOnce)
{
    // Before start-up and with nothing queued it does nothing, not even start-up.
    EXPECT_EQ(ca(gi(), -1), 0);
    EXPECT_EQ(g_state.frame.started, 0);
    EXPECT_TRUE(game().printed.empty());

    startModule();
    pass(0); // from now on the interval holds every paced pass back
    uint32_t ticks = g_checks.backgroundTicks;
    queueLine("gv_Sleep 44");
    queueLine("gv_Sleep 33");
    EXPECT_EQ(ca(gi(), -1), 0);
    EXPECT_EQ(g_console.sleepMs, 33);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(eventText(0), "gv_Sleep 44");

    // A declined newest event goes back to the end as usual.
    ASSERT_EQ(cl_queueEvent(kDeclinedType, 1, "d", 1), nullptr);
    EXPECT_EQ(ca(gi(), -1), 0);
    ASSERT_EQ(queued(), 2);
    EXPECT_EQ(eventText(0), "gv_Sleep 44");
    EXPECT_EQ(event(1).type, kDeclinedType);
    EXPECT_EQ(event(1).retries, 0);
    EXPECT_EQ(ca(gi(), -1), 0);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(ca(gi(), -1), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(g_console.sleepMs, 44);
    EXPECT_EQ(g_checks.backgroundTicks, ticks) << "no background tick on this path";
}

TEST_F(EventQueueTest, AFaultInAHandlerIsReportedAndTheFaultingEventLeavesTheQueue)
{
    startModule();
    queueLine("gv_Ver");
    queueLine("gv_Sleep 99");
    bool armed = true;
    // Only the handler's own line faults: ca also prints the game version
    // once, before it drains.
    game().onPrint = [&armed](const std::string& text) {
        if (!armed || text != kBanner) return;
        armed = false;
        raise(SIGSEGV);
    };
    size_t m = mark();
    EXPECT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(game().countPrinted("O/S Exception Notice", m), 1) << game().printedSince(m);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(eventText(0), "gv_Sleep 99");

    pass(60);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(g_console.sleepMs, 99);
}

struct TickDiffCase {
    uint32_t now, then, expected;
};

TEST(TickDiffTest, ReadsStepsBackAsNothingOrAsAVeryLongTime)
{
    const TickDiffCase cases[] = {
        {3000, 1000, 2000},
        {7, 7, 0},
        {1000, 3000, 0},
        {0, 4999, 0},                  // -4999: still no time
        {0, 5000, 2147478648u},        // -5000: a wrapped counter
        {0, 10000, 2147473648u},
        {5, 0xFFFFFFFFu, 6},           // forward across the wrap
        {0x7FFFFFFFu, 0, 0x7FFFFFFFu},
        {0x80000000u, 0, 0},           // -2^31, wrapped again
    };
    for (const TickDiffCase& c : cases)
        EXPECT_EQ(cl_tickDiff(c.now, c.then), c.expected) << c.now << " - " << c.then;
}

} // namespace

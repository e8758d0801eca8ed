// fault_containment_test.cpp -- faults raised by the game on every path the
// module runs for it, and what is retired afterwards
//
// The fake game raises SIGSEGV inside its callbacks, which the host guard
// takes as Windows takes an access violation. Every path must print the
// notice and go on; the slot, rule or check that faulted must not fault
// again on the next tick; and no flag of the module may stay set.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "base/record_array.h"
#include "checks/checks.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link/rules.h"
#include "platform/host/host_seams.h"
#include "screenshot/slots.h"
#include "support/fake_game.h"

namespace {

const char kNotice[] = "O/S Exception Notice";
const char kCaptureFailed[] = "Screen Capture Failed";
const char kInitFailed[] = "GV ERROR: Client Failed to Initialize";
const char kBanner[] = "Gardovar Client (v1.016 | A0) Enabled";

// A query the game faults on: its code, the name handed over, and how many
// more times (-1: every time).
struct QueryFault {
    int code;
    std::string name;
    int remaining;
};

class FaultTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        game().onQuery = [this](int code, const char* buffer) {
            const std::string name = buffer ? buffer : "";
            asked_.emplace_back(code, name);
            for (QueryFault& f : faults_) {
                if (f.code != code || f.name != name || f.remaining == 0) continue;
                if (f.remaining > 0) --f.remaining;
                raise(SIGSEGV);
            }
        };
    }
    void TearDown() override
    {
        host_setProcessListHook(nullptr);
        FakeGameTest::TearDown();
    }

    void faultOnQuery(int code, const std::string& name, int times) { faults_.push_back({code, name, times}); }
    int asked(int code, const std::string& name, size_t from = 0) const
    {
        int n = 0;
        for (size_t i = from; i < asked_.size(); ++i) n += asked_[i].first == code && asked_[i].second == name;
        return n;
    }
    int notices(size_t from) { return game().countPrinted(kNotice, from); }
    void expectNoFlagSet(const char* where)
    {
        EXPECT_EQ(g_state.frame.busy, 0) << where;
        EXPECT_EQ(g_state.frame.startingUp, 0) << where;
        EXPECT_EQ(g_rules.checkingRule, 0) << where;
        EXPECT_EQ(g_rules.checkingWatched, 0) << where;
    }
    // A console line as the game hands it over.
    intptr_t gameLine(const std::string& line)
    {
        std::string copy = line;
        return cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(copy.size()), &copy[0], 0);
    }
    intptr_t pass(uint32_t advanceMs = 100)
    {
        host_advanceTick(advanceMs);
        return ca(gi(), 0);
    }
    // Paced passes until n more background ticks have run (ca alternates
    // the drain and the tick).
    void runTicks(int n, uint32_t advanceMs = 100)
    {
        const uint32_t target = g_checks.backgroundTicks + static_cast<uint32_t>(n);
        for (int i = 0; i < 4 * n && g_checks.backgroundTicks < target; ++i) EXPECT_EQ(pass(advanceMs), 0);
        EXPECT_EQ(g_checks.backgroundTicks, target);
    }
    // A started module on a real server, past the housekeeping of the change.
    void startConnected()
    {
        startModule();
        game().setServerAddress("10.0.0.5:27960");
        EXPECT_EQ(pass(), 0);
        ASSERT_EQ(g_module.connected, 1) << game().printedSince();
    }
    void holdRules(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            CvarRule rule;
            memset(&rule, 0, sizeof rule);
            snprintf(rule.name, sizeof rule.name, "%s", name.c_str());
            rule.kind = RULE_INSIDE;
            rule.low = 0;
            rule.high = 1;
            ASSERT_NE(ra_append(&g_rules.rules, &rule), 0);
        }
        g_rules.sync = -1;
    }

    std::vector<std::pair<int, std::string>> asked_;
    std::vector<QueryFault> faults_;
};

// --- start-up, housekeeping and cb -----------------------------------------------

TEST_F(FaultTest, AFaultInStartUpFailsThatAttemptAndTheNextCallStarts)
{
    struct Case {
        const char* entry;
        bool viaCb;
    };
    const Case cases[] = {{"ca", false}, {"cb with a console line", true}};
    for (const Case& c : cases) {
        cl_releaseState();
        cl_initState();
        faults_.clear();
        faultOnQuery(GV_QUERY_CVAR_VALUE, "fs_homepath", 1);
        auto call = [&]() { return c.viaCb ? gameLine("gv_Sleep 77") : ca(gi(), 0); };

        size_t m = mark();
        EXPECT_EQ(moduleText(call()), kInitFailed) << c.entry;
        EXPECT_EQ(notices(m), 1) << c.entry << "\n" << game().printedSince(m);
        EXPECT_EQ(g_state.frame.started, 0) << c.entry;
        EXPECT_EQ(g_state.frame.queue.count, 0) << c.entry << ": nothing is queued without start-up";
        expectNoFlagSet(c.entry);

        m = mark();
        EXPECT_EQ(moduleText(call()), "") << c.entry;
        EXPECT_EQ(g_state.frame.started, 1) << c.entry << "\n" << game().printedSince(m);
        EXPECT_EQ(notices(m), 0) << c.entry;
        expectNoFlagSet(c.entry);
    }
}

TEST_F(FaultTest, AFaultInTheHousekeepingLeavesTheRestOfTheFrameToRun)
{
    startModule();
    faultOnQuery(GV_QUERY_SERVER_ADDRESS, "", 1);
    ASSERT_EQ(gameLine("gv_Sleep 99"), 0);
    size_t m = mark();
    EXPECT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_EQ(g_console.sleepMs, 99) << "the queued line is handled in the same frame";
    EXPECT_EQ(g_state.frame.queue.count, 0);
    expectNoFlagSet("housekeeping");

    // The next frame's housekeeping runs in full.
    m = mark();
    game().setServerAddress("10.0.0.5:27960");
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(notices(m), 0);
    EXPECT_EQ(g_module.connected, 1);
}

TEST_F(FaultTest, AFaultInTheConfigurationLoadedByTheEnableIsContained)
{
    startDisabled();
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Ver\r\n"));
    bool armed = true;
    game().onPrint = [&armed](const std::string& text) {
        if (!armed || text != kBanner) return;
        armed = false;
        raise(SIGSEGV);
    };
    size_t m = mark();
    EXPECT_EQ(cb(gi(), GV_EVENT_ENABLE, 0, nullptr, 0), 0);
    EXPECT_FALSE(armed) << "the configuration ran";
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_EQ(g_module.enabled, 1);
    expectNoFlagSet("cb 117");

    // The module goes on.
    ASSERT_EQ(gameLine("gv_Sleep 99"), 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(g_console.sleepMs, 99);
}

TEST_F(FaultTest, AFaultWhileCompletionPrintsIsContained)
{
    int faults = 1;
    game().onPrint = [&faults](const std::string&) {
        if (faults == 0) return;
        --faults;
        raise(SIGSEGV);
    };
    char text[64] = "gv_s";
    size_t m = mark();
    EXPECT_EQ(cb(gi(), GV_EVENT_COMPLETE, 4, text, 0), 0);
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    expectNoFlagSet("cb 51");

    // The next completion prints the text and its candidates.
    m = mark();
    EXPECT_EQ(cb(gi(), GV_EVENT_COMPLETE, 4, text, 0), 0);
    EXPECT_EQ(game().countPrinted("gv_s", m), 1) << game().printedSince(m);
    EXPECT_EQ(notices(m), 0);
}

// --- re-entrance -------------------------------------------------------------------

TEST_F(FaultTest, CaFromInsideAGameCallbackReturnsAtOnceAndCbStillQueues)
{
    struct Case {
        const char* name;
        int budget;
    };
    const Case cases[] = {{"paced call", 0}, {"newest-event call", -1}};
    for (const Case& c : cases) {
        cl_releaseState();
        cl_initState();
        startModule();
        EXPECT_EQ(pass(), 0); // the first frame's housekeeping
        ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, 6, "gv_Ver", 0), nullptr);
        ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, 11, "gv_Sleep 99", 0), nullptr);

        bool inside = false;
        intptr_t nestedCa = -1, version = 0, queuedLine = -1;
        size_t questionsBefore = 0, questionsAfter = 0;
        int queuedBefore = 0, queuedAfter = 0, sleepInside = 0;
        game().onPrint = [&](const std::string& text) {
            if (inside || text != kBanner) return;
            inside = true;
            questionsBefore = game().queryCodes.size();
            queuedBefore = g_state.frame.queue.count;
            nestedCa = ca(gi(), c.budget);
            questionsAfter = game().queryCodes.size();
            queuedAfter = g_state.frame.queue.count;
            sleepInside = g_console.sleepMs;
            version = cb(gi(), GV_EVENT_VERSION, 0, nullptr, 0);
            queuedLine = gameLine("gv_Sleep 77");
        };
        g_state.frame.lastPace = 0;
        host_advanceTick(1);
        EXPECT_EQ(ca(gi(), 0), 0) << c.name;
        ASSERT_TRUE(inside) << c.name;
        EXPECT_EQ(nestedCa, 0) << c.name;
        EXPECT_EQ(questionsAfter, questionsBefore) << c.name << ": the nested ca asked the game";
        EXPECT_EQ(queuedAfter, queuedBefore) << c.name << ": the nested ca handled an event";
        EXPECT_NE(sleepInside, 99) << c.name;
        EXPECT_EQ(version, 1016) << c.name;
        EXPECT_EQ(queuedLine, 0) << c.name;
        expectNoFlagSet(c.name);

        // The drain took the two lines it began with; the one cb queued from
        // inside the callback waits for the next.
        EXPECT_EQ(g_console.sleepMs, 99) << c.name;
        ASSERT_EQ(g_state.frame.queue.count, 1) << c.name;
        game().onPrint = nullptr;
        g_state.frame.lastPace = 0;
        EXPECT_EQ(pass(1), 0);
        EXPECT_EQ(g_console.sleepMs, 77) << c.name;
    }
}

TEST_F(FaultTest, AFaultInCbInsideACallbackOfCaLeavesCaWorking)
{
    startModule();
    EXPECT_EQ(pass(), 0);
    ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, 6, "gv_Ver", 0), nullptr);
    ASSERT_EQ(cl_queueEvent(GV_EVENT_CONSOLE, 11, "gv_Sleep 99", 0), nullptr);
    bool completing = false, continued = false;
    int busyAfterCb = 0;
    intptr_t nestedCa = -1;
    game().onPrint = [&](const std::string& text) {
        if (completing) raise(SIGSEGV); // inside the nested cb's guard
        if (text != kBanner || continued) return;
        char typed[64] = "gv_s";
        completing = true;
        cb(gi(), GV_EVENT_COMPLETE, 4, typed, 0);
        completing = false;
        busyAfterCb = g_state.frame.busy;
        nestedCa = ca(gi(), -1);
        continued = true;
    };
    size_t m = mark();
    g_state.frame.lastPace = 0;
    EXPECT_EQ(pass(1), 0);
    EXPECT_TRUE(continued) << "the callback ran on after the nested fault";
    EXPECT_EQ(busyAfterCb, 1) << "the nested cb cleared the flag of the ca around it";
    EXPECT_EQ(nestedCa, 0);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_EQ(g_console.sleepMs, 99) << "the drain went on after the callback";
    EXPECT_EQ(g_state.frame.queue.count, 0);
    expectNoFlagSet("nested cb");
}

// --- what the tick retires ------------------------------------------------------------

TEST_F(FaultTest, ASlotWhoseStageFaultsIsFreedAndTheRulesRunInLaterTicks)
{
    startConnected();
    holdRules({"r_rulevar"});
    // Every capture asks for the game's name first; this game faults on it.
    faultOnQuery(GV_QUERY_SERVER_INFO, "gamename", -1);
    cl_requestScreenshot(gi(), 1, "0");
    ASSERT_EQ(g_screenshots.slots[0].stage, STAGE_CAPTURE);

    size_t m = mark();
    size_t q = asked_.size();
    runTicks(4);
    EXPECT_EQ(g_screenshots.slots[0].stage, STAGE_FREE);
    EXPECT_EQ(g_screenshots.slots[0].capture, nullptr);
    EXPECT_EQ(asked(GV_QUERY_SERVER_INFO, "gamename", q), 1) << "the stage ran once";
    EXPECT_EQ(game().countPrinted(kCaptureFailed, m), 1) << game().printedSince(m);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_GE(asked(GV_QUERY_CVAR_VALUE, "r_rulevar", q), 2) << "the rules went on";
    expectNoFlagSet("slot");

    // The freed slot takes the next request.
    faults_.clear();
    cl_requestScreenshot(gi(), 1, "0");
    EXPECT_EQ(g_screenshots.slots[0].stage, STAGE_CAPTURE);
}

TEST_F(FaultTest, ARuleWhoseCheckFaultsIsSkippedFromThenOn)
{
    startConnected();
    holdRules({"r_first", "r_faulty", "r_last"});
    faultOnQuery(GV_QUERY_CVAR_VALUE, "r_faulty", -1);
    size_t m = mark();
    size_t q = asked_.size();
    runTicks(9);
    EXPECT_EQ(asked(GV_QUERY_CVAR_VALUE, "r_faulty", q), 1);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_GE(asked(GV_QUERY_CVAR_VALUE, "r_first", q), 2);
    EXPECT_GE(asked(GV_QUERY_CVAR_VALUE, "r_last", q), 2) << "the rule behind the faulty one is checked";
    EXPECT_EQ(g_rules.rules.count, 3) << "the count the server sees is unchanged";
    expectNoFlagSet("rule");
}

TEST_F(FaultTest, AWatchedVariableWhoseCheckFaultsIsSkippedFromThenOn)
{
    startConnected();
    ASSERT_GT(g_rules.watched.count, 1);
    const WatchedCvar* first = static_cast<const WatchedCvar*>(ra_record(&g_rules.watched, 0));
    const WatchedCvar* second = static_cast<const WatchedCvar*>(ra_record(&g_rules.watched, 1));
    const std::string faulty = first->name, other = second->name;
    faultOnQuery(GV_QUERY_CVAR_VALUE, faulty, -1);
    size_t m = mark();
    size_t q = asked_.size();
    runTicks(3 * g_rules.watched.count);
    EXPECT_EQ(asked(GV_QUERY_CVAR_VALUE, faulty, q), 1);
    EXPECT_GE(asked(GV_QUERY_CVAR_VALUE, other, q), 2);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    expectNoFlagSet("watched");
}

TEST_F(FaultTest, ACheckThatFaultsIsStopped)
{
    startConnected();
    int asked115 = 0;
    game().query115 = [&asked115](char*) -> intptr_t {
        ++asked115;
        raise(SIGSEGV);
        return 0;
    };
    size_t m = mark();
    // Well past the check's 30 s between questions, every time.
    runTicks(4, 31000);
    EXPECT_EQ(asked115, 1);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    EXPECT_NE(g_checks.stoppedChecks & CHECK_GAME_QUERY, 0u);
    EXPECT_EQ(g_checks.stoppedChecks & ~static_cast<uint32_t>(CHECK_GAME_QUERY), 0u) << "the others run on";
    expectNoFlagSet("check");
}

void faultingProcessList()
{
    raise(SIGSEGV);
}

TEST_F(FaultTest, AFaultOnTheProcessListThreadStopsTheScanOnTheGameThread)
{
    startConnected();
    char entry[64] = "no-such-process.exe";
    ASSERT_NE(ra_append(&g_checks.patterns, entry), 0);
    host_setProcessListHook(faultingProcessList);
    size_t m = mark();
    runTicks(1);
    ASSERT_EQ(g_checks.process.phase, PROCESS_SCAN_WAITING) << "the thread started";
    // The thread's end is not timed: the tick looks again until it has ended.
    for (int i = 0; i < 100000 && g_checks.process.phase == PROCESS_SCAN_WAITING; ++i) {
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        sched_yield();
    }
    EXPECT_EQ(g_checks.process.phase, PROCESS_SCAN_FAULTED);
    EXPECT_NE(g_checks.stoppedChecks & CHECK_PROCESS, 0u);
    EXPECT_EQ(notices(m), 1) << game().printedSince(m);
    // Stopped: no second thread, no second notice.
    runTicks(3);
    EXPECT_EQ(g_checks.process.phase, PROCESS_SCAN_FAULTED);
    EXPECT_EQ(notices(m), 1);
    expectNoFlagSet("process thread");
}

// --- the guard -------------------------------------------------------------------------

// The two threads take turns through stage: 1 the other thread is inside
// its guard, 2 this one is inside its own; outcome is the other's result.
struct ThreadGuardRun {
    int stage = 0;
    int outcome = -1;
};

void waitForStage(const int* stage, int value)
{
    while (__atomic_load_n(stage, __ATOMIC_ACQUIRE) < value) sched_yield();
}

void faultOnceBothAreInside(void* context)
{
    ThreadGuardRun* run = static_cast<ThreadGuardRun*>(context);
    __atomic_store_n(&run->stage, 1, __ATOMIC_RELEASE);
    waitForStage(&run->stage, 2);
    raise(SIGSEGV);
}

void guardOnThread(void* context)
{
    ThreadGuardRun* run = static_cast<ThreadGuardRun*>(context);
    const int caught = !plat_guard(faultOnceBothAreInside, run);
    __atomic_store_n(&run->outcome, caught, __ATOMIC_RELEASE);
}

void waitInsideGuard(void* context)
{
    ThreadGuardRun* run = static_cast<ThreadGuardRun*>(context);
    __atomic_store_n(&run->stage, 2, __ATOMIC_RELEASE);
    while (__atomic_load_n(&run->outcome, __ATOMIC_ACQUIRE) < 0) sched_yield();
}

TEST(PlatformGuardTest, ASecondThreadsFaultReturnsToItsOwnGuard)
{
    // The other thread enters its guard first and faults only once this
    // thread has entered a guard after it: the fault must land in the
    // other thread's guard, and this guard must end normally.
    ThreadGuardRun run;
    ASSERT_EQ(plat_startThread(guardOnThread, &run), 1);
    waitForStage(&run.stage, 1);
    EXPECT_EQ(plat_guard(waitInsideGuard, &run), 1);
    EXPECT_EQ(run.outcome, 1);
}

} // namespace

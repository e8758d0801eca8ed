// background_tick_test.cpp -- the schedule of the background tick: what runs
// when, the 40 ms budget and the guard of ca around it
//
// The steps are seen from outside: the rules ask the game for a watched
// variable (query 103), the game query check asks query 115 and reports
// with 'T', the bookkeeping writes the summary key. Time passes inside a
// step through the game's print callback, which the rules call when a
// watched variable is off its value.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "frame/main_state.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

namespace {

using namespace gv_shared;

std::string findingReport(int32_t key, int32_t detail)
{
    char text[32];
    snprintf(text, sizeof text, findingReportFormat().c_str(), 'T', static_cast<int>(findingReportValue(key, detail)));
    return text;
}

class BackgroundTickTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        game().query115 = [this](char*) -> intptr_t {
            ++asked115_;
            return answer115_;
        };
    }
    // Every built-in watched variable off its value, so each rule step
    // prints a warning.
    void breakWatchedVariables()
    {
        const RecordArray& watched = g_rules.watched;
        ASSERT_GT(watched.count, 0);
        for (int i = 0; i < watched.count; ++i) {
            const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&watched, i));
            game().setCvar(w->name, std::string(w->value) + "9");
        }
    }
    std::vector<int> codesSince(size_t from)
    {
        const std::vector<int>& codes = game().queryCodes;
        return std::vector<int>(codes.begin() + static_cast<long>(from), codes.end());
    }
    std::vector<std::string> reportsSince(size_t from) const
    {
        std::vector<std::string> reports;
        for (const gvpeer::Frame& f : framesSince(from))
            if (f.valid && !f.payload.empty() && f.payload[0] == 'T') reports.push_back(gvpeer::textOf(f.payload));
        return reports;
    }
    int32_t status(int32_t key) const { return ft_lookup(&g_checks.findings, key); }

    int asked115_ = 0;
    intptr_t answer115_ = 0;
};

TEST_F(BackgroundTickTest, SwitchedOffTheTickReturns0AndCountsNothing)
{
    g_module.enabled = 0;
    g_module.connected = 1;
    answer115_ = 5;
    const uint32_t ticks = g_checks.backgroundTicks;
    size_t q = game().queryCodes.size();
    size_t p = packetMark();
    EXPECT_EQ(cl_backgroundTick(gi()), 0);
    EXPECT_EQ(g_checks.backgroundTicks, ticks);
    EXPECT_EQ(game().queryCodes.size(), q);
    EXPECT_EQ(game().packets.size(), p);
}

TEST_F(BackgroundTickTest, WithoutAServerOnlyTheSlotWorkRuns)
{
    g_module.connected = 0;
    answer115_ = 5;
    ASSERT_EQ(sendPlain(gvpeer::patternPayload({"sleep", "init", "bash"})), 1);
    breakWatchedVariables();
    const uint32_t ticks = g_checks.backgroundTicks;
    size_t q = game().queryCodes.size();
    size_t p = packetMark();
    size_t m = mark();
    for (int i = 0; i < 3; ++i) {
        host_advanceTick(31000);
        EXPECT_EQ(cl_backgroundTick(gi()), 1);
    }
    EXPECT_EQ(g_checks.backgroundTicks, ticks + 3);
    EXPECT_TRUE(codesSince(q).empty()) << "no rule step, no game query";
    EXPECT_EQ(game().packets.size(), p);
    EXPECT_EQ(mark(), m);
    EXPECT_EQ(g_checks.process.phase, PROCESS_SCAN_START) << "no process scan started";
}

TEST_F(BackgroundTickTest, OnAServerTheStepsRunInTheirOrder)
{
    g_module.connected = 1;
    answer115_ = 7;
    size_t q = game().queryCodes.size();
    size_t p = packetMark();
    ASSERT_EQ(cl_backgroundTick(gi()), 1);

    std::vector<int> codes = codesSince(q);
    auto rules = std::find(codes.begin(), codes.end(), GV_QUERY_CVAR_VALUE);
    auto check = std::find(codes.begin(), codes.end(), GV_QUERY_CHECK_115);
    ASSERT_NE(rules, codes.end()) << "the rule step asks for a watched variable";
    ASSERT_NE(check, codes.end());
    EXPECT_LT(rules - codes.begin(), check - codes.begin()) << "rules before the game query check";
    EXPECT_EQ(check + 1, codes.end()) << "the game query check is the last step";
    EXPECT_EQ(reportsSince(p), std::vector<std::string>{findingReport(kFindingGameQuery, 7)});
    EXPECT_EQ(status(kFindingGameQuery), 7);
    // The bookkeeping ran before the check found something; the next tick's
    // bookkeeping sees it.
    EXPECT_EQ(status(kFindingSummary), 0);
    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    EXPECT_EQ(status(kFindingSummary), 1 << (kFindingGameQuery - kFindingSignature));
}

TEST_F(BackgroundTickTest, ALateRuleStepLeavesTheSlowerStepsToALaterTick)
{
    struct Case {
        uint32_t msInRuleStep;
        bool slowStepsRun;
    } const cases[] = {{39, true}, {40, false}, {400, false}};
    breakWatchedVariables();
    ASSERT_FALSE(HasFatalFailure());
    g_module.connected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msInRuleStep);
        g_checks.gameQuery.asked = 0; // due at once
        int warnings = 0;
        game().onPrint = [&](const std::string&) {
            ++warnings;
            host_advanceTick(c.msInRuleStep);
        };
        const int32_t summaryBefore = status(kFindingSummary);
        ft_record(&g_checks.findings, kFindingAgent, kAgentNoEntry);
        int asked = asked115_;
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        EXPECT_EQ(warnings, 1) << "the rule step ran";
        EXPECT_EQ(asked115_ - asked, c.slowStepsRun ? 1 : 0);
        EXPECT_EQ(status(kFindingSummary) != summaryBefore, c.slowStepsRun) << "bookkeeping";

        // The next tick in time does it all.
        game().onPrint = nullptr;
        asked = asked115_;
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        EXPECT_EQ(asked115_ - asked, c.slowStepsRun ? 0 : 1) << "asked once per 30 s";
        ft_resetAll(&g_checks.findings);
    }
}

TEST_F(BackgroundTickTest, AFaultInACheckIsContainedByTheGuardOfCa)
{
    g_module.connected = 1;
    game().query115 = [](char*) -> intptr_t {
        raise(SIGSEGV);
        return 0;
    };
    size_t m = mark();
    EXPECT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(game().countPrinted("O/S Exception Notice", m), 1) << game().printedSince(m);

    // The module goes on; the check waits its 30 s before it asks again.
    game().query115 = nullptr;
    for (int pass = 0; pass < 4; ++pass) {
        host_advanceTick(100);
        EXPECT_EQ(ca(gi(), 0), 0);
    }
    EXPECT_EQ(game().countPrinted("O/S Exception Notice", m), 1);
}

} // namespace

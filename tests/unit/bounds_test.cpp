// bounds_test.cpp -- the limits on the work a server or a file can make the
// module do
//
// The test plays a hostile server and a careless configuration file: it
// fills the lists the server fills past their caps and with duplicates,
// makes the checks find more than a tick may report, floods the channel
// with packets for other clients and loads files that load files. Payloads
// are built and frames read with the reference peer's codec; the clock is
// the host seam's, so time passes only when the test says so.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "frame/housekeeping.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link/rules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

extern char** environ;

namespace {

using namespace gv_shared;
using gvpeer::Bytes;

std::string findingReport(int32_t key, int32_t detail)
{
    char text[32];
    snprintf(text, sizeof text, findingReportFormat().c_str(), 'T', static_cast<int>(findingReportValue(key, detail)));
    return text;
}

std::string numbered(const char* prefix, int i)
{
    char text[32];
    snprintf(text, sizeof text, "%s%04d", prefix, i);
    return text;
}

class BoundsTest : public LinkTest {
protected:
    void TearDown() override
    {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        LinkTest::TearDown();
    }

    std::vector<std::string> patterns() const
    {
        std::vector<std::string> entries;
        for (int i = 0; i < g_checks.patterns.count; ++i)
            entries.push_back(static_cast<const char*>(ra_record(&g_checks.patterns, i)));
        return entries;
    }
    // Entries sent in as many 'S' payloads as they need.
    void sendPatterns(const std::vector<std::string>& entries)
    {
        std::vector<std::string> batch;
        size_t bytes = 0;
        for (const std::string& e : entries) {
            if (bytes + e.size() + 1 > 1000) {
                ASSERT_EQ(sendPlain(gvpeer::patternPayload(batch)), 1);
                batch.clear();
                bytes = 0;
            }
            batch.push_back(e);
            bytes += e.size() + 1;
        }
        if (!batch.empty()) ASSERT_EQ(sendPlain(gvpeer::patternPayload(batch)), 1);
    }

    // The game moves to another server, as the housekeeping of ca sees it.
    void changeServer(const std::string& address)
    {
        game().setServerAddress(address);
        cl_housekeeping(gi(), plat_tickCount());
        ASSERT_EQ(g_module.connected, 1);
    }

    std::vector<std::string> reportsSince(size_t from) const
    {
        std::vector<std::string> reports;
        for (const gvpeer::Frame& f : framesSince(from))
            if (f.valid && !f.payload.empty() && f.payload[0] == 'T') reports.push_back(gvpeer::textOf(f.payload));
        return reports;
    }

    void spawnSleep()
    {
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
        children_.push_back(child);
    }
    // Ticks until the process list is there and compared to its end; the
    // frames of each tick, in order.
    std::vector<size_t> tickThroughProcessScan()
    {
        std::vector<size_t> framesPerTick;
        const ProcessScanState& ps = g_checks.process;
        for (int i = 0; i < 20000 && ps.phase != PROCESS_SCAN_COMPARING; ++i) {
            size_t m = packetMark();
            cl_backgroundTick(gi());
            framesPerTick.push_back(packetMark() - m);
            if (ps.phase != PROCESS_SCAN_COMPARING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ps.phase, PROCESS_SCAN_COMPARING) << "the list never came";
        for (int i = 0; i < 1000; ++i) {
            size_t m = packetMark();
            cl_backgroundTick(gi());
            framesPerTick.push_back(packetMark() - m);
        }
        return framesPerTick;
    }

    std::vector<pid_t> children_;
};

// --- the pattern list -------------------------------------------------------------------

TEST_F(BoundsTest, ThePatternListRefusesDuplicatesAndStopsAtItsCap)
{
    sendPatterns({"cheat.exe", "#8B45FC", "trainer"});
    const struct {
        const char* entry;
        bool added;
    } cases[] = {
        {"cheat.exe", false}, {"CHEAT.EXE", false}, {"#8b45fc", false}, {"trainer", false},
        {"cheat.ex", true},   {"cheat.exe2", true}, {"#8B45FD", true},
    };
    std::vector<std::string> expected = patterns();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_EQ(sendPlain(gvpeer::patternPayload({c.entry})), 1);
        if (c.added) expected.push_back(c.entry);
        EXPECT_EQ(patterns(), expected);
    }
    // Repeats within one payload count as well.
    ASSERT_EQ(sendPlain(gvpeer::patternPayload({"twice", "twice", "Twice"})), 1);
    expected.push_back("twice");
    EXPECT_EQ(patterns(), expected);

    // Fill to the cap; one more new entry and a duplicate are both refused,
    // and the console hears nothing of it.
    std::vector<std::string> fill;
    for (int i = static_cast<int>(expected.size()); i < PATTERN_MAX; ++i) fill.push_back(numbered("p", i));
    sendPatterns(fill);
    ASSERT_EQ(g_checks.patterns.count, PATTERN_MAX);
    expected.insert(expected.end(), fill.begin(), fill.end());
    size_t printedBefore = mark();
    sendPatterns({"one-more.exe", "trainer", numbered("p", PATTERN_MAX + 1)});
    EXPECT_EQ(patterns(), expected);
    EXPECT_EQ(mark(), printedBefore);
}

TEST_F(BoundsTest, ANewServerFillsThePatternListAfreshAndTheAgentsEntriesCount)
{
    changeServer("10.0.0.1:27960");
    sendPatterns({"cheat.exe", "trainer"});
    changeServer("10.0.0.2:27960");
    EXPECT_EQ(g_checks.patterns.count, 0);
    sendPatterns({"cheat.exe", "other"});
    EXPECT_EQ(patterns(), (std::vector<std::string>{"cheat.exe", "other"}));

    // An entry the agent module placed in the list is held as well.
    char record[kPatternRecordSize] = "agent.exe";
    ASSERT_GT(ra_append(&g_checks.patterns, record), 0);
    sendPatterns({"AGENT.EXE", "cheat.exe", "new"});
    EXPECT_EQ(patterns(), (std::vector<std::string>{"cheat.exe", "other", "agent.exe", "new"}));
}

// --- the rule list ----------------------------------------------------------------------

// Rules that share a name, bounds or text in every combination, with the
// spellings that make the same rule: letter case, bounds in either order,
// -0 for 0.
struct RuleCase {
    std::string spec;
    bool fresh;            // a rule no earlier spec made
};

std::vector<RuleCase> manyRules(int names)
{
    std::vector<RuleCase> cases;
    for (int n = 0; n < names; ++n) {
        std::string name = numbered("cv_", n);
        cases.push_back({"1 " + name + " in 0 1", true});
        cases.push_back({"1 " + name + " in 0 2", true});
        cases.push_back({"1 " + name + " out 0 1", true});
        cases.push_back({"1 " + name + " include abc", true});
        cases.push_back({"1 " + name + " exclude abc", true});
        cases.push_back({"1 " + name + " in 1 -0", false});
        cases.push_back({"1 " + name + " IN 2 0", false});
        cases.push_back({"1 CV_" + name.substr(3) + " include ABC", false});
        cases.push_back({"1 " + name + " include abd", true});
    }
    return cases;
}

TEST_F(BoundsTest, ManyRulesAreEachHeldOnceUpToTheCap)
{
    // More distinct rules than the cap holds, each followed by its spellings.
    std::vector<RuleCase> cases = manyRules(RULE_MAX / 6 + 10);
    std::vector<std::string> held;
    size_t printedBefore = mark();
    for (const RuleCase& c : cases) {
        std::vector<char> spec(c.spec.begin(), c.spec.end());
        spec.push_back(0);
        const bool added = c.fresh && static_cast<int>(held.size()) < RULE_MAX;
        ASSERT_EQ(cl_addRuleSpec(gi(), spec.data()), added ? -2 : -1) << c.spec << " with " << held.size() << " held";
        if (added) held.push_back(c.spec);
    }
    ASSERT_EQ(g_rules.rules.count, RULE_MAX);
    EXPECT_EQ(mark(), printedBefore) << "refusals are quiet";

    // Every rule kept is the one its spec made, in order.
    for (int i = 0; i < RULE_MAX; ++i) {
        const std::string& spec = held[static_cast<size_t>(i)];
        const CvarRule& got = *static_cast<const CvarRule*>(ra_record(&g_rules.rules, i));
        ASSERT_EQ(spec.substr(2, 7), got.name) << spec;
        const std::string kind = spec.substr(10, spec.find(' ', 10) - 10);
        const int want = kind == "in" ? RULE_INSIDE : kind == "out" ? RULE_OUTSIDE
                         : kind == "include" ? RULE_INCLUDE : RULE_EXCLUDE;
        ASSERT_EQ(got.kind, want) << spec;
        const double high = got.high; // the record is packed: no reference to its double
        if (got.kind == RULE_INSIDE) EXPECT_EQ(high, spec.back() == '2' ? 2.0 : 1.0) << spec;
        if (got.kind == RULE_INCLUDE) EXPECT_EQ(std::string(got.text), spec.substr(spec.size() - 3)) << spec;
    }

    // A new server starts an empty list: the same rules go in again, their
    // spellings still do not.
    cl_resetRules();
    for (const RuleCase& c : manyRules(4)) {
        std::vector<char> spec(c.spec.begin(), c.spec.end());
        spec.push_back(0);
        EXPECT_EQ(cl_addRuleSpec(gi(), spec.data()), c.fresh ? -2 : -1) << c.spec;
    }
}

// Through the channel: rules past the cap do not count as progress.
TEST_F(BoundsTest, RefusedSpecificationsShowAtMostOnceASecond)
{
    size_t p = mark();
    for (int i = 0; i < 50; ++i) {
        std::string spec = std::to_string(i) + " rate between 1 2";
        cl_addRuleSpec(gi(), &spec[0]);
    }
    EXPECT_EQ(game().countPrintedContaining("Unable to Add Cvar Check - Invalid Specification: ", p), 1);
    host_advanceTick(999);
    std::string again = "7 rate between 1 2";
    cl_addRuleSpec(gi(), &again[0]);
    EXPECT_EQ(game().countPrintedContaining("Unable to Add Cvar Check - Invalid Specification: ", p), 1);
    host_advanceTick(1);
    cl_addRuleSpec(gi(), &again[0]);
    EXPECT_EQ(game().countPrinted("Unable to Add Cvar Check - Invalid Specification: 7 rate between 1 2", p), 1);
}

TEST_F(BoundsTest, RulesPastTheCapAreNotTaken)
{
    for (int i = 0; i < RULE_MAX + 5; ++i)
        ASSERT_EQ(sendPlain(gvpeer::rulePayload(i, numbered("cv_", i), "in", "0", "1")), 1);
    EXPECT_EQ(g_rules.rules.count, RULE_MAX);
    EXPECT_EQ(g_rules.sync, RULE_MAX);
}

// --- finding reports --------------------------------------------------------------------

TEST_F(BoundsTest, TheGameQueryReportsEachAnswerOncePerServer)
{
    changeServer("10.0.0.1:27960");
    intptr_t answer = 7;
    game().query115 = [&](char*) -> intptr_t { return answer; };
    const struct {
        const char* server;    // a change of server before the check, or none
        intptr_t answer;
        bool reported;
    } steps[] = {
        {nullptr, 7, true},
        {nullptr, 7, false},
        {nullptr, 7, false},
        {nullptr, 9, true},
        {nullptr, 7, false},
        {"10.0.0.2:27960", 7, true},
        {nullptr, 9, true},
        {nullptr, 9, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.answer);
        if (s.server) changeServer(s.server);
        answer = s.answer;
        host_advanceTick(30000);
        size_t p = packetMark();
        cl_backgroundTick(gi());
        std::vector<std::string> expected;
        if (s.reported) expected.push_back(findingReport(kFindingGameQuery, static_cast<int32_t>(s.answer)));
        EXPECT_EQ(reportsSince(p), expected);
        EXPECT_EQ(ft_lookup(&g_checks.findings, kFindingGameQuery), s.answer) << "the table still records it";
    }
}

// A tick that has sent its budget before the game query keeps the answer's
// report for the next tick, which sends it without asking the game again.
TEST_F(BoundsTest, AReportTheBudgetHoldsBackGoesOutOnTheNextTick)
{
    int asked = 0;
    game().query115 = [&](char*) -> intptr_t {
        ++asked;
        return 7;
    };
    g_module.connected = 1;
    g_checks.tickSentBase = g_link.sentInPass - TICK_SEND_BUDGET; // as a tick whose budget is spent
    size_t p = packetMark();
    cl_checkGameQuery(gi(), plat_tickCount());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(reportsSince(p).empty());
    EXPECT_EQ(ft_lookup(&g_checks.findings, kFindingGameQuery), 7) << "recorded at once";

    host_advanceTick(100);
    g_checks.tickSentBase = g_link.sentInPass; // the next tick
    cl_checkGameQuery(gi(), plat_tickCount());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(reportsSince(p), std::vector<std::string>{findingReport(kFindingGameQuery, 7)});
}

TEST_F(BoundsTest, AnEntryThatSeveralProcessesMatchIsReportedOncePerServer)
{
    spawnSleep();
    spawnSleep();
    ASSERT_FALSE(HasFatalFailure());
    changeServer("10.0.0.1:27960");
    g_console.system = 0;
    sendPatterns({"no-such-program", "SLEEP"});
    size_t p = packetMark();
    tickThroughProcessScan();
    EXPECT_EQ(reportsSince(p), std::vector<std::string>{findingReport(kFindingProcess, 2)});

    // The next server hears of it again, once.
    changeServer("10.0.0.2:27960");
    sendPatterns({"no-such-program", "SLEEP"});
    p = packetMark();
    tickThroughProcessScan();
    EXPECT_EQ(reportsSince(p), std::vector<std::string>{findingReport(kFindingProcess, 2)});
}

// Every entry below is part of the child's path, so its process alone gives
// more reports than a tick may send; they arrive over later ticks, each once.
TEST_F(BoundsTest, ATickSendsNoMoreThanItsBudgetAndTheRestFollows)
{
    spawnSleep();
    ASSERT_FALSE(HasFatalFailure());
    changeServer("10.0.0.1:27960");
    g_console.system = 1;
    const std::string path = "bin/sleep";
    std::vector<std::string> entries;
    std::set<std::string> seen;
    for (size_t from = 0; from < path.size(); ++from)
        for (size_t n = 1; from + n <= path.size(); ++n)
            if (seen.insert(path.substr(from, n)).second) entries.push_back(path.substr(from, n));
    ASSERT_GT(entries.size(), 3u * TICK_SEND_BUDGET);
    sendPatterns(entries);
    ASSERT_EQ(g_checks.patterns.count, static_cast<int>(entries.size()));

    size_t p = packetMark();
    std::vector<size_t> framesPerTick = tickThroughProcessScan();
    size_t most = 0;
    for (size_t n : framesPerTick) most = n > most ? n : most;
    EXPECT_LE(most, static_cast<size_t>(TICK_SEND_BUDGET));

    std::vector<std::string> reports = reportsSince(p);
    std::set<std::string> got(reports.begin(), reports.end());
    EXPECT_EQ(got.size(), reports.size()) << "no report twice";
    EXPECT_EQ(reports.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(got.count(findingReport(kFindingProcess, static_cast<int32_t>(i + 1))), 1u) << entries[i];
}

// --- the join ---------------------------------------------------------------------------

TEST_F(BoundsTest, PacketsForOtherClientsAreAnsweredWithAJoinOncePerSecond)
{
    const Bytes foreign = gvpeer::plainFrame(tag() + 5, gvpeer::messagePayload("not ours"));
    const struct {
        uint32_t after;        // ms since the packet before
        bool joins;
    } steps[] = {
        {0, true}, {0, false}, {999, false}, {1, true}, {500, false}, {500, true}, {60000, true},
    };
    for (const auto& s : steps) {
        host_advanceTick(s.after);
        size_t m = packetMark();
        EXPECT_EQ(deliver(foreign), 0) << "the packet is declined either way";
        EXPECT_EQ(packetMark() - m, s.joins ? 1u : 0u) << s.after;
    }

    // A flood through the queue, 10 ms apart, for 5 s: one join a second.
    host_advanceTick(1000);
    size_t m = packetMark();
    for (int i = 0; i < 500; ++i) {
        Bytes frame = foreign;
        ASSERT_EQ(cb(gi(), GV_EVENT_PACKET, static_cast<int>(frame.size()), frame.data(), 3), 0);
        host_advanceTick(10);
        ca(gi(), 0);
    }
    // Drains come every other paced pass, so a second's join may wait for
    // the next drain; every second of the flood still has its join.
    std::vector<gvpeer::Frame> frames = framesSince(m);
    EXPECT_LE(frames.size(), 5u);
    EXPECT_GE(frames.size(), 4u);
    for (const gvpeer::Frame& f : frames) {
        gvpeer::Join join;
        EXPECT_TRUE(gvpeer::readJoin(f.payload, &join));
    }
}

// --- configuration files ----------------------------------------------------------------

const char kTooMany[] = "Error: Too Many Loads, 64 Files at Most";
const char kNested[] = "Error: Too Many Nested Loads";
const char kSleepLine[] = "gv_Sleep = 100 (20 to 500)";

class BoundsConfigTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }
    void write(const std::string& name, const std::string& content)
    {
        ASSERT_TRUE(writeFile(moduleFile(name), content)) << name;
    }
};

TEST_F(BoundsConfigTest, AFileThatLoadsItselfStopsAtTheLoadBudget)
{
    std::string self = "gv_Sleep 100\r\n";
    for (int i = 0; i < 10; ++i) self += "gv_Load self.cfg\r\n";
    write("self.cfg", self);
    size_t m = mark();
    command("gv_Load self.cfg");
    // Every load asked for counts, whether it ran its file or was refused
    // for its depth.
    const int ran = game().countPrinted(kSleepLine, m);
    const int nested = game().countPrinted(kNested, m);
    EXPECT_EQ(ran + nested, 64) << game().printedSince(m);
    EXPECT_EQ(game().countPrinted(kTooMany, m), 1);

    // The next load from the console has the whole budget again.
    m = mark();
    command("gv_Load self.cfg");
    EXPECT_EQ(game().countPrinted(kSleepLine, m) + game().countPrinted(kNested, m), 64);
    EXPECT_EQ(game().countPrinted(kTooMany, m), 1);
}

TEST_F(BoundsConfigTest, AFanOfFilesStopsAtTheLoadBudget)
{
    std::string fan;
    for (int i = 0; i < 100; ++i) {
        std::string name = numbered("leaf", i) + ".cfg";
        fan += "gv_Load " + name + "\r\n";
        write(name, "gv_Sleep 100\r\n");
    }
    write("fan.cfg", fan);
    size_t m = mark();
    command("gv_Load fan.cfg");
    EXPECT_EQ(game().countPrinted(kSleepLine, m), 63) << "the fan file itself is the first load";
    EXPECT_EQ(game().countPrinted(kTooMany, m), 1);
    EXPECT_EQ(game().countPrinted(kNested, m), 0);
}

TEST_F(BoundsConfigTest, ALineLongerThanTheBufferIsRefusedWhole)
{
    // A line of `length` characters (its end not counted) that sets gv_Sleep
    // to 40 and, from character 2047 on, would read as a line setting 50.
    auto longLine = [](size_t length, const std::string& end) {
        std::string line = "gv_Sleep 40";
        line.resize(2047, ' ');
        line += "gv_Sleep 50";
        line.resize(length < line.size() ? length : line.size(), ' ');
        if (line.size() < length) line.resize(length, ' ');
        return line + end;
    };
    const struct {
        const char* name;
        std::string content;
        int sleep;             // gv_Sleep afterwards
        bool refused;
    } cases[] = {
        {"split in two", "gv_Sleep 30\r\n" + longLine(2070, "\r\n") + "gv_Sleep 70\r\n", 70, true},
        {"split, LF only", longLine(2070, "\n") + "gv_Sleep 70\n", 70, true},
        {"far too long", std::string(9000, ' ') + "gv_Sleep 50\r\ngv_Sleep 70\r\n", 70, true},
        {"last line, no end", "gv_Sleep 70\r\n" + longLine(2070, ""), 70, true},
        {"2047 and CR LF", longLine(2047, "\r\n") + "gv_Sleep 70\r\n", 70, false},
        {"2047 and LF", longLine(2047, "\n"), 40, false},
        {"2047 at the end", "gv_Sleep 70\n" + longLine(2047, ""), 40, false},
        {"2046 and CR LF", longLine(2046, "\r\n"), 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_console.sleepMs = 60;
        write("long.cfg", c.content);
        size_t m = mark();
        command("gv_Load long.cfg");
        EXPECT_EQ(g_console.sleepMs, c.sleep) << game().printedSince(m);
        EXPECT_EQ(game().countPrinted("gv_Sleep = 50 (20 to 500)", m), 0) << "no piece ran";
        EXPECT_EQ(game().countPrinted("Error: 1 Line of long.cfg Longer Than 2047 Characters, Not Run", m),
                  c.refused ? 1 : 0)
            << game().printedSince(m);
    }
}

} // namespace

// rules_test.cpp -- console-variable rules: parsing, the exchange with the
// server, the evaluation step, the listing and the number text
//
// Rules and announcements arrive as real 'K' payloads built with the
// reference peer's codec, and the progress reports and value lines the
// module sends are read back with it; the game's variables come from the fake
// game, and the clock from the host seam.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "frame/main_state.h"
#include "gvcl/game_interface.h"
#include "link/link.h"
#include "link/rules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"

using gvpeer::Bytes;

namespace {

class RuleTest : public LinkTest {
protected:
    void rule(const std::string& spec) { ASSERT_EQ(sendPlain(gvpeer::ruleSpecPayload(spec)), 1); }
    void announce(int count) { ASSERT_EQ(sendPlain(gvpeer::ruleCountPayload(count)), 1); }
    // The rules given, then the announcement that completes the exchange.
    void holdRules(const std::vector<std::string>& specs)
    {
        for (const std::string& s : specs) rule(s);
        announce(static_cast<int>(specs.size()));
        ASSERT_EQ(g_rules.sync, -1) << game().printedSince();
    }
    void evaluate() { cl_evaluateRules(gi(), plat_tickCount()); }
    int held() const { return g_rules.rules.count; }
    const CvarRule& stored(int i) const { return *static_cast<const CvarRule*>(ra_record(&g_rules.rules, i)); }
    // The progress reports among the frames sent since `from`.
    std::vector<int> progressSince(size_t from) const
    {
        std::vector<int> taken;
        for (const gvpeer::Frame& f : framesSince(from)) {
            gvpeer::RuleProgress p;
            if (f.valid && gvpeer::readRuleProgress(f.payload, &p)) taken.push_back(p.taken);
        }
        return taken;
    }
};

// --- specifications ---------------------------------------------------------------------

struct SpecCase {
    const char* name;
    std::string spec;
    int result;            // of cl_addRuleSpec
    int kind;              // of the stored rule, when one was added
    std::string ruleName;
    std::string text;
    double low, high;
    bool refused;          // the invalid-specification message is printed
};

void PrintTo(const SpecCase& c, std::ostream* os)
{
    *os << c.name << ": \"" << c.spec.substr(0, 80) << "\"";
}

class RuleSpecTest : public RuleTest, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(RuleSpecTest, SpecificationsAreReadOrRefused)
{
    const SpecCase& c = GetParam();
    std::vector<char> buffer(c.spec.begin(), c.spec.end());
    buffer.push_back(0);
    size_t p = mark();
    EXPECT_EQ(cl_addRuleSpec(gi(), buffer.data()), c.result);
    EXPECT_EQ(std::string(buffer.data()), c.spec) << "the specification is put back as it came";
    EXPECT_EQ(game().countPrinted("Unable to Add Cvar Check - Invalid Specification: " + c.spec, p), c.refused ? 1 : 0)
        << game().printedSince(p);
    if (!c.refused) EXPECT_EQ(game().printed.size(), p) << game().printedSince(p);
    ASSERT_EQ(held(), c.result == -2 ? 1 : 0);
    if (c.result != -2) return;
    const CvarRule& r = stored(0);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(std::string(r.name), c.ruleName);
    EXPECT_EQ(std::string(r.text), c.text);
    EXPECT_EQ(double(r.low), c.low);
    EXPECT_EQ(double(r.high), c.high);
    EXPECT_EQ(r.lastReport, 0u);
}

const std::string kLong(100, 'v');

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleSpecTest,
    ::testing::Values(
        SpecCase{"Inside", "0 rate in 8000 25000", -2, 1, "rate", "", 8000, 25000, false},
        SpecCase{"BoundsSwapped", "1 rate in 10 2", -2, 1, "rate", "", 2, 10, false},
        SpecCase{"OutsideEqual", "2 r_picmip out 5 5", -2, 2, "r_picmip", "", 5, 5, false},
        SpecCase{"Fractions", "2 cl_maxfps OUT -0.5 1.25e2", -2, 2, "cl_maxfps", "", -0.5, 125, false},
        SpecCase{"SecondBoundMissing", "3 snaps in 20", -2, 1, "snaps", "", 0, 20, false},
        SpecCase{"NotNumbers", "4 rate in abc 1x5", -2, 1, "rate", "", 0, 1, false},
        SpecCase{"HexAndNanReadAsZero", "5 rate in 0x10 nan", -2, 1, "rate", "", 0, 0, false},
        SpecCase{"IncludeInCapitals", "6 name INCLUDE ABC", -2, 21, "name", "ABC", 0, 0, false},
        SpecCase{"ExcludeQuoted", "7 model Exclude \"a b\"", -2, 22, "model", "a b", 0, 0, false},
        SpecCase{"IncludeWithoutText", "8 model include", -2, 21, "model", "", 0, 0, false},
        SpecCase{"IndexNotANumber", "x rate in 1 2", -2, 1, "rate", "", 1, 2, false},
        SpecCase{"LongNameAndText", "9 " + kLong + " include " + kLong, -2, 21, kLong.substr(0, 63),
                 kLong.substr(0, 63), 0, 0, false},
        SpecCase{"Announcement", "3", 3, 0, "", "", 0, 0, false},
        SpecCase{"EmptyIsAnAnnouncementOfNone", "", 0, 0, "", "", 0, 0, false},
        SpecCase{"MinusIsSkipped", "-5", 5, 0, "", "", 0, 0, false},
        SpecCase{"NegativeCount", "4294967295 rate in 1 2", -1, 0, "", "", 0, 0, false},
        SpecCase{"KeywordMissing", "0 rate", -1, 0, "", "", 0, 0, true},
        SpecCase{"UnknownKeyword", "0 rate between 1 2", -1, 0, "", "", 0, 0, true},
        SpecCase{"KeywordIsAWholeToken", "0 rate inside 1 2", -1, 0, "", "", 0, 0, true},
        SpecCase{"KeywordPrefix", "0 rate inc ABC", -1, 0, "", "", 0, 0, true}),
    [](const ::testing::TestParamInfo<SpecCase>& info) { return info.param.name; });

TEST_F(RuleTest, DuplicatesAreIgnoredSilently)
{
    struct {
        const char* spec;
        int result;
    } steps[] = {
        {"0 rate in 8000 25000", -2},
        {"1 RATE in 8000 25000", -1},   // names compare without case
        {"2 rate in 25000 8000", -1},   // the same bounds once swapped
        {"3 rate in 8000 25001", -2},
        {"4 rate out 8000 25000", -2},  // another kind
        {"5 name include ABC", -2},
        {"6 NAME include abc", -1},     // texts compare without case
        {"7 name include ABD", -2},
        {"8 name exclude ABC", -2},
    };
    size_t p = mark();
    int expected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.spec);
        std::vector<char> buffer(s.spec, s.spec + strlen(s.spec) + 1);
        EXPECT_EQ(cl_addRuleSpec(gi(), buffer.data()), s.result);
        if (s.result == -2) ++expected;
        EXPECT_EQ(held(), expected);
    }
    EXPECT_EQ(game().printed.size(), p) << game().printedSince(p);
}

// A payload is read only as far as the packet reaches, with or without its zero.
TEST_F(RuleTest, PayloadTextsAreBoundedByThePacket)
{
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("K0 rate in 1 2", false)), 1);
    ASSERT_EQ(held(), 1);
    EXPECT_EQ(double(stored(0).high), 2);

    // Longer than any payload text: cut, never overrun; what is left of this
    // one has lost its keyword.
    const std::string name(5000, 'n');
    size_t p = mark();
    rule("1 " + name + " in 1 2");
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(game().countPrintedContaining("Unable to Add Cvar Check - Invalid Specification: 1 nnnn", p), 1);

    rule("2 " + std::string(300, 'm') + " in 3 4");
    ASSERT_EQ(held(), 2);
    EXPECT_EQ(std::string(stored(1).name), std::string(63, 'm'));
}

// --- the exchange -------------------------------------------------------------------------

TEST_F(RuleTest, AnAnnouncementCompletesOrRestartsCollecting)
{
    EXPECT_EQ(g_rules.sync, 0);
    rule("0 rate in 8000 25000");
    rule("1 snaps in 20 40");
    rule("2 name include ABC");
    EXPECT_EQ(g_rules.sync, 3);

    size_t p = mark();
    announce(3);
    EXPECT_EQ(g_rules.sync, -1);
    EXPECT_EQ(game().countPrintedContaining(" : must ", p), 3) << "the list is printed";
    EXPECT_EQ(game().countPrinted("3 Current Cvar Violations", p), 1) << game().printedSince(p);

    // While complete: the same count changes nothing, a rule is still taken,
    // and another count starts collecting again.
    p = mark();
    announce(3);
    EXPECT_EQ(g_rules.sync, -1);
    rule("3 cl_maxfps in 30 125");
    EXPECT_EQ(held(), 4);
    EXPECT_EQ(g_rules.sync, -1);
    announce(4);
    EXPECT_EQ(g_rules.sync, -1);
    announce(5);
    EXPECT_EQ(g_rules.sync, 0);
    EXPECT_EQ(game().printed.size(), p) << game().printedSince(p);

    // While collecting: a count above the rules held keeps collecting.
    announce(6);
    EXPECT_EQ(g_rules.sync, 0);
    rule("4 r_picmip out 5 5");
    EXPECT_EQ(g_rules.sync, 1);
    p = mark();
    announce(5);
    EXPECT_EQ(g_rules.sync, -1);
    EXPECT_EQ(game().countPrintedContaining(" : must ", p), 5);
}

TEST_F(RuleTest, AQuietExchangeCountsAsProgressAfterTenSeconds)
{
    rule("0 rate in 8000 25000");
    ASSERT_EQ(g_rules.sync, 1);
    host_advanceTick(10000);
    rule("0 rate in 8000 25000");
    EXPECT_EQ(g_rules.sync, 1) << "a duplicate within 10 s is no progress";
    host_advanceTick(1);
    rule("0 rate in 8000 25000");
    EXPECT_EQ(g_rules.sync, 2) << "more than 10 s after the last rule added";
    EXPECT_EQ(held(), 1);
    rule("0 rate in 8000 25000");
    EXPECT_EQ(g_rules.sync, 2) << "the clock starts again";
}

TEST_F(RuleTest, CollectingReportsProgressEvery8SecondsAndAtOnceAfterARule)
{
    size_t m = packetMark();
    evaluate();
    EXPECT_EQ(progressSince(m), std::vector<int>{0});

    m = packetMark();
    host_advanceTick(7999);
    evaluate();
    EXPECT_TRUE(progressSince(m).empty());
    host_advanceTick(1);
    evaluate();
    EXPECT_EQ(progressSince(m), std::vector<int>{0});

    m = packetMark();
    host_advanceTick(100);
    rule("0 rate in 8000 25000");
    evaluate();
    evaluate();
    EXPECT_EQ(progressSince(m), std::vector<int>{1}) << "at once after the rule, then not again";

    // Nothing is checked while collecting.
    game().setCvar("rate", "99999");
    size_t p = mark();
    host_advanceTick(8000);
    evaluate();
    EXPECT_EQ(game().countPrintedContaining("rate", p), 0);
    EXPECT_EQ(progressSince(m), (std::vector<int>{1, 1}));
}

TEST_F(RuleTest, AServerChangeEmptiesTheRulesAndCollectsAgain)
{
    EXPECT_EQ(g_rules.rules.recordSize, 152);
    EXPECT_EQ(g_rules.rules.growth, 4);
    holdRules({"0 rate in 8000 25000", "1 snaps in 20 40"});
    ASSERT_EQ(sendPlain(gvpeer::requestPayload('B', "rate")), 1);
    ASSERT_EQ(g_rules.ruleReport, 1);

    cl_resetRules();
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(g_rules.sync, 0);
    EXPECT_EQ(g_rules.ruleReport, 0);
    size_t m = packetMark();
    host_advanceTick(8000);
    evaluate();
    EXPECT_EQ(progressSince(m), std::vector<int>{0});
}

// --- evaluation ---------------------------------------------------------------------------------

struct ValueCase {
    const char* name;
    const char* spec;
    const char* value;     // null: the game does not know the variable
    bool broken;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name << ": " << c.spec << " with " << (c.value ? c.value : "(unknown)");
}

class RuleValueTest : public RuleTest, public ::testing::WithParamInterface<ValueCase> {};

// The variable is always "zqx", so a printed line naming it is a report.
TEST_P(RuleValueTest, OneCheckTellsWhetherTheRuleIsBroken)
{
    const ValueCase& c = GetParam();
    holdRules({c.spec});
    if (c.value) game().setCvar("zqx", c.value);
    const bool inside = stored(0).kind == RULE_INSIDE;
    size_t p = mark();
    size_t x = game().extCalls.size();
    evaluate();
    EXPECT_EQ(game().countPrintedContaining("zqx", p) > 0, c.broken) << game().printedSince(p);
    EXPECT_EQ(game().extCalls.size(), x + (c.broken && inside ? 1 : 0)) << "only inside rules are announced";

    // The listing agrees with the check.
    p = mark();
    command("gv_CvarList");
    EXPECT_EQ(game().countPrintedContaining(c.broken ? "(VIOLATION)" : "(OK)", p), 1) << game().printedSince(p);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleValueTest,
    ::testing::Values(
        ValueCase{"InsideAbove", "0 zqx in 8000 25000", "30000", true},
        ValueCase{"InsideWithinTolerance", "0 zqx in 8000 25000", "25000.0000005", false},
        ValueCase{"InsideBeyondTolerance", "0 zqx in 8000 25000", "25000.000002", true},
        ValueCase{"InsideLowWithinTolerance", "0 zqx in 8000 25000", "7999.9999995", false},
        ValueCase{"InsideLowBeyondTolerance", "0 zqx in 8000 25000", "7999.999998", true},
        ValueCase{"InsideQuoted", "0 zqx in 8000 25000", "\"20000\"", false},
        ValueCase{"InsideTextReadsAsZero", "0 zqx in 8000 25000", "abc", true},
        ValueCase{"InsideNanReadsAsZero", "0 zqx in 8000 25000", "nan", true},
        ValueCase{"InsideHexReadsAsZero", "0 zqx in 8000 25000", "0x4E20", true},
        ValueCase{"InsideUnknownReadsAsZero", "0 zqx in 8000 25000", nullptr, true},
        ValueCase{"InsideUnknownZeroAllowed", "0 zqx in 0 5", nullptr, false},
        ValueCase{"OutsideEqualHit", "0 zqx out 5 5", "5", true},
        ValueCase{"OutsideEqualWithinTolerance", "0 zqx out 5 5", "5.0000005", true},
        ValueCase{"OutsideEqualWithinToleranceBelow", "0 zqx out 5 5", "4.9999995", true},
        ValueCase{"OutsideEqualBeyondTolerance", "0 zqx out 5 5", "5.000002", false},
        ValueCase{"OutsideEqualOther", "0 zqx out 5 5", "4", false},
        ValueCase{"OutsideRangeInside", "0 zqx out 10 2", "10", true},
        ValueCase{"OutsideRangeOutside", "0 zqx out 10 2", "10.000002", false},
        ValueCase{"IncludeLowerCaseValue", "0 zqx include ABC", "ab", false},
        ValueCase{"IncludeNotInText", "0 zqx include ABC", "abd", true},
        ValueCase{"IncludeQuoted", "0 zqx include ABC", "\"bc\"", false},
        ValueCase{"IncludeUnknownIsEmpty", "0 zqx include ABC", nullptr, false},
        ValueCase{"IncludeTextNotConverted", "0 zqx include abc", "ab", true},
        ValueCase{"ExcludeInText", "0 zqx exclude ABC", "ab", true},
        ValueCase{"ExcludeNotInText", "0 zqx exclude ABC", "x", false}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST_F(RuleTest, ABrokenRuleIsReportedAtMostOnceIn10Seconds)
{
    holdRules({"0 rate in 8000 25000"});
    game().setCvar("rate", "30000");
    struct {
        uint32_t advance;
        int reports;
    } steps[] = {{0, 1}, {5000, 0}, {5000, 0}, {1, 1}, {10001, 1}, {0, 0}};
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(step++);
        host_advanceTick(s.advance);
        size_t x = game().extCalls.size();
        evaluate();
        EXPECT_EQ(static_cast<int>(game().extCalls.size() - x), s.reports);
    }

    // The notice names the variable, its value and the bounds.
    ASSERT_FALSE(game().extCalls.empty());
    const std::string& notice = game().extCalls.back().text;
    for (const char* part : {"rate", "30000", "8000", "25000"}) EXPECT_NE(notice.find(part), std::string::npos) << notice;
}

TEST_F(RuleTest, OneRulePerStepInTurn)
{
    holdRules({"0 zqa out 1 1", "1 zqb out 1 1", "2 \"\" in 5 6", "3 zqc out 1 1"});
    for (const char* name : {"zqa", "zqb", "zqc"}) game().setCvar(name, "1");
    // The rule without a name takes its step but checks nothing.
    const char* expected[] = {"zqa", "zqb", nullptr, "zqc", nullptr};
    for (const char* e : expected) {
        SCOPED_TRACE(e ? e : "none");
        size_t p = mark();
        evaluate();
        std::vector<std::string> lines = printedSince(p);
        if (!e) {
            EXPECT_TRUE(lines.empty()) << game().printedSince(p);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(e), std::string::npos) << lines[0];
    }
}

TEST_F(RuleTest, ReportsSendTheValueOnceTheServerAskedWithAnLRequest)
{
    holdRules({"0 rate in 8000 25000", "1 name exclude ABC"});
    game().setCvar("rate", "30000");
    game().setCvar("name", "b");

    size_t m = packetMark();
    evaluate();
    EXPECT_TRUE(framesSince(m).empty()) << "no value is sent before the flag is set";

    ASSERT_EQ(sendPlain(gvpeer::requestPayload('B', "snaps")), 1);
    ASSERT_EQ(g_rules.ruleReport, 1);
    host_advanceTick(10001);
    m = packetMark();
    evaluate(); // name: reported, its value sent
    evaluate(); // rate: reported, its value sent
    evaluate(); // name again within 10 s: nothing
    std::vector<gvpeer::Frame> frames = framesSince(m);
    ASSERT_EQ(frames.size(), 2u);
    const char* names[] = {"name", "rate"};
    const char* values[] = {"b", "30000"};
    for (int i = 0; i < 2; ++i) {
        gvpeer::ValueLine line;
        ASSERT_TRUE(gvpeer::readValueLine(frames[i].payload, &line)) << gvpeer::textOf(frames[i].payload);
        EXPECT_EQ(line.letter, 'L');
        EXPECT_EQ(line.name, names[i]);
        EXPECT_EQ(line.value, values[i]);
    }
}

TEST_F(RuleTest, WatchedVariablesAreCheckedOneEntryPerStep)
{
    const RecordArray& watched = g_rules.watched;
    ASSERT_GE(watched.count, 2);
    std::vector<std::string> names;
    for (int i = 0; i < watched.count; ++i) {
        const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&watched, i));
        names.push_back(w->name);
        game().setCvar(w->name, std::string(w->value) + "1");
    }
    // One at its required value, one unknown to the game: neither is warned about.
    game().setCvar(names[0], static_cast<const WatchedCvar*>(ra_record(&watched, 0))->value);
    game().removeCvar(names[1]);

    // Collecting or not, each step looks at the next entry and wraps at the end.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) holdRules({});
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            size_t p = mark();
            evaluate();
            std::vector<std::string> lines = printedSince(p);
            if (i < 2) {
                EXPECT_TRUE(lines.empty()) << game().printedSince(p);
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << game().printedSince(p);
            EXPECT_NE(lines[0].find(names[i]), std::string::npos) << lines[0];
        }
    }
}

// --- listing -------------------------------------------------------------------------------------

TEST_F(RuleTest, TheListShowsEveryRuleWithItsState)
{
    holdRules({"0 r_picmip out 5 5", "1 rate in 8000 25000", "2 snaps in 20 20", "3 cl_maxfps out 0.25 100",
               "4 name include ABC", "5 model exclude \"sarge/\"", "6 \"\" in 1 2"});
    game().setCvar("r_picmip", "3");
    game().setCvar("rate", "\"30000\"");
    game().setCvar("snaps", "20");
    game().setCvar("cl_maxfps", "90");
    game().setCvar("name", "ab");
    game().setCvar("model", "sarge/");

    size_t m = packetMark();
    size_t p = mark();
    command("gv_CvarList");
    EXPECT_EQ(printedSince(p), (std::vector<std::string>{
                                   "r_picmip = \"3\" : must NOT be EQUAL to 5 (OK)",
                                   "rate = \"30000\" : must be INSIDE 8000 to 25000 (VIOLATION)",
                                   "snaps = \"20\" : must be EQUAL to 20 (OK)",
                                   "cl_maxfps = \"90\" : must be OUTSIDE 0.25 to 100 (VIOLATION)",
                                   "name = \"ab\" : must INCLUDE \"ABC\" (OK)",
                                   "model = \"sarge/\" : must NOT INCLUDE \"sarge/\" (OK)",
                                   "2 Current Cvar Violations",
                               }));
    EXPECT_EQ(game().packets.size(), m) << "the listing sends nothing";

    // Listing leaves the report times alone: the first check still reports.
    for (int i = 0; i < held(); ++i) EXPECT_EQ(stored(i).lastReport, 0u);
    p = mark();
    evaluate();
    evaluate();
    EXPECT_EQ(game().countPrintedContaining("rate", p), 1) << game().printedSince(p);

    game().setCvar("cl_maxfps", "125");
    p = mark();
    cl_listRules(gi());
    EXPECT_EQ(game().countPrinted("1 Current Cvar Violation", p), 1) << game().printedSince(p);
}

// gv_CvarList of many rules prints a few rules a ca. What comes behind it in
// the queue waits for its last line: a rule the server sends, another
// command typed at once and a second listing, which alone shows the new
// rule. The lines are the same whether the listings take one ca or dozens.
TEST_F(RuleTest, ALongListingRunsAcrossFramesAndWhatFollowsWaitsForIt)
{
    const int kRules = 200;
    std::vector<std::string> specs;
    for (int i = 0; i < kRules; ++i) specs.push_back(std::to_string(i) + " gvr_" + std::to_string(i) + " in 0 100");
    ASSERT_EQ(ca(gi(), 0), 0); // the game version line
    holdRules(specs);
    cl_finishRuleListing(gi()); // the one the completed exchange began
    for (int i = 0; i < kRules; i += 3) game().setCvar("gvr_" + std::to_string(i), "200");

    auto listing = [&](int rules) {
        std::vector<std::string> lines;
        int broken = 0;
        for (int i = 0; i < rules; ++i) {
            const bool b = i < kRules && i % 3 == 0;
            broken += b;
            lines.push_back("gvr_" + std::to_string(i) + " = \"" + (b ? "200" : "") +
                            "\" : must be INSIDE 0 to 100 " + (b ? "(VIOLATION)" : "(OK)"));
        }
        lines.push_back(std::to_string(broken) + " Current Cvar Violations");
        return lines;
    };
    size_t v = mark();
    command("gv_Ver");
    const std::vector<std::string> version = printedSince(v);
    ASSERT_FALSE(version.empty());
    std::vector<std::string> expected = listing(kRules), second = listing(kRules + 1);
    expected.insert(expected.end(), version.begin(), version.end());
    expected.insert(expected.end(), second.begin(), second.end());

    // A frame that writes the log appends its lines at the end, which costs
    // some 0.6 to 0.9 ms under Wine: its listing has less of the budget.
    const struct {
        const char* name;
        uint32_t clockStep;
        int logged;
    } cases[] = {{"a slice a ca", 600, 0}, {"each listing in one ca", 1, 0}, {"logged: fewer slices a ca", 100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command(c.logged ? "gv_LogToFile 1" : "gv_LogToFile 0");
        host_setMicroClock(0, c.clockStep);
        char typed[] = "gv_CvarList";
        char other[] = "gv_Ver";
        Bytes frame = gvpeer::plainFrame(tag(), gvpeer::ruleSpecPayload(std::to_string(kRules) + " gvr_" +
                                                                        std::to_string(kRules) + " in 0 100"));
        ASSERT_EQ(cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(strlen(typed)), typed, 0), 0);
        ASSERT_EQ(cb(gi(), GV_EVENT_PACKET, static_cast<int>(frame.size()), frame.data(), 3), 0);
        ASSERT_EQ(cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(strlen(other)), other, 0), 0);
        ASSERT_EQ(cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(strlen(typed)), typed, 0), 0);
        const size_t m = mark();
        size_t mostInOneCa = 0;
        int calls = 0;
        while (game().countPrintedContaining("Current Cvar Violation", m) < 2 && calls < 5000) {
            const size_t before = mark();
            host_advanceTick(100);
            ASSERT_EQ(ca(gi(), 0), 0);
            mostInOneCa = std::max(mostInOneCa, mark() - before);
            ++calls;
        }
        host_useRealMicroClock();
        EXPECT_EQ(printedSince(m), expected);
        // At 100 us a reading the budget holds some five slices; the
        // append's charge leaves two or three.
        if (c.logged) EXPECT_LE(mostInOneCa, 3 * 17u) << "the frame's append leaves less of the budget";
        if (c.clockStep == 600) {
            EXPECT_GT(calls, 20);
            // The ca that ends one listing may begin the next with its first slice.
            EXPECT_LE(mostInOneCa, 2 * 17u) << "a slice of rules a ca";
        }
        // The next case starts from the same rules.
        cl_resetRules();
        holdRules(specs);
        cl_finishRuleListing(gi());
    }
}

// A change of server ends a listing of the last server's rules before they
// go, so all of its lines come before the server's.
TEST_F(RuleTest, AServerChangeFinishesAListingUnderWay)
{
    std::vector<std::string> specs;
    for (int i = 0; i < 100; ++i) specs.push_back(std::to_string(i) + " gvr_" + std::to_string(i) + " out 1 2");
    ASSERT_EQ(ca(gi(), 0), 0); // the game version line
    holdRules(specs);
    cl_finishRuleListing(gi());
    const size_t m = mark();
    cl_listRules(gi());
    ASSERT_TRUE(cl_rulesListing());
    game().setServerAddress("10.9.9.9:27960");
    host_advanceTick(100);
    ASSERT_EQ(ca(gi(), 0), 0);
    const std::vector<std::string> lines = printedSince(m);
    ASSERT_GE(lines.size(), 102u);
    EXPECT_EQ(lines[99], "gvr_99 = \"\" : must be OUTSIDE 1 to 2 (OK)");
    EXPECT_EQ(lines[100], "0 Current Cvar Violations");
    EXPECT_EQ(held(), 0);
    EXPECT_FALSE(cl_rulesListing());
}

// --- number text ---------------------------------------------------------------------------------

TEST(RuleNumberText, TrailingZerosAndPointAreDropped)
{
    struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {5, 6, "5"},      {0.25, 6, "0.25"}, {100, 6, "100"}, {1e-7, 6, "0"},
        {0, 6, "0"},      {-2.5, 6, "-2.5"}, {8000, 6, "8000"}, {25000.000002, 6, "25000.000002"},
        {100, 0, "100"},  {1.5, 0, "2"},     {1e20, 6, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[NUMBER_TEXT_SIZE];
        EXPECT_STREQ(cl_formatNumber(c.value, c.decimals, buffer, sizeof buffer), c.text);
    }

    // The largest numbers fit the buffer whole, and a short buffer is cut.
    char buffer[NUMBER_TEXT_SIZE];
    EXPECT_EQ(strlen(cl_formatNumber(-1.7e308, 20, buffer, sizeof buffer)), 310u);
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_STREQ(cl_formatNumber(123456, 6, small, sizeof small), "123");
}

} // namespace

// queries_test.cpp -- the console's binding and variable walks against the
// fake game
//
// The fake game answers the walks from its own bindings and variables. Where
// a test needs a game that fails a query or fills a buffer to its last byte,
// the fixture puts its own query in front of the fake's and records what the
// module handed over.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_game.h"

namespace {

struct AskedQuery {
    int code;
    std::string buffer; // as the module handed it over
};

class QueriesTest;
QueriesTest* s_test = nullptr;

class QueriesTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
        gameQuery_ = gi()->query;
        gi()->query = interceptQuery;
        s_test = this;
    }

    void TearDown() override
    {
        s_test = nullptr;
        answer = nullptr;
        FakeGameTest::TearDown();
    }

    // Runs one line and returns what it printed.
    std::vector<std::string> run(const std::string& line)
    {
        size_t from = mark();
        command(line);
        return printedSince(from);
    }

    std::vector<std::string> buffersOf(int code) const
    {
        std::vector<std::string> out;
        for (const AskedQuery& q : asked)
            if (q.code == code) out.push_back(q.buffer);
        return out;
    }

    // Answers a query in place of the fake game when it returns true.
    std::function<bool(int code, char* buffer, intptr_t* result)> answer;
    std::vector<AskedQuery> asked;

private:
    static intptr_t interceptQuery(int code, char* buffer)
    {
        QueriesTest* t = s_test;
        if (!t) return 1;
        t->asked.push_back({code, buffer ? buffer : ""});
        intptr_t result = 0;
        if (t->answer && t->answer(code, buffer, &result)) return result;
        return t->gameQuery_(code, buffer);
    }

    GvQueryFn gameQuery_ = nullptr;
};


// --- binding search ------------------------------------------------------------------

struct SearchCase {
    const char* line;
    std::vector<std::string> printed;
};

TEST_F(QueriesTest, BindingSearchListsEveryMatchAndCountsThem)
{
    game().bindKey(9, "F1", "say hello");
    game().bindKey(30, "MOUSE1", "+attack");
    game().bindKey(44, "F2", "say_team hello there");

    const SearchCase cases[] = {
        {"gv_BindSrch attack", {"MOUSE1 = +attack", "\"attack\" found in 1 key binding"}},
        {"gv_BindSrch hello",
         {"F1 = say hello", "F2 = say_team hello there", "\"hello\" found in 2 key bindings"}},
        {"gv_BindSrch nothing", {"\"nothing\" found in 0 key bindings"}},
        {"GV_BIND? attack", {"MOUSE1 = +attack", "\"attack\" found in 1 key binding"}},
        // The rest of the line is the search text.
        {"gv_BindSrch hello there", {"F2 = say_team hello there", "\"hello there\" found in 1 key binding"}},
    };
    for (const SearchCase& c : cases) EXPECT_EQ(run(c.line), c.printed) << c.line;
}

TEST_F(QueriesTest, BindingSearchAsksOnFromTheKeyAfterEachMatch)
{
    game().bindKey(9, "F1", "say hello");
    game().bindKey(44, "F2", "say hello");
    run("gv_BindSrch hello");
    EXPECT_EQ(buffersOf(GV_QUERY_FIND_BINDING),
              (std::vector<std::string>{"0 hello", "10 hello", "45 hello"}));
    EXPECT_EQ(buffersOf(GV_QUERY_KEY_NAME), (std::vector<std::string>{"9", "44"}));
}

// A failing query ends the walk; a key found before its look-ups failed still counts.
TEST_F(QueriesTest, BindingSearchEndsAtTheFirstFailingQuery)
{
    game().bindKey(9, "F1", "say hello");
    game().bindKey(44, "F2", "say hello");

    struct {
        int failing;
        const char* closing;
    } cases[] = {
        {GV_QUERY_FIND_BINDING, "\"hello\" found in 0 key bindings"},
        {GV_QUERY_KEY_NAME, "\"hello\" found in 1 key binding"},
        {GV_QUERY_BINDING_TEXT, "\"hello\" found in 1 key binding"},
    };
    for (const auto& c : cases) {
        asked.clear();
        answer = [&](int code, char* buffer, intptr_t* result) {
            if (code != c.failing) return false;
            buffer[0] = 0;
            *result = 1;
            return true;
        };
        EXPECT_EQ(run("gv_BindSrch hello"), std::vector<std::string>{c.closing}) << "failing " << c.failing;
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().code, c.failing) << "the walk went on after the failure";
    }
}

TEST_F(QueriesTest, BindingSearchStopsWhenTheGameAnswersAKeyBeforeTheOneAsked)
{
    game().bindKey(9, "F1", "say hello");
    // A game that answers key 9 for every request would keep the walk going.
    answer = [](int code, char* buffer, intptr_t* result) {
        if (code != GV_QUERY_FIND_BINDING) return false;
        memcpy(buffer, "9", 2);
        *result = 0;
        return true;
    };
    EXPECT_EQ(run("gv_BindSrch hello"),
              (std::vector<std::string>{"F1 = say hello", "\"hello\" found in 1 key binding"}));
}

// --- variable search -----------------------------------------------------------------

TEST_F(QueriesTest, VariableSearchListsEveryMatchAndCountsThem)
{
    game().setCvar("sensitivity", "5");
    game().setCvar("m_sensitivity_x", "1");
    game().setCvar("rate", "25000");

    const SearchCase cases[] = {
        {"gv_CvarSrch sens", {"sensitivity", "m_sensitivity_x", "\"sens\" found in 2 cvars"}},
        {"gv_CvarSrch rate", {"rate", "\"rate\" found in 1 cvar"}},
        {"gv_CvarSrch nothing", {"\"nothing\" found in 0 cvars"}},
        {"GV_CVAR? sens", {"sensitivity", "m_sensitivity_x", "\"sens\" found in 2 cvars"}},
    };
    for (const SearchCase& c : cases) EXPECT_EQ(run(c.line), c.printed) << c.line;
}

TEST_F(QueriesTest, VariableSearchHandsOverTheSearchTextAfreshForEveryCall)
{
    game().setCvar("sensitivity", "5");
    game().setCvar("m_sensitivity_x", "1");
    run("gv_CvarSrch sens");
    EXPECT_EQ(buffersOf(GV_QUERY_FIND_CVAR), (std::vector<std::string>{"sens", "sens", "sens"}));
}

TEST_F(QueriesTest, VariableSearchEndsAtAFailureOrAnEmptyAnswer)
{
    game().setCvar("sensitivity", "5");
    game().setCvar("m_sensitivity_x", "1");

    struct {
        const char* what;
        intptr_t result;
        const char* closing;
    } cases[] = {
        {"failing second call", 1, "\"sens\" found in 1 cvar"},
        {"empty second answer", 0, "\"sens\" found in 1 cvar"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        answer = [&](int code, char* buffer, intptr_t* result) {
            if (code != GV_QUERY_FIND_CVAR || ++calls != 2) return false;
            buffer[0] = 0;
            *result = c.result;
            return true;
        };
        EXPECT_EQ(run("gv_CvarSrch sens"), (std::vector<std::string>{"sensitivity", c.closing})) << c.what;
        EXPECT_EQ(calls, 2) << c.what;
        // The fake keeps its place: finish its walk before the next case.
        answer = nullptr;
        run("gv_CvarSrch sens");
    }
}

TEST_F(QueriesTest, LongSearchTextsAreCutToFitTheQueryBuffers)
{
    const std::string text(300, 'k');
    run("gv_BindSrch " + text);
    std::vector<std::string> binding = buffersOf(GV_QUERY_FIND_BINDING);
    ASSERT_EQ(binding.size(), 1u);
    // Room is kept for the largest key number, so the text is cut alike for every key.
    EXPECT_EQ(binding[0], "0 " + text.substr(0, 243));

    run("gv_CvarSrch " + text);
    std::vector<std::string> cvar = buffersOf(GV_QUERY_FIND_CVAR);
    ASSERT_EQ(cvar.size(), 1u);
    EXPECT_EQ(cvar[0], text.substr(0, 255));
}

// --- user-created and changed variables ----------------------------------------------

TEST_F(QueriesTest, UserCreatedVariablesAreThoseWithOnlyTheUserFlagOfTheMask)
{
    game().setCvar("v80", "1", 0x80);
    game().setCvar("v82", "1", 0x82);
    game().setCvar("v81", "1", 0x81);
    game().setCvar("v90", "1", 0x90);
    game().setCvar("vC0", "1", 0xC0);
    game().setCvar("v180", "1", 0x180);
    game().setCvar("", "1", 0x80); // a nameless entry is passed over
    EXPECT_EQ(run("gv_CvarUser"), (std::vector<std::string>{"v80", "v82", "v180", "3 User-defined cvars found"}));

    game().removeCvar("v82");
    game().removeCvar("v180");
    EXPECT_EQ(run("gv_CvarUser"), (std::vector<std::string>{"v80", "1 User-defined cvar found"}));
}

TEST_F(QueriesTest, ChangedVariablesSkipEntriesWithoutAValue)
{
    game().setCvarDefault("rate", "25000", "3000", 0);
    game().setCvarDefault("snaps", "", "20", 0);
    game().setCvarDefault("fov", "90", "90", 0);
    game().setCvarDefault("cg_fov", "110", "90", 0);
    EXPECT_EQ(run("gv_CvarChanged"),
              (std::vector<std::string>{"rate 25000", "cg_fov 110", "2 Changed cvars found"}));

    game().setCvar("rate", "3000");
    game().setCvar("cg_fov", "90");
    EXPECT_EQ(run("gv_CvarChanged"), (std::vector<std::string>{"0 Changed cvars found"}));
}

// --- answers that fill the buffer ----------------------------------------------------

// The game fills all GV_QUERY_BUFFER_SIZE bytes without a terminator once, as
// far as the header allows it; the module must read no further than its
// buffer (the sanitizers see any byte beyond it).
TEST_F(QueriesTest, AnAnswerThatFillsTheWholeBufferIsCut)
{
    game().bindKey(9, "F1", "say hi");
    static const char kBig[] = "big";
    const std::string full(GV_QUERY_BUFFER_SIZE - 1, 'Z');

    struct {
        int code;
        const char* line;
        std::vector<std::string> printed;
    } cases[] = {
        {GV_QUERY_KEY_NAME, "gv_BindSrch hi", {full + " = say hi", "\"hi\" found in 1 key binding"}},
        {GV_QUERY_BINDING_TEXT, "gv_BindSrch hi", {"F1 = " + full, "\"hi\" found in 1 key binding"}},
        {GV_QUERY_FIND_CVAR, "gv_CvarSrch x", {full, "\"x\" found in 1 cvar"}},
        {GV_QUERY_NEXT_CHANGED, "gv_CvarChanged", {"big " + full, "1 Changed cvar found"}},
        {GV_QUERY_NEXT_CVAR, "gv_CvarUser", {"0 User-defined cvars found"}},
    };
    for (const auto& c : cases) {
        int calls = 0;
        answer = [&](int code, char* buffer, intptr_t* result) {
            if (code != c.code) return false;
            const bool first = ++calls == 1;
            const bool walk = code == GV_QUERY_NEXT_CVAR || code == GV_QUERY_NEXT_CHANGED;
            if (first) memset(buffer, code == GV_QUERY_NEXT_CVAR ? '0' : 'Z', GV_QUERY_BUFFER_SIZE);
            else buffer[0] = 0;
            if (walk) *result = first ? reinterpret_cast<intptr_t>(kBig) : 0;
            else *result = first ? 0 : 1;
            return true;
        };
        EXPECT_EQ(run(c.line), c.printed) << c.line;
    }
}

} // namespace

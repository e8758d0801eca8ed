// fake_game_test.cpp -- the game model behind the stand-in games, and the
// fake game around it
//
// Later tests lean on the fake's walks and its read-back, and the Wine tests
// and the demo on the same walks in the Wine game and the host. The model's
// cases pin the answers the module relies on under each game's options (the
// Wine game and the host are cross-built, so this is where their answers are
// checked natively); the fake's cases pin what the fake adds around the
// model, so a fault in a stand-in is not mistaken for one in the module.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game_model.h"
#include "support/fake_game.h"

namespace {

// --- the game model ------------------------------------------------------------------

struct GameUnderTest {
    const char* name;
    GameModelOptions options;
};

std::vector<GameUnderTest> allGames()
{
    return {{"fake game", gm_fakeGameOptions()},
            {"Wine game", gm_testGameOptions()},
            {"host", gm_hostOptions()}};
}

GameModel makeModel(const GameModelOptions& options, const GameModelLimits& limits = {})
{
    GameModel m;
    gm_init(&m, options, limits);
    return m;
}

// The variables the unit fixture's game holds, and two of a test's own.
void addVariables(GameModel* m)
{
    gm_setCvar(m, "fs_homepath", "/home", 0);
    gm_setCvar(m, "cl_gardovar", "1", 0);
    gm_setCvar(m, "name", "Player", 0);
    gm_setCvarDefault(m, "r_gamma", "1.2", "1", 0x80);
    gm_setCvarDefault(m, "r_mode", "4", "4", 0x01);
}

struct Answer {
    intptr_t result;
    std::string buffer;
    std::string name; // the text 110 and 111 return, when they return one
};

// One query into a buffer of exactly `capacity` bytes on the heap, so the
// sanitizers see a byte read or written beyond it. The text goes in cut to
// the buffer, unterminated when it fills it.
Answer ask(GameModel* m, int code, const std::string& text, size_t capacity = FAKE_QUERY_CAPACITY)
{
    std::vector<char> buffer(capacity, '#');
    memcpy(buffer.data(), text.c_str(), std::min(text.size() + 1, capacity));
    intptr_t result = -99;
    EXPECT_EQ(gm_answerQuery(m, code, buffer.data(), capacity, &result), 1) << code;
    Answer a;
    a.result = result;
    a.buffer.assign(buffer.data(), strnlen(buffer.data(), capacity));
    EXPECT_LT(a.buffer.size(), capacity) << "answer to " << code << " is not terminated";
    const bool walk = code == GV_QUERY_NEXT_CVAR || code == GV_QUERY_NEXT_CHANGED;
    if (walk && result) a.name = reinterpret_cast<const char*>(result);
    return a;
}

TEST(GameModel, AnswersVariablesServerInfoAndTheAddressAlikeInEveryGame)
{
    for (const GameUnderTest& g : allGames()) {
        SCOPED_TRACE(g.name);
        GameModel m = makeModel(g.options);
        gm_setCvar(&m, "R_PicMip", "3", 0);
        gm_setServerInfo(&m, "sv_hostname", "Test Server");
        gm_setServerInfo(&m, "SV_HOSTNAME", "Renamed Server");
        gm_setServerAddress(&m, "127.0.0.1:27960");

        struct {
            int code;
            const char* in;
            intptr_t result;
            const char* out;
        } cases[] = {
            {GV_QUERY_CVAR_VALUE, "r_picmip", 0, "3"},
            {GV_QUERY_CVAR_VALUE, "no_such_var", 1, ""},
            {GV_QUERY_SERVER_INFO, "sv_hostname", 0, "Renamed Server"},
            {GV_QUERY_SERVER_INFO, "mapname", 1, ""},
            {GV_QUERY_SERVER_ADDRESS, "", 0, "127.0.0.1:27960"},
        };
        for (const auto& c : cases) {
            Answer a = ask(&m, c.code, c.in);
            EXPECT_EQ(a.result, c.result) << c.code << " " << c.in;
            EXPECT_EQ(a.buffer, c.out) << c.code << " " << c.in;
        }
    }
}

TEST(GameModel, BindingWalkFindsTheLowestKeyAtOrAfterTheStart)
{
    for (const GameUnderTest& g : allGames()) {
        SCOPED_TRACE(g.name);
        GameModel m = makeModel(g.options);
        gm_bindKey(&m, 9, "SPACE", "+moveup; +attack");
        gm_bindKey(&m, 5, "MOUSE1", "+ATTACK");
        gm_bindKey(&m, 7, "F1", "vote yes");
        struct {
            const char* in;
            const char* out;
        } cases[] = {
            {"0 attack", "5"}, {"5 attack", "5"}, {"6 attack", "9"}, {"0 VOTE", "7"},
            // The end of the walk: no key at or after the start.
            {"10 attack", "-1"}, {"0 nothing", "-1"},
        };
        for (const auto& c : cases) {
            Answer a = ask(&m, GV_QUERY_FIND_BINDING, c.in);
            EXPECT_EQ(a.result, 0) << c.in;
            EXPECT_EQ(a.buffer, c.out) << c.in;
        }
        EXPECT_EQ(ask(&m, GV_QUERY_BINDING_TEXT, "9").buffer, "+moveup; +attack");
        EXPECT_EQ(ask(&m, GV_QUERY_KEY_NAME, "9").buffer, "SPACE");
        // Binding a number again replaces the key.
        gm_bindKey(&m, 9, "TAB", "+scores");
        EXPECT_EQ(ask(&m, GV_QUERY_KEY_NAME, "9").buffer, "TAB");
        EXPECT_EQ(ask(&m, GV_QUERY_FIND_BINDING, "6 attack").buffer, "-1");
    }
}

// Each walk is run to its end; the end is answered as each game answered it,
// and the call after it starts over.
TEST(GameModel, WalkEndsAreAnsweredAsEachGameAnswersThem)
{
    struct {
        GameModelOptions options;
        const char* game;
        int code;
        const char* in;
        intptr_t endResult;
        const char* endBuffer;
    } cases[] = {
        {gm_fakeGameOptions(), "fake game", GV_QUERY_FIND_CVAR, "r_", 1, ""},
        {gm_testGameOptions(), "Wine game", GV_QUERY_FIND_CVAR, "r_", 0, ""},
        {gm_hostOptions(), "host", GV_QUERY_FIND_CVAR, "r_", 0, ""},
        {gm_fakeGameOptions(), "fake game", GV_QUERY_NEXT_CVAR, "left", 0, "left"},
        {gm_testGameOptions(), "Wine game", GV_QUERY_NEXT_CVAR, "left", 0, "left"},
        {gm_hostOptions(), "host", GV_QUERY_NEXT_CVAR, "left", 0, ""},
        {gm_fakeGameOptions(), "fake game", GV_QUERY_NEXT_CHANGED, "left", 0, "left"},
        {gm_testGameOptions(), "Wine game", GV_QUERY_NEXT_CHANGED, "left", 0, "left"},
        {gm_hostOptions(), "host", GV_QUERY_NEXT_CHANGED, "left", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.game) + ", query " + std::to_string(c.code));
        GameModel m = makeModel(c.options);
        addVariables(&m);
        std::vector<Answer> walk;
        for (int call = 0; call < 10; ++call) {
            Answer a = ask(&m, c.code, c.in);
            const bool end = c.code == GV_QUERY_FIND_CVAR ? a.buffer.empty() : a.result == 0;
            if (end) {
                EXPECT_EQ(a.result, c.endResult);
                EXPECT_EQ(a.buffer, c.endBuffer);
                break;
            }
            walk.push_back(a);
        }
        ASSERT_FALSE(walk.empty());
        ASSERT_LT(walk.size(), 10u) << "the walk never ended";
        Answer again = ask(&m, c.code, c.in);
        EXPECT_EQ(again.buffer, walk[0].buffer) << "the walk did not start over";
        EXPECT_EQ(again.name, walk[0].name) << "the walk did not start over";
    }
}

TEST(GameModel, EnumerationsGiveEveryVariableInOrderAndTheChangedOnes)
{
    GameModel m = makeModel(gm_fakeGameOptions());
    addVariables(&m);
    std::vector<std::string> names, flags;
    for (int call = 0; call < 10; ++call) {
        Answer a = ask(&m, GV_QUERY_NEXT_CVAR, "");
        if (!a.result) break;
        names.push_back(a.name);
        flags.push_back(a.buffer);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fs_homepath", "cl_gardovar", "name", "r_gamma", "r_mode"}));
    EXPECT_EQ(flags, (std::vector<std::string>{"0", "0", "0", "128", "1"}));

    Answer changed = ask(&m, GV_QUERY_NEXT_CHANGED, "");
    EXPECT_EQ(changed.name, "r_gamma");
    EXPECT_EQ(changed.buffer, "1.2");
    EXPECT_EQ(ask(&m, GV_QUERY_NEXT_CHANGED, "").result, 0);

    // A new value keeps the default and the flags; a new default replaces
    // the variable whole.
    gm_setCvar(&m, "R_GAMMA", "2", 0x02);
    gm_setCvarDefault(&m, "r_mode", "4", "3", 0x40);
    changed = ask(&m, GV_QUERY_NEXT_CHANGED, "");
    EXPECT_EQ(changed.name, "r_gamma");
    EXPECT_EQ(changed.buffer, "2");
    changed = ask(&m, GV_QUERY_NEXT_CHANGED, "");
    EXPECT_EQ(changed.name, "r_mode");
    EXPECT_EQ(changed.buffer, "4");
    EXPECT_EQ(ask(&m, GV_QUERY_NEXT_CHANGED, "").result, 0);
    EXPECT_EQ(gm_findCvar(&m, "r_gamma")->flags, 0x80);
    EXPECT_EQ(gm_findCvar(&m, "r_mode")->flags, 0x40);

    gm_removeCvar(&m, "NAME");
    EXPECT_EQ(gm_findCvar(&m, "name"), nullptr);
    EXPECT_EQ(m.cvars.size(), 4u);
}

// The games keep their place between calls. The host alone starts 109 over
// when the search text changes; 110 and 111 walk on independently.
TEST(GameModel, WalksKeepTheirPlaceBetweenCalls)
{
    for (const GameUnderTest& g : allGames()) {
        SCOPED_TRACE(g.name);
        GameModel m = makeModel(g.options);
        addVariables(&m);
        EXPECT_EQ(ask(&m, GV_QUERY_FIND_CVAR, "r_").buffer, "r_gamma");
        const bool restarts = g.options.findCvarRestartsOnNewText != 0;
        EXPECT_EQ(ask(&m, GV_QUERY_FIND_CVAR, "m").buffer, restarts ? "fs_homepath" : "r_mode");

        EXPECT_EQ(ask(&m, GV_QUERY_NEXT_CVAR, "").name, "fs_homepath");
        EXPECT_EQ(ask(&m, GV_QUERY_NEXT_CHANGED, "").name, "r_gamma");
        EXPECT_EQ(ask(&m, GV_QUERY_NEXT_CVAR, "").name, "cl_gardovar");
    }
}

// Where the games read a key number differently, each keeps its own reading.
TEST(GameModel, KeyNumbersAreReadAsEachGameReadsThem)
{
    struct {
        int code;
        const char* in;
        intptr_t lenientResult;
        const char* lenientBuffer; // the fake game and the Wine game
        intptr_t strictResult;
        const char* strictBuffer;  // the host
        bool strictOnly;           // beyond int, atoi's reading is the platform's
    } cases[] = {
        // No number in front: searched from 0 for the whole text, or refused.
        {GV_QUERY_FIND_BINDING, "scores", 0, "9", 1, "scores", false},
        {GV_QUERY_FIND_BINDING, " 1 scores", 0, "9", 0, "9", false},
        // An empty search text: an empty binding matches it, except in the
        // host, which holds every key unbound or not.
        {GV_QUERY_FIND_BINDING, "10 ", 0, "12", 0, "-1", false},
        {GV_QUERY_FIND_BINDING, "1 ", 0, "9", 0, "9", false},
        {GV_QUERY_BINDING_TEXT, "9x", 0, "+scores", 1, "9x", false},
        {GV_QUERY_BINDING_TEXT, "abc", 0, "+zero", 1, "abc", false},
        {GV_QUERY_BINDING_TEXT, "", 0, "+zero", 1, "", false},
        {GV_QUERY_BINDING_TEXT, "12", 0, "", 0, "", false},
        {GV_QUERY_KEY_NAME, " 9", 0, "TAB", 0, "TAB", false},
        {GV_QUERY_KEY_NAME, "3", 1, "", 1, "3", false},
        // 2^32 + 9: not key 9 cut short.
        {GV_QUERY_KEY_NAME, "4294967305", 1, "", 1, "4294967305", true},
    };
    for (const GameUnderTest& g : allGames()) {
        GameModel m = makeModel(g.options);
        gm_bindKey(&m, 0, "K0", "+zero");
        gm_bindKey(&m, 9, "TAB", "+scores");
        gm_bindKey(&m, 12, "F12", "");
        const bool strict = g.options.strictKeyNumbers != 0;
        for (const auto& c : cases) {
            if (c.strictOnly && !strict) continue;
            SCOPED_TRACE(std::string(g.name) + ", query " + std::to_string(c.code) + " \"" + c.in + "\"");
            Answer a = ask(&m, c.code, c.in);
            EXPECT_EQ(a.result, strict ? c.strictResult : c.lenientResult);
            EXPECT_EQ(a.buffer, strict ? c.strictBuffer : c.lenientBuffer);
        }
    }
}

TEST(GameModel, CallsWithoutABufferAreAnsweredForEveryCode)
{
    const int codes[] = {GV_QUERY_CVAR_VALUE, GV_QUERY_FIND_CVAR, GV_QUERY_NEXT_CVAR,
                         GV_QUERY_NEXT_CHANGED, GV_QUERY_VALUE_112, 999};
    for (const GameUnderTest& g : allGames()) {
        GameModel m = makeModel(g.options);
        addVariables(&m);
        for (int code : codes) {
            const bool walk = code == GV_QUERY_NEXT_CVAR || code == GV_QUERY_NEXT_CHANGED;
            const intptr_t expected = walk && g.options.bufferlessWalksReturnZero ? 0 : 1;
            intptr_t result = -99;
            EXPECT_EQ(gm_answerQuery(&m, code, nullptr, FAKE_QUERY_CAPACITY, &result), 1) << g.name << " " << code;
            EXPECT_EQ(result, expected) << g.name << " " << code;
            char one = 'x';
            result = -99;
            EXPECT_EQ(gm_answerQuery(&m, code, &one, 0, &result), 1) << g.name << " " << code;
            EXPECT_EQ(result, expected) << g.name << " " << code;
            EXPECT_EQ(one, 'x') << "a buffer of no bytes was written";
        }
        // With a buffer, the game's own codes are left to it.
        char buffer[8] = "text";
        intptr_t result = -99;
        EXPECT_EQ(gm_answerQuery(&m, GV_QUERY_VALUE_112, buffer, sizeof buffer, &result), 0) << g.name;
        EXPECT_EQ(result, -99) << g.name;
        EXPECT_STREQ(buffer, "text") << g.name;
    }
}

// A buffer of six bytes: every answer is cut to five characters and a
// terminator, and the text handed in is read no further than the buffer.
TEST(GameModel, AnswersAreCutToTheCapacityTheCallerStates)
{
    const size_t kSmall = 6;
    for (const GameUnderTest& g : allGames()) {
        GameModel m = makeModel(g.options);
        gm_setCvarDefault(&m, "long_name", "abcdefghij", "x", 12345678);
        gm_setCvar(&m, "lv", "klmnopqrst", 0);
        gm_setServerInfo(&m, "host", "Reference Host");
        gm_setServerAddress(&m, "127.0.0.1:27960");
        gm_bindKey(&m, 7, "MWHEELDOWN", "weapprev");
        gm_bindKey(&m, 98765432, "K", "zoom");
        struct {
            int code;
            const char* in;
            const char* out;
        } cases[] = {
            {GV_QUERY_CVAR_VALUE, "lv", "klmno"},
            {GV_QUERY_SERVER_INFO, "host", "Refer"},
            {GV_QUERY_SERVER_ADDRESS, "", "127.0"},
            {GV_QUERY_FIND_BINDING, "0 z", "98765"},
            {GV_QUERY_BINDING_TEXT, "7", "weapp"},
            {GV_QUERY_KEY_NAME, "7", "MWHEE"},
            {GV_QUERY_FIND_CVAR, "long", "long_"},
            {GV_QUERY_NEXT_CVAR, "", "12345"},
            {GV_QUERY_NEXT_CHANGED, "", "abcde"},
        };
        for (const auto& c : cases) {
            Answer a = ask(&m, c.code, c.in, kSmall);
            EXPECT_EQ(a.buffer, c.out) << g.name << ", " << c.code;
        }
        // A name that fills the buffer without a terminator is read as its
        // first five characters.
        gm_setCvar(&m, "long_", "found", 0);
        Answer a = ask(&m, GV_QUERY_CVAR_VALUE, "long_name", kSmall);
        EXPECT_EQ(a.result, 0) << g.name;
        EXPECT_EQ(a.buffer, "found") << g.name;
    }
}

TEST(GameModel, FixedTablesRefuseWhatDoesNotFitAndCutTheRest)
{
    const GameModelLimits limits = {2, 1, 5, 4};
    GameModel m = makeModel(gm_hostOptions(), limits);
    EXPECT_EQ(gm_setCvar(&m, "a", "1", 0), 1);
    EXPECT_EQ(gm_setCvar(&m, "bbbbbbb", "123456", 0), 1);
    EXPECT_EQ(gm_setCvar(&m, "c", "1", 0), 0) << "a third variable does not fit";
    EXPECT_EQ(gm_setCvarDefault(&m, "c", "1", "1", 0), 0);
    EXPECT_EQ(gm_setCvar(&m, "A", "22222", 0), 1) << "a variable the table holds takes a value";
    ASSERT_EQ(m.cvars.size(), 2u);
    EXPECT_EQ(m.cvars[0].value, "222");
    EXPECT_EQ(m.cvars[1].name, "bbbb");
    EXPECT_EQ(m.cvars[1].value, "123");
    EXPECT_EQ(m.cvars[1].defaultValue, "123");

    EXPECT_EQ(gm_setServerInfo(&m, "map", "q3dm17"), 1);
    EXPECT_EQ(ask(&m, GV_QUERY_SERVER_INFO, "map").buffer, "q3d");
    EXPECT_EQ(gm_setServerInfo(&m, "gamename", "x"), 0) << "a second key does not fit";
    EXPECT_EQ(gm_setServerInfo(&m, "MAP", "dm1"), 1);
    EXPECT_EQ(ask(&m, GV_QUERY_SERVER_INFO, "map").buffer, "dm1");

    gm_bindKey(&m, 9, "BACKSPACE", "toggleconsole");
    EXPECT_EQ(ask(&m, GV_QUERY_KEY_NAME, "9").buffer, "BACK");
    EXPECT_EQ(gm_setBinding(&m, 9, "+attack"), 1);
    EXPECT_EQ(ask(&m, GV_QUERY_BINDING_TEXT, "9").buffer, "+at");
    EXPECT_EQ(gm_setBinding(&m, 10, "+attack"), 0) << "no key 10 in the table";
    gm_setServerAddress(&m, "127.0.0.1:1");
    EXPECT_EQ(ask(&m, GV_QUERY_SERVER_ADDRESS, "").buffer, "127");

    // Without limits nothing is cut.
    GameModel open = makeModel(gm_fakeGameOptions());
    const std::string longText(1000, 'v');
    gm_setCvar(&open, longText.c_str(), longText.c_str(), 0);
    ASSERT_NE(gm_findCvar(&open, longText.c_str()), nullptr);
    EXPECT_EQ(gm_findCvar(&open, longText.c_str())->value, longText);
}

// --- the fake game around it ---------------------------------------------------------

class FakeGameContract : public FakeGameTest {
protected:
    intptr_t ask(int code, std::string* text)
    {
        char buffer[FAKE_QUERY_CAPACITY];
        snprintf(buffer, sizeof buffer, "%s", text->c_str());
        intptr_t result = gi()->query(code, buffer);
        *text = buffer;
        return result;
    }
};

TEST_F(FakeGameContract, AnswersVariablesServerInfoAndAddress)
{
    game().setCvar("R_PicMip", "3");
    std::string text = "r_picmip";
    EXPECT_EQ(ask(GV_QUERY_CVAR_VALUE, &text), 0);
    EXPECT_EQ(text, "3");
    text = "no_such_var";
    EXPECT_NE(ask(GV_QUERY_CVAR_VALUE, &text), 0);
    EXPECT_EQ(text, "");

    game().setServerInfo("sv_hostname", "Test Server");
    text = "sv_hostname";
    EXPECT_EQ(ask(GV_QUERY_SERVER_INFO, &text), 0);
    EXPECT_EQ(text, "Test Server");

    game().setServerAddress("127.0.0.1:27960");
    text = "";
    EXPECT_EQ(ask(GV_QUERY_SERVER_ADDRESS, &text), 0);
    EXPECT_EQ(text, "127.0.0.1:27960");
    game().setServerAddress("127.0.0.2:27961");
    EXPECT_EQ(ask(GV_QUERY_SERVER_ADDRESS, &text), 0);
    EXPECT_EQ(text, "127.0.0.2:27961");

    gi()->setVar("set_cl_gardovar", "0");
    EXPECT_EQ(game().cvar("cl_gardovar"), "0");
}

// The fake answers through its record with its own options: the end of the
// variable search is a failure, and the walks go over its bindings.
TEST_F(FakeGameContract, AnswersTheWalksWithTheFakeGamesOptions)
{
    game().bindKey(5, "MOUSE1", "+attack");
    std::string text = "0 attack";
    EXPECT_EQ(ask(GV_QUERY_FIND_BINDING, &text), 0);
    EXPECT_EQ(text, "5");
    text = "5";
    EXPECT_EQ(ask(GV_QUERY_KEY_NAME, &text), 0);
    EXPECT_EQ(text, "MOUSE1");

    // The fixture's game holds fs_homepath, cl_gardovar and name.
    text = "gardovar";
    EXPECT_EQ(ask(GV_QUERY_FIND_CVAR, &text), 0);
    EXPECT_EQ(text, "cl_gardovar");
    text = "gardovar";
    EXPECT_EQ(ask(GV_QUERY_FIND_CVAR, &text), 1);
    EXPECT_EQ(text, "");

    EXPECT_EQ(gi()->query(GV_QUERY_NEXT_CVAR, nullptr), 1);
    game().removeCvar("CL_GARDOVAR");
    EXPECT_FALSE(game().hasCvar("cl_gardovar"));
}

TEST_F(FakeGameContract, ReadsBackPixelsBottomRowFirst)
{
    game().setScreen(8, 6);
    EXPECT_EQ(gi()->getValue(GV_VALUE_SCREEN_WIDTH), 8);
    EXPECT_EQ(gi()->getValue(GV_VALUE_SCREEN_HEIGHT), 6);
    const unsigned format = static_cast<unsigned>(gi()->getValue(GV_VALUE_PIXEL_FORMAT));
    const unsigned type = static_cast<unsigned>(gi()->getValue(GV_VALUE_PIXEL_TYPE));
    intptr_t address = gi()->getValue(GV_VALUE_READ_PIXELS);
    ASSERT_NE(address, 0);
    FakeReadPixelsFn readPixels = reinterpret_cast<FakeReadPixelsFn>(address);

    std::vector<uint8_t> pixels(3 * 3 * 2 + 1, 0xEE);
    readPixels(2, 1, 3, 2, format, type, pixels.data());
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(pixels[static_cast<size_t>((row * 3 + col) * 3 + ch)], FakeGame::patternByte(2 + col, 1 + row, ch));
    EXPECT_EQ(pixels.back(), 0xEE) << "rows are packed without gaps";
    ASSERT_EQ(game().readPixelsCalls.size(), 1u);
    EXPECT_EQ(game().readPixelsCalls[0].format, static_cast<unsigned>(FAKE_GL_RGB));
    EXPECT_EQ(game().readPixelsCalls[0].type, static_cast<unsigned>(FAKE_GL_UNSIGNED_BYTE));
    // Neighbouring pixels differ in every channel, so a shifted read shows.
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NE(FakeGame::patternByte(0, 0, ch), FakeGame::patternByte(1, 0, ch)) << ch;
        EXPECT_NE(FakeGame::patternByte(0, 0, ch), FakeGame::patternByte(0, 1, ch)) << ch;
    }

    game().setReadPixelsAvailable(false);
    EXPECT_EQ(gi()->getValue(GV_VALUE_READ_PIXELS), 0);
}

TEST_F(FakeGameContract, RecordsPacketsDatagramsAndExtensionCalls)
{
    const uint8_t bytes[3] = {1, 2, 3};
    gi()->sendPacket(3, bytes);
    gi()->sendDatagram("127.0.0.1", 0x12345678, 2, bytes);
    game().extension()->extCall("key", "text");
    ASSERT_EQ(game().packets.size(), 1u);
    EXPECT_EQ(game().packets[0], (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(game().datagrams.size(), 1u);
    EXPECT_EQ(game().datagrams[0].address, "127.0.0.1");
    EXPECT_EQ(game().datagrams[0].port, 0x5678) << "only the low 16 bits of the port count";
    EXPECT_EQ(game().datagrams[0].bytes, (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(game().extCalls.size(), 1u);
    EXPECT_EQ(game().extCalls[0].keyword, "key");
    EXPECT_EQ(game().extCalls[0].text, "text");
}

} // namespace

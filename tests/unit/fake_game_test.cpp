// fake_game_test.cpp -- the fake game keeps the game's side of the record
//
// Later tests lean on the fake's walks and its read-back; these cases pin
// the answers the module relies on, so a fault in the fake is not mistaken
// for one in the module.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/fake_game.h"

namespace {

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

TEST_F(FakeGameContract, WalksKeyBindings)
{
    game().bindKey(9, "SPACE", "+moveup; +attack");
    game().bindKey(5, "MOUSE1", "+ATTACK");
    game().bindKey(7, "F1", "vote yes");
    struct Find {
        const char* in;
        const char* out;
    };
    for (const Find& f : {Find{"0 attack", "5"}, Find{"6 attack", "9"}, Find{"10 attack", "-1"}, Find{"0 vote", "7"}}) {
        std::string text = f.in;
        EXPECT_EQ(ask(GV_QUERY_FIND_BINDING, &text), 0);
        EXPECT_EQ(text, f.out) << f.in;
    }
    std::string text = "9";
    EXPECT_EQ(ask(GV_QUERY_BINDING_TEXT, &text), 0);
    EXPECT_EQ(text, "+moveup; +attack");
    text = "9";
    EXPECT_EQ(ask(GV_QUERY_KEY_NAME, &text), 0);
    EXPECT_EQ(text, "SPACE");
    text = "3";
    EXPECT_NE(ask(GV_QUERY_KEY_NAME, &text), 0);
}

TEST_F(FakeGameContract, WalksVariablesAndStartsOverAtTheEnd)
{
    // The fixture's game already holds fs_homepath, cl_gardovar and name.
    game().setCvarDefault("r_gamma", "1.2", "1", 0x80);
    game().setCvarDefault("r_mode", "4", "4", 0x01);

    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> found;
        std::string text;
        for (;;) {
            text = "r_";
            if (ask(GV_QUERY_FIND_CVAR, &text) != 0 || text.empty()) break;
            found.push_back(text);
        }
        EXPECT_EQ(found, (std::vector<std::string>{"r_gamma", "r_mode"})) << "round " << round;
    }

    std::vector<std::string> names, flags;
    for (;;) {
        std::string text;
        intptr_t name = ask(GV_QUERY_NEXT_CVAR, &text);
        if (!name) break;
        names.push_back(reinterpret_cast<const char*>(name));
        flags.push_back(text);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fs_homepath", "cl_gardovar", "name", "r_gamma", "r_mode"}));
    EXPECT_EQ(flags, (std::vector<std::string>{"0", "0", "0", "128", "1"}));

    std::string text;
    intptr_t changed = ask(GV_QUERY_NEXT_CHANGED, &text);
    ASSERT_NE(changed, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(changed), "r_gamma");
    EXPECT_EQ(text, "1.2");
    EXPECT_EQ(ask(GV_QUERY_NEXT_CHANGED, &text), 0);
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

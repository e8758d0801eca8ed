// forward_commands_test.cpp -- console words that forward a request to the
// server side, read back from the frames the fake game was handed
//
// With no packet key the frames leave plain; the peer codec reads them as
// the server would, so the payload bytes are checked whole, zero included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/main_state.h"
#include "peer_codec.h"
#include "support/fake_game.h"

namespace {

class ForwardCommandsTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }

    // Runs one line; it must print nothing and hand over exactly one plain
    // frame of this client, whose payload is returned.
    gvpeer::Bytes sentBy(const std::string& line)
    {
        const size_t printedBefore = mark();
        const size_t sentBefore = game().packets.size();
        command(line);
        EXPECT_EQ(printedSince(printedBefore), std::vector<std::string>{}) << line;
        if (game().packets.size() != sentBefore + 1) {
            ADD_FAILURE() << line << ": " << game().packets.size() - sentBefore << " frames sent";
            return {};
        }
        gvpeer::Frame frame = gvpeer::readFrame(game().packets.back(), "");
        EXPECT_TRUE(frame.valid) << line << ": " << frame.error;
        EXPECT_FALSE(frame.scrambled) << line;
        EXPECT_EQ(frame.tag, g_link.clientTag) << line;
        return frame.payload;
    }
};

struct ForwardCase {
    const char* line;
    std::string payload; // without the terminating zero
    char kind, question;
    std::string argument;
};

TEST_F(ForwardCommandsTest, EachWordSendsItsLettersAndTheRestOfTheLine)
{
    const ForwardCase cases[] = {
        {"gv_Plist", "BD ", 'B', 'D', ""},
        {"gv_Plist all of them", "BD all of them", 'B', 'D', "all of them"},
        {"gv_Power", "BJ ", 'B', 'J', ""},
        {"gv_Power 3", "BJ 3", 'B', 'J', "3"},
        {"gv_Kick 7", "U7", 'U', 0, "7"},
        {"gv_Kick seven", "Useven", 'U', 0, "seven"},
        {"gv_Kick", "U", 'U', 0, ""},
        {"GV_RCON status now", "Vstatus now", 'V', 0, "status now"},
        {"gv_CvarVal sv_cheats", "BBsv_cheats", 'B', 'B', "sv_cheats"},
        {"GV_CVAR= sv_cheats", "BBsv_cheats", 'B', 'B', "sv_cheats"},
        {"gv_CvarVal", "BB", 'B', 'B', ""},
    };
    for (const ForwardCase& c : cases) {
        gvpeer::Bytes payload = sentBy(c.line);
        // The length counts the zero: "gv_Plist" alone is 4 bytes, "gv_Kick 7" 3.
        EXPECT_EQ(payload, gvpeer::bytesOf(c.payload)) << c.line;
        gvpeer::Forward forward;
        ASSERT_TRUE(gvpeer::readForward(payload, &forward)) << c.line;
        EXPECT_EQ(forward.kind, c.kind) << c.line;
        EXPECT_EQ(forward.question, c.question) << c.line;
        EXPECT_EQ(forward.argument, c.argument) << c.line;
    }
}

TEST_F(ForwardCommandsTest, OverlongArgumentsAreCutToFitThePayloadBuffer)
{
    const std::string text(300, 'n');
    const struct {
        const char* word;
        std::string payload;
    } cases[] = {
        {"gv_CvarVal ", "BB" + text.substr(0, 255)},
        {"GV_CVAR= ", "BB" + text.substr(0, 255)},
        {"gv_Plist ", "BD " + text.substr(0, 252)},
        {"gv_Power ", "BJ " + text.substr(0, 252)},
        {"gv_Kick ", "U" + text.substr(0, 254)},
        {"GV_RCON ", "V" + text.substr(0, 254)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sentBy(c.word + text), gvpeer::bytesOf(c.payload)) << c.word;
    }
}

} // namespace

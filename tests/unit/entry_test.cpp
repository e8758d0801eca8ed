// entry_test.cpp -- what cb answers at once, the packet key, command
// completion and the refusal of a record the module cannot trust

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/main_state.h"
#include "base/shared.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "support/fake_game.h"

namespace {

const char kInitFailed[] = "GV ERROR: Client Failed to Initialize";

class EntryTest : public FakeGameTest {
protected:
    // The key cb 18 derives from text; the game's text must come back unchanged.
    std::string keyFrom(const std::string& text)
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back(0);
        intptr_t result = cb(gi(), GV_EVENT_PACKET_KEY, static_cast<int>(text.size()), buffer.data(), 0);
        EXPECT_EQ(std::string(buffer.data()), text) << "cb 18 changed the game's text";
        EXPECT_EQ(reinterpret_cast<const char*>(result), g_link.packetKey);
        return moduleText(result);
    }
    std::string keyOf(int32_t k1, int32_t k2, int32_t k3, int32_t k4)
    {
        return keyFrom("hello " + std::to_string(k1) + " " + std::to_string(k2) + " " + std::to_string(k3) +
                       " " + std::to_string(k4));
    }
    // Completes text in a game buffer with room to spare.
    std::string complete(const std::string& text)
    {
        char buffer[128];
        snprintf(buffer, sizeof buffer, "%s", text.c_str());
        EXPECT_EQ(cb(gi(), GV_EVENT_COMPLETE, static_cast<int>(text.size()), buffer, 0), 0);
        return buffer;
    }
};

// --- the frame's work budget ---------------------------------------------------------------

// Reading the clock of the work budget costs under Wine as much as the rest
// of an idle frame: only a frame with work cut by the budget (here a pass
// of the queue and the tick) reads it and starts the budget from there.
TEST_F(EntryTest, OnlyAFrameWithWorkStartsTheWorkBudget)
{
    startModule();
    ca(gi(), 0); // the first pass
    host_setMicroClock(1000, 1);
    ca(gi(), 0); // within gv_Sleep of it
    EXPECT_EQ(plat_microCount(), 1000u) << "an idle frame reads no clock of the budget";
    host_advanceTick(1000);
    host_setMicroClock(1000, 1);
    ca(gi(), 0);
    EXPECT_GT(plat_microCount(), 1000u) << "a pass starts the budget";
    host_useRealMicroClock();
}

// --- immediate answers -----------------------------------------------------------------

TEST_F(EntryTest, ImmediateTypesAnswerWithoutStartUp)
{
    struct NumberCase {
        int type;
        intptr_t expected;
    };
    const NumberCase numbers[] = {
        {GV_EVENT_VERSION, 1016}, {GV_EVENT_CONST_19, 90000}, {GV_EVENT_CONST_20, 90000},
        {GV_EVENT_CONST_21, 90000}, {GV_EVENT_PRESENT, 1}, {22, 0}, {50, 0}, {112, 0}, {119, 0}, {1000, 0},
    };
    for (const NumberCase& c : numbers) EXPECT_EQ(cb(gi(), c.type, 0, nullptr, 0), c.expected) << "type " << c.type;

    intptr_t info = cb(gi(), GV_EVENT_INFO_TEXT, 0, nullptr, 0);
    EXPECT_EQ(moduleText(info), "General GV Information");
    intptr_t empty = cb(gi(), GV_EVENT_EMPTY_TEXT, 0, nullptr, 0);
    ASSERT_NE(empty, 0) << "116 answers with a text, not with 0";
    EXPECT_EQ(moduleText(empty), "");

    EXPECT_EQ(g_state.frame.started, 0);
    EXPECT_TRUE(game().printed.empty()) << game().printedSince();
    EXPECT_TRUE(game().setVars.empty());
}

TEST_F(EntryTest, Type113AsksTheGamesVariableEachTime)
{
    struct Case {
        const char* value;
        intptr_t expected;
    };
    const Case cases[] = {{"1", 1}, {"0", 0}, {"10", 1}, {"", 0}, {" 1", 0}, {"yes", 0}};
    for (const Case& c : cases) {
        game().setCvar("cl_gardovar", c.value);
        EXPECT_EQ(cb(gi(), GV_EVENT_IS_ENABLED, 0, nullptr, 0), c.expected) << "cl_gardovar \"" << c.value << "\"";
    }
    game().removeCvar("cl_gardovar");
    EXPECT_EQ(cb(gi(), GV_EVENT_IS_ENABLED, 0, nullptr, 0), 0);
    EXPECT_EQ(g_state.frame.started, 0);
}

TEST_F(EntryTest, Type117EnablesAndLoadsTheConfigurationOnlyWhenItWasOff)
{
    startDisabled();
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 77\r\n"));

    EXPECT_EQ(cb(gi(), GV_EVENT_ENABLE, 0, nullptr, 0), 0);
    ASSERT_EQ(game().setVars.size(), 1u);
    EXPECT_EQ(game().setVars[0].name, "set_cl_gardovar");
    EXPECT_EQ(game().setVars[0].text, "1");
    EXPECT_EQ(g_module.enabled, 1);
    EXPECT_EQ(g_console.sleepMs, 77);

    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 88\r\n"));
    EXPECT_EQ(cb(gi(), GV_EVENT_ENABLE, 0, nullptr, 0), 0);
    EXPECT_EQ(game().setVars.size(), 2u);
    EXPECT_EQ(g_console.sleepMs, 77) << "an enabled module does not load again";
}

TEST_F(EntryTest, Type118DisablesTheGamesVariableButNotTheRunningModule)
{
    startModule();
    size_t m = mark();
    EXPECT_EQ(cb(gi(), GV_EVENT_DISABLE, 0, nullptr, 0), 0);
    ASSERT_EQ(game().setVars.size(), 1u);
    EXPECT_EQ(game().setVars[0].name, "set_cl_gardovar");
    EXPECT_EQ(game().setVars[0].text, "0");
    EXPECT_EQ(printedSince(m),
              std::vector<std::string>{"The Gardovar Client will be disabled the NEXT TIME upon startup."});
    EXPECT_EQ(g_module.enabled, 1);
    EXPECT_EQ(cb(gi(), GV_EVENT_IS_ENABLED, 0, nullptr, 0), 0) << "113 reads the game's variable";
}

// --- start-up refusals -------------------------------------------------------------------

TEST_F(EntryTest, AWrongTagIsRefusedWithANoticeOnEveryCall)
{
    gi()->tag = 0x12345678u;
    std::string notice;
    for (int i = 0; i < 3; ++i) {
        size_t m = mark();
        EXPECT_EQ(moduleText(ca(gi(), 0)), kInitFailed);
        std::vector<std::string> lines = printedSince(m);
        ASSERT_EQ(lines.size(), 1u) << "call " << i << ":\n" << game().printedSince(m);
        if (i == 0) notice = lines[0];
        EXPECT_EQ(lines[0], notice);
    }
    EXPECT_FALSE(notice.empty());

    // cb adds the start-up failure notice and queues nothing.
    size_t m = mark();
    std::string line = "gv_Ver";
    EXPECT_EQ(moduleText(cb(gi(), GV_EVENT_CONSOLE, 6, &line[0], 0)), kInitFailed);
    EXPECT_EQ(printedSince(m).size(), 2u) << game().printedSince(m);
    EXPECT_EQ(g_state.frame.queue.count, 0);
    EXPECT_EQ(cb(gi(), GV_EVENT_VERSION, 0, nullptr, 0), 1016);

    EXPECT_EQ(g_state.frame.started, 0);
    EXPECT_EQ(gi()->digestFn, nullptr);
    EXPECT_STREQ(gi()->homeFolder, "");

    gi()->tag = GV_INTERFACE_TAG;
    EXPECT_EQ(ca(gi(), 0), 0);
    EXPECT_EQ(g_state.frame.started, 1);
}

TEST_F(EntryTest, AMissingRecordFailsSilently)
{
    EXPECT_EQ(moduleText(ca(nullptr, 0)), kInitFailed);
    std::string line = "gv_Ver";
    EXPECT_EQ(moduleText(cb(nullptr, GV_EVENT_CONSOLE, 6, &line[0], 0)), kInitFailed);
    EXPECT_EQ(cb(nullptr, GV_EVENT_VERSION, 0, nullptr, 0), 1016);
    EXPECT_EQ(g_state.frame.started, 0);
    EXPECT_TRUE(game().printed.empty());
}

// --- packet key ----------------------------------------------------------------------------

TEST_F(EntryTest, PacketKeyIsReadFromTokensOneToFour)
{
    struct Same {
        const char* a;
        const char* b;
    };
    const Same same[] = {
        {"x 11 22 33 44", "x 11 22 33 44 55"},         // a sixth token is ignored
        {"x 11 22", "x 11 22 0 0"},                    // missing numbers read as 0
        {"x", "x 0 0 0 0"},
        {"anything 1 2 3 4", "x 1 2 3 4"},             // token 0 is ignored
        {"x -11 22 3-3 44", "x 11 22 33 44"},          // minus signs are skipped
        {"x  11\t22\r\n33 \"44\"", "x 11 22 33 44"},   // separators and quotes of the splitter
    };
    for (const Same& s : same) EXPECT_EQ(keyFrom(s.a), keyFrom(s.b)) << s.a << " / " << s.b;

    std::string zeros = keyFrom("x 0 0 0 0");
    EXPECT_EQ(moduleText(cb(gi(), GV_EVENT_PACKET_KEY, 0, nullptr, 0)), zeros);
}

TEST_F(EntryTest, PacketKeyHasTheBaseLengthNoZeroByteAndFollowsEveryNumber)
{
    const size_t baseLength = strlen(gv_shared::packetKeyBase().c_str());
    ASSERT_GT(baseLength, 0u);
    ASSERT_LE(baseLength, 32u);

    std::mt19937 rng(20030203);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 500; ++i) {
        int32_t k[4] = {any(rng), any(rng), any(rng), any(rng)};
        if (i < 8) k[i % 4] = i < 4 ? 0 : -1;
        std::string key = keyOf(k[0], k[1], k[2], k[3]);
        // The key text ends at the base length: no byte inside it became 0.
        ASSERT_EQ(key.size(), baseLength) << k[0] << " " << k[1] << " " << k[2] << " " << k[3];
        EXPECT_EQ(g_link.packetKey[PACKET_KEY_SIZE - 1], 0);
        ASSERT_EQ(keyOf(k[0], k[1], k[2], k[3]), key) << "the same numbers give the same key";
    }

    const std::string base = keyOf(11, 22, 33, 44);
    EXPECT_NE(keyOf(12, 22, 33, 44), base);
    EXPECT_NE(keyOf(11, 23, 33, 44), base);
    EXPECT_NE(keyOf(11, 22, 34, 44), base);
    EXPECT_NE(keyOf(11, 22, 33, 45), base);
}

// --- completion ----------------------------------------------------------------------------

TEST_F(EntryTest, CompletionListsTheCandidatesWithTheirHelpTexts)
{
    size_t m = mark();
    EXPECT_EQ(complete("gv_s"), "gv_s");
    const std::vector<std::string> expected = {
        "gv_s",
        "gv_SsOptions - Set local GV screenshot options",
        "gv_Security [0=No, 1=Yes (default=1)]",
        "gv_Sleep [# of Milliseconds (default=250)]",
        "gv_SsLog [0=No, 1=Yes (default=1)]",
        "gv_SsSave [0=No, 1=Yes (default=0)]",
    };
    EXPECT_EQ(printedSince(m), expected);
    EXPECT_EQ(g_state.frame.started, 0) << "completion needs no start-up";
}

TEST_F(EntryTest, CompletionOffersEveryCommandThenEverySettingWithHelp)
{
    size_t m = mark();
    EXPECT_EQ(complete("GV_"), "GV_");
    const std::vector<std::string> expected = {
        "GV_",
        "gv_cl_Enable - Enable Gardovar",
        "gv_cl_Disable - Disable Gardovar",
        "gv_Load [filename] - Load GV config file",
        "gv_Ver - Display current GV Client version information",
        "gv_Plist - Dispaly list of currently connected players",
        "gv_SsOptions - Set local GV screenshot options",
        "gv_GetSs - Capture local GV screenshot to a file",
        "gv_CvarList - Display list of server-required Cvar Ranges",
        "gv_CvarVal [Cvar name] - Display server-side Cvar value",
        "gv_BindSrch [text] - Display key bindings containing text",
        "gv_CvarSrch [text] - Display Cvars containing text",
        "gv_CvarUser - Display local user-created Cvars",
        "gv_CvarChanged - Display local Cvars not = default value",
        "gv_WriteCfg [filename (default=gvcl.cfg) - Save settings",
        "gv_RegNameFull [match] [password] - Add Registered Name",
        "gv_RegNamePartial [match] [password] - Add Registered Partial Name",
        "gv_RegNameDel [slot #] - Remove a Registered Name",
        "gv_RegNameList - List Registered Names",
        "gv_Power - Display Player Power Information",
        "gv_Kick [slot #] - 'Vote' to kick another player",
        "gv_MsgPrefix [GV Message Prefix (default=^5Gardovar Client)]",
        "gv_Security [0=No, 1=Yes (default=1)]",
        "gv_Sleep [# of Milliseconds (default=250)]",
        "gv_LogToFile [0=No, 1=Yes (default=0)]",
        "gv_SsLog [0=No, 1=Yes (default=1)]",
        "gv_SsSave [0=No, 1=Yes (default=0)]",
        "gv_RegNameFn [Filename for Registered Names]",
        "gv_RegNamePw [Encryption Key for RegName Files]",
        "gv_LogUser [remote_log_username]",
        "gv_LogPw [remote_log_password]",
        "gv_LogAddr [remote_log_address]",
        "gv_LogPort [remote_log_port]",
    };
    EXPECT_EQ(printedSince(m), expected);
}

TEST_F(EntryTest, ASingleMatchIsCompletedInPlaceWithABlank)
{
    struct Case {
        const char* typed;
        const char* completed;
    };
    const Case cases[] = {
        {"GV_SSL", "GV_SSLog "},  // the typed part keeps its case
        {"gv_VE", "gv_VEr "},
        {"gv_cl_e", "gv_cl_enable "},
        {"gv_RegNameL", "gv_RegNameList "},
        {"gv_LogPo", "gv_LogPort "},
        {"gv_Sleep", "gv_Sleep "},
    };
    size_t m = mark();
    for (const Case& c : cases) EXPECT_EQ(complete(c.typed), c.completed) << c.typed;
    EXPECT_TRUE(printedSince(m).empty()) << game().printedSince(m);
}

TEST_F(EntryTest, CompletionWithoutAMatchDoesNothing)
{
    // Upper-case and hidden names are never offered.
    const char* const typed[] = {"xyz", "gv_Sleepy", "GV_SY", "GV_LA", "GV_PKT", "gvx"};
    size_t m = mark();
    for (const char* t : typed) EXPECT_EQ(complete(t), t);
    EXPECT_TRUE(printedSince(m).empty()) << game().printedSince(m);
}

} // namespace

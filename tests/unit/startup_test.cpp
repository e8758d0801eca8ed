// startup_test.cpp -- the one-time start-up against the game's record
//
// The module folder, the fields the module fills in the record, the random
// values of the run (predicted with the runtime generator's own formula) and
// the configuration that start-up loads.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "peer_codec.h"
#include "support/fake_game.h"
#include "support/master_key_draw.h"

namespace {

// The text expected in msgPrefix once start-up has run, enabled or disabled, unless a
// configuration file sets another.
const char kDefaultPrefix[] = "^5Gardovar Client";

class StartupTest : public FakeGameTest {};

TEST_F(StartupTest, LaysOutTheModuleFolderAndFillsTheRecord)
{
    // The folder and the files in it have to exist before startModule, so that start-up meets the
    // leavings of an earlier run.
    ASSERT_EQ(mkdir((home() + "/gv").c_str(), 0755), 0);
    // These four logs must be gone after start-up, while gvcl.log must survive with its content,
    // so a start-up that simply emptied the folder would fail.
    const char* const stale[] = {"gvclev.log", "gvclpkt.log", "gvagpkt.log", "gvclsend.log"};
    for (const char* name : stale) ASSERT_TRUE(writeFile(moduleFile(name), "old"));
    ASSERT_TRUE(writeFile(moduleFile("gvcl.log"), "kept"));
    // A value unlike the default, so the comparison after start-up passes only if the field was
    // really overwritten.
    snprintf(gi()->msgPrefix, sizeof gi()->msgPrefix, "%s", "game's own");

    startModule();

    EXPECT_EQ(std::string(gi()->homeFolder), moduleFolderText());
    EXPECT_EQ(std::string(g_output.moduleFolder), moduleFolderText());
    EXPECT_TRUE(folderExists(moduleFile("scrnshot")));
    for (const char* name : stale) EXPECT_FALSE(fileExists(moduleFile(name))) << name;
    std::string kept;
    EXPECT_TRUE(readFile(moduleFile("gvcl.log"), &kept));
    EXPECT_EQ(kept, "kept");

    EXPECT_STREQ(gi()->msgPrefix, kDefaultPrefix);
    EXPECT_EQ(g_state.frame.started, 1);
    EXPECT_EQ(g_module.enabled, 1);
    EXPECT_EQ(g_module.ext, game().extension());
    EXPECT_NE(g_link.clientTag, 0u);
    // The position is drawn at random for each run, so only its range, 0 to 3 inclusive, is
    // checked here. The tests at the end of the file compare the draw itself.
    EXPECT_GE(g_link.masterPosition, 0);
    EXPECT_LE(g_link.masterPosition, 3);
    EXPECT_EQ(g_checks.backgroundTicks, 1u) << "start-up runs one background tick";
    // Room for the agent module before it is first called.
    EXPECT_EQ(g_checks.patterns.count, 0);
    EXPECT_GE(g_checks.patterns.capacity, 1024);
    // Without this check an empty table would let the loop below pass without testing anything.
    EXPECT_GT(g_rules.watched.count, 0);
    for (int i = 0; i < g_rules.watched.count; ++i) {
        const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&g_rules.watched, i));
        EXPECT_GT(strlen(w->name), 0u) << i;
        // strnlen returns the full array size when it finds no zero, so a result strictly below
        // the size proves that the text ends inside its field.
        EXPECT_LT(strnlen(w->name, sizeof w->name), sizeof w->name) << i;
        EXPECT_LT(strnlen(w->value, sizeof w->value), sizeof w->value) << i;
    }
    // This has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(game().printed.empty());
    EXPECT_EQ(game().printed.back().text, "Gardovar Client (v1.016 | A0) Enabled");
}

TEST_F(StartupTest, InstallsTheDigestFunction)
{
    startModule();
    ASSERT_NE(gi()->digestFn, nullptr);
    // RFC 1321 for seed 0: upper-case hexadecimal.
    EXPECT_STREQ(gi()->digestFn("abc", 3, 0), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_STREQ(gi()->digestFn("", 0, 0), "D41D8CD98F00B204E9800998ECF8427E");
    // A seed other than 0 has no published value to compare with, so the reference peer's own
    // computation supplies the expected text.
    EXPECT_STREQ(gi()->digestFn("abc", 3, 77), gvpeer::seededDigestHex("abc", 77).c_str());
}

struct HomeCase {
    // Becomes the last part of the generated test's name, so it must be unique in the list and
    // hold only letters, digits and underscores.
    const char* name;
    const char* suffix;   // appended to the temporary folder as fs_homepath
    bool empty;           // the game answers with an empty value
    bool missing;         // the game has no such variable
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HomeCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeFolderTest : public FakeGameTest, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeFolderTest, TheModuleFolderLiesUnderTheHomePath)
{
    const HomeCase& c = GetParam();
    if (c.empty || c.missing) {
        // With no usable fs_homepath, start-up falls back to the working directory. Pointing that
        // at home() before startModule makes the expected folder the same in all four cases.
        host_setCurrentDirectory(home().c_str());
        if (c.missing)
            game().removeCvar("fs_homepath");
        else
            game().setCvar("fs_homepath", "");
    } else {
        // With the suffix "\" the result must equal that of the plain path, so the separator must
        // not be doubled.
        game().setCvar("fs_homepath", home() + c.suffix);
    }
    startModule();
    EXPECT_EQ(std::string(gi()->homeFolder), moduleFolderText());
    EXPECT_TRUE(folderExists(moduleFile("scrnshot")));
}

INSTANTIATE_TEST_SUITE_P(Paths, HomeFolderTest,
                         ::testing::Values(HomeCase{"Plain", "", false, false},
                                           HomeCase{"TrailingBackslash", "\\", false, false},
                                           HomeCase{"EmptyUsesWorkingDirectory", "", true, false},
                                           HomeCase{"MissingUsesWorkingDirectory", "", false, true}),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return info.param.name; });

TEST_F(StartupTest, WithoutAQueryCallbackTheHomeFolderIsLeftAlone)
{
    gi()->query = nullptr;
    // The preset uses backslashes as the game would write them. The host layer maps them to
    // forward slashes, which is why the folder is looked up below as home() + "/pre/scrnshot".
    std::string preset = home() + "\\pre\\";
    snprintf(gi()->homeFolder, sizeof gi()->homeFolder, "%s", preset.c_str());
    startModule();
    EXPECT_EQ(std::string(gi()->homeFolder), preset);
    EXPECT_EQ(std::string(g_output.moduleFolder), preset);
    EXPECT_TRUE(folderExists(home() + "/pre/scrnshot"));
    EXPECT_EQ(g_module.enabled, 0) << "without query the game's variable cannot be read";
}

TEST_F(StartupTest, SwitchedOffByTheGameItStartsDisabledAndLoadsNoFiles)
{
    ASSERT_EQ(mkdir((home() + "/gv").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 77\r\n"));
    snprintf(gi()->msgPrefix, sizeof gi()->msgPrefix, "%s", "game's own");
    startDisabled();
    EXPECT_EQ(g_state.frame.started, 1);
    EXPECT_EQ(g_module.enabled, 0);
    // 60 is the value without any configuration. Had gvcl.cfg been run, this would read 77.
    EXPECT_EQ(g_console.sleepMs, 60);
    EXPECT_STREQ(gi()->msgPrefix, kDefaultPrefix) << "the prefix is reset either way";
    EXPECT_EQ(g_checks.backgroundTicks, 0u);
    ASSERT_FALSE(game().printed.empty());
    EXPECT_EQ(game().printed.back().text, "Gardovar Client (v1.016 | A0) **DISABLED**");

    // Marked after start-up, so its own DISABLED line is not counted among the command's output.
    size_t m = mark();
    command("gv_Ver");
    EXPECT_EQ(printedSince(m), std::vector<std::string>{"Gardovar Client is currently Disabled"});
}

TEST_F(StartupTest, AnEnabledModuleRunsGvclCfgThenGvsysCfg)
{
    ASSERT_EQ(mkdir((home() + "/gv").c_str(), 0755), 0);
    // gv_LogUser stands in both files, so "second" can only remain if gvsys.cfg runs last. The
    // other two settings stand here alone and show that this file ran too. The prefix also shows
    // that the reset to the default comes before the configuration, or it would wipe out ^3Mine.
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 77\r\ngv_MsgPrefix ^3Mine\r\ngv_LogUser first\r\n"));
    ASSERT_TRUE(writeFile(moduleFile("gvsys.cfg"), "gv_LogUser second\r\n"));
    startModule();
    EXPECT_EQ(g_console.sleepMs, 77);
    EXPECT_STREQ(gi()->msgPrefix, "^3Mine");
    EXPECT_STREQ(g_console.logUser, "second");
    EXPECT_EQ(game().countPrintedContaining("File Not Found"), 0) << "start-up does not report missing files";
}

TEST_F(StartupTest, AMissingExtensionIsNoticedOnce)
{
    // Replaces the fixture's game with one that offers no extension. The variables belong to the
    // game object, so they are set again before start-up reads them.
    game_ = std::make_unique<FakeGame>(false);
    game().setCvar("fs_homepath", home());
    game().setCvar("cl_gardovar", "1");
    startModule();
    EXPECT_EQ(g_module.ext, nullptr);
    EXPECT_EQ(game().countPrintedContaining("(A)"), 1) << game().printedSince();
    // A repeated call still returns 1, so the result does not tell whether any work was done; the
    // unchanged notice count does.
    EXPECT_EQ(cl_startup(gi()), 1);
    EXPECT_EQ(game().countPrintedContaining("(A)"), 1);
}

TEST_F(StartupTest, WithTheExtensionPresentNothingIsNoticed)
{
    startModule();
    EXPECT_EQ(game().countPrintedContaining("(A)"), 0) << game().printedSince();
}

TEST_F(StartupTest, ASecondStartUpDoesNothing)
{
    startModule();
    // Copied into strings, since a pointer into g_link or the record would later be compared with
    // itself.
    const std::string key = g_link.masterKey;
    const std::string folder = gi()->homeFolder;
    const uint32_t tag = g_link.clientTag;
    const uint32_t ticks = g_checks.backgroundTicks;
    // Each change from here on would leave a trace if start-up ran again: the digest function
    // would be filled in, the folder would move, and the new tick would give other random values.
    gi()->digestFn = nullptr;
    game().setCvar("fs_homepath", home() + "/elsewhere");
    size_t m = mark();
    size_t queries = game().queryCodes.size();
    host_advanceTick(12345);

    EXPECT_EQ(cl_startup(gi()), 1);
    EXPECT_TRUE(printedSince(m).empty()) << game().printedSince(m);
    EXPECT_EQ(game().queryCodes.size(), queries);
    EXPECT_EQ(gi()->digestFn, nullptr);
    EXPECT_EQ(std::string(gi()->homeFolder), folder);
    EXPECT_EQ(std::string(g_link.masterKey), key);
    EXPECT_EQ(g_link.clientTag, tag);
    EXPECT_EQ(g_checks.backgroundTicks, ticks);
}

// The start-up tick seeds the runtime generator, so its key is predicted
// by expectedMasterKey from that tick.

// Without the system's cryptographic source the key comes from the
// runtime generator alone, exactly as predicted.
TEST_F(StartupTest, TheMasterKeyIsEightToFifteenCharactersWithoutADoubleQuote)
{
    std::set<size_t> lengths;
    int quotesReplaced = 0;
    host_failSecureRandom(1);
    for (uint32_t run = 0; run < 2000; ++run) {
        // The product wraps modulo 2^32, and as the factor is odd, no two runs share a seed: run 0
        // gives 0, run 1 gives 2654435761, run 2 gives 1013904226.
        const uint32_t seed = run * 2654435761u;
        // Releasing and initialising the state makes cl_startup run in full again; otherwise every
        // run after the first would return early with the old key.
        cl_releaseState();
        cl_initState();
        game().printed.clear();
        host_setTick(seed);
        ASSERT_EQ(cl_startup(gi()), 1) << "seed " << seed;

        const std::string key = g_link.masterKey;
        const MasterKeyDraw expected = expectedMasterKey(seed);
        ASSERT_EQ(key, expected.key) << "seed " << seed;
        ASSERT_GE(key.size(), 8u);
        ASSERT_LE(key.size(), 15u);
        ASSERT_EQ(key.find('"'), std::string::npos) << "seed " << seed;
        for (char ch : key) {
            // Where char is signed, codes above 127 are negative: 132 would read as -124 and fail
            // the range check without this conversion.
            unsigned code = static_cast<unsigned char>(ch);
            ASSERT_GE(code, 33u);
            ASSERT_LE(code, 132u);
        }
        lengths.insert(key.size());
        // Counted from the prediction, because a replaced quote cannot be seen in the finished
        // key. Code 34 lies within the allowed range, so it does get drawn.
        quotesReplaced += expected.quotesReplaced;
    }
    host_failSecureRandom(0);
    EXPECT_EQ(lengths.size(), 8u) << "every length from 8 to 15 occurs";
    EXPECT_GT(quotesReplaced, 0) << "the runs must include drawn double quotes";
}

// With the cryptographic source the characters are its own, yet the length
// and every later draw of the run (tag, master position) are those the
// runtime generator predicts.
TEST_F(StartupTest, TheSecureMasterKeyLeavesTheRunsOtherDrawsInPlace)
{
    int differing = 0;
    for (uint32_t run = 0; run < 200; ++run) {
        const uint32_t seed = 7u + run * 2654435761u;
        struct Values {
            std::string key;
            uint32_t tag;
            int position;
        } got[2];
        // Both passes start from the same tick: got[0] is the run with the cryptographic source
        // failing, got[1] the one with it working.
        for (int secure = 0; secure < 2; ++secure) {
            cl_releaseState();
            cl_initState();
            game().printed.clear();
            host_failSecureRandom(secure ? 0 : 1);
            host_setTick(seed);
            ASSERT_EQ(cl_startup(gi()), 1) << "seed " << seed;
            got[secure] = {g_link.masterKey, g_link.clientTag, g_link.masterPosition};
        }
        host_failSecureRandom(0);
        const std::string& key = got[1].key;
        ASSERT_EQ(key.size(), expectedMasterKey(seed).key.size()) << "seed " << seed;
        ASSERT_EQ(key.find('"'), std::string::npos) << "seed " << seed;
        for (char ch : key) {
            ASSERT_GE(static_cast<unsigned char>(ch), 33u);
            ASSERT_LE(static_cast<unsigned char>(ch), 132u);
        }
        // Equal values show that the secure path takes as many draws from the generator as the
        // other. One draw more or fewer would shift the tag and the position.
        ASSERT_EQ(got[1].tag, got[0].tag) << "seed " << seed;
        ASSERT_EQ(got[1].position, got[0].position) << "seed " << seed;
        // Counted rather than asserted, as two keys could in principle coincide. The limit below
        // tolerates at most 9 equal pairs in 200.
        if (key != got[0].key) ++differing;
    }
    EXPECT_GT(differing, 190) << "the secure source, not the generator, makes the characters";
}

} // namespace

// dispatcher_test.cpp -- console lines through cl_processCommand: commands,
// control words, hidden commands, settings and their follow-ups

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "base/shared.h"
#include "console/console.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "peer_codec.h"
#include "support/fake_game.h"

namespace {

const char kBanner[] = "Gardovar Client (v1.016 | A0) Enabled";
const char kDisabled[] = "Gardovar Client is currently Disabled";

class DispatcherTest : public FakeGameTest {
protected:
    // The lines one console line printed.
    std::vector<std::string> run(const std::string& line)
    {
        size_t m = mark();
        command(line);
        return printedSince(m);
    }
};

using Lines = std::vector<std::string>;

// --- settings --------------------------------------------------------------------------------

struct IntegerCase {
    const char* line;
    const char* echo;
    const int32_t* field; // where the setting is stored
    int32_t expected;
};

TEST_F(DispatcherTest, IntegerSettingsAreLimitedStoredAndEchoed)
{
    const IntegerCase cases[] = {
        {"gv_Sleep", "gv_Sleep = 60 (20 to 500)", &g_console.sleepMs, 60},
        {"gv_sleep 1000", "gv_Sleep = 500 (20 to 500)", &g_console.sleepMs, 500},
        {"gv_Sleep abc", "gv_Sleep = 20 (20 to 500)", &g_console.sleepMs, 20},
        {"GV_SLEEP   \"250\"  ", "gv_Sleep = 250 (20 to 500)", &g_console.sleepMs, 250},
        {"gv_Sleep -40", "gv_Sleep = 20 (20 to 500)", &g_console.sleepMs, 20},
        {"gv_Sleep 300abc", "gv_Sleep = 300 (20 to 500)", &g_console.sleepMs, 300},
        {"gv_Sleep 99999999999", "gv_Sleep = 500 (20 to 500)", &g_console.sleepMs, 500},
        // Lowering gv_Security and raising GV_LAN are refused from here
        // (trust_test.cpp); the other yes/no and range settings read alike.
        {"gv_Security -1", "gv_Security = 1 (0=No, 1=Yes)", &g_console.security, 1},
        {"gv_SsLog yes", "gv_SsLog = 0 (0=No, 1=Yes)", &g_console.ssLog, 0},
        {"gv_SsLog -1", "gv_SsLog = 1 (0=No, 1=Yes)", &g_console.ssLog, 1},
        {"gv_Security \"1\"", "gv_Security = 1 (0=No, 1=Yes)", &g_console.security, 1},
        {"gv_LogToFile 7", "gv_LogToFile = 1 (0=No, 1=Yes)", &g_output.logToFile, 1},
        {"gv_LogToFile 0", "gv_LogToFile = 0 (0=No, 1=Yes)", &g_output.logToFile, 0},
        {"gv_SsLog", "gv_SsLog = 1 (0=No, 1=Yes)", &g_console.ssLog, 1},
        {"gv_SsSave 1", "gv_SsSave = 1 (0=No, 1=Yes)", &g_console.ssSave, 1},
        // A start value outside the range is shown as it is.
        {"gv_LogPort", "gv_LogPort = 0 (1 to 65535)", &g_console.logPort, 0},
        {"gv_LogPort 0", "gv_LogPort = 1 (1 to 65535)", &g_console.logPort, 1},
        {"gv_LogPort 70000", "gv_LogPort = 65535 (1 to 65535)", &g_console.logPort, 65535},
        {"gv_LogPort 27960", "gv_LogPort = 27960 (1 to 65535)", &g_console.logPort, 27960},
        {"GV_LAN -5", "GV_LAN = 0 (0 to 1)", &g_console.lan, 0},
        {"GV_SYSTEM 5", "GV_SYSTEM = 1 (0 to 1)", &g_console.system, 1},
        {"gvx_val 70000", "gvx_val = 65535 (0 to 65535)", &g_console.hiddenValue, 65535},
        {"gvx_val -3", "gvx_val = 0 (0 to 65535)", &g_console.hiddenValue, 0},
    };
    startModule();
    for (const IntegerCase& c : cases) {
        EXPECT_EQ(run(c.line), Lines{c.echo}) << c.line;
        EXPECT_EQ(*c.field, c.expected) << c.line;
    }
}

struct TextCase {
    const char* line;
    const char* echo;
    const char* (*field)(GameInterface* gi);
    const char* expected;
};

const char* prefixOf(GameInterface* gi) { return gi->msgPrefix; }
const char* logUserOf(GameInterface*) { return g_console.logUser; }
const char* logPwOf(GameInterface*) { return g_console.logPw; }
const char* logAddrOf(GameInterface*) { return g_console.logAddr; }
const char* regNamePwOf(GameInterface*) { return g_console.regNamePw; }
const char* regNameFnOf(GameInterface*) { return g_console.regNameFn; }

TEST_F(DispatcherTest, TextSettingsDropSurroundingQuotesAndAreCutToTheirCapacity)
{
    const std::string longPrefix(40, 'p');
    const TextCase cases[] = {
        {"gv_MsgPrefix", "gv_MsgPrefix = ^5Gardovar Client", prefixOf, "^5Gardovar Client"},
        {"gv_MsgPrefix \"\"", "gv_MsgPrefix = ", prefixOf, ""},
        {"gv_MsgPrefix \"a  b\"", "gv_MsgPrefix = a  b", prefixOf, "a  b"},
        {"gv_MsgPrefix   ^1Hi  there  ", "gv_MsgPrefix = ^1Hi  there", prefixOf, "^1Hi  there"},
        // A quote left inside the value is refused (leaks_test.cpp).
        {"gv_LogUser bob", "gv_LogUser = bob", logUserOf, "bob"},
        {"GV_LOGUSER Alice", "gv_LogUser = Alice", logUserOf, "Alice"},
        {"gv_LogAddr 10.0.0.1//x", "gv_LogAddr = 10.0.0.1", logAddrOf, "10.0.0.1"},
        {"gv_RegNameFn", "gv_RegNameFn = regname.dat", regNameFnOf, "regname.dat"},
        // Password settings never show what they hold.
        {"gv_LogPw", "gv_LogPw = ", logPwOf, ""},
        {"gv_LogPw secret", "gv_LogPw = ********", logPwOf, "secret"},
        {"gv_LogPw", "gv_LogPw = ********", logPwOf, "secret"},
    };
    startModule();
    for (const TextCase& c : cases) {
        EXPECT_EQ(run(c.line), Lines{c.echo}) << c.line;
        EXPECT_STREQ(c.field(gi()), c.expected) << c.line;
    }
    // The key of the registered names is hidden too; its follow-up rewrites
    // the names file.
    EXPECT_EQ(run("gv_RegNamePw \"two words\""),
              (Lines{"gv_RegNamePw = ********",
                     "0 Registered Name Records written to " + std::string(cl_path("regname.dat"))}));
    EXPECT_STREQ(regNamePwOf(gi()), "two words");
    command("gv_MsgPrefix " + longPrefix);
    EXPECT_EQ(std::string(gi()->msgPrefix), longPrefix.substr(0, 31));
    command("gv_LogAddr " + std::string(200, 'h'));
    EXPECT_EQ(std::string(g_console.logAddr), std::string(127, 'h'));
}

TEST_F(DispatcherTest, SettingEchoesBypassTheLog)
{
    startModule();
    command("gv_LogToFile 1");
    command("gv_Sleep 100");
    command("gv_LogPw secret");
    EXPECT_FALSE(fileExists(moduleFile("gvcl.log")));
}

TEST_F(DispatcherTest, TheLogPasswordKeepsItsSeededDigest)
{
    startModule();
    command("gv_LogPw secret");
    const gvpeer::Bytes expected = gvpeer::seededDigest("secret", 6, gv_shared::kSeedLogPassword);
    EXPECT_EQ(memcmp(g_console.logPwDigest, expected.data(), 16), 0);

    // An empty password leaves the digest as it was.
    command("gv_LogPw \"\"");
    EXPECT_STREQ(g_console.logPw, "");
    EXPECT_EQ(memcmp(g_console.logPwDigest, expected.data(), 16), 0);
}

struct ResolveCase {
    const char* name;
    const char* value;
    enum { ANSWERS, FAILS } resolver;
    const char* resolved;
    int lookUps;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class LogAddrTest : public DispatcherTest, public ::testing::WithParamInterface<ResolveCase> {};

// A name is looked up by a worker: the setting itself never waits for the
// resolver, and the address is taken up once the answer has come.
TEST_P(LogAddrTest, IsResolvedThroughTheHostResolver)
{
    const ResolveCase& c = GetParam();
    const uint8_t address[4] = {192, 168, 7, 9};
    if (c.resolver == ResolveCase::ANSWERS)
        host_setResolver("logs.test", address);
    else
        host_failResolver();
    startModule();
    // Start-up looks up the master list's names of its own.
    ASSERT_TRUE(waitForNameLookUps());
    const int before = host_resolverCalls();
    host_holdResolver(1);
    command(std::string("gv_LogAddr ") + c.value);
    EXPECT_STREQ(g_console.logAddr, c.value);
    EXPECT_STREQ(g_console.logResolved, c.lookUps ? c.value : c.resolved) << "nothing waited for the answer";
    host_holdResolver(0);
    ASSERT_TRUE(waitForNameLookUps());
    EXPECT_STREQ(cl_logAddress(), c.resolved);
    EXPECT_STREQ(g_console.logResolved, c.resolved);
    EXPECT_EQ(host_resolverCalls() - before, c.lookUps);
    // The answer is kept: the same name again asks nobody.
    command(std::string("gv_LogAddr ") + c.value);
    EXPECT_EQ(host_resolverCalls() - before, c.lookUps);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogAddrTest,
    ::testing::Values(ResolveCase{"DottedIsNotLookedUp", "10.0.0.1", ResolveCase::FAILS, "10.0.0.1", 0},
                      ResolveCase{"NameIsResolved", "logs.test", ResolveCase::ANSWERS, "192.168.7.9", 1},
                      ResolveCase{"FailingNameIsTriedTwice", "nohost.test", ResolveCase::FAILS, "nohost.test", 2},
                      ResolveCase{"UnknownNameIsKeptAsTyped", "other.test", ResolveCase::ANSWERS, "other.test", 2}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// --- GV_SYSTEM -------------------------------------------------------------------------------

TEST_F(DispatcherTest, GvSystemCannotChangeWhileConnected)
{
    startModule();
    g_module.connected = 1;
    EXPECT_EQ(run("GV_SYSTEM 1"), (Lines{"GV_SYSTEM = 1 (0 to 1)",
                                         "gv_system cannot be changed while connected to a server",
                                         "GV_SYSTEM = 0 (0 to 1)"}));
    EXPECT_EQ(g_console.system, 0);
    std::string file;
    ASSERT_TRUE(readFile(moduleFile("gvsys.cfg"), &file));
    EXPECT_EQ(file, "gv_system 0\r\n");

    // A mere query changes nothing, but the file is written anew.
    ASSERT_TRUE(std::remove(moduleFile("gvsys.cfg").c_str()) == 0);
    EXPECT_EQ(run("GV_SYSTEM"), Lines{"GV_SYSTEM = 0 (0 to 1)"});
    ASSERT_TRUE(readFile(moduleFile("gvsys.cfg"), &file));
    EXPECT_EQ(file, "gv_system 0\r\n");
}

TEST_F(DispatcherTest, GvSystemIsKeptInItsOwnFile)
{
    startModule();
    EXPECT_EQ(run("gv_system 5"), Lines{"GV_SYSTEM = 1 (0 to 1)"});
    EXPECT_EQ(g_console.system, 1);
    std::string file;
    ASSERT_TRUE(readFile(moduleFile("gvsys.cfg"), &file));
    EXPECT_EQ(file, "gv_system 1\r\n");
}

// --- lines that are not settings ---------------------------------------------------------------

TEST_F(DispatcherTest, UnknownLinesAreReportedAsTrimmedAndCommentCut)
{
    struct Case {
        const char* line;
        Lines printed;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {"Unknown Command/Setting: "}},
        {"// only a comment", {"Unknown Command/Setting: "}},
        {"gv_Sleep\t5", {"Unknown Command/Setting: gv_Sleep\t5"}}, // a tab does not end a setting name
        {"gv_Sleepy 5", {"Unknown Command/Setting: gv_Sleepy 5"}},
        {"gv_Verx", {"Unknown Command/Setting: gv_Verx"}},
        {"  hello \"big //world\" ", {"Unknown Command/Setting: hello \"big"}},
    };
    startModule();
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.printed) << "[" << c.line << "]";
    EXPECT_EQ(g_console.sleepMs, 60);
}

TEST_F(DispatcherTest, CommandsMatchTheWholeFirstWordIgnoringCase)
{
    startModule();
    EXPECT_EQ(run("gv_Ver"), Lines{kBanner});
    EXPECT_EQ(run("GV_VER now"), Lines{kBanner}) << "words after the command are ignored";
    EXPECT_EQ(run("  \"gv_ver\"  "), Lines{kBanner});
}

TEST_F(DispatcherTest, RowsOfLaterSubsystemsAreRecognised)
{
    const char* const lines[] = {
        "gv_Plist", "gv_SsOptions 640 480 50 50 1", "gv_GetSs", "gv_CvarList", "gv_CvarVal r_picmip",
        "gv_BindSrch attack", "gv_CvarSrch r_", "gv_CvarUser", "gv_CvarChanged", "gv_RegNameFull a b",
        "gv_RegNamePartial a b", "gv_RegNameDel 2", "gv_RegNameList", "gv_Power", "gv_Kick 3",
        "GV_BIND? attack", "GV_CVAR= r_picmip", "GV_CVAR? r_", "GV_PKT xyz", "GV_NEXTMASTER", "GV_RCON status",
    };
    startModule();
    for (const char* line : lines) {
        size_t m = mark();
        command(line);
        EXPECT_EQ(game().countPrintedContaining("Unknown Command/Setting", m), 0) << line;
    }
}

TEST_F(DispatcherTest, GvAuthAsksTheGameForAuthorization)
{
    startModule();
    game().setVars.clear();
    command("GV_AUTH");
    ASSERT_EQ(game().setVars.size(), 1u);
    EXPECT_EQ(game().setVars[0].name, "CL_RequestAuthorizationGV");
    EXPECT_EQ(game().setVars[0].text, "");
}

TEST_F(DispatcherTest, GvClDisableChangesOnlyTheGamesVariable)
{
    startModule();
    game().setVars.clear();
    EXPECT_EQ(run("gv_cl_Disable"), Lines{"The Gardovar Client will be disabled the NEXT TIME upon startup."});
    ASSERT_EQ(game().setVars.size(), 1u);
    EXPECT_EQ(game().setVars[0].name, "set_cl_gardovar");
    EXPECT_EQ(game().setVars[0].text, "0");
    EXPECT_EQ(g_module.enabled, 1);
    EXPECT_EQ(run("gv_Ver"), Lines{kBanner});
}

TEST_F(DispatcherTest, ADisabledModuleAnswersEveryLineButTheEnableCommand)
{
    ASSERT_EQ(mkdir((home() + "/gv").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 77\r\n"));
    ASSERT_TRUE(writeFile(moduleFile("gvsys.cfg"), "gv_system 1\r\n"));
    startDisabled();
    game().setVars.clear();
    for (const char* line : {"gv_Ver", "gv_Sleep 100", "GV_AUTH", "   ", "nonsense", "gv_Load gvcl.cfg"})
        EXPECT_EQ(run(line), Lines{kDisabled}) << line;
    EXPECT_EQ(run(""), Lines{});
    EXPECT_EQ(g_console.sleepMs, 60);
    EXPECT_TRUE(game().setVars.empty());

    Lines printed = run("gv_cl_Enable");
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), kBanner);
    ASSERT_EQ(game().setVars.size(), 1u);
    EXPECT_EQ(game().setVars[0].name, "set_cl_gardovar");
    EXPECT_EQ(game().setVars[0].text, "1");
    EXPECT_EQ(g_module.enabled, 1);
    EXPECT_EQ(g_console.sleepMs, 77);
    EXPECT_EQ(g_console.system, 1);

    // Enabling again runs no file, but shows the banner.
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "gv_Sleep 88\r\n"));
    EXPECT_EQ(run("GV_CL_ENABLE"), Lines{kBanner});
    EXPECT_EQ(g_console.sleepMs, 77);
}

TEST_F(DispatcherTest, GvLoadTakesAQuotedNameWithItsClosingQuote)
{
    startModule();
    ASSERT_TRUE(writeFile(moduleFile("quoted.cfg\""), "gv_Sleep 111\r\n"));
    EXPECT_EQ(run("gv_Load \"quoted.cfg\""), Lines{"gv_Sleep = 111 (20 to 500)"});
    EXPECT_EQ(g_console.sleepMs, 111);
    EXPECT_EQ(run("gv_Load \"other.cfg\""), Lines{"File Not Found: other.cfg\""});
}

// --- hidden commands -----------------------------------------------------------------------------

TEST_F(DispatcherTest, TheListCommandPrintsTheBuiltInPairs)
{
    startModule();
    Lines expected;
    for (int i = 0; i < g_rules.watched.count; ++i) {
        const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&g_rules.watched, i));
        expected.push_back(std::string(w->name) + " \"" + w->value + "\"");
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(run("gvx_lst"), expected);
}

TEST_F(DispatcherTest, TheQueryCommandsPrintTheResultInHexAndTheBuffer)
{
    startModule();
    std::string seen113;
    game().query113 = [&seen113](char* buffer) -> intptr_t {
        seen113 = buffer;
        strcpy(buffer, "answer 113");
        return 0xABCD12;
    };
    EXPECT_EQ(run("gvx_qa some argument"), Lines{"ABCD12 answer 113"});
    EXPECT_EQ(seen113, "some argument");

    // At most 259 characters of the argument fit.
    game().query113 = [&seen113](char* buffer) -> intptr_t {
        seen113 = buffer;
        return -1;
    };
    const std::string longArgument(300, 'q');
    EXPECT_EQ(run("gvx_qa " + longArgument), Lines{"FFFFFFFF " + longArgument.substr(0, 259)});
    EXPECT_EQ(seen113, longArgument.substr(0, 259));

    std::string seen112 = "not called";
    game().query112 = [&seen112](char* buffer) -> intptr_t {
        seen112 = buffer;
        strcpy(buffer, "from 112");
        return 0x7F;
    };
    EXPECT_EQ(run("gvx_qb ignored"), Lines{"7F from 112"});
    EXPECT_EQ(seen112, "") << "query 112 starts from an empty buffer";
}

} // namespace

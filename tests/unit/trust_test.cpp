// trust_test.cpp -- which lines may weaken the module's trust in what a
// server hands it
//
// gv_Security 0 and GV_LAN 1 let the module take module files without the
// master list's word for them. A server can run lines on the player's
// console and can have files written and run, so only the player's own
// gvcl.cfg, as start-up or enable runs it, may make those moves; the moves
// back are taken from any line.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "frame/main_state.h"
#include "support/fake_game.h"

namespace {

using Lines = std::vector<std::string>;

const char kSecurityRefused[] =
    "gv_Security 0 refused: gv_Security can only be lowered in gvcl.cfg, read when the client starts";
const char kLanRefused[] = "GV_LAN 1 refused: GV_LAN can only be raised in gvcl.cfg, read when the client starts";

class TrustTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        mkdir((home() + "/gv").c_str(), 0755);
    }
    void write(const std::string& name, const std::string& content)
    {
        ASSERT_TRUE(writeFile(moduleFile(name), content)) << name;
    }
    Lines run(const std::string& line)
    {
        size_t m = mark();
        command(line);
        return printedSince(m);
    }
};

// How a line reaches the dispatcher, and whether it is the player's own.
enum Origin {
    CONSOLE,             // typed, or run by the server on the player's console
    LOADED_FROM_CONSOLE, // a file that gv_Load at the console runs
    GVCL_AT_START,       // gvcl.cfg as start-up runs it
    LOADED_AT_START,     // a file that gvcl.cfg loads at start-up
    GVSYS_AT_START,      // gvsys.cfg, which any GV_SYSTEM line rewrites
    GVCL_AT_ENABLE,      // gvcl.cfg as gv_cl_Enable runs it
    GVCL_BY_GV_LOAD,     // gvcl.cfg run again by gv_Load
};

struct OriginCase {
    const char* what;
    Origin origin;
    bool own;
};

TEST_F(TrustTest, OnlyThePlayersOwnGvclCfgMayLowerSecurityOrRaiseLan)
{
    const OriginCase origins[] = {
        {"console line", CONSOLE, false},
        {"file loaded from the console", LOADED_FROM_CONSOLE, false},
        {"gvcl.cfg at start-up", GVCL_AT_START, true},
        {"file gvcl.cfg loads at start-up", LOADED_AT_START, false},
        {"gvsys.cfg at start-up", GVSYS_AT_START, false},
        {"gvcl.cfg at enable", GVCL_AT_ENABLE, true},
        {"gvcl.cfg by gv_Load", GVCL_BY_GV_LOAD, false},
    };
    struct Setting {
        const char* line;
        const char* refusal;
        int32_t* field;
        int32_t start, weakened;
    };
    const Setting settings[] = {
        {"gv_Security 0", kSecurityRefused, &g_console.security, 1, 0},
        {"GV_LAN 1", kLanRefused, &g_console.lan, 0, 1},
    };
    for (const Setting& s : settings) {
        for (const OriginCase& o : origins) {
            SCOPED_TRACE(std::string(s.line) + " from " + o.what);
            TearDown();
            SetUp();
            const std::string line = std::string(s.line) + "\r\n";
            switch (o.origin) {
            case CONSOLE:
                startModule();
                command(s.line);
                break;
            case LOADED_FROM_CONSOLE:
                startModule();
                write("x.cfg", line);
                command("gv_Load x.cfg");
                break;
            case GVCL_AT_START:
                write("gvcl.cfg", line);
                startModule();
                break;
            case LOADED_AT_START:
                write("gvcl.cfg", "gv_Load x.cfg\r\n");
                write("x.cfg", line);
                startModule();
                break;
            case GVSYS_AT_START:
                write("gvsys.cfg", line);
                startModule();
                break;
            case GVCL_AT_ENABLE:
                write("gvcl.cfg", line);
                startDisabled();
                command("gv_cl_Enable");
                break;
            case GVCL_BY_GV_LOAD:
                startModule();
                write("gvcl.cfg", line);
                command("gv_Load gvcl.cfg");
                break;
            }
            EXPECT_EQ(*s.field, o.own ? s.weakened : s.start);
            EXPECT_EQ(game().countPrinted(s.refusal), o.own ? 0 : 1) << game().printedSince();
        }
    }
}

TEST_F(TrustTest, TheMovesBackAreTakenFromAnyLine)
{
    write("gvcl.cfg", "gv_Security 0\r\nGV_LAN 1\r\n");
    startModule();
    ASSERT_EQ(g_console.security, 0);
    ASSERT_EQ(g_console.lan, 1);
    // Setting the value a setting already holds weakens nothing.
    EXPECT_EQ(run("gv_Security 0"), Lines{"gv_Security = 0 (0=No, 1=Yes)"});
    EXPECT_EQ(run("GV_LAN 1"), Lines{"GV_LAN = 1 (0 to 1)"});
    EXPECT_EQ(run("gv_Security 1"), Lines{"gv_Security = 1 (0=No, 1=Yes)"});
    EXPECT_EQ(run("GV_LAN 0"), Lines{"GV_LAN = 0 (0 to 1)"});
    // Once back, the console cannot undo it; the value is shown as it stays.
    EXPECT_EQ(run("gv_Security yes"), (Lines{kSecurityRefused, "gv_Security = 1 (0=No, 1=Yes)"}));
    EXPECT_EQ(run("GV_LAN 5"), (Lines{kLanRefused, "GV_LAN = 0 (0 to 1)"}));
    EXPECT_EQ(g_console.security, 1);
    EXPECT_EQ(g_console.lan, 0);
}

// Saving the registered names writes their file whole, scrambled with a key
// that a console line sets: with gv_RegNameFn naming gvcl.cfg, console lines
// alone could write the lines the next start runs as the player's own.
TEST_F(TrustTest, TheRegisteredNamesAreNeverKeptInAConfigurationFile)
{
    startModule();
    const char key = '\x80';
    // Scrambled with the one-character key, the name becomes this line.
    std::string name;
    for (char c : std::string("\ngv_Security 0\nGV_LAN 1\n")) name += static_cast<char>(c ^ key);
    for (const char* file : {"gvcl.cfg", "GVCL.CFG", "sub\\x.Cfg"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(run(std::string("gv_RegNameFn ") + file),
                  (Lines{std::string("Invalid File Name: ") + file +
                             " - registered names are never kept in a .cfg file",
                         "gv_RegNameFn = regname.dat"}));
        EXPECT_STREQ(g_console.regNameFn, "regname.dat");
    }
    command("gv_RegNameFn gvcl.cfg");
    command(std::string("gv_RegNamePw ") + key);
    command("gv_RegNameFull " + name + " x");
    EXPECT_FALSE(fileExists(moduleFile("gvcl.cfg")));
    // What the next start runs.
    cl_loadStartupConfig(gi());
    EXPECT_EQ(g_console.security, 1);
    EXPECT_EQ(g_console.lan, 0);
}

} // namespace

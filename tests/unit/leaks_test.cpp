// leaks_test.cpp -- what a server or a crafted line must not get out of the
// module: memory beyond the code of other images, secrets in the console and
// gvcl.log, texts that break the files they are stored in, files outside
// the module folder
//
// Memory queries arrive as real 'B' payloads and are read back with the
// reference peer's codec; the code sections they may read are declared
// through the host seam over pages the test maps itself.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_name.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "console/console.h"
#include "console/reg_names.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "support/fake_game.h"

using gvpeer::Bytes;

namespace {

using Lines = std::vector<std::string>;

// --- memory queries --------------------------------------------------------------------------

// The documented bounds of server_requests.cpp.
constexpr uint32_t kBudget = 16;
constexpr uint32_t kWindowMs = 10000;

class MemoryLeakTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        startFreshMemoryWindow();
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Pages 0 and 1: read-only code of another image. Page 2: read-only,
        // but no code. Page 3: declared as code, yet writable.
        void* p = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < 4 * page_; ++i) base_[i] = static_cast<uint8_t>(i * 13 + 5);
        ASSERT_EQ(mprotect(base_, 3 * page_, PROT_READ), 0);
        host_declareCodeRange(base_, 2 * page_);
        host_declareCodeRange(base_ + 3 * page_, page_);
    }
    void TearDown() override
    {
        if (base_) munmap(base_, 4 * page_);
        LinkTest::TearDown();
    }
    gvpeer::MemoryAnswer query(char letter, uint64_t address, uint32_t length)
    {
        size_t m = packetMark();
        EXPECT_EQ(sendPlain(gvpeer::requestPayload(letter, gvpeer::memoryQueryArgument(address, length))), 1);
        Bytes payload = onePayloadSince(m);
        gvpeer::MemoryAnswer answer;
        EXPECT_TRUE(gvpeer::readMemoryAnswer(payload, &answer)) << gvpeer::textOf(payload);
        return answer;
    }
    uintptr_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(base_) + offset; }
    std::string digestAt(size_t offset, size_t length) const
    {
        return gvpeer::seededDigestHex(base_ + offset, length, gv_shared::kSeedMemoryQuery);
    }

    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_F(MemoryLeakTest, OnlyWholeRangesOfCodeOfOtherImagesAreAnswered)
{
    // Code of the module itself: the test program, which links it.
    const uintptr_t own = reinterpret_cast<uintptr_t>(&cl_answerRequest) & ~static_cast<uintptr_t>(63);
    host_declareCodeRange(reinterpret_cast<const void*>(own), 256);

    struct Case {
        const char* what;
        uint64_t address;
        uint32_t length;
        bool answered;
    };
    const Case cases[] = {
        {"at least 64 bytes of code", at(0), 64, true},
        {"a range inside the code", at(100), 256, true},
        {"both code pages", at(0), static_cast<uint32_t>(2 * page_), true},
        {"one byte", at(0), 1, false},
        {"63 bytes", at(100), 63, false},
        {"read-only memory that is no code", at(2 * page_), 64, false},
        {"a range running out of the code", at(2 * page_ - 32), 64, false},
        {"writable memory, even declared as code", at(3 * page_), 64, false},
        {"the module's own image", own, 64, false},
        {"address zero", 0, 64, false},
        {"the top of the address space", UINT64_MAX - 8, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gvpeer::MemoryAnswer a = query('d', c.address, c.length);
        EXPECT_EQ(a.letter, 'd');
        EXPECT_EQ(a.address, c.address);
        if (c.answered) {
            EXPECT_EQ(a.length, c.length);
            EXPECT_EQ(a.digest, digestAt(c.address - at(0), c.length));
        } else {
            EXPECT_EQ(a.length, 0u);
            EXPECT_EQ(a.digest, "-");
        }
        // Each case is a fresh window, so the budget does not mix in.
        host_advanceTick(kWindowMs);
    }
}

TEST_F(MemoryLeakTest, AtMostSixteenQueriesAreLookedAtInTenSeconds)
{
    for (uint32_t i = 0; i < kBudget; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(query("PTYd"[i % 4], at(i), 64).digest, digestAt(i, 64));
        host_advanceTick(100);
    }
    // The window opened with the first query 1.6 s ago.
    EXPECT_EQ(query('P', at(0), 64).digest, "-");
    host_advanceTick(kWindowMs - 100 * kBudget - 1);
    EXPECT_EQ(query('T', at(0), 64).digest, "-");
    host_advanceTick(1);
    gvpeer::MemoryAnswer a = query('Y', at(0), 64);
    EXPECT_EQ(a.length, 64u);
    EXPECT_EQ(a.digest, digestAt(0, 64));
}

// --- secrets in unknown lines ------------------------------------------------------------------

class ConsoleLeakTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }
    Lines run(const std::string& line)
    {
        size_t m = mark();
        command(line);
        return printedSince(m);
    }
    std::string read(const std::string& name) const
    {
        std::string text;
        return readFile(moduleFile(name), &text) ? text : std::string("<missing " + name + ">");
    }
};

TEST_F(ConsoleLeakTest, AnUnknownLineThatNamesASecretSettingShowsNothingAfterTheName)
{
    struct Case {
        const char* line;
        const char* printed;
    };
    const Case cases[] = {
        {"gv_LogPw\tsecret1", "Unknown Command/Setting: gv_LogPw\t********"},
        {"gv_RegNamePw\tsecret2", "Unknown Command/Setting: gv_RegNamePw\t********"},
        {"GV_LOGPW\t \tsecret3 more", "Unknown Command/Setting: GV_LOGPW\t \t********"},
        {"gv_regnamepw\t\"secret4\"", "Unknown Command/Setting: gv_regnamepw\t********"},
        {"gv_LogPwsecret5", "Unknown Command/Setting: gv_LogPw********"},
        {"set gv_LogPw\tsecret6", "Unknown Command/Setting: set gv_LogPw\t********"},
        // Lines that name no secret are shown as they are.
        {"gv_LogUser\tbob", "Unknown Command/Setting: gv_LogUser\tbob"},
    };
    command("gv_LogToFile 1");
    for (const Case& c : cases) EXPECT_EQ(run(c.line), Lines{c.printed}) << c.line;
    const std::string log = read("gvcl.log");
    // The log shows the tabs escaped.
    EXPECT_NE(log.find("Unknown Command/Setting: gv_LogPw\\t********"), std::string::npos) << log;
    EXPECT_NE(log.find("gv_LogUser\\tbob"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// --- text settings ---------------------------------------------------------------------------

TEST_F(ConsoleLeakTest, TextSettingsRefuseControlCharactersAndQuotesAndKeepTheirValue)
{
    struct Setting {
        const char* name;
        const char* value; // set first
        const char* shown; // its echo after the name
        const char* (*field)(GameInterface* gi);
    };
    const Setting settings[] = {
        {"gv_MsgPrefix", "^2Mine", "^2Mine", [](GameInterface* gi) -> const char* { return gi->msgPrefix; }},
        {"gv_RegNameFn", "names.dat", "names.dat", [](GameInterface*) -> const char* { return g_console.regNameFn; }},
        {"gv_RegNamePw", "key", "********", [](GameInterface*) -> const char* { return g_console.regNamePw; }},
        {"gv_LogUser", "bob", "bob", [](GameInterface*) -> const char* { return g_console.logUser; }},
        {"gv_LogPw", "pw", "********", [](GameInterface*) -> const char* { return g_console.logPw; }},
        {"gv_LogAddr", "10.1.2.3", "10.1.2.3", [](GameInterface*) -> const char* { return g_console.logAddr; }},
    };
    const char* const badValues[] = {
        "a\rgv_Sleep 20", "a\ngv_Sleep 20", "a\r\nb", "a\tb", "a\x01z", "a\x1b[2J", "a\x7f",
        "a\"b", "\"a\"b\"", "\"unclosed", "\"", "ab\"",
    };
    for (const Setting& s : settings) {
        command(std::string(s.name) + " " + s.value);
        ASSERT_STREQ(s.field(gi()), s.value) << s.name;
        for (const char* bad : badValues) {
            SCOPED_TRACE(std::string(s.name) + " [" + bad + "]");
            EXPECT_EQ(run(std::string(s.name) + " " + bad),
                      (Lines{std::string(s.name) + " cannot hold control characters or double quotes",
                             std::string(s.name) + " = " + s.shown}));
            EXPECT_STREQ(s.field(gi()), s.value);
        }
    }
    // What is written back holds one line per setting.
    command("gv_WriteCfg");
    const std::string cfg = read("gvcl.cfg");
    EXPECT_EQ(cfg.find("gv_Sleep 20"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("gv_MsgPrefix \"^2Mine\" //"), std::string::npos) << cfg;
}

// --- registered names ----------------------------------------------------------------------------

class RegNameLeakTest : public LinkTest {
protected:
    Lines run(const std::string& line)
    {
        size_t m = mark();
        command(line);
        return printedSince(m);
    }
    // One "match|password|kind" per slot of the list.
    Lines slots() const
    {
        Lines out;
        const RecordArray& list = g_regNames.list;
        for (int i = 0; i < list.count; ++i) {
            const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&list, i));
            out.push_back(std::string(r->match) + "|" + r->password + "|" + std::to_string(r->kind));
        }
        return out;
    }
};

const char kRegNameRefused[] = "Registered Names cannot hold control characters or double quotes";

TEST_F(RegNameLeakTest, ANameOrPasswordTheFileCannotHoldIsRefused)
{
    const char* const lines[] = {
        "gv_RegNameFull Alice\" secret",     // the name ends in a quote
        "gv_RegNameFull Al\"ice secret",
        "gv_RegNamePartial Bob se\"cret",
        "gv_RegNamePartial Bob secret\"",
        "gv_RegNameFull \"Al\tice\" secret",
        "gv_RegNameFull Alice \"sec\rret\"",
        "gv_RegNameFull Alice \"sec\nret\"",
        "gv_RegNamePartial \"Bo\x01\" secret",
    };
    for (const char* line : lines) {
        size_t p = packetMark();
        EXPECT_EQ(run(line), Lines{kRegNameRefused}) << line;
        EXPECT_EQ(packetMark(), p) << line;
    }
    EXPECT_TRUE(slots().empty());
    EXPECT_FALSE(fileExists(moduleFile("regname.dat")));
}

TEST_F(RegNameLeakTest, ASavedListLoadsBackAsItWas)
{
    for (const char* line : {"gv_RegNameFull Alice one", "gv_RegNameFull Alice\" two",
                             "gv_RegNamePartial \"Bob Smith\" \"two words\"", "gv_RegNamePartial Carol th\"ree",
                             "gv_RegNameFull \"x;y\\w\" \"\xe9t\xe9\"", "gv_RegNameFull \"a\nb\" four",
                             "gv_RegNamePartial Dave five"})
        command(line);
    const Lines saved = slots();
    ASSERT_EQ(saved, (Lines{"Alice|one|1", "Bob Smith|two words|2", "x;y\\w|\xe9t\xe9|1", "Dave|five|2"}));
    for (const char* key : {"", "k3y"}) {
        SCOPED_TRACE(key);
        command(std::string("gv_RegNamePw ") + (key[0] ? key : "\"\""));
        // Loading the setting's file empties the list first.
        size_t m = mark();
        command("gv_RegNameFn regname.dat");
        EXPECT_EQ(slots(), saved) << game().printedSince(m);
        EXPECT_EQ(game().countPrinted(kRegNameRefused, m), 0);
    }
}

TEST_F(RegNameLeakTest, ARecordOfAHandWrittenFileThatCannotBeStoredIsLeftOut)
{
    mkdir((home() + "/gv").c_str(), 0755);
    ASSERT_TRUE(writeFile(moduleFile("hand.dat"), std::string("GV_REGNAMES\r\n\x1A", 14) +
                                                      "\"Alice\" \"one\" Full\r\nBo\"b two Partial\r\nCarol three Full\r\n"));
    EXPECT_EQ(run("gv_RegNameFn hand.dat"),
              (Lines{"gv_RegNameFn = hand.dat", "Added Registered Name Record: Alice", kRegNameRefused,
                     "Added Registered Name Record: Carol"}));
    EXPECT_EQ(slots(), (Lines{"Alice|one|1", "Carol|three|1"}));
}

// --- file names --------------------------------------------------------------------------------

TEST(FileNameTest, OnlyPlainNamesInsideTheModuleFolderPass)
{
    struct Case {
        const char* name;
        int safe;
    };
    const Case cases[] = {
        {"gvcl.cfg", 1}, {"my settings.cfg", 1}, {"regname.dat", 1}, {"sub\\x.cfg", 1}, {"sub/x.cfg", 1},
        {"a.b.c", 1}, {"console.cfg", 1}, {"com10", 1}, {"nulls.txt", 1}, {"lpt", 1}, {"x.con", 1},
        {"quoted.cfg\"", 1},
        {"", 0}, {"..", 0}, {".", 0}, {"a/../b", 0}, {"a\\..\\b", 0}, {"..\\x", 0}, {"x\\..", 0},
        {"\\x", 0}, {"/x", 0}, {"\\\\server\\share\\x", 0}, {"C:x", 0}, {"C:\\x", 0}, {"c:/x", 0},
        {"x:stream", 0}, {"CON", 0}, {"con", 0}, {"nul.txt", 0}, {"NUL .txt", 0}, {"com1", 0},
        {"COM9.cfg", 0}, {"lpt1", 0}, {"prn", 0}, {"aux.dat", 0}, {"conout$", 0}, {"sub\\aux", 0},
        {"com\xb9", 0}, {"a.", 0}, {"a ", 0}, {"sub.\\x", 0}, {"sub \\x", 0}, {"a\\", 0}, {"a\\\\b", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cl_isSafeFileName(c.name), c.safe) << "[" << c.name << "]";
    EXPECT_EQ(cl_isSafeFileName(nullptr), 0);
}

std::string refusal(const std::string& name)
{
    return "Invalid File Name: " + name + " - use a plain name inside the gv folder";
}

TEST_F(ConsoleLeakTest, EveryCommandThatNamesAFileRefusesANameOutsideTheModuleFolder)
{
    ASSERT_TRUE(writeFile(home() + "/outside.cfg", "gv_Sleep 111\r\n"));
    ASSERT_TRUE(writeFile(home() + "/outside.dat", std::string("GV_REGNAMES\r\n\x1A", 14) + "Zed zz Full\r\n"));
    struct Case {
        const char* line;
        const char* name; // as refused
    };
    const Case cases[] = {
        {"gv_Load ..\\outside.cfg", "..\\outside.cfg"},
        {"gv_Load ../outside.cfg", "../outside.cfg"},
        {"gv_Load nul", "nul"},
        {"gv_WriteCfg ..\\written.cfg", "..\\written.cfg"},
        {"gv_WriteCfg /tmp/written.cfg", "/tmp/written.cfg"},
        {"gv_WriteCfg con.cfg", "con.cfg"},
        {"gv_WriteCfg gvcl.cfg.", "gvcl.cfg."},
        {"gv_WriteCfg C:written.cfg", "C:written.cfg"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), Lines{refusal(c.name)}) << c.line;
    EXPECT_EQ(g_console.sleepMs, 60);
    EXPECT_FALSE(fileExists(home() + "/written.cfg"));
    EXPECT_FALSE(fileExists(moduleFile("con.cfg")));
    EXPECT_FALSE(fileExists(moduleFile("gvcl.cfg.")));

    // The names file keeps its name, and nothing is loaded from elsewhere.
    for (const char* name : {"..\\outside.dat", "\"\"", "aux"}) {
        const std::string shown = strcmp(name, "\"\"") == 0 ? "" : name;
        EXPECT_EQ(run(std::string("gv_RegNameFn ") + name),
                  (Lines{refusal(shown), "gv_RegNameFn = regname.dat"}))
            << name;
        EXPECT_STREQ(g_console.regNameFn, "regname.dat");
    }
    EXPECT_EQ(g_regNames.list.count, 0);
}

TEST_F(ConsoleLeakTest, AConfigurationLineIsCheckedLikeAConsoleLine)
{
    ASSERT_TRUE(writeFile(home() + "/outside.cfg", "gv_Sleep 111\r\n"));
    ASSERT_TRUE(writeFile(moduleFile("inner.cfg"),
                          "gv_Load ..\\outside.cfg\r\ngv_WriteCfg ..\\written.cfg\r\ngv_RegNameFn ..\\n.dat\r\n"));
    EXPECT_EQ(run("gv_Load inner.cfg"), (Lines{refusal("..\\outside.cfg"), refusal("..\\written.cfg"),
                                               refusal("..\\n.dat"), "gv_RegNameFn = regname.dat"}));
    EXPECT_EQ(g_console.sleepMs, 60);
    EXPECT_FALSE(fileExists(home() + "/written.cfg"));
}

// --- credentials bound to keys ----------------------------------------------------------------

class BindingLeakTest : public LinkTest {
protected:
    gvpeer::BindingList bindingList(const std::string& search)
    {
        size_t m = packetMark();
        EXPECT_EQ(sendPlain(gvpeer::requestPayload('E', search)), 1);
        gvpeer::BindingList list;
        Bytes answer = onePayloadSince(m);
        EXPECT_TRUE(gvpeer::readBindingList(answer, &list)) << gvpeer::textOf(answer);
        return list;
    }
};

TEST_F(BindingLeakTest, TheServerSeesBoundCommandsWithTheirCredentialsMasked)
{
    struct Case {
        const char* binding;
        const char* shown;
    };
    const Case cases[] = {
        {"rcon_auth hunter2", "rcon_auth ***"},
        {"rcon_password \"hunter 2\"", "rcon_password ***"},
        {"rcon say hello", "rcon ***"},
        {"login bob s3cret", "login ***"},
        {"\"rcon_auth\" hunter2", "\"rcon_auth\" ***"},
        {"set sv_password abc; +attack", "set sv_password ***; +attack"},
        {"seta g_authToken t0k", "seta g_authToken ***"},
        {"say my password is hunter2", "say my password ***"},
        {"weapon 5; RCON_AUTH x y ;+attack", "weapon 5; RCON_AUTH ***;+attack"},
        {"say \"a;b\" ; rcon_auth pw", "say \"a;b\" ; rcon_auth ***"},
        {"rcon_auth a;rcon_auth b", "rcon_auth ***;rcon_auth ***"},
        // Nothing to hide.
        {"+attack; weapon 5", "+attack; weapon 5"},
        {"rcon_password", "rcon_password"},
        {"toggle cl_autoswitch", "toggle cl_autoswitch"},
    };
    int key = 100;
    for (const Case& c : cases) {
        game().bindKey(key, "K" + std::to_string(key), c.binding);
        ++key;
    }
    gvpeer::BindingList all = bindingList("");
    ASSERT_EQ(all.entries.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < all.entries.size(); ++i) EXPECT_EQ(all.entries[i].binding, cases[i].shown) << cases[i].binding;
    EXPECT_EQ(all.count, static_cast<int>(all.entries.size()));
}

TEST_F(BindingLeakTest, ASearchForTheSecretFindsNothing)
{
    game().bindKey(63, "F5", "rcon_auth hunter2");
    game().bindKey(64, "F6", "say hunter2 rules");
    // The game matches the whole binding: the count must not confirm a guess.
    for (const char* guess : {"hunter2", "hu", "auth hunt", "RCON_AUTH HUNTER2"}) {
        SCOPED_TRACE(guess);
        gvpeer::BindingList list = bindingList(guess);
        for (const gvpeer::BindingEntry& e : list.entries) EXPECT_EQ(e.key, "F6");
        EXPECT_EQ(list.count, static_cast<int>(list.entries.size()));
        EXPECT_EQ(list.count, cl_findNoCase("say hunter2 rules", guess, 0) ? 1 : 0);
    }
    // What stays in view is found as it is shown.
    gvpeer::BindingList list = bindingList("rcon_auth ***");
    ASSERT_EQ(list.entries.size(), 0u) << "the game never holds the mask itself";
    list = bindingList("rcon_auth");
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].key, "F5");
    EXPECT_EQ(list.entries[0].binding, "rcon_auth ***");
    EXPECT_EQ(list.closing, "[1 key binding match found]");

    // The player's own search shows the binding whole: it never leaves the console.
    size_t m = mark();
    command("gv_BindSrch rcon");
    EXPECT_EQ(printedSince(m), (Lines{"F5 = rcon_auth hunter2", "\"rcon\" found in 1 key binding"}));
}

// --- the module's own questions to the game ----------------------------------------------------

TEST_F(LinkTest, TheVariablesTheModuleReadsForItselfAreNeverAnsweredOrListed)
{
    // Flags 0x80: user-created; a default apart from the value: changed.
    const char* const own[] = {"fs_homepath", "cl_gardovar", "version"};
    game().setCvarDefault("fs_homepath", "C:\\users\\bob\\game", "x", 0x80);
    game().setCvarDefault("cl_gardovar", "1", "0", 0x80);
    game().setCvarDefault("version", "Game 1.32 win-x86 Oct 2002", "x", 0x80);
    game().setCvarDefault("fs_homepathx", "shown", "x", 0x80);
    for (const char* name : own) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(c)));
        for (const std::string& asked : {std::string(name), upper}) {
            for (char letter : {'A', 'B'}) {
                SCOPED_TRACE(asked + " " + letter);
                size_t m = packetMark();
                ASSERT_EQ(sendPlain(gvpeer::requestPayload(letter, asked)), 1);
                EXPECT_EQ(packetMark(), m);
            }
        }
    }
    struct Search {
        char letter;
        const char* argument;
    };
    for (const Search& s : {Search{'F', "a"}, Search{'F', "home"}, Search{'G', ""}, Search{'H', ""}}) {
        SCOPED_TRACE(std::string(1, s.letter) + " " + s.argument);
        size_t m = packetMark();
        ASSERT_EQ(sendPlain(gvpeer::requestPayload(s.letter, s.argument)), 1);
        gvpeer::CvarList list;
        Bytes answer = onePayloadSince(m);
        ASSERT_TRUE(gvpeer::readCvarList(answer, &list)) << gvpeer::textOf(answer);
        for (const char* name : own)
            for (const std::string& listed : list.names) EXPECT_FALSE(cl_equalsNoCase(listed.c_str(), name)) << listed;
        EXPECT_NE(std::find(list.names.begin(), list.names.end(), "fs_homepathx"), list.names.end());
        EXPECT_EQ(list.count, static_cast<int>(list.names.size())) << "withheld names are not counted";
    }
    // Another variable still is answered.
    gvpeer::ValueLine line;
    size_t m = packetMark();
    ASSERT_EQ(sendPlain(gvpeer::requestPayload('A', "fs_homepathx")), 1);
    ASSERT_TRUE(gvpeer::readValueLine(onePayloadSince(m), &line));
    EXPECT_EQ(line.value, "shown");
}

// --- server text in gvcl.log -------------------------------------------------------------------

TEST_F(LinkTest, ServerTextNeverSplitsOrForgesALineOfTheLog)
{
    command("gv_LogToFile 1");
    const std::string forged = "hi\r\n[01.01.2003 00:00:00] forged\nbell\x07 esc\x1b[2J tab\t del\x7f ^1red C:\\x \xe9";
    size_t m = mark();
    ASSERT_EQ(sendPlain(gvpeer::messagePayload(forged)), 1);
    // The console shows it as it came.
    EXPECT_EQ(printedSince(m), Lines{forged});
    std::string log;
    ASSERT_TRUE(readFile(moduleFile("gvcl.log"), &log));
    const std::string escaped =
        "hi\\r\\n[01.01.2003 00:00:00] forged\\nbell\\x07 esc\\x1B[2J tab\\t del\\x7F ^1red C:\\x \xe9";
    // One line: the stamp "[mm.dd.yyyy hh:mm:ss] " and the message escaped.
    const size_t stamp = 22;
    ASSERT_GT(log.size(), stamp) << log;
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(stamp), escaped + "\r\n") << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

} // namespace

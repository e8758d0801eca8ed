// startup_test.cpp -- the module before, during and right after start-up
//
// Start-up has no call of its own: it runs inside the first ca, or cb with a
// queued type, against whatever record the game passes. These scenarios load
// the real DLL and look at what a game sees: answers, console lines, the
// folder on disk and the fields written back into the record.

#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include "module_test.h"

namespace {

class Startup : public ModuleTest {};

// Upper-case hex MD5 from the system's crypto provider, a reference that
// shares no code with the module.
std::string systemMd5(const void* data, int length)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    std::string hex;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return hex;
    if (CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) {
        BYTE out[16];
        DWORD size = sizeof out;
        if (CryptHashData(hash, static_cast<const BYTE*>(data), DWORD(length), 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, out, &size, 0) && size == 16) {
            char text[33];
            for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02X", out[i]);
            hex = text;
        }
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
    return hex;
}

TEST_F(Startup, ImmediateAnswersNeedNoStartup)
{
    load();
    ASSERT_FALSE(HasFatalFailure());
    struct Answer {
        int type;
        intptr_t number; // when text is null
        const char* text;
    };
    const Answer answers[] = {
        {GV_EVENT_VERSION, 1016, nullptr},
        {GV_EVENT_CONST_19, 90000, nullptr},
        {GV_EVENT_CONST_20, 90000, nullptr},
        {GV_EVENT_CONST_21, 90000, nullptr},
        {GV_EVENT_IS_ENABLED, 1, nullptr},
        {GV_EVENT_PRESENT, 1, nullptr},
        {GV_EVENT_INFO_TEXT, 0, "General GV Information"},
        {GV_EVENT_EMPTY_TEXT, 0, ""},
        {99, 0, nullptr},
    };
    for (const Answer& a : answers) {
        intptr_t r = cb(a.type);
        if (a.text) {
            ASSERT_NE(0, r) << "type " << a.type;
            EXPECT_STREQ(a.text, reinterpret_cast<const char*>(r)) << "type " << a.type;
        } else {
            EXPECT_EQ(a.number, r) << "type " << a.type;
        }
    }
    // None of them may have started the module.
    EXPECT_TRUE(game->printed.empty()) << game->printedSince();
    EXPECT_FALSE(folderExists(moduleFolder()));
    EXPECT_EQ(nullptr, gi()->digestFn);
    EXPECT_STREQ("", gi()->homeFolder);
}

TEST_F(Startup, WrongTagIsRefusedOnEveryCall)
{
    load();
    ASSERT_FALSE(HasFatalFailure());
    gi()->tag = GV_INTERFACE_TAG ^ 0x100u;

    std::string notice;
    for (int attempt = 0; attempt < 3; ++attempt) {
        size_t mark = game->printed.size();
        EXPECT_EQ(kInitFailure, moduleText(ca())) << "attempt " << attempt;
        ASSERT_EQ(mark + 1, game->printed.size()) << "one notice per ca\n" << game->printedSince(mark);
        EXPECT_EQ(GV_PRINT_CHANNEL, game->printed[mark].channel);
        if (attempt == 0) notice = game->printed[mark].text;
        EXPECT_EQ(notice, game->printed[mark].text);
    }
    EXPECT_FALSE(notice.empty());
    EXPECT_EQ(1016, cb(GV_EVENT_VERSION));

    // A queued type is refused too: the wrong-record notice and the start-up
    // failure notice, and nothing queued.
    size_t mark = game->printed.size();
    EXPECT_EQ(kInitFailure, moduleText(console("gv_Ver")));
    EXPECT_EQ(mark + 2, game->printed.size()) << game->printedSince(mark);
    EXPECT_EQ(1, game->countPrinted(notice, mark));

    EXPECT_FALSE(folderExists(moduleFolder()));
    EXPECT_EQ(nullptr, gi()->digestFn);
    EXPECT_STREQ("", gi()->homeFolder);

    // Once the game passes a good record the module starts; had the refused
    // line been queued, the first pass would have shown a second banner.
    gi()->tag = GV_INTERFACE_TAG;
    mark = game->printed.size();
    EXPECT_EQ(0, ca());
    EXPECT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    EXPECT_EQ(0, game->countPrinted(notice, mark));
}

TEST_F(Startup, LaysOutModuleFolderAndInstallsDigest)
{
    // A folder left by an earlier run: the four stale logs go, the rest stays.
    const char* const stale[] = {"gvclev.log", "gvclpkt.log", "gvagpkt.log", "gvclsend.log"};
    ASSERT_TRUE(makeFolders(moduleFolder()));
    for (const char* name : stale) ASSERT_TRUE(writeFile(moduleFolder() + name, "old\r\n"));
    ASSERT_TRUE(writeFile(moduleFolder() + "gvcl.log", "[01.02.2003 04:05:06] kept\r\n"));

    start();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_STREQ(moduleFolder().c_str(), gi()->homeFolder);
    EXPECT_TRUE(folderExists(moduleFolder()));
    EXPECT_TRUE(folderExists(moduleFolder() + "scrnshot"));
    for (const char* name : stale) EXPECT_FALSE(fileExists(moduleFolder() + name)) << name;
    std::string kept;
    EXPECT_TRUE(readFile(moduleFolder() + "gvcl.log", &kept));
    EXPECT_EQ("[01.02.2003 04:05:06] kept\r\n", kept);

    EXPECT_STREQ("^5Gardovar Client", gi()->msgPrefix);
    for (const PrintedLine& line : game->printed)
        EXPECT_EQ(GV_PRINT_CHANNEL, line.channel) << line.text;
    EXPECT_EQ(0, game->countPrintedContaining("(A)")) << "the extension is present\n"
                                                      << game->printedSince();
    EXPECT_EQ(1016, cb(GV_EVENT_VERSION));

    ASSERT_NE(nullptr, gi()->digestFn);
    struct Vector {
        const char* text;
        const char* md5;
    };
    const Vector rfc1321[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Vector& v : rfc1321)
        EXPECT_STREQ(v.md5, gi()->digestFn(v.text, int(strlen(v.text)), 0)) << '"' << v.text << '"';

    // Every length around the padding boundaries of one and two blocks.
    unsigned char data[200];
    for (int i = 0; i < int(sizeof data); ++i) data[i] = (unsigned char)(i * 7 + 3);
    for (int length = 0; length <= 130; ++length) {
        std::string expected = systemMd5(data, length);
        ASSERT_EQ(32u, expected.size()) << "the system's MD5 provider is unavailable";
        EXPECT_EQ(expected, std::string(gi()->digestFn(data, length, 0))) << "length " << length;
    }

    // A seed moves the digest away from plain MD5, the same way every time.
    std::string seeded = gi()->digestFn("abc", 3, 0x1234567);
    EXPECT_NE(rfc1321[2].md5, seeded);
    EXPECT_EQ(seeded, std::string(gi()->digestFn("abc", 3, 0x1234567)));
    EXPECT_NE(seeded, std::string(gi()->digestFn("abc", 3, -0x1234567)));
    ASSERT_EQ(32u, seeded.size());
    for (char c : seeded) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << seeded;
}

TEST_F(Startup, MissingExtensionIsNoticedOnce)
{
    game.reset();
    game.reset(new TestGame(false));
    game->setCvar("fs_homepath", home());
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1, game->countPrintedContaining("(A)")) << game->printedSince();

    run("gv_Ver");
    Sleep(150);
    EXPECT_EQ(0, ca());
    EXPECT_EQ(1, game->countPrintedContaining("(A)")) << game->printedSince();
}

// Where the module folder goes for each form of the game's home path.
enum HomeForm { kPlainHome, kHomeWithBackslash, kEmptyHome };

struct HomeCase {
    const char* label;
    HomeForm form;
};

class StartupHome : public ModuleTest, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(StartupHome, ModuleFolderFollowsHomePath)
{
    std::string expected;
    switch (GetParam().form) {
    case kPlainHome:
        expected = home() + "\\gv\\";
        break;
    case kHomeWithBackslash:
        game->setCvar("fs_homepath", home() + "\\");
        expected = home() + "\\gv\\";
        break;
    case kEmptyHome: {
        std::string cwd = scenarioFolder() + "cwd";
        ASSERT_TRUE(makeFolders(cwd));
        ASSERT_TRUE(SetCurrentDirectoryA(cwd.c_str()));
        char actual[MAX_PATH];
        DWORD n = GetCurrentDirectoryA(sizeof actual, actual);
        ASSERT_TRUE(n > 0 && n < sizeof actual);
        game->setCvar("fs_homepath", "");
        expected = std::string(actual, n) + "\\gv\\";
        break;
    }
    }

    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_STREQ(expected.c_str(), gi()->homeFolder);
    EXPECT_TRUE(folderExists(expected)) << expected;
    EXPECT_TRUE(folderExists(expected + "scrnshot")) << expected;

    // The folder is where the module's files go too.
    size_t mark = run("gv_WriteCfg");
    EXPECT_EQ(1, game->countPrinted("Config File written to " + expected + "gvcl.cfg", mark))
        << game->printedSince(mark);
    EXPECT_TRUE(fileExists(expected + "gvcl.cfg"));
}

const HomeCase kHomeCases[] = {
    {"Plain", kPlainHome},
    {"TrailingBackslash", kHomeWithBackslash},
    {"EmptyUsesWorkingFolder", kEmptyHome},
};

INSTANTIATE_TEST_SUITE_P(Paths, StartupHome, ::testing::ValuesIn(kHomeCases),
                         [](const ::testing::TestParamInfo<HomeCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace

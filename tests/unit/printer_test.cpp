// printer_test.cpp -- console output and the time-stamped log file
//
// Local time is fixed through the host seam, so every log line is known to
// the byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "support/fake_game.h"

namespace {

const char kBanner[] = "Gardovar Client (v1.016 | A0) Enabled";

class PrinterTest : public FakeGameTest {
protected:
    void setTime(int year, int month, int day, int hour, int minute, int second)
    {
        PlatLocalTime t = {year, month, day, hour, minute, second};
        host_setLocalTime(&t);
    }
    std::string log() const
    {
        std::string text;
        return readFile(moduleFile("gvcl.log"), &text) ? text : std::string("<no gvcl.log>");
    }
};

TEST_F(PrinterTest, TheLogTakesMessagesOnlyWhileGvLogToFileIsOn)
{
    startModule();
    command("gv_Ver");
    EXPECT_FALSE(fileExists(moduleFile("gvcl.log"))) << "gv_LogToFile starts at 0";

    setTime(2003, 2, 3, 14, 5, 9);
    command("gv_LogToFile 1");
    EXPECT_FALSE(fileExists(moduleFile("gvcl.log"))) << "setting echoes are never logged";
    command("gv_Ver");
    EXPECT_EQ(log(), std::string("[02.03.2003 14:05:09] ") + kBanner + "\r\n");

    setTime(1999, 12, 31, 3, 4, 5);
    command("no_such_thing");
    EXPECT_EQ(log(), std::string("[02.03.2003 14:05:09] ") + kBanner + "\r\n" +
                         "[12.31.1999 03:04:05] Unknown Command/Setting: no_such_thing\r\n");

    // Deleting the log while the game runs is harmless.
    ASSERT_TRUE(std::filesystem::remove(moduleFile("gvcl.log")));
    command("gv_Ver");
    EXPECT_EQ(log(), std::string("[12.31.1999 03:04:05] ") + kBanner + "\r\n");

    command("gv_LogToFile 0");
    command("gv_Ver");
    EXPECT_EQ(log(), std::string("[12.31.1999 03:04:05] ") + kBanner + "\r\n");
}

// While ca works the log is held: lines keep their own time stamps and their
// order, and reach the file in one open when ca ends.
TEST_F(PrinterTest, HeldLinesReachTheLogInOneOpenAndInOrder)
{
    startModule();
    command("gv_LogToFile 1");
    setTime(2004, 5, 6, 7, 8, 9);
    std::string expected;
    const size_t shown = game().printed.size();
    cl_holdLog();
    const int opens = host_fileOpens();
    for (int i = 0; i < 5000; ++i) {
        cl_print(gi(), "line %d", i);
        expected += "[05.06.2004 07:08:09] line " + std::to_string(i) + "\r\n";
    }
    // The frame's lines carry the time read for its first one.
    setTime(2004, 5, 6, 7, 8, 10);
    cl_logLine(cl_path("other.log"), "%s", "elsewhere");
    cl_print(gi(), "%s", "after");
    expected += "[05.06.2004 07:08:09] after\r\n";
    EXPECT_EQ(game().printed.size(), shown + 5001) << "the console saw every line at once";
    cl_flushLog();
    EXPECT_EQ(log(), expected);
    std::string other;
    ASSERT_TRUE(readFile(moduleFile("other.log"), &other));
    EXPECT_EQ(other, "[05.06.2004 07:08:09] elsewhere\r\n");
    // About 160 KB of lines: the full hold goes out once early; the change to
    // the other file and back sends what was held each time; the flush the rest.
    EXPECT_EQ(host_fileOpens() - opens, 4);

    cl_print(gi(), "%s", "outside");
    EXPECT_EQ(log(), expected + "[05.06.2004 07:08:10] outside\r\n") << "no hold: at once, at its own time";
}

// The lines of one ca reach gvcl.log in one open, when ca returns.
TEST_F(PrinterTest, TheLinesOfOneFrameCostOneFileOperation)
{
    startModule();
    command("gv_LogToFile 1");
    setTime(2004, 5, 6, 7, 8, 9);
    // Let the module settle first: its own first reads are not the log's.
    for (int i = 0; i < 6; ++i) {
        host_advanceTick(1000);
        ca(gi(), 0);
    }
    std::filesystem::remove(moduleFile("gvcl.log"));
    std::string line = "gv_Ver";
    for (int i = 0; i < 20; ++i) cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(line.size() + 1), &line[0], 0);
    const int opens = host_fileOpens();
    host_advanceTick(1000);
    ca(gi(), 0);
    EXPECT_EQ(host_fileOpens() - opens, 1);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += std::string("[05.06.2004 07:08:09] ") + kBanner + "\r\n";
    EXPECT_EQ(log(), expected);
}

TEST_F(PrinterTest, ALogThatCannotBeOpenedDropsTheLineButTheConsoleShowsIt)
{
    startModule();
    command("gv_LogToFile 1");
    std::filesystem::remove_all(home() + "/gv");
    size_t m = mark();
    command("gv_Ver");
    EXPECT_EQ(printedSince(m), std::vector<std::string>{kBanner});
    EXPECT_FALSE(folderExists(home() + "/gv"));
}

struct FormatCase {
    const char* name;
    std::string format;
    std::string argument;
    std::string shown;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class PrinterFormatTest : public PrinterTest, public ::testing::WithParamInterface<FormatCase> {};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST_P(PrinterFormatTest, FollowsTheFormattingRule)
{
    const FormatCase& c = GetParam();
    startModule();
    setTime(2003, 2, 3, 14, 5, 9);
    command("gv_LogToFile 1");
    size_t m = mark();
    EXPECT_EQ(cl_print(gi(), c.format.c_str(), c.argument.c_str()), 1);
    std::vector<std::string> lines = printedSince(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), c.shown.size());
    EXPECT_EQ(lines[0], c.shown);
    EXPECT_EQ(log(), "[02.03.2003 14:05:09] " + c.shown + "\r\n") << "the log follows the same rule";
}
#pragma GCC diagnostic pop

const std::string kPercents = "%s %d %% %x";

INSTANTIATE_TEST_SUITE_P(
    Lengths, PrinterFormatTest,
    ::testing::Values(
        // Just over the limit: shown as it stands, percent signs untouched.
        FormatCase{"FormatOf2049", kPercents + std::string(2049 - kPercents.size(), 'a'), "arg",
                   kPercents + std::string(2049 - kPercents.size(), 'a')},
        // At the limit it is still formatted.
        FormatCase{"FormatOf2048", "100%% %s" + std::string(2048 - 8, 'b'), "arg",
                   "100% arg" + std::string(2048 - 8, 'b')},
        // A long format is taken up to 4096 characters.
        FormatCase{"FormatOf5000", kPercents + std::string(5000 - kPercents.size(), 'c'), "arg",
                   (kPercents + std::string(5000 - kPercents.size(), 'c')).substr(0, 4096)},
        // A formatted text is cut to 4096 characters.
        FormatCase{"ResultOf5000", "%s", std::string(5000, 'd'), std::string(4096, 'd')}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

} // namespace

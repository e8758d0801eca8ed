// module_test.cpp -- the scenario fixture: folders, module copies, queue probing

#include "module_test.h"

#include <vector>

const char* const kBanner = "Gardovar Client (v1.016 | A0) Enabled";
const char* const kInitFailure = "GV ERROR: Client Failed to Initialize";
const char* const kEventOverflow = "GV ERROR: Event Overflow";

namespace {

// Folder names made from test names: parameterised names hold slashes.
std::string folderNameOf(const ::testing::TestInfo* info)
{
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
            c == '|' || c == '"')
            c = '_';
    return name;
}

} // namespace

void ModuleTest::SetUp()
{
    char cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    savedCwd_ = (n > 0 && n < sizeof cwd) ? std::string(cwd, n) : std::string();

    scenario_ = e2eProgramFolder() + "e2e_work\\" +
                folderNameOf(::testing::UnitTest::GetInstance()->current_test_info()) + "\\";
    removeTree(scenario_);
    ASSERT_FALSE(folderExists(scenario_)) << "cannot clear " << scenario_;
    home_ = scenario_ + "home";
    ASSERT_TRUE(makeFolders(home_)) << "cannot make " << home_;

    game.reset(new TestGame());
    game->setCvar("fs_homepath", home_);
}

void ModuleTest::TearDown()
{
    module.reset();
    game.reset();
    if (!savedCwd_.empty()) SetCurrentDirectoryA(savedCwd_.c_str());
}

void ModuleTest::load()
{
    module.reset();
    module.reset(new ModuleInstance(scenario_));
    ASSERT_TRUE(module->loaded()) << module->error();
}

void ModuleTest::start()
{
    if (!module) {
        load();
        if (HasFatalFailure()) return;
    }
    size_t mark = game->printed.size();
    intptr_t result = ca();
    ASSERT_EQ(0, result) << "start-up failed: " << moduleText(result) << "\n" << game->printedSince(mark);
    ASSERT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
}

void ModuleTest::restartGame()
{
    module.reset();
    game.reset();
    game.reset(new TestGame());
    game->setCvar("fs_homepath", home_);
    load();
}

intptr_t ModuleTest::console(const std::string& line)
{
    // The module keeps its own copy; this buffer lives only for the call.
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    return cb(GV_EVENT_CONSOLE, int(text.size()), text.data(), 0);
}

size_t ModuleTest::run(const std::string& line)
{
    size_t mark = game->printed.size();
    EXPECT_EQ("", moduleText(console(line))) << "console line refused: " << line;
    EXPECT_EQ(0, ca()) << "ca failed after: " << line;
    return mark;
}

int ModuleTest::queuedCount()
{
    int added = 0;
    while (added <= kQueueCapacity && cb(GV_EVENT_IGNORED_16) == 0) ++added;
    for (int i = 0; i < added; ++i) ca(-1);
    return kQueueCapacity - added;
}

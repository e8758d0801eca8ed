// fault_test.cpp -- an access violation inside a game callback, contained by ca
//
// The game's answer to query 113 writes through a null pointer, a real
// access violation raised in this program's code while the module handles an
// event. The module must catch it around its drain, tell the player, drop the
// faulting event and keep working. This group runs in a Wine process of its
// own, so a module that lets the fault through fails only this group.

#include <string.h>

#include <string>

#include "module_test.h"

namespace {

// The command that passes its argument to query 113 and prints the result;
// the module builds the name at run time.
const char* const kQuery113Command = "gvx_qa";
const char* const kFaultNotice = "O/S Exception Notice";

int* volatile g_nowhere = nullptr;

class Fault : public ModuleTest {};

TEST_F(Fault, AccessViolationInCallbackIsContained)
{
    start();
    ASSERT_FALSE(HasFatalFailure());

    int calls = 0;
    std::string argument;
    game->query113 = [&](char* buffer) -> intptr_t {
        ++calls;
        argument = buffer;
        *g_nowhere = 0x113; // the compiler cannot see that this faults
        return 0;
    };

    // One line before the faulting one and one after it.
    size_t mark = game->printed.size();
    ASSERT_EQ("", moduleText(console("gv_Ver")));
    ASSERT_EQ("", moduleText(console(std::string(kQuery113Command) + " probe")));
    ASSERT_EQ("", moduleText(console("gv_Ver")));
    EXPECT_EQ(0, ca());

    EXPECT_EQ(1, calls);
    EXPECT_EQ("probe", argument);
    EXPECT_EQ(1, game->countPrinted(kFaultNotice, mark)) << game->printedSince(mark);
    EXPECT_EQ(GV_PRINT_CHANNEL, game->printed.back().channel);
    // The line before the fault ran; the one after it waits for the next drain.
    EXPECT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    EXPECT_EQ(1, queuedCount()) << "the faulting event must leave the queue, the later one stay";

    // The module goes on: the waiting line and a new one run, the faulting
    // event is not offered again.
    mark = run("gv_Ver");
    EXPECT_EQ(2, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    EXPECT_EQ(0, game->countPrinted(kFaultNotice, mark)) << game->printedSince(mark);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(0, queuedCount());

    // The same command with a game that answers: value in hex, then the text
    // the game left in the buffer.
    game->query113 = [&](char* buffer) -> intptr_t {
        ++calls;
        argument = buffer;
        memcpy(buffer, "answered", 9); // the module's buffer holds 260 bytes
        return 0xBEEF;
    };
    mark = run(std::string(kQuery113Command) + " second");
    EXPECT_EQ(2, calls);
    EXPECT_EQ("second", argument);
    EXPECT_EQ(1, game->countPrinted("BEEF answered", mark)) << game->printedSince(mark);
}

} // namespace

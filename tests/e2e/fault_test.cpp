// fault_test.cpp -- an access violation inside a game callback, contained by ca
//
// The game's answer to query 113 writes through a null pointer, a real
// access violation raised in this program's code while the module handles an
// event. The module must catch it around its drain, tell the player, drop the
// faulting event and keep working. The same holds for the enable, which
// runs the configuration inside cb. A stack overflow is the game's own: it
// must pass the module's guard to the game's handler untouched. This group
// runs in a Wine process of its own, so a module that lets a fault through
// fails only this group.

#include <windows.h>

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

TEST_F(Fault, AccessViolationInTheConfigurationOfTheEnableIsContained)
{
    load();
    ASSERT_FALSE(HasFatalFailure());
    game->setCvar("cl_gardovar", "0");
    ASSERT_EQ("", moduleText(ca()));
    ASSERT_TRUE(writeFile(moduleFolder() + "gvcl.cfg", std::string(kQuery113Command) + " fromcfg\r\n"));
    int calls = 0;
    std::string argument;
    game->query113 = [&](char* buffer) -> intptr_t {
        ++calls;
        argument = buffer;
        *g_nowhere = 0x117;
        return 0;
    };

    size_t mark = game->printed.size();
    EXPECT_EQ(0, cb(GV_EVENT_ENABLE));
    EXPECT_EQ(1, calls);
    EXPECT_EQ("fromcfg", argument);
    EXPECT_EQ(1, game->countPrinted(kFaultNotice, mark)) << game->printedSince(mark);

    // Enabled, and ca works on: it is not left thinking cb is still at work.
    game->query113 = nullptr;
    mark = run("gv_Ver");
    EXPECT_EQ(1, game->countPrinted(kBanner, mark)) << game->printedSince(mark);
    EXPECT_EQ(0, game->countPrinted(kFaultNotice, mark));
}

// --- a stack overflow ----------------------------------------------------------------
//
// The game's own handler frame around its call of ca, as a game with
// structured exception handling has one. The call runs on a thread of its
// own: after the overflow that thread's stack has no guard page left, so it
// only reports what reached its handler and ends.

struct GameHandlerFrame {
    EXCEPTION_REGISTRATION_RECORD record; // must come first: the handler gets its address
    void* jump[5];
    DWORD code;
};

extern "C" EXCEPTION_DISPOSITION __cdecl gameHandler(EXCEPTION_RECORD* rec, void* frame, CONTEXT*, void*)
{
    if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GameHandlerFrame* g = static_cast<GameHandlerFrame*>(frame);
    g->code = rec->ExceptionCode;
    __builtin_longjmp(g->jump, 1);
}

volatile int g_bottom = -1; // never reached; the compiler cannot tell

int dive(int depth)
{
    volatile char pad[2048];
    pad[0] = static_cast<char>(depth);
    if (depth == g_bottom) return 0;
    return dive(depth + 1) + pad[0];
}

struct OverflowRun {
    ModuleInstance* module;
    GameInterface* gi;
    DWORD code;
};

DWORD WINAPI callCaUnderGameHandler(LPVOID context)
{
    OverflowRun* run = static_cast<OverflowRun*>(context);
    volatile GameHandlerFrame frame;
    GameHandlerFrame* g = const_cast<GameHandlerFrame*>(&frame);
    NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
    EXCEPTION_REGISTRATION_RECORD* outer = tib->ExceptionList;
    g->record.Next = outer;
    g->record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(gameHandler);
    g->code = 0;
    if (__builtin_setjmp(g->jump) == 0) {
        tib->ExceptionList = &g->record;
        run->module->ca(run->gi, 0);
    }
    tib->ExceptionList = outer;
    run->code = g->code;
    return 0;
}

TEST_F(Fault, StackOverflowInCallbackReachesTheGamesHandler)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    int calls = 0;
    game->query113 = [&](char*) -> intptr_t {
        ++calls;
        return dive(0);
    };
    ASSERT_EQ("", moduleText(console(std::string(kQuery113Command) + " deep")));
    size_t mark = game->printed.size();

    OverflowRun run = {module.get(), gi(), 0};
    HANDLE thread = CreateThread(nullptr, 1 << 20, callCaUnderGameHandler, &run,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    EXPECT_EQ(1, calls);
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW), run.code) << std::hex << run.code;
    EXPECT_EQ(0, game->countPrinted(kFaultNotice, mark)) << game->printedSince(mark);
}

} // namespace

// session_fuzz.cpp -- whole sessions: cb events and ca calls as a game makes them
//
// The input is a script (fuzz_game.h): events, packets, console lines,
// changes of the game and of the tick, and calls of ca, in any order, so
// rules complete, uploads run and screenshot slots advance as time passes.

#include "fuzz_game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768) return 0;
    GameInterface* gi = fuzz::prepare();
    fuzz::runScript(gi, data, size);
    return 0;
}

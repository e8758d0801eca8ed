// no_entry_agent.cpp -- a library in the agent's place that lacks the entry `a`
//
// It loads like any DLL; the client must find no `a` in it and say so.

#include <stdint.h>

#include "gvcl/game_interface.h"

extern "C" intptr_t GV_CDECL b(GameInterface* gi, int op, int zero, intptr_t argument)
{
    return gi ? op + zero + argument : 0;
}

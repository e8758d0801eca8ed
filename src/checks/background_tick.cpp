// background_tick.cpp -- the module's periodic work outside the event queue
//
// ca runs the tick on every other paced pass. It counts the ticks that found
// the module switched on; the housekeeping waits for that count before it
// derives the player identity.

#include "checks/checks.h"
#include "frame/main_state.h"

int cl_backgroundTick(GameInterface* gi)
{
    if (!g_state.frame.enabled) return 0;
    ++g_state.frame.backgroundTicks;
    return 1;
}

// background_tick.cpp -- the module's periodic work outside the event queue
//
// ca runs the tick on every other paced pass. One tick does one bounded
// slice of every task, in a fixed order: the screenshot slots first, so a
// player's screenshot is taken even without a server; everything else only
// while the game is on a real server. The steps behind the 40 ms budget cut
// are the slower ones, and a tick that is already late leaves them to the
// next one rather than stall the game's frame. The tick count it keeps is
// what the housekeeping waits for before it derives the player identity.

#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link/rules.h"
#include "screenshot/slots.h"

int cl_backgroundTick(GameInterface* gi)
{
    FrameState& f = g_state.frame;
    if (!f.enabled) return 0;
    const uint32_t now = plat_tickCount();
    ++f.backgroundTicks;

    // Each visit of a screenshot slot begins with a signature slice.
    cl_screenshotTick(gi, now, -1);
    if (!f.connected) return 1;

    cl_checkAgent(gi);
    cl_signatureStep(gi);
    // (the one-time import of a master file found in the folder goes here)
    cl_evaluateRules(gi, now);
    if (cl_tickDiff(plat_tickCount(), now) >= TICK_BUDGET_MS) return 1;

    cl_signaturePeriodic(gi, now);
    // (cl_finishTransfers goes here)
    cl_signatureStep(gi);
    // (cl_contactMaster goes here)
    cl_keepFindings();
    if (f.patterns.count > 0) {
        if (g_state.console.system)
            cl_scanProcessPaths(gi);
        else
            cl_scanProcessNames(gi);
    }
    cl_checkGameQuery(gi, now);
    return 1;
}

void cl_resetChecks()
{
    ChecksState& c = g_state.checks;
    c.signature.compiled = 0;
    c.signature.foundMask = 0;
    c.process.from = c.process.to = c.process.cursor = 0;
}

// background_tick.cpp -- the module's periodic work outside the event queue
//
// ca runs the tick on every other paced pass. One tick does one bounded
// slice of every task, in a fixed order: the screenshot slots first, so a
// player's screenshot is taken even without a server; everything else only
// while the game is on a real server. The steps behind the 40 ms budget cut
// are the slower ones, and a tick that is already late leaves them to the
// next one rather than stall the game's frame. The tick count it keeps is
// what the housekeeping waits for before it derives the player identity.

#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/module_status.h"
#include "base/record_array.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "console/console.h"
#include "link/link.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/screenshot.h"
#include "screenshot/slots.h"

int cl_backgroundTick(GameInterface* gi)
{
    if (!g_module.enabled) return 0;
    const uint32_t now = plat_tickCount();
    ++g_checks.backgroundTicks;
    // The drain's own count runs on; the checks' reports measure from here.
    g_checks.tickSentBase = g_link.sentInPass;

    // The screenshot slots in order, each visit after one signature slice;
    // a slot that finishes was this tick's big piece of work.
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) {
        cl_signatureStep(gi);
        if (cl_screenshotTick(gi, now, i)) break;
    }
    if (!g_module.connected) return 1;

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
    if (g_checks.patterns.count > 0) {
        if (g_console.system)
            cl_scanProcessPaths(gi);
        else
            cl_scanProcessNames(gi);
    }
    cl_checkGameQuery(gi, now);
    return 1;
}

void cl_initChecks(ChecksState* cs)
{
    memset(cs, 0, sizeof *cs);
    ra_create(&cs->findings, sizeof(FindingEntry));
    ra_create(&cs->patterns, 64);
}

void cl_releaseChecks(ChecksState* cs)
{
    ra_destroy(&cs->findings);
    ra_destroy(&cs->patterns);
}

void cl_resetChecks()
{
    ChecksState& c = g_checks;
    c.signature.compiled = 0;
    c.signature.foundMask = 0;
    c.process.from = c.process.to = c.process.cursor = 0;
}

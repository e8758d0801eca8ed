// background_tick.cpp -- the module's periodic work outside the event queue
//
// ca runs the tick on every other paced pass. One tick does one bounded
// slice of every task, in a fixed order: the screenshot slots first, so a
// player's screenshot is taken even without a server; everything else only
// while the game is on a real server. The steps behind the 40 ms budget cut
// are the slower ones, and a tick that is already late leaves them to the
// next one rather than stall the game's frame. The tick count it keeps is
// what the housekeeping waits for before it derives the player identity.
// Every step runs under a guard of its own, so a fault retires the one item
// that raised it (a slot, a rule, a check) and the rest of the tick goes on.

#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/module_status.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "console/console.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/screenshot.h"
#include "screenshot/slots.h"

namespace {

// One step of the tick as its guard runs it.
struct TickStep {
    GameInterface* gi;
    uint32_t now;
    int slot;       // the screenshot slot the slot step visits
    int result;     // the slot step: 1 when the slot finished
    int faulted;    // the step found a fault its own guard caught elsewhere
    int signatureSlices; // signature slices this tick has scanned
};

// The signature visits share the frame's work budget: the tick's first
// visit always scans a slice, so a pass moves on in every tick; a later
// visit scans one only while the budget has time left, after the slot
// before it had its share.
void signatureStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    if (t->signatureSlices > 0 && !cl_workLeft(&g_work)) return;
    ++t->signatureSlices;
    cl_signatureStep(t->gi);
}

// The tick's last visit: slices for as long as the budget lasts.
void signatureRestStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    int more = 1;
    while (more && (t->signatureSlices == 0 || cl_workLeft(&g_work))) {
        ++t->signatureSlices;
        more = cl_signatureStep(t->gi);
    }
}
void agentStep(void* p) { cl_checkAgent(static_cast<TickStep*>(p)->gi); }
void findingsStep(void*) { cl_keepFindings(); }

void signaturePeriodicStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    t->faulted = !cl_signaturePeriodic(t->gi, t->now);
}

void gameQueryStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_checkGameQuery(t->gi, t->now);
}

void processStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    if (g_console.system)
        cl_scanProcessPaths(t->gi);
    else
        cl_scanProcessNames(t->gi);
    t->faulted = g_checks.process.phase == PROCESS_SCAN_FAULTED;
}

void slotStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    t->result = cl_screenshotTick(t->gi, t->now, t->slot);
}

void retireSlot(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_retireFaultedSlot(t->gi, t->slot);
}

void transfersStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_finishTransfers(t->gi, t->now);
}

void updateFileStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_checkUpdateFile(t->gi, t->now);
}

void contactStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_contactMaster(t->gi, t->now);
}

void rulesStep(void* p)
{
    TickStep* t = static_cast<TickStep*>(p);
    cl_evaluateRules(t->gi, t->now);
}

// Runs one check under a guard of its own; a check that faults is stopped,
// so the rest of this tick and every later one go on without it.
void runCheck(uint32_t check, PlatGuardedFn step, TickStep* t)
{
    if (g_checks.stoppedChecks & check) return;
    t->faulted = 0;
    if (plat_guard(step, t) && !t->faulted) return;
    g_checks.stoppedChecks |= check;
    cl_noticeFault(t->gi);
}

// A slot's stage under a guard: a slot whose stage faults is freed, which
// ends this tick's visits as a finished slot does. 1 when the visits end.
int runSlot(TickStep* t, int slot)
{
    t->slot = slot;
    t->result = 0;
    if (plat_guard(slotStep, t)) return t->result;
    cl_noticeFault(t->gi);
    plat_guard(retireSlot, t);
    return 1;
}

} // namespace

int cl_backgroundTick(GameInterface* gi)
{
    if (!g_module.enabled) return 0;
    const uint32_t now = plat_tickCount();
    ++g_checks.backgroundTicks;
    // The drain's own count runs on; the checks' reports measure from here.
    g_checks.tickSentBase = g_link.sentInPass;
    TickStep t = {gi, now, 0, 0, 0, 0};

    // The screenshot slots in turn, each visit after a signature visit;
    // a slot that finishes was this tick's big piece of work.
    const int firstSlot = cl_beginScreenshotTick();
    for (int k = 0; k < SCREENSHOT_SLOTS; ++k) {
        const int i = (firstSlot + k) % SCREENSHOT_SLOTS;
        runCheck(CHECK_SIGNATURE, signatureStep, &t);
        // An upload's visit sends up to three frames (announcement, piece,
        // signature): it waits for the next tick once this one's budget
        // cannot take them.
        if (g_screenshots.slots[i].stage == STAGE_UPLOAD && !cl_tickMaySendFrames(UPLOAD_VISIT_FRAMES)) continue;
        if (runSlot(&t, i)) break;
    }
    if (!g_module.connected) return 1;

    runCheck(CHECK_AGENT, agentStep, &t);
    runCheck(CHECK_SIGNATURE, signatureStep, &t);
    // Once per module life (never while GV_LAN is 1): master text left in
    // the folder is merged and removed.
    if (!plat_guard(updateFileStep, &t)) cl_noticeFault(gi);
    // A rule step sends at most its report and a progress line.
    if (cl_tickMaySendFrames(RULE_STEP_FRAMES) && !plat_guard(rulesStep, &t)) {
        cl_noticeFault(gi);
        cl_retireFaultedRule();
    }
    if (cl_tickDiff(plat_tickCount(), now) >= TICK_BUDGET_MS) return 1;

    runCheck(CHECK_SIGNATURE, signaturePeriodicStep, &t);
    // A transfer that faults would fault again at every tick: the table goes.
    if (!plat_guard(transfersStep, &t)) {
        cl_noticeFault(gi);
        cl_releaseTransfers(&g_masters.transfers);
    }
    runCheck(CHECK_SIGNATURE, signatureRestStep, &t);
    // The contact sends one datagram: with the tick's sends used up it
    // waits for the next tick, which keeps the rotation where it is.
    if (cl_tickMaySend() && !plat_guard(contactStep, &t)) cl_noticeFault(gi);
    runCheck(CHECK_FINDINGS, findingsStep, &t);
    if (g_checks.patterns.count > 0) runCheck(CHECK_PROCESS, processStep, &t);
    runCheck(CHECK_GAME_QUERY, gameQueryStep, &t);
    return 1;
}

void cl_checkBeforeRequest(GameInterface* gi)
{
    ChecksState& c = g_checks;
    const uint32_t now = plat_tickCount();
    if (c.requestChecked && cl_tickDiff(now, c.requestCheckTick) < REQUEST_CHECK_INTERVAL_MS) return;
    c.requestChecked = 1;
    c.requestCheckTick = now;
    TickStep t = {gi, now, 0, 0, 0, 0};
    runCheck(CHECK_AGENT, agentStep, &t);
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

// entry.cpp -- the two exports, ca and cb
//
// cb answers a few questions at once and queues everything else; ca runs
// every frame, paces itself by gv_Sleep and alternates a drain of the queue
// with the background tick. Faults raised inside any of that work, start-up
// and housekeeping included, are contained here, so one bad event cannot
// take the game down or block the queue.

#include <stdlib.h>
#include <string.h>

#include "base/clock.h"
#include "base/printer.h"
#include "base/game_query.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "console/console.h"
#include "console/reg_names.h"
#include "frame/frame.h"
#include "frame/housekeeping.h"
#include "frame/main_state.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/slots.h"

static const char kInitFailedText[] = "GV ERROR: Client Failed to Initialize";
static const char kInfoText[] = "General GV Information";
static const char kEmptyText[] = "";

// --- the frame's work budget -------------------------------------------------------
//
// Started the first time a frame has work that is cut by it, not at every
// ca: reading the clock costs some 80 ns under Wine, more than the rest of
// an idle frame. Until then the budget has no time left, so a stage that
// runs before it (the first slice of a registered-names load a change of
// server begins) does its one first slice.

static int s_workStarted = 0;

static void beginWork()
{
    if (s_workStarted) return;
    s_workStarted = 1;
    cl_workStart(&g_work, kWorkBudgetMicros);
}

// --- draining ----------------------------------------------------------------

struct PassContext {
    GameInterface* gi;
    int budget;
    int drain;
    int tick;
    int consumed; // events taken from the front; the faulting one counts
    int index;    // the one event of a negative-budget call
};

// Removes the first n events, releasing any data a fault left behind, and
// moves the rest (re-queued and new ones included) to the front in order.
static void dropFront(int n)
{
    EventQueue& q = g_state.frame.queue;
    if (n <= 0) return;
    if (n > q.count) n = q.count;
    for (int i = 0; i < n; ++i) {
        plat_free(q.events[i].data);
        q.events[i].data = nullptr;
    }
    memmove(q.events, q.events + n, static_cast<size_t>(q.count - n) * sizeof(EventRecord));
    q.count -= n;
}

// Removes one event; a re-queued copy behind it moves up.
static void removeAt(int index)
{
    EventQueue& q = g_state.frame.queue;
    if (index < 0 || index >= q.count) return;
    plat_free(q.events[index].data);
    memmove(q.events + index, q.events + index + 1,
            static_cast<size_t>(q.count - index - 1) * sizeof(EventRecord));
    --q.count;
}

// Work that runs across ca calls holds the pass back where what the events
// behind it and the tick print or send would have followed it: a rule
// listing, and the merge of registered names a change of server began.
static int passWaits()
{
    return cl_rulesListing() || cl_serverChangePending();
}

// A drain that the frame's work budget cut goes on in the next ca calls
// until it has done what it would have done in one: the events that were
// queued when it began, while the game's budget lasts (the milliseconds
// it spent in earlier calls count) and until it has sent more than 4
// packets. Answers a game's network layer sends cost some hundreds of
// microseconds each under Wine; the pass and its rate of sends stay those
// of a drain in one piece.
struct DrainCarry {
    int left;         // events of the pass still to handle; 0: no drain carried over
    uint32_t spentMs; // of the game's budget in earlier calls
    uint32_t pace;    // the pass's lastPace: a pass begun afresh (or a fresh module) drops it
    int tick;         // the pass's tick, which follows its last event
};

static DrainCarry s_carry = {0, 0, 0, 0};

static int drainCarried()
{
    const uint32_t pace = g_state.frame.lastPace;
    return s_carry.left > 0 && pace != 0 && s_carry.pace == pace;
}

static void drainQueue(PassContext* pc)
{
    FrameState& f = g_state.frame;
    int n = f.queue.count;
    uint32_t spent = 0;
    if (drainCarried()) {
        if (s_carry.left < n) n = s_carry.left;
        spent = s_carry.spentMs;
    } else {
        g_link.sentInPass = 0;
        s_carry.tick = 0;
    }
    s_carry.left = 0;
    uint32_t start = plat_tickCount();
    for (int i = 0; i < n; ++i) {
        if (pc->budget != 0 && spent + cl_tickDiff(plat_tickCount(), start) >= static_cast<uint32_t>(pc->budget))
            break;
        pc->consumed = i + 1;
        cl_handleEvent(pc->gi, i);
        if (g_link.sentInPass > 4 || passWaits()) break;
        if (i + 1 < n && !cl_workLeft(&g_work)) {
            s_carry.left = n - (i + 1);
            s_carry.spentMs = spent + cl_tickDiff(plat_tickCount(), start);
            s_carry.pace = f.lastPace;
            break;
        }
    }
}

static void runPass(void* context)
{
    PassContext* pc = static_cast<PassContext*>(context);
    if (passWaits()) return;
    if (pc->drain) drainQueue(pc);
    if (!pc->tick || passWaits()) return;
    if (drainCarried()) {
        s_carry.tick = 1;
        return;
    }
    cl_backgroundTick(pc->gi);
}

static void handleNewest(void* context)
{
    PassContext* pc = static_cast<PassContext*>(context);
    beginWork();
    cl_finishRuleListing(pc->gi);
    pc->consumed = 1;
    cl_handleEvent(pc->gi, pc->index);
}


struct StartupContext {
    GameInterface* gi;
    int started;
};

static void runStartup(void* context)
{
    StartupContext* sc = static_cast<StartupContext*>(context);
    sc->started = cl_startup(sc->gi);
}

// Start-up under a guard: a fault ends this attempt as a failed start-up,
// and the next call tries again as after any failure. Once it has
// completed there is nothing left to guard, and the frames of a game at
// 240 Hz do not pay for a guard each.
static int guardedStartup(GameInterface* gi)
{
    if (g_state.frame.started) return 1;
    StartupContext sc = {gi, 0};
    if (plat_guard(runStartup, &sc)) return sc.started;
    g_state.frame.startingUp = 0;
    cl_noticeFault(gi);
    return 0;
}

struct HousekeepingContext {
    GameInterface* gi;
    uint32_t now;
};

// The housekeeping, then the slices of a rule listing and of a
// registered-names load or merge that a change of server began, under the
// one guard of an idle frame. The change itself, which costs some hundreds
// of microseconds under Wine, does the first slice; the next ones wait for
// the next call.
static void runHousekeeping(void* context)
{
    HousekeepingContext* hc = static_cast<HousekeepingContext*>(context);
    const int loading = cl_regNamesLoading();
    cl_housekeeping(hc->gi, hc->now);
    if (cl_rulesListing()) {
        beginWork();
        cl_continueRuleListing(hc->gi);
    }
    if (!loading || !cl_regNamesLoading()) return;
    beginWork();
    cl_continueRegNames(hc->gi);
}

static intptr_t frameWork(GameInterface* gi, int budget)
{
    FrameState& f = g_state.frame;
    if (budget < 0) {
        if (f.queue.count == 0) return 0;
        PassContext pc = {gi, budget, 0, 0, 0, f.queue.count - 1};
        int completed = plat_guard(handleNewest, &pc);
        removeAt(pc.index);
        if (!completed) cl_noticeFault(gi);
        return 0;
    }

    uint32_t now = plat_tickCount();
    if (!f.started) beginWork();
    if (!guardedStartup(gi)) return reinterpret_cast<intptr_t>(kInitFailedText);
    // A fault here leaves the rest of the frame to run: the queue and the
    // tick do not depend on what the housekeeping did not finish.
    HousekeepingContext hc = {gi, now};
    if (!plat_guard(runHousekeeping, &hc)) cl_noticeFault(gi);

    // The screenshot stages that cut their work by time go on in every
    // frame, not only in the paced ticks.
    if (cl_screenshotFrameWork()) {
        beginWork();
        cl_screenshotFrame(gi);
    }

    if (g_module.passNow) {
        g_module.passNow = 0;
        f.lastPace = 0;
    }
    if (drainCarried()) {
        PassContext carried = {gi, budget, 1, s_carry.tick, 0, 0};
        s_carry.tick = 0;
        beginWork();
        int completed = plat_guard(runPass, &carried);
        dropFront(carried.consumed);
        if (!completed) cl_noticeFault(gi);
        return 0;
    }
    if (cl_tickDiff(now, f.lastPace) < static_cast<uint32_t>(g_console.sleepMs)) return 0;
    int first = f.lastPace == 0;
    f.lastPace = now;
    f.phase = (f.phase + 1) % 2;

    PassContext pc = {gi, budget, f.phase == 1 || first, f.phase == 0 || first, 0, 0};
    beginWork();
    int completed = plat_guard(runPass, &pc);
    if (pc.drain) dropFront(pc.consumed);
    if (!completed) cl_noticeFault(gi);
    return 0;
}

// --- the idle frame ------------------------------------------------------------
//
// Most frames have nothing to do, and the game pays for every one: the
// frame takes the short way when the module has started, no work cut by
// time is under way, the pace is not due and the game is on the server it
// was on. What is left is the one game query and a compare of the module's
// own bounded buffers, which cannot fault, so the short way runs without
// the fault guard (a guard costs as much again under Wine as the rest of
// the frame); the long way keeps it.
static int idleFrame(GameInterface* gi, int budget)
{
    FrameState& f = g_state.frame;
    if (budget < 0 || !f.started || g_module.passNow || f.lastPace == 0 || drainCarried()) return 0;
    if (cl_tickDiff(plat_tickCount(), f.lastPace) >= static_cast<uint32_t>(g_console.sleepMs)) return 0;
    if (cl_rulesListing() || cl_regNamesLoading() || cl_screenshotFrameWork()) return 0;
    f.busy = 1;
    const int idle = cl_housekeepingIdle(gi);
    f.busy = 0;
    return idle;
}

extern "C" intptr_t GV_CDECL ca(GameInterface* gi, int budget)
{
    FrameState& f = g_state.frame;
    // Called from inside one of the game's callbacks that the module runs:
    // the work under way owns the queue and the tick.
    if (f.busy) return 0;
    if (idleFrame(gi, budget)) return 0;
    f.busy = 1;
    // The log lines of this frame go to their file together when it ends:
    // a long listing costs one file operation per frame, not one per line.
    cl_holdLog();
    s_workStarted = 0;
    intptr_t result = frameWork(gi, budget);
    // Work that runs outside ca (from cb) does one slice per call.
    g_work.limit = 0;
    cl_flushLog();
    f.busy = 0;
    return result;
}

// --- cb ----------------------------------------------------------------------

static int gameVariableIsOne(GameInterface* gi)
{
    QueryBuffer value;
    cl_askGame(gi, GV_QUERY_CVAR_VALUE, "cl_gardovar", value, 0);
    return value[0] == '1';
}

static void enableFromGame(GameInterface* gi)
{
    if (gi && gi->setVar) gi->setVar("set_cl_gardovar", "1");
    int wasEnabled = g_module.enabled;
    g_module.enabled = 1;
    // Before start-up there is no module folder yet; start-up itself loads
    // the configuration once it finds the game's variable set.
    if (!wasEnabled && g_state.frame.started && gi) cl_loadStartupConfig(gi);
}

static const char* packetKeyFromText(char* text)
{
    int32_t k[4] = {0, 0, 0, 0};
    if (text) {
        TokenList tl;
        tl_split(&tl, text, 1);
        for (int i = 0; i < 4; ++i) k[i] = tl.count > i + 1 ? cl_parseDecimal(tl_text(&tl, i + 1)) : 0;
        tl_destroy(&tl);
    }
    cl_derivePacketKey(k[0], k[1], k[2], k[3]);
    return g_link.packetKey;
}

static intptr_t answerEvent(GameInterface* gi, int type, int length, void* data, int retries)
{
    if (type <= GV_EVENT_QUEUE_LAST) {
        if (!guardedStartup(gi)) {
            if (gi) cl_print(gi, "%s", GV_HIDDEN("GV: start-up failed; the client stays inactive").c_str());
            return reinterpret_cast<intptr_t>(kInitFailedText);
        }
        const char* refused = cl_queueEvent(type, length, data, retries);
        if (refused) return reinterpret_cast<intptr_t>(refused);
        if (type == GV_EVENT_CONSOLE) g_state.frame.lastPace = 0;
        return 0;
    }
    switch (type) {
    case GV_EVENT_VERSION:
        return GV_MODULE_VERSION;
    case GV_EVENT_PACKET_KEY:
        return reinterpret_cast<intptr_t>(packetKeyFromText(static_cast<char*>(data)));
    case GV_EVENT_CONST_19:
    case GV_EVENT_CONST_20:
    case GV_EVENT_CONST_21:
        return 90000;
    case GV_EVENT_COMPLETE:
        if (data) cl_completeCommand(gi, static_cast<char*>(data));
        return 0;
    case GV_EVENT_IS_ENABLED:
        return gameVariableIsOne(gi);
    case GV_EVENT_PRESENT:
        return 1;
    case GV_EVENT_INFO_TEXT:
        return reinterpret_cast<intptr_t>(kInfoText);
    case GV_EVENT_EMPTY_TEXT:
        return reinterpret_cast<intptr_t>(kEmptyText);
    case GV_EVENT_ENABLE:
        enableFromGame(gi);
        return 0;
    case GV_EVENT_DISABLE:
        if (gi) cl_disable(gi);
        return 0;
    default:
        return 0;
    }
}

struct EventContext {
    GameInterface* gi;
    int type, length;
    void* data;
    int retries;
    intptr_t result;
};

static void runEvent(void* context)
{
    EventContext* ec = static_cast<EventContext*>(context);
    ec->result = answerEvent(ec->gi, ec->type, ec->length, ec->data, ec->retries);
}

extern "C" intptr_t GV_CDECL cb(GameInterface* gi, int type, int length, void* data, int retries)
{
    FrameState& f = g_state.frame;
    // cb may itself come from inside a game callback of ca's work; it only
    // queues or answers, and hands the flag back as it found it.
    const int outer = f.busy;
    f.busy = 1;
    EventContext ec = {gi, type, length, data, retries, 0};
    if (!plat_guard(runEvent, &ec)) {
        cl_noticeFault(gi);
        ec.result = 0;
    }
    f.busy = outer;
    return ec.result;
}

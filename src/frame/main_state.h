// main_state.h -- the one module-wide state record
//
// MainState is made of one record per subsystem, each declared in its own
// subsystem's header together with the name the subsystem reaches it by
// (g_link, g_checks, ...), so a reader knows where every value lives and no
// subsystem needs this header. It is set to its start values when the module
// is loaded and released when it unloads.
#pragma once

#include <stdint.h>

#include "base/module_status.h"
#include "base/printer.h"
#include "checks/checks.h"
#include "console/console.h"
#include "console/reg_names.h"
#include "frame/housekeeping.h"
#include "gvcl/game_interface.h"
#include "link/identity.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link/rules.h"
#include "screenshot/screenshot.h"

enum { EVENT_QUEUE_SIZE = 256 };

// One queued event; data is the queue's own copy, or none.
struct EventRecord {
    int32_t type;
    int32_t length;
    int32_t retries;
    void* data;
};

struct EventQueue {
    EventRecord events[EVENT_QUEUE_SIZE];
    int count;
};

// The frame's own: start-up, the queue and the pacing of ca.
struct FrameState {
    int started;
    EventQueue queue;
    uint32_t lastPace;          // tick of the last paced pass, 0 before the first
    int phase;                  // alternates drain and background tick; starts at -1
    int extChecked;             // the extension block was looked for
    int busy;                   // inside ca or cb work: ca from a game callback returns at once
    int startingUp;             // cl_startup runs: a cb from inside it queues without starting again
};

struct MainState {
    FrameState frame;
    ModuleStatus module;
    OutputState output;
    HousekeepingState housekeeping;
    IdentityState identity;
    LinkState link;
    MasterState masters;
    ModuleState modules;
    RuleState rules;
    ConsoleSettings console;
    RegNameState regNames;
    ScreenshotState screenshots;
    ChecksState checks;
};

extern MainState g_state;

// Start values of every field (the state of a freshly loaded module).
void cl_initState();
// Releases what the containers and the queue hold.
void cl_releaseState();

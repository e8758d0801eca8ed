// main_state.h -- the one module-wide state record
//
// MainState is made of one record per subsystem, each declared in its own
// subsystem's header, so a reader knows where every value lives. It is set to
// its start values when the module is loaded and released when it unloads.
#pragma once

#include <stdint.h>

#include "checks/checks.h"
#include "console/console.h"
#include "console/reg_names.h"
#include "frame/containers.h"
#include "frame/game_interface.h"
#include "frame/housekeeping.h"
#include "frame/identity.h"
#include "link/link.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/screenshot.h"

enum { EVENT_QUEUE_SIZE = 256, PACKET_KEY_SIZE = 33, MODULE_FOLDER_SIZE = 256 };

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

// Screenshot options of gv_SsOptions: size, position in percent, sample rate.
struct ScreenshotOptions {
    int32_t width, height, xPercent, yPercent, sampleRate;
};

// A built-in console variable with the value it must have.
struct WatchedCvar {
    char name[32];
    char value[32];
};

struct FrameState {
    int started;
    int enabled;
    EventQueue queue;
    uint32_t lastPace;          // tick of the last paced pass, 0 before the first
    int phase;                  // alternates drain and background tick; starts at -1
    int sentCount;              // packets and datagrams handed out in this drain
    char packetKey[PACKET_KEY_SIZE];
    char moduleFolder[MODULE_FOLDER_SIZE];
    char pathBuffer[MODULE_FOLDER_SIZE + 512];
    char masterKey[16];
    uint32_t clientTag;
    int masterPosition;
    void* checkProcs[PLAT_CHECK_PROC_COUNT]; // procedures of the process checks, or none
    GameInterfaceExtension* ext;
    int extChecked;
    PlatSystemInfo system;
    uint32_t backgroundTicks;
    int connected;              // 1 while the game is on a real server
    int agentVersion;           // version of the loaded agent module, 0 for none
    RecordArray findings;       // FindingEntry records of the background checks
    RecordArray patterns;       // 64-byte records for a background check
    RecordArray watched;        // WatchedCvar records
};

struct MainState {
    FrameState frame;
    HousekeepingState housekeeping;
    IdentityState identity;
    LinkState link;
    RuleState rules;
    ConsoleSettings console;
    RegNameState regNames;
    ScreenshotOptions shotOptions;
    ScreenshotState screenshots;
    ChecksState checks;
};

extern MainState g_state;

// Start values of every field (the state of a freshly loaded module).
void cl_initState();
// Releases what the containers and the queue hold.
void cl_releaseState();

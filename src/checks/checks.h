// checks.h -- the background tick and the detection checks it schedules
//
// The tick is the module's periodic work outside the event queue. Each check
// keeps its own progress here and does one bounded slice of its task per
// tick; what it finds goes into the FindingTable, and some findings are
// reported to the server at once (payload 'T').
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "platform/platform.h"

enum {
    TICK_BUDGET_MS = 40,
    CHECK_IMAGE_MAX = 512,
};

// A byte signature as the scan keeps it: every byte inverted, so the scan's
// own copy never matches what it looks for.
struct CompiledSignature {
    uint8_t inverted[gv_shared::kSignatureMaxBytes];
    uint8_t length;
    int32_t patternIndex;
};

// Progress of the memory signature checks over the program images. The
// periodic step takes a fresh image list and begins a pass; the slice steps
// each scan a bounded run of bytes and go on where the last one stopped.
struct SignatureScanState {
    int compiled;               // 0: read the signatures from the pattern list again
    int compiledCount;          // pattern list count they were read at
    int signatureCount;
    CompiledSignature signatures[gv_shared::kSignatureMax];
    uint32_t firstByte[256];    // bit s set: signature s begins with this byte
    int longest;                // bytes of the longest signature
    uint32_t foundMask;         // signatures found in this pass (not looked for again)
    int passes;                 // passes begun since load
    uint32_t passStart;         // tick the current pass began
    int imageCount;
    int image;                  // image being scanned; imageCount once the pass is done
    uint32_t offset;            // bytes of that image done
    uint32_t bytesScanned;      // since load, for the curious
    PlatImage images[CHECK_IMAGE_MAX];
};

// Progress of the process scans: the list is gathered once, by a thread of
// its own; the tick then compares a few processes with the pattern entries
// [from, to) and widens that range when the server sends more entries.
enum ProcessScanPhase {
    PROCESS_SCAN_START,         // no list yet: start the thread
    PROCESS_SCAN_WAITING,       // the thread is at work
    PROCESS_SCAN_COMPARING,     // the list is the game thread's now
    PROCESS_SCAN_OFF,           // no thread could be started: no scan in this run
    PROCESS_SCAN_FAULTED,       // the thread's listing faulted: no scan in this run
};

struct ProcessScanState {
    int phase;                  // ProcessScanPhase
    int from, to;
    int cursor;                 // next process to compare
};

struct GameQueryState {
    int asked;                  // query 115 was asked since load
    uint32_t lastAsked;
};

// The checks as the tick retires them: one whose step faults is stopped for
// the rest of the module's life, so it cannot fault on every tick.
enum {
    CHECK_SIGNATURE = 1 << 0,   // the memory signature slices and the periodic pass
    CHECK_AGENT = 1 << 1,
    CHECK_FINDINGS = 1 << 2,    // the bookkeeping of the finding keys
    CHECK_PROCESS = 1 << 3,     // either process scan, and its thread
    CHECK_GAME_QUERY = 1 << 4,
};

struct ChecksState {
    uint32_t backgroundTicks;   // ticks run since load; the identity waits for the second
    RecordArray findings;       // the FindingTable: FindingEntry records
    RecordArray patterns;       // the PatternList: 64-byte entries from the server and the agent
    void* checkProcs[PLAT_CHECK_PROC_COUNT]; // procedures of the process checks, or none
    PlatSystemInfo system;      // read at start-up
    SignatureScanState signature;
    ProcessScanState process;
    GameQueryState gameQuery;
    uint32_t stoppedChecks;     // CHECK_* bits of the checks that faulted
};

extern ChecksState& g_checks;

// Start values of a freshly loaded module, and the release of the lists.
void cl_initChecks(ChecksState* cs);
void cl_releaseChecks(ChecksState* cs);

// One slice of the module's periodic work; 0 when the module is switched off.
int cl_backgroundTick(GameInterface* gi);
// One slice of the memory signature scan; every screenshot slot visit runs one.
void cl_signatureStep(GameInterface* gi);
// Registers the finding keys of the checks with status 0 (start-up).
void cl_registerCheckFindings();
// A new server: signatures and pattern entries are read afresh and the
// process list is compared again from its first entry.
void cl_resetChecks();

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
    // Bytes of memory one signature slice scans: some 0.2 ms under Wine, so
    // the slices a tick fits into the frame's work budget end close to it,
    // and few enough slices that what each costs besides its bytes (the
    // readable length, the guard) stays small beside the scan.
    SIGNATURE_SLICE_BYTES = 32 * 1024,
    // Pattern entries a server may place in one connection. Start-up reserves
    // room for 1024 records for the agent module, so the server's entries
    // never make the list grow past that reservation; more is refused quietly.
    PATTERN_MAX = 1024,
    // Open-addressed index over the pattern entries for the duplicate test:
    // twice the cap, so a probe run stays short even with the list full.
    PATTERN_INDEX_SLOTS = 2 * PATTERN_MAX,
    // Frames one background tick hands to the game before the checks'
    // reports wait for the next tick. The slots and the rules run first and
    // are not held back (an upload sends one piece per slot and tick, the
    // rules one progress report or value), but what they send counts; eight
    // leaves room for a few reports beside an upload, much as the drain
    // stops after five.
    TICK_SEND_BUDGET = 8,
    // Finding reports remembered per connection, each sent once. The process
    // scans can report at most one per pattern entry; the rest is room for
    // the game query's answers, which change at most every 30 s. Once it is
    // full, further reports are only recorded in the FindingTable.
    REPORTED_MAX = PATTERN_MAX + 512,
    REPORTED_SLOTS = 2048,      // a power of two above REPORTED_MAX
};

// A byte signature as the scan keeps it: every byte inverted, so the scan's
// own copy never matches what it looks for.
struct CompiledSignature {
    uint8_t inverted[gv_shared::kSignatureMaxBytes];
    uint8_t length;
    int32_t patternIndex;
};

// The signatures as one automaton over bytes (Aho-Corasick, every
// transition filled in): each byte of memory costs one table step however
// the signatures overlap, so no memory can make a slice compare more than
// it reads. States are the prefixes of the signatures.
enum {
    SIGNATURE_STATES_MAX = gv_shared::kSignatureMax * gv_shared::kSignatureMaxBytes + 1,
};

// Progress of the memory signature checks over the program images. The
// periodic step takes a fresh image list and begins a pass; the slice steps
// each scan a bounded run of bytes and go on where the last one stopped.
struct SignatureScanState {
    int compiled;               // 0: read the signatures from the pattern list again
    int compiledCount;          // pattern list count they were read at
    int automatonBuilt;         // the tables below hold the automaton of signatures[]
    int signatureCount;
    CompiledSignature signatures[gv_shared::kSignatureMax];
    uint8_t startsSignature[256]; // 1: some signature begins with this byte
    uint16_t transitions[SIGNATURE_STATES_MAX * 256]; // state * 256 + byte -> state
    uint32_t endsHere[SIGNATURE_STATES_MAX]; // bit s set: signature s ends in this state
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
    int32_t heldAnswer;         // a positive answer the tick's budget kept back, 0 none
};

// The 'T' reports sent to this server: each value (key and detail) goes out
// once per connection. 0 marks a free slot; no report value is 0.
struct ReportedSet {
    int32_t values[REPORTED_SLOTS];
    int count;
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
    // Pattern index + 1 by hash of the entry, for the list's first
    // patternIndexed records; read again whenever the count differs (a
    // change of server, or entries the agent module added).
    int16_t patternIndex[PATTERN_INDEX_SLOTS];
    int32_t patternIndexed;
    int tickSentBase;           // g_link.sentInPass when the current tick began
    ReportedSet reported;
    void* checkProcs[PLAT_CHECK_PROC_COUNT]; // procedures of the process checks, or none
    PlatSystemInfo system;      // read at start-up
    SignatureScanState signature;
    ProcessScanState process;
    GameQueryState gameQuery;
    uint32_t stoppedChecks;     // CHECK_* bits of the checks that faulted
    int requestChecked;         // the check before a request has run since load
    uint32_t requestCheckTick;  // and when it last did
};

extern ChecksState& g_checks;

// Start values of a freshly loaded module, and the release of the lists.
void cl_initChecks(ChecksState* cs);
void cl_releaseChecks(ChecksState* cs);

// One slice of the module's periodic work; 0 when the module is switched off.
int cl_backgroundTick(GameInterface* gi);
// One slice of the memory signature scan; 1 while the pass has more to
// scan. The tick's visits share the frame's work budget (background_tick).
int cl_signatureStep(GameInterface* gi);
// Begins a pass over the images in g_checks.signature.images (imageCount of
// them) at tick now: nothing found yet, the next slice at the first byte.
void cl_beginSignaturePass(uint32_t now);
// The agent module's handle, when set, must lead to its entry 'a': run by
// the tick, and after every operation the server has the agent carry out.
void cl_checkAgent(GameInterface* gi);
// Before the module answers a server request: the agent check, so a status
// the server asks for is current, at most once in REQUEST_CHECK_INTERVAL_MS,
// so a flood of requests costs no more checks than a quiet connection.
enum { REQUEST_CHECK_INTERVAL_MS = 100 };
void cl_checkBeforeRequest(GameInterface* gi);
// Registers the finding keys of the checks with status 0 (start-up).
void cl_registerCheckFindings();
// A new server: signatures and pattern entries are read afresh and the
// process list is compared again from its first entry.
void cl_resetChecks();
// A new server: every finding may be reported to it once again.
void cl_resetFindingReports();

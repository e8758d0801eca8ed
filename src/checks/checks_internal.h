// checks_internal.h -- the detection checks, as the background tick calls them
#pragma once

#include <stdint.h>

#include <atomic>

#include "gvcl/game_interface.h"
#include "platform/platform.h"

// Memory signature checks: a new pass over a fresh image list once the last
// pass is done and 30 s have gone by since it began (step of the tick after
// the budget cut); the slices themselves are cl_signatureStep of checks.h.
// The list is taken by a thread: the pass begins at the first call that
// finds it ready. 0 when the listing faulted.
int cl_signaturePeriodic(GameInterface* gi, uint32_t now);
// The process scans: starts the gathering thread once, then compares a few
// processes per call. Names compares the entry with the image file name,
// paths looks for it in the image's full path (GV_SYSTEM 1).
void cl_scanProcessNames(GameInterface* gi);
void cl_scanProcessPaths(GameInterface* gi);
// Every 30 s asks the game's query 115 and reports a positive answer.
void cl_checkGameQuery(GameInterface* gi, uint32_t now);
// Keeps every key of the checks registered and the summary key up to date.
void cl_keepFindings();

// Sends the 'T' finding report for key with its detail, once per server
// connection for each report value (key and detail as they go out). 1 when
// it went out now or before (or the connection's reports are used up), 0
// when the tick's send budget keeps it back: the caller tries again on a
// later tick.
int cl_sendFindingReport(GameInterface* gi, int32_t key, int32_t detail);
// 1 while the current background tick has handed the game fewer than
// TICK_SEND_BUDGET frames; ...Frames: while it can still hand the game that
// many more within the budget.
int cl_tickMaySend();
int cl_tickMaySendFrames(int frames);
// The most one step of the tick sends: an upload's visit (announcement,
// piece, signature datagram) and a rule step (violation report, value).
enum { UPLOAD_VISIT_FRAMES = 3, RULE_STEP_FRAMES = 2 };
// Copies pattern entry i (at most 63 characters) into out[64]; 0 when empty.
int cl_patternEntry(int i, char* out);

// The system's lists (programs, program images) are taken on a thread of
// their own, since a snapshot costs milliseconds. A job's state goes from
// idle to running on the game thread, and to ready or faulted on the
// listing thread.
enum ListJobState { LIST_IDLE, LIST_RUNNING, LIST_READY, LIST_FAULTED };
// The body of a listing thread: list runs under the thread's own guard (the
// game thread's does not reach it), and the outcome goes to state; a fault
// leaves *count at 0. The game's callbacks belong to the game thread, which
// learns of a fault through the state.
void cl_runListJob(PlatGuardedFn list, std::atomic<int>* state, int* count);

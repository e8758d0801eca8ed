// name_lookup.h -- host names looked up off the game's thread
//
// The system's resolver blocks for as long as the name server takes, which
// is many seconds when none answers. A look-up therefore runs on a worker
// thread of its own: the game's thread only hands the name over and later
// reads the answer, so no frame ever waits for a name server, nor for more
// than one thread start.
#pragma once

#include <stdint.h>

// Names looked up at once or remembered, one worker each at most: room for
// the four masters with their three host entries each and the remote log's
// address, and some for the names that master answers bring along.
enum { NAME_LOOKUP_SLOTS = 32 };

enum NameLookupResult {
    LOOKUP_FAILED = -1, // the resolver knew no address (asked twice)
    LOOKUP_PENDING = 0, // a worker is at it (or none could be started yet)
    LOOKUP_DONE = 1     // the address is in out
};

// The answer for name so far. The first call for a name queues it for its
// worker (starting the runner that starts workers, when none is at work); an
// answer, once come, is kept for the module's life. A failed name is
// looked up afresh when asked again LOOKUP_RETRY_MS after it failed.
// Dotted addresses are never handed to the resolver: callers parse them
// first. now is the tick count.
int cl_lookUpName(const char* name, uint8_t out[4], uint32_t now);

// Look-ups queued or whose worker has not answered yet.
int cl_pendingLookUps();
// Forgets every answered look-up (for a fresh module in the tests); a
// worker still at work keeps its entry until it answers.
void cl_forgetLookUps();

// name_lookup.cpp -- host names looked up by worker threads
//
// A small table of names. The game's thread claims an entry, fills its name
// and queues it; from then on it touches the entry again only once it is
// answered. Starting a thread costs the thread that starts it some 300 to
// 600 us under Wine, and start-up asks for five names at once, so the game's
// thread starts at most one thread, a runner, when none is at work: the
// runner starts one worker for each queued name. A worker writes only its
// entry and publishes its answer with a release store of the state; the
// game's thread reads the state with an acquire load. So no lock is needed,
// and a worker that blocks in the resolver for a long time holds nothing but
// its own entry.
//
// The table lives outside MainState on purpose: a worker may outlive a
// reset of the module's state, and must never write into memory that was
// cleared and handed to something else.

#include "base/name_lookup.h"

#include <string.h>

#include "base/clock.h"
#include "base/text.h"
#include "platform/platform.h"

namespace {

enum {
    LOOKUP_SLOTS = NAME_LOOKUP_SLOTS,
    LOOKUP_NAME_SIZE = 128,  // as the address fields that receive the answers
    LOOKUP_RETRY_MS = 60000, // a failed name is tried again after this long
};

// QUEUED: the game's thread filled it, a runner will start its worker.
enum EntryState { ENTRY_FREE, ENTRY_QUEUED, ENTRY_PENDING, ENTRY_DONE, ENTRY_FAILED };

struct LookupEntry {
    int state;               // EntryState; written with release, read with acquire
    char name[LOOKUP_NAME_SIZE];
    uint8_t address[4];
    int found;               // the worker's own until it publishes the state
    uint32_t answeredTick;   // game thread's tick when it first saw the answer
    int seen;                // the game thread has taken the answer's tick
};

LookupEntry s_entries[LOOKUP_SLOTS];
// 1 while a runner is at work and will look at the queue again.
int s_runner = 0;

int loadState(const LookupEntry& e)
{
    return __atomic_load_n(&e.state, __ATOMIC_ACQUIRE);
}

// Queued or with a worker at it: only the look-up's threads write it.
int unanswered(int state)
{
    return state == ENTRY_QUEUED || state == ENTRY_PENDING;
}

// The system's resolver, a second time when the first attempt fails.
void lookUp(void* context)
{
    LookupEntry* e = static_cast<LookupEntry*>(context);
    uint8_t a[4];
    if (!plat_resolveName(e->name, a) && !plat_resolveName(e->name, a)) return;
    memcpy(e->address, a, 4);
    e->found = 1;
}

// Runs on the worker, inside a guard of its own: a fault in the resolver
// ends this look-up as failed instead of taking the game down.
void resolveEntry(void* context)
{
    LookupEntry* e = static_cast<LookupEntry*>(context);
    e->found = 0;
    const int found = plat_guard(lookUp, e) && e->found;
    __atomic_store_n(&e->state, found ? ENTRY_DONE : ENTRY_FAILED, __ATOMIC_RELEASE);
}

// A worker for every queued entry. The runner ends once it finds none; a
// name queued while it was giving up is seen by its second look (the
// game's thread queues before it looks at the runner, the runner gives up
// before it looks at the queue, both in one total order), and whichever
// side takes the runner's flag goes on.
void runQueue(void*)
{
    for (;;) {
        for (LookupEntry& e : s_entries) {
            int queued = ENTRY_QUEUED;
            if (!__atomic_compare_exchange_n(&e.state, &queued, ENTRY_PENDING, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;
            // No worker: the name counts as unresolved, tried again later.
            if (!plat_startThread(resolveEntry, &e)) __atomic_store_n(&e.state, ENTRY_FAILED, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&s_runner, 0, __ATOMIC_SEQ_CST);
        int more = 0;
        for (const LookupEntry& e : s_entries)
            if (__atomic_load_n(&e.state, __ATOMIC_SEQ_CST) == ENTRY_QUEUED) more = 1;
        int idle = 0;
        if (!more || !__atomic_compare_exchange_n(&s_runner, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
    }
}

LookupEntry* findEntry(const char* name)
{
    for (LookupEntry& e : s_entries)
        if (loadState(e) != ENTRY_FREE && strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// A free entry, else the answered one seen longest ago; never one a worker
// is still writing.
LookupEntry* claimEntry(uint32_t now)
{
    LookupEntry* oldest = nullptr;
    for (LookupEntry& e : s_entries) {
        const int state = loadState(e);
        if (state == ENTRY_FREE) return &e;
        if (unanswered(state)) continue;
        if (!oldest || cl_tickDiff(now, e.answeredTick) > cl_tickDiff(now, oldest->answeredTick)) oldest = &e;
    }
    return oldest;
}

int start(LookupEntry* e, const char* name, uint32_t now)
{
    cl_copyText(e->name, name, LOOKUP_NAME_SIZE);
    e->seen = 0;
    e->answeredTick = now;
    __atomic_store_n(&e->state, ENTRY_QUEUED, __ATOMIC_SEQ_CST);
    int idle = 0;
    if (!__atomic_compare_exchange_n(&s_runner, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return LOOKUP_PENDING; // the runner at work takes it
    if (plat_startThread(runQueue, nullptr)) return LOOKUP_PENDING;
    // No runner: the name counts as unresolved now and is tried again later;
    // names queued before it wait for the next runner.
    __atomic_store_n(&s_runner, 0, __ATOMIC_SEQ_CST);
    int queued = ENTRY_QUEUED;
    if (!__atomic_compare_exchange_n(&e->state, &queued, ENTRY_FAILED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return LOOKUP_PENDING; // a runner that was giving up took it after all
    e->seen = 1;
    return LOOKUP_FAILED;
}

} // namespace

int cl_lookUpName(const char* name, uint8_t out[4], uint32_t now)
{
    if (!name || !name[0] || strlen(name) >= LOOKUP_NAME_SIZE) return LOOKUP_FAILED;
    LookupEntry* e = findEntry(name);
    if (!e) {
        e = claimEntry(now);
        if (!e) return LOOKUP_PENDING; // every entry has a worker at it: ask again later
        return start(e, name, now);
    }
    const int state = loadState(*e);
    if (unanswered(state)) return LOOKUP_PENDING;
    if (!e->seen) {
        e->seen = 1;
        e->answeredTick = now;
    }
    if (state == ENTRY_DONE) {
        memcpy(out, e->address, 4);
        return LOOKUP_DONE;
    }
    if (cl_tickDiff(now, e->answeredTick) >= LOOKUP_RETRY_MS) return start(e, name, now);
    return LOOKUP_FAILED;
}

int cl_pendingLookUps()
{
    int n = 0;
    for (const LookupEntry& e : s_entries)
        if (unanswered(loadState(e))) ++n;
    return n;
}

void cl_forgetLookUps()
{
    for (LookupEntry& e : s_entries)
        if (!unanswered(loadState(e))) {
            memset(e.name, 0, sizeof e.name);
            __atomic_store_n(&e.state, ENTRY_FREE, __ATOMIC_RELEASE);
        }
}

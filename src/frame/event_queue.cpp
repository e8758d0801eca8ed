// event_queue.cpp -- the bounded queue between cb and ca
//
// cb copies every event in; ca drains it in paced passes, so the work of one
// game frame stays small no matter how fast packets arrive.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/platform.h"
#include "link/link.h"

static const char kOverflowText[] = "GV ERROR: Event Overflow";

// Queues one event with a private copy of its data. When 256 events wait
// already, nothing is stored and the overflow text is returned. The copy has
// one zero byte more than the game gave, so a console line the game did not
// terminate is still a terminated text.
const char* cl_queueEvent(int type, int length, const void* data, int retries)
{
    EventQueue& q = g_state.frame.queue;
    if (q.count >= EVENT_QUEUE_SIZE) return kOverflowText;
    EventRecord e;
    e.type = type;
    e.retries = retries;
    e.length = 0;
    e.data = nullptr;
    if (data) {
        size_t copyLength = length > 0 ? static_cast<size_t>(length) : 0;
        char* copy = static_cast<char*>(plat_alloc(copyLength + 1));
        // A copy that cannot be made is refused like a full queue: the game
        // keeps its event and may offer it again.
        if (!copy) return kOverflowText;
        if (copyLength) memcpy(copy, data, copyLength);
        copy[copyLength] = 0;
        e.length = length;
        e.data = copy;
    }
    q.events[q.count++] = e;
    return nullptr;
}

int cl_handleEvent(GameInterface* gi, int index)
{
    EventQueue& q = g_state.frame.queue;
    if (index < 0 || index >= q.count) return 0;
    EventRecord e = q.events[index];
    int handled = 0;
    switch (e.type) {
    case GV_EVENT_PACKET:
        handled = cl_receivePacket(gi, e.length, e.data);
        break;
    case GV_EVENT_CONSOLE:
        handled = cl_processCommand(gi, e.length, static_cast<char*>(e.data), 0);
        break;
    case GV_EVENT_IGNORED_15:
    case GV_EVENT_IGNORED_16:
        handled = 1;
        break;
    default:
        handled = 0;
        break;
    }
    if (!handled && e.retries > 0) cl_queueEvent(e.type, e.length, e.data, e.retries - 1);
    // Handlers only ever append to the queue, so the entry is still at index.
    plat_free(q.events[index].data);
    q.events[index].data = nullptr;
    return handled;
}

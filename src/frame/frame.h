// frame.h -- the module frame: the event queue and start-up
//
// The top of the module: the exports hand events to the queue and run
// start-up; nothing below the frame includes this header.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

// Queues a private copy of an event; 0, or the overflow text when full.
const char* cl_queueEvent(int type, int length, const void* data, int retries);
// Hands queued event index to its handler; nonzero when handled.
int cl_handleEvent(GameInterface* gi, int index);

int cl_startup(GameInterface* gi);
void cl_initHomeFolder(GameInterface* gi);

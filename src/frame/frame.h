// frame.h -- what the module frame offers the other subsystems
//
// Entry points and the event queue, start-up, console output and log files.
#pragma once

#include <stdint.h>

#include "frame/game_interface.h"

// Elapsed milliseconds between two tick counts: a step back of less than 5 s
// reads as 0, a larger one (the counter wrapped) as a very long time.
uint32_t cl_tickDiff(uint32_t now, uint32_t then);

// Queues a private copy of an event; 0, or the overflow text when full.
const char* cl_queueEvent(int type, int length, const void* data, int retries);
// Hands queued event index to its handler; nonzero when handled.
int cl_handleEvent(GameInterface* gi, int index);
// Completes the partly typed command name in text, in place.
void cl_completeCommand(GameInterface* gi, char* text);
// Fills the packet key from the hello's four numbers.
void cl_derivePacketKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4);

int cl_startup(GameInterface* gi);
void cl_initHomeFolder(GameInterface* gi);
void cl_disable(GameInterface* gi);

// Console output: formatted, shown through print and logged when asked.
int cl_print(GameInterface* gi, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The module folder followed by name, in a buffer the next call overwrites.
const char* cl_path(const char* name);
// Appends one time-stamped line to the file at path.
void cl_logLine(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// print(text, 65) straight to the console: never logged.
void cl_echo(GameInterface* gi, const char* text);

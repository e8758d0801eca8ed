// printer.h -- console output, the log file and names in the module folder
//
// Every subsystem talks to the player through cl_print and names its files
// through cl_path, so both live at the floor of the module.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"
#include "platform/platform.h"

enum {
    MODULE_FOLDER_SIZE = 256,
    PATH_BUFFER_SIZE = MODULE_FOLDER_SIZE + 512,
    // Log lines held while ca works, appended in one open at its end: a long
    // listing (a thousand rules are some 80 KB) costs one file operation per
    // frame, not one per line.
    LOG_HOLD_SIZE = 128 * 1024,
};

struct OutputState {
    char moduleFolder[MODULE_FOLDER_SIZE]; // "<home>\gv\", laid out at start-up
    char pathBuffer[PATH_BUFFER_SIZE];     // what cl_path last returned
    int32_t logToFile;                     // gv_LogToFile: cl_print appends to gvcl.log
    int holdingLog;                        // between cl_holdLog and cl_flushLog
    size_t heldLength;
    char heldPath[PATH_BUFFER_SIZE];       // the file the held lines belong to
    int heldTimeValid;                     // heldTime was read in this frame
    PlatLocalTime heldTime;                // the time stamp of this frame's lines
    char held[LOG_HOLD_SIZE];
};

extern OutputState& g_output;

// Console output: formatted, shown through print and logged when asked.
int cl_print(GameInterface* gi, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The module folder followed by name, in a buffer the next call overwrites.
const char* cl_path(const char* name);
// Appends one time-stamped line to the file at path (held while ca works).
void cl_logLine(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// ca's frame around its work: lines logged in between are kept in memory and
// appended to their file in one open by cl_flushLog, before ca returns, so
// nothing is lost when the game ends between frames; they carry the local
// time read for the first of them (reading the clock costs more than the
// rest of a line). Outside it every line is appended at once.
void cl_holdLog();
void cl_flushLog();
// "O/S Exception Notice", after a fault the module's guard caught. It goes
// through the game's print, which may be what faulted: a second fault there
// is contained too, and then nothing more is said.
void cl_noticeFault(GameInterface* gi);
// print(text, 65) straight to the console: never logged.
void cl_echo(GameInterface* gi, const char* text);

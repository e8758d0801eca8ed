// printer.h -- console output, the log file and names in the module folder
//
// Every subsystem talks to the player through cl_print and names its files
// through cl_path, so both live at the floor of the module.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

enum { MODULE_FOLDER_SIZE = 256, PATH_BUFFER_SIZE = MODULE_FOLDER_SIZE + 512 };

struct OutputState {
    char moduleFolder[MODULE_FOLDER_SIZE]; // "<home>\gv\", laid out at start-up
    char pathBuffer[PATH_BUFFER_SIZE];     // what cl_path last returned
    int32_t logToFile;                     // gv_LogToFile: cl_print appends to gvcl.log
};

extern OutputState& g_output;

// Console output: formatted, shown through print and logged when asked.
int cl_print(GameInterface* gi, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The module folder followed by name, in a buffer the next call overwrites.
const char* cl_path(const char* name);
// Appends one time-stamped line to the file at path.
void cl_logLine(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// print(text, 65) straight to the console: never logged.
void cl_echo(GameInterface* gi, const char* text);

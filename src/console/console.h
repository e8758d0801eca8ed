// console.h -- console commands, settings and configuration files
//
// Every console line and configuration line goes through cl_processCommand.
// The settings live here; other subsystems read them from g_console.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

// The settings of the console, with their start values set by cl_initConsole.
// gv_LogToFile is the printer's own (g_output.logToFile).
struct ConsoleSettings {
    int32_t security;        // gv_Security
    int32_t sleepMs;         // gv_Sleep: pacing interval of ca
    int32_t ssLog;           // gv_SsLog
    int32_t ssSave;          // gv_SsSave
    char regNameFn[256];     // gv_RegNameFn
    char regNamePw[32];      // gv_RegNamePw
    int32_t hiddenValue;     // the hidden range setting: stored and shown only
    int32_t system;          // GV_SYSTEM
    int32_t lan;             // GV_LAN
    char logUser[32];        // gv_LogUser
    char logPw[32];          // gv_LogPw
    uint8_t logPwDigest[16]; // seeded digest of gv_LogPw, the remote log key
    char logAddr[128];       // gv_LogAddr as typed
    char logResolved[128];   // gv_LogAddr resolved to a dotted address
    int32_t logPort;         // gv_LogPort
};

extern ConsoleSettings& g_console;

void cl_initConsole(ConsoleSettings* cs);

// Runs one line (changed in place); always returns 1.
int cl_processCommand(GameInterface* gi, int length, char* text, int depth);
void cl_printVersion(GameInterface* gi);
// Clears the game's variable so the next start of the game leaves the module
// off, and says so (gv_Disable and the disable event).
void cl_disable(GameInterface* gi);
// Copies name into out (128 bytes), then resolves it to "%u.%u.%u.%u". A
// dotted address is taken as it stands; a name is looked up by a worker, and
// until its answer has come the result is 0 with the name left in out.
int cl_resolveHost(const char* name, char* out);
// The remote log's address: gv_LogAddr as resolved so far, resolved now when
// its look-up has answered since the setting was made.
const char* cl_logAddress();

// Completes the partly typed command name in text, in place: one match is
// completed with a blank behind it, several are listed with their help texts.
void cl_completeCommand(GameInterface* gi, char* text);

// Names and help texts, in table order, for completion.
enum { COMMAND_COUNT = 20, HELPED_SETTING_COUNT = 12 };
const char* cl_commandName(int i);
const char* cl_commandHelp(int i);
const char* cl_helpedSettingName(int i);
const char* cl_helpedSettingHelp(int i);

// Configuration files.
void cl_loadStartupConfig(GameInterface* gi);
void cl_loadConfig(GameInterface* gi, const char* name, int depth, int reportMissing);
void cl_writeConfig(GameInterface* gi, const char* argument);

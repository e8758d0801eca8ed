// settings.cpp -- the settings table: assignment, echo and follow-ups
//
// A setting line is the name, optionally a blank and a value. An empty value
// leaves the setting as it is; either way the current value is echoed
// straight to the console (never logged) and the follow-up runs.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/digest.h"
#include "base/file_name.h"
#include "base/file_stream.h"
#include "base/hidden_text.h"
#include "base/module_status.h"
#include "base/name_lookup.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"
#include "console/console.h"
#include "console/console_internal.h"
#include "console/reg_names.h"
#include "platform/platform.h"

namespace {

enum SettingKind { KIND_TEXT, KIND_RANGE, KIND_YES_NO };

// gv_Security and GV_LAN decide whether the module trusts what a server
// hands it (module files, master lists). A server can run lines on the
// player's console, and it can have files written and then gv_Load them, so
// a move that weakens the trust is taken only from the player's own gvcl.cfg
// as the module reads it at start or enable; a move back is always taken.
enum TrustGuard { GUARD_NONE, GUARD_LOWERING, GUARD_RAISING };

typedef void (*FollowUp)(GameInterface* gi, int systemBefore);

struct SettingRow {
    const char* name;  // none: the hidden setting, named at run time
    SettingKind kind;
    int minimum, maximum; // range
    int capacity;         // text, characters without the terminator
    int secret;           // shown as asterisks
    const char* help;     // none: not offered by completion
    FollowUp followUp;
    ConfigFile file;      // the file gv_WriteCfg (or the follow-up) keeps it in
    TrustGuard guard;     // the direction that weakens the module's checks
};

void systemFollowUp(GameInterface* gi, int systemBefore);
void logPwFollowUp(GameInterface* gi, int systemBefore);
void logAddrFollowUp(GameInterface* gi, int systemBefore);
void regNameFnFollowUp(GameInterface* gi, int systemBefore);
void regNamePwFollowUp(GameInterface* gi, int systemBefore);

enum {
    S_MSG_PREFIX, S_SECURITY, S_SLEEP, S_LOG_TO_FILE, S_SS_LOG, S_SS_SAVE, S_REGNAME_FN,
    S_REGNAME_PW, S_HIDDEN, S_SYSTEM, S_LAN, S_LOG_USER, S_LOG_PW, S_LOG_ADDR, S_LOG_PORT,
    SETTING_COUNT
};

const SettingRow kSettings[SETTING_COUNT] = {
    {"gv_MsgPrefix", KIND_TEXT, 0, 0, 31, 0, "[GV Message Prefix (default=^5Gardovar Client)]", nullptr, CONFIG_MAIN, GUARD_NONE},
    {"gv_Security", KIND_YES_NO, 0, 1, 0, 0, "[0=No, 1=Yes (default=1)]", nullptr, CONFIG_NONE, GUARD_LOWERING},
    {"gv_Sleep", KIND_RANGE, 20, 500, 0, 0, "[# of Milliseconds (default=250)]", nullptr, CONFIG_MAIN, GUARD_NONE},
    {"gv_LogToFile", KIND_YES_NO, 0, 1, 0, 0, "[0=No, 1=Yes (default=0)]", nullptr, CONFIG_MAIN, GUARD_NONE},
    {"gv_SsLog", KIND_YES_NO, 0, 1, 0, 0, "[0=No, 1=Yes (default=1)]", nullptr, CONFIG_MAIN, GUARD_NONE},
    {"gv_SsSave", KIND_YES_NO, 0, 1, 0, 0, "[0=No, 1=Yes (default=0)]", nullptr, CONFIG_MAIN, GUARD_NONE},
    {"gv_RegNameFn", KIND_TEXT, 0, 0, 255, 0, "[Filename for Registered Names]", regNameFnFollowUp, CONFIG_NONE, GUARD_NONE},
    {"gv_RegNamePw", KIND_TEXT, 0, 0, 31, 1, "[Encryption Key for RegName Files]", regNamePwFollowUp, CONFIG_NONE, GUARD_NONE},
    {nullptr, KIND_RANGE, 0, 65535, 0, 0, nullptr, nullptr, CONFIG_NONE, GUARD_NONE},
    {"GV_SYSTEM", KIND_RANGE, 0, 1, 0, 0, nullptr, systemFollowUp, CONFIG_SYSTEM, GUARD_NONE},
    {"GV_LAN", KIND_RANGE, 0, 1, 0, 0, nullptr, nullptr, CONFIG_NONE, GUARD_RAISING},
    {"gv_LogUser", KIND_TEXT, 0, 0, 31, 0, "[remote_log_username]", nullptr, CONFIG_LOG, GUARD_NONE},
    {"gv_LogPw", KIND_TEXT, 0, 0, 31, 1, "[remote_log_password]", logPwFollowUp, CONFIG_LOG, GUARD_NONE},
    {"gv_LogAddr", KIND_TEXT, 0, 0, 127, 0, "[remote_log_address]", logAddrFollowUp, CONFIG_LOG, GUARD_NONE},
    {"gv_LogPort", KIND_RANGE, 1, 65535, 0, 0, "[remote_log_port]", nullptr, CONFIG_LOG, GUARD_NONE},
};

// gv_RegNamePw as it was before the line being processed assigned it: a
// registered-names file the list was not loaded from was written with it.
char s_regNamePwBefore[sizeof g_console.regNamePw];

int32_t* integerField(int row)
{
    ConsoleSettings& c = g_console;
    switch (row) {
    case S_SECURITY: return &c.security;
    case S_SLEEP: return &c.sleepMs;
    case S_LOG_TO_FILE: return &g_output.logToFile;
    case S_SS_LOG: return &c.ssLog;
    case S_SS_SAVE: return &c.ssSave;
    case S_HIDDEN: return &c.hiddenValue;
    case S_SYSTEM: return &c.system;
    case S_LAN: return &c.lan;
    case S_LOG_PORT: return &c.logPort;
    default: return nullptr;
    }
}

char* textField(GameInterface* gi, int row)
{
    ConsoleSettings& c = g_console;
    switch (row) {
    case S_MSG_PREFIX: return gi ? gi->msgPrefix : nullptr;
    case S_REGNAME_FN: return c.regNameFn;
    case S_REGNAME_PW: return c.regNamePw;
    case S_LOG_USER: return c.logUser;
    case S_LOG_PW: return c.logPw;
    case S_LOG_ADDR: return c.logAddr;
    default: return nullptr;
    }
}

void settingName(int row, char* out, int capacity)
{
    if (kSettings[row].name)
        cl_copyText(out, kSettings[row].name, capacity);
    else
        cl_copyText(out, GV_HIDDEN("gvx_val"), capacity);
}

void echo(GameInterface* gi, const char* format, ...) __attribute__((format(printf, 2, 3)));
void echo(GameInterface* gi, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    cl_echo(gi, line);
}

// 1 when v may replace the setting's value: a move the row's guard covers
// comes only from the player's own file, and is refused with a message
// otherwise.
int mayStore(GameInterface* gi, int row, int32_t v, int ownFile)
{
    const SettingRow& s = kSettings[row];
    const int32_t current = *integerField(row);
    const int weakens = (s.guard == GUARD_LOWERING && v < current) || (s.guard == GUARD_RAISING && v > current);
    if (!weakens || ownFile) return 1;
    cl_print(gi, "%s %d refused: %s can only be %s in gvcl.cfg, read when the client starts", s.name, v, s.name,
             s.guard == GUARD_LOWERING ? "lowered" : "raised");
    return 0;
}

void assignRange(GameInterface* gi, int row, char* value, int ownFile)
{
    const SettingRow& s = kSettings[row];
    int32_t* field = integerField(row);
    value = cl_trim(value, 1);
    if (value[0]) {
        int32_t v = cl_leadingInteger(value);
        if (v < s.minimum) v = s.minimum;
        if (v > s.maximum) v = s.maximum;
        if (mayStore(gi, row, v, ownFile)) *field = v;
    }
    char name[32];
    settingName(row, name, sizeof name);
    echo(gi, "%s = %d (%d to %d)", name, *field, s.minimum, s.maximum);
}

void assignYesNo(GameInterface* gi, int row, char* value, int ownFile)
{
    int32_t* field = integerField(row);
    value = cl_trim(value, 1);
    if (value[0]) {
        int32_t v = cl_parseDecimal(value);
        v = v < 0 ? 0 : (v > 1 ? 1 : v);
        if (mayStore(gi, row, v, ownFile)) *field = v;
    }
    echo(gi, "%s = %d (0=No, 1=Yes)", kSettings[row].name, *field);
}

// Saving the registered names writes the file whole, scrambled with a key
// that any console line may set, so a console line could otherwise create
// gvcl.cfg with lines of its choosing for the next start to run.
int isConfigName(const char* name)
{
    const size_t n = strlen(name);
    return n >= 4 && cl_equalsNoCase(name + n - 4, ".cfg");
}

// A value that could break its line of gvcl.cfg (a control character, a
// quote) is refused and the setting keeps its value, as is a file name that
// leaves the module folder; refusals are printed, and 0 returned.
int assignText(GameInterface* gi, int row, char* value)
{
    const SettingRow& s = kSettings[row];
    char* field = textField(gi, row);
    if (!field) return 0;
    value = cl_trim(value, 0);
    size_t n = strlen(value);
    int taken = 1;
    if (n > 0) {
        char given[256];
        static_assert(sizeof given > 255, "room for the longest text setting");
        given[0] = 0;
        if (strcmp(value, "\"\"") != 0) {
            if (n > 1 && value[0] == '"' && value[n - 1] == '"') {
                value[n - 1] = 0;
                ++value;
            }
            cl_copyText(given, value, s.capacity + 1);
        }
        if (!cl_isStorableText(given)) {
            cl_print(gi, "%s cannot hold control characters or double quotes", s.name);
            taken = 0;
        } else if (row == S_REGNAME_FN && !cl_checkFileName(gi, given)) {
            taken = 0;
        } else if (row == S_REGNAME_FN && isConfigName(given)) {
            cl_print(gi, "Invalid File Name: %s - registered names are never kept in a .cfg file", given);
            taken = 0;
        } else {
            cl_copyText(field, given, s.capacity + 1);
        }
    }
    const char* shown = s.secret && field[0] ? "********" : field;
    echo(gi, "%s = %s", s.name, shown);
    return taken;
}

void systemFollowUp(GameInterface* gi, int systemBefore)
{
    ConsoleSettings& c = g_console;
    if (g_module.connected && c.system != systemBefore) {
        c.system = systemBefore;
        cl_print(gi, "gv_system cannot be changed while connected to a server");
        char again[32];
        cl_formatText(again, sizeof again, "gv_system %d", c.system);
        // The restored value is echoed like an assignment of its own.
        assignRange(gi, S_SYSTEM, again + strlen("gv_system "), 0);
    }
    cl_writeSystemConfig();
}

void logPwFollowUp(GameInterface* gi, int systemBefore)
{
    ConsoleSettings& c = g_console;
    if (!c.logPw[0]) return;
    SeededDigest sd;
    digest(&sd, c.logPw, static_cast<uint32_t>(strlen(c.logPw)), gv_shared::kSeedLogPassword);
    memcpy(c.logPwDigest, sd.digest, sizeof c.logPwDigest);
}

void logAddrFollowUp(GameInterface* gi, int systemBefore)
{
    cl_resolveHost(g_console.logAddr, g_console.logResolved);
}

void regNameFnFollowUp(GameInterface* gi, int systemBefore)
{
    char path[REGNAME_PATH_SIZE];
    cl_copyText(path, cl_path(g_console.regNameFn), sizeof path);
    cl_loadRegNames(gi, path, 1);
}

void regNamePwFollowUp(GameInterface* gi, int systemBefore)
{
    char path[REGNAME_PATH_SIZE];
    cl_copyText(path, cl_path(g_console.regNameFn), sizeof path);
    cl_saveRegNamesRekeyed(gi, path, s_regNamePwBefore);
}

// The name must be followed by the end of the text or a blank (a tab does
// not count); case is ignored.
int nameMatches(const char* text, const char* name, size_t* nameLength)
{
    if (!cl_startsWithNoCase(text, name)) return 0;
    size_t n = strlen(name);
    *nameLength = n;
    return text[n] == 0 || text[n] == ' ';
}

} // namespace

void cl_initConsole(ConsoleSettings* cs)
{
    memset(cs, 0, sizeof *cs);
    cs->security = 1;
    cs->sleepMs = 60;
    cs->ssLog = 1;
    cl_copyText(cs->regNameFn, "regname.dat", sizeof cs->regNameFn);
}

int32_t cl_leadingInteger(const char* text)
{
    errno = 0;
    long long v = strtoll(text ? text : "", nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int cl_applySetting(GameInterface* gi, char* text, int systemBefore, int ownFile)
{
    for (int row = 0; row < SETTING_COUNT; ++row) {
        char name[32];
        settingName(row, name, sizeof name);
        size_t n = 0;
        if (!nameMatches(text, name, &n)) continue;
        char* value = text + n;
        if (*value == ' ') *value++ = 0;
        if (row == S_REGNAME_PW)
            cl_copyText(s_regNamePwBefore, g_console.regNamePw, sizeof s_regNamePwBefore);
        switch (kSettings[row].kind) {
        case KIND_RANGE: assignRange(gi, row, value, ownFile); break;
        case KIND_YES_NO: assignYesNo(gi, row, value, ownFile); break;
        case KIND_TEXT:
            // A refused value changed nothing, so there is nothing to follow up.
            if (!assignText(gi, row, value)) return 1;
            break;
        }
        if (kSettings[row].followUp) kSettings[row].followUp(gi, systemBefore);
        return 1;
    }
    return 0;
}

int cl_resolveHost(const char* name, char* out)
{
    cl_copyText(out, name, 128);
    // An empty name names no host; the system resolver would answer with
    // this machine's own address.
    if (!name || !name[0]) return 0;
    uint8_t a[4];
    if (plat_parseDotted(name, a)) return 1;
    // Until the worker's answer comes, the name counts as one that cannot be
    // resolved: the field keeps it as typed.
    if (cl_lookUpName(name, a, plat_tickCount()) != LOOKUP_DONE) return 0;
    cl_formatText(out, 128, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return 1;
}

const char* cl_logAddress()
{
    ConsoleSettings& c = g_console;
    // Still the name as typed: its look-up may have answered since.
    if (c.logAddr[0] && strcmp(c.logResolved, c.logAddr) == 0) cl_resolveHost(c.logAddr, c.logResolved);
    return c.logResolved;
}

const char* cl_secretSettingName(int i)
{
    int seen = 0;
    for (const SettingRow& s : kSettings)
        if (s.secret && s.name && seen++ == i) return s.name;
    return nullptr;
}

const char* cl_helpedSettingName(int i)
{
    int seen = 0;
    for (const SettingRow& s : kSettings)
        if (s.help && seen++ == i) return s.name;
    return "";
}

const char* cl_helpedSettingHelp(int i)
{
    int seen = 0;
    for (const SettingRow& s : kSettings)
        if (s.help && seen++ == i) return s.help;
    return "";
}

void cl_addSettingLines(GameInterface* gi, ConfigFile file, char* text, int capacity)
{
    for (int row = 0; row < SETTING_COUNT; ++row) {
        const SettingRow& s = kSettings[row];
        if (s.file != file || file == CONFIG_NONE) continue;
        char name[32];
        settingName(row, name, sizeof name);
        char line[512];
        if (file == CONFIG_SYSTEM) {
            // Bare lines in lower case, as the system file has always held them.
            cl_lowerText(name);
            cl_formatText(line, sizeof line, "%s %d\r\n", name, *integerField(row));
        } else if (s.kind == KIND_TEXT) {
            const char* field = textField(gi, row);
            cl_formatText(line, sizeof line, "%s \"%s\" //%s\r\n", name, field ? field : "", s.help);
        } else {
            cl_formatText(line, sizeof line, "%s %d //%s\r\n", name, *integerField(row), s.help);
        }
        cl_appendText(text, line, capacity);
    }
}

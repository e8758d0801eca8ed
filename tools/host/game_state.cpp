// game_state.cpp -- the host's console variables, key bindings and server info
//
// This is the game's side of the module's query callback. The tables hold a
// realistic mix: archived and read-only variables, user-created ones (some
// counted as such, some not), variables whose value differs from their
// default, one whose name contains "password", bound and unbound keys.
//
// Query answers, as the module relies on them (results of 0 mean success):
//   103 name -> value in place; unknown: empty buffer, result 1
//   104 server-info key -> value; unknown: empty buffer, result 1
//   105 -> current server address, empty while not connected
//   106 "%d %s" -> next key at or after the start whose binding contains the
//       text (case ignored), in decimal; "-1" when none; result 1 when the
//       buffer does not start with a number
//   107 key number -> binding text (empty when unbound); result 1 when the
//       number is not a key
//   108 key number -> key name; result 1 when the number is not a key
//   109 text -> next variable whose name contains it (case ignored), empty
//       when none; the walk restarts after reporting none and whenever the
//       search text changes
//   110 -> returns the next variable's name, buffer gets its flags in
//       decimal; returns 0 after the last, and the next call starts over
//   111 -> returns the next variable whose value differs from its default,
//       buffer gets the value; returns 0 after the last, then starts over
//   112 -> CRC-32 (the zlib/PNG polynomial) of the buffer text; buffer unchanged
//   113 -> FNV-1a 32-bit hash of the buffer text; buffer unchanged
//   115 -> 0
// The host reads at most HOST_BUFFER_SIZE bytes of a buffer and never writes
// more than that into one.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"

enum { CVAR_MAX = 256, CVAR_NAME_SIZE = 64, CVAR_VALUE_SIZE = 256, SERVERINFO_MAX = 32 };

struct Cvar {
    char name[CVAR_NAME_SIZE];
    char value[CVAR_VALUE_SIZE];
    char defaultValue[CVAR_VALUE_SIZE];
    int flags;
};

struct KeyBinding {
    char name[32];
    char text[HOST_BUFFER_SIZE];
};

struct ServerInfoEntry {
    char key[64];
    char value[CVAR_VALUE_SIZE];
};

struct GameState {
    Cvar cvars[CVAR_MAX];
    int cvarCount;
    KeyBinding keys[HOST_KEY_COUNT];
    ServerInfoEntry info[SERVERINFO_MAX];
    int infoCount;
    char serverAddress[HOST_BUFFER_SIZE];
    // Walk positions of queries 109, 110 and 111.
    char findText[HOST_BUFFER_SIZE];
    int findNext;
    int enumNext;
    int changedNext;
};

static GameState s_game;

struct CvarDefault {
    const char* name;
    const char* value;        // current value at start
    const char* defaultValue; // value the game would reset it to
    int flags;
};

// fs_homepath and fs_basepath are filled in from the options.
static const CvarDefault kCvarDefaults[] = {
    {"cl_gardovar", "1", "1", CVAR_ARCHIVE},
    {"fs_homepath", "", "", CVAR_INIT},
    {"fs_basepath", "", "", CVAR_INIT},
    {"name", "Player", "Player", CVAR_ARCHIVE | CVAR_USERINFO},
    {"version", "gvhost 1.0 win-x86", "gvhost 1.0 win-x86", CVAR_ROM | CVAR_SERVERINFO},
    {"sensitivity", "3.5", "5", CVAR_ARCHIVE},
    {"cg_fov", "100", "90", CVAR_ARCHIVE},
    {"com_maxfps", "85", "85", CVAR_ARCHIVE},
    {"r_picmip", "1", "1", CVAR_ARCHIVE | CVAR_LATCH},
    {"r_gamma", "1.2", "1", CVAR_ARCHIVE},
    {"rate", "25000", "25000", CVAR_ARCHIVE | CVAR_USERINFO},
    {"snaps", "20", "20", CVAR_ARCHIVE | CVAR_USERINFO},
    {"timescale", "1", "1", CVAR_CHEAT | CVAR_SYSTEMINFO},
    {"password", "", "", CVAR_USERINFO},
    {"rconPassword", "letmein", "", CVAR_TEMP},
    {"sv_running", "0", "0", CVAR_ROM},
    // User-created: the first two count as such (flags & 0xD1 == 0x80), the
    // archived and the read-only one do not.
    {"my_crosshair", "blue", "blue", CVAR_USER_CREATED},
    {"my_team", "red", "red", CVAR_USER_CREATED | CVAR_USERINFO},
    {"my_archived", "1", "1", CVAR_USER_CREATED | CVAR_ARCHIVE},
    {"my_locked", "1", "1", CVAR_USER_CREATED | CVAR_ROM},
};

struct KeyName {
    int key;
    const char* name;
};

// Keys without a printable character of their own; printable keys 33..126
// are named by their character, letters by the lower-case one only.
static const KeyName kKeyNames[] = {
    {9, "TAB"},        {13, "ENTER"},      {27, "ESCAPE"},     {32, "SPACE"},
    {127, "BACKSPACE"}, {128, "UPARROW"},  {129, "DOWNARROW"}, {130, "LEFTARROW"},
    {131, "RIGHTARROW"}, {132, "ALT"},     {133, "CTRL"},      {134, "SHIFT"},
    {135, "INS"},      {136, "DEL"},       {137, "PGDN"},      {138, "PGUP"},
    {139, "HOME"},     {140, "END"},       {141, "F1"},        {142, "F2"},
    {143, "F3"},       {144, "F4"},        {145, "F5"},        {146, "F6"},
    {147, "F7"},       {148, "F8"},        {149, "F9"},        {150, "F10"},
    {151, "F11"},      {152, "F12"},       {160, "MOUSE1"},    {161, "MOUSE2"},
    {162, "MOUSE3"},   {163, "MWHEELUP"},  {164, "MWHEELDOWN"},
};

struct BindingDefault {
    const char* key;
    const char* text;
};

static const BindingDefault kBindingDefaults[] = {
    {"TAB", "+scores"},         {"ESCAPE", "togglemenu"},    {"SPACE", "+moveup"},
    {"`", "toggleconsole"},     {"w", "+forward"},           {"s", "+back"},
    {"a", "+moveleft"},         {"d", "+moveright"},         {"c", "+movedown"},
    {"t", "messagemode"},       {"1", "weapon 1"},           {"2", "weapon 2"},
    {"3", "weapon 3"},          {"F1", "vote yes"},          {"F2", "vote no"},
    {"F9", "gv_GetSs"},         {"F10", "gv_Ver"},           {"F11", "screenshot"},
    {"MOUSE1", "+attack"},      {"MOUSE2", "+zoom"},         {"MWHEELUP", "weapnext"},
    {"MWHEELDOWN", "weapprev"},
};

static const ServerInfoEntry kServerInfoDefaults[] = {
    {"gamename", "gvhost"},
    {"mapname", "gvtest1"},
    {"sv_hostname", "Reference Host"},
};

static Cvar* findCvar(const char* name)
{
    for (int i = 0; i < s_game.cvarCount; ++i)
        if (host_equalNoCase(s_game.cvars[i].name, name)) return &s_game.cvars[i];
    return nullptr;
}

static Cvar* addCvar(const char* name, const char* value, const char* defaultValue, int flags)
{
    if (!name || !name[0] || s_game.cvarCount >= CVAR_MAX) return nullptr;
    Cvar* c = &s_game.cvars[s_game.cvarCount++];
    host_copy(c->name, sizeof c->name, name);
    host_copy(c->value, sizeof c->value, value);
    host_copy(c->defaultValue, sizeof c->defaultValue, defaultValue);
    c->flags = flags;
    return c;
}

void host_initGameState(const char* homeFolder, const char* exeFolder)
{
    memset(&s_game, 0, sizeof s_game);
    for (const CvarDefault& d : kCvarDefaults) addCvar(d.name, d.value, d.defaultValue, d.flags);
    Cvar* home = findCvar("fs_homepath");
    host_copy(home->value, sizeof home->value, homeFolder);
    host_copy(home->defaultValue, sizeof home->defaultValue, homeFolder);
    Cvar* base = findCvar("fs_basepath");
    host_copy(base->value, sizeof base->value, exeFolder);
    host_copy(base->defaultValue, sizeof base->defaultValue, exeFolder);

    for (int k = 33; k <= 126; ++k) {
        if (k >= 'A' && k <= 'Z') continue; // letter keys are the lower-case ones
        s_game.keys[k].name[0] = (char)k;
        s_game.keys[k].name[1] = 0;
    }
    for (const KeyName& n : kKeyNames) host_copy(s_game.keys[n.key].name, 32, n.name);
    for (const BindingDefault& b : kBindingDefaults) host_setBinding(host_keyNumber(b.key), b.text);

    for (const ServerInfoEntry& e : kServerInfoDefaults) host_setServerInfo(e.key, e.value);
}

int host_setCvar(const char* name, const char* value)
{
    Cvar* c = findCvar(name);
    if (!c) return addCvar(name, value, value, CVAR_USER_CREATED) != nullptr;
    host_copy(c->value, sizeof c->value, value);
    return 1;
}

const char* host_cvarValue(const char* name)
{
    Cvar* c = findCvar(name);
    return c ? c->value : nullptr;
}

// Reads a decimal key number that fills the whole text; -1 otherwise.
static int parseKeyNumber(const char* text)
{
    if (!text || !*text) return -1;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != 0 || v < 0 || v >= HOST_KEY_COUNT) return -1;
    return (int)v;
}

int host_keyNumber(const char* nameOrNumber)
{
    if (!nameOrNumber || !*nameOrNumber) return -1;
    // A single character names its own key (so "1" is the key 1, not number 1).
    if (nameOrNumber[1] == 0) {
        for (int k = 0; k < HOST_KEY_COUNT; ++k)
            if (s_game.keys[k].name[0] && strcmp(s_game.keys[k].name, nameOrNumber) == 0) return k;
        int c = (unsigned char)nameOrNumber[0];
        if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    }
    for (int k = 0; k < HOST_KEY_COUNT; ++k)
        if (s_game.keys[k].name[0] && host_equalNoCase(s_game.keys[k].name, nameOrNumber)) return k;
    return parseKeyNumber(nameOrNumber);
}

const char* host_keyName(int key)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return nullptr;
    return s_game.keys[key].name;
}

int host_setBinding(int key, const char* text)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return 0;
    host_copy(s_game.keys[key].text, sizeof s_game.keys[key].text, text);
    return 1;
}

const char* host_binding(int key)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return nullptr;
    return s_game.keys[key].text;
}

int host_setServerInfo(const char* key, const char* value)
{
    if (!key || !*key) return 0;
    for (int i = 0; i < s_game.infoCount; ++i) {
        if (host_equalNoCase(s_game.info[i].key, key)) {
            host_copy(s_game.info[i].value, sizeof s_game.info[i].value, value);
            return 1;
        }
    }
    if (s_game.infoCount >= SERVERINFO_MAX) return 0;
    ServerInfoEntry* e = &s_game.info[s_game.infoCount++];
    host_copy(e->key, sizeof e->key, key);
    host_copy(e->value, sizeof e->value, value);
    return 1;
}

const char* host_serverAddress()
{
    return s_game.serverAddress;
}

void host_setServerAddress(const char* address)
{
    host_copy(s_game.serverAddress, sizeof s_game.serverAddress, address);
}

// ---- queries ----

static uint32_t crc32Text(const char* text, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= (uint8_t)text[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

static uint32_t fnv1aText(const char* text, size_t length)
{
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) {
        h ^= (uint8_t)text[i];
        h *= 0x01000193u;
    }
    return h;
}

// The buffer's text as input, never reading past the host's bound.
static void readInput(const char* buffer, char* out)
{
    size_t n = host_boundedLength(buffer, HOST_BUFFER_SIZE - 1);
    memcpy(out, buffer, n);
    out[n] = 0;
}

static void answer(char* buffer, const char* text)
{
    host_copy(buffer, HOST_BUFFER_SIZE, text);
}

static intptr_t queryFindBinding(char* buffer, const char* in)
{
    char* rest = nullptr;
    long start = strtol(in, &rest, 10);
    if (rest == in) return 1;
    // "%d %s": one blank separates the number from the text, which may itself
    // begin with blanks or be empty.
    if (*rest == ' ') ++rest;
    if (start < 0) start = 0;
    for (long k = start; k < HOST_KEY_COUNT; ++k) {
        const char* b = s_game.keys[k].text;
        if (b[0] && host_containsNoCase(b, rest)) {
            snprintf(buffer, HOST_BUFFER_SIZE, "%ld", k);
            return 0;
        }
    }
    answer(buffer, "-1");
    return 0;
}

static intptr_t queryFindCvar(char* buffer, const char* in)
{
    if (strcmp(in, s_game.findText) != 0) {
        host_copy(s_game.findText, sizeof s_game.findText, in);
        s_game.findNext = 0;
    }
    while (s_game.findNext < s_game.cvarCount) {
        const Cvar* c = &s_game.cvars[s_game.findNext++];
        if (host_containsNoCase(c->name, in)) {
            answer(buffer, c->name);
            return 0;
        }
    }
    s_game.findNext = 0;
    answer(buffer, "");
    return 0;
}

static intptr_t queryNextCvar(char* buffer)
{
    if (s_game.enumNext >= s_game.cvarCount) {
        s_game.enumNext = 0;
        answer(buffer, "");
        return 0;
    }
    const Cvar* c = &s_game.cvars[s_game.enumNext++];
    snprintf(buffer, HOST_BUFFER_SIZE, "%d", c->flags);
    return (intptr_t)c->name;
}

static intptr_t queryNextChanged(char* buffer)
{
    while (s_game.changedNext < s_game.cvarCount) {
        const Cvar* c = &s_game.cvars[s_game.changedNext++];
        if (strcmp(c->value, c->defaultValue) != 0) {
            answer(buffer, c->value);
            return (intptr_t)c->name;
        }
    }
    s_game.changedNext = 0;
    answer(buffer, "");
    return 0;
}

intptr_t host_query(int code, char* buffer)
{
    if (!buffer) {
        host_line("query %d: no buffer", code);
        return code == 110 || code == 111 ? 0 : 1;
    }
    char in[HOST_BUFFER_SIZE];
    readInput(buffer, in);
    switch (code) {
    case 103: {
        const Cvar* c = findCvar(in);
        answer(buffer, c ? c->value : "");
        return c ? 0 : 1;
    }
    case 104:
        for (int i = 0; i < s_game.infoCount; ++i) {
            if (host_equalNoCase(s_game.info[i].key, in)) {
                answer(buffer, s_game.info[i].value);
                return 0;
            }
        }
        answer(buffer, "");
        return 1;
    case 105:
        answer(buffer, s_game.serverAddress);
        return 0;
    case 106:
        return queryFindBinding(buffer, in);
    case 107:
    case 108: {
        int key = parseKeyNumber(in);
        if (key < 0) return 1;
        answer(buffer, code == 107 ? s_game.keys[key].text : s_game.keys[key].name);
        return 0;
    }
    case 109:
        return queryFindCvar(buffer, in);
    case 110:
        return queryNextCvar(buffer);
    case 111:
        return queryNextChanged(buffer);
    case 112:
        return (intptr_t)crc32Text(in, strlen(in));
    case 113:
        return (intptr_t)fnv1aText(in, strlen(in));
    case 115:
        return 0;
    default:
        host_line("query %d: unknown code", code);
        return 1;
    }
}

int host_setVar(const char* name, const char* text)
{
    if (!name) {
        host_line("setVar: no name");
        return 0;
    }
    if (!text) text = "";
    if (strcmp(name, "set_cl_gardovar") == 0) {
        host_setCvar("cl_gardovar", text);
        host_line("setVar set_cl_gardovar \"%s\": cl_gardovar is now \"%s\"", text,
                  host_cvarValue("cl_gardovar"));
        return 1;
    }
    if (strcmp(name, "CL_RequestAuthorizationGV") == 0) {
        host_line("setVar CL_RequestAuthorizationGV \"%s\": authorization requested", text);
        return 1;
    }
    host_line("setVar %s \"%s\": not a request of this game", name, text);
    return 0;
}

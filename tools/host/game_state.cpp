// game_state.cpp -- the host's console variables, key bindings and server info
//
// This is the game's side of the module's query callback. The tables hold a
// realistic mix: archived and read-only variables, user-created ones (some
// counted as such, some not), variables whose value differs from their
// default, one whose name contains "password", bound and unbound keys. They
// live in the shared game model (tools/game_model) with fixed sizes, as a
// game's tables have, and the host's options of the model.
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
// 103 to 111 are the model's answers; 112, 113 and 115 are the host's own.
// The host reads at most HOST_BUFFER_SIZE bytes of a buffer and never writes
// more than that into one.

#include <stdlib.h>
#include <string.h>

#include "game_model.h"
#include "host.h"

enum { CVAR_MAX = 256, CVAR_NAME_SIZE = 64, SERVERINFO_MAX = 32 };

static GameModel s_game;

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

struct ServerInfoDefault {
    const char* key;
    const char* value;
};

static const ServerInfoDefault kServerInfoDefaults[] = {
    {"gamename", "gvhost"},
    {"mapname", "gvtest1"},
    {"sv_hostname", "Reference Host"},
};

// The name of a key before the table of names is applied: its printable
// character, or none.
static void plainKeyName(int key, char name[2])
{
    name[0] = 0;
    name[1] = 0;
    // Letter keys are the lower-case ones.
    if (key >= 33 && key <= 126 && !(key >= 'A' && key <= 'Z')) name[0] = (char)key;
}

// A folder from the options as value and default of a variable of the table.
static void setStartFolder(const char* name, const char* folder)
{
    const GameCvar* c = gm_findCvar(&s_game, name);
    gm_setCvarDefault(&s_game, name, folder, folder, c->flags);
}

void host_initGameState(const char* homeFolder, const char* exeFolder)
{
    // A value, a binding or the address is as long as a query can carry it.
    const GameModelLimits limits = {CVAR_MAX, SERVERINFO_MAX, CVAR_NAME_SIZE, HOST_BUFFER_SIZE};
    gm_init(&s_game, gm_hostOptions(), limits);
    for (const CvarDefault& d : kCvarDefaults) gm_setCvarDefault(&s_game, d.name, d.value, d.defaultValue, d.flags);
    setStartFolder("fs_homepath", homeFolder);
    setStartFolder("fs_basepath", exeFolder);

    // Every key is in the table, named or not, bound or not.
    for (int k = 0; k < HOST_KEY_COUNT; ++k) {
        char name[2];
        plainKeyName(k, name);
        gm_bindKey(&s_game, k, name, "");
    }
    for (const KeyName& n : kKeyNames) gm_bindKey(&s_game, n.key, n.name, "");
    for (const BindingDefault& b : kBindingDefaults) host_setBinding(host_keyNumber(b.key), b.text);

    for (const ServerInfoDefault& e : kServerInfoDefaults) host_setServerInfo(e.key, e.value);
}

int host_setCvar(const char* name, const char* value)
{
    if (!name || !name[0]) return 0;
    return gm_setCvar(&s_game, name, value, CVAR_USER_CREATED);
}

const char* host_cvarValue(const char* name)
{
    const GameCvar* c = gm_findCvar(&s_game, name);
    return c ? c->value.c_str() : nullptr;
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
    // The table holds the keys in the order of their numbers.
    const std::vector<GameKey>& keys = s_game.keys;
    // A single character names its own key (so "1" is the key 1, not number 1).
    if (nameOrNumber[1] == 0) {
        for (const GameKey& k : keys)
            if (!k.name.empty() && k.name == nameOrNumber) return k.number;
        int c = (unsigned char)nameOrNumber[0];
        if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    }
    for (const GameKey& k : keys)
        if (!k.name.empty() && host_equalNoCase(k.name.c_str(), nameOrNumber)) return k.number;
    return parseKeyNumber(nameOrNumber);
}

const char* host_keyName(int key)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return nullptr;
    return gm_findKey(&s_game, key)->name.c_str();
}

int host_setBinding(int key, const char* text)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return 0;
    return gm_setBinding(&s_game, key, text);
}

const char* host_binding(int key)
{
    if (key < 0 || key >= HOST_KEY_COUNT) return nullptr;
    return gm_findKey(&s_game, key)->binding.c_str();
}

int host_setServerInfo(const char* key, const char* value)
{
    if (!key || !*key) return 0;
    return gm_setServerInfo(&s_game, key, value);
}

const char* host_serverAddress()
{
    return s_game.serverAddress.c_str();
}

void host_setServerAddress(const char* address)
{
    gm_setServerAddress(&s_game, address);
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

intptr_t host_query(int code, char* buffer)
{
    if (!buffer) host_line("query %d: no buffer", code);
    intptr_t result = 0;
    if (gm_answerQuery(&s_game, code, buffer, HOST_BUFFER_SIZE, &result)) return result;
    char in[HOST_BUFFER_SIZE];
    readInput(buffer, in);
    switch (code) {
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

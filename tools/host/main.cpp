// main.cpp -- gvhost.exe, the reference game host
//
// A small stand-in game: it loads the client module, hands it a full
// GameInterface with the extension, opens a window that it draws with OpenGL
// and calls ca every frame. Console lines come from a script or stdin; lines
// that begin with one of the host's own words are carried out by the host,
// every other line goes to the module as a console event. The game
// connection and the module's datagrams travel over UDP, on loopback only.
// Changes of the record's moduleReplaced and agentModule show as host lines.
//
// Usage: gvhost.exe [options]
//   --dll PATH       module to load (default: gvcl.dll beside gvhost.exe)
//   --home PATH      the game's home folder, fs_homepath (default: exe folder)
//   --script FILE    read console lines from FILE instead of stdin
//   --log FILE       append every module line to FILE as well
//   --budget MS      time budget handed to ca (default 10)
//   --frame MS       length of one frame (default 16)
//   --fps N          N frames a second on a fixed schedule of the performance
//                    counter instead (a late frame moves the schedule on, never
//                    makes the next ones shorter); takes the place of --frame
//   --size WxH       client area of the window (default 640x480)
//   --picture bars|textured
//                    what the window shows: the fixed colour bars (the
//                    default), or a textured picture that moves every frame
//                    (gradient, checker and noise; see window_gl.cpp)
//   --seed N         the textured picture's seed (default 1)
//   --tail MS        frames still run after the input ends or /quit (default 500)
//   --timeout MS     give up after MS of running, exit code 3 (default: never)
//   --identity TEXT  the player identity text handed to the module
//   --strict         exit code 4 when the module printed on another channel than 65
//   --connect A:P    connect to the server at A:P at start (loopback addresses only)
//   --trace          show a host line for every packet and datagram
//   --time-frames FILE
//                    time every call of ca; at exit write the count, median,
//                    99th percentile and worst (ms) of the whole run, of each
//                    /phase and of the first call to FILE and as host lines
//                    (with the 99.9th percentile and the calls above 1 and
//                    4 ms)
//
// Host words (the first word of a line, case ignored):
//   /wait MS                 run frames for MS milliseconds before the next line
//   /quit                    stop reading lines; exit after the tail frames
//   /set NAME [VALUE]        set (or show) a console variable; unknown names are
//                            created as user-created variables
//   /bind KEY [TEXT]         bind (or show) a key, by name or number
//   /unbind KEY              clear a key's binding
//   /serverinfo KEY [VALUE]  set (or show) a server-info key
//   /echo TEXT               show TEXT as a host line
//   /send TEXT               hand TEXT to the module even if it looks like a host word
//   /event TYPE [TEXT]       call cb with TYPE and TEXT, show what it returned
//   /digest SEED TEXT        call the module's digest function (seed in decimal or
//                            0x hex), show the result
//   /connect ADDR:PORT       connect the game to a server (127.x.x.x only); query
//                            105 answers its address from then on
//   /disconnect              leave the server; query 105 answers the empty text
//   /datagram ADDR PORT TEXT send TEXT through the same sendDatagram callback the
//                            module uses (so through its loopback check)
//   /query CODE [TEXT]       call the query callback as the module would, show
//                            the result and the buffer
//   /present solid|picture   solid: the screen shows only one colour (32,96,160)
//                            while the back buffer, which glReadPixels reads,
//                            still holds the picture every frame; picture: the
//                            picture is shown again (the start)
//   /unfocus                 make the desktop window, of another process, the
//                            foreground window: the game is not in front
//   /focus                   make the host's window the foreground one again
//   /phase NAME              under --time-frames: the calls of ca from the next
//                            one on are counted under NAME, until the next /phase
//   /phase-on send NAME      under --time-frames: phase NAME begins with the
//                            first call of ca in which the module sends a packet
//   /phase-on file PATTERN NAME
//                            ... with the first call of ca after which a file
//                            matching PATTERN (in the home folder) exists
//   /grab FILE               write the frame just drawn to FILE (binary PPM)
//   /await-file PATTERN MS   hold the next line until a file matching PATTERN (in
//                            the home folder) exists, at most MS milliseconds
//   /idle-ratio ROUNDS       for the next ROUNDS frames, time a batch of extra
//                            idle ca calls and a batch of bare calls of the query
//                            an idle ca makes (the server address), interleaved;
//                            then show both medians and their ratio
//
// Exit codes: 0 done, 1 bad arguments (a refused --connect address included),
// 2 could not start (module, window, input or socket), 3 timeout, 4 flagged
// prints under --strict.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "host.h"

typedef intptr_t(GV_CDECL* CaFn)(GameInterface* gi, int budgetMs);
typedef intptr_t(GV_CDECL* CbFn)(GameInterface* gi, int type, int length, void* data,
                                 int retries);

struct HostOptions {
    char dllPath[HOST_PATH_SIZE];
    char homeFolder[HOST_PATH_SIZE];
    char exeFolder[HOST_PATH_SIZE];
    const char* scriptPath;
    const char* logPath;
    const char* identity;
    const char* connectTo;
    const char* timingPath;
    int budgetMs;
    int frameMs;
    int fps; // 0: frames of frameMs by the tick count
    int width, height;
    int textured;
    uint32_t seed;
    int tailMs;
    int timeoutMs;
    int strict;
    int trace;
};

struct Host {
    HostOptions options;
    GameInterfaceWithExtension record;
    HMODULE module;
    CaFn ca;
    CbFn cb;
    char lastCaText[HOST_LINE_SIZE];
    // The record's fields the module writes, as last shown.
    int32_t shownReplaced;
    uintptr_t shownAgent;
    DWORD waitUntil;
    int quitting;
    DWORD quitAt;
    unsigned frames;
    unsigned packetsSent; // by the module, through sendPacket
};

static Host g_host;

static const char kDefaultIdentity[] = "gvhost-reference-player-00000001";

// ---- callbacks handed to the module ----

static int GV_CDECL gameSetVar(const char* name, const char* text)
{
    return host_setVar(name, text);
}

static intptr_t GV_CDECL gameQuery(int code, char* buffer)
{
    return host_query(code, buffer);
}

static int GV_CDECL gamePrint(const char* text, int channel)
{
    if (channel != GV_PRINT_CHANNEL) {
        ++g_flaggedPrints;
        host_line("print on channel %d, not %d: the next line", channel, GV_PRINT_CHANNEL);
    }
    if (!text) {
        ++g_flaggedPrints;
        host_line("print without a text");
        return 0;
    }
    host_moduleLine(g_host.record.gi.msgPrefix, text);
    return 1;
}

static int GV_CDECL gameSendPacket(int length, const void* bytes)
{
    ++g_host.packetsSent;
    return host_sendPacket(length, bytes);
}

static int GV_CDECL gameSendDatagram(const char* address, int port, int length, const void* bytes)
{
    return host_sendDatagram(address, port, length, bytes);
}

static intptr_t GV_CDECL gameGetValue(int code)
{
    switch (code) {
    case GV_VALUE_READ_PIXELS:
        return host_readPixelsAddress();
    case GV_VALUE_SCREEN_WIDTH:
        return host_clientWidth();
    case GV_VALUE_SCREEN_HEIGHT:
        return host_clientHeight();
    case GV_VALUE_PIXEL_FORMAT:
        return 0x1907; // GL_RGB: the module reads three bytes a pixel
    case GV_VALUE_PIXEL_TYPE:
        return 0x1401; // GL_UNSIGNED_BYTE
    default:
        host_line("getValue %d: unknown code", code);
        return 0;
    }
}

static int GV_CDECL gameExtCall(const char* keyword, const char* text)
{
    host_line("extCall %s \"%s\"", keyword ? keyword : "(none)", text ? text : "");
    return 1;
}

static void fillRecord(GameInterfaceWithExtension* r, const char* identity)
{
    memset(r, 0, sizeof *r);
    r->gi.tag = GV_INTERFACE_TAG;
    host_copy(r->gi.gameIdentity, sizeof r->gi.gameIdentity, identity);
    r->gi.setVar = gameSetVar;
    r->gi.query = gameQuery;
    r->gi.print = gamePrint;
    r->gi.sendPacket = gameSendPacket;
    r->gi.sendDatagram = gameSendDatagram;
    r->gi.getValue = gameGetValue;
    r->ext.extTag = GV_EXTENSION_TAG;
    r->ext.extCall = gameExtCall;
}

// ---- host words ----

static const char* skipBlanks(const char* s)
{
    while (*s == ' ' || *s == '\t') ++s;
    return s;
}

// Copies the next word of *s into word and moves *s behind it and its blanks.
static void takeWord(const char** s, char* word, size_t capacity)
{
    const char* p = skipBlanks(*s);
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t') ++n;
    size_t copied = n < capacity - 1 ? n : capacity - 1;
    memcpy(word, p, copied);
    word[copied] = 0;
    *s = skipBlanks(p + n);
}

// The rest of a line as a value: trailing blanks dropped, one pair of
// surrounding double quotes removed.
static void takeValue(const char* s, char* out, size_t capacity)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        ++s;
        n -= 2;
    }
    size_t copied = n < capacity - 1 ? n : capacity - 1;
    memcpy(out, s, copied);
    out[copied] = 0;
}

static void sendToModule(const char* text)
{
    char data[HOST_LINE_SIZE];
    host_copy(data, sizeof data, text);
    intptr_t r = g_host.cb(&g_host.record.gi, GV_EVENT_CONSOLE, (int)strlen(data) + 1, data, 0);
    if (r) host_line("cb %d: %s", GV_EVENT_CONSOLE, (const char*)r);
}

static const char* deliverPacket(int length, void* data)
{
    intptr_t r = g_host.cb(&g_host.record.gi, GV_EVENT_PACKET, length, data, HOST_PACKET_RETRIES);
    return r ? (const char*)r : nullptr;
}

static void hexText(const char* bytes, char* out, size_t capacity)
{
    static const char digits[] = "0123456789ABCDEF";
    size_t o = 0;
    for (const unsigned char* b = (const unsigned char*)bytes; *b && o + 3 <= capacity; ++b) {
        out[o++] = digits[*b >> 4];
        out[o++] = digits[*b & 15];
    }
    out[o] = 0;
}

static void wordEvent(const char* args)
{
    char number[32];
    takeWord(&args, number, sizeof number);
    char* end = nullptr;
    long type = strtol(number, &end, 10);
    if (!number[0] || *end) {
        host_line("/event needs a number: /event TYPE [TEXT]");
        return;
    }
    // Room behind the text: completion (type 51) appends to it in place.
    static char data[HOST_LINE_SIZE + 256];
    memset(data, 0, sizeof data);
    host_copy(data, HOST_LINE_SIZE, args);
    int length = args[0] ? (int)strlen(data) + 1 : 0;
    intptr_t r = g_host.cb(&g_host.record.gi, (int)type, length, args[0] ? data : nullptr, 0);
    char shown[HOST_LINE_SIZE];
    switch (type) {
    case GV_EVENT_PACKET_KEY:
        hexText(r ? (const char*)r : "", shown, sizeof shown);
        host_line("cb %ld -> key %s", type, shown);
        break;
    case GV_EVENT_INFO_TEXT:
    case GV_EVENT_EMPTY_TEXT:
        host_line("cb %ld -> \"%s\"", type, r ? (const char*)r : "");
        break;
    case GV_EVENT_COMPLETE:
        host_line("cb %ld -> %ld, text now \"%s\"", type, (long)r, data);
        break;
    default:
        // Queued types answer 0 or a refusal text.
        if (type <= GV_EVENT_QUEUE_LAST && r)
            host_line("cb %ld -> \"%s\"", type, (const char*)r);
        else
            host_line("cb %ld -> %ld", type, (long)r);
    }
}

static void wordDigest(const char* args)
{
    char number[32];
    takeWord(&args, number, sizeof number);
    if (!number[0]) {
        host_line("/digest needs a seed: /digest SEED TEXT");
        return;
    }
    if (!g_host.record.gi.digestFn) {
        host_line("digest: the module has not installed its digest function");
        return;
    }
    int seed = (int)strtol(number, nullptr, 0);
    const char* d = g_host.record.gi.digestFn(args, (int)strlen(args), seed);
    host_line("digest %d \"%s\": %s", seed, args, d ? d : "(none)");
}

static void wordSet(const char* args)
{
    char name[64], value[HOST_BUFFER_SIZE];
    takeWord(&args, name, sizeof name);
    if (!name[0]) {
        host_line("/set needs a name: /set NAME [VALUE]");
        return;
    }
    if (args[0]) {
        takeValue(args, value, sizeof value);
        if (!host_setCvar(name, value)) host_line("cannot create %s: the table is full", name);
    }
    const char* v = host_cvarValue(name);
    if (v)
        host_line("%s = \"%s\"", name, v);
    else
        host_line("%s is not set", name);
}

static void wordBind(const char* args, int clear)
{
    char keyWord[64], text[HOST_BUFFER_SIZE];
    takeWord(&args, keyWord, sizeof keyWord);
    int key = host_keyNumber(keyWord);
    if (key < 0) {
        host_line("no such key: %s", keyWord);
        return;
    }
    if (clear) {
        host_setBinding(key, "");
    } else if (args[0]) {
        takeValue(args, text, sizeof text);
        host_setBinding(key, text);
    }
    host_line("key %d %s = \"%s\"", key, host_keyName(key), host_binding(key));
}

static void wordServerInfo(const char* args)
{
    char key[64], value[HOST_BUFFER_SIZE], answer[HOST_BUFFER_SIZE];
    takeWord(&args, key, sizeof key);
    if (!key[0]) {
        host_line("/serverinfo needs a key: /serverinfo KEY [VALUE]");
        return;
    }
    if (args[0]) {
        takeValue(args, value, sizeof value);
        if (!host_setServerInfo(key, value)) host_line("cannot add %s: the table is full", key);
    }
    host_copy(answer, sizeof answer, key);
    if (host_query(GV_QUERY_SERVER_INFO, answer) == 0)
        host_line("serverinfo %s = \"%s\"", key, answer);
    else
        host_line("serverinfo %s is not set", key);
}

static void wordWait(const char* args)
{
    long ms = strtol(args, nullptr, 10);
    if (ms < 0) ms = 0;
    g_host.waitUntil = GetTickCount() + (DWORD)ms;
}

static void beginQuit()
{
    if (g_host.quitting) return;
    g_host.quitting = 1;
    g_host.quitAt = GetTickCount() + (DWORD)g_host.options.tailMs;
}

struct HostWord {
    const char* word;
    void (*run)(const char* args);
};

static void wordQuit(const char*) { beginQuit(); }
static void wordEcho(const char* args) { host_line("%s", args); }
static void wordSend(const char* args) { sendToModule(args); }
static void wordConnect(const char* args)
{
    char target[64];
    takeValue(args, target, sizeof target);
    host_connect(target);
}

static void wordDisconnect(const char*) { host_disconnect(); }

static void wordDatagram(const char* args)
{
    char address[64], port[32], text[HOST_LINE_SIZE];
    takeWord(&args, address, sizeof address);
    takeWord(&args, port, sizeof port);
    char* end = nullptr;
    unsigned long number = strtoul(port, &end, 0);
    if (!address[0] || !port[0] || *end) {
        host_line("/datagram needs an address and a port: /datagram ADDR PORT TEXT");
        return;
    }
    takeValue(args, text, sizeof text);
    // Through the record, as the module calls it: the port goes in whole,
    // upper half included, to show that only the low half counts.
    g_host.record.gi.sendDatagram(address, (int)(uint32_t)number, (int)strlen(text), text);
}

static void wordQuery(const char* args)
{
    char number[32];
    takeWord(&args, number, sizeof number);
    char* end = nullptr;
    long code = strtol(number, &end, 10);
    if (!number[0] || *end) {
        host_line("/query needs a code: /query CODE [TEXT]");
        return;
    }
    char buffer[HOST_BUFFER_SIZE];
    takeValue(args, buffer, sizeof buffer);
    intptr_t r = g_host.record.gi.query((int)code, buffer);
    buffer[sizeof buffer - 1] = 0;
    if (code == GV_QUERY_NEXT_CVAR || code == GV_QUERY_NEXT_CHANGED)
        host_line("query %ld -> \"%s\", buffer \"%s\"", code, r ? (const char*)r : "", buffer);
    else if (code == GV_QUERY_VALUE_112 || code == GV_QUERY_VALUE_113)
        host_line("query %ld -> %08lX", code, (unsigned long)(uint32_t)r);
    else
        host_line("query %ld -> %ld, buffer \"%s\"", code, (long)r, buffer);
}

static void wordPresent(const char* args)
{
    char how[32];
    takeWord(&args, how, sizeof how);
    if (host_equalNoCase(how, "solid")) {
        host_setPresentSolid(1);
        host_line("present: solid colour on the screen, the picture in the back buffer");
    } else if (host_equalNoCase(how, "picture")) {
        host_setPresentSolid(0);
        host_line("present: the picture");
    } else {
        host_line("/present needs solid or picture");
    }
}

static void wordUnfocus(const char*) { host_setFocus(0); }
static void wordFocus(const char*) { host_setFocus(1); }

static void wordPhase(const char* args)
{
    char name[64];
    takeWord(&args, name, sizeof name);
    host_timingPhase(name);
}

// /phase-on send NAME, /phase-on file PATTERN NAME
// A pattern inside the home folder as a Windows path (out: HOST_PATH_SIZE).
static void homePattern(const char* pattern, char* out)
{
    snprintf(out, HOST_PATH_SIZE, "%s\\%s", g_host.options.homeFolder, pattern);
    for (char* c = out; *c; ++c)
        if (*c == '/') *c = '\\';
}

// /await-file: the input waits for a file, at most until a time.
struct AwaitFile {
    int on;
    char path[HOST_PATH_SIZE];
    DWORD since, until;
};

static AwaitFile s_await;

static void wordAwaitFile(const char* args)
{
    char pattern[HOST_PATH_SIZE], number[32];
    takeWord(&args, pattern, sizeof pattern);
    takeWord(&args, number, sizeof number);
    char* end = nullptr;
    long ms = strtol(number, &end, 10);
    if (!pattern[0] || !number[0] || *end || ms < 0) {
        host_line("/await-file needs a pattern and a time: /await-file PATTERN MS");
        return;
    }
    homePattern(pattern, s_await.path);
    s_await.on = 1;
    s_await.since = GetTickCount();
    s_await.until = s_await.since + (DWORD)ms;
}

// 1 while /await-file holds the input: its file is not there and its time
// is not over.
static int awaitHolds(DWORD now)
{
    if (!s_await.on) return 0;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(s_await.path, &found);
    if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
        host_line("await-file: %s is there after %lu ms", found.cFileName, (unsigned long)(now - s_await.since));
    } else if ((LONG)(now - s_await.until) >= 0) {
        host_line("await-file: gave up waiting for %s after %lu ms", s_await.path,
                  (unsigned long)(now - s_await.since));
    } else {
        return 1;
    }
    s_await.on = 0;
    return 0;
}

static void wordPhaseOn(const char* args)
{
    char event[16], pattern[HOST_PATH_SIZE], name[64];
    takeWord(&args, event, sizeof event);
    if (host_equalNoCase(event, "send")) {
        takeWord(&args, name, sizeof name);
        host_timingPhaseOn(HOST_PHASE_ON_SEND, "", name);
        return;
    }
    if (host_equalNoCase(event, "file")) {
        takeWord(&args, pattern, sizeof pattern);
        takeWord(&args, name, sizeof name);
        char path[HOST_PATH_SIZE];
        homePattern(pattern, path);
        host_timingPhaseOn(HOST_PHASE_ON_FILE, path, name);
        return;
    }
    host_line("/phase-on needs send NAME or file PATTERN NAME");
}

static void wordGrab(const char* args)
{
    char path[HOST_PATH_SIZE];
    takeValue(args, path, sizeof path);
    if (!path[0]) {
        host_line("/grab needs a file: /grab FILE");
        return;
    }
    if (host_grabPicture(path))
        host_line("grab: %dx%d frame written to %s", host_clientWidth(), host_clientHeight(), path);
    else
        host_line("grab: cannot write %s", path);
}

// What /idle-ratio holds against each other: ca on a frame with nothing to
// do, and the one game query such a call makes, as cl_askGame makes it.
static intptr_t idleCa()
{
    return g_host.ca(&g_host.record.gi, g_host.options.budgetMs);
}

static void bareQuery()
{
    char buffer[GV_QUERY_BUFFER_SIZE];
    buffer[0] = 0;
    g_host.record.gi.query(GV_QUERY_SERVER_ADDRESS, buffer);
}

static void wordBindKey(const char* args) { wordBind(args, 0); }
static void wordUnbind(const char* args) { wordBind(args, 1); }

static const HostWord kHostWords[] = {
    {"/idle-ratio", host_idleRatioStart}, {"/await-file", wordAwaitFile},
    {"/wait", wordWait},   {"/quit", wordQuit},         {"/set", wordSet},
    {"/bind", wordBindKey}, {"/unbind", wordUnbind},    {"/serverinfo", wordServerInfo},
    {"/echo", wordEcho},   {"/send", wordSend},         {"/event", wordEvent},
    {"/digest", wordDigest}, {"/connect", wordConnect}, {"/disconnect", wordDisconnect},
    {"/datagram", wordDatagram}, {"/query", wordQuery},     {"/present", wordPresent},
    {"/unfocus", wordUnfocus},   {"/focus", wordFocus},       {"/phase", wordPhase},
    {"/phase-on", wordPhaseOn},  {"/grab", wordGrab},
};

static void handleLine(const char* line)
{
    const char* p = skipBlanks(line);
    if (*p == '/') {
        char word[32];
        const char* args = p;
        takeWord(&args, word, sizeof word);
        for (const HostWord& w : kHostWords) {
            if (host_equalNoCase(word, w.word)) {
                w.run(args);
                return;
            }
        }
    }
    sendToModule(line);
}

// ---- start-up and frame loop ----

static int parseOptions(int argc, char** argv, HostOptions* o)
{
    o->budgetMs = 10;
    o->frameMs = 16;
    o->width = 640;
    o->height = 480;
    o->tailMs = 500;
    o->seed = 1;
    o->identity = kDefaultIdentity;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--strict") == 0) {
            o->strict = 1;
            continue;
        }
        if (strcmp(a, "--trace") == 0) {
            o->trace = 1;
            continue;
        }
        if (!v) {
            fprintf(stderr, "gvhost: unknown option or missing value: %s\n", a);
            return 0;
        }
        ++i;
        if (strcmp(a, "--dll") == 0) host_copy(o->dllPath, sizeof o->dllPath, v);
        else if (strcmp(a, "--home") == 0) host_copy(o->homeFolder, sizeof o->homeFolder, v);
        else if (strcmp(a, "--script") == 0) o->scriptPath = v;
        else if (strcmp(a, "--log") == 0) o->logPath = v;
        else if (strcmp(a, "--identity") == 0) o->identity = v;
        else if (strcmp(a, "--connect") == 0) o->connectTo = v;
        else if (strcmp(a, "--time-frames") == 0) o->timingPath = v;
        else if (strcmp(a, "--budget") == 0) o->budgetMs = atoi(v);
        else if (strcmp(a, "--frame") == 0) o->frameMs = atoi(v);
        else if (strcmp(a, "--fps") == 0) {
            o->fps = atoi(v);
            if (o->fps < 1 || o->fps > 10000) {
                fprintf(stderr, "gvhost: --fps wants frames a second from 1 to 10000\n");
                return 0;
            }
        }
        else if (strcmp(a, "--tail") == 0) o->tailMs = atoi(v);
        else if (strcmp(a, "--timeout") == 0) o->timeoutMs = atoi(v);
        else if (strcmp(a, "--seed") == 0) o->seed = (uint32_t)strtoul(v, nullptr, 0);
        else if (strcmp(a, "--picture") == 0) {
            if (strcmp(v, "textured") == 0) o->textured = 1;
            else if (strcmp(v, "bars") == 0) o->textured = 0;
            else {
                fprintf(stderr, "gvhost: --picture wants bars or textured\n");
                return 0;
            }
        }
        else if (strcmp(a, "--size") == 0) {
            if (sscanf(v, "%dx%d", &o->width, &o->height) != 2 || o->width < 1 ||
                o->height < 1 || o->width > 4096 || o->height > 4096) {
                fprintf(stderr, "gvhost: --size wants WxH, for example 640x480\n");
                return 0;
            }
        } else {
            fprintf(stderr, "gvhost: unknown option: %s\n", a);
            return 0;
        }
    }
    if (o->connectTo) {
        uint32_t address;
        uint16_t port;
        if (!host_parseAddressPort(o->connectTo, &address, &port)) {
            fprintf(stderr, "gvhost: --connect wants ADDR:PORT, for example 127.0.0.1:27960\n");
            return 0;
        }
        if (!host_isLoopback(address)) {
            fprintf(stderr, "gvhost: --connect: only loopback addresses (127.x.x.x) are allowed\n");
            return 0;
        }
    }
    if (o->frameMs < 1) o->frameMs = 1;
    if (o->tailMs < 0) o->tailMs = 0;

    char exe[HOST_PATH_SIZE];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) exe[0] = 0;
    char* slash = strrchr(exe, '\\');
    if (slash) *slash = 0;
    host_copy(o->exeFolder, sizeof o->exeFolder, exe);
    if (!o->homeFolder[0]) host_copy(o->homeFolder, sizeof o->homeFolder, o->exeFolder);
    if (!o->dllPath[0]) snprintf(o->dllPath, sizeof o->dllPath, "%s\\gvcl.dll", o->exeFolder);
    return 1;
}

static int loadModule(Host* h)
{
    h->module = LoadLibraryA(h->options.dllPath);
    if (!h->module) {
        host_line("cannot load %s (error %lu)", h->options.dllPath, GetLastError());
        return 0;
    }
    h->ca = (CaFn)(void*)GetProcAddress(h->module, "ca");
    h->cb = (CbFn)(void*)GetProcAddress(h->module, "cb");
    if (!h->ca || !h->cb) {
        host_line("%s does not export ca and cb", h->options.dllPath);
        return 0;
    }
    return 1;
}

static void showCaResult(intptr_t r)
{
    const char* text = r ? (const char*)r : "";
    if (strcmp(text, g_host.lastCaText) == 0) return;
    host_copy(g_host.lastCaText, sizeof g_host.lastCaText, text);
    if (r) host_line("ca: %s", text);
}

// A game notices moduleReplaced and switches to gvclnew.dll when it
// chooses; this one only says so, and shows the agent module coming and
// going, each once when it changes.
static void showRecordChanges()
{
    const GameInterface* gi = &g_host.record.gi;
    if (gi->moduleReplaced != g_host.shownReplaced) {
        g_host.shownReplaced = gi->moduleReplaced;
        host_line("moduleReplaced = %ld%s", (long)gi->moduleReplaced,
                  gi->moduleReplaced ? ": a new client module waits in gvclnew.dll" : "");
    }
    if (gi->agentModule != g_host.shownAgent) {
        g_host.shownAgent = gi->agentModule;
        if (gi->agentModule)
            host_line("agentModule = %08lX: the agent module is loaded", (unsigned long)gi->agentModule);
        else
            host_line("agentModule = 0: no agent module loaded");
    }
}

// --fps: waits for the next frame's start on the performance counter. The
// tick count moves in steps under Wine and Sleep ends early or late by a
// millisecond, so frames paced by them run faster or slower than asked; a
// schedule of the counter holds the rate. Sleep takes the bulk, short
// yields the last millisecond.
static void waitForFrame(int fps)
{
    static int64_t next = 0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int64_t period = frequency.QuadPart / fps;
    int64_t now = host_timingNow();
    next = next == 0 ? now + period : next + period;
    if (next <= now) {
        next = now; // late: the schedule starts again from here
        return;
    }
    const int64_t ms = (next - now) * 1000 / frequency.QuadPart;
    if (ms > 1) Sleep((DWORD)(ms - 1));
    while (host_timingNow() < next) Sleep(0);
}

int main(int argc, char** argv)
{
    Host* h = &g_host;
    if (!parseOptions(argc, argv, &h->options)) return 1;
    const HostOptions* o = &h->options;

    host_initGameState(o->homeFolder, o->exeFolder);
    fillRecord(&h->record, o->identity);
    if (o->logPath && !host_openLog(o->logPath)) {
        host_line("cannot open the console log %s", o->logPath);
        return 2;
    }
    if (o->timingPath && !host_timingStart(o->timingPath)) {
        host_line("cannot write the frame timing to %s", o->timingPath);
        return 2;
    }
    if (!loadModule(h)) return 2;
    if (!host_openWindow(o->width, o->height)) {
        host_line("cannot open a %dx%d OpenGL window", o->width, o->height);
        return 2;
    }
    if (o->textured) host_setTexturedPicture(o->seed);
    if (!host_openInput(o->scriptPath)) {
        host_line("cannot read %s", o->scriptPath ? o->scriptPath : "standard input");
        return 2;
    }
    host_line("gvhost: module %s, home %s, window %dx%d", o->dllPath, o->homeFolder,
              host_clientWidth(), host_clientHeight());
    if (o->textured) host_line("picture: textured, seed %lu", (unsigned long)o->seed);
    if (!host_netStart(o->trace) && o->connectTo) return 2;
    if (o->connectTo && !host_connect(o->connectTo)) return 2;

    DWORD started = GetTickCount();
    const int timing = host_timingOn();
    int exitCode = 0;
    char line[HOST_LINE_SIZE];
    for (;;) {
        DWORD frameStart = GetTickCount();
        if (!host_pumpMessages()) beginQuit();
        if (h->quitting && (LONG)(frameStart - h->quitAt) >= 0) break;
        if (o->timeoutMs > 0 && frameStart - started >= (DWORD)o->timeoutMs) {
            host_line("timeout after %d ms", o->timeoutMs);
            exitCode = 3;
            break;
        }

        // The picture is drawn before the module runs: a read-back inside
        // ca or cb finds it complete in the back buffer.
        host_drawPicture();
        if (!h->quitting && (LONG)(frameStart - h->waitUntil) >= 0 && !awaitHolds(frameStart)) {
            int got = host_nextLine(line);
            if (got == 1) handleLine(line);
            else if (got < 0) beginQuit();
        }
        host_pollNet(deliverPacket);
        if (timing) {
            unsigned sentBefore = h->packetsSent;
            int64_t before = host_timingNow();
            intptr_t r = h->ca(&h->record.gi, o->budgetMs);
            host_timingAdd(host_timingNow() - before);
            host_timingCallDone(h->packetsSent != sentBefore);
            showCaResult(r);
        } else {
            showCaResult(h->ca(&h->record.gi, o->budgetMs));
        }
        host_idleRatioFrame(idleCa, bareQuery);
        showRecordChanges();
        host_flushConsole();
        host_swapBuffers();
        ++h->frames;

        if (o->fps) {
            waitForFrame(o->fps);
            continue;
        }
        DWORD spent = GetTickCount() - frameStart;
        if (spent < (DWORD)o->frameMs) Sleep((DWORD)o->frameMs - spent);
    }

    host_closeWindow();
    FreeLibrary(h->module);
    host_netStop();
    host_line("exit after %u frames", h->frames);
    host_timingFinish();
    host_closeLog();
    if (exitCode == 0 && o->strict && g_flaggedPrints > 0) {
        host_line("%d prints came on another channel than %d", g_flaggedPrints, GV_PRINT_CHANNEL);
        exitCode = 4;
    }
    return exitCode;
}

/* minimal_host.c -- the smallest game that drives gvcl.dll, in plain C
 *
 * It loads the module, hands it one record with the least a game must
 * answer, sends it a few console lines and runs a fixed number of frames.
 * It checks what a game can see of the module and exits 0 only when the
 * module answered as it must; otherwise it names what went wrong, exit 1.
 *
 * Usage: minimal_host.exe [HOME [DLL]]
 *   HOME  the game's home folder (fs_homepath); the module works in HOME\gv\.
 *         Default: empty, so the module takes the current folder.
 *   DLL   the module to load (default gvcl.dll, found beside the program).
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "gvcl/game_interface.h"

typedef intptr_t(GV_CDECL* CaFn)(GameInterface* gi, int budgetMs);
typedef intptr_t(GV_CDECL* CbFn)(GameInterface* gi, int type, int length, void* data, int retries);

enum { FRAMES = 100, FRAME_MS = 16, BUDGET_MS = 10, CVAR_COUNT = 5 };

/* The module reads the four bytes behind the record to look for the optional
 * extension, so they must exist even in a game that offers none. */
static GameInterfaceWithExtension g_record;
static CbFn g_cb;
static char g_enabled[2] = "1"; /* cl_gardovar, switched through setVar */
static const char* g_cvars[CVAR_COUNT][2] = {
    {"cl_gardovar", g_enabled}, {"fs_homepath", ""}, {"name", "Player"},
    {"version", "minimal_host 1.0"}, {"rate", "25000"}};
static char g_banner[32];
static int g_prints, g_otherChannel, g_banners, g_packets, g_datagrams, g_failures;

static int GV_CDECL gameSetVar(const char* name, const char* text)
{
    printf("[game] setVar %s \"%s\"\n", name ? name : "", text ? text : "");
    if (!name || !text || strcmp(name, "set_cl_gardovar") != 0) return 0;
    g_enabled[0] = text[0] == '1' ? '1' : '0'; /* CL_RequestAuthorizationGV: none here */
    return 1;
}

/* Every buffer the module hands over holds GV_QUERY_BUFFER_SIZE bytes. */
static void answer(char* buffer, const char* text) { snprintf(buffer, GV_QUERY_BUFFER_SIZE, "%s", text); }

static intptr_t GV_CDECL gameQuery(int code, char* buffer)
{
    static int next; /* the walk of query 110 */
    int i;
    switch (code) {
    case GV_QUERY_CVAR_VALUE:
        for (i = 0; i < CVAR_COUNT; ++i)
            if (strcmp(buffer, g_cvars[i][0]) == 0) {
                answer(buffer, g_cvars[i][1]);
                return 0;
            }
        answer(buffer, "");
        return 1;
    case GV_QUERY_SERVER_ADDRESS: /* on no server */
    case GV_QUERY_FIND_CVAR:      /* nothing more found: the walk ends */
        answer(buffer, "");
        return 0;
    case GV_QUERY_FIND_BINDING: /* no key is bound */
        answer(buffer, "-1");
        return 0;
    case GV_QUERY_NEXT_CVAR: /* every name once with flags 0, then 0 and over again */
        if (next == CVAR_COUNT) {
            next = 0;
            return 0;
        }
        answer(buffer, "0");
        return (intptr_t)g_cvars[next++][0];
    case GV_QUERY_NEXT_CHANGED: /* every variable holds its default */
    case GV_QUERY_VALUE_112:
    case GV_QUERY_VALUE_113:
    case GV_QUERY_CHECK_115:
        return 0;
    default: /* 104 server info, 107 and 108 keys: this game has none */
        answer(buffer, "");
        return 1;
    }
}

static int GV_CDECL gamePrint(const char* text, int channel)
{
    ++g_prints;
    if (channel != GV_PRINT_CHANNEL) ++g_otherChannel;
    if (!text) text = "";
    if (strstr(text, g_banner)) ++g_banners;
    printf("%s%s%s\n", g_record.gi.msgPrefix, g_record.gi.msgPrefix[0] ? " " : "", text);
    return 1;
}

/* No server connection: packets and datagrams are counted and dropped. */
static int GV_CDECL gameSendPacket(int length, const void* bytes)
{
    ++g_packets;
    printf("[game] packet of %d bytes \"%.4s\"\n", length, length >= 4 ? (const char*)bytes : "");
    return 1;
}

static int GV_CDECL gameSendDatagram(const char* address, int port, int length, const void* bytes)
{
    (void)bytes;
    ++g_datagrams;
    printf("[game] datagram of %d bytes to %s:%u\n", length, address ? address : "",
           (unsigned)port & 0xFFFFu); /* only the low 16 bits carry meaning */
    return 1;
}

/* No OpenGL here: a screen of size 0 turns the read-back off. */
static intptr_t GV_CDECL gameGetValue(int code)
{
    (void)code;
    return 0;
}

static void check(int ok, const char* what)
{
    if (ok) return;
    printf("[game] FAIL: %s\n", what);
    ++g_failures;
}

static void consoleLine(const char* line)
{
    char copy[256]; /* the module copies the line; it need not outlive cb */
    printf("[game] ] %s\n", line);
    snprintf(copy, sizeof copy, "%s", line);
    check(g_cb(&g_record.gi, GV_EVENT_CONSOLE, (int)strlen(copy) + 1, copy, 0) == 0,
          "cb refused a console line");
}

int main(int argc, char** argv)
{
    const char* dll = argc > 2 ? argv[2] : "gvcl.dll";
    GameInterface* gi = &g_record.gi;
    HMODULE module = LoadLibraryA(dll);
    CaFn ca;
    intptr_t r;
    int frame, caFailed = 0, before;
    char cfg[300];
    FILE* f;

    if (argc > 1) g_cvars[1][1] = argv[1];
    snprintf(g_banner, sizeof g_banner, "(v%d.%03d ", GV_MODULE_VERSION / 1000,
             GV_MODULE_VERSION % 1000);
    ca = module ? (CaFn)(void*)GetProcAddress(module, "ca") : NULL;
    g_cb = module ? (CbFn)(void*)GetProcAddress(module, "cb") : NULL;
    if (!ca || !g_cb) {
        printf("[game] cannot load %s with its exports ca and cb (error %lu)\n", dll,
               (unsigned long)GetLastError());
        return 1;
    }
    gi->tag = GV_INTERFACE_TAG;
    snprintf(gi->gameIdentity, sizeof gi->gameIdentity, "minimal-host-player-0001");
    gi->setVar = gameSetVar;
    gi->query = gameQuery;
    gi->print = gamePrint;
    gi->sendPacket = gameSendPacket;
    gi->sendDatagram = gameSendDatagram;
    gi->getValue = gameGetValue;

    r = g_cb(gi, GV_EVENT_VERSION, 0, NULL, 0);
    printf("[game] cb %d -> %ld\n", GV_EVENT_VERSION, (long)r);
    check(r == GV_MODULE_VERSION, "the version event did not answer the header's version");

    /* The first console line starts the module, which prints its banner. */
    consoleLine("gv_Ver");
    check(gi->digestFn != NULL, "start-up installed no digest function");
    check(gi->msgPrefix[0] != 0, "start-up left the message prefix empty");
    check(strlen(gi->homeFolder) >= 3 &&
              strcmp(gi->homeFolder + strlen(gi->homeFolder) - 3, "gv\\") == 0,
          "the module folder does not end in gv\\");
    check(g_cb(gi, GV_EVENT_IS_ENABLED, 0, NULL, 0) == 1, "the module does not see cl_gardovar 1");
    snprintf(cfg, sizeof cfg, "%sgvcl.cfg", gi->homeFolder);
    remove(cfg); /* so that only this run's gv_WriteCfg can make it */

    for (frame = 0; frame < FRAMES; ++frame) {
        if (frame == 20) consoleLine("gv_WriteCfg");
        if (frame == 40) consoleLine("gv_CvarVal rate");
        r = ca(gi, BUDGET_MS);
        if (r && !caFailed++) printf("[game] ca: %s\n", (const char*)r);
        Sleep(FRAME_MS);
    }
    check(caFailed == 0, "ca returned an error text");

    /* A negative budget runs the newest event at once, paced or not. */
    before = g_banners;
    consoleLine("gv_Ver");
    check(ca(gi, -1) == 0 && g_banners == before + 1,
          "ca with a negative budget did not run the newest line");

    check(g_banners == 3, "the banner did not come at start-up and for each gv_Ver");
    check(g_otherChannel == 0, "the module printed on another channel than 65");
    check(g_packets >= 1, "gv_CvarVal sent no packet");
    f = fopen(cfg, "rb");
    check(f != NULL, "gv_WriteCfg wrote no gvcl.cfg in the module folder");
    if (f) fclose(f);

    FreeLibrary(module);
    printf("[game] %d frames, %d prints, %d banners, %d packets, %d datagrams: %s\n", FRAMES,
           g_prints, g_banners, g_packets, g_datagrams, g_failures ? "FAILED" : "ok");
    return g_failures ? 1 : 0;
}

// startup.cpp -- the one-time start-up against the game's record, and disable
//
// There is no initialisation call: the first ca, or cb with a queued type,
// runs cl_startup. It checks the record, lays out the module folder, fills
// the fields the module owns, draws the random values of the run and loads
// the configuration. Until it completes, every such call tries again.

#include <string.h>

#include "base/digest.h"
#include "base/game_query.h"
#include "base/hidden_text.h"
#include "base/record_array.h"
#include "base/text.h"
#include "checks/checks.h"
#include "console/console.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/modules.h"
#include "platform/platform.h"
#include "screenshot/capture.h"

static void lookUpCheckProcedures()
{
    void** procs = g_checks.checkProcs;
    void* library = plat_loadLibrary(GV_HIDDEN("kernel32.dll"));
    if (!library) return;
    procs[PLAT_PROC_SNAPSHOT] = plat_findProc(library, GV_HIDDEN("CreateToolhelp32Snapshot"));
    procs[PLAT_PROC_PROCESS_FIRST] = plat_findProc(library, GV_HIDDEN("Process32First"));
    procs[PLAT_PROC_PROCESS_NEXT] = plat_findProc(library, GV_HIDDEN("Process32Next"));
    procs[PLAT_PROC_MODULE_FIRST] = plat_findProc(library, GV_HIDDEN("Module32First"));
    procs[PLAT_PROC_MODULE_NEXT] = plat_findProc(library, GV_HIDDEN("Module32Next"));
    procs[PLAT_PROC_OPEN_PROCESS] = plat_findProc(library, GV_HIDDEN("OpenProcess"));
    // The library stays loaded in the game's process, so the addresses stay
    // valid without holding a reference of our own.
    plat_freeLibrary(library);
}

static void checkExtension(GameInterface* gi)
{
    FrameState& f = g_state.frame;
    if (f.extChecked) return;
    f.extChecked = 1;
    // The optional block lies directly behind the record.
    GameInterfaceExtension*& ext = g_module.ext;
    ext = reinterpret_cast<GameInterfaceExtension*>(reinterpret_cast<char*>(gi) + sizeof(GameInterface));
    if (ext->extTag != GV_EXTENSION_TAG) {
        ext = nullptr;
        // The notice is the module's own text, revealed at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        cl_print(gi, GV_HIDDEN("GV Notice: game extension missing %s").c_str(), "(A)");
#pragma GCC diagnostic pop
    }
}

void cl_initHomeFolder(GameInterface* gi)
{
    if (!gi->query) return;
    char* home = gi->homeFolder;
    const int capacity = sizeof gi->homeFolder;
    QueryBuffer answer;
    cl_askGame(gi, GV_QUERY_CVAR_VALUE, "fs_homepath", answer, 0);
    cl_copyText(home, answer, capacity);
    if (!home[0]) plat_currentDirectory(home, 256);
    size_t n = strlen(home);
    if (n > 0 && home[n - 1] != '\\') cl_appendText(home, "\\", capacity);
    cl_appendText(home, "gv\\", capacity);
}

static void layOutFolder(GameInterface* gi)
{
    char* folder = g_output.moduleFolder;
    cl_copyText(folder, gi->homeFolder, MODULE_FOLDER_SIZE);
    size_t n = strlen(folder);
    if (n > 0 && folder[n - 1] == '\\') {
        folder[n - 1] = 0;
        plat_createFolder(folder);
        folder[n - 1] = '\\';
    }
    plat_createFolder(cl_path("scrnshot"));
    static const char* const kStaleLogs[] = {"gvclev.log", "gvclpkt.log", "gvagpkt.log", "gvclsend.log"};
    for (const char* name : kStaleLogs) plat_deleteFile(cl_path(name));
}

// The built-in pairs: name, blank, value in double quotes, the next name
// following the closing quote directly.
static void fillWatchedList()
{
    auto pairs = GV_HIDDEN("r_fullbright \"0\"r_showtris \"0\"r_lightmap \"0\"r_drawworld \"1\""
                           "cl_freelook \"1\"gl_clear \"0\"");
    const char* p = pairs.c_str();
    while (*p) {
        const char* blank = strchr(p, ' ');
        if (!blank || blank[1] != '"') break;
        const char* value = blank + 2;
        const char* close = strchr(value, '"');
        if (!close) break;
        WatchedCvar w;
        memset(&w, 0, sizeof w);
        size_t nameLength = static_cast<size_t>(blank - p);
        size_t valueLength = static_cast<size_t>(close - value);
        memcpy(w.name, p, nameLength < 31 ? nameLength : 31);
        memcpy(w.value, value, valueLength < 31 ? valueLength : 31);
        ra_append(&g_rules.watched, &w);
        p = close + 1;
    }
}

// One capture of the player's kind builds the tables every later capture
// uses; its picture is not wanted, so the first tick frees the slot.
static void prepareCapture(GameInterface* gi)
{
    ScreenshotSlot* first = &g_screenshots.slots[0];
    const uint32_t now = plat_tickCount();
    first->requestText[0] = 0;
    first->startTick = now;
    first->stage = STAGE_CAPTURE;
    g_screenshots.preparing = 1;
    cl_captureScreen(gi, first, now);
    g_screenshots.preparing = 0;
    first->stage = STAGE_FINISHED;
}

static void reservePatternRoom()
{
    RecordArray& patterns = g_checks.patterns;
    patterns.growth = 1024;
    char empty[64] = {0};
    ra_append(&patterns, empty);
    patterns.count = 0;
}

int cl_startup(GameInterface* gi)
{
    FrameState& f = g_state.frame;
    if (f.started) return 1;
    // Asked again from inside one of the game's callbacks that start-up
    // runs: the event waits in the queue until start-up is done.
    if (f.startingUp) return 1;
    if (!gi) return 0;
    if (gi->tag != GV_INTERFACE_TAG) {
        cl_print(gi, "%s", GV_HIDDEN("GV ERROR: the game passed an unknown interface record").c_str());
        return 0;
    }
    // The caller's guard clears the flag when a fault ends start-up early.
    f.startingUp = 1;
    plat_systemInfo(&g_checks.system);
    lookUpCheckProcedures();
    // The server may ask for a check's finding before the check first ran.
    cl_registerCheckFindings();
    checkExtension(gi);
    plat_srand(plat_tickCount());
    cl_initHomeFolder(gi);
    layOutFolder(gi);
    gi->digestFn = cl_digestText;

    QueryBuffer enabled;
    cl_askGame(gi, GV_QUERY_CVAR_VALUE, "cl_gardovar", enabled, 0);
    if (enabled[0] == '1') g_module.enabled = 1;
    cl_loadStartupConfig(gi);
    // The key of the first master request; each later request draws its own.
    cl_makeMasterKey(g_link.masterKey);
    prepareCapture(gi);
    cl_makeClientTag();
    g_link.masterPosition = plat_rand() % 4;
    cl_backgroundTick(gi);
    fillWatchedList();
    reservePatternRoom();
    f.startingUp = 0;
    f.started = 1;
    cl_loadAgent(gi, 1);
    cl_printVersion(gi);
    return 1;
}


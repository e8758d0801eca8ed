// main_state.cpp -- start values of the module-wide state, and its release
//
// The state is set when the library is loaded and released when it unloads;
// nothing is written or sent at unload.

#include "frame/main_state.h"

#include <stdlib.h>
#include <string.h>

#include "screenshot/capture.h"

MainState g_state;

void cl_initState()
{
    memset(&g_state, 0, sizeof g_state);
    FrameState& f = g_state.frame;
    f.phase = -1;
    ra_create(&f.findings, sizeof(FindingEntry));
    ra_create(&f.patterns, 64);
    ra_create(&f.watched, sizeof(WatchedCvar));
    cl_initLink(&g_state.link);
    cl_initRules(&g_state.rules);
    cl_initConsole(&g_state.console);
    cl_initRegNames(&g_state.regNames);
    g_state.shotOptions = ScreenshotOptions{640, 480, 50, 50, 1};
}

void cl_releaseState()
{
    FrameState& f = g_state.frame;
    for (int i = 0; i < f.queue.count; ++i) {
        free(f.queue.events[i].data);
        f.queue.events[i].data = nullptr;
    }
    f.queue.count = 0;
    ra_destroy(&f.findings);
    ra_destroy(&f.patterns);
    ra_destroy(&f.watched);
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) cl_releaseSlotCapture(&g_state.screenshots.slots[i]);
    cl_releaseRegNames(&g_state.regNames);
    cl_releaseRules(&g_state.rules);
}

namespace {
// Ties the state to the life of the loaded library.
struct ModuleLifetime {
    ModuleLifetime() { cl_initState(); }
    ~ModuleLifetime() { cl_releaseState(); }
} s_lifetime;
} // namespace

// main_state.cpp -- the module-wide state, its start values and its release
//
// The state is set when the library is loaded and released when it unloads;
// nothing is written or sent at unload.

#include "frame/main_state.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

#include "screenshot/capture.h"

MainState g_state;

// Each subsystem reaches its own record by its own name.
ModuleStatus& g_module = g_state.module;
OutputState& g_output = g_state.output;
IdentityState& g_identity = g_state.identity;
LinkState& g_link = g_state.link;
MasterState& g_masters = g_state.masters;
ModuleState& g_modules = g_state.modules;
RuleState& g_rules = g_state.rules;
ConsoleSettings& g_console = g_state.console;
RegNameState& g_regNames = g_state.regNames;
ScreenshotState& g_screenshots = g_state.screenshots;
ChecksState& g_checks = g_state.checks;

void cl_initState()
{
    memset(&g_state, 0, sizeof g_state);
    g_state.frame.phase = -1;
    cl_initLink(&g_state.link);
    cl_initMasters(&g_state.masters);
    cl_initModules(&g_state.modules);
    cl_initRules(&g_state.rules);
    cl_initConsole(&g_state.console);
    cl_initRegNames(&g_state.regNames);
    cl_initChecks(&g_state.checks);
    g_state.screenshots.options = ScreenshotOptions{640, 480, 50, 50, 1};
}

void cl_releaseState()
{
    FrameState& f = g_state.frame;
    for (int i = 0; i < f.queue.count; ++i) {
        plat_free(f.queue.events[i].data);
        f.queue.events[i].data = nullptr;
    }
    f.queue.count = 0;
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) cl_releaseSlotCapture(&g_state.screenshots.slots[i]);
    cl_releaseSpareCapture();
    cl_releaseRegNames(&g_state.regNames);
    cl_releaseRules(&g_state.rules);
    cl_releaseChecks(&g_state.checks);
    cl_releaseMasters(&g_state.masters);
    cl_releaseModules(&g_state.modules);
}

namespace {
// Ties the state to the life of the loaded library.
struct ModuleLifetime {
    ModuleLifetime() { cl_initState(); }
    ~ModuleLifetime() { cl_releaseState(); }
} s_lifetime;
} // namespace

// config_fuzz.cpp -- configuration files as start-up finds them
//
// The input is gvcl.cfg, in place before start-up loads it, so its lines run
// through the dispatcher at depth 1: settings, gv_Load of further files
// (the file itself included, up to the nesting limit), gv_WriteCfg,
// gv_RegName*, gv_LogAddr and the rest. The name resolver fails every look-up.
// Then the default configuration is written and loaded again.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "fuzz_game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768) return 0;
    GameInterface* gi = fuzz::prepare();
    fuzz::writeHostFile(fuzz::moduleFile("gvcl.cfg"), data, size);
    if (!cl_startup(gi)) abort();
    cl_writeConfig(gi, "");
    cl_loadConfig(gi, "gvcl.cfg", 0, 1);
    return 0;
}

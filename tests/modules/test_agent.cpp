// test_agent.cpp -- agent modules for the update tests, one build per version
//
// A real agent's inner working is the service's own; these answer what the
// client relies on and make every call visible: each call of `a` appends a
// line "<version> <operation> <argument>" to agentops.txt in the module
// folder (the GameInterface's homeFolder), so a session can tell which
// operations reached the agent, in which order, and that 78 never does.
// Operation 81 and 79 lines say whether a list came. Two operations misbehave
// on purpose: kRefuseOp answers with an error text, kFaultOp writes through
// a null pointer.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "gvcl/game_interface.h"

#ifndef GV_TEST_AGENT_VERSION
#error GV_TEST_AGENT_VERSION names the version the agent answers with
#endif

namespace {

enum {
    kVersionOp = 77,
    kStartOp = 1,
    kPatternsOp = 79,
    kCheckListOp = 81,
    kRefuseOp = 65,
    kFaultOp = 66,
    ARGUMENT_SHOWN = 200,
};

const char kRefusal[] = "test agent refuses operation 65";

// Operations whose argument is a text (every one a payload N brings).
int argumentIsText(int op)
{
    return op != kVersionOp && op != kStartOp && op != kPatternsOp && op != kCheckListOp;
}

void record(GameInterface* gi, int op, intptr_t argument)
{
    if (!gi) return;
    char path[sizeof gi->homeFolder + 16];
    snprintf(path, sizeof path, "%.*sagentops.txt", static_cast<int>(strnlen(gi->homeFolder, sizeof gi->homeFolder)),
             gi->homeFolder);
    FILE* f = fopen(path, "ab");
    if (!f) return;
    if (argumentIsText(op))
        fprintf(f, "%d %d \"%.*s\"\r\n", GV_TEST_AGENT_VERSION, op, ARGUMENT_SHOWN,
                argument ? reinterpret_cast<const char*>(argument) : "");
    else
        fprintf(f, "%d %d %s\r\n", GV_TEST_AGENT_VERSION, op, argument ? "list" : "none");
    fclose(f);
}

} // namespace

extern "C" intptr_t GV_CDECL a(GameInterface* gi, int op, int zero, intptr_t argument)
{
    record(gi, op, argument);
    switch (op) {
    case kVersionOp:
    case kStartOp:
        return GV_TEST_AGENT_VERSION;
    case kRefuseOp:
        return reinterpret_cast<intptr_t>(kRefusal);
    case kFaultOp: {
        volatile int* nowhere = nullptr;
        *nowhere = zero;
        return 0;
    }
    default:
        return 0;
    }
}

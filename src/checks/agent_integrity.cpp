// agent_integrity.cpp -- the agent module must be in working order
//
// The module keeps the agent's library handle in the game's record, where
// anyone in the process can change it. A handle that is set has to lead to a
// loaded library with the agent's entry 'a'; anything else means the agent
// was swapped or unloaded behind the module's back.

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

void cl_checkAgent(GameInterface* gi)
{
    RecordArray* table = &g_checks.findings;
    ft_record(table, kFindingAgent, 0);
    if (!gi || !gi->agentModule) return;
    void* library = reinterpret_cast<void*>(gi->agentModule);
    if (!plat_findProc(library, "a")) ft_record(table, kFindingAgent, kAgentNoEntry);
}

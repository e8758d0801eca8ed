// work_budget.cpp -- the time one ca call may spend on work cut into slices

#include "base/work_budget.h"

#include "platform/platform.h"

// Until a ca starts it (tests that drive a stage directly) the budget has
// no time left: each stage does its one first slice per call.
WorkBudget g_work = {0, 0};

void cl_workStart(WorkBudget* budget, uint32_t limitMicros)
{
    budget->start = plat_microCount();
    budget->limit = limitMicros;
}

uint32_t cl_workSpent(const WorkBudget* budget)
{
    const uint64_t now = plat_microCount();
    if (now <= budget->start) return 0;
    const uint64_t spent = now - budget->start;
    return spent > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(spent);
}

int cl_workLeft(const WorkBudget* budget)
{
    return cl_workSpent(budget) < budget->limit ? 1 : 0;
}

void cl_workCharge(WorkBudget* budget, uint32_t micros)
{
    budget->limit = budget->limit > micros ? budget->limit - micros : 0;
}

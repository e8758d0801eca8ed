// work_budget.h -- the time one ca call may spend on work cut into slices
//
// A frame of a game at 240 Hz lasts 4.2 ms; the module keeps to a fraction
// of it. A ca starts the frame's budget when the frame first has such work
// (an idle frame reads no clock); a stage that cuts its work into
// slices (screenshot stages, finishing transfers, signature scans, long
// listings) does one slice, then more while the budget has time left, so a
// fast machine finishes sooner and a slow one never stalls a frame. The
// first slice of each stage always runs: work moves on in every call.
#pragma once

#include <stdint.h>

// The work budget of one ca call, in microseconds.
constexpr uint32_t kWorkBudgetMicros = 500;

struct WorkBudget {
    uint64_t start;  // plat_microCount at the start
    uint32_t limit;  // microseconds
};

// The budget of the ca call under way; ca starts it on demand, stages read it.
extern WorkBudget g_work;

void cl_workStart(WorkBudget* budget, uint32_t limitMicros);
// Microseconds spent since the start (saturated to 32 bits).
uint32_t cl_workSpent(const WorkBudget* budget);
// 1 while less than the limit was spent.
int cl_workLeft(const WorkBudget* budget);
// Work the call will do later that no slice cuts (the log's append at the
// end of the frame): the stages get that much less of the budget.
void cl_workCharge(WorkBudget* budget, uint32_t micros);

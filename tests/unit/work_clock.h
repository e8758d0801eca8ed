// work_clock.h -- a ca's work budget for stages that a test drives itself
//
// The microsecond clock moves on by a fixed step at every reading, so the
// number of slices a budget allows is known: with a step above the budget
// a stage does its one first slice per call, with a step of 1 it does
// hundreds. Without one of these a stage runs as from cb: one slice.
#pragma once

#include <stdint.h>

#include "base/work_budget.h"
#include "platform/host/host_seams.h"

struct SteppedBudget {
    explicit SteppedBudget(uint32_t step)
    {
        host_setMicroClock(1000, step);
        cl_workStart(&g_work, kWorkBudgetMicros);
    }
    ~SteppedBudget()
    {
        g_work.limit = 0;
        host_useRealMicroClock();
    }
    // A fresh budget, as the next ca starts it.
    void nextCa() { cl_workStart(&g_work, kWorkBudgetMicros); }
};

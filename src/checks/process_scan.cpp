// process_scan.cpp -- other running processes compared with the pattern list
//
// Listing the processes of the system can take long enough to spoil a
// frame, so it runs once, on a thread of its own, which touches nothing but
// the job below and says it is done through the job's state. The game thread
// waits for that, then compares a few processes per tick with the process
// entries of the pattern list and reports every matching entry once per
// server.

#include <atomic>

#include <string.h>

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum { kProcessMax = 512, kProcessesPerTick = 8 };

// Lives outside the module-wide state so that nothing the game thread does
// to that state can reach the thread's data while it runs.
struct ProcessListJob {
    std::atomic<int> state;
    void* procs[PLAT_CHECK_PROC_COUNT];
    int count;
    PlatProcess list[kProcessMax];
};

ProcessListJob s_job;

void listProcesses(void*)
{
    s_job.count = plat_listProcesses(s_job.procs, s_job.list, kProcessMax);
}

void gatherProcesses(void*)
{
    cl_runListJob(listProcesses, &s_job.state, &s_job.count);
}

// 1 while the list can be compared; starts the thread when there is none.
int listReady(ProcessScanState& ps)
{
    switch (ps.phase) {
    case PROCESS_SCAN_START:
        // A thread of an earlier load still at work will hand over its list.
        if (s_job.state.load(std::memory_order_acquire) != LIST_RUNNING) {
            memcpy(s_job.procs, g_checks.checkProcs, sizeof s_job.procs);
            s_job.count = 0;
            s_job.state.store(LIST_RUNNING, std::memory_order_release);
            if (!plat_startThread(gatherProcesses, nullptr)) {
                s_job.state.store(LIST_IDLE, std::memory_order_release);
                ps.phase = PROCESS_SCAN_OFF;
                return 0;
            }
        }
        ps.phase = PROCESS_SCAN_WAITING;
        return 0;
    case PROCESS_SCAN_WAITING:
        switch (s_job.state.load(std::memory_order_acquire)) {
        case LIST_READY:
            ps.phase = PROCESS_SCAN_COMPARING;
            return 1;
        case LIST_FAULTED:
            // The tick stops the check and tells the player.
            ps.phase = PROCESS_SCAN_FAULTED;
            return 0;
        default:
            return 0;
        }
    case PROCESS_SCAN_COMPARING:
        return 1;
    default:
        return 0;
    }
}

typedef int (*ProcessMatchFn)(const PlatProcess& process, const char* entry);

int nameEquals(const PlatProcess& process, const char* entry)
{
    return cl_equalsNoCase(process.name, entry);
}

int pathContains(const PlatProcess& process, const char* entry)
{
    const char* where = process.path[0] ? process.path : process.name;
    return cl_findNoCase(where, entry, 0) != nullptr;
}

void scanProcesses(GameInterface* gi, ProcessMatchFn matches)
{
    ProcessScanState& ps = g_checks.process;
    RecordArray* table = &g_checks.findings;
    ft_record(table, kFindingProcess, 0);
    if (!listReady(ps)) return;
    const int count = g_checks.patterns.count;
    if (count < ps.to) {
        // The list was emptied and filled again: every entry is new.
        ps.from = ps.to = ps.cursor = 0;
    }
    if (ps.cursor >= s_job.count || ps.to == 0) {
        if (count == ps.to) return;
        ps.from = ps.to;
        ps.to = count;
        ps.cursor = 0;
    }
    const uint32_t self = g_checks.system.processId;
    int end = ps.cursor + kProcessesPerTick;
    if (end > s_job.count) end = s_job.count;
    char entry[kPatternRecordSize];
    for (; ps.cursor < end; ++ps.cursor) {
        const PlatProcess& process = s_job.list[ps.cursor];
        if (process.pid == self) continue;
        for (int i = ps.from; i < ps.to; ++i) {
            if (!cl_patternEntry(i, entry) || entry[0] == kSignatureMarker) continue;
            if (!matches(process, entry)) continue;
            ft_record(table, kFindingProcess, i + 1);
            // Out of budget: this process is compared again on the next
            // tick, and what it already reported is not sent twice.
            if (!cl_sendFindingReport(gi, kFindingProcess, i + 1)) return;
        }
    }
}

} // namespace

void cl_scanProcessNames(GameInterface* gi)
{
    scanProcesses(gi, nameEquals);
}

void cl_scanProcessPaths(GameInterface* gi)
{
    scanProcesses(gi, pathContains);
}

void cl_runListJob(PlatGuardedFn list, std::atomic<int>* state, int* count)
{
    if (plat_guard(list, nullptr)) {
        state->store(LIST_READY, std::memory_order_release);
        return;
    }
    *count = 0;
    state->store(LIST_FAULTED, std::memory_order_release);
}

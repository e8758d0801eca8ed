// frame_timing.cpp -- gvhost's --time-frames mode: what each call of ca costs the game
//
// The frame loop reads the performance counter around every ca and hands
// the difference here; nothing is printed or sorted while the game runs, so
// the measurement adds two counter reads and one store to a frame. At exit
// the durations are summed up for the whole run, for each phase that the
// /phase word opened, and for the first call (the module's start-up) alone.
// Each phase's span, the time from its opening to the next one's (or to the
// end of the last call), is written too: with /phase before a command and
// /phase-on file for its result, the span is the time the work took.

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "host.h"

namespace {

enum {
    // Room for 70 minutes of 16 ms frames before the array has to grow; it
    // grows outside the timed span, so even then no call is measured longer.
    TIMING_RESERVED = 1 << 18,
    TIMING_PHASE_MAX = 64,
    TIMING_NAME_SIZE = 48
};

struct TimingPhase {
    char name[TIMING_NAME_SIZE];
    size_t first; // index of its first call
    int64_t opened; // the performance counter when it opened
};

struct PendingPhase {
    int event; // HOST_PHASE_ON_*, 0 when none waits
    char path[HOST_PATH_SIZE];
    char name[TIMING_NAME_SIZE];
};

struct FrameTiming {
    FILE* out;
    PendingPhase pending;
    char path[HOST_PATH_SIZE];
    double msPerTick;
    int64_t lastCallEnd; // the performance counter after the last timed call
    std::vector<int64_t> ticks;
    TimingPhase phases[TIMING_PHASE_MAX];
    int phaseCount;
};

FrameTiming s_timing;

struct TimingFigures {
    size_t calls;
    double median, p99, p999, worst;
    size_t over1, over4; // calls longer than 1 ms, than 4 ms
};

// Nearest rank: the smallest duration that at least permille of the calls
// do not exceed, so every figure is one call's real duration.
double rankOf(const std::vector<int64_t>& sorted, size_t permille)
{
    size_t rank = (sorted.size() * permille + 999) / 1000;
    if (rank < 1) rank = 1;
    return (double)sorted[rank - 1];
}

// Calls of the sorted durations longer than ms.
size_t countAbove(const std::vector<int64_t>& sorted, double ms)
{
    size_t n = 0;
    for (size_t i = sorted.size(); i > 0 && (double)sorted[i - 1] * s_timing.msPerTick > ms; --i) ++n;
    return n;
}

TimingFigures figuresOf(size_t first, size_t end, std::vector<int64_t>* scratch)
{
    TimingFigures f = {end - first, 0, 0, 0, 0, 0, 0};
    if (f.calls == 0) return f;
    scratch->assign(s_timing.ticks.begin() + (ptrdiff_t)first, s_timing.ticks.begin() + (ptrdiff_t)end);
    std::sort(scratch->begin(), scratch->end());
    f.median = rankOf(*scratch, 500) * s_timing.msPerTick;
    f.p99 = rankOf(*scratch, 990) * s_timing.msPerTick;
    f.p999 = rankOf(*scratch, 999) * s_timing.msPerTick;
    f.worst = (double)scratch->back() * s_timing.msPerTick;
    f.over1 = countAbove(*scratch, 1.0);
    f.over4 = countAbove(*scratch, 4.0);
    return f;
}

void report(const char* what, const char* name, const TimingFigures& f)
{
    fprintf(s_timing.out, "%-6s %-28s %8lu %9.3f %9.3f %9.3f %9.3f %6lu %6lu\n", what, name,
            (unsigned long)f.calls, f.median, f.p99, f.p999, f.worst, (unsigned long)f.over1,
            (unsigned long)f.over4);
    if (f.calls == 0)
        host_line("ca timing: %s: no calls", name);
    else
        host_line("ca timing: %s: %lu call(s), median %.3f ms, 99th percentile %.3f ms, 99.9th %.3f ms, "
                  "worst %.3f ms; %lu above 1 ms, %lu above 4 ms",
                  name, (unsigned long)f.calls, f.median, f.p99, f.p999, f.worst, (unsigned long)f.over1,
                  (unsigned long)f.over4);
}

} // namespace

int host_timingStart(const char* path)
{
    FrameTiming& t = s_timing;
    // Opened now: a path that cannot be written fails the start, not the end
    // of a long run.
    t.out = fopen(path, "wb");
    if (!t.out) return 0;
    host_copy(t.path, sizeof t.path, path);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    t.msPerTick = 1000.0 / (double)frequency.QuadPart;
    t.ticks.reserve(TIMING_RESERVED);
    t.phaseCount = 0;
    return 1;
}

int host_timingOn()
{
    return s_timing.out != nullptr;
}

int64_t host_timingNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void host_timingAdd(int64_t ticks)
{
    s_timing.ticks.push_back(ticks);
}

namespace {

// Phase name from call first on; 0 (with a host line) when none can open.
int openPhase(const char* name, size_t first)
{
    FrameTiming& t = s_timing;
    if (!t.out) {
        host_line("/phase %s: frames are not timed (no --time-frames)", name);
        return 0;
    }
    if (!name[0]) {
        host_line("/phase needs a name: /phase NAME");
        return 0;
    }
    if (t.phaseCount == TIMING_PHASE_MAX) {
        host_line("/phase %s: already %d phases; the calls stay in the last one", name, TIMING_PHASE_MAX);
        return 0;
    }
    TimingPhase& p = t.phases[t.phaseCount++];
    host_copy(p.name, sizeof p.name, name);
    p.first = first;
    p.opened = host_timingNow();
    return 1;
}

} // namespace

void host_timingPhase(const char* name)
{
    // A phase named by hand ends any wait for one that an event would open.
    s_timing.pending.event = 0;
    openPhase(name, s_timing.ticks.size());
}

void host_timingPhaseOn(int event, const char* path, const char* name)
{
    FrameTiming& t = s_timing;
    if (!t.out) {
        host_line("/phase-on %s: frames are not timed (no --time-frames)", name);
        return;
    }
    if (!name[0]) {
        host_line("/phase-on needs a phase name");
        return;
    }
    t.pending.event = event;
    host_copy(t.pending.path, sizeof t.pending.path, path);
    host_copy(t.pending.name, sizeof t.pending.name, name);
}

void host_timingCallDone(int sentPacket)
{
    FrameTiming& t = s_timing;
    t.lastCallEnd = host_timingNow();
    if (!t.pending.event || t.ticks.empty()) return;
    int happened = 0;
    if (t.pending.event == HOST_PHASE_ON_SEND) {
        happened = sentPacket;
    } else {
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA(t.pending.path, &found);
        if (h != INVALID_HANDLE_VALUE) {
            happened = 1;
            FindClose(h);
        }
    }
    if (!happened) return;
    t.pending.event = 0;
    // The call that did it is the phase's first.
    if (openPhase(t.pending.name, t.ticks.size() - 1))
        host_line("phase %s: begins with call %lu", t.pending.name, (unsigned long)t.ticks.size());
}

void host_timingFinish()
{
    FrameTiming& t = s_timing;
    if (!t.out) return;
    std::vector<int64_t> scratch;
    scratch.reserve(t.ticks.size());
    fprintf(t.out, "# gvhost --time-frames: ca durations in ms, by QueryPerformanceCounter\n");
    fprintf(t.out, "# %-4s %-28s %8s %9s %9s %9s %9s %6s %6s\n", "what", "name", "calls", "median", "p99",
            "p99.9", "worst", ">1ms", ">4ms");
    report("first", "start-up", figuresOf(0, t.ticks.size() < 1 ? 0 : 1, &scratch));
    report("run", "run", figuresOf(0, t.ticks.size(), &scratch));
    for (int i = 0; i < t.phaseCount; ++i) {
        size_t end = i + 1 < t.phaseCount ? t.phases[i + 1].first : t.ticks.size();
        report("phase", t.phases[i].name, figuresOf(t.phases[i].first, end, &scratch));
    }
    for (int i = 0; i < t.phaseCount; ++i) {
        int64_t closed = i + 1 < t.phaseCount ? t.phases[i + 1].opened : t.lastCallEnd;
        double ms = (double)(closed - t.phases[i].opened) * t.msPerTick;
        if (ms < 0) ms = 0; // a phase opened after the last call
        fprintf(t.out, "span   %-28s %9.1f\n", t.phases[i].name, ms);
        host_line("ca timing: %s: %.1f ms from its opening to the next phase", t.phases[i].name, ms);
    }
    if (fclose(t.out) != 0) host_line("ca timing: writing %s failed", t.path);
    t.out = nullptr;
}

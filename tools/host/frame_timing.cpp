// frame_timing.cpp -- gvhost's --time-frames mode: what each call of ca costs the game
//
// The frame loop reads the performance counter around every ca and hands
// the difference here; nothing is printed or sorted while the game runs, so
// the measurement adds two counter reads and one store to a frame. At exit
// the durations are summed up for the whole run, for each phase that the
// /phase word opened, and for the first call (the module's start-up) alone.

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
};

struct FrameTiming {
    FILE* out;
    char path[HOST_PATH_SIZE];
    double msPerTick;
    std::vector<int64_t> ticks;
    TimingPhase phases[TIMING_PHASE_MAX];
    int phaseCount;
};

FrameTiming s_timing;

struct TimingFigures {
    size_t calls;
    double median, p99, worst;
};

// Nearest rank: the smallest duration that at least percent of the calls
// do not exceed, so every figure is one call's real duration.
double rankOf(const std::vector<int64_t>& sorted, size_t percent)
{
    size_t rank = (sorted.size() * percent + 99) / 100;
    if (rank < 1) rank = 1;
    return (double)sorted[rank - 1];
}

TimingFigures figuresOf(size_t first, size_t end, std::vector<int64_t>* scratch)
{
    TimingFigures f = {end - first, 0, 0, 0};
    if (f.calls == 0) return f;
    scratch->assign(s_timing.ticks.begin() + (ptrdiff_t)first, s_timing.ticks.begin() + (ptrdiff_t)end);
    std::sort(scratch->begin(), scratch->end());
    f.median = rankOf(*scratch, 50) * s_timing.msPerTick;
    f.p99 = rankOf(*scratch, 99) * s_timing.msPerTick;
    f.worst = (double)scratch->back() * s_timing.msPerTick;
    return f;
}

void report(const char* what, const char* name, const TimingFigures& f)
{
    fprintf(s_timing.out, "%-6s %-20s %8lu %9.3f %9.3f %9.3f\n", what, name, (unsigned long)f.calls,
            f.median, f.p99, f.worst);
    if (f.calls == 0)
        host_line("ca timing: %s: no calls", name);
    else
        host_line("ca timing: %s: %lu call(s), median %.3f ms, 99th percentile %.3f ms, worst %.3f ms",
                  name, (unsigned long)f.calls, f.median, f.p99, f.worst);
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

void host_timingPhase(const char* name)
{
    FrameTiming& t = s_timing;
    if (!t.out) {
        host_line("/phase %s: frames are not timed (no --time-frames)", name);
        return;
    }
    if (!name[0]) {
        host_line("/phase needs a name: /phase NAME");
        return;
    }
    if (t.phaseCount == TIMING_PHASE_MAX) {
        host_line("/phase %s: already %d phases; the calls stay in the last one", name, TIMING_PHASE_MAX);
        return;
    }
    TimingPhase& p = t.phases[t.phaseCount++];
    host_copy(p.name, sizeof p.name, name);
    p.first = t.ticks.size();
}

void host_timingFinish()
{
    FrameTiming& t = s_timing;
    if (!t.out) return;
    std::vector<int64_t> scratch;
    scratch.reserve(t.ticks.size());
    fprintf(t.out, "# gvhost --time-frames: ca durations in ms, by QueryPerformanceCounter\n");
    fprintf(t.out, "# %-4s %-20s %8s %9s %9s %9s\n", "what", "name", "calls", "median", "p99", "worst");
    report("first", "start-up", figuresOf(0, t.ticks.size() < 1 ? 0 : 1, &scratch));
    report("run", "run", figuresOf(0, t.ticks.size(), &scratch));
    for (int i = 0; i < t.phaseCount; ++i) {
        size_t end = i + 1 < t.phaseCount ? t.phases[i + 1].first : t.ticks.size();
        report("phase", t.phases[i].name, figuresOf(t.phases[i].first, end, &scratch));
    }
    if (fclose(t.out) != 0) host_line("ca timing: writing %s failed", t.path);
    t.out = nullptr;
}

// idle_ratio.cpp -- gvhost's /idle-ratio: an idle ca against the bare game query
//
// On a frame with nothing to do the module's own work is little more than
// one call of the game's query callback (the server address it compares).
// So the floor of an idle ca is a bare loop of that same query, and the
// ratio of the two says what the module adds around it. Both are timed
// here in the same frames, interleaved: every round times a batch of idle
// ca calls and a batch of bare queries, in an order drawn for the round, so
// a machine that gets busier slows both alike. One call lasts a tenth of a
// microsecond or so, below what one reading of the counter resolves, hence
// the batches. A batch in which the module ran a paced pass (or anything
// that made ca answer) is a slow one; the medians leave it out.

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "host.h"

namespace {

enum { IDLE_BATCH = 1000, IDLE_ROUNDS_MAX = 100000 };

struct IdleRatio {
    int roundsLeft;
    int rounds;
    int answered; // ca calls that returned a text: not idle
    uint32_t order; // the generator that draws which batch goes first
    std::vector<double> ca, bare; // ns a call, one entry a batch
};

IdleRatio s_idle;

double nsPerCall(int64_t ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)ticks * 1e9 / (double)frequency.QuadPart / IDLE_BATCH;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report()
{
    IdleRatio& r = s_idle;
    const double ca = median(r.ca), bare = median(r.bare);
    host_line("idle ratio: %d rounds of %d calls each: idle ca median %.1f ns a call (worst batch %.1f), "
              "bare query median %.1f ns a call (worst batch %.1f); ratio %.2f%s",
              r.rounds, IDLE_BATCH, ca, *std::max_element(r.ca.begin(), r.ca.end()), bare,
              *std::max_element(r.bare.begin(), r.bare.end()), bare > 0 ? ca / bare : 0.0,
              r.answered ? " (some ca calls answered a text: not all were idle)" : "");
}

} // namespace

void host_idleRatioStart(const char* args)
{
    long rounds = strtol(args, nullptr, 10);
    if (rounds < 1 || rounds > IDLE_ROUNDS_MAX) {
        host_line("/idle-ratio needs a number of rounds from 1 to %d", IDLE_ROUNDS_MAX);
        return;
    }
    IdleRatio& r = s_idle;
    r.roundsLeft = r.rounds = (int)rounds;
    r.answered = 0;
    r.order = 1;
    r.ca.clear();
    r.bare.clear();
    r.ca.reserve((size_t)rounds);
    r.bare.reserve((size_t)rounds);
    host_line("idle ratio: %ld rounds, one a frame", rounds);
}

void host_idleRatioFrame(HostIdleCa idleCa, HostBareQuery bareQuery)
{
    IdleRatio& r = s_idle;
    if (r.roundsLeft <= 0) return;
    r.order = r.order * 214013u + 2531011u;
    const int caFirst = (r.order >> 16) & 1;
    for (int pass = 0; pass < 2; ++pass) {
        int64_t start = host_timingNow();
        if ((pass == 0) == (caFirst != 0)) {
            for (int i = 0; i < IDLE_BATCH; ++i)
                if (idleCa()) ++r.answered;
            r.ca.push_back(nsPerCall(host_timingNow() - start));
        } else {
            for (int i = 0; i < IDLE_BATCH; ++i) bareQuery();
            r.bare.push_back(nsPerCall(host_timingNow() - start));
        }
    }
    if (--r.roundsLeft == 0) report();
}

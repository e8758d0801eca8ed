// capture_bench.cpp -- the capture stage, call by call, against its floors
//
// A player's screenshot of a textured 32-bit screen (gradient, checker and
// noise) at 640x480, 1920x1080 and 3840x2160 and sample rates 1, 2 and 4,
// through the surface and through the game's read-back. The stage runs as
// ca runs it: each call with the frame's work budget, until the picture is
// ready. Counters give the worst and the median call, and the calls taken;
// "whole" runs the same work with no limit, in one call, for the sum of the
// slices to be held against. Beside them the floors: a memcpy of the surface
// and the bare conversion in one piece.
//
// The host reads the surface into its staging memory in the first call; in
// the DLL a worker thread does that. So the first call is shown apart
// (first_us) and left out of worst_us. The read-back's own time is the
// game's: it is taken out of the call it falls in and shown as game_us.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/work_budget.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "screenshot/capture.h"
#include "screenshot/pixel_convert.h"

namespace {

typedef std::chrono::steady_clock Clock;

double microsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A screen as a game shows it: smooth gradients, a checker, some noise.
struct Screen {
    int width, height;
    std::vector<uint8_t> bgrx;  // the surface
    std::vector<uint8_t> rgb;   // the read-back, bottom row first
    Screen(int w, int h) : width(w), height(h), bgrx(size_t(w) * h * 4), rgb(size_t(w) * h * 3)
    {
        uint32_t noise = 2463534242u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
                const int checker = ((x / 32) ^ (y / 32)) & 1 ? 40 : 0;
                uint8_t* p = &bgrx[(size_t(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(x * 255 / w + checker + (noise & 15));
                p[1] = static_cast<uint8_t>(y * 255 / h + (noise >> 8 & 15));
                p[2] = static_cast<uint8_t>((x + y) / 8 + checker);
                p[3] = 0xFF;
                uint8_t* q = &rgb[(size_t(h - 1 - y) * w + x) * 3];
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
            }
    }
};

const Screen& screen(int w, int h)
{
    static std::vector<Screen*> screens;
    for (Screen* s : screens)
        if (s->width == w && s->height == h) return *s;
    screens.push_back(new Screen(w, h));
    return *screens.back();
}

const Screen* g_shown = nullptr;
double g_gameMicros = 0; // time spent in the read-back in the current call

void GV_STDCALL readPixels(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t, uint32_t,
                           void* pixels)
{
    const Clock::time_point t0 = Clock::now();
    const Screen& s = *g_shown;
    uint8_t* out = static_cast<uint8_t*>(pixels);
    for (int32_t r = 0; r < height; ++r)
        memcpy(out + size_t(r) * width * 3, &s.rgb[(size_t(y + r) * s.width + x) * 3], size_t(width) * 3);
    g_gameMicros += microsSince(t0);
}

intptr_t GV_CDECL getValue(int code)
{
    switch (code) {
    case GV_VALUE_READ_PIXELS: return reinterpret_cast<intptr_t>(&readPixels);
    case GV_VALUE_SCREEN_WIDTH: return g_shown->width;
    case GV_VALUE_SCREEN_HEIGHT: return g_shown->height;
    default: return 1;
    }
}

// range(0): width, range(1): rate, range(2): 1 read-back, 0 surface,
// range(3): 1 the whole work in one call.
void BM_CaptureStage(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = width == 640 ? 480 : width == 1920 ? 1080 : 2160;
    const int rate = static_cast<int>(state.range(1));
    const bool readBack = state.range(2) != 0;
    const bool whole = state.range(3) != 0;
    const Screen& s = screen(width, height);
    g_shown = &s;

    cl_initState();
    PlatWindowPlacement window = {1, 0, 0, width - 1, height - 1};
    host_setForegroundWindow(&window);
    HostSurface surface = {s.bgrx.data(), width, height, width * 4, 32, nullptr, nullptr};
    host_setPrimarySurface(readBack ? nullptr : &surface);
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    gi.getValue = getValue;
    ScreenshotSlot& slot = g_screenshots.slots[0];

    std::vector<double> calls;
    double first = 0, game = 0, worstFirst = 0;
    int64_t shots = 0, callCount = 0;
    for (auto _ : state) {
        g_screenshots.options = ScreenshotOptions{width, height, 50, 50, rate};
        memset(&slot, 0, sizeof slot);
        slot.stage = STAGE_CAPTURE;
        bool firstCall = true;
        while (slot.stage == STAGE_CAPTURE) {
            cl_workStart(&g_work, whole ? 0xFFFFFFFFu : kWorkBudgetMicros);
            g_gameMicros = 0;
            const Clock::time_point t0 = Clock::now();
            cl_captureScreen(&gi, &slot, 1000);
            const double spent = microsSince(t0) - g_gameMicros;
            game += g_gameMicros;
            ++callCount;
            if (firstCall && !readBack) {
                first += spent;
                worstFirst = std::max(worstFirst, spent);
            } else {
                calls.push_back(spent);
            }
            firstCall = false;
        }
        g_work.limit = 0;
        if (slot.stage != STAGE_PNG) state.SkipWithError("the capture did not finish");
        // Its buffers serve the next screenshot, as a player's would.
        cl_finishSlotCapture(&slot);
        ++shots;
    }
    std::sort(calls.begin(), calls.end());
    state.counters["calls"] = double(callCount) / double(shots ? shots : 1);
    state.counters["worst_us"] = calls.empty() ? 0 : calls.back();
    state.counters["median_us"] = calls.empty() ? 0 : calls[calls.size() / 2];
    state.counters["p999_us"] = calls.empty() ? 0 : calls[std::min(calls.size() - 1, calls.size() * 999 / 1000)];
    state.counters["first_us"] = shots ? first / double(shots) : 0;
    state.counters["first_worst_us"] = worstFirst;
    state.counters["game_us"] = shots ? game / double(shots) : 0;
    host_setPrimarySurface(nullptr);
    host_setForegroundWindow(nullptr);
    cl_releaseState();
}

void captureArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"w", "rate", "readback", "whole"});
    for (int w : {640, 1920, 3840})
        for (int rate : {1, 2, 4})
            for (int readBack : {0, 1})
                for (int whole : {0, 1}) b->Args({w, rate, readBack, whole});
}
BENCHMARK(BM_CaptureStage)->Apply(captureArgs)->Unit(benchmark::kMillisecond)->MinTime(0.2);

// The floors: a memcpy of the whole surface, and its conversion in one piece.
void BM_SurfaceMemcpyFloor(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const Screen& s = screen(width, width == 640 ? 480 : width == 1920 ? 1080 : 2160);
    std::vector<uint8_t> out(s.bgrx.size());
    for (auto _ : state) {
        memcpy(out.data(), s.bgrx.data(), s.bgrx.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bgrx.size()));
}
BENCHMARK(BM_SurfaceMemcpyFloor)->ArgName("w")->Arg(640)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

void BM_SurfaceConvertWhole(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const Screen& s = screen(width, width == 640 ? 480 : width == 1920 ? 1080 : 2160);
    std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(s.width, s.height, rate)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(cl_convertSurface(s.bgrx.data(), 4 * s.width, s.width, s.height, 32,
                                                   nullptr, rate, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bgrx.size()));
}
BENCHMARK(BM_SurfaceConvertWhole)
    ->ArgNames({"w", "rate"})
    ->ArgsProduct({{640, 1920, 3840}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond);

// What a call costs that does nothing but look at the clock as a slice does.
void BM_BareBudgetLoop(benchmark::State& state)
{
    for (auto _ : state) {
        cl_workStart(&g_work, kWorkBudgetMicros);
        benchmark::DoNotOptimize(cl_workLeft(&g_work));
    }
    g_work.limit = 0;
}
BENCHMARK(BM_BareBudgetLoop);

} // namespace

// png_save_bench.cpp -- the PNG and save stages cut by the frame's budget
//
// Textured pictures (gradient, checker, noise: a game's frame, not flat
// bars) of 1920x1080 and 3840x2160 go through the PNG stage and the save
// stage three ways: one slice per call (the first slice only, as outside
// ca), the default budget per call (as a ca does it), and the whole work in
// one call. Beside them the floors they cannot beat: one compress() of the
// same picture, a memcpy of it, one fwrite of the same file. Each run
// reports the worst and the median call (thread CPU time) and the number of
// calls; the time of a run is the sum of its calls.
//
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=10: without interleaving the load of the machine
// moves the ratios more than the code does.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/printer.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "frame/main_state.h"
#include "screenshot/capture.h"
#include "screenshot/png_writer.h"
#include "screenshot/upload.h"

namespace {

// The stamped picture of a w x h screen at rate 1, margins included.
struct Textured {
    int width, height;
    std::vector<uint8_t> bytes;
    Textured(int w, int h) : width(w + 20), height(h + 20)
    {
        const size_t row = 1 + 3 * size_t(width);
        bytes.assign(row * height, 0);
        uint32_t noise = 12345;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                noise = noise * 1103515245u + 12345u;
                uint8_t* p = &bytes[y * row + 1 + 3 * size_t(x)];
                const int checker = (((x >> 4) ^ (y >> 4)) & 1) * 48;
                p[0] = static_cast<uint8_t>(x * 255 / width + checker + (noise >> 29));
                p[1] = static_cast<uint8_t>(y * 255 / height + (noise >> 27 & 3));
                p[2] = static_cast<uint8_t>((x + y) / 8 + checker);
            }
    }
};

const Textured& picture(int screenWidth)
{
    static Textured hd(1920, 1080), uhd(3840, 2160);
    return screenWidth == 1920 ? hd : uhd;
}

double threadMicros()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// How one call of a stage is budgeted.
enum Mode { ONE_SLICE = 0, CA_BUDGET = 1, ONE_PIECE = 2 };

void startCall(Mode mode)
{
    if (mode == ONE_SLICE)
        g_work.limit = 0;
    else
        cl_workStart(&g_work, mode == CA_BUDGET ? kWorkBudgetMicros : 0xFFFFFFFFu);
}

// Calls the stage until the slot leaves it; the worst and median call in
// microseconds and the number of calls go to the counters.
template <typename Stage>
void runCalls(benchmark::State& state, ScreenshotSlot& slot, int stage, Mode mode, Stage call,
              std::vector<double>& worst, std::vector<double>& median, int& calls)
{
    // Thread CPU time: a call that the loaded machine preempts does not
    // count as a slow one.
    std::vector<double> times;
    while (slot.stage == stage) {
        startCall(mode);
        const double t0 = threadMicros();
        call();
        times.push_back(threadMicros() - t0);
    }
    g_work.limit = 0;
    std::sort(times.begin(), times.end());
    worst.push_back(times.back());
    median.push_back(times[times.size() / 2]);
    calls = static_cast<int>(times.size());
    (void)state;
}

void report(benchmark::State& state, const std::vector<double>& worst, const std::vector<double>& median,
            int calls, size_t bytes)
{
    state.counters["worst_us"] = *std::max_element(worst.begin(), worst.end());
    std::vector<double> m = median;
    std::sort(m.begin(), m.end());
    state.counters["median_us"] = m[m.size() / 2];
    state.counters["calls"] = calls;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

GameInterface* quietGame()
{
    static GameInterface gi;
    memset(&gi, 0, sizeof gi);
    return &gi;
}

// Lays the picture into the slot's buffer for the PNG stage.
void layPicture(ScreenshotSlot& slot, const Textured& pic)
{
    CaptureBuffer* cb = slot.capture;
    if (cb->rawCapacity < static_cast<int32_t>(pic.bytes.size())) {
        free(cb->raw);
        cb->raw = static_cast<uint8_t*>(malloc(pic.bytes.size()));
        cb->rawCapacity = static_cast<int32_t>(pic.bytes.size());
    }
    memcpy(cb->raw, pic.bytes.data(), pic.bytes.size());
    cb->imageSize = static_cast<int32_t>(pic.bytes.size());
    cb->resultWidth = static_cast<uint16_t>(pic.width - 20);
    cb->resultHeight = static_cast<uint16_t>(pic.height - 20);
    cb->leftMargin = cb->rightMargin = cb->topMargin = cb->bottomMargin = 10;
    slot.stage = STAGE_PNG;
}

void BM_PngStage(benchmark::State& state)
{
    const Textured& pic = picture(static_cast<int>(state.range(0)));
    const Mode mode = static_cast<Mode>(state.range(1));
    cl_initState();
    ScreenshotSlot& slot = g_screenshots.slots[0];
    cl_newSlotCapture(&slot);
    std::vector<double> worst, median;
    int calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        layPicture(slot, pic);
        state.ResumeTiming();
        runCalls(state, slot, STAGE_PNG, mode, [&] { cl_convertToPng(quietGame(), &slot); }, worst,
                 median, calls);
        benchmark::DoNotOptimize(slot.capture->pngSize);
    }
    report(state, worst, median, calls, pic.bytes.size());
    cl_releaseState();
}
BENCHMARK(BM_PngStage)
    ->ArgNames({"width", "mode"})
    ->ArgsProduct({{1920, 3840}, {ONE_SLICE, CA_BUDGET, ONE_PIECE}})
    ->Unit(benchmark::kMillisecond);

void BM_ZlibCompressFloor(benchmark::State& state)
{
    const Textured& pic = picture(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(pic.bytes.size())));
    for (auto _ : state) {
        uLongf n = static_cast<uLongf>(out.size());
        compress(out.data(), &n, pic.bytes.data(), static_cast<uLong>(pic.bytes.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pic.bytes.size()));
}
BENCHMARK(BM_ZlibCompressFloor)->ArgName("width")->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloor(benchmark::State& state)
{
    const Textured& pic = picture(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(pic.bytes.size());
    for (auto _ : state) {
        memcpy(out.data(), pic.bytes.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pic.bytes.size()));
}
BENCHMARK(BM_MemcpyFloor)->ArgName("width")->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

// The PNG file of a picture, made once, and a folder to save it in.
struct SaveSetup {
    std::string folder;
    std::vector<uint8_t> file;
};

const SaveSetup& saveSetup(int screenWidth)
{
    static SaveSetup setups[2];
    SaveSetup& s = setups[screenWidth == 1920 ? 0 : 1];
    if (!s.file.empty()) return s;
    char pattern[] = "/tmp/gv_png_bench_XXXXXX";
    s.folder = mkdtemp(pattern);
    s.folder += "/";
    mkdir((s.folder + "scrnshot").c_str(), 0755);
    cl_initState();
    ScreenshotSlot& slot = g_screenshots.slots[0];
    cl_newSlotCapture(&slot);
    layPicture(slot, picture(screenWidth));
    startCall(ONE_PIECE);
    cl_convertToPng(quietGame(), &slot);
    g_work.limit = 0;
    s.file.assign(slot.capture->raw, slot.capture->raw + slot.capture->pngSize);
    cl_releaseState();
    return s;
}

void BM_SaveStage(benchmark::State& state)
{
    const SaveSetup& setup = saveSetup(static_cast<int>(state.range(0)));
    const Mode mode = static_cast<Mode>(state.range(1));
    cl_initState();
    cl_copyText(g_output.moduleFolder, setup.folder.c_str(), sizeof g_output.moduleFolder);
    ScreenshotSlot& slot = g_screenshots.slots[0];
    CaptureBuffer* cb = cl_newSlotCapture(&slot);
    cb->raw = static_cast<uint8_t*>(malloc(setup.file.size()));
    memcpy(cb->raw, setup.file.data(), setup.file.size());
    cb->rawCapacity = cb->pngSize = static_cast<int32_t>(setup.file.size());
    std::vector<double> worst, median;
    int calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh name each run, as the counter gives one: moving over an
        // old picture would time the release of its pages.
        std::string last = cb->savePath;
        std::replace(last.begin(), last.end(), '\\', '/');
        if (!last.empty()) unlink(last.c_str());
        g_screenshots.fileCounter = 0;
        slot.stage = STAGE_SAVE;
        state.ResumeTiming();
        runCalls(state, slot, STAGE_SAVE, mode, [&] { cl_saveScreenshot(quietGame(), &slot); }, worst,
                 median, calls);
    }
    report(state, worst, median, calls, setup.file.size());
    cl_releaseState();
}
BENCHMARK(BM_SaveStage)
    ->ArgNames({"width", "mode"})
    ->ArgsProduct({{1920, 3840}, {ONE_SLICE, CA_BUDGET, ONE_PIECE}})
    ->Unit(benchmark::kMillisecond);

// One fwrite of the whole file under a temporary name and the rename: what
// the save did before, less the log and the page.
void BM_WriteFileFloor(benchmark::State& state)
{
    const SaveSetup& setup = saveSetup(static_cast<int>(state.range(0)));
    const std::string temp = setup.folder + "floor.tmp", final = setup.folder + "floor.png";
    for (auto _ : state) {
        FILE* f = fopen(temp.c_str(), "wb");
        fwrite(setup.file.data(), 1, setup.file.size(), f);
        fclose(f);
        rename(temp.c_str(), final.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup.file.size()));
}
BENCHMARK(BM_WriteFileFloor)->ArgName("width")->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

} // namespace

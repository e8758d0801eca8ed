// save_steps_bench.cpp -- the save stage's calls, step by step
//
// A PNG file's worth of bytes (of 1920x1080 and 3840x2160) is saved with one
// slice per call (as outside ca) and with the default budget per call (as a
// ca does it); each call is put down to the step it began at (the log line,
// the page's hand-over, the temporary file, the pieces, the close, the
// name), under a fresh name or over an older picture of the name, and the
// worst call of each step is reported (thread CPU time and
// wall time: a file operation may wait without using the processor), with
// the processor time of a whole save. Beside it the floor: one fwrite of the
// same file and its rename.
//
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=10.

#include <benchmark/benchmark.h>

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

double threadMicros()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

double wallMicros()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

GameInterface* quietGame()
{
    static GameInterface gi;
    memset(&gi, 0, sizeof gi);
    return &gi;
}

// What the save writes is the PNG file's bytes, whatever they show: a file
// of the size the textured 1920x1080 picture compresses to (2,240,144
// bytes), and four times that for 3840x2160.
const std::vector<uint8_t>& pngOf(int width)
{
    static std::vector<uint8_t> hd, uhd;
    std::vector<uint8_t>& f = width == 1920 ? hd : uhd;
    if (f.empty()) {
        f.resize(width == 1920 ? 2240144u : 4u * 2240144u);
        uint32_t x = 12345;
        for (uint8_t& b : f) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
    }
    return f;
}

std::string benchFolder()
{
    static std::string folder;
    if (!folder.empty()) return folder;
    char pattern[] = "/tmp/gv_save_steps_XXXXXX";
    folder = mkdtemp(pattern);
    folder += "/";
    mkdir((folder + "scrnshot").c_str(), 0755);
    return folder;
}

void removePicture(const CaptureBuffer* cb)
{
    std::string path = cb->savePath;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.empty()) unlink(path.c_str());
}

const char* const kStepNames[] = {"log", "page", "open", "write", "close", "name", "named", "over"};
enum { STEPS = 8 };

void BM_SaveSteps(benchmark::State& state)
{
    const std::vector<uint8_t>& file = pngOf(static_cast<int>(state.range(0)));
    const bool budget = state.range(1) != 0, over = state.range(2) != 0;
    const std::string folder = benchFolder();
    cl_initState();
    cl_copyText(g_output.moduleFolder, folder.c_str(), sizeof g_output.moduleFolder);
    ScreenshotSlot& slot = g_screenshots.slots[0];
    CaptureBuffer* cb = cl_newSlotCapture(&slot);
    cb->raw = static_cast<uint8_t*>(malloc(file.size()));
    memcpy(cb->raw, file.data(), file.size());
    cb->rawCapacity = cb->pngSize = static_cast<int32_t>(file.size());
    double worstCpu[STEPS] = {0}, worstWall[STEPS] = {0};
    std::vector<double> writes;
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives every run the same name: a fresh one with the
        // last run's picture removed first, or the name of an older picture.
        if (!over) removePicture(cb);
        g_screenshots.fileCounter = 0;
        slot.stage = STAGE_SAVE;
        state.ResumeTiming();
        while (slot.stage == STAGE_SAVE) {
            const int step = cb->saveStep;
            if (budget) cl_workStart(&g_work, kWorkBudgetMicros);
            const double c0 = threadMicros(), w0 = wallMicros();
            cl_saveScreenshot(quietGame(), &slot);
            const double c = threadMicros() - c0, w = wallMicros() - w0;
            g_work.limit = 0;
            total += c;
            if (step >= 0 && step < STEPS) {
                worstCpu[step] = std::max(worstCpu[step], c);
                worstWall[step] = std::max(worstWall[step], w);
            }
            if (step == SAVE_WRITE) writes.push_back(c);
        }
        ++runs;
    }
    for (int i = 0; i < STEPS; ++i) {
        if (i == SAVE_OVER) continue;
        state.counters[std::string(kStepNames[i]) + "_cpu_us"] = worstCpu[i];
        state.counters[std::string(kStepNames[i]) + "_wall_us"] = worstWall[i];
    }
    std::sort(writes.begin(), writes.end());
    if (!writes.empty()) state.counters["write_median_us"] = writes[writes.size() / 2];
    state.counters["cpu_per_save_us"] = runs ? total / runs : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
    cl_releaseState();
}
BENCHMARK(BM_SaveSteps)
    ->ArgNames({"width", "budget", "over"})
    ->ArgsProduct({{1920, 3840}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One fwrite of the whole file under a temporary name, and the rename.
void BM_SaveFloor(benchmark::State& state)
{
    const std::vector<uint8_t>& file = pngOf(static_cast<int>(state.range(0)));
    const std::string temp = benchFolder() + "floor.tmp", final = benchFolder() + "floor.png";
    for (auto _ : state) {
        unlink(final.c_str());
        FILE* f = fopen(temp.c_str(), "wb");
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
        rename(temp.c_str(), final.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_SaveFloor)->ArgName("width")->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

} // namespace

// screenshot_bench.cpp -- the screenshot stages against the floors they cannot beat
//
// The PNG stage is measured beside a bare zlib compress of the same stamped
// picture, and the 32-bit conversion with sampling beside a memcpy of the
// same surface bytes, in one run, so the ratios can be read off directly.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "frame/main_state.h"
#include "screenshot/capture.h"
#include "screenshot/pixel_convert.h"
#include "screenshot/png_writer.h"

namespace {

// A stamped picture of a typical server screenshot (311 x 232 sampled, with
// the text margins): a smooth gradient with some noise, like a game frame.
struct StampedPicture {
    int width = 511, height = 338;
    std::vector<uint8_t> bytes;
    StampedPicture()
    {
        const int row = 1 + 3 * width;
        bytes.assign(static_cast<size_t>(row) * height, 0);
        uint32_t noise = 12345;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                noise = noise * 1103515245u + 12345u;
                uint8_t* p = &bytes[static_cast<size_t>(y) * row + 1 + 3 * x];
                p[0] = static_cast<uint8_t>(x / 2 + (noise >> 29));
                p[1] = static_cast<uint8_t>(y / 2);
                p[2] = static_cast<uint8_t>((x + y) / 4);
            }
    }
};

const StampedPicture& picture()
{
    static StampedPicture p;
    return p;
}

void BM_PngStage(benchmark::State& state)
{
    const StampedPicture& pic = picture();
    cl_initState();
    ScreenshotSlot& slot = g_screenshots.slots[0];
    cl_newSlotCapture(&slot);
    CaptureBuffer* cb = slot.capture;
    cb->resultWidth = static_cast<uint16_t>(pic.width - 20);
    cb->resultHeight = static_cast<uint16_t>(pic.height - 20);
    cb->leftMargin = cb->rightMargin = cb->topMargin = cb->bottomMargin = 10;
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    for (auto _ : state) {
        state.PauseTiming();
        // The stage turns raw into the PNG file: lay the picture in again.
        if (cb->rawCapacity < static_cast<int32_t>(pic.bytes.size())) {
            free(cb->raw);
            cb->raw = static_cast<uint8_t*>(malloc(pic.bytes.size()));
            cb->rawCapacity = static_cast<int32_t>(pic.bytes.size());
        }
        memcpy(cb->raw, pic.bytes.data(), pic.bytes.size());
        cb->imageSize = static_cast<int32_t>(pic.bytes.size());
        slot.stage = STAGE_PNG;
        state.ResumeTiming();
        // The stage runs a slice per call, as the ticks would run it.
        int calls = 0;
        while (slot.stage == STAGE_PNG) {
            cl_convertToPng(&gi, &slot);
            ++calls;
        }
        benchmark::DoNotOptimize(cb->pngSize);
        state.counters["calls"] = calls;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(pic.bytes.size()));
    cl_releaseState();
}
BENCHMARK(BM_PngStage)->Unit(benchmark::kMillisecond);

void BM_ZlibCompressFloor(benchmark::State& state)
{
    const StampedPicture& pic = picture();
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(pic.bytes.size())));
    for (auto _ : state) {
        uLongf n = static_cast<uLongf>(out.size());
        compress(out.data(), &n, pic.bytes.data(), static_cast<uLong>(pic.bytes.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(pic.bytes.size()));
}
BENCHMARK(BM_ZlibCompressFloor)->Unit(benchmark::kMillisecond);

// A 32-bit 1024 x 768 surface, converted at the sample rate given.
struct Surface {
    int width = 1024, height = 768;
    std::vector<uint8_t> bytes;
    Surface() : bytes(static_cast<size_t>(1024) * 768 * 4)
    {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    }
};

const Surface& surface()
{
    static Surface s;
    return s;
}

void BM_Convert32(benchmark::State& state)
{
    const Surface& s = surface();
    const int rate = static_cast<int>(state.range(0));
    std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(s.width, s.height, rate)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cl_convertSurface(s.bytes.data(), 4 * s.width, s.width, s.height, 32, nullptr, rate, out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bytes.size()));
}
BENCHMARK(BM_Convert32)->Arg(1)->Arg(2)->Arg(4);

void BM_MemcpyFloor(benchmark::State& state)
{
    const Surface& s = surface();
    std::vector<uint8_t> out(s.bytes.size());
    for (auto _ : state) {
        memcpy(out.data(), s.bytes.data(), s.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bytes.size()));
}
BENCHMARK(BM_MemcpyFloor);

} // namespace

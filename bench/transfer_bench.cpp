// transfer_bench.cpp -- finishing received files in slices, and the master
// file read at start-up, beside the floors they cannot beat
//
// A file from a master is finished once in one piece (every slice in one
// call, as a fast machine's budget would allow) and once a slice per call
// (the frame's budget used up at once); the costliest slice and the slices'
// total are counters, beside the one-call digest, inflate and write that
// the module did before, and a bare MD5, inflate and memcpy of the bytes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file_stream.h"
#include "base/record_array.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "base/zlib_stream.h"
#include "frame/main_state.h"
#include "link/masters.h"
#include "platform/platform.h"

namespace {

typedef std::vector<uint8_t> Bytes;

double nowMicros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The module folder of the benchmark, under /tmp.
const char* folder()
{
    static std::string f;
    if (f.empty()) {
        char name[] = "/tmp/gvbench-XXXXXX";
        f = std::string(mkdtemp(name)) + "/";
    }
    return f.c_str();
}

void startModule()
{
    static bool started = false;
    if (!started) cl_initState();
    started = true;
    // Set at every start: interleaved with the other benchmarks, which start
    // the module's state afresh, the folder would be empty and the files land
    // in the current directory.
    cl_copyText(g_output.moduleFolder, folder(), MODULE_FOLDER_SIZE);
}

Bytes noise(size_t n)
{
    Bytes b(n);
    uint32_t s = 12345;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(s >> 24);
    }
    return b;
}

Bytes textLines(size_t n)
{
    Bytes out;
    char line[96];
    for (int i = 0; out.size() < n; ++i) {
        const int k = snprintf(line, sizeof line, "line %d of a text that compresses %x\r\n", i, i * 2654435761u);
        out.insert(out.end(), line, line + k);
    }
    out.resize(n);
    return out;
}

Bytes deflated(const Bytes& plain)
{
    uLongf length = compressBound(plain.size());
    Bytes out(length);
    compress(out.data(), &length, plain.data(), plain.size());
    out.resize(length);
    return out;
}

// The kinds of file: what travels, and what it gives.
struct FileKind {
    Bytes sent;
    uint32_t plainSize;
};

const FileKind& kind(int k)
{
    static FileKind kinds[3];
    FileKind& f = kinds[k];
    if (f.sent.empty()) {
        if (k == 0) {
            f.sent = noise(16u << 20);
            f.plainSize = 16u << 20;
        } else if (k == 1) {
            const Bytes text = textLines(16u << 20);
            f.sent = deflated(text);
            f.plainSize = 16u << 20;
        } else {
            f.sent = deflated(Bytes(16u << 20, 0));
            f.plainSize = 16u << 20;
        }
    }
    return f;
}

const char* const kKindNames[] = {"16MiB_plain", "16MiB_text_deflated", "16KiB_to_16MiB"};

// An element with all its blocks in, as the event drain leaves it.
void placeTransfer(const FileKind& f, uint32_t id)
{
    FileTransfer t;
    memset(&t, 0, sizeof t);
    t.id = id;
    t.plainSize = f.plainSize;
    t.sentSize = static_cast<uint32_t>(f.sent.size());
    t.blocks = (t.sentSize + 1023) / 1024;
    t.received = t.blocks;
    t.state = 1;
    t.startTick = plat_tickCount();
    SeededDigest sd;
    digest(&sd, f.sent.data(), t.sentSize, 0);
    memcpy(t.digest, sd.digest, 16);
    snprintf(t.name, sizeof t.name, "bench%u.dat", id % 4);
    t.buffer = static_cast<uint8_t*>(plat_alloc(t.sentSize + 1));
    memcpy(t.buffer, f.sent.data(), t.sentSize);
    t.seen = static_cast<uint8_t*>(plat_allocZero(t.blocks));
    ra_append(&g_masters.transfers, &t);
}

int liveTransfers()
{
    int n = 0;
    for (int i = 0; i < g_masters.transfers.count; ++i)
        if (static_cast<FileTransfer*>(ra_record(&g_masters.transfers, i))->id) ++n;
    return n;
}

// range(0): the kind; range(1): 1 for a slice per call, 0 for one piece.
void BM_FinishTransfer(benchmark::State& state)
{
    startModule();
    const FileKind& f = kind(static_cast<int>(state.range(0)));
    const bool sliced = state.range(1) != 0;
    std::vector<double> slices;
    uint32_t id = 1;
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    for (auto _ : state) {
        state.PauseTiming();
        // range(2) 1: the file replaces an older copy of 16 MiB, whose
        // release the file system does in the move; 0: no older copy.
        const std::string target = std::string(folder()) + "bench" + std::to_string(id % 4) + ".dat";
        if (state.range(2)) {
            FILE* older = fopen(target.c_str(), "wb");
            fwrite(f.sent.data(), 1, 16u << 20 < f.sent.size() ? 16u << 20 : f.sent.size(), older);
            for (size_t n = f.sent.size(); n < (16u << 20); n += f.sent.size()) fwrite(f.sent.data(), 1, f.sent.size(), older);
            fclose(older);
        } else {
            remove(target.c_str());
        }
        placeTransfer(f, id++);
        g_masters.filesWritten = 0;
        state.ResumeTiming();
        while (liveTransfers() > 0) {
            // Sliced: a budget already used up, one slice per call. One
            // piece: a budget no file can use up.
            cl_workStart(&g_work, sliced ? 0 : 1000000000u);
            const double t0 = nowMicros();
            cl_finishTransfers(&gi, plat_tickCount());
            slices.push_back(nowMicros() - t0);
        }
    }
    std::sort(slices.begin(), slices.end());
    double total = 0;
    for (double s : slices) total += s;
    state.counters["calls_per_file"] = static_cast<double>(slices.size()) / static_cast<double>(state.iterations());
    state.counters["worst_call_us"] = slices.back();
    state.counters["p999_call_us"] = slices[std::min(slices.size() - 1, slices.size() * 999 / 1000)];
    state.counters["median_call_us"] = slices[slices.size() / 2];
    state.counters["file_ms"] = total / 1000.0 / static_cast<double>(state.iterations());
    state.SetLabel(kKindNames[state.range(0)]);
    g_work.limit = 0;
}
BENCHMARK(BM_FinishTransfer)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: what the module did in one call before (digest, one inflate,
// one write of the whole file through a temporary name).
void BM_FinishFloor(benchmark::State& state)
{
    startModule();
    const FileKind& f = kind(static_cast<int>(state.range(0)));
    Bytes plain(f.plainSize + 1);
    const std::string path = std::string(folder()) + "floor.dat";
    for (auto _ : state) {
        SeededDigest sd;
        digest(&sd, f.sent.data(), static_cast<uint32_t>(f.sent.size()), 0);
        benchmark::DoNotOptimize(sd.digest);
        const uint8_t* data = f.sent.data();
        if (f.plainSize != f.sent.size()) {
            cl_inflateExact(f.sent.data(), static_cast<uint32_t>(f.sent.size()), plain.data(), f.plainSize);
            data = plain.data();
        }
        cl_replaceFile(path.c_str(), data, static_cast<int>(f.plainSize));
    }
    state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_FinishFloor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bare floors of the same bytes: MD5 and memcpy of 16 MiB.
void BM_Md5Floor(benchmark::State& state)
{
    const FileKind& f = kind(0);
    for (auto _ : state) {
        SeededDigest sd;
        digest(&sd, f.sent.data(), static_cast<uint32_t>(f.sent.size()), 0);
        benchmark::DoNotOptimize(sd.digest);
    }
}
BENCHMARK(BM_Md5Floor)->Unit(benchmark::kMillisecond);

void BM_TransferMemcpyFloor(benchmark::State& state)
{
    const FileKind& f = kind(0);
    Bytes out(f.sent.size());
    for (auto _ : state) {
        memcpy(out.data(), f.sent.data(), f.sent.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_TransferMemcpyFloor)->Unit(benchmark::kMillisecond);

// --- the master file at start-up ------------------------------------------------------

// A master file of 1 MiB: range(0) 0 is four full records followed by
// filler paragraphs of repeated entries (what a file grown by hand or by a
// faulty writer looks like), 1 a short list followed by a long comment.
std::string masterFile(int shape)
{
    std::string text = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n";
    char line[200];
    for (int r = 0; r < 4; ++r) {
        snprintf(line, sizeof line, "<p> S %d master%d 24305 0\r\n", r + 2, r);
        text += line;
        for (int v = 0; v < 8; ++v) {
            snprintf(line, sizeof line, "<p> F C W %d 1F40 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n", 1000 + v);
            text += line;
        }
    }
    while (text.size() < (1u << 20) - 200) {
        if (shape == 0) {
            snprintf(line, sizeof line, "<p> F A W %d 1F40 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n",
                     static_cast<int>(text.size() % 8));
            text += line;
        } else {
            text += "a comment line of the file that no parser takes anything from, long enough\r\n";
        }
    }
    return text;
}

void BM_LoadMasterFile(benchmark::State& state)
{
    startModule();
    const std::string text = masterFile(static_cast<int>(state.range(0)));
    const std::string path = std::string(folder()) + "gvcl.db";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    for (auto _ : state) {
        cl_loadMasterFile(path.c_str());
        benchmark::DoNotOptimize(g_masters.list.count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadMasterFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor of the load: one read of the same file.
void BM_ReadFileFloor(benchmark::State& state)
{
    startModule();
    const std::string text = masterFile(0);
    const std::string path = std::string(folder()) + "floor.db";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::vector<char> buffer(text.size() + 1);
    for (auto _ : state) {
        FILE* in = fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(fread(buffer.data(), 1, buffer.size(), in));
        fclose(in);
    }
}
BENCHMARK(BM_ReadFileFloor)->Unit(benchmark::kMicrosecond);

} // namespace

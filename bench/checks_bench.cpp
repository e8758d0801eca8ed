// checks_bench.cpp -- the signature scan and the registered names beside their floors
//
// One signature slice (64 KiB) in ordinary memory and in memory built to
// defeat a prefilter (zeros, with 32 signatures of thirty zeros and another
// byte), beside a memcpy and a bare byte loop over the same 64 KiB. A slice
// of a few bytes shows what a slice costs besides its bytes (natively the
// host reads /proc/self/maps for the readable length; Windows asks
// VirtualQuery). The tick with a ca's budget shows what one frame pays.
//
// A change of server reloads the registered names: 100,000 of them in one
// piece beside the same load cut into slices (counters: the slices, the
// worst one and their sum), and OpenSSL-free MD5 of the same passwords is
// the floor (every record's digest is the bulk of the work).

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/record_array.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "console/reg_names.h"
#include "frame/main_state.h"

namespace {

// What one step of the scan reads.
const size_t kSlice = SIGNATURE_SLICE_BYTES;

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "#";
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

void addPattern(const std::string& entry)
{
    char record[64] = {0};
    memcpy(record, entry.data(), entry.size() < 63 ? entry.size() : 63);
    ra_append(&g_checks.patterns, record);
}

enum Memory { ORDINARY, ADVERSARIAL };

// The module with 1024 signature entries (the first 32 are looked for) and
// one image of `bytes` bytes.
struct ScanSetup {
    std::vector<uint8_t> image;
    ScanSetup(Memory kind, size_t bytes)
    {
        cl_initState();
        image.assign(bytes, 0);
        uint32_t noise = 12345;
        if (kind == ORDINARY)
            for (uint8_t& b : image) {
                noise = noise * 1103515245u + 12345u;
                b = static_cast<uint8_t>(noise >> 24);
            }
        for (int i = 0; i < PATTERN_MAX; ++i) {
            std::vector<uint8_t> sig;
            if (kind == ADVERSARIAL) {
                sig.assign(30, 0);
                sig.push_back(static_cast<uint8_t>(0x80 + i % 127));
            } else {
                for (int k = 0; k < 31; ++k) {
                    noise = noise * 1103515245u + 12345u;
                    sig.push_back(static_cast<uint8_t>(noise >> 24));
                }
            }
            addPattern(hexOf(sig));
        }
        cl_signatureStep(nullptr); // compiles the signatures
        restart();
    }
    void restart()
    {
        SignatureScanState& s = g_checks.signature;
        s.imageCount = 1;
        s.images[0].base = reinterpret_cast<uintptr_t>(image.data());
        s.images[0].size = static_cast<uint32_t>(image.size());
        cl_beginSignaturePass(plat_tickCount());
    }
    ~ScanSetup() { cl_releaseState(); }
};

void BM_SignatureSlice(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(1));
    ScanSetup setup(static_cast<Memory>(state.range(0)), 16 * bytes);
    for (auto _ : state)
        if (!cl_signatureStep(nullptr)) setup.restart();
    // A step reads a slice, or the whole of a smaller image.
    const size_t step = 16 * bytes < kSlice ? 16 * bytes : kSlice;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(step));
}
BENCHMARK(BM_SignatureSlice)
    ->ArgNames({"adversarial", "bytes"})
    ->Args({ORDINARY, kSlice})
    ->Args({ADVERSARIAL, kSlice})
    ->Args({ADVERSARIAL, 64});

// Reading 1024 entries and building the automaton of 32 signatures of 31
// bytes that share no prefix (the most states), as the first step after a
// new pattern list does (the automaton is built again: the step keeps it
// when the signatures did not change).
void BM_SignatureCompile(benchmark::State& state)
{
    ScanSetup setup(ORDINARY, kSlice);
    for (auto _ : state) {
        g_checks.signature.compiled = 0;
        g_checks.signature.automatonBuilt = 0;
        g_checks.signature.imageCount = 0;
        cl_signatureStep(nullptr);
    }
}
BENCHMARK(BM_SignatureCompile);

// A whole background tick on a server, in a ca's budget: the frame's share
// of the scan (its slices go on while the budget lasts).
void BM_TickWithSignatures(benchmark::State& state)
{
    ScanSetup setup(static_cast<Memory>(state.range(0)), 64 * kSlice);
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    g_module.enabled = 1;
    g_module.connected = 1;
    for (auto _ : state) {
        cl_workStart(&g_work, kWorkBudgetMicros);
        cl_backgroundTick(&gi);
        g_work.limit = 0;
        if (g_checks.signature.image >= g_checks.signature.imageCount) setup.restart();
    }
}
BENCHMARK(BM_TickWithSignatures)->ArgName("adversarial")->Arg(ORDINARY)->Arg(ADVERSARIAL);

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> from(kSlice, 1), to(kSlice);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), kSlice);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSlice));
}
BENCHMARK(BM_Memcpy);

// A loop that reads every byte and depends on the one before, as the
// automaton's steps do.
void BM_BareByteLoop(benchmark::State& state)
{
    std::vector<uint8_t> bytes(kSlice, 0);
    for (auto _ : state) {
        uint32_t h = 0;
        for (size_t i = 0; i < kSlice; ++i) h = (h * 31 + bytes[i]) & 0xFFFF;
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSlice));
}
BENCHMARK(BM_BareByteLoop);

// --- registered names ------------------------------------------------------------------

int GV_CDECL quietPrint(const char*, int) { return 1; }

// A names file of `count` records (no key) in the temporary folder.
struct NamesFile {
    std::string path;
    explicit NamesFile(int count)
    {
        char name[] = "/tmp/gvcl_bench_namesXXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::string text("GV_REGNAMES\r\n\x1A", 14);
        for (int i = 0; i < count; ++i)
            text += "\"player" + std::to_string(i) + "\" \"secret" + std::to_string(i * 7919) + "\" " +
                    (i % 3 ? "Full" : "Partial") + "\r\n";
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path.clear();
            close(fd);
        }
    }
    ~NamesFile() { unlink(path.c_str()); }
};

const int kNames = 100000;

void BM_RegNamesLoadOnePiece(benchmark::State& state)
{
    NamesFile file(kNames);
    cl_initState();
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    gi.print = quietPrint;
    for (auto _ : state) {
        cl_loadRegNames(&gi, file.path.c_str(), 1);
        cl_finishRegNames(&gi);
    }
    if (g_regNames.list.count != kNames) state.SkipWithError("not every name was loaded");
    cl_releaseState();
}
BENCHMARK(BM_RegNamesLoadOnePiece)->Unit(benchmark::kMillisecond);

// The load as the frames see it with no budget left: one slice a call.
void BM_RegNamesLoadSliced(benchmark::State& state)
{
    NamesFile file(kNames);
    cl_initState();
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    gi.print = quietPrint;
    double worst = 0, slices = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        cl_loadRegNames(&gi, file.path.c_str(), 1);
        for (;;) {
            const auto t1 = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            if (us > worst) worst = us;
            slices += 1;
            if (!g_regNames.load.active) break;
            t0 = std::chrono::steady_clock::now();
            cl_continueRegNames(&gi);
        }
    }
    if (g_regNames.list.count != kNames) state.SkipWithError("not every name was loaded");
    state.counters["worst_slice_us"] = worst;
    state.counters["slices"] = benchmark::Counter(slices, benchmark::Counter::kAvgIterations);
    cl_releaseState();
}
BENCHMARK(BM_RegNamesLoadSliced)->Unit(benchmark::kMillisecond);

// The floor: the seeded digest of every password, which a load computes.
void BM_RegNamesDigestFloor(benchmark::State& state)
{
    std::vector<std::string> passwords;
    for (int i = 0; i < kNames; ++i) passwords.push_back("secret" + std::to_string(i * 7919));
    SeededDigest sd;
    for (auto _ : state)
        for (const std::string& p : passwords) {
            digest(&sd, p.data(), static_cast<uint32_t>(p.size()), 1);
            benchmark::DoNotOptimize(sd.digest);
        }
}
BENCHMARK(BM_RegNamesDigestFloor)->Unit(benchmark::kMillisecond);

} // namespace

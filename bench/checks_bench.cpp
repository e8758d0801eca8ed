// checks_bench.cpp -- the signature scan and the registered names beside their floors
//
// One signature slice (64 KiB) in ordinary memory and in memory built to
// defeat a prefilter (zeros, with 32 signatures of thirty zeros and another
// byte), beside a memcpy and a bare byte loop over the same 64 KiB. A slice
// of a few bytes shows what a slice costs besides its bytes (natively the
// host reads /proc/self/maps for the readable length; Windows asks
// VirtualQuery). The tick with a ca's budget shows what one frame pays.

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/record_array.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "frame/main_state.h"

namespace {

const size_t kSlice = 64 * 1024;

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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SignatureSlice)
    ->ArgNames({"adversarial", "bytes"})
    ->Args({ORDINARY, kSlice})
    ->Args({ADVERSARIAL, kSlice})
    ->Args({ADVERSARIAL, 64});

// Reading 1024 entries and building the automaton of 32 signatures of 31
// bytes that share no prefix (the most states), as the first step after a
// new pattern list does.
void BM_SignatureCompile(benchmark::State& state)
{
    ScanSetup setup(ORDINARY, kSlice);
    for (auto _ : state) {
        g_checks.signature.compiled = 0;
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

} // namespace

// digest_bench.cpp -- the seeded digest beside OpenSSL's MD5 on the same buffer

#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <vector>

#include "base/digest.h"

namespace {

// The same bytes on every call, so both benchmarks hash equal input. As 131 is odd, i * 131 + 7
// cut to a byte (7, 138, 13, ...) takes all 256 values before it repeats.
std::vector<uint8_t> buffer(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
}

void BM_SeededDigest(benchmark::State& state)
{
    std::vector<uint8_t> data = buffer(static_cast<size_t>(state.range(0)));
    SeededDigest sd;
    for (auto _ : state) {
        digest(&sd, data.data(), static_cast<uint32_t>(data.size()), 0);
        // Nothing else reads the result; this makes the compiler treat it as used.
        benchmark::DoNotOptimize(sd.digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SeededDigest)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_OpenSslMd5(benchmark::State& state)
{
    std::vector<uint8_t> data = buffer(static_cast<size_t>(state.range(0)));
    unsigned char out[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        // The deprecated one-shot call is the plainest MD5 OpenSSL offers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        MD5(data.data(), data.size(), out);
#pragma GCC diagnostic pop
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Keep these sizes equal to the seeded digest's, or the rows no longer pair up. MD5 pads 64 bytes
// to two 64-byte blocks, so the smallest case hashes twice the bytes it counts; at 4096 it is 65
// blocks for 64.
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(4096)->Arg(1 << 20);

} // namespace

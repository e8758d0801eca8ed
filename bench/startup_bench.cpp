// startup_bench.cpp -- reading a 1 MiB gvcl.db at start-up beside its floors
//
// The master file is parsed as it is read, through one small buffer; the
// floors are the same file read through the same buffer with nothing done
// to it, and a memchr over it in memory (the reader's search for marks).
// The file is four records and module lines up to 1 MiB, as a list that
// grew with every version would be.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "link/masters.h"

namespace {

std::string masterText()
{
    std::string text = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n";
    char line[160];
    for (int r = 0; r < 4; ++r) {
        snprintf(line, sizeof line, "<p> S %d 10.0.0.%d %d 0\r\n<p> M 10.0.1.%d 5\r\n", r + 2, r + 2, 27900 + r, r);
        text += line;
    }
    for (int i = 0; text.size() < (1u << 20) - 200; ++i) {
        snprintf(line, sizeof line, "<p> F C W %d %X %032X %032X\r\n", 100 + i % 8, 65536 + i % 8, (i % 8) * 7919,
                 (i % 8) * 104729);
        text += line;
    }
    return text;
}

struct MasterFile {
    char path[64];
    std::string text;
    MasterFile()
    {
        snprintf(path, sizeof path, "/tmp/gvcl_bench_%d.db", static_cast<int>(getpid()));
        text = masterText();
        FILE* f = fopen(path, "wb");
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
    }
    ~MasterFile() { remove(path); }
};

MasterFile& file()
{
    static MasterFile f;
    return f;
}

void BM_MasterFileParsed(benchmark::State& state)
{
    MasterList list;
    for (auto _ : state) {
        memset(&list, 0, sizeof list);
        if (cl_parseMasterFile(file().path, &list.count, list.records) || list.count != 4) state.SkipWithError("parse");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file().text.size()));
}
BENCHMARK(BM_MasterFileParsed);

// The floor: the same reads into a buffer of the same size.
void BM_MasterFileReadOnly(benchmark::State& state)
{
    char buffer[MASTER_READ_CHUNK];
    for (auto _ : state) {
        FILE* f = fopen(file().path, "rb");
        size_t total = 0, got;
        while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) total += got;
        fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file().text.size()));
}
BENCHMARK(BM_MasterFileReadOnly);

void BM_MasterTextMemchr(benchmark::State& state)
{
    const std::string& text = file().text;
    for (auto _ : state) {
        size_t marks = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p))))) {
            ++marks;
            ++p;
        }
        benchmark::DoNotOptimize(marks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MasterTextMemchr);

} // namespace

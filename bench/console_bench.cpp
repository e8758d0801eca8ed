// console_bench.cpp -- the console's long outputs cut into slices, beside their floors
//
// The merge of an import file at a change of server (10,000 stored names,
// 10,000 imported: load, append, the file written back) and gv_CvarList of
// 1000 rules, each in one piece and as the frames see it with no budget
// left: one slice a call (counters: the slices, the worst one and their
// sum). The floors are a memcpy of the written file's size and a bare loop
// of as many steps as the listing has rules.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "base/work_budget.h"
#include "console/reg_names.h"
#include "frame/main_state.h"
#include "link/rules.h"

namespace {

int GV_CDECL quietPrint(const char*, int) { return 1; }

const int kNames = 10000;
const int kRules = 1000;

std::string namesText(const char* prefix, int count)
{
    std::string text("GV_REGNAMES\r\n\x1A", 14);
    for (int i = 0; i < count; ++i)
        text += "\"" + std::string(prefix) + std::to_string(i) + "\" \"pw" + std::to_string(i * 7919) + "\" " +
                (i % 2 ? "Full" : "Partial") + "\r\n";
    return text;
}

int writeText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    const int ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A folder of its own with the names file and the import file, written
// afresh before every merge (the merge rewrites one and deletes the other).
struct MergeFiles {
    std::string folder, names, import, namesText_, importText_;
    MergeFiles()
    {
        char name[] = "/tmp/gvcl_bench_mergeXXXXXX";
        folder = mkdtemp(name) ? name : "";
        names = folder + "/regname.dat";
        import = folder + "/regname1.dat";
        namesText_ = namesText("stored", kNames);
        importText_ = namesText("imported", kNames);
    }
    int reset() const { return writeText(names, namesText_) && writeText(import, importText_); }
    ~MergeFiles()
    {
        unlink(names.c_str());
        unlink(import.c_str());
        unlink((names + ".tmp").c_str());
        rmdir(folder.c_str());
    }
};

GameInterface quietGame()
{
    GameInterface gi;
    memset(&gi, 0, sizeof gi);
    gi.print = quietPrint;
    return gi;
}

void BM_RegNamesMergeOnePiece(benchmark::State& state)
{
    MergeFiles files;
    cl_initState();
    GameInterface gi = quietGame();
    for (auto _ : state) {
        state.PauseTiming();
        if (!files.reset()) state.SkipWithError("files not written");
        state.ResumeTiming();
        cl_mergeRegNames(&gi, files.names.c_str(), files.import.c_str());
        cl_finishRegNames(&gi);
    }
    if (g_regNames.list.count != 2 * kNames || access(files.import.c_str(), F_OK) == 0)
        state.SkipWithError("the names were not merged");
    cl_releaseState();
}
BENCHMARK(BM_RegNamesMergeOnePiece)->Unit(benchmark::kMillisecond);

void BM_RegNamesMergeSliced(benchmark::State& state)
{
    MergeFiles files;
    cl_initState();
    GameInterface gi = quietGame();
    double worst = 0, slices = 0, worstAt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!files.reset()) state.SkipWithError("files not written");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        cl_mergeRegNames(&gi, files.names.c_str(), files.import.c_str());
        for (int n = 0;; ++n) {
            const auto t1 = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            if (us > worst) { worst = us; worstAt = n; }
            slices += 1;
            if (!cl_regNamesLoading()) break;
            t0 = std::chrono::steady_clock::now();
            cl_continueRegNames(&gi);
        }
    }
    if (g_regNames.list.count != 2 * kNames || access(files.import.c_str(), F_OK) == 0)
        state.SkipWithError("the names were not merged");
    state.counters["worst_slice_us"] = worst;
    state.counters["worst_at"] = worstAt;
    state.counters["slices"] = benchmark::Counter(slices, benchmark::Counter::kAvgIterations);
    cl_releaseState();
}
BENCHMARK(BM_RegNamesMergeSliced)->Unit(benchmark::kMillisecond);

// The floor of the merge: a copy of as many bytes as the file it writes.
void BM_MergeFileMemcpy(benchmark::State& state)
{
    const std::string text = namesText("stored", kNames) + namesText("imported", kNames);
    std::vector<char> to(text.size());
    for (auto _ : state) {
        memcpy(to.data(), text.data(), text.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MergeFileMemcpy)->Unit(benchmark::kMillisecond);

// The module with kRules rules held, the exchange complete.
void holdRules()
{
    cl_initState();
    for (int i = 0; i < kRules; ++i) {
        CvarRule rule;
        memset(&rule, 0, sizeof rule);
        snprintf(rule.name, sizeof rule.name, "bench_rule_%04d", i);
        rule.kind = RULE_INSIDE;
        rule.high = 100;
        ra_append(&g_rules.rules, &rule);
    }
    g_rules.sync = -1;
}

void BM_RuleListingOnePiece(benchmark::State& state)
{
    holdRules();
    GameInterface gi = quietGame();
    for (auto _ : state) {
        cl_listRules(&gi);
        cl_finishRuleListing(&gi);
    }
    cl_releaseState();
}
BENCHMARK(BM_RuleListingOnePiece)->Unit(benchmark::kMicrosecond);

void BM_RuleListingSliced(benchmark::State& state)
{
    holdRules();
    GameInterface gi = quietGame();
    double worst = 0, slices = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        cl_listRules(&gi);
        for (;;) {
            const auto t1 = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            if (us > worst) worst = us;
            slices += 1;
            if (!cl_rulesListing()) break;
            t0 = std::chrono::steady_clock::now();
            cl_continueRuleListing(&gi);
        }
    }
    state.counters["worst_slice_us"] = worst;
    state.counters["slices"] = benchmark::Counter(slices, benchmark::Counter::kAvgIterations);
    cl_releaseState();
}
BENCHMARK(BM_RuleListingSliced)->Unit(benchmark::kMicrosecond);

// The floor of the listing: a bare loop of a step a rule.
void BM_BareRuleLoop(benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < kRules; ++i) benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_BareRuleLoop)->Unit(benchmark::kMicrosecond);

} // namespace

// checks_test.cpp -- the detection checks against this very test process
//
// The signature scan looks through the test program's own images for bytes
// planted in its data; the process scan finds a child process the test
// starts; the agent check gets real library handles; the game query check
// gets the fake game's answers. Patterns arrive as the server sends them,
// and reports are read with the reference peer's codec.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/finding_table.h"
#include "base/shared.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "frame/main_state.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

extern char** environ;

namespace {

using namespace gv_shared;

// Planted in the program's initialised data, which is part of its image.
// Nothing else in the program holds these bytes: the pattern list holds
// them as hex text, the scan keeps them inverted.
volatile uint8_t g_planted[24] = {0x9c, 0x31, 0xe7, 0x52, 0x0b, 0xd4, 0x6a, 0xf3, 0x18, 0xa5, 0x7e, 0xc2,
                                  0x44, 0x8d, 0x2f, 0xb9, 0x63, 0x05, 0xda, 0x71, 0xee, 0x3c, 0x97, 0x4b};

std::string hexOf(const uint8_t* bytes, size_t n)
{
    std::string text = "#";
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string findingReport(int32_t key, int32_t detail)
{
    char text[32];
    snprintf(text, sizeof text, findingReportFormat().c_str(), 'T', static_cast<int>(findingReportValue(key, detail)));
    return text;
}

class ChecksTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        g_module.connected = 1;
    }
    void setPatterns(const std::vector<std::string>& entries)
    {
        // As a change of server would: a new list, its reports not yet sent.
        g_checks.patterns.count = 0;
        cl_resetChecks();
        cl_resetFindingReports();
        ASSERT_EQ(sendPlain(gvpeer::patternPayload(entries)), 1);
    }
    int32_t status(int32_t key) const { return ft_lookup(&g_checks.findings, key); }
    std::vector<std::string> reportsSince(size_t from) const
    {
        std::vector<std::string> reports;
        for (const gvpeer::Frame& f : framesSince(from))
            if (f.valid && !f.payload.empty() && f.payload[0] == 'T') reports.push_back(gvpeer::textOf(f.payload));
        return reports;
    }
    // Calls the periodic step until the thread's image list has begun a
    // pass; the calls it took.
    int beginSignaturePass()
    {
        const SignatureScanState& s = g_checks.signature;
        const int passes = s.passes;
        int calls = 0;
        for (; s.passes == passes && calls < 5000; ++calls) {
            if (calls > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(cl_signaturePeriodic(gi(), plat_tickCount()), 1);
        }
        EXPECT_EQ(s.passes, passes + 1) << "the image list never came";
        return calls;
    }
    // Begins a pass and runs its slices to the end; the number of slices.
    int runSignaturePass()
    {
        beginSignaturePass();
        const SignatureScanState& s = g_checks.signature;
        int steps = 0;
        while (s.image < s.imageCount && steps < 1000000) {
            cl_signatureStep(gi());
            ++steps;
        }
        return steps;
    }
};

// --- memory signatures ---------------------------------------------------------------

TEST_F(ChecksTest, ASignaturePlantedInTheProgramsDataIsFoundAndRecorded)
{
    uint8_t absent[16];
    std::mt19937 random(std::random_device{}());
    for (uint8_t& b : absent) b = static_cast<uint8_t>(random());
    const uint8_t* planted = const_cast<const uint8_t*>(g_planted);
    setPatterns({hexOf(absent, sizeof absent), "cheat.exe", hexOf(planted, sizeof g_planted)});
    ASSERT_EQ(status(kFindingSignature), 0);

    int steps = runSignaturePass();
    EXPECT_GT(steps, 1) << "a pass is split into slices";
    EXPECT_GT(g_checks.signature.imageCount, 0);
    EXPECT_EQ(status(kFindingSignature), 3) << "the entry's index + 1";

    // A list without the planted bytes finds nothing, though the scan holds
    // the signatures it looks for.
    setPatterns({hexOf(absent, sizeof absent)});
    ft_resetAll(&g_checks.findings);
    g_checks.signature.passStart -= 30000;
    EXPECT_GT(runSignaturePass(), 1);
    EXPECT_EQ(status(kFindingSignature), 0);
}

// The module snapshot is slow under Wine, so the game thread never takes
// it: the call that finds a pass due hands the listing to a thread, and a
// later call begins the pass over what the thread listed.
TEST_F(ChecksTest, TheImagesAreListedOffTheGameThreadAndThePassBeginsLater)
{
    const uint8_t* planted = const_cast<const uint8_t*>(g_planted);
    setPatterns({hexOf(planted, sizeof g_planted)});
    const SignatureScanState& s = g_checks.signature;
    const int passes = s.passes;
    EXPECT_GT(beginSignaturePass(), 1) << "the first call does not list the images itself";
    EXPECT_EQ(s.passes, passes + 1);
    EXPECT_GT(s.imageCount, 0);
    while (s.image < s.imageCount) cl_signatureStep(gi());
    EXPECT_EQ(status(kFindingSignature), 1);
    // Until 30 s have gone by, no new listing is asked for.
    EXPECT_EQ(cl_signaturePeriodic(gi(), plat_tickCount()), 1);
    EXPECT_EQ(s.passes, passes + 1);
}

// Process names arriving by the hundred leave the signatures' automaton as
// it was built; a list whose signatures differ gets its own.
TEST_F(ChecksTest, TheScanLooksForTheSignaturesOfTheListItHas)
{
    uint8_t absent[16];
    std::mt19937 random(std::random_device{}());
    for (uint8_t& b : absent) b = static_cast<uint8_t>(random());
    const std::string planted = hexOf(const_cast<const uint8_t*>(g_planted), sizeof g_planted);
    const std::string other = hexOf(absent, sizeof absent);
    const struct {
        const char* name;
        std::vector<std::string> entries;
        bool appended;          // added to the list in place of a new list
        int32_t status;
    } cases[] = {
        {"the planted bytes second", {other, planted}, false, 2},
        {"process names behind them", {"a.exe", "b.exe", "c.exe"}, true, 2},
        {"the planted bytes first", {planted, other, "a.exe"}, false, 1},
        {"no planted bytes", {other, "a.exe", "b.exe"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.appended)
            ASSERT_EQ(sendPlain(gvpeer::patternPayload(c.entries)), 1);
        else
            setPatterns(c.entries);
        ft_resetAll(&g_checks.findings);
        g_checks.signature.passStart -= 30000;
        runSignaturePass();
        EXPECT_EQ(status(kFindingSignature), c.status);
    }
}

// An image with a page that cannot be read: the scan steps over it and goes
// on behind it, and finds bytes that run across its slices.
TEST_F(ChecksTest, UnreadablePagesAreSkippedAndTheScanGoesOnBehindThem)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 3 * 65536 / page;
    uint8_t* region = static_cast<uint8_t*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    memset(region, 0x11, pages * page);
    const uint8_t sig[] = {0x5a, 0xc3, 0x91, 0x0e, 0x77, 0xb2};
    memcpy(region + 65536 - 3, sig, sizeof sig); // across the end of a slice
    setPatterns({hexOf(sig, sizeof sig)});

    const struct {
        const char* name;
        size_t holeFrom, holePages;
    } cases[] = {{"no hole", 0, 0}, {"a hole in the middle", 65536 + page, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.holePages) {
            memset(region + 65536 - 3, 0x11, sizeof sig);
            memcpy(region + 2 * 65536 + 100, sig, sizeof sig);
            ASSERT_EQ(mprotect(region + c.holeFrom, c.holePages * page, PROT_NONE), 0);
        }
        ft_resetAll(&g_checks.findings);
        SignatureScanState& s = g_checks.signature;
        cl_signatureStep(gi()); // reads the list
        s.imageCount = 1;
        s.images[0].base = reinterpret_cast<uintptr_t>(region);
        s.images[0].size = static_cast<uint32_t>(pages * page);
        s.image = 0;
        s.offset = 0;
        s.foundMask = 0;
        for (int i = 0; i < 64 && s.image < s.imageCount; ++i) cl_signatureStep(gi());
        EXPECT_EQ(s.image, 1) << "the pass reached the end";
        EXPECT_EQ(status(kFindingSignature), 1);
    }
    munmap(region, pages * page);
}

// Memory of zeros, as padding is, with 32 signatures: 28 of thirty zeros and
// one other byte (one of them present), one across the end of the first
// slice, and a short one inside a longer one that begins before it. A pass
// records what a plain compare at every position would, in its order (by
// where a signature begins): whether it runs a slice a call, a slice a ca,
// or the whole pass in one ca's budget.
TEST_F(ChecksTest, TheSlicedScanFindsWhatACompareAtEveryPositionFinds)
{
    const uint32_t kSlice = SIGNATURE_SLICE_BYTES;
    std::vector<uint8_t> region(5 * kSlice, 0);
    std::vector<std::vector<uint8_t>> sigs;
    const std::vector<uint8_t> longer = {0xa1, 0xa2, 0x5a, 0x6b, 0x7c, 0xa3, 0xa4, 0xa5};
    sigs.push_back({0x5a, 0x6b, 0x7c});  // ends before the longer one, begins after it
    sigs.push_back(longer);
    sigs.push_back({0x3c, 0x91, 0x0e, 0x77, 0xb2, 0x4d});
    for (int k = 0; k < 28; ++k) {
        std::vector<uint8_t> zeros(30, 0);
        zeros.push_back(static_cast<uint8_t>(0x80 + k));
        sigs.push_back(zeros);
    }
    sigs.push_back({0xde, 0xad, 0xbe, 0xef, 0x01});  // nowhere
    memcpy(&region[kSlice - 3], sigs[2].data(), sigs[2].size());
    region[2 * kSlice + 530] = 0x85;
    memcpy(&region[4 * kSlice + 1000], longer.data(), longer.size());

    // What the plain compare finds: each signature's first place, and the
    // last one it records (the status it leaves).
    uint32_t expectedFound = 0;
    long lastBegin = -1;
    int32_t expectedStatus = 0;
    std::vector<std::string> entries;
    for (size_t i = 0; i < sigs.size(); ++i) {
        entries.push_back(hexOf(sigs[i].data(), sigs[i].size()));
        auto at = std::search(region.begin(), region.end(), sigs[i].begin(), sigs[i].end());
        if (at == region.end()) continue;
        expectedFound |= 1u << i;
        if (at - region.begin() >= lastBegin) {
            lastBegin = at - region.begin();
            expectedStatus = static_cast<int32_t>(i) + 1;
        }
    }
    ASSERT_EQ(expectedFound, (1u << 0) | (1u << 1) | (1u << 2) | (1u << (3 + 5)));
    ASSERT_EQ(expectedStatus, 1) << "the short one begins last";
    setPatterns(entries);

    SignatureScanState& s = g_checks.signature;
    auto beginPass = [&] {
        ft_resetAll(&g_checks.findings);
        cl_signatureStep(gi()); // reads the list
        ASSERT_EQ(s.signatureCount, 32);
        s.imageCount = 1;
        s.images[0].base = reinterpret_cast<uintptr_t>(region.data());
        s.images[0].size = static_cast<uint32_t>(region.size());
        // A pass under way: the periodic step leaves it alone.
        cl_beginSignaturePass(plat_tickCount());
    };
    const struct {
        const char* name;
        bool tick;
        uint32_t clockStep;     // us each reading of the clock moves on
        int callsExpected;
    } cases[] = {
        {"a slice a call, no ca under way", false, 0, 5},
        {"a slice a ca", true, 600, 5},
        {"the whole pass in one ca", true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginPass();
        host_setMicroClock(0, c.clockStep);
        int calls = 0;
        while (s.image < s.imageCount && calls < 100) {
            if (c.tick) {
                cl_workStart(&g_work, kWorkBudgetMicros);
                ASSERT_EQ(cl_backgroundTick(gi()), 1);
                g_work.limit = 0;
            } else {
                cl_signatureStep(gi());
            }
            ++calls;
        }
        host_useRealMicroClock();
        EXPECT_EQ(calls, c.callsExpected);
        EXPECT_EQ(s.foundMask, expectedFound);
        EXPECT_EQ(status(kFindingSignature), expectedStatus);
    }
}

TEST_F(ChecksTest, OnlyWellFormedSignatureEntriesAreLookedFor)
{
    const struct {
        std::string entry;
        bool signature;
    } cases[] = {
        {"#00", true},
        {"#a1B2", true},
        {"#" + std::string(62, 'F'), true},
        {"#", false},
        {"#0", false},
        {"#ABC", false},
        {"#GG", false},
        {"#12 34", false},
        {"cheat.exe", false},
    };
    for (const auto& c : cases) {
        setPatterns({c.entry});
        cl_signatureStep(gi());
        EXPECT_EQ(g_checks.signature.signatureCount, c.signature ? 1 : 0) << c.entry;
    }
}

// --- agent module --------------------------------------------------------------------

TEST_F(ChecksTest, AnAgentHandleWithoutTheEntryIsAFinding)
{
    gi()->agentModule = 0;
    cl_checkAgent(gi());
    EXPECT_EQ(status(kFindingAgent), 0) << "no agent loaded is in order";

    void* library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    gi()->agentModule = reinterpret_cast<uintptr_t>(library);
    cl_checkAgent(gi());
    EXPECT_EQ(status(kFindingAgent), kAgentNoEntry);
    gi()->agentModule = 0;
    dlclose(library);
}

// --- process scans -------------------------------------------------------------------

class ProcessScanTest : public ChecksTest {
protected:
    void SetUp() override
    {
        ChecksTest::SetUp();
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        ASSERT_EQ(posix_spawn(&child_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    }
    void TearDown() override
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        ChecksTest::TearDown();
    }
    void scan(int system) { system ? cl_scanProcessPaths(gi()) : cl_scanProcessNames(gi()); }
    // Scans until the list is there and compared to its end.
    void scanAll(int system)
    {
        const ProcessScanState& ps = g_checks.process;
        for (int i = 0; i < 20000 && ps.phase != PROCESS_SCAN_COMPARING; ++i) {
            scan(system);
            if (ps.phase != PROCESS_SCAN_COMPARING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(ps.phase, PROCESS_SCAN_COMPARING) << "the list never came";
        for (int i = 0; i < 1000; ++i) scan(system);
    }
    pid_t child_ = 0;
};

TEST_F(ProcessScanTest, AMatchingProcessIsReportedOncePerServer)
{
    const struct {
        int system;
        const char* entry;
        bool match;
    } cases[] = {
        {0, "SLEEP", true},
        {0, "sle", false},
        {0, "bin/sleep", false},
        {1, "bin/sleep", true},
        {1, "BIN/SLE", true},
        {1, "no-such-program-anywhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.system ? "paths: " : "names: ") + c.entry);
        setPatterns({"no-such-program-anywhere", "#0102", c.entry});
        ft_resetAll(&g_checks.findings);
        size_t p = packetMark();
        scanAll(c.system);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> reports = reportsSince(p);
        if (!c.match) {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(status(kFindingProcess), 0);
            continue;
        }
        ASSERT_FALSE(reports.empty());
        for (const std::string& r : reports) EXPECT_EQ(r, findingReport(kFindingProcess, 3));
        EXPECT_EQ(status(kFindingProcess), 3);

        // Compared once: more scans report nothing more, a new entry is
        // compared on its own.
        p = packetMark();
        ASSERT_EQ(sendPlain(gvpeer::patternPayload({"no-such-program-either"})), 1);
        for (int i = 0; i < 1000; ++i) scan(c.system);
        EXPECT_TRUE(reportsSince(p).empty());
    }
}

// --- game query ----------------------------------------------------------------------

TEST_F(ChecksTest, APositiveAnswerToQuery115IsReportedEvery30Seconds)
{
    intptr_t answer = 0;
    int asked = 0;
    game().query115 = [&](char* buffer) -> intptr_t {
        ++asked;
        EXPECT_EQ(buffer[0], 0);
        return answer;
    };
    const struct {
        intptr_t answer;
        uint32_t after;
        bool asks;
        const char* report;
    } steps[] = {
        {0, 0, true, nullptr},
        {-4, 29999, false, nullptr},
        {-4, 1, true, nullptr},
        {7, 30000, true, "7"},
        {7, 100, false, nullptr},
        {0x12345, 30000, true, "max"},
    };
    for (const auto& s : steps) {
        answer = s.answer;
        host_advanceTick(s.after);
        int before = asked;
        size_t p = packetMark();
        cl_checkGameQuery(gi(), plat_tickCount());
        EXPECT_EQ(asked - before, s.asks ? 1 : 0) << s.answer << " after " << s.after;
        std::vector<std::string> reports = reportsSince(p);
        if (!s.report) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], findingReport(kFindingGameQuery, static_cast<int32_t>(s.answer)));
        EXPECT_EQ(status(kFindingGameQuery), static_cast<int32_t>(s.answer));
    }
    EXPECT_EQ(findingReport(kFindingGameQuery, 0x12345), findingReport(kFindingGameQuery, 0xFFFF))
        << "the detail is cut to 16 bits";
}

} // namespace

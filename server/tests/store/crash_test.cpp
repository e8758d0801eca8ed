// crash_test.cpp -- the store after its writer was killed mid-work
//
// A child process writes sessions, reports and screenshots as fast as it
// can and is killed with SIGKILL at a random moment; then the store must
// open, every screenshot row must have its whole file, and the start-up
// check must leave no temporary behind. Several rounds on one store, so a
// crash also lands on what earlier rounds left; a reader in this process
// reads the store while the writer is busy, as gvctl would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store.h"
#include "store_fixture.h"
#include "test_dir.h"

namespace {

[[noreturn]] void writeUntilKilled(const std::filesystem::path& data, uint32_t seed)
{
    try {
        gvserver::Store store(data, gvserver::Store::Mode::Write, gvtest::quietLog());
        std::mt19937 draw(seed);
        for (int32_t request = 1;; ++request) {
            int64_t session = store.openSession("alpha", request % 16, "p", "10.0.0.1:1", "Crash", "ID-CRASH", request);
            gvserver::ReportEvent report;
            report.session = {"alpha", static_cast<uint64_t>(session)};
            report.at_ms = request;
            report.kind = gvserver::ReportKind::RuleViolation;
            report.subject = "cl_predict";
            report.detail = "cl_predict=0";
            store.addReport(report);
            // Large enough that a kill often lands inside the write.
            store.addScreenshot(gvtest::screenshot(session, 64 * 1024 + draw() % (256 * 1024), request, draw() | 1));
            store.closeSession(session, request + 1);
        }
    } catch (...) {
    }
    _exit(1);
}

TEST(StoreCrash, AKilledWriterLeavesAStoreThatOpensWhole)
{
    gvtest::TestDir dir;
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 draw(seed);
    size_t reports_before = 0;
    int killed_inside = 0;

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            writeUntilKilled(dir.path(), seed + round);
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + draw() % 400));
        // gvctl reads while the writer writes: from the second round on the
        // store exists, and a reader must neither fail nor wait it out.
        if (round > 0) {
            gvserver::Store reader(dir.path(), gvserver::Store::Mode::ReadOnly, gvtest::quietLog());
            EXPECT_GE(reader.reports(0).size(), reports_before);
            for (const gvserver::ScreenshotRow& row : reader.screenshots(0))
                EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(row.file)), row.size);
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must have been writing, not stopped by an error of its own.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself";

        bool had_temporary = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "screenshots"))
            had_temporary |= entry.path().filename().string().rfind(".tmp-", 0) == 0;
        killed_inside += had_temporary;

        gvserver::Store store(dir.path(), gvserver::Store::Mode::Write, gvtest::quietLog());
        std::vector<gvserver::ScreenshotRow> rows = store.screenshots(0);
        for (const gvserver::ScreenshotRow& row : rows) {
            std::vector<uint8_t> bytes = gvtest::readBytes(row.file);
            ASSERT_EQ(static_cast<int64_t>(bytes.size()), row.size) << row.file;
            EXPECT_EQ(gvserver::sha256Hex(bytes.data(), bytes.size()), row.sha256) << row.file;
            EXPECT_EQ(gvserver::md5Hex(bytes.data(), bytes.size()), row.md5) << row.file;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir / "screenshots"))
            EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
        // What was committed stays committed.
        size_t reports = store.reports(0).size();
        EXPECT_GE(reports, reports_before);
        reports_before = reports;
    }
    EXPECT_GT(reports_before, 0u) << "the writer never committed anything";
    RecordProperty("kills_inside_a_file_write", killed_inside);
}

} // namespace

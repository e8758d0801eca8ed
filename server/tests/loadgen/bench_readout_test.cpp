// bench_readout_test.cpp -- what the server benchmark relies on in gvload:
// uploads at a pace the load asks for, violations whose reports can be told
// apart, and the read-out that pairs each report with its row in the store.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gvproto/client_payloads.h"
#include "gvproto/server_payloads.h"
#include "gvproto/uploads.h"
#include "sim_client.h"
#include "store.h"
#include "store_watch.h"

namespace gvload::testing {
namespace {

const int32_t kHelloKeys[4] = {1103, 220, 33, 44};

// One simulated client on a test's clock; what it sends is read back with
// the protocol library.
class Bench : public ::testing::Test, protected FrameSink {
protected:
    void toServer(const Bytes& frame) override
    {
        const gvproto::Frame f = gvproto::readFrame(frame, key_);
        ASSERT_TRUE(f.valid) << f.error;
        payloads_.push_back(f.payload);
    }
    void reported(const std::string& name, const std::string& value, Ms at) override
    {
        reports_.push_back({name, value, at});
    }

    // The client up to the scrambled channel.
    void handshake(SimClient& c)
    {
        gvproto::Hello h;
        for (int i = 0; i < 4; ++i) h.keys[i] = kHelloKeys[i];
        key_ = gvproto::deriveKey(h.keys[0], h.keys[1], h.keys[2], h.keys[3]);
        c.receive(gvproto::plainFrame(c.tag(), gvproto::helloPayload(h)), now_, *this);
        ASSERT_TRUE(c.scrambled());
        payloads_.clear();
    }
    void serverSays(SimClient& c, const Bytes& payload) { c.receive(gvproto::scrambledFrame(key_, payload), now_, *this); }
    void frames(SimClient& c, Ms span, Ms step = 10)
    {
        for (Ms t = 0; t < span; t += step) {
            now_ += step;
            c.tick(now_, *this);
        }
    }
    size_t piecesSent() const
    {
        size_t n = 0;
        for (const Bytes& p : payloads_) n += !p.empty() && p[0] == 'H';
        return n;
    }

    struct Report {
        std::string name, value;
        Ms at;
    };
    std::string key_;
    Ms now_ = 100000;
    std::vector<Bytes> payloads_;
    std::vector<Report> reports_;
};

TEST_F(Bench, UploadsGoAtThePaceAskedForAndArriveWhole)
{
    SimWorld world = SimWorld::standard(160, 120);
    const size_t pieces = (world.png.size() + 1023) / 1024;
    ASSERT_GE(pieces, 20u) << "a picture of many pieces";
    struct Case {
        int64_t spacingUs;
        Ms span;
        size_t least, most;            // pieces sent within the span
    };
    const Case cases[] = {
        {SimWorld::kModulePieceSpacingUs, 3000, 4, 7}, // the module's: one piece a pass, every 500 ms or more
        {50000, 1000, 15, 21},                          // several pieces a pass: 20 fall due in a second
        {1000, 1000, pieces, pieces},                   // faster than the picture's length: whole in a second
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("spacing " + std::to_string(k.spacingUs) + " us");
        world.pieceSpacingUs = k.spacingUs;
        SimClient c(world, 0x51ab, "identity", 7);
        handshake(c);
        serverSays(c, gvproto::screenshotRequestPayload(
                          "0", std::to_string(gvproto::requestKey(kHelloKeys[2], 12)), 12, "160 120 50 50 1"));
        // The capture and the encoding take a pass each; then the pieces.
        frames(c, 240);
        payloads_.clear();
        frames(c, k.span);
        EXPECT_GE(piecesSent(), k.least);
        EXPECT_LE(piecesSent(), k.most);
        if (k.least == pieces) {
            // The upload is whole: what the server puts together matches the announcement.
            gvproto::UploadAssembler a;
            for (const Bytes& p : payloads_) a.take(p);
            ASSERT_EQ(a.uploads().size(), 1u);
            Bytes file;
            std::string error;
            EXPECT_TRUE(a.complete(a.uploads()[0].header.letter, &file, &error)) << error;
            EXPECT_EQ(file, world.png);
            EXPECT_EQ(c.counters().shotsUploaded, 1u);
        }
    }
}

TEST_F(Bench, EachMarkedViolationReportsAValueOfItsOwn)
{
    const SimWorld world = SimWorld::standard();
    struct Case {
        const char* keyword;
        const char* first;
        const char* second;
    };
    // The kinds whose broken value can carry a mark.
    const Case cases[] = {{"in", "8000", "25000"}, {"include", "abc", ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keyword);
        SimClient c(world, 0x77, "identity", 3);
        handshake(c);
        reports_.clear();
        serverSays(c, gvproto::rulePayload(1, "name", k.keyword, k.first, k.second));
        serverSays(c, gvproto::ruleCountPayload(1));
        serverSays(c, gvproto::requestPayload('B', "name")); // arms the reports
        frames(c, 500, 50);
        std::set<std::string> values;
        for (uint32_t mark : {41u, 42u}) {
            ASSERT_TRUE(c.breakRule(mark));
            payloads_.clear();
            const size_t before = reports_.size();
            // A rule still broken is reported again only after 10 s.
            frames(c, 10500, 50);
            ASSERT_GT(reports_.size(), before);
            const Report r = reports_.back();
            EXPECT_EQ(r.name, "name");
            EXPECT_NE(r.value.find(std::to_string(mark)), std::string::npos) << r.value;
            values.insert(r.value);
            // The hook names what each 'L' line carried, once per line.
            size_t lines = 0;
            for (const Bytes& p : payloads_) {
                gvproto::ValueLine line;
                if (!gvproto::readValueLine(p, &line) || line.letter != 'L') continue;
                ++lines;
                EXPECT_EQ(line.value, r.value);
            }
            EXPECT_EQ(lines, reports_.size() - before);
        }
        EXPECT_EQ(values.size(), 2u);
    }
}

TEST(LatencyBook, PairsEachReportWithItsFirstRow)
{
    LatencyBook book;
    book.sent("rate=26001", 100);
    book.sent("rate=26001", 150);                          // sent again before its row: the first time counts
    book.sent("rate=26002", 200);
    EXPECT_FALSE(book.stored("rate=20000", 205, 210));    // nothing sent it
    EXPECT_TRUE(book.stored("rate=26001", 104, 120));
    EXPECT_FALSE(book.stored("rate=26001", 106, 125));    // its second row
    EXPECT_TRUE(book.stored("rate=26002", 280, 290));
    book.sent("rate=26001", 10100);                        // a repeat ten seconds on gets its own row
    EXPECT_TRUE(book.stored("rate=26001", 10101, 10103));
    book.sent("rate=26003", 10200);                        // no row yet

    const LatencyBook::Figures all = book.figures();
    EXPECT_EQ(all.sent, 4u);
    EXPECT_EQ(all.stored, 3u);
    // Totals 20, 90 and 3 ms; to the session 4, 80 and 1; in the store 16, 10 and 2.
    EXPECT_DOUBLE_EQ(all.total.p50, 20);
    EXPECT_DOUBLE_EQ(all.total.p99, 90);
    EXPECT_DOUBLE_EQ(all.total.max, 90);
    EXPECT_DOUBLE_EQ(all.reach.p50, 4);
    EXPECT_DOUBLE_EQ(all.reach.max, 80);
    EXPECT_DOUBLE_EQ(all.store.p50, 10);
    EXPECT_DOUBLE_EQ(all.store.max, 16);
    const LatencyBook::Figures late = book.figures(1000);
    EXPECT_EQ(late.sent, 2u);
    EXPECT_EQ(late.stored, 1u);
    EXPECT_DOUBLE_EQ(late.total.p99, 3);
    EXPECT_EQ(LatencyBook().figures().stored, 0u);
}

TEST(StoreWatch, ReadsNewViolationRowsAndCountsScreenshots)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("gvload-watch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        gvserver::Store store(dir, gvserver::Store::Mode::Write);
        const int64_t session = store.openSession("lg-1", 3, "p3", "10.0.0.1:27960", "player3", "", 1000);
        auto add = [&](gvserver::ReportKind kind, const std::string& detail) {
            gvserver::ReportEvent e;
            e.session = {"lg-1", static_cast<uint64_t>(session)};
            e.at_ms = 2000;
            e.kind = kind;
            e.subject = "rate in 8000 to 25000";
            e.detail = detail;
            store.addReport(e);
        };
        add(gvserver::ReportKind::Answer, "rate=20000");
        add(gvserver::ReportKind::RuleViolation, "rate=26001");
        StoreWatch watch(dir);
        std::vector<std::string> rows;
        auto take = [&](const std::string& d, int64_t at) {
            EXPECT_EQ(at, 2000);
            rows.push_back(d);
        };
        EXPECT_EQ(watch.poll(take), 1u);
        add(gvserver::ReportKind::RuleViolation, "rate=26002");
        add(gvserver::ReportKind::RuleViolation, "rate=26003");
        EXPECT_EQ(watch.poll(take), 2u);
        EXPECT_EQ(watch.poll(take), 0u);
        EXPECT_EQ(rows, (std::vector<std::string>{"rate=26001", "rate=26002", "rate=26003"}));

        EXPECT_EQ(watch.openSessions(), 1);
        store.closeSession(session, 2500);
        EXPECT_EQ(watch.openSessions(), 0);
        EXPECT_EQ(watch.screenshots(), 0);
        gvserver::ScreenshotEvent shot;
        shot.session = {"lg-1", static_cast<uint64_t>(session)};
        shot.at_ms = 3000;
        shot.reason = "schedule";
        shot.request_number = 1;
        shot.png = texturedPng(32, 24, 5);
        shot.md5 = gvproto::md5Hex(shot.png);
        store.addScreenshot(shot);
        EXPECT_EQ(watch.screenshots(), 1);
    }
    std::filesystem::remove_all(dir);
    EXPECT_THROW(StoreWatch{dir}, gvserver::StoreError);
}

} // namespace
} // namespace gvload::testing

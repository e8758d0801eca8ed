// load_generator_test.cpp -- gvload's generator against a small gvserver of
// the test's own: the link library, the link handshake, a gvserver::Session
// per slot and the simulated modules, all for real over loopback.

#include <gtest/gtest.h>

#include <algorithm>

#include "load_generator.h"
#include "session_link_server.h"

namespace gvload::testing {
namespace {

using namespace std::chrono_literals;

const char kSecret[] = "loadgen-test-secret-0123456789";

gvserver::PolicyPtr policy()
{
    auto p = std::make_shared<gvserver::Policy>();
    p->name = "load";
    p->rules = {{"rate", "in", 8000, 25000, ""}};
    p->questions = {{'A', "rate"}};
    p->screenshots.min_interval = 3600s;
    p->screenshots.max_interval = 3600s;
    p->on_violation.screenshot = true;
    return p;
}

LoadOptions options(uint16_t port)
{
    LoadOptions o;
    o.port = port;
    o.serverId = "lg";
    o.secret = kSecret;
    o.servers = 2;
    o.clientsPerServer = 3;
    o.pictureWidth = 48; // a few pieces, so an upload ends within the run
    o.pictureHeight = 32;
    return o;
}

TEST(LoadGenerator, PlayersReachTheScrambledChannelReportAndUploadThroughTheLink)
{
    SessionLinkServer server(kSecret, policy());
    server.start();
    LoadOptions o = options(server.port());
    o.violationsPerSecond = 3;
    o.seconds = 9;
    std::vector<ReportSent> sent;
    o.onReport = [&](const ReportSent& r) { sent.push_back(r); };
    LoadGenerator generator(o);
    int progressCalls = 0;
    const LoadSummary s = generator.run([&](double, const LoadSummary&) { ++progressCalls; });
    server.stop();
    const SessionLinkServer::Counts& c = server.counts();

    std::vector<std::string> ids = c.serverIds;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"lg-1", "lg-2"}));
    EXPECT_EQ(c.sessions, 6);
    EXPECT_EQ(c.scrambled, 6);
    EXPECT_EQ(s.linksUp, 2);
    EXPECT_EQ(s.scrambled, 6) << s.text();
    EXPECT_EQ(s.linkErrors, 0u) << s.text();
    // The question of the policy, answered by every player.
    EXPECT_EQ(c.reports.count(gvserver::ReportKind::Answer) ? c.reports.at(gvserver::ReportKind::Answer) : 0, 6);
    // Violations reported, recorded by the sessions, and their screenshots
    // uploaded whole (the session checks size, MD5 and PNG signature).
    EXPECT_GE(s.reports, 1u) << s.text();
    // Each report named to the hook, with its player and the value its row keeps.
    EXPECT_EQ(sent.size(), s.reports);
    for (const ReportSent& r : sent) {
        EXPECT_TRUE(r.server == 0 || r.server == 1);
        EXPECT_LT(r.slot, 3);
        EXPECT_EQ(r.detail().rfind("rate=", 0), 0u) << r.detail();
    }
    EXPECT_GE(c.reports.count(gvserver::ReportKind::RuleViolation) ? c.reports.at(gvserver::ReportKind::RuleViolation) : 0, 1);
    EXPECT_GE(s.screenshots, 1u) << s.text();
    EXPECT_GE(c.screenshots, 1);
    EXPECT_EQ(c.reports.count(gvserver::ReportKind::Protocol), 0u) << "the simulated modules broke no rule of the protocol";
    EXPECT_GE(progressCalls, 7);
}

TEST(LoadGenerator, AWrongSecretIsRefusedAndNoPlayerIsWatched)
{
    SessionLinkServer server(kSecret, policy());
    server.start();
    LoadOptions o = options(server.port());
    o.secret = "not-the-secret-of-this-server";
    o.numberedIds = false;
    o.seconds = 1.5;
    LoadGenerator generator(o);
    const LoadSummary s = generator.run();
    server.stop();
    EXPECT_GE(server.counts().refused, 2);
    EXPECT_EQ(server.counts().sessions, 0);
    EXPECT_EQ(s.linksUp, 0);
    EXPECT_EQ(s.scrambled, 0);
}

TEST(LoadGenerator, ServerIdsAreNumberedUnlessOneIdIsAskedFor)
{
    LoadOptions o;
    o.serverId = "farm";
    EXPECT_EQ(serverIdOf(o, 0), "farm-1");
    EXPECT_EQ(serverIdOf(o, 9), "farm-10");
    o.numberedIds = false;
    EXPECT_EQ(serverIdOf(o, 9), "farm");
    o.clientsPerServer = 2000;
    EXPECT_THROW(LoadGenerator{o}, std::invalid_argument);
}

} // namespace
} // namespace gvload::testing

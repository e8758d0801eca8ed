// session_module_test.cpp -- a gvserver session and the real module in one process
//
// The session's frames go to the module as the game delivers packets
// (cl_receivePacket, in a buffer of exactly the frame's length); what the
// module sends goes back to the session. `ca` runs the module's frames with
// the host tick and the session's clock moved together, so rule checks,
// screenshot delays and upload pacing run as they do in a game. The fake
// game's read-back gives the screenshots, and its console variables the
// values rules are held against. A hostile client, made of the codec alone,
// runs beside a real one to show it costs its own session only.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "console/console.h"
#include "codec_client.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "gvcl/game_interface.h"
#include "link/link.h"
#include "module_player.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "recording_host.h"
#include "session.h"
#include "support/fake_game.h"

namespace gvserver::testing {
namespace {

using namespace std::chrono_literals;

const char* const kKeyLine = "session-test-key-line";

PolicyPtr basePolicy()
{
    auto p = std::make_shared<Policy>();
    p->name = "test";
    p->required_agent = 0;              // the test module runs without an agent
    p->rules = {{"rate", "in", 8000, 25000, ""}};
    p->screenshots.min_interval = 3600s; // no scheduled shot inside a test
    p->screenshots.max_interval = 3600s;
    p->screenshots.max_upload_bytes = 256 * 1024;
    p->on_violation.say = "broke %rule% with %value%";
    p->on_violation.kick_after = 2;
    p->on_violation.kick_reason = "anti-cheat: rate";
    p->on_violation.screenshot = true;
    p->kick_vote_threshold = 3;
    return p;
}

class SessionModuleTest : public ModulePlayerTest {
protected:
    SessionModuleTest() : ModulePlayerTest(kKeyLine) {}

    void SetUp() override
    {
        ModulePlayerTest::SetUp();
        // The module settles its identity and introduces itself to the
        // server it finds; nothing listens yet.
        for (int i = 0; i < 10; ++i) moduleFrame(50ms);
        seen_ = game().packets.size();
        host_.playerList = {{1, "Player", "10.9.9.1:27960", "p1", ""}, {2, "Other", "10.9.9.2:27960", "p2", ""}};
    }
    void TearDown() override
    {
        session_.reset();
        ModulePlayerTest::TearDown();
    }

    void open(PolicyPtr policy = basePolicy())
    {
        policy_ = policy;
        session_ = std::make_unique<Session>(host_, policy, PlayerInfo{1, "Player", "10.9.9.1:27960", "p1", ""},
                                             SessionKey{"srv", 7});
        session_->start(now_);
        pump();
    }

    // One packet of the session as the game hands it to the module.
    void deliver(const Bytes& frame)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        memcpy(exact.get(), frame.data(), frame.size());
        cl_receivePacket(gi(), static_cast<int>(frame.size()), exact.get());
    }
    // Frames both ways until neither side has more.
    void pump()
    {
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            while (delivered_ < host_.sent.size()) {
                const Bytes f = host_.sent[delivered_++];
                deliver(f);
                moved = true;
            }
            while (session_ && seen_ < game().packets.size()) {
                const Bytes f = game().packets[seen_++];
                session_->moduleData(f, now_);
                moved = true;
            }
            if (!moved) return;
        }
        ADD_FAILURE() << "the session and the module never fell quiet";
    }
    void moduleFrame(std::chrono::milliseconds step)
    {
        now_ += step;
        host_advanceTick(static_cast<uint32_t>(step.count()));
        ca(gi(), 40);
    }
    // One game frame: the module's, then the session's tick.
    void frame(std::chrono::milliseconds step = 50ms)
    {
        moduleFrame(step);
        pump();
        if (session_) session_->tick(now_);
        pump();
        if (beside_) beside_(now_);
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        for (auto end = now_ + limit; now_ < end; frame())
            if (done()) return true;
        return done();
    }
    void scrambled()
    {
        ASSERT_TRUE(runUntil([&] { return session_->stage() == SessionStage::Scrambled; }, 10s))
            << game().printedSince();
    }
    // The rule exchange is complete once the module reports nothing more
    // and the count went out; a few seconds cover its progress report.
    void settle() { runUntil([] { return false; }, 3s); }

    bool printed(const std::string& part) const { return game_->countPrintedContaining(part) > 0; }
    std::vector<ReportEvent> protocolReports() const { return host_.reportsOf(ReportKind::Protocol); }

    RecordingHost host_;
    PolicyPtr policy_;
    std::unique_ptr<Session> session_;
    Clock::time_point now_{std::chrono::hours(10)};
    size_t delivered_ = 0, seen_ = 0;
    std::function<void(Clock::time_point)> beside_; // a second session, run on every frame
};

// --- the road ---------------------------------------------------------------------------

TEST_F(SessionModuleTest, TheRoadGoesFromTagZeroThroughTheHelloToScrambledFrames)
{
    open();
    scrambled();
    // The first frame is plain and names no client; the hello goes to the tag the join gave.
    gvpeer::Frame nudge = gvpeer::readFrame(host_.sent.at(0), "");
    ASSERT_TRUE(nudge.valid);
    EXPECT_FALSE(nudge.scrambled);
    EXPECT_EQ(nudge.tag, 0u);
    CodecClient reader;
    size_t helloAt = 0;
    for (size_t i = 0; i < host_.sent.size() && !reader.hello.seen; ++i) {
        gvpeer::Frame f = reader.read(host_.sent[i]);
        if (reader.hello.seen) {
            helloAt = i;
            EXPECT_FALSE(f.scrambled);
            EXPECT_EQ(f.tag, g_link.clientTag);
        }
    }
    ASSERT_TRUE(reader.hello.seen);
    EXPECT_EQ(reader.hello.requiredClient, 1016);
    EXPECT_EQ(reader.hello.guid.size(), 32u);
    EXPECT_TRUE(printed("GV Server assigned guid = " + reader.hello.guid)) << game().printedSince();
    EXPECT_EQ(std::string(g_link.packetKey), reader.key());
    // From the acknowledgement on, everything the session sends is scrambled with that key.
    settle();
    ASSERT_GT(host_.sent.size(), helloAt + 1);
    for (size_t i = helloAt + 1; i < host_.sent.size(); ++i) {
        gvpeer::Frame f = gvpeer::readFrame(host_.sent[i], reader.key());
        EXPECT_TRUE(f.valid && f.scrambled) << "frame " << i << ": " << f.error;
    }
    EXPECT_EQ(session_->player().identity, gvpeer::playerIdentityOf(kKeyLine));
    EXPECT_TRUE(protocolReports().empty()) << protocolReports().front().detail;
}

TEST_F(SessionModuleTest, AHelloTheModuleCannotAcceptIsRetriedThenTheSessionGivesUp)
{
    auto p = std::make_shared<Policy>(*basePolicy());
    p->required_agent = 5; // no such agent: the module asks for it ('E') instead of acknowledging
    // Without the master list's entries it would not even ask; off as the
    // player's gvcl.cfg may set it (a console line cannot lower it).
    g_console.security = 0;
    open(p);
    ASSERT_TRUE(runUntil([&] { return session_->stage() == SessionStage::Closed; }, 60s));
    ASSERT_FALSE(host_.reportsOf(ReportKind::ModuleRequest).empty());
    EXPECT_EQ(host_.reportsOf(ReportKind::ModuleRequest)[0].subject, "E w");
    ASSERT_EQ(protocolReports().size(), 1u);
    EXPECT_EQ(protocolReports()[0].subject, "hello");
    EXPECT_EQ(host_.kicks.size(), 1u);
}

// --- rules, violations and their escalation ---------------------------------------------

TEST_F(SessionModuleTest, ABrokenRuleIsRecordedWithItsValueSaidShotAndKickedAfterTheSecond)
{
    open();
    scrambled();
    settle();
    EXPECT_TRUE(host_.reportsOf(ReportKind::RuleViolation).empty());
    game().setCvar("rate", "40000");
    ASSERT_TRUE(runUntil([&] { return !host_.reportsOf(ReportKind::RuleViolation).empty(); }, 5s));
    const ReportEvent v = host_.reportsOf(ReportKind::RuleViolation)[0];
    EXPECT_EQ(v.subject, "rate in 8000 to 25000");
    EXPECT_EQ(v.detail, "rate=40000");
    EXPECT_EQ(v.session.session_id, 7u);
    ASSERT_EQ(host_.says.size(), 1u);
    EXPECT_EQ(host_.says[0], "broke rate in 8000 to 25000 with 40000");
    EXPECT_TRUE(printed("broke rate in 8000 to 25000 with 40000")) << game().printedSince();
    EXPECT_TRUE(host_.kicks.empty());

    // The screenshot of the violation: captured through the game's
    // read-back, uploaded in pieces, whole and matching its MD5.
    ASSERT_TRUE(runUntil([&] { return !host_.screenshots.empty(); }, 60s)) << game().printedSince();
    const ScreenshotEvent& shot = host_.screenshots[0];
    EXPECT_EQ(shot.reason, "violation");
    EXPECT_EQ(shot.md5, gvpeer::md5Hex(shot.png));
    ASSERT_GE(shot.png.size(), 8u);
    EXPECT_EQ(memcmp(shot.png.data(), "\x89PNG\r\n\x1A\n", 8), 0);
    EXPECT_GT(shot.png.size(), 1024u) << "a PNG of one piece proves nothing of the reassembly";

    // Still broken: the module reports it again after 10 s; the second
    // violation within the window kicks, once its screenshot is in.
    ASSERT_TRUE(runUntil([&] { return !host_.kicks.empty(); }, 120s));
    EXPECT_EQ(host_.reportsOf(ReportKind::RuleViolation).size(), 2u);
    EXPECT_EQ(host_.kicks, std::vector<std::string>{"anti-cheat: rate"});
    // The second violation came while the first one's screenshot was still
    // on its way: no second request, and the kick waited for the evidence.
    EXPECT_EQ(host_.screenshots.size(), 1u);
    EXPECT_EQ(host_.actionsOf(ActionKind::Screenshot).size(), 1u);
    EXPECT_EQ(session_->stage(), SessionStage::Closed);
    EXPECT_TRUE(protocolReports().empty()) << protocolReports().front().detail;
}

TEST_F(SessionModuleTest, AValueInsideTheRulesIsNoViolation)
{
    open();
    scrambled();
    game().setCvar("rate", "25000");
    runUntil([] { return false; }, 25s);
    EXPECT_TRUE(host_.reportsOf(ReportKind::RuleViolation).empty());
    EXPECT_TRUE(host_.says.empty());
}

TEST_F(SessionModuleTest, AfterAChangeOfServerTheModuleIsDealtItsRulesAndPatternsAgain)
{
    auto p = std::make_shared<Policy>(*basePolicy());
    p->patterns = {"cheat.exe", "aimbot.dll"};
    open(p);
    scrambled();
    settle();
    EXPECT_EQ(g_checks.patterns.count, 2);
    // The module forgets its rules on a change of server and introduces
    // itself; the session deals them again, so the rule still holds.
    game().setServerAddress("10.1.2.4:27960");
    settle();
    EXPECT_EQ(g_checks.patterns.count, 2);
    game().setCvar("rate", "40000");
    ASSERT_TRUE(runUntil([&] { return !host_.reportsOf(ReportKind::RuleViolation).empty(); }, 15s))
        << game().printedSince();
    EXPECT_EQ(host_.reportsOf(ReportKind::RuleViolation)[0].detail, "rate=40000");
    int introductions = 0;
    for (const ReportEvent& e : host_.reportsOf(ReportKind::Identity)) introductions += e.subject == "introduction";
    EXPECT_EQ(introductions, 1);
}

// --- questions and forwarded requests -----------------------------------------------------

TEST_F(SessionModuleTest, QuestionsAreAnsweredByTheModuleAndRecorded)
{
    auto p = std::make_shared<Policy>(*basePolicy());
    p->questions = {{'A', "rate"}, {'G', ""}, {'Q', ""}};
    game().setCvar("myvar", "1", 0x80);
    open(p);
    scrambled();
    ASSERT_TRUE(runUntil([&] { return host_.reportsOf(ReportKind::Answer).size() >= 3; }, 5s));
    std::vector<ReportEvent> answers = host_.reportsOf(ReportKind::Answer);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].subject, "BA rate");
    EXPECT_EQ(answers[0].detail, "rate=10000");
    EXPECT_EQ(answers[1].subject, "BG");
    EXPECT_NE(answers[1].detail.find("\"myvar\""), std::string::npos) << answers[1].detail;
    EXPECT_EQ(answers[2].subject, "BQ");
    const std::string id = gvpeer::playerIdentityOf(kKeyLine);
    EXPECT_EQ(answers[2].detail, id + " first " + id);
}

TEST_F(SessionModuleTest, PlayerListAndKickVoteAreAnsweredOnThePlayersConsole)
{
    open();
    scrambled();
    size_t from = mark();
    command("gv_Plist");
    pump();
    EXPECT_EQ(game().countPrintedContaining("Players: 2", from), 1) << game().printedSince(from);
    EXPECT_EQ(game().countPrintedContaining("2 Other", from), 1);
    host_.voteAnswer = "your vote against Other counts (1 of 3)";
    from = mark();
    command("gv_Kick 2");
    pump();
    EXPECT_EQ(host_.votes, std::vector<uint16_t>{2});
    EXPECT_EQ(game().countPrintedContaining(host_.voteAnswer, from), 1);
    command("gv_Kick seven");
    pump();
    EXPECT_EQ(host_.votes.size(), 1u) << "a vote needs a slot number";
    std::vector<ReportEvent> forwards = host_.reportsOf(ReportKind::Forward);
    ASSERT_EQ(forwards.size(), 3u);
    EXPECT_EQ(forwards[0].subject, "BD");
    EXPECT_EQ(forwards[1].subject, "U");
    EXPECT_EQ(forwards[1].detail, "2");
}

TEST_F(SessionModuleTest, TheRemoteConsoleIsForAdminsOnly)
{
    open();
    scrambled();
    size_t from = mark();
    command("GV_RCON status");
    pump();
    EXPECT_TRUE(host_.rconLines.empty());
    EXPECT_EQ(game().countPrintedContaining("Remote console: not allowed", from), 1) << game().printedSince(from);
    bool refused = false;
    for (const ReportEvent& e : host_.reportsOf(ReportKind::Forward)) refused = refused || e.subject == "V refused";
    EXPECT_TRUE(refused);

    auto admin = std::make_shared<Policy>(*policy_);
    admin->admins = {gvpeer::playerIdentityOf(kKeyLine)};
    session_->setPolicy(admin);
    host_.rconAnswer = "map: q3dm17\nplayers: 2";
    from = mark();
    command("GV_RCON status");
    pump();
    EXPECT_EQ(host_.rconLines, std::vector<std::string>{"status"});
    EXPECT_EQ(game().countPrintedContaining("map: q3dm17", from), 1) << game().printedSince(from);
    EXPECT_EQ(game().countPrintedContaining("players: 2", from), 1);
}

// --- a hostile client beside a real one -----------------------------------------------------

struct HostileCase {
    const char* name;
    // What the hostile client does once its session is scrambled; then time runs.
    std::function<void(Session&, RecordingHost&, CodecClient&, Clock::time_point)> act;
    // What its own session must show afterwards.
    std::function<void(Session&, RecordingHost&, CodecClient&)> check;
};

// The screenshot request the session sent last, as the client reads it.
int32_t requestedNumber(RecordingHost& host, CodecClient& client)
{
    int32_t number = -1;
    for (const Bytes& b : host.sent) {
        gvpeer::Frame f = client.read(b);
        if (f.valid && !f.payload.empty() && f.payload[0] == 'I') {
            std::istringstream in(gvpeer::textOf(f.payload, 1));
            std::string delay, key;
            in >> delay >> key >> number;
        }
    }
    return number;
}

std::string headerText(uint32_t size, char letter, int32_t number)
{
    char name[32];
    snprintf(name, sizeof name, "gv%06d.png", number);
    return "G" + std::to_string(size) + " 0123456789ABCDEF0123456789ABCDEF " + letter + name;
}

Bytes pieceOf(int n, char letter, size_t bytes)
{
    Bytes p = {'H', static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(letter)};
    p.resize(4 + bytes, 0x55);
    return p;
}

bool hasReport(const RecordingHost& h, const std::string& part)
{
    for (const ReportEvent& e : h.reportsOf(ReportKind::Protocol))
        if ((e.subject + " " + e.detail).find(part) != std::string::npos) return true;
    return false;
}

const HostileCase kHostileCases[] = {
    {"Garbage",
     [](Session& s, RecordingHost&, CodecClient& c, Clock::time_point now) {
         uint32_t x = 12345;
         for (int i = 0; i < 300; ++i) {
             Bytes junk(1 + i % 40);
             for (uint8_t& b : junk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
             if (i % 3 == 0) s.moduleData(junk, now);
             else if (i % 3 == 1) s.moduleData(c.scrambled(junk), now);
             else s.moduleData(gvpeer::plainFrame(c.tag() + 1, junk), now);
         }
     },
     [](Session& s, RecordingHost& h, CodecClient&) {
         EXPECT_EQ(s.stage(), SessionStage::Scrambled);
         EXPECT_FALSE(h.reportsOf(ReportKind::Protocol).empty());
         EXPECT_LE(h.reportsOf(ReportKind::Protocol).size(), 10u * 3) << "reports are rate limited";
         EXPECT_TRUE(h.kicks.empty());
     }},
    {"FloodOverBudget",
     [](Session& s, RecordingHost&, CodecClient& c, Clock::time_point now) {
         for (int i = 0; i < 3000; ++i) s.moduleData(c.scrambled(std::string("BCR0")), now);
     },
     [](Session& s, RecordingHost& h, CodecClient&) {
         EXPECT_EQ(s.stage(), SessionStage::Closed);
         int budget = 0;
         for (const ReportEvent& e : h.reportsOf(ReportKind::Protocol)) budget += e.subject == "budget";
         EXPECT_EQ(budget, 1);
         EXPECT_EQ(h.kicks.size(), 1u);
     }},
    {"UploadLargerThanTheLimit",
     [](Session& s, RecordingHost& h, CodecClient& c, Clock::time_point now) {
         s.requestScreenshot("gvctl", now);
         const int32_t n = requestedNumber(h, c);
         s.moduleData(c.scrambled(headerText(300 * 1024, 'C', n)), now);
         for (int i = 0; i < 20; ++i) s.moduleData(c.scrambled(pieceOf(i, 'C', 1024)), now);
     },
     [](Session& s, RecordingHost& h, CodecClient&) {
         EXPECT_EQ(s.stage(), SessionStage::Scrambled);
         EXPECT_TRUE(hasReport(h, "announced 307200 bytes"));
         EXPECT_EQ(h.reportsOf(ReportKind::Protocol).size(), 1u) << "the refused upload's pieces are dropped unread";
         EXPECT_TRUE(h.screenshots.empty());
     }},
    {"UploadThatNeverEnds",
     [](Session& s, RecordingHost& h, CodecClient& c, Clock::time_point now) {
         s.requestScreenshot("gvctl", now);
         const int32_t n = requestedNumber(h, c);
         s.moduleData(c.scrambled(headerText(10 * 1024, 'D', n)), now);
         s.moduleData(c.scrambled(pieceOf(0, 'D', 1024)), now);
     },
     [](Session& s, RecordingHost& h, CodecClient& c) {
         EXPECT_EQ(s.stage(), SessionStage::Scrambled);
         int restarts = 0;
         for (const Bytes& b : h.sent) {
             gvpeer::Frame f = c.read(b);
             if (f.valid && gvpeer::textOf(f.payload) == "OPNGD1") ++restarts;
         }
         EXPECT_GE(restarts, 1) << "missing pieces are asked for again";
         EXPECT_TRUE(hasReport(h, "abandoned with 1 of 10 pieces"));
         EXPECT_TRUE(h.screenshots.empty());
     }},
};

class SessionHostileTest : public SessionModuleTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(SessionHostileTest, CostsItsOwnSessionOnly)
{
    auto p = std::make_shared<Policy>(*basePolicy());
    p->session_messages_per_minute = 2000;
    p->questions = {{'A', "rate"}};
    RecordingHost hostileHost;
    Session hostile(hostileHost, p, PlayerInfo{2, "Other", "10.9.9.2:27960", "p2", ""}, SessionKey{"srv", 8});
    CodecClient client;
    handshake(hostile, hostileHost, client, now_);
    ASSERT_EQ(hostile.stage(), SessionStage::Scrambled);
    beside_ = [&](Clock::time_point now) { hostile.tick(now); };

    open(p);
    scrambled();
    GetParam().act(hostile, hostileHost, client, now_);
    game().setCvar("rate", "40000");
    runUntil([] { return false; }, 60s);
    GetParam().check(hostile, hostileHost, client);

    // The real module's session went on: its question answered, its
    // violation recorded, nothing held against it.
    EXPECT_EQ(session_->stage() == SessionStage::Scrambled || !host_.kicks.empty(), true);
    ASSERT_FALSE(host_.reportsOf(ReportKind::Answer).empty());
    EXPECT_EQ(host_.reportsOf(ReportKind::Answer)[0].detail, "rate=10000");
    EXPECT_FALSE(host_.reportsOf(ReportKind::RuleViolation).empty());
    EXPECT_FALSE(host_.screenshots.empty());
    EXPECT_TRUE(protocolReports().empty()) << protocolReports().front().detail;
    beside_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Hostile, SessionHostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

} // namespace
} // namespace gvserver::testing

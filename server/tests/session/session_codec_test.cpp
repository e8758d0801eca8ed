// session_codec_test.cpp -- a session against a client made of the codec
//
// What the real module cannot be made to do on purpose: give up on the
// join, reports the session must hold against the store's kick count (the
// ban step), findings, an upload whose file does not match its MD5, and a
// remote-console answer that comes after the session is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec_client.h"
#include "peer_codec.h"
#include "recording_host.h"
#include "session.h"

namespace gvserver::testing {
namespace {

using namespace std::chrono_literals;

// Drives one session by hand: frames from client_ go straight into moduleData, what the session
// sends or decides lands in host_, and time moves only when a test calls pass. A test normally
// calls open first, which leaves the session at the scrambled stage, then alternates send with a
// look at host_ or sentTexts. Both ends share now_, so any number of sends without a pass between
// them happen at the same instant, which the rate and repeat limits depend on.
class SessionCodecTest : public ::testing::Test {
protected:
    // Each call builds a fresh policy, so a test may change its copy without touching another's.
    // The hour-long screenshot interval keeps scheduled requests out of the short tests, and the
    // one rule accepts a rate from 8000 to 25000. The first violation already kicks, and the third
    // kick bans for 30 minutes.
    PolicyPtr policy()
    {
        auto p = std::make_shared<Policy>();
        p->required_agent = 0;
        p->rules = {{"rate", "in", 8000, 25000, ""}};
        p->screenshots.min_interval = 3600s;
        p->screenshots.max_interval = 3600s;
        p->on_violation.screenshot = false;
        p->on_violation.kick_after = 1;
        p->on_violation.ban_after_kicks = 3;
        p->on_violation.ban_minutes = 30;
        p->on_finding.say = "finding %value%";
        p->on_finding.screenshot = false;
        p->admins = {"CODECCLIENT"};
        return p;
    }
    // Replaces any earlier session and runs the whole handshake against client_. The client must
    // therefore be new too when a test opens a second time. A failed assertion here ends only this
    // helper, not the calling test.
    void open(PolicyPtr p = nullptr)
    {
        session_ = std::make_unique<Session>(host_, p ? p : policy(),
                                             PlayerInfo{4, "Player", "10.1.1.4:27960", "p4", ""},
                                             SessionKey{"srv", 9});
        handshake(*session_, host_, client_, now_);
        ASSERT_EQ(session_->stage(), SessionStage::Scrambled);
    }
    void send(const std::string& text) { session_->moduleData(client_.scrambled(text), now_); }
    void send(const Bytes& payload) { session_->moduleData(client_.scrambled(payload), now_); }
    void pass(std::chrono::milliseconds ms)
    {
        // Time advances in whole steps of 100 ms with a tick after each, so timers fire near their
        // due time instead of all at once at the end. A length that is no multiple is rounded up:
        // 250 ms ends at 300 ms.
        for (auto end = now_ + ms; now_ < end;) {
            now_ += 100ms;
            session_->tick(now_);
        }
    }
    // Texts of every payload the session sent, read as the client reads them.
    std::vector<std::string> sentTexts()
    {
        // The whole log is read again from the first frame on each call, so counts taken from the
        // result are totals since the host was last reset, not what is new since the previous
        // call. Frames the client cannot read are left out.
        std::vector<std::string> out;
        for (const Bytes& b : host_.sent) {
            gvpeer::Frame f = client_.read(b);
            if (f.valid) out.push_back(gvpeer::textOf(f.payload));
        }
        return out;
    }

    RecordingHost host_;
    CodecClient client_;
    // Declared after host_, so it is destroyed first: the session works on that host by reference.
    std::unique_ptr<Session> session_;
    Clock::time_point now_{std::chrono::hours(5)};
};

TEST_F(SessionCodecTest, AClientThatNeverJoinsIsNudgedAtIntervalsThenReportedAndKicked)
{
    // Built without open(), which would complete the handshake this client must never answer.
    session_ = std::make_unique<Session>(host_, policy(), PlayerInfo{}, SessionKey{"srv", 1});
    session_->start(now_);
    pass(10s);
    const size_t nudges = host_.sent.size();
    EXPECT_GE(nudges, 6u);
    EXPECT_LE(nudges, 8u) << "the module answers one a second; more would be noise";
    // Read with no key: before a join the session knows no client tag, so every nudge has to carry
    // tag 0.
    for (const Bytes& b : host_.sent) EXPECT_EQ(gvpeer::readFrame(b, "").tag, 0u);
    pass(120s);
    EXPECT_EQ(session_->stage(), SessionStage::Closed);
    ASSERT_EQ(host_.reportsOf(ReportKind::Protocol).size(), 1u);
    EXPECT_EQ(host_.reportsOf(ReportKind::Protocol)[0].subject, "join");
    EXPECT_EQ(host_.kicks.size(), 1u);
}

TEST_F(SessionCodecTest, TheRulesCountGoesOutOnceTheProgressCoversThemAndArmsTheReports)
{
    open();
    std::vector<std::string> texts = sentTexts();
    // The rule's own line goes out with the handshake. Whole texts are compared, so the bare "K1",
    // which is the count, is not confused with it.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "K1 rate in 8000 25000"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "K1"), 0) << "no count before the progress report";
    send("BCR1");
    texts = sentTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "K1"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "BBrate"), 1);
    // A progress report well after the count: the module collects again.
    pass(5s);
    send("BCR0");
    texts = sentTexts();
    // Two in total: the one dealt at the start and the one this report of zero progress brought
    // back.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "K1 rate in 8000 25000"), 2);
}

TEST_F(SessionCodecTest, AKickCompletesABanWhenTheStoreHoldsEnoughKicks)
{
    // The kick being given counts as well, against a threshold of 3: one prior kick makes 2 and no
    // ban, two make 3 and a ban.
    struct Case {
        int prior;
        bool banned;
    } cases[] = {{0, false}, {1, false}, {2, true}, {5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prior);
        // Assigned in place, so the host keeps its address while the previous session still refers
        // to it; open() then replaces that session.
        host_ = RecordingHost();
        host_.priorKicks = c.prior;
        client_ = CodecClient();
        open();
        // The progress report comes first because it is what arms the reports; the value 40000
        // then breaks the upper bound of 25000.
        send("BCR1");
        send("Lrate = \"40000\"");
        ASSERT_EQ(host_.reportsOf(ReportKind::RuleViolation).size(), 1u);
        ASSERT_EQ(host_.kickQueries.size(), 1u);
        EXPECT_EQ(host_.kickQueries[0].identity, "CODECCLIENT");
        // The store is asked by address without the port the player was listed with.
        EXPECT_EQ(host_.kickQueries[0].address, "10.1.1.4");
        EXPECT_EQ(host_.kickQueries[0].window, 3600s);
        ASSERT_EQ(host_.kicks.size(), 1u);
        EXPECT_EQ(session_->stage(), SessionStage::Closed);
        ASSERT_EQ(host_.bans.size(), c.banned ? 1u : 0u);
        if (c.banned) {
            EXPECT_EQ(host_.bans[0].identity, "CODECCLIENT");
            EXPECT_EQ(host_.bans[0].until_ms - host_.bans[0].from_ms, 30 * 60000);
            EXPECT_EQ(host_.kicks[0], "anti-cheat: repeated violations");
        } else {
            EXPECT_EQ(host_.kicks[0], "anti-cheat: rule violation");
        }
        // Closed: what the client sends now is dropped unread.
        const size_t reports = host_.reports.size();
        send("Lrate = \"50000\"");
        EXPECT_EQ(host_.reports.size(), reports);
    }
}

TEST_F(SessionCodecTest, ValueLinesAreHeldAgainstTheRulesNotTakenAtTheirWord)
{
    auto p = policy();
    auto q = std::make_shared<Policy>(*p);
    // With kicking switched off the session survives its violations, so repeats can be counted.
    // Under the plain policy the first one would close it.
    q->on_violation.kick_after = 0;
    open(q);
    send("BCR1");
    // None of these is a violation: both bounds belong to the range, a variable no rule names is
    // ignored, and names match whatever their case.
    for (const char* line : {"Lrate = \"10000\"", "Lrate = \"25000\"", "Lother = \"1\"", "LRATE = \"8000\""})
        send(std::string(line));
    EXPECT_TRUE(host_.reportsOf(ReportKind::RuleViolation).empty());
    send("LRATE = \"7999\"");
    send("Lrate = \"7000\""); // the same rule again at once: one violation
    ASSERT_EQ(host_.reportsOf(ReportKind::RuleViolation).size(), 1u);
    // The detail keeps the client's spelling of the name and the value that came first, 7999, not
    // the 7000 that was folded into it.
    EXPECT_EQ(host_.reportsOf(ReportKind::RuleViolation)[0].detail, "RATE=7999");
    pass(10s);
    send("Lrate = \"7000\"");
    EXPECT_EQ(host_.reportsOf(ReportKind::RuleViolation).size(), 2u);
}

TEST_F(SessionCodecTest, FindingsAreRecordedAndEscalatedMalformedOnesAreProtocolReports)
{
    open();
    send("T77");
    ASSERT_EQ(host_.reportsOf(ReportKind::Finding).size(), 1u);
    EXPECT_EQ(host_.reportsOf(ReportKind::Finding)[0].detail, "77");
    EXPECT_EQ(host_.says, std::vector<std::string>{"finding 77"});
    // No number, a letter, a second word and a sign without digits: each must be refused as a
    // protocol report, not recorded as a finding. Four stay below the limit of ten that the rate
    // limit allows.
    for (const char* bad : {"T", "Tx", "T12 3", "T-"}) send(std::string(bad));
    EXPECT_EQ(host_.reportsOf(ReportKind::Finding).size(), 1u);
    EXPECT_EQ(host_.reportsOf(ReportKind::Protocol).size(), 4u);
}

TEST_F(SessionCodecTest, PowerAnswersAdminsAndRefusesOthers)
{
    host_.playerList = {{3, "Three", "10.0.0.3:1", "p3", "ID3"}};
    open();
    send("BJ ");
    std::vector<std::string> texts = sentTexts();
    EXPECT_EQ(texts.back(), "A3 Three 10.0.0.3:1 ping ? id ID3");
    auto p = std::make_shared<Policy>(*policy());
    p->admins.clear();
    // The new policy applies to the running session, so the same request is now refused without
    // another handshake.
    session_->setPolicy(p);
    send("BJ ");
    EXPECT_EQ(sentTexts().back(), "APower information is for admins only");
}

TEST_F(SessionCodecTest, ARemoteConsoleAnswerAfterTheSessionIsGoneIsDropped)
{
    host_.answerRconAtOnce = false;
    open();
    send("Vstatus");
    ASSERT_EQ(host_.pendingRcon.size(), 1u);
    session_.reset();
    // Counted after the session is destroyed, so only a frame caused by the late answer could
    // change it. The host still holds the callback, which must cope with its session being gone.
    const size_t sent = host_.sent.size();
    host_.pendingRcon[0](true, "late");
    EXPECT_EQ(host_.sent.size(), sent);
}

TEST_F(SessionCodecTest, AnUploadThatDoesNotMatchItsDigestIsAskedForFromTheStart)
{
    open();
    session_->requestScreenshot("gvctl", now_);
    int32_t number = -1;
    // A request reads "I", then delay, key and number. The number has to be taken from it because
    // the upload's file name must repeat it, and the key is checked against the one derived from
    // the third hello key and that number.
    for (const std::string& t : sentTexts())
        if (!t.empty() && t[0] == 'I') {
            std::istringstream in(t.substr(1));
            std::string delay, key;
            in >> delay >> key >> number;
            EXPECT_EQ(delay, "0");
            EXPECT_EQ(key, std::to_string(gvpeer::requestKey(client_.hello.keys[2], number)));
        }
    ASSERT_GT(number, 0);
    Bytes file(1500, 7);
    file[0] = 0x89, file[1] = 'P', file[2] = 'N', file[3] = 'G', file[4] = '\r', file[5] = '\n', file[6] = 0x1A,
    file[7] = '\n';
    char name[32];
    snprintf(name, sizeof name, "gv%06d.png", number);
    // The letter B ahead of the file name marks this upload, and every piece repeats it. For
    // request 1 the name would be gv000001.png.
    auto announce = [&](const std::string& md5) {
        send("G1500 " + md5 + " B" + name);
    };
    auto pieces = [&] {
        for (int k = 0; k < 2; ++k) {
            // A piece starts with 'H', its index as two bytes with the high one first, and the
            // upload's letter. The 1500 bytes make two pieces: 1024 for index 0 and the remaining
            // 476 for index 1.
            Bytes p = {'H', 0, static_cast<uint8_t>(k), 'B'};
            p.insert(p.end(), file.begin() + k * 1024, file.begin() + std::min<size_t>(1500, (k + 1) * 1024));
            send(p);
        }
    };
    // The digest can only be judged once the last piece is in, so a full upload is sent before the
    // session discards it and asks for the file again under the same letter.
    announce(std::string(32, '0'));
    pieces();
    EXPECT_TRUE(host_.screenshots.empty());
    EXPECT_EQ(sentTexts().back(), "OPNGB-");
    announce(gvpeer::md5Hex(file));
    pieces();
    ASSERT_EQ(host_.screenshots.size(), 1u);
    EXPECT_EQ(host_.screenshots[0].png, file);
    EXPECT_EQ(host_.screenshots[0].request_number, number);
    EXPECT_EQ(host_.screenshots[0].reason, "gvctl");
}

TEST_F(SessionCodecTest, AnUploadNothingAskedForIsRefused)
{
    open();
    send("G1500 0123456789ABCDEF0123456789ABCDEF Agv000042.png");
    send(Bytes{'H', 0, 0, 'A', 1, 2, 3});
    EXPECT_TRUE(host_.screenshots.empty());
    // One report for two messages: the header is refused, and the piece that follows it is dropped
    // without a report of its own.
    ASSERT_EQ(host_.reportsOf(ReportKind::Protocol).size(), 1u);
    EXPECT_NE(host_.reportsOf(ReportKind::Protocol)[0].detail.find("nothing asked for"), std::string::npos);
}

struct RecordCase {
    const char* payload;
    ReportKind kind;
    const char* subject;
    const char* detail;
};

// What the client reports on its own is recorded as the store names it.
TEST_F(SessionCodecTest, ClientReportsAreRecordedByKind)
{
    // All cases run in one session and in this order. Both BM lines name NEWID, which is why the
    // player's identity is checked after the loop.
    const RecordCase cases[] = {
        {"Ew 5 0", ReportKind::ModuleRequest, "E w", "required 5, runs 0"},
        {"Fw 1017 1016", ReportKind::ModuleRequest, "F w", "required 1017, runs 1016"},
        {"PCannot load gvag", ReportKind::FailureReport, "failure", "Cannot load gvag"},
        {"R\"Name\" \"0123456789ABCDEF0123456789ABCDEF\" 1 ", ReportKind::RegisteredNames, "registered names",
         "Name 0123456789ABCDEF0123456789ABCDEF 1\n"},
        {"BMNEWID", ReportKind::Identity, "introduction", "NEWID"},
        {"BMNEWID FIRSTID", ReportKind::Identity, "identity", "NEWID first FIRSTID"},
        {"BD ", ReportKind::Forward, "BD", ""},
        {"U2", ReportKind::Forward, "U", "2"},
    };
    open();
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.payload);
        // Marks where this payload's first report will land; only that one is compared, so a
        // payload may add more.
        const size_t before = host_.reports.size();
        send(std::string(c.payload));
        ASSERT_GT(host_.reports.size(), before);
        const ReportEvent& e = host_.reports[before];
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.subject, c.subject);
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(e.session.server_id, "srv");
        EXPECT_EQ(e.at_ms, host_.wallClockMs());
    }
    EXPECT_EQ(session_->player().identity, "NEWID");
    EXPECT_TRUE(host_.reportsOf(ReportKind::Protocol).empty());
}

TEST_F(SessionCodecTest, ProtocolReportsAreRateLimitedAndCountWhatWasLeftOut)
{
    open();
    // All 50 arrive at one instant: 10 are recorded and 40 only counted. The first report after
    // the pause then carries that count.
    for (int i = 0; i < 50; ++i) send(std::string("Zunknown"));
    EXPECT_EQ(host_.reportsOf(ReportKind::Protocol).size(), 10u);
    pass(61s);
    send(std::string("Zunknown"));
    ASSERT_EQ(host_.reportsOf(ReportKind::Protocol).size(), 11u);
    EXPECT_NE(host_.reportsOf(ReportKind::Protocol).back().detail.find("40 more left out"), std::string::npos);
    EXPECT_EQ(session_->stage(), SessionStage::Scrambled);
}

TEST_F(SessionCodecTest, ScheduledScreenshotsFallBetweenThePolicysIntervals)
{
    auto p = std::make_shared<Policy>(*policy());
    p->screenshots.min_interval = 20s;
    p->screenshots.max_interval = 40s;
    std::vector<double> at;
    for (int run = 0; run < 8; ++run) {
        host_ = RecordingHost();
        client_ = CodecClient();
        open(p);
        const Clock::time_point up = now_;
        const size_t before = host_.sent.size();
        // At most 500 steps of 100 ms, or 50 s, which is past the 40 s maximum, so a schedule that
        // never fires fails the check below instead of hanging.
        for (int i = 0; i < 500 && host_.actionsOf(ActionKind::Screenshot).empty(); ++i) pass(100ms);
        ASSERT_EQ(host_.actionsOf(ActionKind::Screenshot).size(), 1u);
        EXPECT_EQ(host_.actionsOf(ActionKind::Screenshot)[0].reason, "schedule");
        at.push_back(std::chrono::duration<double>(now_ - up).count());
        bool request = false;
        for (size_t i = before; i < host_.sent.size(); ++i) {
            gvpeer::Frame f = client_.read(host_.sent[i]);
            request = request || (f.valid && f.scrambled && !f.payload.empty() && f.payload[0] == 'I');
        }
        EXPECT_TRUE(request);
    }
    for (double s : at) {
        EXPECT_GE(s, 20.0);
        // The small margin allows for a shot being noticed only on the next 100 ms tick after it
        // falls due.
        EXPECT_LE(s, 40.2);
    }
    // Equal extremes would mean that all eight runs fired after the same delay.
    EXPECT_NE(*std::min_element(at.begin(), at.end()), *std::max_element(at.begin(), at.end()))
        << "the schedule is drawn, not fixed";
}

} // namespace
} // namespace gvserver::testing

// session_internal.h -- the state of one session, shared by its files
//
// session.cpp walks the road (join, hello, the switch to scrambled frames),
// keeps the budgets and hands every client payload to its reader;
// session_rules.cpp deals the rules, the patterns and the questions and
// escalates what the client reports; session_shots.cpp asks for screenshots
// and puts their uploads together. Nothing here is seen outside gvserver.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared.h"
#include "peer_codec.h"
#include "session.h"

namespace gvserver {

// The numbers of the road: how often and how long the session asks before
// it gives up on a client, and how much of a client's misbehaviour it notes.
namespace limits {
using namespace std::chrono_literals;
// The module answers at most one foreign-tag packet a second with its join.
constexpr auto kNudgeInterval = 1500ms;
constexpr int kNudges = 40;                   // about a minute for the game to load
constexpr auto kHelloInterval = 5s;
constexpr int kHellos = 6;
// The module reports its rule progress at once after a rule and then every
// 8 s; without a report that covers the rules, the count goes out after this.
constexpr auto kRuleAnnounceAfter = 10s;
// A progress report this long after the count means the module collects again.
constexpr auto kRuleGrace = 2s;
constexpr int kRuleDeals = 5;
// The module repeats a broken rule every 10 s; two reports of one rule this
// close together (the answer to the arming request and the first check) are
// one violation.
constexpr auto kViolationRepeat = 9s;
constexpr size_t kPayloadMax = 1100;          // what the module reads of one payload
constexpr size_t kMessageMax = 1000;          // text of one 'A' message
constexpr int kProtocolReportsPerMinute = 10;
constexpr int kPlayerLines = 64;
constexpr size_t kRconLines = 32;
// Screenshots: the module has five slots, sends a piece at most every
// 500 ms and keeps an upload open for 10 s after its last piece.
constexpr size_t kShotsOutstanding = 5;
constexpr auto kShotAnswer = 120s;            // request to announcement, delay included
constexpr auto kPieceTimeout = 3s;            // silence before a restart ('O')
constexpr int kRestarts = 5;
constexpr auto kUploadBase = 30s;             // an upload's deadline: this plus a second a piece
constexpr auto kKickWaitsForShot = 60s;
constexpr int kScheduleDelaySeconds = 10;     // the module's own random delay before it captures
constexpr int kViolationDelaySeconds = 2;
constexpr uint32_t kUploadHardMax = 64u << 20; // piece numbers travel in 16 bits
} // namespace limits

// One screenshot asked for with 'I', and its upload once announced.
struct ShotRequest {
    int32_t number = 0;
    std::string reason;                // "schedule", "violation", "finding", "gvctl" or the operator's
    std::string name;                  // "gv%06d.png" with the number: the upload names it
    Clock::time_point requested;
    bool announced = false;
    char letter = 0;
    uint32_t size = 0;
    std::string md5;
    Bytes data;
    std::vector<bool> have;
    size_t haveCount = 0;
    Clock::time_point lastPiece;
    Clock::time_point deadline;
    int restarts = 0;
};

struct Question {
    char letter = 0;
    std::string argument;
};

enum class RulesStage { None, Dealt, Announced };

struct PendingKick {
    std::string reason;                // what the player is told
    std::string why;                   // the policy step, for the action record
    Clock::time_point due;
    std::optional<BanRecord> ban;      // the kick that completes a ban step
};

struct Session::State {
    State(SessionHost& h, PolicyPtr p, PlayerInfo pl, SessionKey k)
        : host(h), policy(std::move(p)), player(std::move(pl)), key(std::move(k))
    {
    }

    SessionHost& host;
    PolicyPtr policy;
    PlayerInfo player;
    SessionKey key;
    SessionStage stage = SessionStage::Joining;
    bool started = false;
    // Callbacks of the host (the remote console) hold a weak copy: a session
    // gone before the answer comes is not touched.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // The road.
    uint32_t tag = 0;
    bool haveTag = false;
    int nudges = 0;
    Clock::time_point nextNudge;
    int32_t keys[4] = {0, 0, 0, 0};
    std::string guid;
    std::string packetKey;             // derived once the hello goes out
    int hellos = 0;
    Clock::time_point nextHello;

    // Budgets: one-minute windows from the first frame.
    Clock::time_point windowStart;
    bool windowOpen = false;
    uint64_t windowBytes = 0;
    uint64_t windowMessages = 0;
    // Protocol reports are rate limited; what is left out is counted.
    Clock::time_point protocolWindow;
    int protocolReports = 0;
    int protocolSuppressed = 0;

    // Rules as the client holds them, distinct, in the order dealt.
    RulesStage rules = RulesStage::None;
    std::vector<gvpeer::RuleSpec> dealt;
    Clock::time_point dealtAt, announcedAt;
    int deals = 0;
    bool dealsExhausted = false;
    bool redealPending = false;        // a new policy brought other rules
    std::map<std::string, Clock::time_point> lastViolation; // by rule text

    std::deque<Question> questions;    // asked, not yet answered
    bool asked = false;

    // Escalation: violations and findings within their kick windows.
    std::deque<Clock::time_point> violations, findings;
    std::optional<PendingKick> pendingKick;

    // Screenshots.
    std::vector<ShotRequest> shots;
    std::vector<std::string> waitingShots;   // asked for before the channel was up
    int32_t nextShotNumber = 1;
    std::optional<Clock::time_point> nextScheduled;
    std::vector<char> refusedLetters;        // uploads refused: their pieces are dropped unread

    // --- session.cpp
    void send(const Bytes& payload);
    void message(const std::string& text);
    void report(ReportKind kind, const std::string& subject, const std::string& detail);
    void protocol(const std::string& subject, const std::string& detail, Clock::time_point now);
    void act(ActionKind kind, const std::string& reason, const std::string& detail);
    void close();
    void kickNow(const std::string& reason, const std::string& why);
    bool isAdmin() const;
    std::string addressWithoutPort() const;

    void nudge(Clock::time_point now);
    void sendHello(Clock::time_point now);
    void channelUp(Clock::time_point now);
    bool overBudget(size_t bytes, Clock::time_point now);
    void dispatch(const gvpeer::Frame& frame, Clock::time_point now);
    void takeJoin(const gvpeer::Join& join, const gvpeer::Frame& frame, Clock::time_point now);
    void takeIdentity(const gvpeer::IdentityReport& id, Clock::time_point now);
    void takeBPayload(const Bytes& payload, Clock::time_point now);

    // --- session_rules.cpp
    void sendPatterns();
    void dealRules(Clock::time_point now);
    void announceRules(Clock::time_point now);
    void takeProgress(int32_t taken, Clock::time_point now);
    void takeValueLine(const gvpeer::ValueLine& line, Clock::time_point now);
    void askQuestions();
    bool answered(char letter, const std::string& argument, const std::string& detail);
    void takeFinding(const Bytes& payload, Clock::time_point now);
    void escalate(const ActionPolicy& step, std::deque<Clock::time_point>& history, const std::string& reason,
                  const std::string& subject, const std::string& value, Clock::time_point now);
    void kickFor(const ActionPolicy& step, const std::string& why, Clock::time_point now);
    void runPendingKick();
    void takeForward(const gvpeer::Forward& forward);
    void rulesTick(Clock::time_point now);

    // --- session_shots.cpp
    void requestShot(const std::string& reason, Clock::time_point now);
    void scheduleNext(Clock::time_point now);
    bool shotOutstanding(const std::string& reason) const;
    void takeUploadHeader(const gvpeer::UploadHeader& header, Clock::time_point now);
    void takeUploadPiece(const gvpeer::UploadPiece& piece, Clock::time_point now);
    void shotsTick(Clock::time_point now);
    void finishShot(size_t index, Clock::time_point now);
    void dropShot(size_t index);
    void refuseLetter(char letter);
};

// A uniform number in [0, bound) from OpenSSL's generator; bound 0 gives 0.
uint64_t secureRandom(uint64_t bound);

} // namespace gvserver

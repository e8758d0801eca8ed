// session.cpp -- one player's session: the road to scrambled frames, the
// budgets, and the one reading of every client payload
//
// A client frame is counted against the budget first, then read once with
// the protocol library's readers and handed to the step it belongs to. What
// no reader takes is a Protocol report (at a limited rate), never a reason
// to stop reading the next frame; only a client over its budget, or one that
// never completes the handshake, loses its session.

#include "session_internal.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace gvserver {

using namespace std::chrono_literals;

// Returns a uniform value in 0 to bound - 1 and may draw more than once. A failing generator
// throws, so no key or guid is ever built from unfilled bytes.
uint64_t secureRandom(uint64_t bound)
{
    // A zero bound would make the remainder below a division by zero.
    if (bound == 0) return 0;
    // Rejection keeps the draw uniform for any bound.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            throw std::runtime_error("the system's random generator failed");
        // With bound 10, UINT64_MAX ends in 5, so limit is UINT64_MAX - 5, a multiple of 10. A
        // draw at or above it is thrown away, since keeping it would favour the low remainders.
        if (v < limit) return v % bound;
    }
}

namespace {

std::string guidText()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random generator failed");
    std::string text;
    // Two digits and the terminating zero that snprintf writes. The 16 bytes become 32 lower-case
    // hex digits without dashes.
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// Key numbers the module reads back as they were sent: it reads decimals
// without a sign.
int32_t keyNumber()
{
    // secureRandom gives 0 to 0x7FFFFFFE, and adding 1 shifts that to 1 to 0x7FFFFFFF. The result
    // is never zero or negative and still fits int32_t.
    return static_cast<int32_t>(secureRandom(0x7FFFFFFFu) + 1);
}

} // namespace

// --- helpers of the state ---------------------------------------------------------------

void Session::State::send(const Bytes& payload)
{
    // A closed session sends nothing, so callers need not check the stage again after a step that
    // may have kicked the player.
    if (stage == SessionStage::Closed) return;
    // A payload over the limit is cut at kPayloadMax without a report; a sender that needs its
    // whole text to arrive must keep it shorter.
    Bytes p = payload.size() > limits::kPayloadMax ? Bytes(payload.begin(), payload.begin() + limits::kPayloadMax)
                                                   : payload;
    // The stage alone picks the frame format. Code that changes the stage must therefore do it
    // before the first send that belongs to the new stage.
    host.sendToPlayer(stage == SessionStage::Scrambled ? gvpeer::scrambledFrame(packetKey, p)
                                                       : gvpeer::plainFrame(tag, p));
}

void Session::State::message(const std::string& text)
{
    // The cut counts bytes, not characters.
    send(gvpeer::messagePayload(text.substr(0, limits::kMessageMax)));
}

void Session::State::report(ReportKind kind, const std::string& subject, const std::string& detail)
{
    // Events carry the host's wall-clock time, while windows and retries in this file run on the
    // steady clock passed in as now. The two must not be compared.
    ReportEvent e;
    e.session = key;
    e.at_ms = host.wallClockMs();
    e.kind = kind;
    e.subject = subject;
    e.detail = detail;
    host.report(e);
}

void Session::State::protocol(const std::string& subject, const std::string& detail, Clock::time_point now)
{
    // A fixed window, not a sliding one: the first call a minute or more after its start opens a
    // new one with a fresh allowance.
    if (now - protocolWindow >= 1min) {
        protocolWindow = now;
        protocolReports = 0;
    }
    // Past the allowance a report is only counted. If 5 are dropped, the next one let through ends
    // with "(5 more left out before)" and the count returns to zero, so the store shows that
    // something was omitted.
    if (protocolReports >= limits::kProtocolReportsPerMinute) {
        ++protocolSuppressed;
        return;
    }
    ++protocolReports;
    std::string d = detail;
    if (protocolSuppressed) {
        d += " (" + std::to_string(protocolSuppressed) + " more left out before)";
        protocolSuppressed = 0;
    }
    report(ReportKind::Protocol, subject, d);
}

void Session::State::act(ActionKind kind, const std::string& reason, const std::string& detail)
{
    // Only hands the record to the host. The kick itself is a separate host call, made in kickNow.
    ActionEvent e;
    e.session = key;
    e.at_ms = host.wallClockMs();
    e.kind = kind;
    e.reason = reason;
    e.detail = detail;
    host.action(e);
}

void Session::State::close()
{
    // Closed is final: no code here leaves this stage, and moduleData, tick and send all return
    // early on it. Outstanding shots, questions and a pending kick are dropped because nothing
    // will serve them any more.
    stage = SessionStage::Closed;
    shots.clear();
    questions.clear();
    pendingKick.reset();
}

void Session::State::kickNow(const std::string& reason, const std::string& why)
{
    // Keeps a second kick from being sent or recorded when two causes meet in one step.
    if (stage == SessionStage::Closed) return;
    // The player is shown reason, while the action record takes why as its reason and the player's
    // line as its detail. Callers must do no more work on the session after this returns, as it is
    // closed.
    host.kick(reason);
    act(ActionKind::Kick, why, reason);
    close();
}

bool Session::State::isAdmin() const
{
    // Without this test, an empty entry in the admins list would match every player whose identity
    // is not yet known.
    if (player.identity.empty()) return false;
    // Reads the current policy on each call, so a changed admin list applies from the next check
    // on.
    for (const std::string& a : policy->admins)
        if (a == player.identity) return true;
    return false;
}

std::string Session::State::addressWithoutPort() const
{
    // Cuts at the last colon: "a.b.c.d:port" becomes "a.b.c.d". An address without a colon is
    // returned whole.
    const size_t colon = player.address.rfind(':');
    return colon == std::string::npos ? player.address : player.address.substr(0, colon);
}

// --- the road ----------------------------------------------------------------------------

void Session::State::nudge(Clock::time_point now)
{
    // Called once from start and then from tick when nextNudge is due. After kNudges packets the
    // next due call gives up, so the last packet still gets its full interval to be answered.
    if (nudges >= limits::kNudges) {
        report(ReportKind::Protocol, "join", "no join came after " + std::to_string(nudges) + " packets for tag 0");
        kickNow("anti-cheat: no client module answered", "no join");
        return;
    }
    ++nudges;
    nextNudge = now + limits::kNudgeInterval;
    // A packet for no client: the module answers it with its join and never
    // reads it; were one ever to read it, the player would see the line.
    host.sendToPlayer(gvpeer::plainFrame(0, gvpeer::messagePayload("anti-cheat: this packet is for no client")));
}

void Session::State::sendHello(Clock::time_point now)
{
    // As with the nudges, the kick comes one interval after the last permitted hello, not together
    // with it.
    if (hellos >= limits::kHellos) {
        report(ReportKind::Protocol, "hello",
               "the hello was not acknowledged after " + std::to_string(hellos) + " attempts");
        kickNow("anti-cheat: the client module did not accept the server's versions", "no hello acknowledgement");
        return;
    }
    // Keys and guid are drawn for the first hello of a round only. Retries repeat them, so an
    // acknowledgement of an earlier copy still matches packetKey; fresh keys on a retry would make
    // it unreadable.
    if (hellos == 0) {
        for (int32_t& k : keys) k = keyNumber();
        guid = guidText();
        packetKey = gvpeer::deriveKey(keys[0], keys[1], keys[2], keys[3]);
    }
    ++hellos;
    nextHello = now + limits::kHelloInterval;
    // Must precede send. When a new tag arrives on a scrambled session, the old stage would
    // otherwise scramble the hello with a key the new module instance does not have.
    stage = SessionStage::Hello;
    gvpeer::Hello h;
    h.serverVersion = gv_shared::kClientVersion;
    // Read from the policy at each attempt, so a retry after a reload asks for the new versions.
    h.requiredClient = policy->required_client;
    h.requiredAgent = policy->required_agent;
    for (int i = 0; i < 4; ++i) h.keys[i] = keys[i];
    h.guid = guid;
    send(gvpeer::helloPayload(h));
}

void Session::State::channelUp(Clock::time_point now)
{
    // Set first, because everything dealt below goes through send and has to leave scrambled.
    stage = SessionStage::Scrambled;
    sendPatterns();
    dealRules(now);
    askQuestions();
    scheduleNext(now);
    std::vector<std::string> waiting;
    // Empties the member before the requests run, so the loop walks a list that requestShot cannot
    // change.
    waiting.swap(waitingShots);
    for (const std::string& reason : waiting) requestShot(reason, now);
}

bool Session::State::overBudget(size_t bytes, Clock::time_point now)
{
    // The minute starts with the first frame and restarts with the first frame after it has run
    // out; a quiet client needs no timer to reset its counts.
    if (!windowOpen || now - windowStart >= 1min) {
        windowOpen = true;
        windowStart = now;
        windowBytes = 0;
        windowMessages = 0;
    }
    // The frame is added before the comparison and only exceeding a limit counts. With 4000
    // messages allowed, the 4000th frame in a window passes and the 4001st ends the session.
    windowBytes += bytes;
    windowMessages += 1;
    const bool over = windowBytes > policy->session_bytes_per_minute ||
                      windowMessages > policy->session_messages_per_minute;
    if (!over) return false;
    report(ReportKind::Protocol, "budget",
           std::to_string(windowMessages) + " frames, " + std::to_string(windowBytes) +
               " bytes within a minute; the policy allows " + std::to_string(policy->session_messages_per_minute) +
               " and " + std::to_string(policy->session_bytes_per_minute));
    kickNow("anti-cheat: the client sent more than its budget", "budget");
    return true;
}

void Session::State::takeJoin(const gvpeer::Join& join, const gvpeer::Frame& frame, Clock::time_point now)
{
    // The tag inside the join must equal the one on its plain frame. Zero is refused because tag 0
    // marks the nudge packets meant for no client.
    if (frame.scrambled || join.tag != frame.tag || join.tag == 0) {
        protocol("join", "a join that does not name the tag of its frame", now);
        return;
    }
    // Done before the check for a repeated tag, so a repeated join can still supply or change the
    // identity.
    if (!join.identity.empty() && join.identity != player.identity) {
        player.identity = join.identity;
        report(ReportKind::Identity, "join", join.identity);
    }
    if (haveTag && join.tag == tag) return; // a join again: the hello is on its way or retried
    if (haveTag) {
        // Another module instance on the same player: the road starts again.
        report(ReportKind::Protocol, "join", "the client's tag changed; the hello goes out again");
        // Clears what was dealt to the previous instance, so that channelUp deals rules and
        // questions again once the new hello is acknowledged.
        rules = RulesStage::None;
        asked = false;
    }
    tag = join.tag;
    haveTag = true;
    // Zero gives the new tag a full set of attempts and makes sendHello draw new keys and a new
    // guid.
    hellos = 0;
    sendHello(now);
}

void Session::State::takeIdentity(const gvpeer::IdentityReport& id, Clock::time_point now)
{
    // An empty identity never overwrites a known one.
    if (!id.identity.empty()) player.identity = id.identity;
    std::string detail = id.identity;
    if (id.hasFirst) detail += " first " + id.first;
    report(ReportKind::Identity, id.hasFirst ? "identity" : "introduction", detail);
    // A report with a first part is the answer to question 'Q'; one without it is the module's own
    // introduction, which may require dealing again.
    if (id.hasFirst) {
        answered('Q', "", detail);
        return;
    }
    // The module introduces itself on every change of server and forgets its
    // rules and patterns then: what was dealt goes out again.
    if (stage == SessionStage::Scrambled && rules != RulesStage::None) {
        // Same order as in channelUp: patterns, then rules. The stage goes back to None before
        // dealRules so that dealing starts from the beginning.
        sendPatterns();
        rules = RulesStage::None;
        dealRules(now);
    }
}

void Session::State::takeBPayload(const Bytes& payload, Clock::time_point now)
{
    gvpeer::RuleProgress progress;
    gvpeer::IdentityReport identity;
    gvpeer::Forward forward;
    gvpeer::FindingStatus finding;
    gvpeer::MemoryAnswer memory;
    // A payload of one byte has no second letter; it yields 0, reaches the default case and ends
    // as an unreadable payload.
    const char question = payload.size() > 1 ? static_cast<char>(payload[1]) : 0;
    // Each case returns once its reader accepts the payload. A break therefore means the reader
    // refused it and leads to the protocol report at the end.
    switch (question) {
    case 'C':
        if (gvpeer::readRuleProgress(payload, &progress)) return takeProgress(progress.taken, now);
        break;
    case 'M':
        if (gvpeer::readIdentityReport(payload, &identity)) return takeIdentity(identity, now);
        break;
    case 'B':
    case 'D':
    case 'J':
        if (gvpeer::readForward(payload, &forward)) return takeForward(forward);
        break;
    case 'K':
    case 'N':
        if (gvpeer::readFindingStatus(payload, &finding)) {
            const std::string detail = std::to_string(finding.status);
            // answered is false when no such question was open; the status is then recorded as
            // unasked rather than lost.
            if (!answered(finding.letter, "", detail))
                report(ReportKind::Answer, std::string("B") + finding.letter + " (unasked)", detail);
            return;
        }
        break;
    case 'P':
        // The reader serves only to check the form here: the report carries the payload's text,
        // not the fields of memory.
        if (gvpeer::readMemoryAnswer(payload, &memory)) {
            report(ReportKind::Answer, "BP (unasked)", gvpeer::textOf(payload));
            return;
        }
        break;
    default:
        break;
    }
    protocol("payload", "an unreadable 'B' payload of " + std::to_string(payload.size()) + " bytes", now);
}

void Session::State::dispatch(const gvpeer::Frame& frame, Clock::time_point now)
{
    const Bytes& payload = frame.payload;
    if (payload.empty()) {
        protocol("payload", "an empty payload", now);
        return;
    }
    const char kind = static_cast<char>(payload[0]);
    // Joins are handled before any stage check, since a new module instance may send one at any
    // point of a running session.
    if (kind == 'J') {
        gvpeer::Join join;
        if (gvpeer::readJoin(payload, &join)) return takeJoin(join, frame, now);
        protocol("payload", "an unreadable join", now);
        return;
    }
    if (stage == SessionStage::Joining) return; // nothing but the join counts before it
    if (kind == 'D') {
        gvpeer::HelloAck ack;
        if (!gvpeer::readHelloAck(payload, &ack)) {
            protocol("payload", "an unreadable 'D' payload", now);
        } else if (!frame.scrambled) {
            // A scrambled acknowledgement shows that the module derived the same key; a plain one
            // proves nothing of the kind and does not open the channel.
            protocol("hello", "the acknowledgement came plain", now);
        } else if (stage == SessionStage::Hello) {
            // Reached only from the Hello stage, so a repeated acknowledgement is ignored instead
            // of dealing everything a second time.
            channelUp(now);
        }
        return;
    }
    gvpeer::ValueLine value;
    gvpeer::BindingList bindings;
    gvpeer::CvarList cvars;
    std::vector<gvpeer::RegNameEntry> names;
    gvpeer::ModuleRequest module;
    gvpeer::PieceRequest piece;
    gvpeer::UploadHeader header;
    gvpeer::UploadPiece uploadPiece;
    gvpeer::Forward forward;
    std::string text;
    // Same pattern as in takeBPayload: a case that breaks has had its payload refused and falls to
    // the report below the switch.
    switch (kind) {
    case 'B':
        return takeBPayload(payload, now);
    case 'L':
    case 'M':
        if (gvpeer::readValueLine(payload, &value)) return takeValueLine(value, now);
        break;
    case 'A':
        if (gvpeer::readBindingList(payload, &bindings)) {
            if (!answered('E', "", gvpeer::textOf(payload, 1)))
                report(ReportKind::Answer, "bindings (unasked)", gvpeer::textOf(payload, 1));
            return;
        }
        break;
    case 'Q':
        if (gvpeer::readCvarList(payload, &cvars)) {
            static const char kLetters[] = {'F', 'G', 'H'};
            // The list's kind maps back to the question that asks for it: 0 to 'F', 1 to 'G', 2 to
            // 'H'.
            if (!answered(kLetters[cvars.kind], "", gvpeer::textOf(payload, 1)))
                report(ReportKind::Answer, "cvars (unasked)", gvpeer::textOf(payload, 1));
            return;
        }
        break;
    case 'R':
        if (gvpeer::readRegNameList(payload, &names)) {
            std::string detail;
            for (const gvpeer::RegNameEntry& e : names)
                detail += e.match + " " + e.digest + " " + std::to_string(e.kind) + "\n";
            report(ReportKind::RegisteredNames, "registered names", detail);
            // The names are reported whether asked for or not; this only marks an open 'I'
            // question as done. The loop must stop after erase, which invalidates the iterator.
            for (auto it = questions.begin(); it != questions.end(); ++it)
                if (it->letter == 'I') {
                    questions.erase(it);
                    break;
                }
            return;
        }
        break;
    case 'E':
    case 'F':
        if (gvpeer::readModuleRequest(payload, &module)) {
            // Containers are not served from here: the request is recorded.
            report(ReportKind::ModuleRequest, std::string(1, module.kind) + " " + std::string(1, module.platform),
                   "required " + std::to_string(module.required) + ", runs " + std::to_string(module.current));
            return;
        }
        break;
    case 'O':
        if (gvpeer::readPieceRequest(payload, &piece)) {
            report(ReportKind::ModuleRequest, std::string("O ") + piece.role, "piece " + std::to_string(piece.piece));
            return;
        }
        break;
    case 'P':
        if (gvpeer::readFailureReport(payload, &text)) {
            report(ReportKind::FailureReport, "failure", text);
            return;
        }
        break;
    case 'G':
        if (gvpeer::readUploadHeader(payload, &header)) return takeUploadHeader(header, now);
        break;
    case 'H':
        if (gvpeer::readUploadPiece(payload, &uploadPiece)) return takeUploadPiece(uploadPiece, now);
        break;
    case 'T':
        return takeFinding(payload, now);
    case 'U':
    case 'V':
        if (gvpeer::readForward(payload, &forward)) return takeForward(forward);
        break;
    default:
        protocol("payload", "a payload of unknown kind " + std::to_string(static_cast<unsigned>(payload[0])) + ", " +
                                std::to_string(payload.size()) + " bytes",
                 now);
        return;
    }
    protocol("payload", std::string("an unreadable '") + kind + "' payload of " + std::to_string(payload.size()) +
                            " bytes",
             now);
}

// --- Session -------------------------------------------------------------------------------

Session::Session(SessionHost& host, PolicyPtr policy, PlayerInfo player, SessionKey key)
    : state_(std::make_unique<State>(host, std::move(policy), std::move(player), std::move(key)))
{
    // Checked after the state is built because policy has been moved into it. With setPolicy
    // ignoring null, this guarantees that the steps can use policy without testing it.
    if (!state_->policy) throw std::invalid_argument("a session needs a policy");
}

// Defined here and not in the header, where State is incomplete and unique_ptr could not delete
// it.
Session::~Session() = default;

void Session::start(Clock::time_point now)
{
    State& s = *state_;
    if (s.started || s.stage == SessionStage::Closed) return;
    s.started = true;
    s.protocolWindow = now;
    s.nudge(now);
}

void Session::moduleData(const Bytes& frame, Clock::time_point now)
{
    State& s = *state_;
    if (s.stage == SessionStage::Closed) return;
    // Runs before the frame is read, so unreadable frames use up the budget too. True means the
    // session has just been closed.
    if (s.overBudget(frame.size(), now)) return;
    // Before the hello there is no key; scrambled frames then read as invalid.
    gvpeer::Frame f = gvpeer::readFrame(frame, s.packetKey);
    if (!f.valid) {
        s.protocol("frame", "an unreadable frame of " + std::to_string(frame.size()) + " bytes: " + f.error, now);
        return;
    }
    // A join is let through under a foreign tag because that is how a new module instance
    // announces itself; takeJoin then decides.
    if (!f.scrambled && s.haveTag && f.tag != s.tag && !(f.payload.size() > 0 && f.payload[0] == 'J')) {
        s.protocol("frame", "a plain frame for another tag", now);
        return;
    }
    // Before the first join there is no tag to compare with, so other plain frames are dropped
    // without a report.
    if (!f.scrambled && !s.haveTag && !(f.payload.size() > 0 && f.payload[0] == 'J')) return;
    if (f.scrambled && s.stage == SessionStage::Joining) return;
    s.dispatch(f, now);
}

void Session::tick(Clock::time_point now)
{
    State& s = *state_;
    if (!s.started || s.stage == SessionStage::Closed) return;
    switch (s.stage) {
    case SessionStage::Joining:
        if (now >= s.nextNudge) s.nudge(now);
        return;
    case SessionStage::Hello:
        if (now >= s.nextHello) s.sendHello(now);
        return;
    case SessionStage::Scrambled:
        s.rulesTick(now);
        // rulesTick may close the session, hence the second look at the stage.
        if (s.stage == SessionStage::Scrambled) s.shotsTick(now);
        return;
    case SessionStage::Closed:
        return;
    }
}

void Session::setPolicy(PolicyPtr policy)
{
    if (!policy) return;
    State& s = *state_;
    // Must be worked out before the new policy is moved in. Rules are compared by position, so the
    // same rules in another order count as changed.
    const bool rulesChanged = [&] {
        if (policy->rules.size() != s.policy->rules.size()) return true;
        for (size_t i = 0; i < policy->rules.size(); ++i) {
            const RulePolicy &a = policy->rules[i], &b = s.policy->rules[i];
            if (a.name != b.name || a.kind != b.kind || a.low != b.low || a.high != b.high || a.text != b.text)
                return true;
        }
        return false;
    }();
    const bool patternsChanged = policy->patterns != s.policy->patterns;
    s.policy = std::move(policy);
    // Earlier stages have been dealt nothing yet; channelUp will deal from the policy just stored.
    if (s.stage != SessionStage::Scrambled) return;
    if (patternsChanged) s.sendPatterns();
    // The session has no clock of its own: the next tick deals the new rules.
    if (rulesChanged) s.redealPending = true;
    s.nextScheduled.reset(); // the next tick draws the schedule afresh
}

void Session::requestScreenshot(const std::string& reason, Clock::time_point now)
{
    State& s = *state_;
    if (s.stage == SessionStage::Closed) return;
    if (s.stage != SessionStage::Scrambled) {
        // Requests made before the channel is up wait for channelUp. Beyond kShotsOutstanding they
        // are dropped silently.
        if (s.waitingShots.size() < limits::kShotsOutstanding) s.waitingShots.push_back(reason);
        return;
    }
    s.requestShot(reason, now);
}

void Session::rename(const std::string& name)
{
    state_->player.name = name;
}

void Session::message(const std::string& text)
{
    // Passes through send, so the text is cut to the message limit and a closed session shows
    // nothing.
    state_->message(text);
}

std::string Session::packetKey() const
{
    // Also empty again once the session is closed, so a caller that wants to keep the key must
    // fetch it before then.
    return state_->stage == SessionStage::Scrambled ? state_->packetKey : std::string();
}

SessionStage Session::stage() const
{
    return state_->stage;
}

const PlayerInfo& Session::player() const
{
    // A reference into the session's state: it follows later renames and identity changes and is
    // valid only as long as the Session lives.
    return state_->player;
}

const SessionKey& Session::key() const
{
    return state_->key;
}

} // namespace gvserver

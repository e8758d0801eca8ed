// session_rules.cpp -- what the policy asks of a player: patterns, rules,
// questions, and the escalation of what the client reports
//
// Rules go out the way the module collects them: each rule, then the count
// once the module's progress report says it took them (or after a while
// without one); a progress report after the count means it collects again,
// and the rules go out anew. Then one value request per rule variable: its
// 'L' answer both shows the value now and makes the module report every
// later violation with an 'L' line. The session holds each 'L' line against
// the rules as the module reads them (gvpeer::ruleBroken), so a violation is
// what the rule says, not what the client claims.

#include "session_internal.h"

#include <charconv>
#include <cstdio>

namespace gvserver {

using namespace std::chrono_literals;

namespace {

bool sameNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string numberText(double v)
{
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string fill(std::string line, const std::string& rule, const std::string& value)
{
    for (const auto& [mark, with] : {std::pair<std::string, std::string>{"%rule%", rule}, {"%value%", value}}) {
        for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at + with.size()))
            line.replace(at, mark.size(), with);
    }
    return line;
}

} // namespace

void Session::State::sendPatterns()
{
    // Entries beyond 63 characters are cut by the module; payloads stay
    // within what it reads of one.
    std::vector<std::string> batch;
    size_t length = 2;
    for (const std::string& p : policy->patterns) {
        const std::string entry = p.substr(0, gv_shared::kPatternRecordSize - 1);
        if (entry.empty()) continue;
        if (!batch.empty() && length + entry.size() + 1 > limits::kPayloadMax) {
            send(gvpeer::patternPayload(batch));
            batch.clear();
            length = 2;
        }
        batch.push_back(entry);
        length += entry.size() + 1;
    }
    if (!batch.empty()) send(gvpeer::patternPayload(batch));
}

void Session::State::dealRules(Clock::time_point now)
{
    if (deals >= limits::kRuleDeals) {
        if (!dealsExhausted) {
            dealsExhausted = true;
            protocol("rules", "the module did not complete the rule exchange after " + std::to_string(deals) +
                                  " deals",
                     now);
        }
        return;
    }
    ++deals;
    redealPending = false;
    dealt.clear();
    int index = 0;
    for (const RulePolicy& r : policy->rules) {
        const bool numeric = r.kind == "in" || r.kind == "out";
        if (!numeric && r.kind != "include" && r.kind != "exclude") continue;
        const Bytes payload = gvpeer::rulePayload(index + 1, r.name, r.kind, numeric ? numberText(r.low) : r.text,
                                                  numeric ? numberText(r.high) : "");
        // The rule as the module reads it back: cut, bounds in order.
        gvpeer::RuleSpec spec;
        if (!gvpeer::readRuleSpec(gvpeer::textOf(payload, 1), &spec) || spec.announcement) continue;
        bool duplicate = false;
        for (const gvpeer::RuleSpec& d : dealt) duplicate = duplicate || gvpeer::sameRule(d, spec);
        if (duplicate) continue;
        dealt.push_back(spec);
        ++index;
        send(payload);
    }
    rules = RulesStage::Dealt;
    dealtAt = now;
    if (dealt.empty()) announceRules(now);
}

void Session::State::announceRules(Clock::time_point now)
{
    send(gvpeer::ruleCountPayload(static_cast<int>(dealt.size())));
    rules = RulesStage::Announced;
    announcedAt = now;
    std::vector<std::string> names;
    for (const gvpeer::RuleSpec& r : dealt) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || sameNoCase(n, r.name);
        if (!seen) names.push_back(r.name);
    }
    for (const std::string& n : names) send(gvpeer::requestPayload('B', n));
}

void Session::State::takeProgress(int32_t taken, Clock::time_point now)
{
    if (rules == RulesStage::Dealt) {
        if (taken >= static_cast<int32_t>(dealt.size())) announceRules(now);
        return;
    }
    // Collecting again after the count: it did not hold every rule (a rule
    // lost on the way, or a change of server in between).
    if (rules == RulesStage::Announced && now - announcedAt > limits::kRuleGrace) dealRules(now);
}

void Session::State::takeValueLine(const gvpeer::ValueLine& line, Clock::time_point now)
{
    const std::string detail = line.name + "=" + line.value;
    if (line.letter == 'M') {
        if (!answered('A', line.name, detail)) report(ReportKind::Answer, "BA (unasked)", detail);
        return;
    }
    for (const gvpeer::RuleSpec& r : dealt) {
        if (!sameNoCase(r.name, line.name) || !gvpeer::ruleBroken(r, line.value)) continue;
        const std::string text = gvpeer::ruleText(r);
        auto last = lastViolation.find(text);
        if (last != lastViolation.end() && now - last->second < limits::kViolationRepeat) return;
        lastViolation[text] = now;
        report(ReportKind::RuleViolation, text, detail);
        escalate(policy->on_violation, violations, "violation", text, line.value, now);
        return;
    }
    // A value that keeps every rule: the answer to the request that armed
    // the reports, or a rule of an older policy the module still holds.
}

void Session::State::askQuestions()
{
    if (asked) return;
    asked = true;
    for (const QuestionPolicy& q : policy->questions) {
        send(gvpeer::requestPayload(q.letter, q.argument));
        questions.push_back({q.letter, q.argument});
    }
}

bool Session::State::answered(char letter, const std::string& argument, const std::string& detail)
{
    for (auto it = questions.begin(); it != questions.end(); ++it) {
        if (it->letter != letter) continue;
        if (letter == 'A' && !sameNoCase(it->argument.substr(0, 255), argument)) continue;
        std::string subject = std::string("B") + letter;
        if (!it->argument.empty()) subject += " " + it->argument;
        questions.erase(it);
        report(ReportKind::Answer, subject, detail);
        return true;
    }
    return false;
}

void Session::State::takeFinding(const Bytes& payload, Clock::time_point now)
{
    // 'T' and the finding's value in decimal; the codec has no reader of it.
    const std::string text = gvpeer::textOf(payload, 1);
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const char* first = text.data() + (!text.empty() && text[0] == '-' ? 1 : 0);
    const auto r = std::from_chars(text.data(), end, value);
    if (payload.back() != 0 || text.size() + 2 != payload.size() || text.empty() || first == end ||
        r.ec != std::errc() || r.ptr != end) {
        protocol("payload", "an unreadable finding report of " + std::to_string(payload.size()) + " bytes", now);
        return;
    }
    report(ReportKind::Finding, "T", text);
    escalate(policy->on_finding, findings, "finding", "finding", text, now);
}

void Session::State::escalate(const ActionPolicy& step, std::deque<Clock::time_point>& history,
                              const std::string& reason, const std::string& subject, const std::string& value,
                              Clock::time_point now)
{
    if (step.record_only || stage == SessionStage::Closed) return;
    if (!step.say.empty()) {
        // On the player's screen through the game server, and in the module's
        // console, which keeps it in the player's own log file.
        const std::string line = fill(step.say, subject, value);
        host.say(line);
        message(line);
        act(ActionKind::Say, reason + ": " + subject, line);
    }
    if (step.screenshot && !shotOutstanding(reason)) requestShot(reason, now);
    if (step.kick_after <= 0) return;
    history.push_back(now);
    while (!history.empty() && now - history.front() > step.kick_window) history.pop_front();
    if (static_cast<int>(history.size()) >= step.kick_after) {
        history.clear();
        kickFor(step, reason + ": " + subject, now);
    }
}

void Session::State::kickFor(const ActionPolicy& step, const std::string& why, Clock::time_point now)
{
    if (pendingKick) return;
    PendingKick k;
    k.reason = step.kick_reason;
    k.why = why;
    k.due = now;
    if (step.ban_after_kicks > 0 && step.ban_minutes > 0) {
        const int prior = host.recentKicks(player.identity, addressWithoutPort(), step.ban_window);
        if (prior + 1 >= step.ban_after_kicks) {
            BanRecord ban;
            ban.identity = player.identity;
            ban.address = addressWithoutPort();
            ban.from_ms = host.wallClockMs();
            ban.until_ms = ban.from_ms + static_cast<int64_t>(step.ban_minutes) * 60000;
            ban.reason = step.ban_reason;
            k.ban = ban;
            k.reason = step.ban_reason;
        }
    }
    // The screenshot of the violation is evidence: the kick waits for it a while.
    for (const ShotRequest& s : shots)
        if (why.rfind(s.reason + ":", 0) == 0) k.due = now + limits::kKickWaitsForShot;
    pendingKick = k;
    if (k.due <= now) runPendingKick();
}

void Session::State::runPendingKick()
{
    if (!pendingKick) return;
    PendingKick k = *pendingKick;
    pendingKick.reset();
    if (k.ban) {
        host.ban(*k.ban);
        act(ActionKind::Ban, k.why, std::to_string((k.ban->until_ms - k.ban->from_ms) / 60000) + " minutes");
    }
    kickNow(k.reason, k.why);
}

void Session::State::takeForward(const gvpeer::Forward& forward)
{
    const std::string what = forward.kind == 'B' ? std::string("B") + forward.question : std::string(1, forward.kind);
    report(ReportKind::Forward, what, forward.argument);
    if (forward.kind == 'B' && forward.question == 'D') {
        const std::vector<PlayerInfo> list = host.players();
        message("Players: " + std::to_string(list.size()));
        int lines = 0;
        for (const PlayerInfo& p : list) {
            if (++lines > limits::kPlayerLines) break;
            message(std::to_string(p.slot) + " " + p.name);
        }
        return;
    }
    if (forward.kind == 'B' && forward.question == 'J') {
        if (!isAdmin()) {
            message("Power information is for admins only");
            report(ReportKind::Forward, "BJ refused", "not an admin: " + player.identity);
            return;
        }
        // The link knows slots, names and addresses; ping is not among them.
        const std::vector<PlayerInfo> list = host.players();
        int lines = 0;
        for (const PlayerInfo& p : list) {
            if (++lines > limits::kPlayerLines) break;
            message(std::to_string(p.slot) + " " + p.name + " " + p.address + " ping ? id " +
                    (p.identity.empty() ? "-" : p.identity));
        }
        return;
    }
    if (forward.kind == 'B') {
        message("Server values are not available");
        return;
    }
    if (forward.kind == 'U') {
        if (policy->kick_vote_threshold <= 0) {
            message("Kick votes are off on this server");
            return;
        }
        uint32_t slot = 0;
        const std::string& a = forward.argument;
        const auto r = std::from_chars(a.data(), a.data() + a.size(), slot);
        if (a.empty() || r.ec != std::errc() || r.ptr != a.data() + a.size() || slot > 0xFFFF) {
            message("Kick vote: give the slot number of the player");
            return;
        }
        message(host.kickVote(static_cast<uint16_t>(slot)));
        return;
    }
    // 'V': the remote console.
    if (!isAdmin()) {
        message("Remote console: not allowed");
        report(ReportKind::Forward, "V refused", "not an admin: " + player.identity);
        return;
    }
    std::weak_ptr<int> alive = this->alive;
    host.rcon(forward.argument, [this, alive](bool ok, const std::string& answer) {
        if (alive.expired() || stage == SessionStage::Closed) return;
        if (!ok) {
            message("Remote console failed: " + answer);
            return;
        }
        size_t from = 0, lines = 0;
        while (from < answer.size() && lines < limits::kRconLines) {
            size_t end = answer.find('\n', from);
            if (end == std::string::npos) end = answer.size();
            if (end > from) message(answer.substr(from, end - from));
            from = end + 1;
            ++lines;
        }
    });
}

void Session::State::rulesTick(Clock::time_point now)
{
    if (redealPending) {
        rules = RulesStage::None;
        deals = 0;
        dealsExhausted = false;
        dealRules(now);
    }
    if (rules == RulesStage::Dealt && now - dealtAt >= limits::kRuleAnnounceAfter) announceRules(now);
    if (pendingKick && now >= pendingKick->due) runPendingKick();
}

} // namespace gvserver

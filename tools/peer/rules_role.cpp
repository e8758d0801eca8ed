// rules_role.cpp -- gvpeer's console-variable rules role ('K' out, 'B' 'C' and 'L' back)
//
// The peer keeps its own picture of the rules the client holds, built from
// the 'K' payloads it sends and read the way the client reads them
// (gvpeer::readRuleSpec), and holds every progress and violation report
// against that picture. Its script words are listed in script.cpp.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer.h"

namespace gvpeer_tool {

namespace {

enum {
    PROGRESS_GRACE_MS = 2000,   // a report already on its way when the exchange completed
};

// Only A to Z are folded, so the result doesn't depend on the locale; other bytes must match
// exactly. The length test comes first, which keeps b[i] in range.
bool sameNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// Counts the fault and prints it; the script runs on. The text is printed as it stands, so client
// text has to go through shown() before it is passed in.
void ruleFault(Peer* peer, const std::string& why)
{
    ++peer->stats.ruleFaults;
    printf("peer: FAULT: %s\n", why.c_str());
}

} // namespace

// The identity report of a change of server: the client has emptied its
// rules, counts its progress from 0 and reports no values until asked.
void introduced(Peer* peer)
{
    RuleModel& m = peer->rules;
    size_t held = m.held.size();
    m.held.clear();
    m.collecting = true;
    m.taken = 0;
    // -1 means no report yet, which differs from a report of 0 rules taken.
    m.progress = -1;
    m.completedAt = 0;
    m.reportFlag = false;
    ++m.introductions;
    // Old reports are marked, not erased: a later expectation can't take them for the new
    // server's, and the list never shrinks under a step that remembers its size while it reads.
    for (ViolationReport& v : m.violations) v.expected = true;
    if (held)
        printf("peer: the client came to a server: it holds no rules (it held %zu) and reports no values until asked\n",
               held);
    else
        printf("peer: the client came to a server: it holds no rules and reports no values until asked\n");
}

void takeProgress(Peer* peer, int taken)
{
    RuleModel& m = peer->rules;
    ++peer->stats.progressReports;
    if (m.collecting) {
        // The highest count is kept, since datagrams may arrive out of order: 3 followed by a late
        // 2 leaves 3.
        if (taken > m.progress) m.progress = taken;
        return;
    }
    // completedAt is set where the exchange completes. A report 2000 ms after that still passes,
    // one at 2001 ms is a fault.
    if (nowMs() - m.completedAt > PROGRESS_GRACE_MS)
        ruleFault(peer, "a progress report although the client holds every rule announced: it did not take the "
                        "announcement that completed the exchange");
}

// An 'L' value line that no request waits for: a rule the client found broken.
void takeViolation(Peer* peer, const std::string& framing, const std::string& name, const std::string& value)
{
    RuleModel& m = peer->rules;
    ++peer->stats.violationReports;
    std::string broken, named;
    // Several rules may name one variable, so the search goes on after the first match: a later
    // rule may be the broken one. The first rule that names it is kept for the fault text.
    for (const gvpeer::RuleSpec& r : m.held) {
        if (!sameNoCase(r.name, name)) continue;
        if (named.empty()) named = gvpeer::ruleText(r);
        if (broken.empty() && gvpeer::ruleBroken(r, value)) broken = gvpeer::ruleText(r);
    }
    printf("client: %s violation (L) %s = \"%s\"%s%s\n", framing.c_str(), shown(name).c_str(), shown(value).c_str(),
           broken.empty() ? "" : ": breaks ", broken.c_str());
    // At most one fault is raised per report, the most basic first. handleFrame sets reportFlag
    // after this call, so a report is judged by the state before it.
    if (!m.reportFlag)
        ruleFault(peer, "a value report, but no value request has asked for them since the client came to its server");
    else if (named.empty())
        ruleFault(peer, "a value report for a variable that none of the client's rules names");
    else if (m.collecting)
        ruleFault(peer, "a violation report while the client still collects its rules: it checks none then");
    else if (broken.empty())
        ruleFault(peer, "reported as broken, but the value keeps " + named);
    // A report that raised a fault is stored too, so a script's expectation can still take it.
    ViolationReport v;
    v.name = name;
    v.value = value;
    m.violations.push_back(v);
}

namespace {

// The client's side of an announcement of n rules, as the peer follows it.
void announced(Peer* peer, int32_t n)
{
    RuleModel& m = peer->rules;
    const size_t held = m.held.size();
    if (!m.collecting) {
        if (static_cast<size_t>(n) == held) {
            printf("peer: the client holds the %zu rule(s) announced and goes on checking them\n", held);
            return;
        }
        // The held rules stay. With 3 held and 5 announced, two new rules bring taken to 2 and
        // held to 5, and the next announcement of 5 completes the exchange.
        m.collecting = true;
        m.taken = 0;
        m.progress = -1;
        printf("peer: %d announced, the client checks %zu: it collects again, counting from 0\n", n, held);
        return;
    }
    // More rules than announced also complete it, but only from the collecting state: with 5 held
    // and being checked, a first announcement of 3 restarts collecting and a second one ends it.
    if (held >= static_cast<size_t>(n)) {
        m.collecting = false;
        m.completedAt = nowMs();
        ++peer->stats.exchangesCompleted;
        printf("peer: rule exchange complete: the client holds %zu rule(s), %d announced; it checks them from now on\n",
               held, n);
        return;
    }
    m.taken = 0;
    m.progress = -1;
    printf("peer: %d announced, the client holds %zu: it collects on, counting from 0\n", n, held);
}

// Sends one 'K' specification and follows what the client makes of it.
void sendRuleSpec(Peer* peer, const std::string& spec)
{
    RuleModel& m = peer->rules;
    // Sending reads nothing from the socket, so the model below is up to date before any reply to
    // this payload is handled.
    sendPayload(peer, gvpeer::ruleSpecPayload(spec));
    ++peer->stats.rulePayloads;
    // Noted for refused specifications as well; newServer() counts only introductions later than
    // this.
    m.introductionsAtLastRule = m.introductions;
    gvpeer::RuleSpec r;
    if (!gvpeer::readRuleSpec(spec, &r)) {
        printf("peer: the client must refuse \"%s\"\n", shown(spec).c_str());
        return;
    }
    if (r.announcement) {
        announced(peer, r.count);
        return;
    }
    // A rule already held must not raise taken, or progressReached() would wait for a count that
    // the client's reports don't reach.
    for (const gvpeer::RuleSpec& h : m.held)
        if (gvpeer::sameRule(h, r)) {
            printf("peer: the client holds %s already\n", gvpeer::ruleText(r).c_str());
            return;
        }
    m.held.push_back(r);
    // A rule taken while the client checks joins the held ones but counts towards no exchange.
    if (m.collecting) ++m.taken;
    printf("peer: the client takes rule %zu: %s\n", m.held.size(), gvpeer::ruleText(r).c_str());
}

void announce(Peer* peer, int32_t n)
{
    sendRuleSpec(peer, std::to_string(n));
}

// With 4 rules taken, a report of 4 or more is enough.
bool progressReached(const Peer* peer)
{
    return peer->rules.progress >= peer->rules.taken;
}

// An introduction counts once, and only if no rule was sent since. With 3 introductions, the last
// rule sent at 2 and 2 awaited, this holds; once the await step has stored 3, it takes a fourth.
bool newServer(const Peer* peer)
{
    const RuleModel& m = peer->rules;
    return m.introductions > std::max(m.introductionsAtLastRule, m.introductionsAwaited);
}

// The first report not expected yet that the expectation takes; -1 none.
int wantedViolation(const Peer* peer)
{
    // Reports are searched in order of arrival, so two expectations of the same name take two
    // successive reports. The name ignores case, the value must match exactly.
    const RuleModel& m = peer->rules;
    for (size_t i = 0; i < m.violations.size(); ++i) {
        const ViolationReport& v = m.violations[i];
        if (!v.expected && sameNoCase(v.name, m.wantName) && (!m.wantHasValue || v.value == m.wantValue))
            return static_cast<int>(i);
    }
    return -1;
}

bool violationCame(const Peer* peer)
{
    return wantedViolation(peer) >= 0;
}

} // namespace

// runStep passes on every kind it doesn't handle itself, so a kind unknown here too ends in the
// default without effect.
void runRuleStep(Peer* peer, const Step& step)
{
    RuleModel& m = peer->rules;
    switch (step.kind) {
    case STEP_RULE:
        if (step.argument.empty()) {
            // The new rule is numbered after those held: with 2 held it becomes 3. Only the text
            // is passed on, because sendRuleSpec builds the payload around it again.
            Bytes p = gvpeer::rulePayload(static_cast<int>(m.held.size()) + 1, step.ruleName, step.keyword, step.first,
                                          step.second);
            sendRuleSpec(peer, gvpeer::textOf(p, 1));
        } else {
            sendRuleSpec(peer, step.argument);
        }
        break;
    case STEP_RULE_COUNT:
        // A negative count stands for the number of rules held.
        announce(peer, step.count >= 0 ? step.count : static_cast<int32_t>(m.held.size()));
        break;
    case STEP_RULE_EXCHANGE: {
        // With nothing taken since the last announcement there is no progress to wait for.
        if (m.collecting && m.taken > 0 && !progressReached(peer)) {
            readUntil(peer, nowMs() + waitOf(peer, step), progressReached);
            if (!progressReached(peer)) {
                ++peer->stats.missing;
                printf("peer: MISSING: the client's progress reports did not reach %d (the last said %d)\n", m.taken,
                       m.progress);
                // No announcement goes out after a miss, so the model stays in the collecting
                // state.
                break;
            }
        }
        if (m.collecting) printf("peer: the client took %d rule(s) in this exchange\n", m.taken);
        announce(peer, static_cast<int32_t>(m.held.size()));
        break;
    }
    case STEP_EXPECT_VIOLATION: {
        // A wait condition receives only the peer, so what is wanted must be stored there before
        // violationCame() is first called.
        m.wantName = step.name;
        m.wantValue = step.value;
        m.wantHasValue = step.hasValue;
        // A report that came during an earlier step and is still unclaimed satisfies this at once.
        if (!violationCame(peer)) readUntil(peer, nowMs() + waitOf(peer, step), violationCame);
        int at = wantedViolation(peer);
        if (at >= 0) {
            ViolationReport* v = &m.violations[static_cast<size_t>(at)];
            v->expected = true;
            printf("peer: violation report of %s = \"%s\" as expected\n", shown(v->name).c_str(),
                   shown(v->value).c_str());
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no violation report of %s%s%s%s came\n", shown(step.name).c_str(),
                   step.hasValue ? " = \"" : "", step.hasValue ? shown(step.value).c_str() : "", step.hasValue ? "\"" : "");
        }
        break;
    }
    case STEP_EXPECT_NO_VIOLATION: {
        size_t before = m.violations.size();
        // Without a condition the whole time is waited out, unless the peer's deadline cuts it
        // short. Only reports from index `before` on are judged.
        readUntil(peer, nowMs() + waitOf(peer, step), nullptr);
        int came = 0;
        for (size_t i = before; i < m.violations.size(); ++i)
            if (sameNoCase(m.violations[i].name, step.name)) {
                // Marked so that a later expectation doesn't take a report already counted as a
                // fault.
                m.violations[i].expected = true;
                ++came;
            }
        if (came)
            ruleFault(peer, std::to_string(came) + " violation report(s) of " + shown(step.name) + " where none is due");
        else
            printf("peer: no violation report of %s in %d ms, as due\n", shown(step.name).c_str(), waitOf(peer, step));
        break;
    }
    case STEP_AWAIT_SERVER:
        // The condition is tested before any waiting, so an introduction that came earlier ends
        // this at once.
        readUntil(peer, nowMs() + waitOf(peer, step), newServer);
        if (newServer(peer)) {
            m.introductionsAwaited = m.introductions;
            printf("peer: the client is on a new server\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: the client did not come to a new server\n");
        }
        break;
    default:
        break;
    }
}

} // namespace gvpeer_tool

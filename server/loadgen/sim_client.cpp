// sim_client.cpp -- see sim_client.h
//
// The order of things follows the module: a plain packet is checked for the
// client's tag, a scrambled one for its length and checksum, then the
// payload goes by its kind letter. Texts the module builds at run time come
// from the shared formats of base/shared.h, so the server reads the same
// shapes from a simulated client as from a real one.

#include "sim_client.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/shared.h"
#include "gvproto/client_payloads.h"
#include "gvproto/uploads.h"

namespace gvload {

namespace {

constexpr size_t kSlots = 5;
constexpr int kRestartLimit = 20;             // the module honours 19 restarts of one upload
constexpr Ms kProgressInterval = 8000;
constexpr Ms kRuleGap = 10000;                // a rule again after this counts as a new exchange
constexpr Ms kReportInterval = 10000;
constexpr size_t kListEntries = 990;          // list entries of a 'Q' answer fit in this
constexpr size_t kListBuffer = 1024;
constexpr size_t kNameMax = 255;
static_assert(SimWorld::kModulePieceSpacingUs == int64_t{gv_shared::kUploadPieceSpacingMs} * 1000);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format(const std::string& fmt, ...)
{
    char text[1200];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt.c_str(), args);
    va_end(args);
    return text;
}
#pragma GCC diagnostic pop

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool containsNoCase(const std::string& text, const std::string& part)
{
    if (part.empty()) return true;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < part.size() && lower(text[i + j]) == lower(part[j])) ++j;
        if (j == part.size()) return true;
    }
    return false;
}

// The module's decimal reading: a run of digits and minus signs from the
// start, the signs skipped, 32 bits that wrap.
uint32_t parseDecimal(const std::string& text, size_t from = 0)
{
    uint32_t v = 0;
    for (size_t i = from; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '-'); ++i)
        if (text[i] != '-') v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    return v;
}

// Blank-separated tokens with their offsets, as the module's token list
// cuts a request without terminating them.
struct Token {
    size_t at;
    std::string text;
};
std::vector<Token> tokens(const std::string& text)
{
    std::vector<Token> out;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
        if (p >= text.size()) break;
        size_t end = p;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '\n')
            ++end;
        out.push_back({p, text.substr(p, end - p)});
        p = end;
    }
    return out;
}

std::string plural(int count, const char* many)
{
    return count == 1 ? "" : many;
}

} // namespace

SimClient::SimClient(const SimWorld& world, uint32_t tag, std::string identity, uint32_t seed) :
    world_(&world), tag_(tag == 0 ? 1 : tag), identity_(std::move(identity)), random_(seed | 1)
{
}

uint32_t SimClient::draw()
{
    // xorshift: the delays only need to spread, not to be secret.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
}

// --- frames ------------------------------------------------------------------------------

void SimClient::send(const Bytes& payload, FrameSink& out)
{
    // The module cuts a payload at its limit; joins always leave plain.
    Bytes p(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(
                                 std::min<size_t>(payload.size(), gv_shared::kMaxPayload)));
    if (keyLength_ > 0 && !p.empty() && p[0] != 'J')
        out.toServer(gvproto::scrambledFrame(packetKey(), p));
    else
        out.toServer(gvproto::plainFrame(tag_, p));
}

void SimClient::sendText(const std::string& text, FrameSink& out)
{
    send(gvproto::bytesOf(text), out);
}

void SimClient::receive(const uint8_t* data, size_t length, Ms now, FrameSink& out)
{
    if (length < 4) {
        ++counters_.dropped;
        return;
    }
    const Bytes frame(data, data + length);
    if (data[3] == 'P') {
        if (length < 8) {
            ++counters_.dropped;
            return;
        }
        const uint32_t tag = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                             static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
        if (tag != tag_) {
            Bytes join = {'J', static_cast<uint8_t>(tag_), static_cast<uint8_t>(tag_ >> 8),
                          static_cast<uint8_t>(tag_ >> 16), static_cast<uint8_t>(tag_ >> 24)};
            const Bytes id = gvproto::bytesOf(identity_);
            join.insert(join.end(), id.begin(), id.end());
            send(join, out);
            ++counters_.joins;
            return;
        }
        dispatch(data + 8, length - 8, now, out);
        return;
    }
    if (data[3] == 'E') {
        const gvproto::Frame f = gvproto::readFrame(frame, packetKey());
        if (!f.valid) {
            ++counters_.dropped;
            return;
        }
        recordFinding(gv_shared::kFindingScrambledSeen, 0);
        dispatch(f.payload.data(), f.payload.size(), now, out);
        return;
    }
    // Master answers and header kinds without meaning are no concern of a server's load.
    ++counters_.dropped;
}

void SimClient::dispatch(const uint8_t* payload, size_t length, Ms now, FrameSink& out)
{
    if (length == 0) return;
    // Text payloads end at their zero (or at their end).
    const std::string text(reinterpret_cast<const char*>(payload) + 1,
                           strnlen(reinterpret_cast<const char*>(payload) + 1, length - 1));
    switch (payload[0]) {
    case 'A':
        ++counters_.messages;
        return;
    case 'B':
        request(text, out);
        return;
    case 'C':
        hello(text, now, out);
        return;
    case 'I':
        screenshotRequest(text, now);
        return;
    case 'K':
        ruleSpec(text, now);
        return;
    case 'O':
        restart(text);
        return;
    case 'S':
        // Entries for the process scan, separated by '|'.
        for (size_t p = 0; p < text.size();) {
            size_t end = text.find(gv_shared::kPatternSeparator, p);
            if (end == std::string::npos) end = text.size();
            if (end > p) ++counters_.patterns;
            p = end + 1;
        }
        return;
    default:
        // 'G', 'H' and 'N' drive module updates and the agent, which a
        // simulated client does not run; other kinds the module ignores.
        ++counters_.dropped;
        return;
    }
}

// --- the hello ----------------------------------------------------------------------------

void SimClient::hello(const std::string& text, Ms now, FrameSink& out)
{
    (void)now;
    const std::vector<Token> t = tokens(text);
    auto number = [&](size_t i) { return i < t.size() ? static_cast<int32_t>(parseDecimal(t[i].text)) : 0; };
    const int32_t requiredClient = number(2), requiredAgent = number(3);
    for (int i = 0; i < 4; ++i) helloKeys_[i] = number(4 + static_cast<size_t>(i));
    if (!haveFirstKey_ || helloKeys_[0] != lastFirstKey_) {
        haveFirstKey_ = true;
        lastFirstKey_ = helloKeys_[0];
        keyLength_ = 0;
    }
    if (requiredClient == gv_shared::kClientVersion && requiredAgent == world_->agentVersion) {
        const std::string key = gvproto::deriveKey(helloKeys_[0], helloKeys_[1], helloKeys_[2], helloKeys_[3]);
        keyLength_ = static_cast<uint8_t>(std::min(key.size(), key_.size()));
        memcpy(key_.data(), key.data(), keyLength_);
        sendText(format(gv_shared::helloAckFormat().c_str(), 'D', gv_shared::kPlatformLetter), out);
        ++counters_.hellosAccepted;
        return;
    }
    // The update procedure: the next hello counts as a change, and the
    // module asks for the agent or the client it lacks -- unless its
    // security setting wants a master entry for that version, which these
    // clients never hold: then it reports to its masters and the server
    // hears nothing.
    haveFirstKey_ = false;
    ++counters_.hellosRefused;
    if (world_->security) return;
    const std::string fmt = gv_shared::moduleRequestFormat().c_str();
    if (requiredAgent > 0 && requiredAgent != world_->agentVersion) {
        sendText(format(fmt, 'E', gv_shared::kPlatformLetter, requiredAgent, world_->agentVersion), out);
        return;
    }
    if (requiredClient > 0 && requiredClient != gv_shared::kClientVersion)
        sendText(format(fmt, 'F', gv_shared::kPlatformLetter, requiredClient, gv_shared::kClientVersion), out);
}

void SimClient::changeServer(Ms now, FrameSink& out)
{
    (void)now;
    rules_.clear();
    ruleSync_ = 0;
    ruleReports_ = false;
    ruleCursor_ = 0;
    for (Finding& f : findings_) f.status = 0;
    sendText(format(gv_shared::identityReportFormat().c_str(), 'B', 'M', identity_.c_str()), out);
}

// --- requests ---------------------------------------------------------------------------

const SimCvar* SimClient::findCvar(const std::string& name) const
{
    for (const SimCvar& c : overrides_)
        if (equalNoCase(c.name, name)) return &c;
    for (const SimCvar& c : world_->cvars)
        if (equalNoCase(c.name, name)) return &c;
    return nullptr;
}

void SimClient::setCvar(const std::string& name, const std::string& value)
{
    for (SimCvar& c : overrides_)
        if (equalNoCase(c.name, name)) {
            c.value = value;
            return;
        }
    const SimCvar* base = findCvar(name);
    SimCvar c = base ? *base : SimCvar{name, value, value, 0};
    c.value = value;
    overrides_.push_back(c);
}

bool SimClient::breakRule(uint32_t mark)
{
    if (rules_.empty()) return false;
    const gvproto::RuleSpec& r = rules_[0].spec;
    const std::string tail = mark ? " #" + std::to_string(mark) : "";
    char number[64];
    switch (r.kind) {
    case gvproto::RULE_IN:
        // Above the range by at least 1000: the mark counts on from there.
        snprintf(number, sizeof number, "%.0f", r.high + 1000 + mark);
        setCvar(r.name, number);
        return true;
    case gvproto::RULE_OUT:
        snprintf(number, sizeof number, "%.6f", (r.low + r.high) / 2);
        setCvar(r.name, number);
        return true;
    case gvproto::RULE_INCLUDE:
        setCvar(r.name, "~not in the rule~" + tail);
        return true;
    case gvproto::RULE_EXCLUDE:
        setCvar(r.name, r.text);
        return true;
    default:
        return false;
    }
}

std::string SimClient::cvar(const std::string& name) const
{
    const SimCvar* c = findCvar(name);
    return c ? c->value : std::string();
}

void SimClient::valueLine(char letter, const std::string& name, FrameSink& out)
{
    if (containsNoCase(name, "password")) return;
    const std::string cut = name.substr(0, kNameMax);
    if (letter == 'L') ruleReports_ = true;
    sendText(std::string(1, letter) + cut + " = \"" + cvar(cut) + "\"", out);
    ++counters_.answers;
}

void SimClient::request(const std::string& text, FrameSink& out)
{
    if (text.empty()) return;
    const char letter = text[0];
    const std::string argument = text.substr(1);
    switch (letter) {
    case 'A':
        return valueLine('M', argument, out);
    case 'B':
        return valueLine('L', argument, out);
    case 'E': {
        std::string answer = "A";
        int count = 0;
        for (const SimBinding& b : world_->bindings) {
            if (!containsNoCase(b.binding, argument)) continue;
            ++count;
            const std::string entry = "[" + b.key + " = " + b.binding + "] ";
            if (answer.size() + entry.size() + 1 <= kListBuffer) answer += entry;
        }
        const std::string closing = "[" + std::to_string(count) + " key binding match" + plural(count, "es") + " found]";
        if (answer.size() + closing.size() + 1 <= kListBuffer) answer += closing;
        sendText(answer, out);
        ++counters_.answers;
        return;
    }
    case 'F':
    case 'G':
    case 'H': {
        // The game walks its variables in its own order: the world's, then
        // what the player made.
        std::vector<const SimCvar*> all;
        for (const SimCvar& c : world_->cvars) all.push_back(findCvar(c.name));
        for (const SimCvar& c : overrides_) {
            bool known = false;
            for (const SimCvar& w : world_->cvars) known = known || equalNoCase(w.name, c.name);
            if (!known) all.push_back(&c);
        }
        std::string answer = "Q";
        int count = 0;
        for (const SimCvar* c : all) {
            bool listed = false;
            if (letter == 'F') listed = containsNoCase(c->name, argument) && !containsNoCase(c->name, "password");
            if (letter == 'G') listed = !c->name.empty() && (c->flags & 0xD1) == 0x80;
            if (letter == 'H') listed = !c->name.empty() && !c->value.empty() && c->value != c->defaultValue;
            if (!listed) continue;
            ++count;
            if (answer.size() + c->name.size() < kListEntries) answer += "\"" + c->name + "\" ";
        }
        if (letter == 'F') answer += "[" + std::to_string(count) + " cvar match" + plural(count, "es") + " found]";
        if (letter == 'G') answer += "[" + std::to_string(count) + " user cvar" + plural(count, "s") + " found]";
        if (letter == 'H') answer += "[" + std::to_string(count) + " changed cvar" + plural(count, "s") + " found]";
        sendText(answer, out);
        ++counters_.answers;
        return;
    }
    case 'K':
    case 'N': {
        const int32_t key = static_cast<int32_t>(parseDecimal(argument));
        int32_t status = -1;
        for (const Finding& f : findings_)
            if (f.key == key) status = f.status;
        sendText(std::string("B") + letter + format(gv_shared::findingStatusFormat().c_str(), status), out);
        ++counters_.answers;
        return;
    }
    case 'Q':
    case 'U':
    case 'Z':
    case 'e':
        sendText(format(gv_shared::identityReportFormat().c_str(), 'B', 'M', identity_.c_str()) + " " + identity_,
                 out);
        ++counters_.answers;
        return;
    default:
        // 'I' (no registered names are held: the module sends no empty
        // list), the background checks' 'L', 'O', 'P', 'T', 'Y', 'd', which a
        // simulated client does not run, and unknown letters.
        return;
    }
}

// --- rules ------------------------------------------------------------------------------

int SimClient::addRule(const std::string& spec)
{
    gvproto::RuleSpec r;
    if (!gvproto::readRuleSpec(spec, &r)) return -1;
    if (r.announcement) return r.count;
    for (const Rule& held : rules_)
        if (gvproto::sameRule(held.spec, r)) return -1;
    rules_.push_back({r, 0});
    return -2;
}

void SimClient::ruleSpec(const std::string& spec, Ms now)
{
    if (ruleSync_ == -1) {
        const int r = addRule(spec);
        if (r >= 0 && r != static_cast<int>(rules_.size())) ruleSync_ = 0;
        return;
    }
    const int r = addRule(spec);
    if (r == -2 || (everAdded_ && now - lastRuleAdded_ > kRuleGap)) {
        ++ruleSync_;
        lastRuleAdded_ = now;
        reportAtOnce_ = true;
        everAdded_ = everAdded_ || r == -2;
    }
    if (r < 0) return;
    ruleSync_ = static_cast<int>(rules_.size()) < r ? 0 : -1;
}

void SimClient::evaluateRules(Ms now, FrameSink& out)
{
    if (ruleSync_ >= 0) {
        if (reportAtOnce_ || now - lastProgress_ >= kProgressInterval) {
            reportAtOnce_ = false;
            lastProgress_ = now;
            sendText(format(gv_shared::ruleProgressFormat().c_str(), 'B', 'C', ruleSync_), out);
        }
        return;
    }
    if (rules_.empty()) return;
    if (ruleCursor_ >= rules_.size()) ruleCursor_ = 0;
    Rule& rule = rules_[ruleCursor_++];
    if (rule.spec.name.empty() || !gvproto::ruleBroken(rule.spec, cvar(rule.spec.name))) return;
    if (rule.lastReport != 0 && now - rule.lastReport <= kReportInterval) return;
    rule.lastReport = now == 0 ? 1 : now;
    if (!ruleReports_) return;
    valueLine('L', rule.spec.name, out);
    ++counters_.reports;
    out.reported(rule.spec.name, cvar(rule.spec.name), now);
}

// --- screenshots -------------------------------------------------------------------------

int SimClient::uploadsInProgress() const
{
    return static_cast<int>(slots_.size());
}

void SimClient::screenshotRequest(const std::string& text, Ms now)
{
    if (slots_.size() >= kSlots || text.empty() || text[0] == ' ') return;
    const std::vector<Token> t = tokens(text);
    if (t.empty()) return;
    Slot s;
    s.stage = 1;
    s.start = now;
    const Ms longest = static_cast<Ms>(parseDecimal(t[0].text)) * 1000;
    s.delay = longest > 0 ? static_cast<Ms>(draw() % static_cast<uint64_t>(longest)) : 0;
    if (t.size() > 1) s.request = text.substr(t[1].at, kNameMax);
    slots_.push_back(std::move(s));
    ++counters_.shotsRequested;
}

void SimClient::restart(const std::string& text)
{
    if (text.compare(0, 3, "PNG") != 0 || text.size() < 4) return; // the module prints it and goes on
    for (Slot& s : slots_) {
        if (s.letter != text[3]) continue;
        if (++s.restarts >= kRestartLimit) continue;
        s.piecesSent = text.size() > 4 && text[4] == '-' ? 0 : parseDecimal(text, 4);
        ++counters_.restarts;
    }
}

bool SimClient::uploadStep(Slot& s, Ms now, FrameSink& out)
{
    const Bytes& png = world_->png;
    const uint32_t size = static_cast<uint32_t>(png.size());
    if (s.piecesSent == 0) {
        if (s.letter == 0) s.letter = static_cast<char>('A' + uploadLetters_++ % 26);
        char name[32];
        snprintf(name, sizeof name, "gv%06d.png", s.number);
        const Bytes d = gvproto::seededDigest(png.data(), png.size(), 0);
        sendText(format(gv_shared::uploadHeaderFormat().c_str(), 'G', static_cast<unsigned long>(size), d[0], d[1],
                        d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15],
                        s.letter, name),
                 out);
    }
    // The pieces that fell due since the last one (the first goes at once),
    // never more than one pass's worth: after a pause (a restart, say) the
    // module goes on at its pace, one piece a pass, and does not catch up.
    const int64_t spacing = std::max<int64_t>(1, world_->pieceSpacingUs);
    const int64_t perPass = std::max<int64_t>(1, (world_->backgroundTickMs * 1000 + spacing - 1) / spacing);
    int64_t due = s.lastPiece == 0 ? 1 : std::min(perPass, (now - s.lastPiece) * 1000 / spacing);
    if (due <= 0) return false;
    for (; due > 0 && static_cast<uint64_t>(s.piecesSent) * gv_shared::kUploadPieceSize < size; --due) {
        const uint64_t at = static_cast<uint64_t>(s.piecesSent) * gv_shared::kUploadPieceSize;
        const size_t n = std::min<size_t>(gv_shared::kUploadPieceSize, size - at);
        Bytes piece = {'H', static_cast<uint8_t>(s.piecesSent >> 8), static_cast<uint8_t>(s.piecesSent),
                       static_cast<uint8_t>(s.letter)};
        piece.insert(piece.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
                     png.begin() + static_cast<std::ptrdiff_t>(at + n));
        send(piece, out);
        ++counters_.pieces;
        s.lastPiece = now == 0 ? 1 : now;
        ++s.piecesSent;
        if (static_cast<uint64_t>(s.piecesSent) * gv_shared::kUploadPieceSize >= size) ++counters_.shotsUploaded;
    }
    if (static_cast<uint64_t>(s.piecesSent) * gv_shared::kUploadPieceSize < size) return false;
    // Every piece is out: the upload stays open for restarts a while.
    return now - s.lastPiece >= gv_shared::kUploadRestartWindowMs;
}

void SimClient::screenshotTick(Ms now, FrameSink& out)
{
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (now - s.start < s.delay) continue;
        bool finished = false;
        if (s.stage == 1) {
            // The capture: a request whose key fails the test is dropped unseen.
            const uint32_t combined = parseDecimal(s.request) ^ static_cast<uint32_t>(helloKeys_[2]);
            const std::vector<Token> t = tokens(s.request);
            if (s.request.empty() || !gv_shared::requestKeyAccepted(combined)) {
                finished = true;
            } else {
                s.number = t.size() > 1 ? static_cast<int32_t>(parseDecimal(t[1].text)) : 0;
                s.stage = 2;
            }
        } else if (s.stage == 2) {
            s.stage = 3; // the picture is encoded once, for every client, in the world
        } else {
            finished = uploadStep(s, now, out);
        }
        if (finished) {
            // A slot that finishes ends this pass, as the module's does.
            slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// --- the background tick -------------------------------------------------------------------

void SimClient::recordFinding(int32_t key, int32_t status)
{
    for (const Finding& f : findings_)
        if (f.key == key) return;
    findings_.push_back({key, status});
}

void SimClient::tick(Ms now, FrameSink& out)
{
    if (backgroundRan_ && now - lastBackground_ < world_->backgroundTickMs) return;
    backgroundRan_ = true;
    lastBackground_ = now;
    screenshotTick(now, out);
    evaluateRules(now, out);
}

size_t SimClient::footprint() const
{
    size_t bytes = sizeof *this;
    auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    bytes += text(identity_);
    bytes += overrides_.capacity() * sizeof(SimCvar);
    for (const SimCvar& c : overrides_) bytes += text(c.name) + text(c.value) + text(c.defaultValue);
    bytes += rules_.capacity() * sizeof(Rule);
    for (const Rule& r : rules_) bytes += text(r.spec.name) + text(r.spec.text);
    bytes += findings_.capacity() * sizeof(Finding);
    bytes += slots_.capacity() * sizeof(Slot);
    for (const Slot& s : slots_) bytes += text(s.request);
    return bytes;
}

} // namespace gvload

// peer_core.cpp -- gvpeer's core: the socket, frames both ways, answers, waiting
//
// The core owns the game connection: it reads every datagram from the game
// (in both framings, with the key of the last hello or of the one before),
// prints each client payload and matches it with the answer a request waits
// for, frames what the peer sends as the client's switch to scrambled frames
// calls for, and runs the script's steps, handing those of a role to its
// file. What it checks is the exchange: every request the client must
// answer is answered, with the answer that belongs to it, and nothing else
// comes back.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/shared.h"
#include "peer.h"

namespace gvpeer_tool {

namespace {

enum { VALUE_NAME_MAX = 255 };

// --- what comes back ----------------------------------------------------------------

// Kinds that only ever come as answers: one that no question waits for is a
// fault. Joins, forwarded requests, spontaneous identity reports and name
// lists may come at any time; so may 'L' value lines, which report broken
// rules as well as answer requests.
bool onlyAnswers(const Answer& a)
{
    switch (a.kind) {
    case ANSWER_VALUE:
        return a.letter != 'L';
    case ANSWER_ACK:
    case ANSWER_BINDINGS:
    case ANSWER_CVARS:
    case ANSWER_FINDING:
    case ANSWER_CHECK:
    case ANSWER_MEMORY:
    case ANSWER_IDENTITY:
        return true;
    default:
        return false;
    }
}

struct RequestAnswer {
    const char* letters;   // request letters
    AnswerKind kind;
    char valueLetter;      // value lines: the answer's letter
    gvpeer::CvarListKind list;
};

// The answer each request calls for; letters not here get none.
const RequestAnswer kRequestAnswers[] = {
    {"A", ANSWER_VALUE, 'M', gvpeer::CVAR_MATCHES},
    {"B", ANSWER_VALUE, 'L', gvpeer::CVAR_MATCHES},
    {"E", ANSWER_BINDINGS, 0, gvpeer::CVAR_MATCHES},
    {"F", ANSWER_CVARS, 0, gvpeer::CVAR_MATCHES},
    {"G", ANSWER_CVARS, 0, gvpeer::USER_CVARS},
    {"H", ANSWER_CVARS, 0, gvpeer::CHANGED_CVARS},
    {"I", ANSWER_NAMES, 0, gvpeer::CVAR_MATCHES},
    {"KN", ANSWER_FINDING, 0, gvpeer::CVAR_MATCHES},
    {"LO", ANSWER_CHECK, 0, gvpeer::CVAR_MATCHES},
    {"PTYd", ANSWER_MEMORY, 0, gvpeer::CVAR_MATCHES},
    {"QUZe", ANSWER_IDENTITY, 0, gvpeer::CVAR_MATCHES},
};

bool holdsPassword(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lower.find("password") != std::string::npos;
}

// The answer a request calls for; kind ANSWER_NONE when the client must stay silent.
Answer answerFor(char letter, const std::string& argument)
{
    Answer a;
    for (const RequestAnswer& row : kRequestAnswers) {
        if (!letter || !strchr(row.letters, letter)) continue;
        a.kind = row.kind;
        a.letter = row.valueLetter ? row.valueLetter : letter;
        a.list = row.list;
        if (row.kind == ANSWER_VALUE) {
            // Values of such names never leave the player's machine.
            if (holdsPassword(argument)) a.kind = ANSWER_NONE;
            a.name = argument.substr(0, VALUE_NAME_MAX);
        }
        break;
    }
    return a;
}

bool matches(const Answer& wanted, const Answer& got)
{
    if (wanted.kind != got.kind) return false;
    switch (wanted.kind) {
    case ANSWER_VALUE:
        return wanted.letter == got.letter && wanted.name == got.name;
    case ANSWER_CVARS:
        return wanted.list == got.list;
    case ANSWER_FINDING:
    case ANSWER_CHECK:
    case ANSWER_MEMORY:
        return wanted.letter == got.letter;
    default:
        return true;
    }
}

} // namespace

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isLoopback(const sockaddr_in& a)
{
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

// Client text for one output line: what is not printable is shown as \xNN.
std::string shown(const std::string& text)
{
    std::string s;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

namespace {

// The kind of a payload for the counts: its letter, and the question letter
// too for the many kinds of 'B'.
std::string kindOf(const Bytes& payload)
{
    std::string k;
    for (size_t i = 0; i < payload.size() && i < (payload[0] == 'B' ? 2u : 1u); ++i) k += static_cast<char>(payload[i]);
    return shown(k);
}

void countKind(Stats* s, const std::string& kind)
{
    for (auto& entry : s->kinds)
        if (entry.first == kind) {
            ++entry.second;
            return;
        }
    s->kinds.push_back({kind, 1});
}

void checkIdentity(Peer* peer, const std::string& what, const std::string& identity)
{
    if (peer->identity.empty() || identity == peer->identity) return;
    ++peer->stats.identityFaults;
    printf("peer: FAULT: the %s is %s, the key line makes %s\n", what.c_str(), shown(identity).c_str(),
           peer->identity.c_str());
}

std::string framingOf(const gvpeer::Frame& frame)
{
    char text[48];
    if (frame.scrambled)
        snprintf(text, sizeof text, "scrambled");
    else
        snprintf(text, sizeof text, "plain [tag %08X]", frame.tag);
    return text;
}

// Prints one client payload and says what kind of answer it is.
Answer describe(Peer* peer, const gvpeer::Frame& frame)
{
    const Bytes& payload = frame.payload;
    Answer a;
    const std::string framingText = framingOf(frame);
    const char* framing = framingText.c_str();
    if (payload.empty()) {
        printf("client: %s empty payload\n", framing);
        return a;
    }
    countKind(&peer->stats, kindOf(payload));
    if (payload[0] == 'G' || payload[0] == 'H') {
        if (takeUpload(peer, framing, payload)) return a;
    }
    if (takeModulePayload(peer, framing, payload)) return a;
    gvpeer::Join join;
    gvpeer::HelloAck ack;
    gvpeer::ValueLine value;
    gvpeer::BindingList bindings;
    gvpeer::CvarList cvars;
    gvpeer::FindingStatus finding;
    gvpeer::CheckAck check;
    gvpeer::IdentityReport identity;
    gvpeer::MemoryAnswer memory;
    gvpeer::Forward forward;
    gvpeer::RuleProgress progress;
    if (gvpeer::readJoin(payload, &join)) {
        a.kind = ANSWER_JOIN;
        ++peer->stats.joins;
        // The client fills its identity in once it has settled; a join before
        // that carries none.
        printf("client: %s join: tag %08X, identity %s\n", framing, join.tag,
               join.identity.empty() ? "(none yet)" : shown(join.identity).c_str());
        if (frame.scrambled) {
            ++peer->stats.joinFaults;
            printf("peer: FAULT: a join came scrambled; a server without the key must be able to read it\n");
        } else if (join.tag != frame.tag) {
            ++peer->stats.joinFaults;
            printf("peer: FAULT: the join names tag %08X in a frame of tag %08X\n", join.tag, frame.tag);
        }
        peer->tag = join.tag;
        peer->haveTag = true;
        if (!join.identity.empty()) checkIdentity(peer, "join's identity", join.identity);
    } else if (gvpeer::readHelloAck(payload, &ack)) {
        a.kind = ANSWER_ACK;
        ++peer->stats.acks;
        printf("client: %s hello acknowledged: platform %c\n", framing, ack.platform);
    } else if (gvpeer::readValueLine(payload, &value)) {
        a.kind = ANSWER_VALUE;
        a.letter = value.letter;
        a.name = value.name;
        a.value = value.value;
        // An 'L' line is an answer or a violation report: which one, the
        // caller knows.
        if (value.letter != 'L')
            printf("client: %s value (%c) %s = \"%s\"\n", framing, value.letter, shown(value.name).c_str(),
                   shown(value.value).c_str());
    } else if (gvpeer::readRuleProgress(payload, &progress)) {
        printf("client: %s rule progress: %d taken\n", framing, progress.taken);
        takeProgress(peer, progress.taken);
    } else if (gvpeer::readBindingList(payload, &bindings)) {
        a.kind = ANSWER_BINDINGS;
        printf("client: %s key bindings: %zu listed, %s\n", framing, bindings.entries.size(),
               bindings.closing.empty() ? "no closing count" : shown(bindings.closing).c_str());
        for (const auto& e : bindings.entries) printf("    %s = %s\n", shown(e.key).c_str(), shown(e.binding).c_str());
    } else if (gvpeer::readCvarList(payload, &cvars)) {
        a.kind = ANSWER_CVARS;
        a.list = cvars.kind;
        static const char* const kListNames[] = {"cvar matches", "user cvars", "changed cvars"};
        printf("client: %s %s: %zu listed, %s\n", framing, kListNames[cvars.kind], cvars.names.size(),
               shown(cvars.closing).c_str());
        for (const auto& n : cvars.names) printf("    %s\n", shown(n).c_str());
    } else if (gvpeer::readFindingStatus(payload, &finding)) {
        a.kind = ANSWER_FINDING;
        a.letter = finding.letter;
        printf("client: %s finding status (%c) %d\n", framing, finding.letter, finding.status);
    } else if (gvpeer::readCheckAck(payload, &check)) {
        a.kind = ANSWER_CHECK;
        a.letter = check.letter;
        printf("client: %s check parameters (%c) taken, %d tokens\n", framing, check.letter, check.tokens);
    } else if (gvpeer::readIdentityReport(payload, &identity)) {
        // Only an answer to a request carries the first identity as well.
        a.kind = identity.hasFirst ? ANSWER_IDENTITY : ANSWER_NONE;
        if (identity.hasFirst)
            printf("client: %s identity report: %s, first %s\n", framing, shown(identity.identity).c_str(),
                   shown(identity.first).c_str());
        else
            printf("client: %s identity: %s\n", framing, shown(identity.identity).c_str());
        checkIdentity(peer, "reported identity", identity.identity);
        if (identity.hasFirst) checkIdentity(peer, "first identity", identity.first);
        // The client introduces itself so on every change of server.
        if (!identity.hasFirst) introduced(peer);
    } else if (gvpeer::readMemoryAnswer(payload, &memory)) {
        a.kind = ANSWER_MEMORY;
        a.letter = memory.letter;
        printf("client: %s memory (%c) at %llX, %u bytes, digest %s\n", framing, memory.letter,
               static_cast<unsigned long long>(memory.address), memory.length, memory.digest.c_str());
    } else if (gvpeer::readForward(payload, &forward)) {
        printf("client: %s forwarded %c%c \"%s\"\n", framing, forward.kind, forward.question ? forward.question : ' ',
               shown(forward.argument).c_str());
    } else {
        if (payload[0] == 'R') a.kind = ANSWER_NAMES;
        printf("client: %s payload '%s', %zu bytes: %s\n", framing, shown(std::string(1, static_cast<char>(payload[0]))).c_str(),
               payload.size(), shown(gvpeer::textOf(payload)).c_str());
    }
    return a;
}

void takeAcknowledgement(Peer* peer, const gvpeer::Frame& frame, const std::string& key)
{
    if (!frame.scrambled) {
        ++peer->stats.ackFaults;
        printf("peer: FAULT: the acknowledgement came plain; the client sends it with its new key\n");
        return;
    }
    peer->sendKey = key;
    if (!peer->switched) printf("peer: hello acknowledged; the peer's frames are scrambled from here on\n");
    peer->switched = true;
}

// One datagram from the game.
void handleFrame(Peer* peer, const Bytes& bytes)
{
    Stats& s = peer->stats;
    ++s.framesRead;
    std::string key = peer->readKey;
    gvpeer::Frame f = gvpeer::readFrame(bytes, key);
    // A frame sent just before the client took the new key still has the old one.
    if (!f.valid && f.scrambled && !peer->previousKey.empty()) {
        gvpeer::Frame old = gvpeer::readFrame(bytes, peer->previousKey);
        if (old.valid) {
            f = old;
            key = peer->previousKey;
        }
    }
    if (!f.valid) {
        ++s.badFrames;
        printf("client: FAULT: bad frame of %zu bytes: %s\n", bytes.size(), f.error.c_str());
        return;
    }
    if (f.scrambled) {
        ++s.scrambledRead;
    } else {
        ++s.plainRead;
        if (!peer->haveTag) {
            peer->tag = f.tag;
            peer->haveTag = true;
        }
    }
    Answer a = describe(peer, f);
    if (!f.scrambled && peer->switched && a.kind != ANSWER_JOIN) {
        ++s.plainAfterSwitch;
        printf("peer: FAULT: a plain frame after the client took the key\n");
    }
    bool awaited = peer->expect.waiting && !peer->expect.met && matches(peer->expect.answer, a);
    if (awaited) peer->expect.met = true;
    if (a.kind == ANSWER_VALUE && a.letter == 'L') {
        if (awaited) {
            printf("client: %s value (L) %s = \"%s\"\n", framingOf(f).c_str(), shown(a.name).c_str(),
                   shown(a.value).c_str());
        } else {
            takeViolation(peer, framingOf(f), a.name, a.value);
        }
        // Answering with 'L' is what makes the client report broken rules.
        peer->rules.reportFlag = true;
    }
    // Awaited or not, an acknowledgement means the client holds the key now.
    if (a.kind == ANSWER_ACK) takeAcknowledgement(peer, f, key);
    if (!awaited && onlyAnswers(a)) {
        ++s.unexpected;
        printf("peer: FAULT: an answer that no request waits for\n");
    }
}

bool expectationMet(const Peer* peer)
{
    return peer->expect.met;
}

void sendPayload(Peer* peer, const Bytes& payload, bool forcePlain, uint32_t tag)
{
    bool scrambled = !forcePlain && (peer->framing == FRAMING_SCRAMBLED || (peer->framing == FRAMING_AUTO && peer->switched));
    // Forced scrambling before any acknowledgement uses the key of the last hello.
    const std::string& key = peer->switched ? peer->sendKey : peer->readKey;
    Bytes frame = scrambled ? gvpeer::scrambledFrame(key, payload) : gvpeer::plainFrame(tag, payload);
    ssize_t sent = sendto(peer->sock, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer->game),
                          sizeof peer->game);
    if (sent != static_cast<ssize_t>(frame.size())) {
        printf("peer: sending failed: %s\n", strerror(errno));
        return;
    }
    ++(scrambled ? peer->stats.scrambledSent : peer->stats.plainSent);
    if (scrambled)
        printf("peer: -> scrambled '%c', %zu bytes\n", payload.empty() ? '?' : payload[0], frame.size());
    else
        printf("peer: -> plain [tag %08X] '%c', %zu bytes\n", tag, payload.empty() ? '?' : payload[0], frame.size());
}


// Reads until `answer` comes or `ms` have passed; true when it came.
bool listenFor(Peer* peer, const Answer& answer, int ms)
{
    peer->expect.waiting = true;
    peer->expect.met = false;
    peer->expect.answer = answer;
    readUntil(peer, nowMs() + ms, expectationMet);
    peer->expect.waiting = false;
    return peer->expect.met;
}

// Waits for what must come; a miss counts against the exchange.
bool await(Peer* peer, const Answer& answer)
{
    if (listenFor(peer, answer, peer->answerWaitMs)) return true;
    ++peer->stats.missing;
    return false;
}

// A spoof line: its packet from the master port or the game socket, to the
// client. The game must drop it; whether it did, the client's console shows.
void sendSpoof(Peer* peer, const Step& step)
{
    const MasterModel& m = peer->masters;
    if (step.fromMaster ? !m.haveClient : !peer->haveGame) {
        ++peer->stats.missing;
        printf("peer: MISSING: %s: the spoofed packet has no one to go to\n",
               step.fromMaster ? "no master request has come" : "no frame from the game");
        return;
    }
    const std::string& key = peer->switched ? peer->sendKey : peer->readKey;
    Bytes packet = step.framing == FRAMING_PLAIN       ? gvpeer::plainFrame(peer->tag, step.payload)
                   : step.framing == FRAMING_SCRAMBLED ? gvpeer::scrambledFrame(key, step.payload)
                                                       : step.payload;
    const int sock = step.fromMaster ? m.sock : peer->sock;
    const sockaddr_in& to = step.fromMaster ? m.client : peer->game;
    if (sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(packet.size())) {
        printf("peer: sending the spoofed packet failed: %s\n", strerror(errno));
        return;
    }
    printf("peer: -> spoofed %s, header kind '%c', %zu bytes\n",
           step.fromMaster ? "from the master port" : "through the game server", packet.size() > 3 ? packet[3] : '?',
           packet.size());
}

} // namespace

bool gameKnown(const Peer* peer)
{
    return peer->haveGame;
}

// Reads what the game sends until `until` (never past the deadline) or until
// `done` holds.
void readUntil(Peer* peer, long long until, Condition done)
{
    if (until > peer->deadline) until = peer->deadline;
    for (;;) {
        if (done && done(peer)) return;
        long long left = until - nowMs();
        if (left <= 0) return;
        // A port not opened is -1, which poll passes over.
        pollfd p[3] = {{peer->sock, POLLIN, 0}, {peer->screenshots.logSock, POLLIN, 0}, {peer->masters.sock, POLLIN, 0}};
        if (poll(p, 3, static_cast<int>(left)) <= 0) continue;
        if (p[1].revents & POLLIN) takeLogDatagram(peer);
        if (p[2].revents & POLLIN) takeMasterDatagram(peer);
        if (!(p[0].revents & POLLIN)) continue;
        static uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(peer->sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        if (!isLoopback(from)) continue;
        if (!peer->haveGame) {
            peer->game = from;
            peer->haveGame = true;
            printf("peer: game at 127.0.0.1:%u\n", ntohs(from.sin_port));
        } else if (from.sin_addr.s_addr != peer->game.sin_addr.s_addr || from.sin_port != peer->game.sin_port) {
            ++peer->stats.ignored;
            printf("peer: ignored %zd bytes from port %u: not the game\n", n, ntohs(from.sin_port));
            continue;
        }
        handleFrame(peer, Bytes(buffer, buffer + n));
    }
}

void sendPayload(Peer* peer, const Bytes& payload)
{
    sendPayload(peer, payload, false, peer->tag);
}

void paceBulk(Peer* peer)
{
    if (peer->paceBlocks <= 0 || ++peer->bulkSent % peer->paceBlocks != 0) return;
    // A sleep, not a listen: a resend runs inside a read, and the client
    // says little while a file comes in.
    timespec rest = {peer->paceMs / 1000, static_cast<long>(peer->paceMs % 1000) * 1000000L};
    nanosleep(&rest, nullptr);
}

void sendHello(Peer* peer, const Step& step)
{
    sendPayload(peer, step.payload);
    peer->helloKey3 = step.hello.keys[2];
    std::string key = gvpeer::deriveKey(step.hello.keys[0], step.hello.keys[1], step.hello.keys[2], step.hello.keys[3]);
    if (key != peer->readKey) {
        peer->previousKey = peer->readKey;
        peer->readKey = key;
    }
    // Each hello runs the client's update procedure afresh.
    peer->modules.requestsFrom = peer->modules.requests.size();
}

int waitOf(const Peer* peer, const Step& step)
{
    return step.ms >= 0 ? step.ms : peer->answerWaitMs;
}

void runStep(Peer* peer, const Step& step)
{
    printf("peer> %s\n", shown(step.text).c_str());
    switch (step.kind) {
    case STEP_JOIN: {
        sendPayload(peer, step.payload, true, 0);
        Answer join;
        join.kind = ANSWER_JOIN;
        if (!await(peer, join)) printf("peer: MISSING: no join came\n");
        break;
    }
    case STEP_HELLO: {
        sendHello(peer, step);
        if (step.hello.requiredClient == gv_shared::kClientVersion) {
            Answer ack;
            ack.kind = ANSWER_ACK;
            if (!await(peer, ack)) printf("peer: MISSING: the hello was not acknowledged\n");
        } else {
            readUntil(peer, nowMs() + peer->quietMs, nullptr);
        }
        break;
    }
    case STEP_REQUEST: {
        ++peer->stats.requests;
        Answer wanted = answerFor(step.letter, step.argument);
        sendPayload(peer, step.payload);
        if (wanted.kind == ANSWER_NAMES) {
            // A player without registered names has no list to send.
            if (listenFor(peer, wanted, peer->quietMs)) {
                ++peer->stats.answered;
            } else {
                ++peer->stats.silentAsDue;
                printf("peer: no list came: the player has registered no names\n");
            }
        } else if (wanted.kind == ANSWER_NONE) {
            int before = peer->stats.unexpected;
            readUntil(peer, nowMs() + peer->quietMs, nullptr);
            if (peer->stats.unexpected == before) {
                ++peer->stats.silentAsDue;
                printf("peer: no answer, none is due\n");
            }
        } else if (await(peer, wanted)) {
            ++peer->stats.answered;
        } else {
            printf("peer: MISSING: no answer came\n");
        }
        break;
    }
    case STEP_SEND:
        sendPayload(peer, step.payload);
        break;
    case STEP_FRAMING:
        peer->framing = step.framing;
        break;
    case STEP_PACE:
        peer->paceBlocks = step.count;
        peer->paceMs = step.ms;
        peer->bulkSent = 0;
        break;
    case STEP_WAIT:
        readUntil(peer, nowMs() + step.ms, nullptr);
        break;
    case STEP_SCREENSHOT:
    case STEP_EXPECT_SHOT:
    case STEP_EXPECT_NO_SHOT:
    case STEP_EXPECT_SIGNATURE:
        runShotStep(peer, step);
        break;
    case STEP_EXPECT_MASTER_REQUEST:
    case STEP_MASTER_TEXT:
    case STEP_MASTER_FILE:
    case STEP_MASTER_TEST:
        runMasterStep(peer, step);
        break;
    case STEP_UPDATE_HELLO:
    case STEP_EXPECT_MODULE_REQUEST:
    case STEP_EXPECT_NO_MODULE_REQUEST:
    case STEP_CONTAINER:
    case STEP_EXPECT_PIECE_REQUEST:
    case STEP_EXPECT_FAILURE_REPORT:
    case STEP_AGENT_OP:
        runModuleStep(peer, step);
        break;
    case STEP_SPOOF:
        sendSpoof(peer, step);
        break;
    default:
        runRuleStep(peer, step);
        break;
    }
}

} // namespace gvpeer_tool

// gvpeer.cpp -- the reference server-side peer: one game connection over UDP
//
// Serves one game on loopback the way the service's server side would: it
// waits for the game's first frame, draws the client's join, sends the hello
// and the requests of a script, and prints every client frame it reads in
// readable form. It answers nothing by itself; what it checks is the
// exchange: every request the client must answer is answered, with the
// answer that belongs to it, and nothing else comes back.
//
//   gvpeer [--port N] [--port-file FILE] [--game ADDR:PORT] [--script FILE]
//          [--timeout MS] [--answer-wait MS] [--quiet MS] [--key-line TEXT]
//
//   --port N         UDP port on 127.0.0.1 (default 27961); 0 takes a free one
//   --port-file FILE write the bound port to FILE (it appears complete or not
//                    at all); the first output line names it as well
//   --game ADDR:PORT the game's address, known in advance; otherwise the peer
//                    waits for the game's first frame and answers its sender
//   --script FILE    the requests to run (below); without one the peer only
//                    waits for the game and reports
//   --timeout MS     the whole session ends after MS (default 30000): waiting
//                    for the game included; a script still running then is
//                    left unfinished
//   --answer-wait MS how long to wait for one join, acknowledgement or answer
//                    (default 5000; never past the timeout)
//   --quiet MS       how long to listen after a request that gets no answer,
//                    and after the script (default 500)
//   --key-line TEXT  the first line of the player's key file: joins and
//                    identity reports must carry the identity made from it
//
// Script lines (blank lines and lines starting with # are skipped):
//   join                    a plain packet for no client's tag (tag 0, which
//                           the client never has); waits for the client's join
//   hello FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]
//                           the hello; the peer derives the key of its numbers
//                           at once and reads with it, and when CLIENT is the
//                           client's version 1016 waits for the acknowledgement,
//                           after which its own frames go out scrambled
//   request LETTER [ARG]    'B': a request; waits for the answer it calls for,
//                           or listens --quiet MS when none is due (unknown
//                           letters, values of names holding "password") or
//                           one may not come (the registered names: a player
//                           without any sends no list)
//   message TEXT            'A': a console message for the player
//   payload TEXT            any payload: its kind letter, then the text
//   patterns ENTRY|ENTRY... 'S': pattern entries
//   restart LETTER PIECE    'O': PIECE is a number or -
//   framing auto|plain|scrambled
//                           how the peer frames what follows: auto (the
//                           default) is plain until the acknowledgement and
//                           scrambled after it
//   wait MS                 listen for MS milliseconds
// Client frames are read in both framings at any time.
//
// Exit codes: 0 the exchange completed (the game spoke, every join,
// acknowledgement and answer awaited arrived, no frame was bad, nothing
// unasked came back, no plain frame other than a join followed the switch);
// 1 it did not; 2 bad arguments, script or socket. Everything stays on
// 127.0.0.1: a game address elsewhere is refused, frames from elsewhere are
// never read.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "link/shared.h"
#include "peer_codec.h"

using gvpeer::Bytes;

namespace {

enum { SCRIPT_LINE_MAX = 4000, VALUE_NAME_MAX = 255 };

// --- what comes back ----------------------------------------------------------------

enum AnswerKind {
    ANSWER_NONE,       // nothing the peer waits for
    ANSWER_JOIN,
    ANSWER_ACK,
    ANSWER_VALUE,
    ANSWER_BINDINGS,
    ANSWER_CVARS,
    ANSWER_FINDING,
    ANSWER_CHECK,
    ANSWER_MEMORY,
    ANSWER_IDENTITY,   // an identity report that answers a request
    ANSWER_NAMES,
};

// One client payload, as far as matching it with a question goes.
struct Answer {
    AnswerKind kind = ANSWER_NONE;
    char letter = 0;             // value line 'M' or 'L'; the request letter of findings, checks, memory
    std::string name;            // value lines
    gvpeer::CvarListKind list = gvpeer::CVAR_MATCHES;
};

// Kinds that only ever come as answers: one that no question waits for is a
// fault. Joins, forwarded requests, spontaneous identity reports and name
// lists may come at any time.
bool onlyAnswers(AnswerKind kind)
{
    return kind == ANSWER_ACK || kind == ANSWER_VALUE || kind == ANSWER_BINDINGS || kind == ANSWER_CVARS ||
           kind == ANSWER_FINDING || kind == ANSWER_CHECK || kind == ANSWER_MEMORY || kind == ANSWER_IDENTITY;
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

struct Expectation {
    bool waiting = false;
    bool met = false;
    Answer answer;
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

// --- the peer -----------------------------------------------------------------------

enum Framing { FRAMING_AUTO, FRAMING_PLAIN, FRAMING_SCRAMBLED };

struct Stats {
    int framesRead = 0, plainRead = 0, scrambledRead = 0, badFrames = 0, ignored = 0;
    int plainSent = 0, scrambledSent = 0;
    int joins = 0, acks = 0;
    int requests = 0, answered = 0, silentAsDue = 0;
    int missing = 0;             // joins, acknowledgements and answers awaited in vain
    int unexpected = 0;          // answers no question waited for
    int plainAfterSwitch = 0;    // plain frames other than joins once the client has the key
    int joinFaults = 0;          // a join that came scrambled or names a tag not its frame's
    int ackFaults = 0;           // an acknowledgement that came plain
    int identityFaults = 0;      // identities other than the key line's
    std::vector<std::pair<std::string, int>> kinds; // client payload kinds, first seen first
};

struct Peer {
    int sock = -1;
    sockaddr_in game{};
    bool haveGame = false;
    uint32_t tag = 0;            // the client's, from its frames
    bool haveTag = false;
    std::string readKey;         // of the last hello sent
    std::string previousKey;     // of the hello before: frames on their way still use it
    std::string sendKey;         // the key the client acknowledged
    bool switched = false;       // the client has acknowledged a hello
    Framing framing = FRAMING_AUTO;
    std::string identity;        // from the key line; empty: not checked
    int quietMs = 500;
    int answerWaitMs = 5000;
    long long deadline = 0;
    Expectation expect;
    Stats stats;
};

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

bool parseEndpoint(const char* text, sockaddr_in* out)
{
    char host[64];
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text || static_cast<size_t>(colon - text) >= sizeof host) return false;
    memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = 0;
    char* end = nullptr;
    unsigned long port = strtoul(colon + 1, &end, 10);
    if (*end || port == 0 || port > 65535) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host, &out->sin_addr) == 1;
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

// Prints one client payload and says what kind of answer it is.
Answer describe(Peer* peer, const gvpeer::Frame& frame)
{
    const Bytes& payload = frame.payload;
    Answer a;
    char framing[48];
    if (frame.scrambled)
        snprintf(framing, sizeof framing, "scrambled");
    else
        snprintf(framing, sizeof framing, "plain [tag %08X]", frame.tag);
    if (payload.empty()) {
        printf("client: %s empty payload\n", framing);
        return a;
    }
    countKind(&peer->stats, kindOf(payload));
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
        printf("client: %s value (%c) %s = \"%s\"\n", framing, value.letter, shown(value.name).c_str(),
               shown(value.value).c_str());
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
    // Awaited or not, an acknowledgement means the client holds the key now.
    if (a.kind == ANSWER_ACK) takeAcknowledgement(peer, f, key);
    if (!awaited && onlyAnswers(a.kind)) {
        ++s.unexpected;
        printf("peer: FAULT: an answer that no request waits for\n");
    }
}

typedef bool (*Condition)(const Peer* peer);

bool expectationMet(const Peer* peer)
{
    return peer->expect.met;
}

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
        pollfd p = {peer->sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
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

void send(Peer* peer, const Bytes& payload, bool forcePlain, uint32_t tag)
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

void send(Peer* peer, const Bytes& payload)
{
    send(peer, payload, false, peer->tag);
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

// --- the script ---------------------------------------------------------------------

enum StepKind { STEP_JOIN, STEP_HELLO, STEP_REQUEST, STEP_SEND, STEP_FRAMING, STEP_WAIT };

struct Step {
    std::string text;
    StepKind kind = STEP_SEND;
    Bytes payload;
    gvpeer::Hello hello;
    char letter = 0;
    std::string argument;
    Framing framing = FRAMING_AUTO;
    int ms = 0;
};

std::string restOf(const std::string& line, size_t from)
{
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) w.push_back(text.substr(start, i - start));
    }
    return w;
}

// A version or key number as the client reads it: digits only (the client
// skips a minus sign, so a negative number would give the two sides
// different keys).
bool number(const std::string& text, int32_t* out)
{
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0x7FFFFFFF) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// One script line; false with `why` filled for a line the peer cannot run.
bool parseLine(const std::string& line, Step* step, bool* skip, std::string* why)
{
    std::vector<std::string> w = words(line);
    *skip = w.empty() || w[0][0] == '#';
    if (*skip) return true;
    step->text = line;
    const std::string& word = w[0];
    std::string rest = restOf(line, line.find(word) + word.size());
    if (word == "join") {
        step->kind = STEP_JOIN;
        // Harmless if a client ever took it: the player would read it.
        step->payload = gvpeer::messagePayload("gvpeer: this packet is for no client");
    } else if (word == "hello") {
        gvpeer::Hello& h = step->hello;
        if (w.size() != 9 && w.size() != 10) {
            *why = "hello wants FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]";
            return false;
        }
        int32_t* fields[] = {&h.serverVersion, &h.requiredClient, &h.requiredAgent, &h.keys[0], &h.keys[1], &h.keys[2], &h.keys[3]};
        for (int i = 0; i < 7; ++i)
            if (!number(w[2 + i], fields[i])) {
                *why = "versions and key numbers are decimal numbers from 0 to 2147483647";
                return false;
            }
        h.first = w[1][0];
        h.guid = w.size() == 10 ? w[9] : "";
        step->kind = STEP_HELLO;
        step->payload = gvpeer::helloPayload(h);
    } else if (word == "request") {
        if (rest.empty()) {
            *why = "request wants a letter";
            return false;
        }
        step->kind = STEP_REQUEST;
        step->letter = rest[0];
        step->argument = restOf(rest, 1);
        step->payload = gvpeer::requestPayload(step->letter, step->argument);
    } else if (word == "message") {
        step->payload = gvpeer::messagePayload(rest);
    } else if (word == "payload") {
        if (rest.empty()) {
            *why = "payload wants a kind letter";
            return false;
        }
        step->payload = gvpeer::bytesOf(rest);
    } else if (word == "patterns") {
        std::vector<std::string> entries;
        size_t start = 0;
        for (size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == gv_shared::kPatternSeparator) {
                entries.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        step->payload = gvpeer::patternPayload(entries);
    } else if (word == "restart") {
        int32_t piece = 0;
        if (w.size() != 3 || w[1].size() != 1 || (w[2] != "-" && !number(w[2], &piece))) {
            *why = "restart wants LETTER PIECE, PIECE a number or -";
            return false;
        }
        step->payload = gvpeer::restartPayload(w[1][0], w[2] == "-" ? -1 : piece);
    } else if (word == "framing") {
        step->kind = STEP_FRAMING;
        if (rest == "auto") step->framing = FRAMING_AUTO;
        else if (rest == "plain") step->framing = FRAMING_PLAIN;
        else if (rest == "scrambled") step->framing = FRAMING_SCRAMBLED;
        else {
            *why = "framing is auto, plain or scrambled";
            return false;
        }
    } else if (word == "wait") {
        int32_t ms = 0;
        if (w.size() != 2 || !number(w[1], &ms)) {
            *why = "wait wants milliseconds";
            return false;
        }
        step->kind = STEP_WAIT;
        step->ms = ms;
    } else {
        *why = "unknown word";
        return false;
    }
    return true;
}

// The whole script, read before anything is sent: a mistake in it shows
// before the game is kept waiting.
bool readScript(const char* path, std::vector<Step>* steps)
{
    FILE* script = fopen(path, "r");
    if (!script) {
        fprintf(stderr, "gvpeer: cannot open the script %s\n", path);
        return false;
    }
    bool good = true;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    int number = 0;
    while ((n = getline(&line, &capacity, script)) >= 0) {
        ++number;
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        Step step;
        bool skip = false;
        std::string why;
        if (text.size() > SCRIPT_LINE_MAX) {
            why = "longer than 4000 characters";
        } else if (parseLine(text, &step, &skip, &why)) {
            if (!skip) steps->push_back(step);
            continue;
        }
        fprintf(stderr, "gvpeer: %s:%d: %s\n", path, number, why.c_str());
        good = false;
    }
    free(line);
    fclose(script);
    return good;
}

void runStep(Peer* peer, const Step& step)
{
    printf("peer> %s\n", shown(step.text).c_str());
    switch (step.kind) {
    case STEP_JOIN: {
        send(peer, step.payload, true, 0);
        Answer join;
        join.kind = ANSWER_JOIN;
        if (!await(peer, join)) printf("peer: MISSING: no join came\n");
        break;
    }
    case STEP_HELLO: {
        send(peer, step.payload);
        std::string key = gvpeer::deriveKey(step.hello.keys[0], step.hello.keys[1], step.hello.keys[2], step.hello.keys[3]);
        if (key != peer->readKey) {
            peer->previousKey = peer->readKey;
            peer->readKey = key;
        }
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
        send(peer, step.payload);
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
        send(peer, step.payload);
        break;
    case STEP_FRAMING:
        peer->framing = step.framing;
        break;
    case STEP_WAIT:
        readUntil(peer, nowMs() + step.ms, nullptr);
        break;
    }
}

bool writePortFile(const char* path, int port)
{
    std::string temporary = std::string(path) + ".tmp";
    FILE* f = fopen(temporary.c_str(), "w");
    if (!f) return false;
    bool good = fprintf(f, "%d\n", port) > 0;
    good = fclose(f) == 0 && good;
    return good && rename(temporary.c_str(), path) == 0;
}

void printSummary(const Peer* peer, bool complete, const std::string& why)
{
    const Stats& s = peer->stats;
    printf("peer: summary\n");
    printf("peer:   client frames  %d read: %d plain, %d scrambled, %d bad", s.framesRead, s.plainRead, s.scrambledRead,
           s.badFrames);
    if (s.ignored) printf("; %d from elsewhere ignored", s.ignored);
    printf("\n");
    printf("peer:   peer frames    %d sent: %d plain, %d scrambled\n", s.plainSent + s.scrambledSent, s.plainSent,
           s.scrambledSent);
    if (peer->haveTag)
        printf("peer:   client         tag %08X, %d join(s), %d acknowledgement(s), %s\n", peer->tag, s.joins, s.acks,
               peer->switched ? "switched to scrambled" : "never switched");
    else
        printf("peer:   client         no tag seen, %d acknowledgement(s)\n", s.acks);
    printf("peer:   payload kinds ");
    if (s.kinds.empty()) printf(" none");
    for (size_t i = 0; i < s.kinds.size(); ++i)
        printf("%s %s %d", i ? "," : "", s.kinds[i].first.c_str(), s.kinds[i].second);
    printf("\n");
    printf("peer:   requests       %d sent: %d answered, %d silent as due\n", s.requests, s.answered, s.silentAsDue);
    printf("peer:   faults         %d missing, %d unexpected, %d plain after the switch, %d join, %d acknowledgement, "
           "%d identity\n",
           s.missing, s.unexpected, s.plainAfterSwitch, s.joinFaults, s.ackFaults, s.identityFaults);
    if (complete)
        printf("peer: exchange complete\n");
    else
        printf("peer: exchange INCOMPLETE: %s\n", why.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    int32_t port = 27961;
    int32_t timeoutMs = 30000;
    int32_t quietMs = 500;
    int32_t answerWaitMs = 5000;
    const char* gameText = nullptr;
    const char* scriptPath = nullptr;
    const char* portFile = nullptr;
    const char* keyLine = nullptr;
    struct NumberOption {
        const char* name;
        int32_t* value;
    };
    const NumberOption numbers[] = {
        {"--port", &port}, {"--timeout", &timeoutMs}, {"--quiet", &quietMs}, {"--answer-wait", &answerWaitMs}};
    struct TextOption {
        const char* name;
        const char** value;
    };
    const TextOption texts[] = {
        {"--port-file", &portFile}, {"--game", &gameText}, {"--script", &scriptPath}, {"--key-line", &keyLine}};
    for (int i = 1; i < argc; ++i) {
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = false;
        for (const NumberOption& o : numbers)
            if (v && !strcmp(argv[i], o.name)) known = number(v, o.value);
        for (const TextOption& o : texts)
            if (v && !strcmp(argv[i], o.name)) {
                *o.value = v;
                known = true;
            }
        if (!known) {
            fprintf(stderr, "usage: gvpeer [--port N] [--port-file FILE] [--game ADDR:PORT] [--script FILE]\n"
                            "              [--timeout MS] [--answer-wait MS] [--quiet MS] [--key-line TEXT]\n");
            return 2;
        }
        ++i;
    }
    if (port > 65535 || timeoutMs <= 0 || answerWaitMs <= 0) {
        fprintf(stderr, "gvpeer: the port is 0 to 65535, the timeout and the answer wait above 0\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<Step> steps;
    if (scriptPath && !readScript(scriptPath, &steps)) return 2;

    Peer peer;
    peer.quietMs = quietMs;
    peer.answerWaitMs = answerWaitMs;
    if (keyLine) peer.identity = gvpeer::playerIdentityOf(keyLine);
    if (gameText) {
        if (!parseEndpoint(gameText, &peer.game) || !isLoopback(peer.game)) {
            fprintf(stderr, "gvpeer: the game must be at a loopback ADDR:PORT, not \"%s\"\n", gameText);
            return 2;
        }
        peer.haveGame = true;
    }
    peer.sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t localLength = sizeof local;
    if (peer.sock < 0 || bind(peer.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(peer.sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        fprintf(stderr, "gvpeer: cannot bind 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 2;
    }
    port = ntohs(local.sin_port);
    printf("peer: listening on 127.0.0.1:%d\n", port);
    if (portFile && !writePortFile(portFile, port)) {
        fprintf(stderr, "gvpeer: cannot write the port file %s\n", portFile);
        return 2;
    }
    if (!peer.identity.empty()) printf("peer: the key line makes identity %s\n", peer.identity.c_str());

    peer.deadline = nowMs() + timeoutMs;
    std::string why;
    auto because = [&why](const char* reason) { why += why.empty() ? reason : std::string("; ") + reason; };
    if (!peer.haveGame) {
        printf("peer: waiting for the game's first frame\n");
        readUntil(&peer, peer.deadline, gameKnown);
        if (!peer.haveGame) because("no frame from the game within the timeout");
    }
    size_t done = 0;
    if (peer.haveGame) {
        for (; done < steps.size() && nowMs() < peer.deadline; ++done) runStep(&peer, steps[done]);
        if (done < steps.size()) {
            printf("peer: timeout: %zu script line(s) not run\n", steps.size() - done);
            because("the timeout came before the end of the script");
        }
        // Whatever is still on its way counts too.
        readUntil(&peer, nowMs() + quietMs, nullptr);
    }
    const Stats& s = peer.stats;
    if (s.missing) because("awaited frames did not come");
    if (s.badFrames) because("bad frames");
    if (s.unexpected || s.plainAfterSwitch || s.joinFaults || s.ackFaults || s.identityFaults)
        because("faults in what the client sent");
    printSummary(&peer, why.empty(), why);
    close(peer.sock);
    return why.empty() ? 0 : 1;
}

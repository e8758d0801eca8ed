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
//   --shots DIR      where received screenshots are written, as the name the
//                    client announced them by (default: not written)
//   --log-port N     also listen on 127.0.0.1:N (0: a free port) as the remote
//                    screenshot log, for the client's signature datagrams
//   --log-port-file FILE
//                    write the log port to FILE (before the --port-file)
//   --log-password TEXT
//                    the log password the signatures are unscrambled with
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
//
// Screenshots ('I' out, 'G' and 'H' back, 'O' to restart an upload):
//   screenshot DELAY NUMBER W H X Y RATE [key bad|KEY] [restart -|PIECE]
//                           a screenshot request: longest delay in seconds,
//                           then the request number, size, position in percent
//                           and sample rate. The key is made to pass the
//                           request key test with the third key number of the
//                           last hello; "key bad" makes one that fails it,
//                           "key KEY" sends KEY as it stands. With restart, once
//                           the upload of NUMBER is complete the peer asks once
//                           for it again from the start (-) or from PIECE, and
//                           takes the screenshot only when that has come too
//   expect-screenshot NUMBER [within MS]
//                           the upload of request NUMBER (the file the client
//                           announces as gv<NUMBER, six digits>.png) must be
//                           complete: every piece, the announced size and MD5
//                           digest; it is written to --shots DIR
//   expect-no-screenshot NUMBER within MS
//                           listens MS; any announcement of NUMBER is a fault
//   expect-signature [within MS]
//                           a signature datagram that reads with the log
//                           password must come to the log port, or have come
//                           and not been expected yet
//
// Console-variable rules ('K'). The peer keeps its own picture of what the
// client holds: the rules it took (numbered from 1; duplicates and refused
// specifications are not taken), whether it still collects them, and
// whether a value request has told it to report the values of broken rules.
// A change of server, which the client shows by introducing itself again
// with its identity report, empties that picture as it empties the client.
//   rule NAME in|out|include|exclude FIRST [SECOND]
//                           one rule; in and out take one or two bounds,
//                           include and exclude the rest of the line as their
//                           text (one pair of surrounding quotes removed)
//   rule-spec TEXT          'K' with TEXT as it stands: bad specifications, or
//                           a number alone, which is an announcement
//   rule-count [N]          announce N rules (default: as many as the client
//                           holds). While the client collects, a count no
//                           larger than the number it holds completes the
//                           exchange and a larger one makes it count its
//                           progress from 0 again; while it checks, any count
//                           but the number it holds makes it collect again
//   rule-exchange [within MS]
//                           completes the exchange: waits until the client's
//                           progress reports ('B', 'C') say it took every rule
//                           sent since its count last started from 0, then
//                           announces how many it holds; from then on it checks
//                           them. A client that already checks them is told
//                           the count again, which changes nothing
//   expect-violation NAME [VALUE] [within MS]
//                           a violation report (an 'L' value line that no
//                           request asked for) for NAME, with exactly VALUE
//                           when given, must come, or have come since the
//                           client came to its server and not been expected yet
//   expect-no-violation NAME within MS
//                           listens MS; a violation report for NAME is a fault
//   await-new-server [within MS]
//                           the client must introduce itself again (a change of
//                           server) after the peer's last 'K' payload
// MS defaults to --answer-wait. A violation report is a fault unless a value
// request ('B', 'B') has been answered since the client came to its server,
// the client checks its rules (the exchange is complete), one of its rules
// names the variable, and the value breaks such a rule as the peer reads it.
// A progress report that comes more than 2 s after the announcement that
// completed the exchange is a fault too: the client did not take it.
//
// Client frames are read in both framings at any time. Upload pieces are
// shown by letter, number and size; a received screenshot as its file.
//
// Exit codes: 0 the exchange completed (the game spoke, every join,
// acknowledgement, answer, progress and violation report awaited arrived,
// no frame was bad, nothing unasked came back, no plain frame other than a
// join followed the switch, no rule fault); 1 it did not; 2 bad arguments,
// script or socket. Everything stays on 127.0.0.1: a game address elsewhere
// is refused, frames from elsewhere are never read.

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

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/shared.h"
#include "peer_codec.h"

using gvpeer::Bytes;

namespace {

enum {
    SCRIPT_LINE_MAX = 4000,
    SHOT_NAME_MAX = 64,
    VALUE_NAME_MAX = 255,
    PROGRESS_GRACE_MS = 2000,   // a report already on its way when the exchange completed
};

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
    std::string value;
    gvpeer::CvarListKind list = gvpeer::CVAR_MATCHES;
};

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
    int rulePayloads = 0;        // 'K' payloads sent
    int progressReports = 0;
    int exchangesCompleted = 0;
    int violationReports = 0;
    int ruleFaults = 0;          // reports the client's rules do not allow for
    int shotsRequested = 0;
    int shotsReceived = 0;
    int uploadHeaders = 0, uploadPieces = 0;
    int uploadFaults = 0;        // pieces of no announced letter, uploads that do not add up
    int shotFaults = 0;          // a screenshot that came although its key fails the test
    int signatures = 0, badSignatures = 0;
    std::vector<std::pair<std::string, int>> kinds; // client payload kinds, first seen first
};

struct ViolationReport {
    std::string name, value;
    bool expected = false;       // an expectation took it, or it is of a server left behind
};

// The client's rules as the peer understands them.
struct RuleModel {
    std::vector<gvpeer::RuleSpec> held;
    bool collecting = true;      // RuleSync 0 or more: progress reports, no checks
    int taken = 0;               // rules added since the client's count last started from 0
    int progress = -1;           // the highest progress report since then
    long long completedAt = 0;   // when the announcement that completed the exchange went out
    bool reportFlag = false;     // a value request was answered since the client came to its server
    int introductions = 0;       // identity reports of a change of server
    int introductionsAtLastRule = 0;
    int introductionsAwaited = 0;
    std::vector<ViolationReport> violations;
    // What an expect-violation waits for.
    std::string wantName, wantValue;
    bool wantHasValue = false;
};

// One screenshot request and what became of it.
struct ShotRequest {
    int number = 0;
    std::string name;            // the file name the client announces it by
    bool refusable = false;      // its key fails the test: it must never come
    std::string restart;         // "", "-" or a piece number
    bool restartSent = false;
    int headersAtRestart = 0;
    size_t arrivalsAtRestart = 0;
    bool received = false;
    bool faulted = false;        // reported as a fault already
};

struct Peer {
    int sock = -1;
    int logSock = -1;
    std::string logPassword;
    std::string shotsDir;
    int32_t helloKey3 = 0;       // the third key number of the last hello
    gvpeer::UploadAssembler uploads;
    std::vector<ShotRequest> shots;
    int wantShot = -1;           // what expect-screenshot waits for
    int signaturesExpected = 0;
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
    RuleModel rules;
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

std::string framingOf(const gvpeer::Frame& frame)
{
    char text[48];
    if (frame.scrambled)
        snprintf(text, sizeof text, "scrambled");
    else
        snprintf(text, sizeof text, "plain [tag %08X]", frame.tag);
    return text;
}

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

void ruleFault(Peer* peer, const std::string& why)
{
    ++peer->stats.ruleFaults;
    printf("peer: FAULT: %s\n", why.c_str());
}

// The identity report of a change of server: the client has emptied its
// rules, counts its progress from 0 and reports no values until asked.
void introduced(Peer* peer)
{
    RuleModel& m = peer->rules;
    size_t held = m.held.size();
    m.held.clear();
    m.collecting = true;
    m.taken = 0;
    m.progress = -1;
    m.completedAt = 0;
    m.reportFlag = false;
    ++m.introductions;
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
        if (taken > m.progress) m.progress = taken;
        return;
    }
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
    for (const gvpeer::RuleSpec& r : m.held) {
        if (!sameNoCase(r.name, name)) continue;
        if (named.empty()) named = gvpeer::ruleText(r);
        if (broken.empty() && gvpeer::ruleBroken(r, value)) broken = gvpeer::ruleText(r);
    }
    printf("client: %s violation (L) %s = \"%s\"%s%s\n", framing.c_str(), shown(name).c_str(), shown(value).c_str(),
           broken.empty() ? "" : ": breaks ", broken.c_str());
    if (!m.reportFlag)
        ruleFault(peer, "a value report, but no value request has asked for them since the client came to its server");
    else if (named.empty())
        ruleFault(peer, "a value report for a variable that none of the client's rules names");
    else if (m.collecting)
        ruleFault(peer, "a violation report while the client still collects its rules: it checks none then");
    else if (broken.empty())
        ruleFault(peer, "reported as broken, but the value keeps " + named);
    ViolationReport v;
    v.name = name;
    v.value = value;
    m.violations.push_back(v);
}

void send(Peer* peer, const Bytes& payload);

std::string shotName(int number)
{
    char name[SHOT_NAME_MAX];
    snprintf(name, sizeof name, "gv%06d.png", number);
    return name;
}

// Writes a received screenshot into --shots DIR; the name is the peer's own
// (made from the request number), never a path the client sent.
std::string writeShot(const Peer* peer, const ShotRequest& shot, const Bytes& file)
{
    if (peer->shotsDir.empty()) return "(not written: no --shots folder)";
    std::string path = peer->shotsDir + "/" + shot.name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return "(cannot write " + path + ")";
    bool good = fwrite(file.data(), 1, file.size(), f) == file.size();
    good = fclose(f) == 0 && good;
    return good ? path : "(writing " + path + " failed)";
}

// After every announcement and piece: which requested screenshots are
// complete now, which uploads are to be asked for again.
void followShots(Peer* peer)
{
    for (ShotRequest& shot : peer->shots) {
        if (shot.received || shot.faulted) continue;
        const gvpeer::UploadAssembler::Upload* upload = nullptr;
        for (const auto& u : peer->uploads.uploads())
            if (u.header.name == shot.name) upload = &u;
        if (!upload) continue;
        if (shot.refusable) {
            shot.faulted = true;
            ++peer->stats.shotFaults;
            printf("peer: FAULT: the client announced %s, but the key of that request fails the test\n",
                   shot.name.c_str());
            continue;
        }
        Bytes file;
        std::string error;
        if (!peer->uploads.complete(upload->header.letter, &file, &error)) continue;
        const char letter = upload->header.letter;
        if (!shot.restart.empty() && !shot.restartSent) {
            shot.restartSent = true;
            shot.headersAtRestart = upload->headers;
            shot.arrivalsAtRestart = upload->pieceOrder.size();
            printf("peer: %s is complete (%zu bytes); asking for it again from %s%s\n", shot.name.c_str(),
                   file.size(), shot.restart == "-" ? "the start" : "piece ", shot.restart == "-" ? "" : shot.restart.c_str());
            send(peer, gvpeer::restartPayload(letter, shot.restart == "-" ? -1 : atoi(shot.restart.c_str())));
            continue;
        }
        if (shot.restartSent) {
            if (shot.restart == "-") {
                // A restart from the start announces the file again, which
                // empties the assembly: complete now means every piece came again.
                if (upload->headers <= shot.headersAtRestart) continue;
            } else {
                const size_t first = static_cast<size_t>(atoi(shot.restart.c_str()));
                const size_t count = upload->pieces.size();
                std::vector<bool> again(count, false);
                for (size_t i = shot.arrivalsAtRestart; i < upload->pieceOrder.size(); ++i) {
                    const size_t n = static_cast<size_t>(upload->pieceOrder[i]);
                    if (n < count) again[n] = true;
                }
                bool all = true;
                for (size_t n = first; n < count; ++n) all = all && again[n];
                if (!all) continue;
                if (upload->headers != shot.headersAtRestart) {
                    ++peer->stats.uploadFaults;
                    printf("peer: FAULT: %s was announced again after a restart from piece %zu\n", shot.name.c_str(), first);
                }
            }
        }
        shot.received = true;
        ++peer->stats.shotsReceived;
        const std::string where = writeShot(peer, shot, file);
        printf("peer: screenshot %d received: %s, %zu bytes, MD5 %s, letter %c, %d announcement(s), %zu piece(s) read\n",
               shot.number, where.c_str(), file.size(), upload->header.digest.c_str(), letter, upload->headers,
               upload->pieceOrder.size());
    }
}

// 'G' and 'H': true when the payload was one of them.
bool takeUpload(Peer* peer, const char* framing, const Bytes& payload)
{
    gvpeer::UploadHeader header;
    gvpeer::UploadPiece piece;
    if (gvpeer::readUploadHeader(payload, &header)) {
        ++peer->stats.uploadHeaders;
        printf("client: %s upload announced (G): letter %c, %s, %lu bytes, MD5 %s\n", framing, header.letter,
               shown(header.name).c_str(), header.size, header.digest.c_str());
    } else if (gvpeer::readUploadPiece(payload, &piece)) {
        ++peer->stats.uploadPieces;
        printf("client: %s upload piece (H): letter %c, piece %d, %zu bytes\n", framing, piece.letter, piece.number,
               piece.data.size());
    } else {
        return false;
    }
    if (!peer->uploads.take(payload)) {
        ++peer->stats.uploadFaults;
        printf("peer: FAULT: a piece of letter %c, which no announcement opened\n", piece.letter);
    }
    followShots(peer);
    return true;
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

typedef bool (*Condition)(const Peer* peer);

bool expectationMet(const Peer* peer)
{
    return peer->expect.met;
}

bool gameKnown(const Peer* peer)
{
    return peer->haveGame;
}

// One datagram on the log port: a signature, read with the log password.
void takeLogDatagram(Peer* peer)
{
    static uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(peer->logSock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 || !isLoopback(from)) return;
    gvpeer::Signature sig;
    if (gvpeer::readSignature(Bytes(buffer, buffer + n), peer->logPassword, &sig)) {
        ++peer->stats.signatures;
        printf("peer: log signature of %zd bytes from %s: %s\n", n, shown(sig.user).c_str(), shown(sig.line).c_str());
    } else {
        ++peer->stats.badSignatures;
        printf("peer: FAULT: a log datagram of %zd bytes that does not read as a signature with the log password\n", n);
    }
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
        pollfd p[2] = {{peer->sock, POLLIN, 0}, {peer->logSock, POLLIN, 0}};
        if (poll(p, peer->logSock >= 0 ? 2 : 1, static_cast<int>(left)) <= 0) continue;
        if (peer->logSock >= 0 && (p[1].revents & POLLIN)) takeLogDatagram(peer);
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

enum StepKind {
    STEP_JOIN,
    STEP_HELLO,
    STEP_REQUEST,
    STEP_SEND,
    STEP_FRAMING,
    STEP_WAIT,
    STEP_RULE,              // rule and rule-spec: the specification in `argument`
    STEP_RULE_COUNT,
    STEP_RULE_EXCHANGE,
    STEP_EXPECT_VIOLATION,
    STEP_EXPECT_NO_VIOLATION,
    STEP_AWAIT_SERVER,
    STEP_SCREENSHOT,
    STEP_EXPECT_SHOT,
    STEP_EXPECT_NO_SHOT,
    STEP_EXPECT_SIGNATURE,
};

struct Step {
    std::string text;
    StepKind kind = STEP_SEND;
    Bytes payload;
    gvpeer::Hello hello;
    char letter = 0;
    std::string argument;
    Framing framing = FRAMING_AUTO;
    int ms = -1;            // -1: the answer wait
    // rule: the fields, the index being the client's next rule number
    std::string ruleName, keyword, first, second;
    int32_t count = -1;     // rule-count: -1 as many as the client holds
    std::string name, value; // expect-violation
    bool hasValue = false;
    // screenshot: the request number, the other fields as written, the key
    // ("" made to pass, "bad" made to fail, else sent as it stands), the restart
    int32_t shot = 0;
    std::string shotDelay, shotFields, shotKey, shotRestart;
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

// "within MS" at the end of a line's words: taken off, into *ms.
bool takeWithin(std::vector<std::string>* w, int* ms, std::string* why)
{
    if (w->size() < 2 || (*w)[w->size() - 2] != "within") return true;
    int32_t v = 0;
    if (!number(w->back(), &v)) {
        *why = "within wants milliseconds";
        return false;
    }
    *ms = v;
    w->resize(w->size() - 2);
    return true;
}

// Where the k-th word of a line (from 0) ends.
size_t wordEnd(const std::string& line, size_t k)
{
    size_t i = 0;
    for (size_t n = 0;; ++n) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (n == k || i >= line.size()) return i;
    }
}

std::string unquoted(const std::string& text)
{
    if (text.size() >= 2 && text[0] == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// The words about console-variable rules.
bool parseRuleLine(std::vector<std::string> w, const std::string& line, Step* step, std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    const bool timed = word == "rule-exchange" || word == "expect-violation" || word == "expect-no-violation" ||
                       word == "await-new-server";
    if (!timed && step->ms >= 0) {
        *why = word + " takes no time";
        return false;
    }
    if (word == "rule") {
        if (w.size() < 4) {
            *why = "rule wants NAME in|out|include|exclude FIRST [SECOND]";
            return false;
        }
        std::string keyword = w[2];
        for (char& c : keyword)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        step->kind = STEP_RULE;
        step->ruleName = w[1];
        step->keyword = w[2];
        if (keyword == "include" || keyword == "exclude") {
            // The text is the rest of the line; a quote cannot travel in it.
            step->first = unquoted(restOf(line, wordEnd(line, 2)));
            while (!step->first.empty() && (step->first.back() == ' ' || step->first.back() == '\t'))
                step->first.pop_back();
            if (step->first.find('"') != std::string::npos) {
                *why = "a rule text cannot hold a double quote";
                return false;
            }
        } else if (keyword == "in" || keyword == "out") {
            if (w.size() > 5) {
                *why = "in and out take one or two bounds";
                return false;
            }
            step->first = w[3];
            if (w.size() == 5) step->second = w[4];
        } else {
            *why = "the keyword is in, out, include or exclude (rule-spec sends any other)";
            return false;
        }
    } else if (word == "rule-spec") {
        step->kind = STEP_RULE;
        step->argument = restOf(line, wordEnd(line, 0));
        if (step->argument.empty()) {
            *why = "rule-spec wants a specification";
            return false;
        }
    } else if (word == "rule-count") {
        step->kind = STEP_RULE_COUNT;
        if (w.size() > 2 || (w.size() == 2 && !number(w[1], &step->count))) {
            *why = "rule-count takes one count at most";
            return false;
        }
    } else if (word == "rule-exchange" || word == "await-new-server") {
        step->kind = word == "rule-exchange" ? STEP_RULE_EXCHANGE : STEP_AWAIT_SERVER;
        if (w.size() != 1) {
            *why = word + " takes nothing but within MS";
            return false;
        }
    } else if (word == "expect-violation") {
        step->kind = STEP_EXPECT_VIOLATION;
        if (w.size() < 2) {
            *why = "expect-violation wants NAME [VALUE] [within MS]";
            return false;
        }
        step->name = w[1];
        for (size_t i = 2; i < w.size(); ++i) step->value += (i > 2 ? " " : "") + w[i];
        step->value = unquoted(step->value);
        step->hasValue = w.size() > 2;
    } else if (word == "expect-no-violation") {
        step->kind = STEP_EXPECT_NO_VIOLATION;
        if (w.size() != 2 || step->ms < 0) {
            *why = "expect-no-violation wants NAME within MS";
            return false;
        }
        step->name = w[1];
    } else {
        *why = "unknown word";
        return false;
    }
    return true;
}

// One script line; false with `why` filled for a line the peer cannot run.
// A request field as the client reads it: digits, a minus sign allowed
// (the client skips it; a position below 0 is drawn at random).
bool requestField(const std::string& text)
{
    if (text.empty() || text.size() > 10) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) return false;
    return true;
}

// The words about screenshots.
bool parseShotLine(std::vector<std::string> w, Step* step, std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    if (word == "screenshot") {
        if (step->ms >= 0) {
            *why = "screenshot takes no time";
            return false;
        }
        if (w.size() < 8) {
            *why = "screenshot wants DELAY NUMBER W H X Y RATE [key bad|KEY] [restart -|PIECE]";
            return false;
        }
        if (!requestField(w[1]) || !number(w[2], &step->shot)) {
            *why = "the delay and the request number are decimal numbers";
            return false;
        }
        step->shotDelay = w[1];
        for (size_t i = 3; i < 8; ++i) {
            if (!requestField(w[i])) {
                *why = "size, position and sample rate are decimal numbers";
                return false;
            }
            step->shotFields += (i > 3 ? " " : "") + w[i];
        }
        for (size_t i = 8; i < w.size(); i += 2) {
            int32_t piece = 0;
            if (i + 1 < w.size() && w[i] == "key" && (w[i + 1] == "bad" || requestField(w[i + 1]))) {
                step->shotKey = w[i + 1];
            } else if (i + 1 < w.size() && w[i] == "restart" && (w[i + 1] == "-" || number(w[i + 1], &piece))) {
                step->shotRestart = w[i + 1];
            } else {
                *why = "after the sample rate come key bad|KEY and restart -|PIECE";
                return false;
            }
        }
        step->kind = STEP_SCREENSHOT;
    } else if (word == "expect-signature") {
        if (w.size() != 1) {
            *why = "expect-signature takes nothing but within MS";
            return false;
        }
        step->kind = STEP_EXPECT_SIGNATURE;
    } else {
        if (w.size() != 2 || !number(w[1], &step->shot)) {
            *why = word + " wants a request number";
            return false;
        }
        step->kind = word == "expect-screenshot" ? STEP_EXPECT_SHOT : STEP_EXPECT_NO_SHOT;
        if (step->kind == STEP_EXPECT_NO_SHOT && step->ms < 0) {
            *why = "expect-no-screenshot wants within MS";
            return false;
        }
    }
    return true;
}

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
    } else if (word == "screenshot" || word == "expect-screenshot" || word == "expect-no-screenshot" ||
               word == "expect-signature") {
        return parseShotLine(w, step, why);
    } else if (word.compare(0, 4, "rule") == 0 || word.compare(0, 7, "expect-") == 0 ||
               word == "await-new-server") {
        return parseRuleLine(w, line, step, why);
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

// --- rules -------------------------------------------------------------------------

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
        m.collecting = true;
        m.taken = 0;
        m.progress = -1;
        printf("peer: %d announced, the client checks %zu: it collects again, counting from 0\n", n, held);
        return;
    }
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
    send(peer, gvpeer::ruleSpecPayload(spec));
    ++peer->stats.rulePayloads;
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
    for (const gvpeer::RuleSpec& h : m.held)
        if (gvpeer::sameRule(h, r)) {
            printf("peer: the client holds %s already\n", gvpeer::ruleText(r).c_str());
            return;
        }
    m.held.push_back(r);
    if (m.collecting) ++m.taken;
    printf("peer: the client takes rule %zu: %s\n", m.held.size(), gvpeer::ruleText(r).c_str());
}

void announce(Peer* peer, int32_t n)
{
    sendRuleSpec(peer, std::to_string(n));
}

bool progressReached(const Peer* peer)
{
    return peer->rules.progress >= peer->rules.taken;
}

bool newServer(const Peer* peer)
{
    const RuleModel& m = peer->rules;
    return m.introductions > std::max(m.introductionsAtLastRule, m.introductionsAwaited);
}

// The first report not expected yet that the expectation takes; -1 none.
int wantedViolation(const Peer* peer)
{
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

int waitOf(const Peer* peer, const Step& step)
{
    return step.ms >= 0 ? step.ms : peer->answerWaitMs;
}

void runRuleStep(Peer* peer, const Step& step)
{
    RuleModel& m = peer->rules;
    switch (step.kind) {
    case STEP_RULE:
        if (step.argument.empty()) {
            Bytes p = gvpeer::rulePayload(static_cast<int>(m.held.size()) + 1, step.ruleName, step.keyword, step.first,
                                          step.second);
            sendRuleSpec(peer, gvpeer::textOf(p, 1));
        } else {
            sendRuleSpec(peer, step.argument);
        }
        break;
    case STEP_RULE_COUNT:
        announce(peer, step.count >= 0 ? step.count : static_cast<int32_t>(m.held.size()));
        break;
    case STEP_RULE_EXCHANGE: {
        if (m.collecting && m.taken > 0 && !progressReached(peer)) {
            readUntil(peer, nowMs() + waitOf(peer, step), progressReached);
            if (!progressReached(peer)) {
                ++peer->stats.missing;
                printf("peer: MISSING: the client's progress reports did not reach %d (the last said %d)\n", m.taken,
                       m.progress);
                break;
            }
        }
        if (m.collecting) printf("peer: the client took %d rule(s) in this exchange\n", m.taken);
        announce(peer, static_cast<int32_t>(m.held.size()));
        break;
    }
    case STEP_EXPECT_VIOLATION: {
        m.wantName = step.name;
        m.wantValue = step.value;
        m.wantHasValue = step.hasValue;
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
        readUntil(peer, nowMs() + waitOf(peer, step), nullptr);
        int came = 0;
        for (size_t i = before; i < m.violations.size(); ++i)
            if (sameNoCase(m.violations[i].name, step.name)) {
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

// A key that passes the request key test with the hello's third number
// (or, bad, one that fails it).
uint32_t requestKey(int32_t helloKey3, int number, bool bad)
{
    uint32_t combined = ((gv_shared::kRequestKeyTag << 24) | ((static_cast<uint32_t>(number) * 2654435761u) & 0xFFFFFFu)) *
                        gv_shared::kRequestKeyInverse;
    if (bad)
        for (int i = 0; i < 64 && gv_shared::requestKeyAccepted(combined); ++i) combined += 0x01000193u;
    return combined ^ static_cast<uint32_t>(helloKey3);
}

ShotRequest* findShot(Peer* peer, int number)
{
    for (ShotRequest& s : peer->shots)
        if (s.number == number) return &s;
    return nullptr;
}

bool shotCame(const Peer* peer)
{
    for (const ShotRequest& s : peer->shots)
        if (s.number == peer->wantShot && s.received) return true;
    return false;
}

bool signatureCame(const Peer* peer)
{
    return peer->stats.signatures > peer->signaturesExpected;
}

void runShotStep(Peer* peer, const Step& step)
{
    switch (step.kind) {
    case STEP_SCREENSHOT: {
        std::string key = step.shotKey;
        if (key.empty() || key == "bad") {
            char text[16];
            snprintf(text, sizeof text, "%u", requestKey(peer->helloKey3, step.shot, key == "bad"));
            key = text;
        }
        const uint32_t combined = static_cast<uint32_t>(strtoul(key.c_str(), nullptr, 10)) ^
                                  static_cast<uint32_t>(peer->helloKey3);
        ShotRequest shot;
        shot.number = step.shot;
        shot.name = shotName(step.shot);
        shot.refusable = !gv_shared::requestKeyAccepted(combined);
        shot.restart = step.shotRestart;
        ShotRequest* old = findShot(peer, step.shot);
        if (old) *old = shot;
        else peer->shots.push_back(shot);
        ++peer->stats.shotsRequested;
        printf("peer: screenshot request %d with key %s, which %s the test\n", step.shot, key.c_str(),
               shot.refusable ? "fails" : "passes");
        send(peer, gvpeer::bytesOf("I" + step.shotDelay + " " + key + " " + std::to_string(step.shot) + " " +
                                   step.shotFields));
        break;
    }
    case STEP_EXPECT_SHOT: {
        peer->wantShot = step.shot;
        readUntil(peer, nowMs() + waitOf(peer, step), shotCame);
        if (!shotCame(peer)) {
            ++peer->stats.missing;
            const ShotRequest* shot = findShot(peer, step.shot);
            std::string state = "never requested";
            if (shot) {
                state = "not announced";
                for (const auto& u : peer->uploads.uploads()) {
                    if (u.header.name != shot->name) continue;
                    Bytes file;
                    std::string error;
                    state = peer->uploads.complete(u.header.letter, &file, &error)
                                ? (shot->restartSent ? "the restart was not answered in full" : "complete")
                                : error;
                }
            }
            printf("peer: MISSING: screenshot %d did not come complete: %s\n", step.shot, state.c_str());
        }
        break;
    }
    case STEP_EXPECT_NO_SHOT: {
        const int faults = peer->stats.shotFaults;
        readUntil(peer, nowMs() + waitOf(peer, step), nullptr);
        bool announced = false;
        for (const auto& u : peer->uploads.uploads()) announced = announced || u.header.name == shotName(step.shot);
        if (announced && peer->stats.shotFaults == faults) {
            ++peer->stats.shotFaults;
            printf("peer: FAULT: screenshot %d was announced where none is due\n", step.shot);
        } else if (!announced) {
            printf("peer: no screenshot %d in %d ms, as due\n", step.shot, waitOf(peer, step));
        }
        break;
    }
    case STEP_EXPECT_SIGNATURE:
        if (peer->logSock < 0) {
            ++peer->stats.missing;
            printf("peer: MISSING: no log port to receive a signature on (--log-port)\n");
            break;
        }
        readUntil(peer, nowMs() + waitOf(peer, step), signatureCame);
        if (signatureCame(peer)) {
            ++peer->signaturesExpected;
            printf("peer: signature received as expected\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no signature came to the log port\n");
        }
        break;
    default:
        break;
    }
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
        peer->helloKey3 = step.hello.keys[2];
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
    case STEP_SCREENSHOT:
    case STEP_EXPECT_SHOT:
    case STEP_EXPECT_NO_SHOT:
    case STEP_EXPECT_SIGNATURE:
        runShotStep(peer, step);
        break;
    default:
        runRuleStep(peer, step);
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
    printf("peer:   rules          %d payload(s) sent, %d progress report(s), %d exchange(s) completed, %d violation "
           "report(s), %d rule fault(s)\n",
           s.rulePayloads, s.progressReports, s.exchangesCompleted, s.violationReports, s.ruleFaults);
    if (s.shotsRequested || s.uploadHeaders || s.uploadPieces || s.signatures || s.badSignatures)
        printf("peer:   screenshots    %d requested, %d received, %d announcement(s), %d piece(s), %d upload fault(s), "
               "%d key fault(s), %d signature(s), %d bad signature(s)\n",
               s.shotsRequested, s.shotsReceived, s.uploadHeaders, s.uploadPieces, s.uploadFaults, s.shotFaults,
               s.signatures, s.badSignatures);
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
    const char* shotsDir = nullptr;
    const char* logPortFile = nullptr;
    const char* logPassword = nullptr;
    int32_t logPort = -1;
    struct NumberOption {
        const char* name;
        int32_t* value;
    };
    const NumberOption numbers[] = {
        {"--port", &port}, {"--timeout", &timeoutMs}, {"--quiet", &quietMs}, {"--answer-wait", &answerWaitMs},
        {"--log-port", &logPort}};
    struct TextOption {
        const char* name;
        const char** value;
    };
    const TextOption texts[] = {
        {"--port-file", &portFile}, {"--game", &gameText}, {"--script", &scriptPath}, {"--key-line", &keyLine},
        {"--shots", &shotsDir}, {"--log-port-file", &logPortFile}, {"--log-password", &logPassword}};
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
                            "              [--timeout MS] [--answer-wait MS] [--quiet MS] [--key-line TEXT]\n"
                            "              [--shots DIR] [--log-port N] [--log-port-file FILE] [--log-password TEXT]\n");
            return 2;
        }
        ++i;
    }
    if (port > 65535 || logPort > 65535 || timeoutMs <= 0 || answerWaitMs <= 0) {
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
    if (shotsDir) peer.shotsDir = shotsDir;
    if (logPassword) peer.logPassword = logPassword;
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
    if (logPort >= 0) {
        peer.logSock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in logLocal{};
        logLocal.sin_family = AF_INET;
        logLocal.sin_port = htons(static_cast<uint16_t>(logPort));
        logLocal.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t logLength = sizeof logLocal;
        if (peer.logSock < 0 || bind(peer.logSock, reinterpret_cast<sockaddr*>(&logLocal), sizeof logLocal) != 0 ||
            getsockname(peer.logSock, reinterpret_cast<sockaddr*>(&logLocal), &logLength) != 0) {
            fprintf(stderr, "gvpeer: cannot bind the log port 127.0.0.1:%d: %s\n", logPort, strerror(errno));
            return 2;
        }
        logPort = ntohs(logLocal.sin_port);
        printf("peer: the screenshot log listens on 127.0.0.1:%d\n", logPort);
        if (logPortFile && !writePortFile(logPortFile, logPort)) {
            fprintf(stderr, "gvpeer: cannot write the log port file %s\n", logPortFile);
            return 2;
        }
    }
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
    if (s.uploadFaults || s.shotFaults || s.badSignatures) because("faults in the screenshots");
    if (s.unexpected || s.plainAfterSwitch || s.joinFaults || s.ackFaults || s.identityFaults || s.ruleFaults)
        because("faults in what the client sent");
    printSummary(&peer, why.empty(), why);
    close(peer.sock);
    if (peer.logSock >= 0) close(peer.logSock);
    return why.empty() ? 0 : 1;
}

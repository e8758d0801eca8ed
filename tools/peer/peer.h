// peer.h -- the gvpeer program's shared record and what its files call
//
// One Peer record holds the whole session: the socket and the game, the
// keys, what the peer waits for, the counts of the summary, and one record
// per role of the server side. Each role is a file of its own that reads the
// client payloads of its kind and runs the script words of its kind:
// rules_role.cpp (console-variable rules) and screenshot_role.cpp (requests,
// uploads, restarts, the log datagram) and master_role.cpp (a master
// server on a port of its own: requests, master text, files, the test
// packet) and module_role.cpp (module updates: the client's module
// requests and failure reports, containers sent in pieces, piece requests
// answered, agent operations). The codec (peer_codec.h)
// stays the library the unit tests share; nothing here is for them.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "peer_codec.h"

namespace gvpeer_tool {

using gvpeer::Bytes;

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

struct Expectation {
    bool waiting = false;
    bool met = false;
    Answer answer;
};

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
    int masterRequests = 0;
    int badMasterRequests = 0;   // datagrams on the master port that are no request, or reuse a key
    int masterTexts = 0, masterFiles = 0, masterBlocks = 0, masterTests = 0; // answers sent
    int lateAnswers = 0;         // sent after the client's answer window closed
    int moduleRequests = 0;      // 'E' and 'F'
    int failureReports = 0;      // 'P'
    int moduleFaults = 0;        // module requests where none may come
    int containersSent = 0, piecesSent = 0;
    int pieceRequests = 0;       // 'O' asking for a piece again ("nothing pending" included)
    int resends = 0;             // piece requests answered by sending again from the piece
    int agentOps = 0;            // 'N' payloads sent
    std::vector<std::pair<std::string, int>> kinds; // client payload kinds, first seen first
};

struct ViolationReport {
    std::string name, value;
    bool expected = false;       // an expectation took it, or it is of a server left behind
};

// The rules role: the client's rules as the peer understands them.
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

// The screenshot role: requests, the uploads that answer them, the remote
// screenshot log.
struct ScreenshotModel {
    int logSock = -1;            // the log port; -1 without --log-port
    std::string logPassword;
    std::string shotsDir;
    gvpeer::UploadAssembler uploads;
    std::vector<ShotRequest> requests;
    int wanted = -1;             // what expect-screenshot waits for
    int signaturesExpected = 0;
};

// The master role: a master server on a port of its own. It answers the
// last request that came, at the address it came from, with that request's
// key (each request carries its own); the game relays the answers to the
// client as packets.
struct MasterModel {
    int sock = -1;               // the master port; -1 without --master-port
    bool haveClient = false;     // a request has come
    sockaddr_in client{};        // where the last one came from
    std::string key;             // its MasterKey
    std::vector<std::string> keysSeen; // of every request so far, none twice
    long long requestAt = 0;     // when it came
    int requestsBefore = 0;      // expect-master-request: the requests before it began
    int requestsWanted = 1;      // and how many must come after
    uint32_t nextTransferId = 1;
};

// The module role: what the client asked for and reported, and the one
// container being served. Requests and reports are kept with whether an
// expectation took them, so a line can take one that came before it.
struct SeenModuleRequest {
    gvpeer::ModuleRequest request;
    bool expected = false;
};
struct SeenReport {
    std::string message;
    bool expected = false;
};
struct SeenPieceRequest {
    gvpeer::PieceRequest request;
    bool expected = false;
};
struct ModuleModel {
    std::vector<SeenModuleRequest> requests;
    size_t requestsFrom = 0;     // the first since the last hello
    std::vector<SeenReport> reports;
    std::vector<SeenPieceRequest> pieceRequests;
    size_t pieceRequestsFrom = 0; // the first since the last container line
    std::string name;            // the container being served; empty: none
    Bytes container;
    char role = 0;               // its name's second character, upper case
    int resends = 0;
    // What an expectation waits for.
    gvpeer::ModuleRequest wantRequest;
    std::string wantReport;
    gvpeer::PieceRequest wantPiece;
};

struct Peer {
    int sock = -1;
    int32_t helloKey3 = 0;       // the third key number of the last hello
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
    // pace: bulk sends rest paceMs after every paceBlocks datagrams (0: never)
    int paceBlocks = 0;
    int paceMs = 0;
    long long bulkSent = 0;
    long long deadline = 0;
    Expectation expect;
    RuleModel rules;
    ScreenshotModel screenshots;
    MasterModel masters;
    ModuleModel modules;
    Stats stats;
};

// --- the script (script.cpp) ----------------------------------------------------------

enum StepKind {
    STEP_JOIN,
    STEP_HELLO,
    STEP_REQUEST,
    STEP_SEND,
    STEP_FRAMING,
    STEP_PACE,              // pace: the two values in count and ms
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
    STEP_EXPECT_MASTER_REQUEST,
    STEP_MASTER_TEXT,
    STEP_MASTER_FILE,
    STEP_MASTER_TEST,
    STEP_UPDATE_HELLO,
    STEP_EXPECT_MODULE_REQUEST,
    STEP_EXPECT_NO_MODULE_REQUEST,
    STEP_CONTAINER,
    STEP_EXPECT_PIECE_REQUEST,
    STEP_EXPECT_FAILURE_REPORT,
    STEP_AGENT_OP,
    STEP_SPOOF,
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
    int32_t count = -1;     // rule-count: -1 as many as the client holds;
                            // expect-master-request: how many
    std::string name, value; // expect-violation
    bool hasValue = false;
    // screenshot: the request number, the other fields as written, the key
    // ("" made to pass, "bad" made to fail, else sent as it stands), the restart
    int32_t shot = 0;
    std::string shotDelay, shotFields, shotKey, shotRestart;
    // master-text and master-file: the file's bytes, read with the script;
    // master-file: the name the client is to write, how the blocks go
    std::string fileName;
    Bytes fileData;              // master-file: as sent, compressed or not
    uint32_t plainSize = 0;
    bool compressed = false;
    bool badDigest = false;
    std::vector<uint32_t> order; // block numbers as sent; empty: 0, 1, 2 ...
    int32_t duplicate = -1;      // a block sent twice
    uint32_t transferId = 0;     // 0: the role's next
    // container: NAME and FILE in fileName and fileData, bad-digest, and
    // the piece left out or sent after the next one (-1: none)
    int32_t lose = -1, swap = -1;
    // expect-module-request: the kind in letter, the versions; expect-piece-
    // request: the role in letter, the piece; expect-failure-report: the
    // message in argument
    int32_t required = 0, current = 0, piece = 0;
    // spoof: from the master port (else through the game server's relay),
    // the packet as it goes out but for its framing, which `framing` gives
    // (FRAMING_AUTO: the packet is sent as it stands)
    bool fromMaster = false;
};

// A version, key number or option value as the client reads numbers: digits
// only, at most 2147483647.
bool number(const std::string& text, int32_t* out);
// The whole script, read before anything is sent; false (the reasons on
// standard error) when a line cannot be run.
bool readScript(const char* path, std::vector<Step>* steps);

// --- the core (peer_core.cpp) ---------------------------------------------------------

typedef bool (*Condition)(const Peer* peer);

long long nowMs();
bool isLoopback(const sockaddr_in& a);
// Client text for one output line: what is not printable is shown as \xNN.
std::string shown(const std::string& text);
// Frames and sends one payload to the game, the framing as the peer's
// setting and the client's switch make it.
void sendPayload(Peer* peer, const Bytes& payload);
// Counts one datagram of a bulk send (a master file's blocks, a container's
// pieces) and rests as the last pace line asks.
void paceBulk(Peer* peer);
// Reads what the game sends until `until` (never past the deadline) or until
// `done` holds.
void readUntil(Peer* peer, long long until, Condition done);
bool gameKnown(const Peer* peer);
// A step's "within MS", or the answer wait.
int waitOf(const Peer* peer, const Step& step);
// Runs one script line, handing the words of a role to that role.
void runStep(Peer* peer, const Step& step);

// --- the rules role (rules_role.cpp) --------------------------------------------------

// The identity report of a change of server.
void introduced(Peer* peer);
// 'B', 'C': a progress report while the client collects rules.
void takeProgress(Peer* peer, int taken);
// An 'L' value line that no request waits for: a rule the client found broken.
void takeViolation(Peer* peer, const std::string& framing, const std::string& name, const std::string& value);
void runRuleStep(Peer* peer, const Step& step);

// --- the screenshot role (screenshot_role.cpp) ----------------------------------------

// 'G' and 'H': true when the payload was one of them.
bool takeUpload(Peer* peer, const char* framing, const Bytes& payload);
// One datagram on the log port.
void takeLogDatagram(Peer* peer);
void runShotStep(Peer* peer, const Step& step);

// Sends a hello and reads with its key from now on; the caller says what
// is to come back.
void sendHello(Peer* peer, const Step& step);

// --- the master role (master_role.cpp) ------------------------------------------------

// Makes a master-file line's data as it goes out (compressed when asked)
// and checks its block numbers against it; false with `why` filled.
bool prepareMasterFile(Step* step, std::string* why);
// One datagram on the master port.
void takeMasterDatagram(Peer* peer);
void runMasterStep(Peer* peer, const Step& step);

// --- the module role (module_role.cpp) ------------------------------------------------

// 'E', 'F', 'P' and the piece requests among 'O': true when the payload was one.
bool takeModulePayload(Peer* peer, const char* framing, const Bytes& payload);
// A container line's file checked against its options; false with `why`.
bool prepareContainer(Step* step, std::string* why);
void runModuleStep(Peer* peer, const Step& step);

} // namespace gvpeer_tool

// peer_codec.h -- the server side's half of the packet protocol
//
// The reference peer talks to a client module the way the service does: it
// frames server payloads (plain or scrambled), reads client frames, derives
// the packet key, and builds and reads the payloads of both sides. It shares
// only the constants and formats of base/shared.h with the module, never its
// code, so whatever talks through it checks the module against a reading of
// the protocol of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace gvpeer {

typedef std::vector<uint8_t> Bytes;

// The bytes of a text, with its terminating zero unless told otherwise.
Bytes bytesOf(const std::string& text, bool withZero = true);
// The text of a payload from byte `from` up to its first zero or its end.
std::string textOf(const Bytes& payload, size_t from = 0);

// --- key and checksum ------------------------------------------------------------

uint32_t checksum(const uint8_t* data, size_t length);
// The packet key both sides derive from the hello's four key numbers.
std::string deriveKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4);

// --- identity --------------------------------------------------------------------

// The PlayerIdentity a client reports when the first line of its key file is
// `keyLine` (line ends, if any, are not part of it): the service knows the
// key it issued, so it can tell a genuine identity from a made-up one.
std::string playerIdentityOf(const std::string& keyLine);

// --- seeded digest ---------------------------------------------------------------

// The module's seeded digest as the server side reproduces it: OpenSSL's MD5
// with its four chaining words started at RFC 1321's values plus seed times
// gv_shared::kDigestMultiplier[j]; seed 0 is plain MD5. It owes nothing to
// the module's digest code, so tests hold the module's digests against it.
Bytes seededDigest(const void* data, size_t length, int32_t seed);          // the 16 bytes
std::string seededDigestHex(const void* data, size_t length, int32_t seed); // upper-case hex
std::string seededDigestHex(const std::string& text, int32_t seed);

// --- frames ------------------------------------------------------------------------

// "GV_P", the client tag least significant byte first, the payload.
Bytes plainFrame(uint32_t clientTag, const Bytes& payload);
// "GV_E", checksum and length most significant byte first, the payload
// combined with the key (an empty key leaves it as it is).
Bytes scrambledFrame(const std::string& key, const Bytes& payload);
// Damage a scrambled frame on purpose: another length field, or a checksum
// that no longer matches.
void setLengthField(Bytes* frame, uint16_t length);
void breakChecksum(Bytes* frame);

struct Frame {
    bool valid = false;
    bool scrambled = false;
    uint32_t tag = 0;           // plain frames
    uint32_t checksum = 0;      // scrambled frames, as carried
    Bytes payload;
    std::string error;          // why a frame is not valid
};
// Reads one frame as the module sends it (or as a server sends it: the
// framing is the same both ways). A scrambled frame is valid only when its
// length field matches and its checksum verifies with the key.
Frame readFrame(const Bytes& frame, const std::string& key);

// --- server payloads -----------------------------------------------------------------

Bytes messagePayload(const std::string& text);                       // 'A'
Bytes requestPayload(char letter, const std::string& argument = ""); // 'B'

struct Hello {
    char first = 'x';           // the first character of the hello's first token
    int32_t serverVersion = 1016;
    int32_t requiredClient = 1016;
    int32_t requiredAgent = 0;
    int32_t keys[4] = {1, 2, 3, 4};
    std::string guid;           // empty: the hello carries no guid
};
Bytes helloPayload(const Hello& hello);                              // 'C'
// 'O': "PNG", the upload letter, '-' (piece < 0: from the start) or the piece.
Bytes restartPayload(char letter, int piece);
// 'O' with any text, for bad restarts.
Bytes restartPayloadText(const std::string& text);
Bytes patternPayload(const std::vector<std::string>& entries);      // 'S'
// Argument of a memory query ('P', 'T', 'Y', 'd').
std::string memoryQueryArgument(uint64_t address, uint32_t length);

// --- module containers sent in pieces -----------------------------------------------------

// 'G': "G<size> <digest> <name>" and the zero; digest and name go as written.
Bytes updateAnnouncePayload(uint32_t size, const std::string& digestText, const std::string& name);
// 'H': piece k (two bytes, most significant first; only the low 16 bits of k
// travel), then the bytes as given, no zero.
Bytes updatePiecePayload(uint32_t k, const Bytes& bytes);

// 'O' from the client: "OUPD", the role letter, then the piece to send again
// from, or -1 when the client has no transfer pending.
struct PieceRequest {
    char role = 0;              // 'A', 'C', or '?' before any announcement
    int32_t piece = 0;          // -1: nothing pending
};
// False for anything else, a screenshot restart ("OPNG...") included.
bool readPieceRequest(const Bytes& payload, PieceRequest* out);

// --- module updates and the agent module ---------------------------------------------------

// 'N': the agent operation in decimal, then a blank and `rest` unless it is empty.
Bytes agentCommandPayload(int op, const std::string& rest = "");

// 'E' (agent) and 'F' (client) from the client: please send the container.
struct ModuleRequest {
    char kind = 0;              // 'E' or 'F'
    char platform = 0;          // 'w'
    int32_t required = 0;
    int32_t current = 0;        // the agent version the client runs, or its own version
};
bool readModuleRequest(const Bytes& payload, ModuleRequest* out);

// 'P' from the client: a failure report and its message.
bool readFailureReport(const Bytes& payload, std::string* message);

// The master text line of a module entry that vouches for `file`: "F",
// role, platform, version, the file's size in hexadecimal, its digest with
// seed 0 and its digest with gv_shared::kSeedModule.
std::string moduleEntryLine(char role, char platform, int32_t version, const Bytes& file);

// --- screenshot requests ----------------------------------------------------------------

// A key token for screenshot request `number` that passes the request key
// test (gv_shared::requestKeyAccepted) once the client has combined it with
// the hello's third key number; with `bad`, one that fails the test. Each
// number has a key of its own, as a server would issue them.
uint32_t requestKey(int32_t helloKey3, int32_t number, bool bad = false);
// 'I': "I<delay> <key> <number>", then a blank and `fields` (width, height,
// position in percent, sample rate) unless it is empty. Delay, key and
// fields go as written, so a request can carry a minus sign or a short list.
Bytes screenshotRequestPayload(const std::string& delay, const std::string& key, int32_t number,
                               const std::string& fields = "");

// --- client payloads ------------------------------------------------------------------

struct Join {
    uint32_t tag = 0;
    std::string identity;
};
bool readJoin(const Bytes& payload, Join* out);

struct HelloAck {
    char platform = 0;
};
bool readHelloAck(const Bytes& payload, HelloAck* out);

struct ValueLine {
    char letter = 0;            // 'M' or 'L'
    std::string name, value;
};
bool readValueLine(const Bytes& payload, ValueLine* out);

struct BindingEntry {
    std::string key, binding;
};
struct BindingList {
    std::vector<BindingEntry> entries;
    int count = -1;
    std::string closing;
};
bool readBindingList(const Bytes& payload, BindingList* out);       // 'A'

enum CvarListKind { CVAR_MATCHES, USER_CVARS, CHANGED_CVARS };
struct CvarList {
    CvarListKind kind = CVAR_MATCHES;
    std::vector<std::string> names;
    int count = -1;
    std::string closing;
};
bool readCvarList(const Bytes& payload, CvarList* out);             // 'Q'

struct FindingStatus {
    char letter = 0;            // 'K' or 'N'
    int32_t status = 0;
};
bool readFindingStatus(const Bytes& payload, FindingStatus* out);

struct IdentityReport {
    std::string identity;
    bool hasFirst = false;      // answers to a request carry the first identity
    std::string first;
};
bool readIdentityReport(const Bytes& payload, IdentityReport* out);

struct CheckAck {
    char letter = 0;            // 'L' or 'O'
    int tokens = -1;
};
bool readCheckAck(const Bytes& payload, CheckAck* out);

struct MemoryAnswer {
    char letter = 0;
    uint64_t address = 0;
    uint32_t length = 0;        // bytes digested
    std::string digest;         // 32 hex digits, or "-" when nothing was readable
};
bool readMemoryAnswer(const Bytes& payload, MemoryAnswer* out);

// Requests the client forwards for its player: "BB" value request, "BD"
// player list and "BJ" power (both with a blank before the argument), 'U'
// kick vote and 'V' remote console.
struct Forward {
    char kind = 0;              // 'B', 'U' or 'V'
    char question = 0;          // 'B', 'D' or 'J' for kind 'B'
    std::string argument;
};
bool readForward(const Bytes& payload, Forward* out);

// --- console-variable rules -------------------------------------------------------------

// 'K': one rule as the server writes it, "<index> <name> <keyword> <first>"
// and " <second>" when given; a field that holds a blank or is empty goes in
// double quotes. Keywords: include, exclude, in, out.
Bytes rulePayload(int index, const std::string& name, const std::string& keyword,
                  const std::string& first, const std::string& second = "");
// 'K' with any specification text, for bad ones.
Bytes ruleSpecPayload(const std::string& spec);
// 'K': the number of rules the server holds.
Bytes ruleCountPayload(int count);

// 'B', 'C': the client's progress while it collects rules.
struct RuleProgress {
    int32_t taken = -1;         // rules taken in this exchange
};
bool readRuleProgress(const Bytes& payload, RuleProgress* out);

// A 'K' specification as the client reads it: blank-separated tokens (a
// token in double quotes may hold blanks), token 0 a decimal number, then
// the name, the keyword (case ignored), and the text or the two bounds.
enum RuleKind { RULE_NONE = 0, RULE_IN = 1, RULE_OUT = 2, RULE_INCLUDE = 21, RULE_EXCLUDE = 22 };
struct RuleSpec {
    bool announcement = false;  // no name: the server announces `count` rules
    int32_t count = 0;
    RuleKind kind = RULE_NONE;  // a rule: its kind
    std::string name;           // at most 63 characters, as the client keeps it
    std::string text;           // include, exclude: at most 63 characters
    double low = 0, high = 0;   // in, out: low never above high
};
// False for a specification the client refuses: a negative number, or a
// keyword other than include, exclude, in and out.
bool readRuleSpec(const std::string& spec, RuleSpec* out);
// The client keeps one rule of a name, kind and bounds (or text, case
// ignored): a second one is a duplicate it drops.
bool sameRule(const RuleSpec& a, const RuleSpec& b);
// Whether `value`, as a value line carries it, breaks the rule: one
// trailing and one leading double quote are not part of it; texts are
// compared in upper case inside the rule text, numbers with 0.000001 of
// tolerance beyond each bound.
bool ruleBroken(const RuleSpec& rule, const std::string& value);
// "rate in 8000 to 25000", "cg_fov in 90" (equal bounds), "name include \"ABC\"".
std::string ruleText(const RuleSpec& rule);

// --- registered names -----------------------------------------------------------------

// 'R': one entry per registered name the client holds, in its list order.
struct RegNameEntry {
    std::string match;
    std::string digest;         // 32 upper-case hex digits: the password's seeded digest
    int kind = 0;               // 1 Full, 2 Partial
};
// False for anything but 'R' with at least one well-formed entry.
bool readRegNameList(const Bytes& payload, std::vector<RegNameEntry>* out);

// --- screenshot uploads -----------------------------------------------------------------

// 'G': the announcement of one upload.
struct UploadHeader {
    unsigned long size = 0;
    std::string digest;         // 32 upper-case hex digits: MD5 of the file
    char letter = 0;            // 'A'..'Z'
    std::string name;           // "gv%06d.png"
};
bool readUploadHeader(const Bytes& payload, UploadHeader* out);

// 'H': one piece of an upload.
struct UploadPiece {
    int number = -1;
    char letter = 0;
    Bytes data;
};
bool readUploadPiece(const Bytes& payload, UploadPiece* out);

// Upper-case hex of the plain MD5 digest of data.
std::string md5Hex(const Bytes& data);

// Puts uploads together by letter as the server does: a header opens (or
// reopens, after a restart from the start) the upload of its letter, pieces
// fill it. A piece that arrives again replaces the earlier one.
class UploadAssembler {
public:
    struct Upload {
        UploadHeader header;
        int headers = 0;                    // announcements seen
        std::vector<int> pieceOrder;        // piece numbers in arrival order
        std::vector<Bytes> pieces;          // by number; empty where none came
        std::vector<bool> havePiece;
    };
    // One client payload: true when it was a well-formed 'G', or an 'H' of
    // an announced letter.
    bool take(const Bytes& payload);
    const Upload* find(char letter) const;
    // The file when every piece is there, the sizes add up and the MD5
    // digest matches the announcement; else false with the reason.
    bool complete(char letter, Bytes* file, std::string* error) const;
    // Every upload announced so far, first announced first.
    const std::vector<Upload>& uploads() const { return uploads_; }

private:
    std::vector<Upload> uploads_;
};

// The signature datagram for the remote screenshot log, read with the log
// password: the user name in front, then the unscrambled line.
struct Signature {
    std::string user;
    std::string line;           // the signature line as the client built it
};
// False when the datagram does not have the layout, the tag is missing, or
// the password does not unscramble it to a line with the user's name twice.
bool readSignature(const Bytes& datagram, const std::string& password, Signature* out);

// --- master servers -------------------------------------------------------------------

// A master's answer of header kind '1': "GV_1", then the master text and its
// zero, byte i combined with key character (i mod key length).
Bytes masterListFrame(const std::string& masterKey, const std::string& text);
// The same for any bytes as they stand before scrambling (a text without its
// zero, a zero inside it).
Bytes masterListFrameOf(const std::string& masterKey, const Bytes& plain);

// The master request a client sends by datagram: the shared request format
// filled with its MasterKey and its role letter, and the terminating zero.
// A master scrambles its answers with that key.
struct MasterRequest {
    std::string key;            // the client's MasterKey: 8 to 15 characters, each 33 to 132, never a quote
    char role = 0;              // 'C' from the client module
};
// False for anything else: another text, a missing or second zero, a key of
// another length or with a character outside that range.
bool readMasterRequest(const Bytes& datagram, MasterRequest* out);

// A master's file for the client, header kind 'C': "GV_C", then one block
// of the transfer. The key is the client's MasterKey (empty: the body goes
// plain). The id goes first, most significant byte first and never
// scrambled; every later byte i of the body is combined with key character
// (i + 8) mod key length.
// Header block: "RXFH", plain size, sent size, the 16-byte digest of the
// sent data (seed 0), the name and its zero.
Bytes transferHeaderBlock(uint32_t id, uint32_t plainSize, uint32_t sentSize, const Bytes& digest,
                          const std::string& name, const std::string& key);
// Data block: "RXFB", block number b, data for offset b * 1024.
Bytes transferDataBlock(uint32_t id, uint32_t block, const Bytes& data, const std::string& key);

// A master's test packet, header kind 'M': "GV_M" and a body that means nothing.
Bytes masterTestPacket();

} // namespace gvpeer

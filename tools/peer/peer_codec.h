// peer_codec.h -- the server side's half of the packet protocol
//
// The reference peer talks to a client module the way the service does: it
// frames server payloads (plain or scrambled), reads client frames, derives
// the packet key, and builds and reads the payloads of both sides. It shares
// only the constants and formats of link/shared.h with the module, never its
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

// --- registered names -----------------------------------------------------------------

// 'R': one entry per registered name the client holds, in its list order.
struct RegNameEntry {
    std::string match;
    std::string digest;         // 32 upper-case hex digits: the password's seeded digest
    int kind = 0;               // 1 Full, 2 Partial
};
// False for anything but 'R' with at least one well-formed entry.
bool readRegNameList(const Bytes& payload, std::vector<RegNameEntry>* out);

} // namespace gvpeer

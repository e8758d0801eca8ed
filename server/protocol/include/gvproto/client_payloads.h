// client_payloads.h -- the payloads a client sends, and their readers
//
// Each reader takes one payload as it came out of a frame and fills its
// record only when the payload has the shape the client gives it; anything
// else reads as false. The text payloads are matched against the run-time
// formats of base/shared.h, never against the module's code that fills them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "gvproto/frames.h"

namespace gvproto {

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

} // namespace gvproto

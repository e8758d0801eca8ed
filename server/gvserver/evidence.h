// evidence.h -- what a session learns and does, as the store keeps it
//
// Sessions (session.h) produce these; the store (store.h) writes each one
// in a transaction of its own, on the store's worker, never on the loop.
// Times are the wall clock in milliseconds since 1970 (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gvserver {

// Who a session is: the game server (by its configured id), the slot, the
// game's own player id, the address and the module's PlayerIdentity once
// the join brought it (empty before).
struct SessionKey {
    std::string server_id;
    uint64_t session_id = 0;          // the store's id, from Store::openSession
};

// Kinds of report a client sends, as the store names them.
enum class ReportKind {
    RuleViolation,      // 'L' value line after a broken rule: detail "name=value", rule text
    Finding,            // 'T' finding of a background check: detail the value
    Identity,           // identity report: detail the identity and the first one
    RegisteredNames,    // 'R': detail one line per entry
    Answer,             // answer to a question ('M', 'A', 'Q', finding status): detail the text
    FailureReport,      // 'P': detail the message
    ModuleRequest,      // 'E'/'F': the module asked for a version
    Forward,            // 'BD', 'BJ', 'U', 'V': what the player asked for
    Protocol,           // the client broke the protocol or its budget: detail why
};

const char* reportKindName(ReportKind kind);  // "rule_violation", "finding", ...

struct ReportEvent {
    SessionKey session;
    int64_t at_ms = 0;
    ReportKind kind = ReportKind::Answer;
    std::string subject;              // the rule text, the finding key, the question: short
    std::string detail;               // what the client said, as text (bounded by the payload)
};

enum class ActionKind { Say, Kick, Ban, Unban, Screenshot };
const char* actionKindName(ActionKind kind);  // "say", "kick", ...

struct ActionEvent {
    SessionKey session;               // session_id 0 for actions from gvctl without a session
    int64_t at_ms = 0;
    ActionKind kind = ActionKind::Say;
    std::string reason;               // why: the policy step or "gvctl by <user>"
    std::string detail;               // the line, the kick reason, the ban's minutes
};

struct BanRecord {
    int64_t id = 0;                   // 0 until stored
    std::string identity;             // PlayerIdentity, may be empty
    std::string address;              // without port, may be empty
    int64_t from_ms = 0;
    int64_t until_ms = 0;             // 0: for good
    std::string reason;
    bool lifted = false;
};

// A screenshot whose upload arrived whole: the file's bytes have passed the
// upload's MD5 and are a PNG; stored as <data>/screenshots/<sha256>.png.
struct ScreenshotEvent {
    SessionKey session;
    int64_t at_ms = 0;
    std::string reason;               // "schedule", "violation", "gvctl"
    int32_t request_number = 0;       // the number the 'I' request carried
    std::string md5;                  // as the upload announced it
    std::vector<uint8_t> png;
};

} // namespace gvserver

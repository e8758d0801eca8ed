// policy.h -- what an operator asks of the players of a group of game servers
//
// Read from gvserver's TOML configuration (config.h); one Policy per
// [policy.<name>] table, and each configured game server names the policy
// it plays under. A reload (SIGHUP) builds new Policy values; a running
// session keeps a shared_ptr to the one it started with until its next
// step asks for the current one, so nothing is torn in half.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gvserver {

// A console-variable rule the module enforces ('K' payloads). kind "in"/"out"
// take low and high; "include"/"exclude" take text.
struct RulePolicy {
    std::string name;                 // console variable, at most 63 characters
    std::string kind;                 // "in", "out", "include" or "exclude"
    double low = 0, high = 0;
    std::string text;
};

// A question asked once per session after the channel is up ('B' payloads).
struct QuestionPolicy {
    char letter = 'A';                // 'A' value, 'E' bindings, 'F' name search, 'G' user cvars, 'H' changed cvars, 'I' registered names, 'Q' identity
    std::string argument;
};

// What happens at a rule violation or a finding. Steps escalate: each
// violation is recorded; `say` is shown to the player; kick when `kick_after`
// violations fall within `kick_window`; ban for `ban_minutes` (0: never)
// when `ban_after_kicks` kicks fall within `ban_window`.
struct ActionPolicy {
    bool record_only = false;         // true: record, never act
    std::string say;                  // empty: no line; "%rule%" and "%value%" are filled in
    int kick_after = 0;               // 0: never kick
    std::chrono::seconds kick_window{600};
    std::string kick_reason = "anti-cheat: rule violation";
    int ban_after_kicks = 0;          // 0: never ban
    std::chrono::seconds ban_window{3600};
    uint32_t ban_minutes = 60;
    std::string ban_reason = "anti-cheat: repeated violations";
    bool screenshot = true;           // take a screenshot at a violation
};

struct ScreenshotPolicy {
    std::chrono::seconds min_interval{300};   // random schedule: between these two
    std::chrono::seconds max_interval{900};
    int sample_rate = 1;              // the module's sampling (1, 2, 4)
    uint32_t max_upload_bytes = 16u << 20; // larger announcements are refused
};

struct Policy {
    std::string name;
    int32_t required_client = 1016;   // versions the hello asks for
    int32_t required_agent = 0;       // 0: none
    std::vector<RulePolicy> rules;
    std::vector<QuestionPolicy> questions;
    std::vector<std::string> patterns; // 'S' entries for the process scan
    ScreenshotPolicy screenshots;
    ActionPolicy on_violation;
    ActionPolicy on_finding;
    // Kick votes (the module's 'U'): a player is kicked when this many
    // distinct voters voted within vote_window; 0 disables votes.
    int kick_vote_threshold = 0;
    std::chrono::seconds vote_window{120};
    // Player identities (the module's PlayerIdentity) allowed the remote
    // console ('V') and the power answer ('BJ').
    std::vector<std::string> admins;
    // Budgets of one session: what a client may send before it is cut off.
    uint32_t session_bytes_per_minute = 2u << 20;
    uint32_t session_messages_per_minute = 4000;
};

using PolicyPtr = std::shared_ptr<const Policy>;

} // namespace gvserver

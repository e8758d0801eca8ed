// rules.h -- a console-variable rule as the client reads and applies it
//
// The server writes rules with rulePayload (server_payloads.h); this is the
// other end: how the client cuts a 'K' specification into a rule, which
// rules it takes for the same one, and when a value breaks a rule, so that
// the server side can predict the client's verdicts.
#pragma once

#include <stdint.h>

#include <string>

namespace gvproto {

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

} // namespace gvproto

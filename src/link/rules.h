// rules.h -- console-variable rules set by the server side
//
// The server sends its rules one 'K' payload at a time and announces how many
// it holds; the client reports its progress until it holds them all. From then
// on every background tick checks one rule (and one built-in watched
// variable), and a broken rule is shown at most once every 10 seconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/record_array.h"
#include "gvcl/game_interface.h"

enum {
    RULE_NAME_SIZE = 64,
    RULE_TEXT_SIZE = 64,
    NUMBER_TEXT_SIZE = 336,     // any double with up to 20 decimals, sign and zero
    // Rules held at most. A server's rule set is a few dozen; 1024 leaves
    // room for any real one while the list (152 KB) and gv_CvarList (a line
    // per rule) stay bounded. Rules beyond it are refused like duplicates.
    RULE_MAX = 1024,
    // Open-addressed index over the held rules for the duplicate test: twice
    // the cap, so a probe run stays short with the list full.
    RULE_INDEX_SLOTS = 2 * RULE_MAX,
};

// Kinds of a rule, as its keyword names them.
enum {
    RULE_INSIDE = 1,            // "in": low <= value <= high
    RULE_OUTSIDE = 2,           // "out": value outside low..high
    RULE_INCLUDE = 21,          // "include": the value occurs in the rule text
    RULE_EXCLUDE = 22,          // "exclude": the value does not occur in it
};

// One element of the rule list. The record is 152 bytes with the bounds on
// 4-byte boundaries, whatever the compiler's own alignment of a double.
#pragma pack(push, 4)
struct CvarRule {
    char name[RULE_NAME_SIZE];  // at most 63 characters
    uint8_t kind;
    uint8_t pad[3];
    char text[RULE_TEXT_SIZE];  // include and exclude: at most 63 characters
    double low;                 // in and out; never above high
    double high;
    uint32_t lastReport;        // tick of the last violation shown, 0 = never
};
#pragma pack(pop)

static_assert(sizeof(CvarRule) == 152, "CvarRule is a 152-byte record");
static_assert(offsetof(CvarRule, kind) == 64, "CvarRule kind");
static_assert(offsetof(CvarRule, text) == 68, "CvarRule text");
static_assert(offsetof(CvarRule, low) == 132, "CvarRule low");
static_assert(offsetof(CvarRule, high) == 140, "CvarRule high");
static_assert(offsetof(CvarRule, lastReport) == 148, "CvarRule lastReport");

// A built-in console variable with the value it must have.
struct WatchedCvar {
    char name[32];
    char value[32];
};

// gv_CvarList across ca calls: a thousand rules, each a query of the game
// and a console line, cost more than a frame may spend, so the listing prints
// a few rules a slice. The queue and the background tick wait while it runs
// (what they print would have followed it), and whatever changes the rules
// finishes it first, so its lines and their order are those of a listing in
// one piece.
struct RuleListing {
    int active;
    int32_t next;               // index of the next rule to print
    int32_t violations;         // counted so far
};

struct RuleState {
    RecordArray rules;          // CvarRule records, growth 4
    RecordArray watched;        // WatchedCvar records, filled at start-up
    int32_t sync;               // RuleSync: -1 complete, else rules taken while collecting
    int32_t ruleCursor;         // next rule to check
    int32_t watchedCursor;      // next watched variable to check
    uint32_t lastAdded;         // tick of the last rule added
    int everAdded;              // a rule was added in this module's life
    uint32_t lastProgress;      // tick of the last progress report, 0 = report at once
    int ruleReport;             // a value request answered with 'L': violations send the value
    // Rule index + 1 by hash of the rule, for the list's first indexedCount
    // records; read again whenever the count differs (the list was emptied).
    int16_t ruleIndex[RULE_INDEX_SLOTS];
    int32_t indexedCount;
    uint32_t lastInvalidNotice; // tick of the last refused-specification notice
    int invalidNoticed;         // one was shown since load
    int32_t checkingRule;       // 1 + index of the rule being checked, 0 while none
    int32_t checkingWatched;    // 1 + index of the watched variable being checked, 0 while none
    RuleListing listing;
};

extern RuleState& g_rules;

// Start values of a freshly loaded module, and the release of the lists.
void cl_initRules(RuleState* rs);
void cl_releaseRules(RuleState* rs);
// A new server: no rules, collecting from 0, no value reports.
void cl_resetRules();

// Handler of server payload 'K' (spec is the text after the kind letter; it
// is split in place and put back). Drives RuleSync.
void cl_handleRuleSpec(GameInterface* gi, char* spec);
// The count n of an announcement (0 or more), -2 when a rule was added, -1
// when the specification was refused, the rule is already held or RULE_MAX
// rules are.
int cl_addRuleSpec(GameInterface* gi, char* spec);
// One evaluation step of the background tick: one watched variable, then the
// progress report while collecting or one rule once complete.
void cl_evaluateRules(GameInterface* gi, uint32_t now);
// After a fault inside cl_evaluateRules: the rule or watched variable it was
// checking loses its name, so it is skipped from then on (a rule until the
// server sends it again).
void cl_retireFaultedRule();
// Prints every rule with the variable's value and state, then the count of
// violations. Changes nothing and sends nothing. The first slice prints now,
// the rest in later ca calls (cl_continueRuleListing); a listing under way
// is finished first.
void cl_listRules(GameInterface* gi);
// 1 while a listing runs across ca calls.
int cl_rulesListing();
// The next slices of the listing under way, while the frame's budget lasts.
void cl_continueRuleListing(GameInterface* gi);
// The listing under way, finished at once.
void cl_finishRuleListing(GameInterface* gi);
// value with at most `decimals` decimals (0 to 20), trailing zeros and a
// trailing point removed: 5, 0.25, 100. Returns buffer.
char* cl_formatNumber(double value, int decimals, char* buffer, int capacity);

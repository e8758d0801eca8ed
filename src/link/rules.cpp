// rules.cpp -- console-variable rules: collecting them, checking them, listing them
//
// Rules arrive one 'K' payload at a time. Until the client holds as many as
// the server announced it reports its progress and checks nothing; after that
// every background tick checks one rule, so the cost of a tick never grows
// with the number of rules. Numbers are read the same way on every runtime,
// so a value the game hands over cannot slip past a rule by a spelling that
// one C library takes for a number and another does not.

#include "link/rules.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "base/clock.h"
#include "base/game_query.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/record_index.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "base/work_budget.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    NUMBER_READ_SIZE = 400,        // digits beyond these cannot change a double that matters here
    NOTICE_SIZE = 1024,
    LINE_SIZE = 1536,
    REPORT_INTERVAL_MS = 10000,    // a broken rule is shown at most this often
    ADDED_INTERVAL_MS = 10000,     // a quiet exchange counts as progress after this long
    INVALID_NOTICE_INTERVAL_MS = 1000, // the refusal of a specification shows at most this often
    PROGRESS_INTERVAL_MS = 8000,
    MAX_DECIMALS = 20,
    // Rules a slice of gv_CvarList shows: a query and a console line each,
    // some 3 us under Wine, so a slice stays near a tenth of the budget.
    LIST_SLICE_RULES = 16,
};

const double kTolerance = 0.000001;

struct Keyword {
    const char* word;
    uint8_t kind;
};

// Compared as whole tokens without regard to case; first match wins.
const Keyword kKeywords[] = {
    {"include", RULE_INCLUDE},
    {"exclude", RULE_EXCLUDE},
    {"in", RULE_INSIDE},
    {"out", RULE_OUTSIDE},
};

int isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The runtime's decimal point: a game that sets a locale of its own must not
// change how numbers are read or shown.
char decimalPoint()
{
    const struct lconv* lc = localeconv();
    return (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
}

// The decimal number at the start of text (leading blanks skipped): sign,
// digits, a fraction and an exponent. Hexadecimal, "inf", "nan" and text that
// is no number read as 0 on every runtime alike.
double readNumber(const char* text)
{
    const char* p = text ? text : "";
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    for (; isDigit(*p); ++p) ++digits;
    if (*p == '.')
        for (++p; isDigit(*p); ++p) ++digits;
    if (digits == 0) return 0;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (isDigit(*e)) {
            while (isDigit(*e)) ++e;
            p = e;
        }
    }
    char number[NUMBER_READ_SIZE];
    size_t n = static_cast<size_t>(p - start);
    if (n > sizeof number - 1) n = sizeof number - 1;
    memcpy(number, start, n);
    number[n] = 0;
    char point = decimalPoint();
    if (point != '.')
        for (size_t i = 0; i < n; ++i)
            if (number[i] == '.') number[i] = point;
    return strtod(number, nullptr);
}

// Drops one trailing double quote and skips one leading one: games hand some
// values over quoted.
char* trimQuotes(char* v)
{
    size_t n = strlen(v);
    if (n > 0 && v[n - 1] == '"') v[n - 1] = 0;
    return v[0] == '"' ? v + 1 : v;
}

// Tests a rule against a value whose quotes are trimmed. Text kinds convert
// the value to upper case in place and search it, case counting, in the rule
// text as the server wrote it; numeric kinds leave the number in x.
int ruleBroken(const CvarRule& rule, char* v, double* x)
{
    *x = 0;
    switch (rule.kind) {
    case RULE_INCLUDE:
    case RULE_EXCLUDE: {
        // ASCII only: the game's locale must not change what a rule means.
        for (char* p = v; *p; ++p) *p = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(*p)));
        char text[RULE_TEXT_SIZE];
        cl_copyText(text, rule.text, sizeof text);
        int found = strstr(text, v) != nullptr;
        return rule.kind == RULE_INCLUDE ? !found : found;
    }
    case RULE_INSIDE:
        *x = readNumber(v);
        return *x < rule.low - kTolerance || *x > rule.high + kTolerance;
    case RULE_OUTSIDE:
        *x = readNumber(v);
        return rule.low - kTolerance < *x && *x < rule.high + kTolerance;
    default:
        return 0;
    }
}

CvarRule* ruleAt(int i)
{
    return static_cast<CvarRule*>(ra_record(&g_rules.rules, i));
}

// Numeric rules with equal bounds speak of one value, the others of a range.
void reportViolation(GameInterface* gi, const CvarRule& rule, const char* v, double x)
{
    char xs[NUMBER_TEXT_SIZE], lows[NUMBER_TEXT_SIZE], highs[NUMBER_TEXT_SIZE];
    char notice[NOTICE_SIZE];
    cl_formatNumber(x, 6, xs, sizeof xs);
    cl_formatNumber(rule.low, 6, lows, sizeof lows);
    cl_formatNumber(rule.high, 6, highs, sizeof highs);
    const int single = rule.low == rule.high;
    switch (rule.kind) {
    case RULE_INSIDE:
        if (single)
            cl_formatRuntime(notice, sizeof notice, GV_HIDDEN("^1Cvar Violation: %s = %s, must be EQUAL to %s"),
                             rule.name, xs, lows);
        else
            cl_formatRuntime(notice, sizeof notice, GV_HIDDEN("^1Cvar Violation: %s = %s, must be INSIDE %s to %s"),
                             rule.name, xs, lows, highs);
        cl_announce(gi, notice);
        return;
    case RULE_OUTSIDE:
        if (single)
            cl_formatRuntime(notice, sizeof notice,
                             GV_HIDDEN("^3Cvar Violation: %s = %s, must NOT be EQUAL to %s"), rule.name, xs, lows);
        else
            cl_formatRuntime(notice, sizeof notice,
                             GV_HIDDEN("^3Cvar Violation: %s = %s, must be OUTSIDE %s to %s"), rule.name, xs, lows,
                             highs);
        break;
    case RULE_INCLUDE:
        cl_formatRuntime(notice, sizeof notice, GV_HIDDEN("^3Cvar Violation: %s = \"%s\", must be part of \"%s\""),
                         rule.name, v, rule.text);
        break;
    case RULE_EXCLUDE:
        cl_formatRuntime(notice, sizeof notice,
                         GV_HIDDEN("^3Cvar Violation: %s = \"%s\", must NOT be part of \"%s\""), rule.name, v,
                         rule.text);
        break;
    default:
        return;
    }
    cl_print(gi, "%s", notice);
}

// One entry of the built-in list per call.
void checkWatched(GameInterface* gi)
{
    RuleState& rs = g_rules;
    const RecordArray& watched = g_rules.watched;
    if (watched.count <= 0) return;
    if (rs.watchedCursor < 0 || rs.watchedCursor >= watched.count) rs.watchedCursor = 0;
    const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&watched, rs.watchedCursor));
    rs.checkingWatched = rs.watchedCursor + 1;
    ++rs.watchedCursor;
    if (!w || !w->name[0]) return;
    char name[sizeof w->name];
    cl_copyText(name, w->name, sizeof name);
    QueryBuffer v;
    if (!cl_queryText(gi, GV_QUERY_CVAR_VALUE, name, v) || strncmp(v, w->value, sizeof w->value) == 0) return;
    char warning[NOTICE_SIZE];
    cl_formatRuntime(warning, sizeof warning, GV_HIDDEN("^3Warning: %s is not at its required value"), name);
    cl_print(gi, "%s", warning);
}

void checkRule(GameInterface* gi, CvarRule* stored, uint32_t now)
{
    QueryBuffer v;
    cl_queryText(gi, GV_QUERY_CVAR_VALUE, stored->name, v);
    char* shown = trimQuotes(v);
    double x;
    if (!ruleBroken(*stored, shown, &x)) return;
    if (stored->lastReport != 0 && cl_tickDiff(now, stored->lastReport) <= REPORT_INTERVAL_MS) return;
    stored->lastReport = now;
    // What follows calls out into the game: work on a copy of the rule.
    CvarRule rule = *stored;
    reportViolation(gi, rule, shown, x);
    if (g_rules.ruleReport) cl_replyCvarValue(gi, rule.name, 0);
}

uint32_t mixByte(uint32_t h, uint8_t b)
{
    return (h ^ b) * 16777619u;
}

uint32_t mixText(uint32_t h, const char* text, int capacity)
{
    for (int i = 0; i < capacity && text[i]; ++i) h = mixByte(h, cl_lowerAscii(static_cast<unsigned char>(text[i])));
    return mixByte(h, 0);
}

int textRule(uint8_t kind)
{
    return kind == RULE_INCLUDE || kind == RULE_EXCLUDE;
}

// Two rules are the same when they would judge every value alike; names and
// rule texts are compared without regard to case, as the game and the
// checks do.
int sameRule(const CvarRule& a, const CvarRule& b)
{
    if (a.kind != b.kind || !cl_equalsNoCase(a.name, b.name)) return 0;
    return textRule(a.kind) ? cl_equalsNoCase(a.text, b.text) : (a.low == b.low && a.high == b.high);
}

// Hashes what sameRule compares, so rules that share a name but not their
// bounds do not pile up on one probe run.
uint32_t ruleHash(const CvarRule& rule)
{
    uint32_t h = mixText(mixByte(2166136261u, rule.kind), rule.name, RULE_NAME_SIZE);
    if (textRule(rule.kind)) {
        h = mixText(h, rule.text, RULE_TEXT_SIZE);
    } else {
        // -0 and 0 are equal bounds with different bytes.
        const double bounds[2] = {rule.low == 0 ? 0.0 : rule.low, rule.high == 0 ? 0.0 : rule.high};
        uint8_t bytes[sizeof bounds];
        memcpy(bytes, bounds, sizeof bytes);
        for (uint8_t b : bytes) h = mixByte(h, b);
    }
    return h & (RULE_INDEX_SLOTS - 1);
}
static_assert((RULE_INDEX_SLOTS & (RULE_INDEX_SLOTS - 1)) == 0, "the index masks its hash");
static_assert(RULE_MAX < RULE_INDEX_SLOTS && RULE_MAX < 32767, "the index holds every rule");

// The slot where the rule is indexed, or the free slot where it belongs. The
// index never holds more than RULE_MAX rules, so a free slot is there.
int ruleMatches(int i, const void* key)
{
    const CvarRule* held = ruleAt(i);
    return held && sameRule(*held, *static_cast<const CvarRule*>(key));
}

int16_t* ruleSlot(const CvarRule& rule)
{
    return ri_slot(g_rules.ruleIndex, RULE_INDEX_SLOTS, ruleHash(rule), ruleMatches, &rule);
}

// Only addRule grows the list; a count it did not make means the list was
// emptied (a change of server), and the index is read afresh.
void indexRules()
{
    RuleState& rs = g_rules;
    if (rs.indexedCount == rs.rules.count) return;
    memset(rs.ruleIndex, 0, sizeof rs.ruleIndex);
    rs.indexedCount = rs.rules.count;
    const int n = rs.rules.count < RULE_MAX ? rs.rules.count : RULE_MAX;
    for (int i = 0; i < n; ++i) {
        const CvarRule* held = ruleAt(i);
        if (!held) continue;
        int16_t* slot = ruleSlot(*held);
        if (*slot == 0) *slot = static_cast<int16_t>(i + 1);
    }
}

// Parses and stores one rule of a cut token list; see cl_addRuleSpec.
int addRule(GameInterface* gi, TokenList* tl, const char* spec)
{
    int32_t n = cl_parseDecimal(tl_text(tl, 0));
    if (n < 0) return -1;
    if (tl->count < 2) return n;

    uint8_t kind = 0;
    for (const Keyword& k : kKeywords)
        if (tl_equals(tl, k.word, 2, 0, 0)) {
            kind = k.kind;
            break;
        }
    if (!kind) {
        tl_destroy(tl);
        // At most one notice a second: a server sending nothing but bad
        // specifications must not flood the player's console.
        RuleState& rs = g_rules;
        const uint32_t now = plat_tickCount();
        if (!rs.invalidNoticed || cl_tickDiff(now, rs.lastInvalidNotice) >= INVALID_NOTICE_INTERVAL_MS) {
            rs.invalidNoticed = 1;
            rs.lastInvalidNotice = now;
            cl_print(gi, "Unable to Add Cvar Check - Invalid Specification: %s", spec);
        }
        return -1;
    }

    CvarRule rule;
    memset(&rule, 0, sizeof rule);
    rule.kind = kind;
    tl_copy(tl, 1, rule.name, RULE_NAME_SIZE - 1);
    const int textKind = kind == RULE_INCLUDE || kind == RULE_EXCLUDE;
    if (textKind) {
        tl_copy(tl, 3, rule.text, RULE_TEXT_SIZE - 1);
    } else {
        double low = readNumber(tl_text(tl, 3));
        double high = readNumber(tl_text(tl, 4));
        rule.low = low > high ? high : low;
        rule.high = low > high ? low : high;
    }

    // A full list refuses quietly, as a duplicate is: the server sees it in
    // the progress reports, and a line per rule would flood the console.
    RecordArray& rules = g_rules.rules;
    if (rules.count >= RULE_MAX) return -1;
    indexRules();
    int16_t* slot = ruleSlot(rule);
    if (*slot != 0 || !ra_append(&rules, &rule)) return -1;
    *slot = static_cast<int16_t>(rules.count);
    g_rules.indexedCount = rules.count;
    return -2;
}

// One line of the listing for the rule at index i: 1 when the rule is
// broken, 0 when it is kept, -1 for a retired rule, which shows nothing.
int listRule(GameInterface* gi, int i)
{
    const CvarRule* stored = ruleAt(i);
    if (!stored || !stored->name[0]) return -1;
    CvarRule rule = *stored;
    QueryBuffer v;
    cl_queryText(gi, GV_QUERY_CVAR_VALUE, rule.name, v);
    char* shown = trimQuotes(v);

    char line[LINE_SIZE];
    cl_formatText(line, sizeof line, "%s = \"%s\" : ", rule.name, shown);
    char part[2 * NUMBER_TEXT_SIZE + 64];
    part[0] = 0;
    if (rule.kind == RULE_INCLUDE || rule.kind == RULE_EXCLUDE) {
        cl_formatText(part, sizeof part, "must %sINCLUDE \"%s\" ", rule.kind == RULE_EXCLUDE ? "NOT " : "",
                      rule.text);
    } else if (rule.kind == RULE_INSIDE || rule.kind == RULE_OUTSIDE) {
        char lows[NUMBER_TEXT_SIZE], highs[NUMBER_TEXT_SIZE];
        cl_formatNumber(rule.low, 6, lows, sizeof lows);
        cl_formatNumber(rule.high, 6, highs, sizeof highs);
        const int inside = rule.kind == RULE_INSIDE;
        if (rule.low == rule.high)
            cl_formatText(part, sizeof part, "must %s to %s ", inside ? "be EQUAL" : "NOT be EQUAL", lows);
        else
            cl_formatText(part, sizeof part, "must be %s %s to %s ", inside ? "INSIDE" : "OUTSIDE", lows, highs);
    }
    cl_appendText(line, part, sizeof line);
    double x;
    const int broken = ruleBroken(rule, shown, &x);
    cl_appendText(line, broken ? "(VIOLATION)" : "(OK)", sizeof line);
    cl_print(gi, "%s", line);
    return broken;
}

// One slice of the listing under way: LIST_SLICE_RULES rules, and the count
// line once they are all shown. 1 while rules are left. The listing counts as
// over while the slice runs, so a fault in the game's query ends it, as it
// ended a listing in one piece.
int listSlice(GameInterface* gi)
{
    RuleListing& ls = g_rules.listing;
    ls.active = 0;
    const int count = g_rules.rules.count;
    int end = ls.next + LIST_SLICE_RULES;
    if (end > count) end = count;
    for (; ls.next < end; ++ls.next)
        if (listRule(gi, ls.next) > 0) ++ls.violations;
    if (ls.next < count) {
        ls.active = 1;
        return 1;
    }
    cl_print(gi, "%d Current Cvar Violation%s", ls.violations, ls.violations == 1 ? "" : "s");
    return 0;
}

} // namespace

void cl_initRules(RuleState* rs)
{
    memset(rs, 0, sizeof *rs);
    ra_create(&rs->rules, sizeof(CvarRule));
    rs->rules.growth = 4;
    ra_create(&rs->watched, sizeof(WatchedCvar));
}

void cl_releaseRules(RuleState* rs)
{
    ra_destroy(&rs->rules);
    ra_destroy(&rs->watched);
}

void cl_resetRules()
{
    RuleState& rs = g_rules;
    // The caller finishes a listing under way first; one left would show
    // the rules of the next server.
    rs.listing.active = 0;
    ra_clear(&rs.rules);
    rs.sync = 0;
    rs.ruleReport = 0;
}

int cl_addRuleSpec(GameInterface* gi, char* spec)
{
    if (!spec) return -1;
    cl_finishRuleListing(gi);
    TokenList tl;
    tl_split(&tl, spec, 1);
    int result = addRule(gi, &tl, spec);
    tl_destroy(&tl);
    return result;
}

void cl_handleRuleSpec(GameInterface* gi, char* spec)
{
    RuleState& rs = g_rules;
    if (rs.sync == -1) {
        int r = cl_addRuleSpec(gi, spec);
        if (r >= 0 && r != rs.rules.count) rs.sync = 0;
        return;
    }

    int r = cl_addRuleSpec(gi, spec);
    uint32_t t = plat_tickCount();
    // A server that resends what the client holds still sees progress once
    // the exchange has been quiet for a while.
    if (r == -2 || (rs.everAdded && cl_tickDiff(t, rs.lastAdded) > ADDED_INTERVAL_MS)) {
        ++rs.sync;
        rs.lastAdded = t;
        rs.lastProgress = 0;
    }
    if (r == -2) rs.everAdded = 1;
    if (r < 0) return;

    rs.sync = -1;
    if (rs.rules.count < r)
        rs.sync = 0;
    else
        cl_listRules(gi);
}

void cl_evaluateRules(GameInterface* gi, uint32_t now)
{
    RuleState& rs = g_rules;
    checkWatched(gi);
    rs.checkingWatched = 0;

    if (rs.sync >= 0) {
        if (cl_tickDiff(now, rs.lastProgress) >= PROGRESS_INTERVAL_MS) {
            rs.lastProgress = now;
            char report[64];
            cl_formatRuntime(report, sizeof report, ruleProgressFormat(), 'B', 'C', rs.sync);
            cl_sendText(gi, report);
        }
        return;
    }

    if (rs.ruleCursor < 0 || rs.ruleCursor >= rs.rules.count) rs.ruleCursor = 0;
    CvarRule* rule = ruleAt(rs.ruleCursor);
    rs.checkingRule = rs.ruleCursor + 1;
    if (rule && rule->name[0]) checkRule(gi, rule, now);
    rs.checkingRule = 0;
    ++rs.ruleCursor;
}

void cl_retireFaultedRule()
{
    RuleState& rs = g_rules;
    if (rs.checkingWatched > 0) {
        WatchedCvar* w = static_cast<WatchedCvar*>(ra_record(&rs.watched, rs.checkingWatched - 1));
        if (w) w->name[0] = 0;
    }
    if (rs.checkingRule > 0) {
        CvarRule* rule = ruleAt(rs.checkingRule - 1);
        if (rule) rule->name[0] = 0;
        rs.ruleCursor = rs.checkingRule;
    }
    rs.checkingWatched = 0;
    rs.checkingRule = 0;
}

int cl_rulesListing()
{
    return g_rules.listing.active;
}

void cl_continueRuleListing(GameInterface* gi)
{
    if (!g_rules.listing.active) return;
    while (listSlice(gi) && cl_workLeft(&g_work)) {
    }
}

void cl_finishRuleListing(GameInterface* gi)
{
    while (g_rules.listing.active && listSlice(gi)) {
    }
}

void cl_listRules(GameInterface* gi)
{
    cl_finishRuleListing(gi);
    RuleListing& ls = g_rules.listing;
    ls.active = 1;
    ls.next = 0;
    ls.violations = 0;
    cl_continueRuleListing(gi);
}

char* cl_formatNumber(double value, int decimals, char* buffer, int capacity)
{
    if (!buffer || capacity <= 0) return buffer;
    if (decimals < 0) decimals = 0;
    if (decimals > MAX_DECIMALS) decimals = MAX_DECIMALS;
    cl_formatText(buffer, capacity, "%.*f", decimals, value);
    char point = decimalPoint();
    char* dot = strchr(buffer, point);
    if (!dot) return buffer; // no fraction: its zeros are digits of the number
    *dot = '.';
    size_t n = strlen(buffer);
    while (n > 1 && buffer[n - 1] == '0') buffer[--n] = 0;
    if (n > 1 && buffer[n - 1] == '.') buffer[--n] = 0;
    return buffer;
}

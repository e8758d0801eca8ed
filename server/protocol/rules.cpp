// rules.cpp -- a console-variable rule as the client reads and applies it
//
// The tokens, the numbers and the comparisons follow the client's reading of
// a specification, its quirks included (minus signs in the index are
// skipped, fields are cut to 63 characters), so that a prediction made here
// agrees with the client's verdict.

#include "gvproto/rules.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "payload_text.h"

namespace gvproto {

using namespace detail;

namespace {

enum { RULE_FIELD_MAX = 63 };

bool specSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Tokens as the client cuts them: a token that opens with a double quote
// runs to the next one (or to the end) and may be empty; after a token one
// character, its closing quote or a separator, is stepped over.
std::vector<std::string> specTokens(const std::string& spec)
{
    std::vector<std::string> tokens;
    size_t p = 0;
    const size_t n = spec.size();
    for (;;) {
        while (p < n && specSeparator(spec[p])) ++p;
        size_t start, end;
        if (p < n && spec[p] == '"') {
            start = p + 1;
            end = spec.find('"', start);
            if (end == std::string::npos) end = n;
        } else {
            start = p;
            end = start;
            while (end < n && !specSeparator(spec[end])) ++end;
            if (end == start) break;
        }
        tokens.push_back(spec.substr(start, end - start));
        p = end < n ? end + 1 : end;
    }
    return tokens;
}

// The client's decimal reading: digits, minus signs skipped, 32 bits that wrap.
int32_t specDecimal(const std::string& text)
{
    uint32_t v = 0;
    for (char c : text) {
        if (c == '-') continue;
        if (!isDigit(c)) break;
        v = v * 10u + static_cast<uint32_t>(c - '0');
    }
    return static_cast<int32_t>(v);
}

// A decimal number at the start of text, blanks skipped: sign, digits, a
// fraction, an exponent. Anything else reads as 0.
double specNumber(const std::string& text)
{
    size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    const size_t start = p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    int digits = 0;
    for (; p < text.size() && isDigit(text[p]); ++p) ++digits;
    if (p < text.size() && text[p] == '.')
        for (++p; p < text.size() && isDigit(text[p]); ++p) ++digits;
    if (digits == 0) return 0;
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        size_t e = p + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        if (e < text.size() && isDigit(text[e])) {
            while (e < text.size() && isDigit(text[e])) ++e;
            p = e;
        }
    }
    return strtod(text.substr(start, p - start).c_str(), nullptr);
}

std::string lowerText(const std::string& text)
{
    std::string s = text;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string numberText(double x)
{
    char text[400];
    snprintf(text, sizeof text, "%.6f", x);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (s.size() > 1 && s.back() == '0') s.pop_back();
        if (s.size() > 1 && s.back() == '.') s.pop_back();
    }
    return s;
}

const double kRuleTolerance = 0.000001;

} // namespace

bool readRuleSpec(const std::string& spec, RuleSpec* out)
{
    *out = RuleSpec();
    std::vector<std::string> t = specTokens(spec);
    int32_t n = specDecimal(t.empty() ? std::string() : t[0]);
    if (n < 0) return false;
    if (t.size() < 2) {
        out->announcement = true;
        out->count = n;
        return true;
    }
    static const struct {
        const char* word;
        RuleKind kind;
    } kWords[] = {{"include", RULE_INCLUDE}, {"exclude", RULE_EXCLUDE}, {"in", RULE_IN}, {"out", RULE_OUT}};
    std::string keyword = t.size() > 2 ? lowerText(t[2]) : std::string();
    for (const auto& w : kWords)
        if (keyword == w.word) {
            out->kind = w.kind;
            break;
        }
    if (out->kind == RULE_NONE) return false;
    out->name = t[1].substr(0, RULE_FIELD_MAX);
    if (out->kind == RULE_INCLUDE || out->kind == RULE_EXCLUDE) {
        out->text = t.size() > 3 ? t[3].substr(0, RULE_FIELD_MAX) : std::string();
    } else {
        double a = t.size() > 3 ? specNumber(t[3]) : 0, b = t.size() > 4 ? specNumber(t[4]) : 0;
        out->low = a < b ? a : b;
        out->high = a < b ? b : a;
    }
    return true;
}

bool sameRule(const RuleSpec& a, const RuleSpec& b)
{
    if (a.announcement || b.announcement || a.kind != b.kind || lowerText(a.name) != lowerText(b.name)) return false;
    if (a.kind == RULE_INCLUDE || a.kind == RULE_EXCLUDE) return lowerText(a.text) == lowerText(b.text);
    return a.low == b.low && a.high == b.high;
}

bool ruleBroken(const RuleSpec& rule, const std::string& value)
{
    std::string v = value;
    if (!v.empty() && v.back() == '"') v.pop_back();
    if (!v.empty() && v[0] == '"') v.erase(0, 1);
    switch (rule.kind) {
    case RULE_INCLUDE:
    case RULE_EXCLUDE: {
        for (char& c : v)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        bool found = rule.text.find(v) != std::string::npos;
        return rule.kind == RULE_INCLUDE ? !found : found;
    }
    case RULE_IN: {
        double x = specNumber(v);
        return x < rule.low - kRuleTolerance || x > rule.high + kRuleTolerance;
    }
    case RULE_OUT: {
        double x = specNumber(v);
        return rule.low - kRuleTolerance < x && x < rule.high + kRuleTolerance;
    }
    default:
        return false;
    }
}

std::string ruleText(const RuleSpec& rule)
{
    if (rule.announcement) return "the count " + std::to_string(rule.count);
    switch (rule.kind) {
    case RULE_INCLUDE:
        return rule.name + " include \"" + rule.text + "\"";
    case RULE_EXCLUDE:
        return rule.name + " exclude \"" + rule.text + "\"";
    case RULE_IN:
    case RULE_OUT: {
        std::string s = rule.name + (rule.kind == RULE_IN ? " in " : " out ") + numberText(rule.low);
        if (rule.low != rule.high) s += " to " + numberText(rule.high);
        return s;
    }
    default:
        return rule.name + " (no rule)";
    }
}

} // namespace gvproto

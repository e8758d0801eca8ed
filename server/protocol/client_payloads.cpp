// client_payloads.cpp -- the readers of what a client sends
//
// The text payloads are matched against the shared run-time formats with the
// library's own scanner, so a client that fills a format wrongly is caught.

#include "gvproto/client_payloads.h"

#include <stdlib.h>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Turns client payloads into typed records, one reader for each shape. A reader first gets the
// payload as text through payloadText, then either matches it against a shared format with scan or
// cuts it by hand at fixed punctuation, and checks the leading letters before it reports true. The
// two lists with a closing count share readClosing. Readers keep no state between calls, but
// several write to the record while still parsing, so its contents count only when the result is
// true.
bool readJoin(const Bytes& payload, Join* out)
{
    // Six bytes are the letter, a four-byte tag and at least one byte for the identity, so the
    // reads at offsets 1 to 4 stay in bounds.
    if (payload.size() < 6 || payload[0] != 'J') return false;
    Bytes rest(payload.begin() + 5, payload.end());
    std::string identity;
    if (!payloadText(rest, &identity)) return false;
    out->tag = readLittle32(&payload[1]);
    out->identity = identity;
    return true;
}

bool readHelloAck(const Bytes& payload, HelloAck* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::helloAckFormat(), text, &f)) return false;
    if (f.size() != 2 || f[0] != "D") return false;
    out->platform = f[1][0];
    return true;
}

// Cuts the line at the first ' = "'. For Mrate = "25000" eq is 5 and the size 15, so the name is 4
// characters from index 1 and the value 15 - 5 - 5 = 5 characters from index 9. A value may itself
// hold quotes or ' = "', since only the first separator and the last character matter.
bool readValueLine(const Bytes& payload, ValueLine* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.size() < 6) return false;
    if (text[0] != 'M' && text[0] != 'L') return false;
    size_t eq = text.find(" = \"", 1);
    // The size test keeps the opening quote from passing as the closing one: Mrate = " has 9
    // characters where eq + 5 asks for 10. An empty value, with both quotes present, is accepted.
    if (eq == std::string::npos || text.back() != '"' || text.size() < eq + 5) return false;
    out->letter = text[0];
    out->name = text.substr(1, eq - 1);
    out->value = text.substr(eq + 4, text.size() - eq - 5);
    return true;
}

// A closing count "[<count> <words> found]": the count and the words.
bool readClosing(const std::string& closing, int* count, std::string* words)
{
    const std::string tail = " found]";
    if (closing.size() < 2 + tail.size() || closing[0] != '[' ||
        closing.compare(closing.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // For "[12 cvar matches found]" inner is "12 cvar matches"; the first blank parts the count 12
    // from the words "cvar matches", which the caller judges.
    std::string inner = closing.substr(1, closing.size() - 1 - tail.size());
    size_t blank = inner.find(' ');
    std::vector<std::string> f;
    if (blank == std::string::npos || !scan("%d", inner.substr(0, blank), &f)) return false;
    *count = atoi(f[0].c_str());
    *words = inner.substr(blank + 1);
    return true;
}

// Splits the text into entries and an optional closing count, as in "A[F1 = say hi] [F2 = quit] [2
// key binding matches found]". Without a closing, count stays -1. The count is stored as sent and
// not compared with the number of entries.
bool readBindingList(const Bytes& payload, BindingList* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'A') return false;
    out->entries.clear();
    out->count = -1;
    out->closing.clear();
    // The closing count is left out when the entries filled the buffer.
    size_t entriesEnd = text.size();
    // Entries end in "] " with a blank, so a final ']' can only belong to the closing count.
    if (text.size() > 1 && text.back() == ']') {
        size_t at = text.rfind('[');
        std::string words;
        if (at == std::string::npos || at == 0 || !readClosing(text.substr(at), &out->count, &words) ||
            (words != "key binding match" && words != "key binding matches"))
            return false;
        out->closing = text.substr(at);
        entriesEnd = at;
    }
    std::string entries = text.substr(1, entriesEnd - 1);
    size_t p = 0;
    while (p < entries.size()) {
        if (entries[p] != '[') return false;
        // In "[F1 = say hi] " with p at 0, eq is 3 and end is 12: the key is 2 characters from
        // index 1, the binding 6 from index 6, and the next entry starts at 14.
        size_t eq = entries.find(" = ", p);
        size_t end = entries.find("] [", p);
        // The last entry has no follower, so its "] " must be the final two characters. For a lone
        // "[" the subtraction wraps, but eq is then npos and the next test returns before compare
        // uses end.
        if (end == std::string::npos) end = entries.size() - 2;
        if (eq == std::string::npos || eq > end || entries.compare(end, 2, "] ") != 0) return false;
        out->entries.push_back({entries.substr(p + 1, eq - p - 1), entries.substr(eq + 3, end - eq - 3)});
        p = end + 2;
    }
    return true;
}

// Reads quoted names, each followed by a blank, until something other than a quote begins the
// closing count, as in Q"cg_fov" "rate" [2 cvar matches found]. Unlike in a binding list the
// closing is required, because its words decide the kind. A list without names is valid.
bool readCvarList(const Bytes& payload, CvarList* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'Q') return false;
    out->names.clear();
    size_t p = 1;
    while (p < text.size() && text[p] == '"') {
        size_t close = text.find('"', p + 1);
        // The bound comes first because the next character is read right after it; a name that
        // ends the text is refused.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ' ') return false;
        out->names.push_back(text.substr(p + 1, close - p - 1));
        p = close + 2;
    }
    out->closing = text.substr(p);
    std::string words;
    if (!readClosing(out->closing, &out->count, &words)) return false;
    if (words == "cvar match" || words == "cvar matches")
        out->kind = CVAR_MATCHES;
    else if (words == "user cvar" || words == "user cvars")
        out->kind = USER_CVARS;
    else if (words == "changed cvar" || words == "changed cvars")
        out->kind = CHANGED_CVARS;
    else
        return false;
    return true;
}

bool readFindingStatus(const Bytes& payload, FindingStatus* out)
{
    std::string text;
    std::vector<std::string> f;
    // Two one-character fields go in front of the shared format to catch the letters, which leaves
    // the status as the third field.
    std::string format = std::string("%c%c") + gv_shared::findingStatusFormat().c_str();
    if (!payloadText(payload, &text) || !scan(format.c_str(), text, &f) || f.size() != 3) return false;
    if (f[0] != "B" || (f[1] != "K" && f[1] != "N")) return false;
    out->letter = f[1][0];
    out->status = static_cast<int32_t>(strtol(f[2].c_str(), nullptr, 10));
    return true;
}

bool readIdentityReport(const Bytes& payload, IdentityReport* out)
{
    std::string text;
    if (!payloadText(payload, &text)) return false;
    std::string format = gv_shared::identityReportFormat().c_str();
    std::vector<std::string> f;
    // The longer form, with the first identity as a fourth field, is tried before the plain one;
    // hasFirst records which of them matched.
    if (scan((format + " %s").c_str(), text, &f) && f.size() == 4) {
        out->hasFirst = true;
        out->first = f[3];
    } else {
        // Starts the second match with an empty list, whatever the first attempt left in it.
        f.clear();
        if (!scan(format.c_str(), text, &f) || f.size() != 3) return false;
        out->hasFirst = false;
        out->first.clear();
    }
    if (f[0] != "B" || f[1] != "M") return false;
    out->identity = f[2];
    return true;
}

bool readCheckAck(const Bytes& payload, CheckAck* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::checkAckFormat(), text, &f) || f.size() != 4) return false;
    if (f[0] != "B" || f[1] != "K" || (f[2] != "L" && f[2] != "O")) return false;
    out->letter = f[2][0];
    out->tokens = atoi(f[3].c_str());
    return true;
}

bool readMemoryAnswer(const Bytes& payload, MemoryAnswer* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::memoryAnswerFormat(), text, &f) || f.size() != 6) return false;
    if (f[0] != "B" || f[1] != "P") return false;
    out->letter = f[2][0];
    // Address and length are hexadecimal text; the address needs the 64-bit conversion.
    out->address = strtoull(f[3].c_str(), nullptr, 16);
    out->length = static_cast<uint32_t>(strtoul(f[4].c_str(), nullptr, 16));
    out->digest = f[5];
    if (out->digest != "-") {
        // A digest other than "-" must be 32 upper-case hex digits; the loop turns away a to f,
        // which keeps one spelling for each digest.
        if (out->digest.size() != 32) return false;
        for (char c : out->digest)
            if (!isHex(c) || (c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

// The argument starts after the letters: index 1 for 'U' and 'V', 2 for "BB", and 3 for "BD" and
// "BJ", whose blank is checked and skipped. It may be empty, and question stays 0 for 'U' and 'V'.
bool readForward(const Bytes& payload, Forward* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty()) return false;
    out->kind = text[0];
    out->question = 0;
    if (text[0] == 'U' || text[0] == 'V') {
        out->argument = text.substr(1);
        return true;
    }
    if (text[0] != 'B' || text.size() < 2) return false;
    out->question = text[1];
    if (text[1] == 'B') {
        out->argument = text.substr(2);
        return true;
    }
    if ((text[1] != 'D' && text[1] != 'J') || text.size() < 3 || text[2] != ' ') return false;
    out->argument = text.substr(3);
    return true;
}

// --- console-variable rules -------------------------------------------------------------------

bool readRuleProgress(const Bytes& payload, RuleProgress* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::ruleProgressFormat(), text, &f) || f.size() != 3)
        return false;
    if (f[0] != "B" || f[1] != "C") return false;
    out->taken = static_cast<int32_t>(strtol(f[2].c_str(), nullptr, 10));
    return true;
}

// --- registered names -----------------------------------------------------------------

// An entry is "\"<match>\" \"<digest>\" <kind> ". The match text is the
// client's and may itself hold a quote, so the end of an entry is found from
// the fixed shape behind the match: 32 hex digits in quotes and a number.
bool readRegNameList(const Bytes& payload, std::vector<RegNameEntry>* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.size() < 2 || text[0] != 'R') return false;
    out->clear();
    size_t p = 1;
    while (p < text.size()) {
        if (text[p] != '"') return false;
        bool found = false;
        // Tries each '" "' as the end of the match text and takes the first one with a well-formed
        // digest and kind behind it. In R"clan" "<digest>" 2 the values are p = 1, q = 6, d = 9
        // and k = 43, and the next entry starts at 45.
        for (size_t q = text.find("\" \"", p + 1); q != std::string::npos; q = text.find("\" \"", q + 1)) {
            const size_t d = q + 3;
            // 32 digits, a quote and a blank must fit from d on. Later candidates lie further
            // right, so the search can stop here.
            if (d + 34 > text.size()) break;
            bool hex = true;
            for (size_t i = 0; i < 32; ++i)
                if (!isHex(text[d + i]) || (text[d + i] >= 'a' && text[d + i] <= 'f')) hex = false;
            if (!hex || text.compare(d + 32, 2, "\" ") != 0) continue;
            size_t k = d + 34, end = k;
            while (end < text.size() && isDigit(text[end])) ++end;
            // The kind needs at least one digit and a blank after it, on the last entry too.
            if (end == k || end >= text.size() || text[end] != ' ') continue;
            RegNameEntry e;
            e.match = text.substr(p + 1, q - p - 1);
            e.digest = text.substr(d, 32);
            e.kind = atoi(text.substr(k, end - k).c_str());
            out->push_back(e);
            p = end + 1;
            found = true;
            break;
        }
        // One malformed entry fails the whole list, since nothing marks where the next would
        // start.
        if (!found) return false;
    }
    return true;
}

} // namespace gvproto

// server_payloads.cpp -- the payloads a server sends to a client

#include "gvproto/server_payloads.h"

#include <stdio.h>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Turns arguments into payload texts and passes each to withKind for the kind letter and the zero.
// Names and values of a rule go through a quoting helper first, so that the reader's tokenizer
// finds each one whole. requestKey yields a number instead of a payload; the caller writes it as
// text and gives it to screenshotRequestPayload as the key.
Bytes messagePayload(const std::string& text)
{
    return withKind('A', text);
}

Bytes requestPayload(char letter, const std::string& argument)
{
    return withKind('B', std::string(1, letter) + argument);
}

Bytes helloPayload(const Hello& h)
{
    std::string t(1, h.first);
    // The list order is the order in the payload. An untouched Hello gives "x 1016 1016 0 1 2 3
    // 4".
    for (int32_t v : {h.serverVersion, h.requiredClient, h.requiredAgent, h.keys[0], h.keys[1], h.keys[2], h.keys[3]})
        t += " " + std::to_string(v);
    if (!h.guid.empty()) t += " " + h.guid;
    return withKind('C', t);
}

Bytes restartPayload(char letter, int piece)
{
    // Letter C with piece 5 gives "PNGC5", with piece -1 "PNGC-".
    return withKind('O', std::string("PNG") + letter + (piece < 0 ? std::string("-") : std::to_string(piece)));
}

Bytes restartPayloadText(const std::string& text)
{
    return withKind('O', text);
}

Bytes agentCommandPayload(int op, const std::string& rest)
{
    return withKind('N', std::to_string(op) + (rest.empty() ? std::string() : " " + rest));
}

Bytes patternPayload(const std::vector<std::string>& entries)
{
    std::string t;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Only between entries: a single entry carries no separator, and an empty list gives an
        // empty text.
        if (i) t += gv_shared::kPatternSeparator;
        t += entries[i];
    }
    return withKind('S', t);
}

std::string memoryQueryArgument(uint64_t address, uint32_t length)
{
    char text[64];
    // Both numbers are hex without a prefix: address 0x401000 and length 16 give "401000 10".
    snprintf(text, sizeof text, "%llX %X", static_cast<unsigned long long>(address), length);
    return text;
}

// --- console-variable rules -------------------------------------------------------------------

namespace {

std::string ruleField(const std::string& field)
{
    // Unquoted, an empty field would vanish between two blanks and the next field would take its
    // place, while a field with a blank would become two.
    if (!field.empty() && field.find_first_of(" \t") == std::string::npos) return field;
    return "\"" + field + "\"";
}

} // namespace

Bytes rulePayload(int index, const std::string& name, const std::string& keyword, const std::string& first,
                  const std::string& second)
{
    std::string t = std::to_string(index) + " " + ruleField(name) + " " + keyword + " " + ruleField(first);
    if (!second.empty()) t += " " + ruleField(second);
    return withKind('K', t);
}

Bytes ruleSpecPayload(const std::string& spec)
{
    return withKind('K', spec);
}

Bytes ruleCountPayload(int count)
{
    return withKind('K', std::to_string(count));
}

// --- screenshot requests ----------------------------------------------------------------

uint32_t requestKey(int32_t helloKey3, int32_t number, bool bad)
{
    // Any product with the tag in its top byte, times the inverse, passes;
    // the low bits come from the number so that requests differ.
    const uint32_t low = (static_cast<uint32_t>(number) * 2654435761u) & 0xFFFFFFu;
    // The multiplier that makes low is odd, so numbers that differ in their lower 24 bits get
    // different low bits.
    uint32_t combined = ((gv_shared::kRequestKeyTag << 24) | low) * gv_shared::kRequestKeyInverse;
    if (bad)
        for (int i = 0; i < 64 && gv_shared::requestKeyAccepted(combined); ++i) combined += 0x01000193u;
    // XOR with the same key number a second time cancels it and gives combined back.
    return combined ^ static_cast<uint32_t>(helloKey3);
}

Bytes screenshotRequestPayload(const std::string& delay, const std::string& key, int32_t number,
                               const std::string& fields)
{
    std::string text = delay + " " + key + " " + std::to_string(number);
    if (!fields.empty()) text += " " + fields;
    return withKind('I', text);
}

} // namespace gvproto

// peer_codec.cpp -- frames, key and payloads as the server side reads them
//
// Written from the protocol, not from the module: the only things taken from
// the module's tree are the shared constants and the run-time formats, which
// the readers here match with a small scanner of their own.

#include "peer_codec.h"

// The low-level MD5_* calls expose the chaining words; OpenSSL 3 marks them
// deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/shared.h"

namespace gvpeer {

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Matches text against one of the shared formats and collects the fields:
// %c one character, %d a signed decimal, %X or %lX hexadecimal digits, %s
// the run up to the format's next literal character (or to the end).
bool scan(const char* format, const std::string& text, std::vector<std::string>* fields)
{
    size_t t = 0;
    const size_t n = text.size();
    for (const char* f = format; *f; ++f) {
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') ++f;
            if (t >= n || text[t] != *f) return false;
            ++t;
            continue;
        }
        ++f;
        if (*f == 'l') ++f;
        size_t start = t;
        switch (*f) {
        case 'c':
            if (t >= n) return false;
            ++t;
            break;
        case 'd':
            if (t < n && text[t] == '-') ++t;
            if (t >= n || !isDigit(text[t])) return false;
            while (t < n && isDigit(text[t])) ++t;
            break;
        case 'X':
            if (t >= n || !isHex(text[t])) return false;
            while (t < n && isHex(text[t])) ++t;
            break;
        case 's': {
            char stop = f[1];
            if (stop == '%') return false; // two fields without a literal between them
            size_t end = stop ? text.find(stop, t) : n;
            if (end == std::string::npos) return false;
            t = end;
            break;
        }
        default:
            return false;
        }
        fields->push_back(text.substr(start, t - start));
    }
    return t == n;
}

// A client payload is a text followed by exactly one zero.
bool payloadText(const Bytes& payload, std::string* text)
{
    if (payload.empty() || payload.back() != 0) return false;
    text->assign(payload.begin(), payload.end() - 1);
    return text->find('\0') == std::string::npos;
}

uint32_t readBig32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t readLittle32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

std::string hexOf(const uint8_t* bytes, size_t n, const char* digits)
{
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

std::string hexUpper(const uint8_t* bytes, size_t n)
{
    return hexOf(bytes, n, "0123456789ABCDEF");
}

Bytes withKind(char kind, const std::string& text)
{
    Bytes b;
    b.push_back(static_cast<uint8_t>(kind));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

} // namespace

Bytes bytesOf(const std::string& text, bool withZero)
{
    Bytes b(text.begin(), text.end());
    if (withZero) b.push_back(0);
    return b;
}

std::string textOf(const Bytes& payload, size_t from)
{
    std::string s;
    for (size_t i = from; i < payload.size() && payload[i]; ++i) s += static_cast<char>(payload[i]);
    return s;
}

uint32_t checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = gv_shared::kChecksumStart;
    for (size_t i = 0; i < length; ++i) {
        int32_t c = static_cast<int8_t>(data[i]);
        sum += (static_cast<uint32_t>(c) + gv_shared::kChecksumAddend) * gv_shared::kChecksumMultiplier +
               static_cast<uint32_t>(i);
    }
    return sum;
}

std::string deriveKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4)
{
    std::string key = gv_shared::packetKeyBase().c_str();
    if (key.size() > 32) key.resize(32);
    const uint32_t a = static_cast<uint32_t>(k1), b2 = static_cast<uint32_t>(k2);
    const uint32_t c = static_cast<uint32_t>(k3), d = static_cast<uint32_t>(k4);
    for (size_t i = 0; i < key.size(); ++i) {
        uint32_t b = static_cast<uint8_t>(key[i]);
        uint32_t pos = static_cast<uint32_t>(i);
        uint32_t v = a * b + b2 * b2 + c * (pos + static_cast<uint32_t>(gv_shared::kPacketKeyP)) +
                     b * (pos + static_cast<uint32_t>(gv_shared::kPacketKeyQ)) *
                         (d + static_cast<uint32_t>(gv_shared::kPacketKeyR));
        uint8_t low = static_cast<uint8_t>(v & 0xFF);
        key[i] = static_cast<char>(low ? low : static_cast<uint8_t>(i + 1));
    }
    return key;
}

// --- identity ---------------------------------------------------------------------------

std::string playerIdentityOf(const std::string& keyLine)
{
    // The client reads at most 99 characters of the line and folds only the
    // letters A to Z, so the digest is taken of exactly that.
    std::string line = keyLine.substr(0, keyLine.find_first_of("\r\n"));
    if (line.size() > 99) line.resize(99);
    for (char& c : line)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    const Bytes digest = seededDigest(line.data(), line.size(), gv_shared::kSeedIdentity);
    return hexOf(digest.data(), digest.size(), "0123456789abcdef");
}

// --- seeded digest ------------------------------------------------------------------------

Bytes seededDigest(const void* data, size_t length, int32_t seed)
{
    // The low-level context, so the chaining words can be started the way
    // the seeded digest starts them: an implementation that owes nothing to
    // the module's.
    const uint32_t s = static_cast<uint32_t>(seed);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    ctx.A = 0x67452301u + s * gv_shared::kDigestMultiplier[0];
    ctx.B = 0xEFCDAB89u + s * gv_shared::kDigestMultiplier[1];
    ctx.C = 0x98BADCFEu + s * gv_shared::kDigestMultiplier[2];
    ctx.D = 0x10325476u + s * gv_shared::kDigestMultiplier[3];
    MD5_Update(&ctx, data, length);
    Bytes out(MD5_DIGEST_LENGTH);
    MD5_Final(out.data(), &ctx);
    return out;
}

std::string seededDigestHex(const void* data, size_t length, int32_t seed)
{
    const Bytes digest = seededDigest(data, length, seed);
    return hexUpper(digest.data(), digest.size());
}

std::string seededDigestHex(const std::string& text, int32_t seed)
{
    return seededDigestHex(text.data(), text.size(), seed);
}

// --- frames -----------------------------------------------------------------------------

Bytes plainFrame(uint32_t clientTag, const Bytes& payload)
{
    Bytes f = {'G', 'V', '_', 'P'};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(clientTag >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes scrambledFrame(const std::string& key, const Bytes& payload)
{
    Bytes f = {'G', 'V', '_', 'E'};
    uint32_t sum = checksum(payload.data(), payload.size());
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(key.empty() ? payload[i] : static_cast<uint8_t>(payload[i] ^ static_cast<uint8_t>(key[i % key.size()])));
    return f;
}

void setLengthField(Bytes* frame, uint16_t length)
{
    if (frame->size() < 10) return;
    (*frame)[8] = static_cast<uint8_t>(length >> 8);
    (*frame)[9] = static_cast<uint8_t>(length);
}

void breakChecksum(Bytes* frame)
{
    if (frame->size() >= 8) (*frame)[7] ^= 0x5A;
}

Frame readFrame(const Bytes& f, const std::string& key)
{
    Frame r;
    if (f.size() < 4 || f[0] != 'G' || f[1] != 'V' || f[2] != '_') {
        r.error = "frame does not begin with GV_";
        return r;
    }
    if (f[3] == 'P') {
        if (f.size() < 8) {
            r.error = "plain frame shorter than its header";
            return r;
        }
        r.tag = readLittle32(&f[4]);
        r.payload.assign(f.begin() + 8, f.end());
        r.valid = true;
        return r;
    }
    if (f[3] != 'E') {
        r.error = "unknown header kind";
        return r;
    }
    r.scrambled = true;
    if (f.size() < 10) {
        r.error = "scrambled frame shorter than its header";
        return r;
    }
    r.checksum = readBig32(&f[4]);
    size_t n = static_cast<size_t>(f[8]) << 8 | f[9];
    if (f.size() != n + 10) {
        r.error = "length field disagrees with the frame";
        return r;
    }
    for (size_t i = 0; i < n; ++i)
        r.payload.push_back(key.empty() ? f[10 + i] : static_cast<uint8_t>(f[10 + i] ^ static_cast<uint8_t>(key[i % key.size()])));
    if (checksum(r.payload.data(), r.payload.size()) != r.checksum) {
        r.error = "checksum does not verify";
        return r;
    }
    r.valid = true;
    return r;
}

// --- server payloads -----------------------------------------------------------------------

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
    for (int32_t v : {h.serverVersion, h.requiredClient, h.requiredAgent, h.keys[0], h.keys[1], h.keys[2], h.keys[3]})
        t += " " + std::to_string(v);
    if (!h.guid.empty()) t += " " + h.guid;
    return withKind('C', t);
}

Bytes restartPayload(char letter, int piece)
{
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

bool readModuleRequest(const Bytes& payload, ModuleRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::moduleRequestFormat(), text, &f) || f.size() != 4) return false;
    if (f[0] != "E" && f[0] != "F") return false;
    out->kind = f[0][0];
    out->platform = f[1][0];
    out->required = static_cast<int32_t>(strtol(f[2].c_str(), nullptr, 10));
    out->current = static_cast<int32_t>(strtol(f[3].c_str(), nullptr, 10));
    return true;
}

bool readFailureReport(const Bytes& payload, std::string* message)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'P') return false;
    *message = text.substr(1);
    return true;
}

std::string moduleEntryLine(char role, char platform, int32_t version, const Bytes& file)
{
    char head[64];
    snprintf(head, sizeof head, "F %c %c %d %zX ", role, platform, version, file.size());
    return head + seededDigestHex(file.data(), file.size(), 0) + " " +
           seededDigestHex(file.data(), file.size(), gv_shared::kSeedModule);
}

Bytes updateAnnouncePayload(uint32_t size, const std::string& digestText, const std::string& name)
{
    return withKind('G', std::to_string(size) + " " + digestText + " " + name);
}

Bytes updatePiecePayload(uint32_t k, const Bytes& bytes)
{
    Bytes b;
    b.push_back('H');
    b.push_back(static_cast<uint8_t>((k >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>(k & 0xFF));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

bool readPieceRequest(const Bytes& payload, PieceRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text)) return false;
    // The nothing-pending text would also read as a request for piece -1.
    if (scan(gv_shared::noTransferFormat(), text, &f) && f.size() == 2 && f[0] == "O") {
        out->role = f[1][0];
        out->piece = -1;
        return true;
    }
    f.clear();
    if (!scan(gv_shared::pieceRequestFormat(), text, &f) || f.size() != 3 || f[0] != "O") return false;
    if (f[2][0] == '-') return false;
    out->role = f[1][0];
    out->piece = atoi(f[2].c_str());
    return true;
}

Bytes patternPayload(const std::vector<std::string>& entries)
{
    std::string t;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) t += gv_shared::kPatternSeparator;
        t += entries[i];
    }
    return withKind('S', t);
}

std::string memoryQueryArgument(uint64_t address, uint32_t length)
{
    char text[64];
    snprintf(text, sizeof text, "%llX %X", static_cast<unsigned long long>(address), length);
    return text;
}

// --- client payloads ---------------------------------------------------------------------------

bool readJoin(const Bytes& payload, Join* out)
{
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

bool readValueLine(const Bytes& payload, ValueLine* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.size() < 6) return false;
    if (text[0] != 'M' && text[0] != 'L') return false;
    size_t eq = text.find(" = \"", 1);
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
    std::string inner = closing.substr(1, closing.size() - 1 - tail.size());
    size_t blank = inner.find(' ');
    std::vector<std::string> f;
    if (blank == std::string::npos || !scan("%d", inner.substr(0, blank), &f)) return false;
    *count = atoi(f[0].c_str());
    *words = inner.substr(blank + 1);
    return true;
}

bool readBindingList(const Bytes& payload, BindingList* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'A') return false;
    out->entries.clear();
    out->count = -1;
    out->closing.clear();
    // The closing count is left out when the entries filled the buffer.
    size_t entriesEnd = text.size();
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
        size_t eq = entries.find(" = ", p);
        size_t end = entries.find("] [", p);
        if (end == std::string::npos) end = entries.size() - 2;
        if (eq == std::string::npos || eq > end || entries.compare(end, 2, "] ") != 0) return false;
        out->entries.push_back({entries.substr(p + 1, eq - p - 1), entries.substr(eq + 3, end - eq - 3)});
        p = end + 2;
    }
    return true;
}

bool readCvarList(const Bytes& payload, CvarList* out)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'Q') return false;
    out->names.clear();
    size_t p = 1;
    while (p < text.size() && text[p] == '"') {
        size_t close = text.find('"', p + 1);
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
    if (scan((format + " %s").c_str(), text, &f) && f.size() == 4) {
        out->hasFirst = true;
        out->first = f[3];
    } else {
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
    out->address = strtoull(f[3].c_str(), nullptr, 16);
    out->length = static_cast<uint32_t>(strtoul(f[4].c_str(), nullptr, 16));
    out->digest = f[5];
    if (out->digest != "-") {
        if (out->digest.size() != 32) return false;
        for (char c : out->digest)
            if (!isHex(c) || (c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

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

namespace {

std::string ruleField(const std::string& field)
{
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
        for (size_t q = text.find("\" \"", p + 1); q != std::string::npos; q = text.find("\" \"", q + 1)) {
            const size_t d = q + 3;
            if (d + 34 > text.size()) break;
            bool hex = true;
            for (size_t i = 0; i < 32; ++i)
                if (!isHex(text[d + i]) || (text[d + i] >= 'a' && text[d + i] <= 'f')) hex = false;
            if (!hex || text.compare(d + 32, 2, "\" ") != 0) continue;
            size_t k = d + 34, end = k;
            while (end < text.size() && isDigit(text[end])) ++end;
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
        if (!found) return false;
    }
    return true;
}

// --- screenshot requests and uploads -------------------------------------------------------

uint32_t requestKey(int32_t helloKey3, int32_t number, bool bad)
{
    // Any product with the tag in its top byte, times the inverse, passes;
    // the low bits come from the number so that requests differ.
    const uint32_t low = (static_cast<uint32_t>(number) * 2654435761u) & 0xFFFFFFu;
    uint32_t combined = ((gv_shared::kRequestKeyTag << 24) | low) * gv_shared::kRequestKeyInverse;
    if (bad)
        for (int i = 0; i < 64 && gv_shared::requestKeyAccepted(combined); ++i) combined += 0x01000193u;
    return combined ^ static_cast<uint32_t>(helloKey3);
}

Bytes screenshotRequestPayload(const std::string& delay, const std::string& key, int32_t number,
                               const std::string& fields)
{
    std::string text = delay + " " + key + " " + std::to_string(number);
    if (!fields.empty()) text += " " + fields;
    return withKind('I', text);
}

std::string md5Hex(const Bytes& data)
{
    uint8_t out[MD5_DIGEST_LENGTH];
    MD5(data.data(), data.size(), out);
    return hexUpper(out, sizeof out);
}

bool readUploadHeader(const Bytes& payload, UploadHeader* out)
{
    // "G<size> <32 hex> <letter><name>" and its zero.
    if (payload.size() < 2 || payload[0] != 'G' || payload.back() != 0) return false;
    const std::string text = textOf(payload, 1);
    if (text.size() + 2 != payload.size()) return false;
    size_t p = 0;
    while (p < text.size() && isDigit(text[p])) ++p;
    if (p == 0 || p > 10 || p >= text.size() || text[p] != ' ') return false;
    const unsigned long size = strtoul(text.substr(0, p).c_str(), nullptr, 10);
    ++p;
    if (p + 34 > text.size()) return false;
    for (size_t i = 0; i < 32; ++i)
        if (!isHex(text[p + i]) || (text[p + i] >= 'a' && text[p + i] <= 'f')) return false;
    if (text[p + 32] != ' ') return false;
    const char letter = text[p + 33];
    if (letter < 'A' || letter > 'Z') return false;
    out->size = size;
    out->digest = text.substr(p, 32);
    out->letter = letter;
    out->name = text.substr(p + 34);
    return !out->name.empty();
}

bool readUploadPiece(const Bytes& payload, UploadPiece* out)
{
    const size_t head = gv_shared::kUploadPieceHeader;
    if (payload.size() < head || payload[0] != 'H') return false;
    if (payload.size() - head > static_cast<size_t>(gv_shared::kUploadPieceSize)) return false;
    if (payload[3] < 'A' || payload[3] > 'Z') return false;
    out->number = payload[1] * 256 + payload[2];
    out->letter = static_cast<char>(payload[3]);
    out->data.assign(payload.begin() + static_cast<long>(head), payload.end());
    return true;
}

bool UploadAssembler::take(const Bytes& payload)
{
    UploadHeader h;
    if (readUploadHeader(payload, &h)) {
        for (Upload& u : uploads_) {
            if (u.header.letter != h.letter) continue;
            const int headers = u.headers;
            u = Upload();
            u.header = h;
            u.headers = headers + 1;
            return true;
        }
        Upload u;
        u.header = h;
        u.headers = 1;
        uploads_.push_back(u);
        return true;
    }
    UploadPiece piece;
    if (!readUploadPiece(payload, &piece)) return false;
    for (Upload& u : uploads_) {
        if (u.header.letter != piece.letter) continue;
        const size_t n = static_cast<size_t>(piece.number);
        if (u.pieces.size() <= n) {
            u.pieces.resize(n + 1);
            u.havePiece.resize(n + 1, false);
        }
        u.pieces[n] = piece.data;
        u.havePiece[n] = true;
        u.pieceOrder.push_back(piece.number);
        return true;
    }
    return false;
}

const UploadAssembler::Upload* UploadAssembler::find(char letter) const
{
    for (const Upload& u : uploads_)
        if (u.header.letter == letter) return &u;
    return nullptr;
}

bool UploadAssembler::complete(char letter, Bytes* file, std::string* error) const
{
    const Upload* u = find(letter);
    if (!u) {
        *error = "no announcement for this letter";
        return false;
    }
    const size_t size = u->header.size;
    const size_t piece = gv_shared::kUploadPieceSize;
    const size_t count = (size + piece - 1) / piece;
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        if (i >= u->havePiece.size() || !u->havePiece[i]) {
            *error = "piece " + std::to_string(i) + " missing";
            return false;
        }
        const size_t want = i + 1 < count ? piece : size - piece * i;
        if (u->pieces[i].size() != want) {
            *error = "piece " + std::to_string(i) + " has " + std::to_string(u->pieces[i].size()) +
                     " bytes, not " + std::to_string(want);
            return false;
        }
        out.insert(out.end(), u->pieces[i].begin(), u->pieces[i].end());
    }
    if (u->pieces.size() > count) {
        *error = "pieces beyond the announced size";
        return false;
    }
    if (md5Hex(out) != u->header.digest) {
        *error = "MD5 digest differs from the announcement";
        return false;
    }
    *file = out;
    return true;
}

bool readSignature(const Bytes& datagram, const std::string& password, Signature* out)
{
    if (password.empty()) return false;
    size_t u = 0;
    while (u < datagram.size() && datagram[u]) ++u;
    const size_t tag = gv_shared::kSignatureTagLength;
    if (u == 0 || u + 1 + tag >= datagram.size()) return false;
    if (memcmp(datagram.data() + u + 1, gv_shared::kSignatureTag, tag) != 0) return false;

    const Bytes key = seededDigest(password.data(), password.size(), gv_shared::kSeedLogPassword);
    Bytes plain(datagram);
    const size_t p = password.size();
    for (size_t k = 0; u + 1 + tag + k < plain.size(); ++k) plain[u + 1 + tag + k] ^= key[(k % p) % 16];

    // The second user name, its zero, then the rest of the line and a final zero.
    const size_t second = u + 1 + tag;
    if (plain.back() != 0 || second + u >= plain.size() - 1) return false;
    if (memcmp(plain.data(), plain.data() + second, u) != 0 || plain[second + u] != 0) return false;
    plain[u] = ' ';
    plain[second + u] = ' ';
    for (size_t i = 0; i + 1 < plain.size(); ++i)
        if (plain[i] == 0) return false;
    out->user.assign(reinterpret_cast<const char*>(datagram.data()), u);
    out->line.assign(reinterpret_cast<const char*>(plain.data()), plain.size() - 1);
    return true;
}

// --- master servers -------------------------------------------------------------------

Bytes masterListFrameOf(const std::string& masterKey, const Bytes& plain)
{
    Bytes f = {'G', 'V', '_', '1'};
    for (size_t i = 0; i < plain.size(); ++i) {
        uint8_t b = plain[i];
        if (!masterKey.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(masterKey[i % masterKey.size()]));
        f.push_back(b);
    }
    return f;
}

Bytes masterListFrame(const std::string& masterKey, const std::string& text)
{
    return masterListFrameOf(masterKey, bytesOf(text));
}

bool readMasterRequest(const Bytes& datagram, MasterRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(datagram, &text) || !scan(gv_shared::masterRequestFormat(), text, &f)) return false;
    if (f.size() != 2 || f[1].size() != 1) return false;
    // A key the client could not have made: answers scrambled with it would
    // reach no client.
    const std::string& key = f[0];
    if (key.size() < 8 || key.size() > 15) return false;
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 132 || c == '"') return false;
    }
    out->key = f[0];
    out->role = f[1][0];
    return true;
}

namespace {

void putBig32(Bytes* out, uint32_t value)
{
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// "GV_C", then the body with every byte after the id combined with key
// character (i + 8) mod key length.
Bytes transferPacket(const Bytes& body, const std::string& key)
{
    Bytes p = {'G', 'V', '_', 'C'};
    for (size_t i = 0; i < body.size(); ++i) {
        uint8_t c = body[i];
        if (!key.empty() && i >= 4) c ^= static_cast<uint8_t>(key[(i + 8) % key.size()]);
        p.push_back(c);
    }
    return p;
}

} // namespace

Bytes transferHeaderBlock(uint32_t id, uint32_t plainSize, uint32_t sentSize, const Bytes& digest,
                          const std::string& name, const std::string& key)
{
    Bytes body;
    putBig32(&body, id);
    body.insert(body.end(), {'R', 'X', 'F', 'H'});
    putBig32(&body, plainSize);
    putBig32(&body, sentSize);
    for (size_t i = 0; i < 16; ++i) body.push_back(i < digest.size() ? digest[i] : 0);
    Bytes n = bytesOf(name);
    body.insert(body.end(), n.begin(), n.end());
    return transferPacket(body, key);
}

Bytes transferDataBlock(uint32_t id, uint32_t block, const Bytes& data, const std::string& key)
{
    Bytes body;
    putBig32(&body, id);
    body.insert(body.end(), {'R', 'X', 'F', 'B'});
    putBig32(&body, block);
    body.insert(body.end(), data.begin(), data.end());
    return transferPacket(body, key);
}

Bytes masterTestPacket()
{
    Bytes p = {'G', 'V', '_', 'M'};
    const Bytes body = bytesOf("gvpeer master test");
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

} // namespace gvpeer

// game_model.cpp -- the stand-in games' variables, bindings, server info and
// query answers
//
// Names compare without case in ASCII only, as the games' C locale does.
// Every answer goes into the caller's buffer through one bounded copy, and
// the buffer's text is read no further than the capacity the caller states:
// the module's buffer is the only memory the model touches that it does not
// own.

#include "game_model.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Only the 26 letters A to Z change, so bytes above 127 have to match exactly.
int lowerAscii(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool equalNoCase(const std::string& a, const char* b)
{
    // The equal-length test comes first, so the loop can index both texts up to n without running
    // past either end.
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An empty part is found in every text, the empty one included.
bool containsNoCase(const std::string& text, const char* part)
{
    size_t n = strlen(part);
    // Written as i + n <= size because size - n would wrap round for a part longer than the text:
    // with "ab" and "abc", 0 + 3 <= 2 fails at once and nothing is read.
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t j = 0;
        while (j < n && lowerAscii(static_cast<unsigned char>(text[i + j])) ==
                            lowerAscii(static_cast<unsigned char>(part[j])))
            ++j;
        if (j == n) return true;
    }
    return false;
}

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// The text as a table field of `size` bytes would hold it (0: whole).
std::string cut(const char* text, size_t size)
{
    std::string s = orEmpty(text);
    // The size counts the terminator, so a field of 8 bytes keeps at most 7 characters.
    if (size > 0 && s.size() > size - 1) s.resize(size - 1);
    return s;
}

// Needs a capacity of at least 1, since capacity - 1 would wrap at 0; gm_answerQuery turns such
// calls away first. With capacity 4, "hello" is written as "hel" and a terminator.
void answerText(char* buffer, size_t capacity, const std::string& text)
{
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

void answerNumber(char* buffer, size_t capacity, long number)
{
    snprintf(buffer, capacity, "%ld", number);
}

std::string readInput(const char* buffer, size_t capacity)
{
    // Stops at capacity - 1 even when the caller's text has no terminator.
    size_t n = 0;
    while (n + 1 < capacity && buffer[n]) ++n;
    return std::string(buffer, n);
}

// Asked only when a new entry is about to be added: with max 2 and two entries held, the third is
// refused.
bool full(size_t count, size_t max)
{
    return max > 0 && count >= max;
}

const GameKey* findKey(const GameModel* m, long number)
{
    for (const GameKey& k : m->keys)
        if (k.number == number) return &k;
    return nullptr;
}

// --- the answers -------------------------------------------------------------------

intptr_t answerCvarValue(GameModel* m, const std::string& in, char* buffer, size_t capacity)
{
    const GameCvar* c = gm_findCvar(m, in.c_str());
    // An unknown variable and one with an empty value both leave an empty buffer; only the result,
    // 1 or 0, tells them apart.
    answerText(buffer, capacity, c ? c->value : std::string());
    return c ? 0 : 1;
}

intptr_t answerServerInfo(GameModel* m, const std::string& in, char* buffer, size_t capacity)
{
    for (const GameInfoEntry& e : m->serverInfo) {
        if (equalNoCase(e.key, in.c_str())) {
            answerText(buffer, capacity, e.value);
            return 0;
        }
    }
    buffer[0] = 0;
    return 1;
}

// "%d %s": one blank separates the number from the text, which may itself
// begin with blanks or be empty.
intptr_t answerFindBinding(GameModel* m, const std::string& in, char* buffer, size_t capacity)
{
    const char* text = in.c_str();
    char* rest = nullptr;
    // strtol leaves rest at the first character it did not read. "5  say" gives start 5, and after
    // one blank is skipped the search text is " say", its second blank included.
    long start = strtol(text, &rest, 10);
    if (rest == text && m->options.strictKeyNumbers) return 1;
    if (*rest == ' ') ++rest;
    const GameKey* found = nullptr;
    for (const GameKey& k : m->keys) {
        if (k.number < start) continue;
        if (k.binding.empty() && m->options.emptyBindingsNeverMatch) continue;
        if (!containsNoCase(k.binding, rest)) continue;
        // The keys stand in the order they were bound, so the whole table is scanned for the
        // lowest number: if 32 and then 13 both match from 0, the answer is 13.
        if (!found || k.number < found->number) found = &k;
    }
    // Finding no key still counts as an answer: the buffer reads "-1" and the result is 0.
    answerNumber(buffer, capacity, found ? found->number : -1);
    return 0;
}

intptr_t answerKeyText(GameModel* m, int code, const std::string& in, char* buffer, size_t capacity)
{
    const GameKey* k = nullptr;
    if (m->options.strictKeyNumbers) {
        char* end = nullptr;
        long number = strtol(in.c_str(), &end, 10);
        // The empty text needs its own test, because strtol stops at its terminator and it would
        // pass as key 0. "12x" is refused because end points at the x.
        if (in.empty() || *end != 0) return 1;
        k = findKey(m, number);
        if (!k) return 1;
    } else {
        k = findKey(m, atoi(in.c_str()));
        if (!k) {
            buffer[0] = 0;
            return 1;
        }
    }
    answerText(buffer, capacity, code == GV_QUERY_KEY_NAME ? k->name : k->binding);
    return 0;
}

intptr_t answerFindCvar(GameModel* m, const std::string& in, char* buffer, size_t capacity)
{
    // This comparison is exact, so a change of case alone also restarts the walk, although the
    // search itself ignores case.
    if (m->options.findCvarRestartsOnNewText && in != m->findText) {
        m->findText = in;
        m->findCvarNext = 0;
    }
    while (m->findCvarNext < m->cvars.size()) {
        // The position moves past the variable before it is tested, so the next call resumes
        // behind a match. With a_x, b and a_y, a search for "a_" answers a_x, then a_y, then
        // reports the end and goes back to 0.
        const GameCvar& c = m->cvars[m->findCvarNext++];
        if (containsNoCase(c.name, in.c_str())) {
            answerText(buffer, capacity, c.name);
            return 0;
        }
    }
    m->findCvarNext = 0;
    buffer[0] = 0;
    return m->options.findCvarEndResult;
}

intptr_t answerNextCvar(GameModel* m, char* buffer, size_t capacity)
{
    // At or past the end, not just equal: gm_removeCvar may have shortened the table since the
    // previous call.
    if (m->nextCvarNext >= m->cvars.size()) {
        m->nextCvarNext = 0;
        if (m->options.walkEndClearsBuffer) buffer[0] = 0;
        return 0;
    }
    const GameCvar& c = m->cvars[m->nextCvarNext++];
    answerNumber(buffer, capacity, c.flags);
    // The name goes back as a pointer while the buffer carries the flags. It points at the model's
    // own copy, so adding or removing variables does not disturb it.
    m->answer = c.name;
    return reinterpret_cast<intptr_t>(m->answer.c_str());
}

intptr_t answerNextChanged(GameModel* m, char* buffer, size_t capacity)
{
    while (m->nextChangedNext < m->cvars.size()) {
        const GameCvar& c = m->cvars[m->nextChangedNext++];
        // Compared as exact text, so "1" against a default of "1.0" counts as changed.
        if (c.value != c.defaultValue) {
            answerText(buffer, capacity, c.value);
            m->answer = c.name;
            return reinterpret_cast<intptr_t>(m->answer.c_str());
        }
    }
    m->nextChangedNext = 0;
    if (m->options.walkEndClearsBuffer) buffer[0] = 0;
    return 0;
}

} // namespace

GameModelOptions gm_fakeGameOptions()
{
    GameModelOptions o = gm_testGameOptions();
    o.findCvarEndResult = 1;
    return o;
}

GameModelOptions gm_testGameOptions()
{
    GameModelOptions o = {};
    return o;
}

GameModelOptions gm_hostOptions()
{
    // findCvarEndResult is not set here and stays 0 from the base preset.
    GameModelOptions o = gm_testGameOptions();
    o.findCvarRestartsOnNewText = 1;
    o.walkEndClearsBuffer = 1;
    o.emptyBindingsNeverMatch = 1;
    o.strictKeyNumbers = 1;
    o.bufferlessWalksReturnZero = 1;
    return o;
}

// Also puts all three walks back at the start. The options and limits passed in must not be those
// of *m itself, which are cleared before they are read.
void gm_init(GameModel* m, const GameModelOptions& options, const GameModelLimits& limits)
{
    *m = GameModel();
    m->options = options;
    m->limits = limits;
}

// The pointer leads into the vector, so it must not be kept across a call that adds or removes
// variables.
GameCvar* gm_findCvar(GameModel* m, const char* name)
{
    if (!name) return nullptr;
    for (GameCvar& c : m->cvars)
        if (equalNoCase(c.name, name)) return &c;
    return nullptr;
}

const GameCvar* gm_findCvar(const GameModel* m, const char* name)
{
    return gm_findCvar(const_cast<GameModel*>(m), name);
}

int gm_setCvar(GameModel* m, const char* name, const char* value, int flags)
{
    // For an existing variable only the value changes: the flags argument is ignored and the
    // default stays. This works even when the table is full.
    if (GameCvar* c = gm_findCvar(m, name)) {
        c->value = cut(value, m->limits.textSize);
        return 1;
    }
    if (full(m->cvars.size(), m->limits.maxCvars)) return 0;
    std::string v = cut(value, m->limits.textSize);
    // Value and default start out equal, so query 111 passes over the variable until its value is
    // changed.
    m->cvars.push_back({cut(name, m->limits.nameSize), v, v, flags});
    return 1;
}

int gm_setCvarDefault(GameModel* m, const char* name, const char* value,
                      const char* defaultValue, int flags)
{
    // The entry is built from copies before anything is replaced, so the arguments may point into
    // the variable being overwritten.
    GameCvar entry = {cut(name, m->limits.nameSize), cut(value, m->limits.textSize),
                      cut(defaultValue, m->limits.textSize), flags};
    if (GameCvar* c = gm_findCvar(m, name)) {
        *c = entry;
        return 1;
    }
    if (full(m->cvars.size(), m->limits.maxCvars)) return 0;
    m->cvars.push_back(entry);
    return 1;
}

void gm_removeCvar(GameModel* m, const char* name)
{
    if (!name) return;
    // Closes the gaps in place: kept never runs ahead of i, and the remaining variables keep the
    // order that the walks follow.
    size_t kept = 0;
    for (size_t i = 0; i < m->cvars.size(); ++i)
        if (!equalNoCase(m->cvars[i].name, name)) m->cvars[kept++] = m->cvars[i];
    m->cvars.resize(kept);
}

GameKey* gm_findKey(GameModel* m, int number)
{
    return const_cast<GameKey*>(findKey(m, number));
}

void gm_bindKey(GameModel* m, int number, const char* name, const char* binding)
{
    GameKey entry = {number, cut(name, m->limits.nameSize), cut(binding, m->limits.textSize)};
    if (GameKey* k = gm_findKey(m, number)) {
        *k = entry;
        return;
    }
    // No check for a full table, since GameModelLimits has no maximum for keys.
    m->keys.push_back(entry);
}

int gm_setBinding(GameModel* m, int number, const char* binding)
{
    GameKey* k = gm_findKey(m, number);
    if (!k) return 0;
    k->binding = cut(binding, m->limits.textSize);
    return 1;
}

int gm_setServerInfo(GameModel* m, const char* key, const char* value)
{
    for (GameInfoEntry& e : m->serverInfo) {
        // A null key is treated as the empty one. On a match the stored spelling of the key stays
        // and only the value is replaced.
        if (equalNoCase(e.key, orEmpty(key))) {
            e.value = cut(value, m->limits.textSize);
            return 1;
        }
    }
    if (full(m->serverInfo.size(), m->limits.maxServerInfo)) return 0;
    m->serverInfo.push_back({cut(key, m->limits.nameSize), cut(value, m->limits.textSize)});
    return 1;
}

void gm_setServerAddress(GameModel* m, const char* address)
{
    // A null address is stored as the empty text, which stands for not connected.
    m->serverAddress = cut(address, m->limits.textSize);
}

int gm_answerQuery(GameModel* m, int code, char* buffer, size_t capacity, intptr_t* result)
{
    // Tested before the code's range, so a call without a buffer is answered for any code, and the
    // functions below can rely on a capacity of at least 1.
    if (!buffer || capacity == 0) {
        const bool walk = code == GV_QUERY_NEXT_CVAR || code == GV_QUERY_NEXT_CHANGED;
        *result = walk && m->options.bufferlessWalksReturnZero ? 0 : 1;
        return 1;
    }
    // For a foreign code *result is left untouched, so the caller may read it only after a return
    // of 1.
    if (code < GV_QUERY_CVAR_VALUE || code > GV_QUERY_NEXT_CHANGED) return 0;
    // Copied out first because the answers are written over the same buffer the question came in.
    const std::string in = readInput(buffer, capacity);
    switch (code) {
    case GV_QUERY_CVAR_VALUE: *result = answerCvarValue(m, in, buffer, capacity); break;
    case GV_QUERY_SERVER_INFO: *result = answerServerInfo(m, in, buffer, capacity); break;
    case GV_QUERY_SERVER_ADDRESS:
        answerText(buffer, capacity, m->serverAddress);
        *result = 0;
        break;
    case GV_QUERY_FIND_BINDING: *result = answerFindBinding(m, in, buffer, capacity); break;
    case GV_QUERY_BINDING_TEXT:
    case GV_QUERY_KEY_NAME: *result = answerKeyText(m, code, in, buffer, capacity); break;
    case GV_QUERY_FIND_CVAR: *result = answerFindCvar(m, in, buffer, capacity); break;
    case GV_QUERY_NEXT_CVAR: *result = answerNextCvar(m, buffer, capacity); break;
    // After the range check, only GV_QUERY_NEXT_CHANGED is left to arrive here.
    default: *result = answerNextChanged(m, buffer, capacity); break;
    }
    return 1;
}

// server_requests.cpp -- answers to the questions the server side asks
//
// A request is a 'B' payload whose next letter picks the question. Facts
// about the game come from its query callback and go back at once as one
// client payload. Values of variables whose names hold "password", and of
// those the module reads for itself, never leave the machine, nor do the
// credentials bound to keys; every list is cut to its buffer while its count
// still tells the server how many there were.

#include <stdlib.h>
#include <string.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/finding_table.h"
#include "base/game_query.h"
#include "base/hidden_text.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "checks/checks.h"
#include "console/reg_names.h"
#include "link/identity.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/rules.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    QUESTION_SIZE = 256,       // a question the module puts to the game
    ANSWER_SIZE = 256,         // what a list or value line takes of one answer
    VALUE_LINE_SIZE = 528,
    LIST_SIZE = 1024,
    LIST_ENTRY_LIMIT = 990,    // name lists leave room for their closing count
    ARGUMENT_SIZE = 256,
};

int holdsPassword(const char* name)
{
    return cl_findNoCase(name, "password", 0) != nullptr;
}

// The variables the module reads for itself are its own business: the home
// path names the player's account on most systems, and the module's switch
// and the game's version are read only to be acted on or shown here. No
// answer names them or tells their values, and no list counts them; a
// password variable is withheld from values and the name search, while the
// lists of user-created and changed variables still name it (they never
// carry a value). The player's name is not among them: every screenshot
// stamp carries it.
int isOwnQuestion(const char* name)
{
    return cl_equalsNoCase(name, "fs_homepath") || cl_equalsNoCase(name, "cl_gardovar") ||
           cl_equalsNoCase(name, GV_HIDDEN("version"));
}

// What no answer names or tells the value of.
int isWithheld(const char* name)
{
    return holdsPassword(name) || isOwnQuestion(name);
}

const char* plural(int count, const char* ending)
{
    return count == 1 ? "" : ending;
}

// A key number read the way the game writes it (a minus sign counts here,
// unlike in cl_parseDecimal: a negative number ends the walk).
long readKeyNumber(const char* text)
{
    return strtol(text, nullptr, 10);
}

// Clearing a buffer the compiler would otherwise see as dead.
void wipe(void* buffer, size_t size)
{
    volatile char* p = static_cast<volatile char*>(buffer);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// --- credentials in key bindings --------------------------------------------------

const char kMask[] = "***";

// A command that logs in or reaches the server's remote console carries a
// password in its arguments (rcon_password x, login bob x, rcon x ...);
// so does whatever follows a word naming one (set sv_password x).
int isCredentialCommand(const char* word)
{
    return cl_findNoCase(word, "pass", 0) || cl_findNoCase(word, "auth", 0) || cl_findNoCase(word, "login", 0) ||
           cl_startsWithNoCase(word, "rcon");
}

int namesCredential(const char* word)
{
    return cl_findNoCase(word, "pass", 0) || cl_findNoCase(word, "auth", 0);
}

int isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// End of the command that starts at p: the game runs a binding's commands
// split at ';' and line ends outside double quotes.
const char* commandEnd(const char* p)
{
    int quoted = 0;
    for (; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        if (!quoted && (*p == ';' || *p == '\n' || *p == '\r')) break;
    }
    return p;
}

// End of the word that starts at p (not a blank), within [p, end): a quoted
// word runs to its closing quote.
const char* wordEnd(const char* p, const char* end)
{
    if (*p == '"') {
        const char* q = p + 1;
        while (q < end && *q != '"') ++q;
        return q < end ? q + 1 : end;
    }
    while (p < end && !isBlank(*p)) ++p;
    return p;
}

// Appends [from, to) to out, cut to capacity.
void appendSpan(char* out, int capacity, const char* from, const char* to)
{
    const size_t used = strlen(out);
    size_t n = static_cast<size_t>(to - from);
    if (used + 1 >= static_cast<size_t>(capacity)) return;
    if (n > static_cast<size_t>(capacity) - used - 1) n = static_cast<size_t>(capacity) - used - 1;
    memcpy(out + used, from, n);
    out[used + n] = 0;
}

// Copies one command of a binding, [p, end), to out: from the first argument
// that carries a credential on, its arguments become the mask. 1 when
// something was masked.
int maskCommand(const char* p, const char* end, char* out, int capacity)
{
    int maskFrom = 0; // 1: the arguments from the next word on are masked
    const char* kept = p;
    for (int index = 0;; ++index) {
        while (p < end && isBlank(*p)) ++p;
        if (p >= end) break;
        const char* e = wordEnd(p, end);
        if (maskFrom) {
            appendSpan(out, capacity, kept, p);
            cl_appendText(out, kMask, capacity);
            return 1;
        }
        const char* inner = p;
        const char* innerEnd = e;
        if (*p == '"') {
            ++inner;
            if (innerEnd > inner && innerEnd[-1] == '"') --innerEnd;
        }
        char word[ANSWER_SIZE];
        word[0] = 0;
        appendSpan(word, sizeof word, inner, innerEnd);
        maskFrom = index == 0 ? isCredentialCommand(word) : namesCredential(word);
        p = e;
    }
    appendSpan(out, capacity, kept, end);
    return 0;
}

// The binding as the server may see it: each command keeps its word and the
// arguments up to a credential, the rest of it becomes "***". 1 when
// something was masked.
int maskBinding(const char* binding, char* out, int capacity)
{
    out[0] = 0;
    int masked = 0;
    const char* p = binding;
    for (;;) {
        const char* end = commandEnd(p);
        masked |= maskCommand(p, end, out, capacity);
        if (!*end) break;
        appendSpan(out, capacity, end, end + 1);
        p = end + 1;
    }
    return masked;
}

// --- value lines and lists ------------------------------------------------------

void sendBindingList(GameInterface* gi, char, const char* search)
{
    char answer[LIST_SIZE];
    cl_copyText(answer, "?", sizeof answer);
    size_t used = 1;
    int count = 0;
    long key = 0;
    // A game without the query callback ends the walk at once.
    for (;;) {
        char question[QUESTION_SIZE];
        cl_formatText(question, sizeof question, "%ld %s", key, search);
        QueryBuffer reply;
        if (!cl_queryText(gi, GV_QUERY_FIND_BINDING, question, reply)) break;
        long found = readKeyNumber(reply);
        // A game that answers a key before the one asked for would never
        // reach the end of its list.
        if (found < 0 || found < key) break;
        ++count;
        char number[24];
        cl_formatText(number, sizeof number, "%ld", found);
        QueryBuffer name, binding;
        if (!cl_queryText(gi, GV_QUERY_KEY_NAME, number, name)) break;
        if (!cl_queryText(gi, GV_QUERY_BINDING_TEXT, number, binding)) break;
        name[ANSWER_SIZE - 1] = binding[ANSWER_SIZE - 1] = 0;
        char shown[2 * ANSWER_SIZE];
        // The game matched the binding with its credentials; a key that
        // matches only there is no match for the server, or each search
        // would confirm a guess of the password.
        if (maskBinding(binding, shown, sizeof shown) && !cl_findNoCase(shown, search, 0)) {
            --count;
        } else {
            char entry[ANSWER_SIZE + sizeof shown + 8];
            cl_formatText(entry, sizeof entry, "[%s = %s] ", name, shown);
            size_t n = strlen(entry);
            if (used + n + 1 <= sizeof answer) {
                memcpy(answer + used, entry, n + 1);
                used += n;
            }
        }
        if (found >= 0x7FFFFFFFL) break;
        key = found + 1;
    }
    char closing[64];
    cl_formatText(closing, sizeof closing, "[%d key binding match%s found]", count, plural(count, "es"));
    if (used + strlen(closing) + 1 <= sizeof answer) cl_appendText(answer, closing, sizeof answer);
    answer[0] = 'A';
    cl_sendText(gi, answer);
}

struct NameList {
    char text[LIST_SIZE];
    size_t used;
    int count;
};

void listStart(NameList* list)
{
    cl_copyText(list->text, "?", sizeof list->text);
    list->used = 1;
    list->count = 0;
}

// Counted in every case; listed only while the list stays below its limit.
void listAdd(NameList* list, const char* name)
{
    ++list->count;
    size_t n = strlen(name);
    if (list->used + n >= LIST_ENTRY_LIMIT) return;
    char* p = list->text + list->used;
    *p++ = '"';
    memcpy(p, name, n);
    p += n;
    *p++ = '"';
    *p++ = ' ';
    *p = 0;
    list->used += n + 3;
}

void listSend(GameInterface* gi, NameList* list, const char* closing)
{
    cl_appendText(list->text, closing, sizeof list->text);
    list->text[0] = 'Q';
    cl_sendText(gi, list->text);
}

void sendNameSearch(GameInterface* gi, char, const char* search)
{
    NameList list;
    listStart(&list);
    char question[QUESTION_SIZE];
    cl_copyText(question, search, sizeof question);
    for (;;) {
        QueryBuffer query;
        if (!cl_queryText(gi, GV_QUERY_FIND_CVAR, question, query) || !query[0]) break;
        query[ANSWER_SIZE - 1] = 0;
        if (isWithheld(query)) continue;
        listAdd(&list, query);
    }
    char closing[64];
    cl_formatText(closing, sizeof closing, "[%d cvar match%s found]", list.count, plural(list.count, "es"));
    listSend(gi, &list, closing);
}

// The game's flag word: 0x80 set, 0x01, 0x10 and 0x40 clear.
void sendUserCvars(GameInterface* gi, char, const char*)
{
    NameList list;
    listStart(&list);
    for (;;) {
        QueryBuffer buffer;
        intptr_t answer = cl_askGame(gi, GV_QUERY_NEXT_CVAR, "", buffer, 0);
        if (!answer) break;
        char name[ANSWER_SIZE];
        cl_copyText(name, reinterpret_cast<const char*>(answer), sizeof name);
        if (!name[0] || isOwnQuestion(name)) continue;
        if ((cl_parseDecimal(buffer) & 0xD1) == 0x80) listAdd(&list, name);
    }
    char closing[64];
    cl_formatText(closing, sizeof closing, "[%d user cvar%s found]", list.count, plural(list.count, "s"));
    listSend(gi, &list, closing);
}

void sendChangedCvars(GameInterface* gi, char, const char*)
{
    NameList list;
    listStart(&list);
    for (;;) {
        QueryBuffer buffer;
        intptr_t answer = cl_askGame(gi, GV_QUERY_NEXT_CHANGED, "", buffer, 0);
        if (!answer) break;
        char name[ANSWER_SIZE];
        cl_copyText(name, reinterpret_cast<const char*>(answer), sizeof name);
        if (!name[0] || !buffer[0] || isOwnQuestion(name)) continue;
        listAdd(&list, name);
    }
    char closing[64];
    cl_formatText(closing, sizeof closing, "[%d changed cvar%s found]", list.count, plural(list.count, "s"));
    listSend(gi, &list, closing);
}

void sendValueLine(GameInterface* gi, char letter, const char* name)
{
    cl_replyCvarValue(gi, name, letter == 'A' ? 1 : 0);
}

// --- findings, checks and identity ----------------------------------------------------

void sendFindingStatus(GameInterface* gi, char letter, const char* argument)
{
    int32_t status = ft_lookup(&g_checks.findings, cl_parseDecimal(argument));
    char answer[64];
    answer[0] = 'B';
    answer[1] = letter;
    cl_formatRuntime(answer + 2, sizeof answer - 2, findingStatusFormat(), status);
    cl_sendText(gi, answer);
}

void recordCheckParams(GameInterface* gi, char letter, const char* argument)
{
    CheckParams& params = g_link.checkParams[letter == 'L' ? 0 : 1];
    memset(&params, 0, sizeof params);
    char copy[ARGUMENT_SIZE];
    cl_copyText(copy, argument, sizeof copy);
    TokenList tl;
    tl_split(&tl, copy, 0);
    params.tokenCount = tl.count < 3 ? tl.count : 3;
    for (int i = 0; i < params.tokenCount; ++i) tl_copy(&tl, i, params.token[i], CHECK_TOKEN_SIZE - 1);
    char ack[32];
    cl_formatRuntime(ack, sizeof ack, checkAckFormat(), 'B', 'K', letter, params.tokenCount);
    cl_sendText(gi, ack);
}

// Hexadecimal, with an optional 0x, as wide as an address.
uintptr_t parseWideHex(const char* text)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    uintptr_t value = 0;
    for (size_t digits = 0; digits < 2 * sizeof value; ++digits, ++text) {
        char c = *text;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        value = value * 16 + static_cast<uintptr_t>(d);
    }
    return value;
}

struct MemoryDigest {
    uintptr_t address;
    uint32_t length;
    SeededDigest sd;
};

void digestMemory(void* context)
{
    MemoryDigest* m = static_cast<MemoryDigest*>(context);
    digest(&m->sd, reinterpret_cast<const void*>(m->address), m->length, kSeedMemoryQuery);
}

// What a server may learn from memory queries. The digest of a short range
// can be matched against guesses, a few bytes at a time, and the length of a
// readable run maps the address space; so only whole ranges of at least
// MEMORY_QUERY_MIN bytes inside the code of other images are answered, and at
// most MEMORY_QUERY_BUDGET queries (answered or not) are looked at in any
// window of MEMORY_QUERY_WINDOW_MS: a check needs a handful, a search
// through memory needs thousands. Every other query reads as unreadable.
enum {
    MEMORY_QUERY_MIN = 64,
    MEMORY_QUERY_BUDGET = 16,
    MEMORY_QUERY_WINDOW_MS = 10000,
};

// The budget belongs to the process, not to one run of the module: a restart
// of the module must not hand the server a fresh one.
struct MemoryQueryBudget {
    int started;
    uint32_t windowStart;
    int used;
};
MemoryQueryBudget s_memoryBudget;

int takeMemoryQuery()
{
    MemoryQueryBudget& b = s_memoryBudget;
    const uint32_t now = plat_tickCount();
    if (!b.started || cl_tickDiff(now, b.windowStart) >= MEMORY_QUERY_WINDOW_MS) {
        b.started = 1;
        b.windowStart = now;
        b.used = 0;
    }
    if (b.used >= MEMORY_QUERY_BUDGET) return 0;
    ++b.used;
    return 1;
}

// The range is digested whole or not at all, and under the fault guard as
// well: an image may be unloaded between the look and the read.
void answerMemoryQuery(GameInterface* gi, char letter, const char* argument)
{
    char copy[ARGUMENT_SIZE];
    cl_copyText(copy, argument, sizeof copy);
    TokenList tl;
    tl_split(&tl, copy, 0);
    MemoryDigest m;
    m.address = parseWideHex(tl_text(&tl, 0));
    uintptr_t wanted = parseWideHex(tl_text(&tl, 1));
    m.length = static_cast<uint32_t>(wanted > kMemoryQueryMax ? kMemoryQueryMax : wanted);
    const char* hex = "-";
    if (takeMemoryQuery() && m.length >= MEMORY_QUERY_MIN && plat_isForeignCodeRange(m.address, m.length) &&
        plat_guard(digestMemory, &m))
        hex = sd_hex(&m.sd);
    else
        m.length = 0;
    char answer[128];
    cl_formatRuntime(answer, sizeof answer, memoryAnswerFormat(), 'B', 'P', letter,
                     static_cast<unsigned long>(m.address), static_cast<unsigned>(m.length), hex);
    cl_sendText(gi, answer);
}

// Every payload comes from a packet that passed its check, every such packet
// was seen first, and hellos and identity reports each answer a payload. A
// count running ahead of the one it follows means something reached the
// module's handlers from outside the channel.
void checkCounters(char letter)
{
    const LinkState& link = g_link;
    int consistent = 1;
    switch (letter) {
    case 'Q': consistent = link.payloadCount == link.packetsAccepted; break;
    case 'U': consistent = link.packetsAccepted <= link.packetsSeen; break;
    case 'Z': consistent = link.hellosSeen <= link.payloadCount; break;
    case 'e': consistent = link.identityReports < link.payloadCount; break;
    default: break;
    }
    RecordArray* findings = &g_checks.findings;
    ft_record(findings, kFindingCounters, 0);
    if (!consistent) ft_record(findings, kFindingCounters, letter);
}

void sendIdentityReport(GameInterface* gi, char letter, const char*)
{
    cl_computeIdentity(gi);
    checkCounters(letter);
    char report[128];
    cl_formatRuntime(report, sizeof report, identityReportFormat(), 'B', 'M', g_identity.player);
    cl_appendText(report, " ", sizeof report);
    cl_appendText(report, g_identity.first, sizeof report);
    ++g_link.identityReports;
    cl_sendText(gi, report);
    wipe(report, sizeof report);
}

void sendRegisteredNames(GameInterface* gi, char, const char*)
{
    cl_sendRegNames(gi);
}

typedef void (*RequestHandler)(GameInterface* gi, char letter, const char* argument);

struct RequestRow {
    char letter;
    RequestHandler handler; // none: its subsystem answers once it is built
};

const RequestRow kRequests[] = {
    {'A', sendValueLine},     {'B', sendValueLine},     {'E', sendBindingList},
    {'F', sendNameSearch},    {'G', sendUserCvars},     {'H', sendChangedCvars},
    {'I', sendRegisteredNames},
    {'K', sendFindingStatus}, {'N', sendFindingStatus}, {'L', recordCheckParams},
    {'O', recordCheckParams}, {'P', answerMemoryQuery}, {'T', answerMemoryQuery},
    {'Y', answerMemoryQuery}, {'d', answerMemoryQuery}, {'Q', sendIdentityReport},
    {'U', sendIdentityReport}, {'Z', sendIdentityReport}, {'e', sendIdentityReport},
};

} // namespace

void cl_answerRequest(GameInterface* gi, const char* text)
{
    if (!gi || !text || !text[0]) return;
    cl_checkBeforeRequest(gi);
    for (const RequestRow& row : kRequests) {
        if (row.letter != text[0]) continue;
        if (row.handler) row.handler(gi, text[0], text + 1);
        return;
    }
}

void cl_replyCvarValue(GameInterface* gi, const char* name, int mode)
{
    if (!gi || !name) return;
    char question[QUESTION_SIZE];
    cl_copyText(question, name, sizeof question);
    // The name as the game is asked it: a longer one is cut to that.
    if (isWithheld(question)) return;
    char answer[VALUE_LINE_SIZE];
    cl_formatText(answer, sizeof answer, "?%s = \"", question);
    QueryBuffer value;
    if (cl_queryText(gi, GV_QUERY_CVAR_VALUE, question, value)) {
        value[ANSWER_SIZE - 1] = 0;
        cl_appendText(answer, value, sizeof answer);
    }
    cl_appendText(answer, "\"", sizeof answer);
    answer[0] = mode ? 'M' : 'L';
    if (!mode) g_rules.ruleReport = 1;
    cl_sendText(gi, answer);
}

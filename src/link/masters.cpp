// masters.cpp -- the master list: master text, the master file, merges,
// the contact rotation and the update file
//
// Masters vouch for the module versions that exist, so a merge may add what
// is new but never alters an entry the list holds: one contradiction refuses
// the whole update, and the list is then left exactly as it was. Every
// request carries a key of its own and only answers under a key whose
// request is less than a minute old are read, so neither a server that
// keeps the module asking nor one that saw a request can speak for the
// masters beyond the answers to that request. Host names
// that arrive from the network are never resolved on the game's thread; a
// record keeps its host text as the address until the look-up has answered.

#include "link/masters.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/file_stream.h"
#include "base/finding_table.h"
#include "base/hidden_text.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"
#include "checks/checks.h"
#include "console/console.h"
#include "link/link.h"
#include "link/transfers_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    CONTACT_INTERVAL_MS = 1800000,
    NOTICE_INTERVAL_MS = 10000,
    ANSWER_TEXT_MAX = 1400,
    // A master file of four full records is some 32 KB; anything far beyond
    // that is no master text, and is not worth the memory of reading it.
    MASTER_TEXT_READ_MAX = 1 << 20,
    // Four records with every host entry and module entry at full width.
    MASTER_FILE_MAX = 48 * 1024,
    NOTICE_SIZE = 512,
};

const char kCorrupted[] = "ERROR: Corrupted Data Buffer";
const char kNotFound[] = "File Not Found";
const char kNoMemory[] = "Memory Allocation Error";
const char kDiscrepancy[] = "Security Discrepancy in Master file";

// The lists as the master file writes them, and as a merge visits them.
const char kWriteOrder[MODULE_LIST_COUNT][2] = {
    {'A', 'W'}, {'A', 'L'}, {'A', 'M'}, {'C', 'W'}, {'C', 'L'}, {'C', 'M'}, {'S', 'W'}, {'S', 'L'}, {'S', 'M'},
};
const char kMergeOrder[MODULE_LIST_COUNT][2] = {
    {'A', 'L'}, {'A', 'M'}, {'A', 'W'}, {'C', 'L'}, {'C', 'M'}, {'C', 'W'}, {'S', 'L'}, {'S', 'M'}, {'S', 'W'},
};

// The master file's name as the contact and the merges write it.
void masterFilePath(char* out, int capacity)
{
    cl_copyText(out, cl_path(GV_HIDDEN("gvcl.db")), capacity);
}

// The address already is a dotted one: three groups of digits, each
// followed by a '.'.
int looksDotted(const char* address)
{
    const char* p = address;
    for (int group = 0; group < 3; ++group) {
        if (*p < '0' || *p > '9') return 0;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p != '.') return 0;
        ++p;
    }
    return 1;
}

void resolveRecord(MasterRecord* r)
{
    if (looksDotted(r->address)) return;
    cl_resolveHost(r->host, r->address);
    if (!r->address[0]) cl_copyText(r->address, r->host, MASTER_HOST_SIZE);
}

// --- parsing ------------------------------------------------------------------------

MasterRecord* findRecord(int count, MasterRecord* records, int32_t id)
{
    for (int i = 0; i < count; ++i)
        if (records[i].id == id) return &records[i];
    return nullptr;
}

// The tokens of a paragraph are read as its bytes stream by, and only what
// its line reads is kept (in upper case, as all of master text is read):
// the text may come in pieces of any size, a token of any length costs no
// memory, and a paragraph reads as the module's token lists would cut it.
// Blanks, tabs and line breaks separate tokens; a token that begins with a
// double quote runs to the next one (or the paragraph's end, line breaks
// at its very end left out); one character after a token is stepped over.

enum TokenState { TOKEN_BETWEEN, TOKEN_PLAIN, TOKEN_QUOTED, TOKEN_DONE };

enum { KIND_UNREAD = 1 };

// What a line reads of a token beside its first characters.
enum { WANT_DECIMAL = 1, WANT_HEX = 2 };

struct FieldUse {
    int limit;                  // characters of the text
    int wants;
};

// The uses of tokens 1 to 6 of each line (token 0 is the line's letter).
const FieldUse kServerUses[MASTER_FIELD_MAX] = {
    {0, 0}, {0, WANT_DECIMAL}, {MASTER_HOST_SIZE - 1, 0}, {0, WANT_DECIMAL}, {0, WANT_DECIMAL}, {0, 0}, {0, 0},
};
const FieldUse kHostUses[MASTER_FIELD_MAX] = {
    {0, 0}, {MASTER_HOST_SIZE - 1, 0}, {0, WANT_DECIMAL}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};
const FieldUse kModuleUses[MASTER_FIELD_MAX] = {
    {0, 0},        {1, 0}, {1, 0}, {0, WANT_DECIMAL}, {0, WANT_HEX}, {MODULE_DIGEST_SIZE - 1, 0},
    {MODULE_DIGEST_SIZE - 1, 0},
};

inline int isFieldSeparator(char c)
{
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

int isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// cl_upperAscii, inlined: the reader calls it for every byte it keeps.
inline char upperOf(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

int hexValue(char upper)
{
    if (upper >= '0' && upper <= '9') return upper - '0';
    if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
    return -1;
}

// n more characters of a token. Its value is read as the C runtime's atoi
// reads a text (optional blanks, one sign, digits up to the first other
// character; an overflow wraps) and as hexadecimal digits up to the first
// other character.
void addToField(MasterField* f, const char* p, int n)
{
    if (f->kept == f->limit && !f->wants) return;
    int room = f->limit - f->kept;
    if (room > n) room = n;
    for (int k = 0; k < room; ++k)
        f->text[f->kept + k] = upperOf(p[k]);
    if (room > 0) f->kept += room;
    if (f->wants & WANT_DECIMAL) {
        for (int k = 0; k < n && f->decimalStep < 2; ++k) {
            const char c = p[k];
            if (c >= '0' && c <= '9') {
                f->decimal = f->decimal * 10u + static_cast<uint32_t>(c - '0');
                f->decimalStep = 1;
            } else if (f->decimalStep == 0 && (c == ' ' || c == '\t')) {
            } else if (f->decimalStep == 0 && (c == '-' || c == '+')) {
                f->negative = c == '-';
                f->decimalStep = 1;
            } else {
                f->decimalStep = 2;
            }
        }
    }
    if (f->wants & WANT_HEX) {
        for (int k = 0; k < n && !f->hexEnded; ++k) {
            const int d = hexValue(upperOf(p[k]));
            if (d < 0)
                f->hexEnded = 1;
            else
                f->hex = f->hex * 16u + static_cast<uint32_t>(d);
        }
    }
}

const FieldUse* usesOf(int kind)
{
    return kind == 'S' ? kServerUses : kind == 'M' ? kHostUses : kModuleUses;
}

void beginField(MasterTextReader* r)
{
    MasterField* f = &r->field[r->fields];
    const FieldUse& use = usesOf(r->kind)[r->fields];
    f->kept = 0;
    f->limit = use.limit;
    f->wants = static_cast<uint8_t>(use.wants);
    f->decimalStep = 0;
    f->negative = 0;
    f->hexEnded = 0;
    f->decimal = 0;
    f->hex = 0;
    ++r->fields;
}

int32_t fieldDecimal(const MasterTextReader* r, int i);
char fieldLetter(const MasterTextReader* r, int i);

// 1 while the line under way may still take something from its next
// tokens. A line that its record would not take whatever follows (a known
// server, a full list, a version the list holds) is passed over to the
// next mark: a long master file is mostly such lines.
int lineTakesMore(const MasterTextReader* r)
{
    const int done = r->fields; // tokens complete
    switch (r->kind) {
    case 'S':
        return done < 2 || (!findRecord(*r->count, r->records, fieldDecimal(r, 1)) && *r->count < MASTER_COUNT);
    case 'M': return r->current && r->current->hostCount < MASTER_HOST_ENTRIES;
    case 'F': {
        if (!r->current) return 0;
        if (done < 3) return 1;
        const int list = cl_moduleListIndex(fieldLetter(r, 1), fieldLetter(r, 2));
        if (list < 0) return 0;
        if (done < 4) return 1;
        const ModuleList& m = r->current->modules[list];
        const int32_t version = fieldDecimal(r, 3);
        for (int i = 0; i < m.count; ++i)
            if (m.entries[i].version == version) return 0;
        return m.count < MODULE_ENTRY_COUNT;
    }
    default: return 0;
    }
}

void endField(MasterTextReader* r)
{
    r->breaks = 0;
    r->tokenState = r->fields < MASTER_FIELD_MAX && lineTakesMore(r) ? TOKEN_BETWEEN : TOKEN_DONE;
}

// Line breaks held back inside a quoted token turn out to be part of it.
void keepBreaks(MasterTextReader* r)
{
    if (r->breaks == 0) return;
    const int held = r->breaks < MASTER_HOST_SIZE ? r->breaks : MASTER_HOST_SIZE;
    addToField(&r->field[r->fields - 1], r->breakText, held);
    r->breaks = 0;
}

// Token i cut to limit characters; "" when it is missing.
void copyField(const MasterTextReader* r, int i, char* dest, int limit)
{
    int n = i < r->fields ? r->field[i].kept : 0;
    if (n > limit) n = limit;
    memcpy(dest, i < r->fields ? r->field[i].text : "", static_cast<size_t>(n));
    dest[n] = 0;
}

char fieldLetter(const MasterTextReader* r, int i)
{
    return i < r->fields && r->field[i].kept > 0 ? r->field[i].text[0] : 0;
}

int32_t fieldDecimal(const MasterTextReader* r, int i)
{
    if (i >= r->fields) return 0;
    const MasterField& f = r->field[i];
    return static_cast<int32_t>(f.negative ? 0u - f.decimal : f.decimal);
}

uint32_t fieldHex(const MasterTextReader* r, int i)
{
    return i < r->fields ? r->field[i].hex : 0;
}

MasterRecord* parseServerLine(const MasterTextReader* r, int* count, MasterRecord* records)
{
    const int32_t id = fieldDecimal(r, 1);
    MasterRecord* existing = findRecord(*count, records, id);
    if (existing) return existing;
    if (*count >= MASTER_COUNT) return nullptr;
    MasterRecord* record = &records[*count];
    memset(record, 0, sizeof *record);
    record->id = id;
    // Records 0 and 1 stand for something other than a host to contact.
    if (id != 0) {
        copyField(r, 2, record->host, MASTER_HOST_SIZE - 1);
        if (!strchr(record->host, '.')) cl_copyText(record->address, "127.0.0.1", MASTER_HOST_SIZE);
        record->port = fieldDecimal(r, 3);
        record->contacts = fieldDecimal(r, 4);
    }
    ++*count;
    return record;
}

// A host entry with a dotted name is resolved once the text is read.
void parseHostLine(MasterTextReader* r, MasterRecord* current)
{
    if (!current || current->hostCount >= MASTER_HOST_ENTRIES) return;
    MasterHostEntry* h = &current->hosts[current->hostCount];
    memset(h, 0, sizeof *h);
    copyField(r, 1, h->host, MASTER_HOST_SIZE - 1);
    if (strchr(h->host, '.'))
        r->resolve[r->resolveCount++] =
            static_cast<uint8_t>((current - r->records) * MASTER_HOST_ENTRIES + current->hostCount);
    else
        cl_copyText(h->address, "127.0.0.1", MASTER_HOST_SIZE);
    h->value = static_cast<uint32_t>(fieldDecimal(r, 2));
    ++current->hostCount;
}

void parseModuleLine(const MasterTextReader* r, MasterRecord* current)
{
    if (!current) return;
    const int list = cl_moduleListIndex(fieldLetter(r, 1), fieldLetter(r, 2));
    if (list < 0) return;
    ModuleList& m = current->modules[list];
    const int32_t version = fieldDecimal(r, 3);
    for (int i = 0; i < m.count; ++i)
        if (m.entries[i].version == version) return;
    if (m.count >= MODULE_ENTRY_COUNT) return;
    ModuleEntry* e = &m.entries[m.count++];
    memset(e, 0, sizeof *e);
    e->version = version;
    e->size = fieldHex(r, 4);
    copyField(r, 5, e->digestA, MODULE_DIGEST_SIZE - 1);
    copyField(r, 6, e->digestB, MODULE_DIGEST_SIZE - 1);
}

// The paragraph under way ends (at a mark or the end of the text): line
// breaks held at the end of a quoted token are not part of it, and the
// line its letter names is read.
void endParagraph(MasterTextReader* r)
{
    if (!r->inParagraph) return;
    r->breaks = 0;
    switch (r->kind) {
    case 'S': r->current = parseServerLine(r, r->count, r->records); break;
    case 'M': parseHostLine(r, r->current); break;
    case 'F': parseModuleLine(r, r->current); break;
    default: break;
    }
}

void beginParagraph(MasterTextReader* r)
{
    r->inParagraph = 1;
    r->kind = 0;
    r->tokenState = TOKEN_BETWEEN;
    r->fields = 0;
    r->breaks = 0;
}

// 1 while the bytes up to the next mark do not matter: before the first
// mark, in a paragraph no line reads, behind the tokens a line reads.
int skipsToMark(const MasterTextReader* r)
{
    return !r->inParagraph || r->kind == KIND_UNREAD || r->tokenState == TOKEN_DONE;
}

// Bytes of the paragraph under way; the paragraph's leading blanks and tabs
// are dropped and its first character names the line.
void readParagraph(MasterTextReader* r, const char* p, int n)
{
    const char* end = p + n;
    if (!r->inParagraph) return;
    while (p < end) {
        if (r->kind == 0) {
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            if (p == end) return;
            const char letter = upperOf(*p);
            r->kind = letter == 'S' || letter == 'M' || letter == 'F' ? static_cast<int>(letter) : static_cast<int>(KIND_UNREAD);
        }
        if (r->kind == KIND_UNREAD) return;
        switch (r->tokenState) {
        case TOKEN_BETWEEN:
            while (p < end && isFieldSeparator(*p)) ++p;
            if (p == end) return;
            beginField(r);
            r->tokenState = *p == '"' ? TOKEN_QUOTED : TOKEN_PLAIN;
            if (*p == '"') ++p;
            break;
        case TOKEN_PLAIN: {
            const char* stop = p;
            while (stop < end && !isFieldSeparator(*stop)) ++stop;
            addToField(&r->field[r->fields - 1], p, static_cast<int>(stop - p));
            p = stop;
            if (p < end) {
                endField(r);
                ++p;
            }
            break;
        }
        case TOKEN_QUOTED: {
            const char c = *p;
            if (c == '"') {
                keepBreaks(r);
                endField(r);
                ++p;
                break;
            }
            if (isLineBreak(c)) {
                if (r->breaks < MASTER_HOST_SIZE) r->breakText[r->breaks] = c;
                ++r->breaks;
                ++p;
                break;
            }
            keepBreaks(r);
            const char* stop = p + 1;
            while (stop < end && *stop != '"' && !isLineBreak(*stop)) ++stop;
            addToField(&r->field[r->fields - 1], p, static_cast<int>(stop - p));
            p = stop;
            break;
        }
        default: return; // the tokens the line reads are in
        }
    }
}

// The end of the paragraph under way: at a mark or the end of the text.
void closeParagraph(MasterTextReader* r)
{
    if (r->tokenState == TOKEN_PLAIN || r->tokenState == TOKEN_QUOTED) endField(r);
    endParagraph(r);
}

// The first '<' or zero in [p, end), or end. It looks at every byte of a
// master file, four at a time: a word holds one of them when subtracting
// one from each of its bytes borrows out of a byte that was that value.
const char* nextMarkOrZero(const char* p, const char* end)
{
    const uint32_t kOnes = 0x01010101u, kHigh = 0x80808080u, kMarks = 0x3C3C3C3Cu; // '<' in every byte
    while (end - p >= 4) {
        uint32_t word;
        memcpy(&word, p, 4);
        const uint32_t marks = word ^ kMarks;
        if (((word - kOnes) & ~word & kHigh) | ((marks - kOnes) & ~marks & kHigh)) break;
        p += 4;
    }
    while (p < end && *p != '<' && *p != 0) ++p;
    return p;
}

// A held "<" or "<p" that turned out to begin no mark: paragraph bytes.
void releaseHeld(MasterTextReader* r)
{
    const char held[2] = {'<', r->heldLetter};
    const int n = r->held;
    r->held = 0;
    readParagraph(r, held, n);
}

// --- merging --------------------------------------------------------------------------

int sameDigests(const ModuleEntry& a, const ModuleEntry& b)
{
    return cl_equalsNoCase(a.digestA, b.digestA) && cl_equalsNoCase(a.digestB, b.digestB);
}

// 1 when e is new to the list (and, applying, now in it), 0 when the list
// holds it already, -1 when the list holds that version otherwise.
int mergeEntry(const ModuleEntry& e, ModuleList* list, int apply)
{
    int lowest = -1;
    for (int i = 0; i < list->count; ++i) {
        const ModuleEntry& have = list->entries[i];
        if (lowest < 0 || have.version < list->entries[lowest].version) lowest = i;
        if (have.version != e.version) continue;
        return have.size == e.size && sameDigests(have, e) ? 0 : -1;
    }
    if (!apply) return 1;
    if (list->count < MODULE_ENTRY_COUNT)
        list->entries[list->count++] = e;
    else
        list->entries[lowest] = e;
    return 1;
}

// 1 when an entry of `from` names a version that one of `against` holds
// with another size or other digests.
int listsContradict(const ModuleList& from, const ModuleList& against)
{
    for (int i = 0; i < from.count && i < MODULE_ENTRY_COUNT; ++i)
        for (int k = 0; k < against.count && k < MODULE_ENTRY_COUNT; ++k) {
            const ModuleEntry& a = from.entries[i];
            const ModuleEntry& b = against.entries[k];
            if (a.version == b.version && (a.size != b.size || !sameDigests(a, b))) return 1;
        }
    return 0;
}

// 1 when some entry of the update contradicts an entry of any list record,
// or another entry of the update, for the same role and platform. The merge
// itself looks at a list only up to its first new entry, so what stands
// behind that one is checked here, before anything is taken.
int updateContradicts(int count, const MasterRecord* updates, const MasterList& list)
{
    const int listed = list.count < 0 ? 0 : list.count < MASTER_COUNT ? list.count : MASTER_COUNT;
    for (int u = 0; u < count; ++u)
        for (int l = 0; l < MODULE_LIST_COUNT; ++l) {
            const ModuleList& from = updates[u].modules[l];
            for (int r = 0; r < listed; ++r)
                if (listsContradict(from, list.records[r].modules[l])) return 1;
            for (int v = u; v < count; ++v)
                if (listsContradict(from, updates[v].modules[l])) return 1;
        }
    return 0;
}

int mergeHostEntry(const MasterHostEntry& h, MasterRecord* r, int apply)
{
    if (r->hostCount >= 2) return 0;
    for (int i = 0; i < r->hostCount; ++i)
        if (strcmp(r->hosts[i].address, h.address) == 0) return 0;
    if (apply) r->hosts[r->hostCount++] = h;
    return 1;
}

int mergeRecord(const MasterRecord& u, MasterList* list, int apply)
{
    cl_resolveMasters(list->count, list->records);
    int found = 0;
    int changed = 0;
    int r = 0;
    for (int i = 0; i < list->count && r != -1; ++i) {
        MasterRecord& have = list->records[i];
        if (have.id == u.id)
            found = 1;
        else if (apply)
            continue;
        if (have.contacts > 0) {
            have.contacts = 0;
            changed = 1;
        }
        for (const char* pair : kMergeOrder) {
            const int index = cl_moduleListIndex(pair[0], pair[1]);
            const ModuleList& from = u.modules[index];
            r = 0;
            for (int k = 0; k < from.count && r == 0; ++k) r = mergeEntry(from.entries[k], &have.modules[index], apply);
            if (r == 1) changed = 1;
            if (r == -1) break;
        }
        if (r == -1) break;
        int hostResult = 0;
        for (int k = 0; k < u.hostCount && hostResult == 0; ++k) hostResult = mergeHostEntry(u.hosts[k], &have, apply);
        if (changed && have.id != u.id && !found) changed = 0;
    }
    if (r != -1 && !found && list->count < MASTER_COUNT) {
        changed = 1;
        if (apply) list->records[list->count++] = u;
    }
    if (r == -1) return -1;
    return changed ? 1 : 0;
}

// --- files ------------------------------------------------------------------------------

struct TextOut {
    char* buffer;
    int capacity;
    int length;
};

void appendTo(TextOut* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendTo(TextOut* out, const char* format, ...)
{
    if (out->length >= out->capacity - 1) return;
    va_list args;
    va_start(args, format);
    const int room = out->capacity - out->length;
    const int n = vsnprintf(out->buffer + out->length, static_cast<size_t>(room), format, args);
    va_end(args);
    if (n < 0) return;
    out->length += n < room ? n : room - 1;
}

// The list holds no usable record: what the built-in text gives instead.
void loadBuiltIn(MasterList* list)
{
    auto text = builtInMasterText();
    list->count = 0;
    cl_parseMasterText(text.c_str(), static_cast<int>(strlen(text.c_str())) + 1, &list->count, list->records);
    cl_resolveMasters(list->count, list->records);
}

MasterRecord* allocRecords()
{
    return static_cast<MasterRecord*>(plat_allocZero(MASTER_COUNT * sizeof(MasterRecord)));
}

} // namespace

// --- the state -----------------------------------------------------------------------------

void cl_initMasters(MasterState* ms)
{
    memset(ms, 0, sizeof *ms);
    ra_create(&ms->transfers, sizeof(FileTransfer));
}

void cl_releaseMasters(MasterState* ms)
{
    cl_releaseTransfers(&ms->transfers);
}

int cl_moduleListIndex(char role, char platform)
{
    // Roles C, S, A and platforms W, L, M, in the order of the lists; the
    // master file's reader asks for every module line.
    int r, p;
    switch (cl_upperAscii(static_cast<unsigned char>(role))) {
    case 'C': r = 0; break;
    case 'S': r = 1; break;
    case 'A': r = 2; break;
    default: return -1;
    }
    switch (cl_upperAscii(static_cast<unsigned char>(platform))) {
    case 'W': p = 0; break;
    case 'L': p = 1; break;
    case 'M': p = 2; break;
    default: return -1;
    }
    return r * 3 + p;
}

// --- master text -----------------------------------------------------------------------------

void cl_startMasterReader(MasterTextReader* r, int* count, MasterRecord* records)
{
    memset(r, 0, sizeof *r);
    r->count = count;
    r->records = records;
}

void cl_feedMasterReader(MasterTextReader* r, const char* text, int length)
{
    const char* p = text;
    const char* end = text + (length > 0 ? length : 0);
    while (p < end && !r->sawZero) {
        if (r->held) {
            // Each paragraph runs from its mark ("<p>", either case) to the
            // next; text before the first mark is not read.
            const char c = *p;
            if (r->held == 1 && (c == 'p' || c == 'P')) {
                r->held = 2;
                r->heldLetter = c;
                ++p;
            } else if (r->held == 2 && c == '>') {
                r->held = 0;
                ++p;
                closeParagraph(r);
                beginParagraph(r);
            } else {
                releaseHeld(r); // and c is looked at again
            }
            continue;
        }
        const char* stop = nextMarkOrZero(p, end);
        if (!skipsToMark(r)) readParagraph(r, p, static_cast<int>(stop - p));
        p = stop;
        if (p == end) break;
        if (*p == 0) {
            r->sawZero = 1;
            break;
        }
        r->held = 1;
        ++p;
    }
}

void cl_endMasterReader(MasterTextReader* r)
{
    // A mark needs its three characters.
    if (r->held) releaseHeld(r);
    closeParagraph(r);
    r->inParagraph = 0;
    for (int i = 0; i < r->resolveCount; ++i) {
        MasterHostEntry& h = r->records[r->resolve[i] / MASTER_HOST_ENTRIES].hosts[r->resolve[i] % MASTER_HOST_ENTRIES];
        cl_resolveHost(h.host, h.address);
    }
    r->resolveCount = 0;
}

const char* cl_parseMasterFile(const char* path, int* count, MasterRecord* records)
{
    FILE* f = path ? plat_fopen(path, "rb") : nullptr;
    if (!f) return kNotFound;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return kNotFound;
    }
    if (size > MASTER_TEXT_READ_MAX) {
        fclose(f);
        return kNoMemory;
    }
    // The reader keeps what it needs of a record that runs on into the next
    // read, so one small buffer, warm in the cache, serves the whole file.
    char buffer[MASTER_READ_CHUNK];
    MasterTextReader reader;
    cl_startMasterReader(&reader, count, records);
    *count = 0;
    for (int i = 0; i < MASTER_COUNT; ++i) records[i].hostCount = 0;
    const char* error = nullptr;
    while (!error) {
        const size_t got = fread(buffer, 1, sizeof buffer, f);
        cl_feedMasterReader(&reader, buffer, static_cast<int>(got));
        // A zero inside: not master text, whatever was read of it.
        if (reader.sawZero) error = kCorrupted;
        if (got < sizeof buffer) break;
    }
    if (!error && ferror(f)) error = kNotFound;
    fclose(f);
    if (!error) cl_endMasterReader(&reader);
    return error;
}

const char* cl_parseMasterText(const char* text, int length, int* count, MasterRecord* records)
{
    MasterTextParse mp;
    cl_startMasterText(&mp, text, length, count, records);
    uint32_t quota = 0xFFFFFFFFu;
    while (!cl_continueMasterText(&mp, &quota)) quota = 0xFFFFFFFFu;
    return mp.error;
}

void cl_startMasterText(MasterTextParse* mp, const char* text, int length, int* count, MasterRecord* records)
{
    memset(mp, 0, sizeof *mp);
    mp->count = count;
    mp->records = records;
    if (!text || !count || !records || length <= 0) {
        mp->error = kCorrupted;
        return;
    }
    mp->text = mp->scan = text;
    mp->end = text + length - 1;
}

int cl_continueMasterText(MasterTextParse* mp, uint32_t* quota)
{
    if (mp->error) return 1;
    // A zero inside the text, or none where the length says: not master
    // text, and nothing is parsed.
    while (!mp->checked) {
        const uint32_t n = cl_takeQuota(quota, static_cast<uint32_t>(mp->end - mp->scan));
        if (memchr(mp->scan, 0, n)) mp->error = kCorrupted;
        mp->scan += n;
        if (!mp->error && mp->scan == mp->end && *mp->end != 0) mp->error = kCorrupted;
        if (mp->error) return 1;
        if (mp->scan < mp->end) return 0;
        mp->checked = 1;
        mp->scan = mp->text;
        *mp->count = 0;
        for (int i = 0; i < MASTER_COUNT; ++i) mp->records[i].hostCount = 0;
        cl_startMasterReader(&mp->reader, mp->count, mp->records);
    }
    const uint32_t n = cl_takeQuota(quota, static_cast<uint32_t>(mp->end - mp->scan));
    cl_feedMasterReader(&mp->reader, mp->scan, static_cast<int>(n));
    mp->scan += n;
    if (mp->scan < mp->end) return 0;
    cl_endMasterReader(&mp->reader);
    return 1;
}

void cl_writeMasterFile(const char* path, int count, const MasterRecord* records)
{
    if (!path || !records || count < 0) return;
    if (count > MASTER_COUNT) count = MASTER_COUNT;
    TextOut out = {static_cast<char*>(plat_alloc(MASTER_FILE_MAX)), MASTER_FILE_MAX, 0};
    if (!out.buffer) return;
    out.buffer[0] = 0;
    appendTo(&out, "%s", "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n");
    for (int i = 0; i < count; ++i) {
        const MasterRecord& r = records[i];
        appendTo(&out, "<p> S %d %.*s %d %d\r\n", r.id, MASTER_HOST_SIZE - 1, r.host, r.port, r.contacts);
        const int hosts = r.hostCount < MASTER_HOST_ENTRIES ? r.hostCount : MASTER_HOST_ENTRIES;
        for (int k = 0; k < hosts; ++k)
            appendTo(&out, "<p> M %.*s %u\r\n", MASTER_HOST_SIZE - 1, r.hosts[k].host, r.hosts[k].value);
        for (const char* pair : kWriteOrder) {
            const ModuleList& m = r.modules[cl_moduleListIndex(pair[0], pair[1])];
            const int entries = m.count < MODULE_ENTRY_COUNT ? m.count : MODULE_ENTRY_COUNT;
            for (int k = 0; k < entries; ++k) {
                const ModuleEntry& e = m.entries[k];
                appendTo(&out, "<p> F %c %c %d %X %.*s %.*s\r\n", pair[0], pair[1], e.version, e.size,
                         MODULE_DIGEST_SIZE - 1, e.digestA, MODULE_DIGEST_SIZE - 1, e.digestB);
            }
        }
    }
    cl_replaceFile(path, out.buffer, out.length);
    plat_free(out.buffer);
}

void cl_loadMasterFile(const char* path)
{
    MasterList& list = g_masters.list;
    if (!path || !path[0]) {
        loadBuiltIn(&list);
        return;
    }
    char file[PATH_BUFFER_SIZE];
    cl_copyText(file, path, sizeof file);

    const int exists = plat_fileExists(file);
    const char* error = cl_parseMasterFile(file, &list.count, list.records);
    // A file that names no master at all would leave the client with
    // none to ask for a better list: it counts as unreadable.
    if (!error && list.count == 0) error = kCorrupted;
    if (!error) {
        cl_resolveMasters(list.count, list.records);
        return;
    }
    // The built-in list is parsed and its hosts looked up only when it
    // serves: the file's list replaces it otherwise.
    loadBuiltIn(&list);
    // What cannot be read is kept aside before the built-in list takes its
    // name, so a file that a reader of ours got wrong is never lost.
    // When even that fails, the file stays as it is and only the list in
    // memory is the built-in one.
    if (exists) {
        char backup[PATH_BUFFER_SIZE + 8];
        cl_formatText(backup, sizeof backup, "%s.bad", file);
        if (!plat_replaceFile(file, backup)) return;
    }
    cl_writeMasterFile(file, list.count, list.records);
}

void cl_resolveMasters(int count, MasterRecord* records)
{
    if (!records) return;
    for (int i = 0; i < count && i < MASTER_COUNT; ++i) resolveRecord(&records[i]);
}

int cl_mergeMasters(int count, const MasterRecord* updates, MasterList* list)
{
    if (!updates || !list || count <= 0) return 0;
    if (count > MASTER_COUNT) count = MASTER_COUNT;
    if (updateContradicts(count, updates, *list)) return -1;
    // The merge works on a copy, taken over only when nothing contradicts
    // the list: a refused update leaves no trace, not even reset contacts.
    MasterList* work = static_cast<MasterList*>(plat_alloc(sizeof(MasterList)));
    if (!work) return 0;
    *work = *list;
    if (work->count > MASTER_COUNT) work->count = MASTER_COUNT;
    if (work->count < 0) work->count = 0;
    int changed = 0;
    for (int i = 0; i < count; ++i) {
        const int r = mergeRecord(updates[i], work, 0);
        if (r == -1) {
            plat_free(work);
            return -1;
        }
        if (r == 1) {
            mergeRecord(updates[i], work, 1);
            changed = 1;
        }
    }
    *list = *work;
    plat_free(work);
    return changed;
}

// --- contact ----------------------------------------------------------------------------------

void cl_contactMaster(GameInterface* gi, uint32_t now)
{
    MasterState& ms = g_masters;
    if (g_console.lan == 1) return;
    if (cl_tickDiff(now, ms.lastContactTick) < CONTACT_INTERVAL_MS) return;
    ms.lastContactTick = now;
    g_link.masterPosition = (g_link.masterPosition + 1) % MASTER_COUNT;
    if (g_link.masterPosition < 0) g_link.masterPosition = 0;
    if (g_link.masterPosition >= ms.list.count) return;
    MasterRecord& r = ms.list.records[g_link.masterPosition];
    if (r.id == 1) return;
    if (r.id == 0) {
        if (gi->setVar) gi->setVar(GV_HIDDEN("CL_MasterQueryGV"), "");
        return;
    }
    ++r.contacts;
    char path[PATH_BUFFER_SIZE];
    masterFilePath(path, sizeof path);
    cl_writeMasterFile(path, ms.list.count, ms.list.records);
    // A look-up started earlier may have answered since.
    resolveRecord(&r);
    cl_sendMasterRequest(gi, &r, now);
    char notice[NOTICE_SIZE];
    cl_formatRuntime(notice, sizeof notice, GV_HIDDEN("GV Master Contact: %s (%s)"), r.host, r.address);
    cl_print(gi, "%s", notice);
}

void cl_nextMaster(uint32_t now)
{
    g_masters.lastContactTick = now - CONTACT_INTERVAL_MS;
}

// The characters come from the system's cryptographic source, since
// whoever can tell a key can forge the answers to its request; the
// runtime's generator stands in only when that source fails. Its draws are
// taken either way, so the draws that follow a key stay where they were.
void cl_makeMasterKey(char* key)
{
    const int length = 8 + plat_rand() % 8;
    uint8_t secure[MASTER_KEY_SIZE];
    const int haveSecure = plat_secureRandom(secure, static_cast<size_t>(length));
    for (int i = length - 1; i >= 0; --i) {
        const int drawn = plat_rand();
        const int c = 33 + (haveSecure ? secure[i] : drawn) % 100;
        key[i] = c == '"' ? 'X' : static_cast<char>(c);
    }
    key[length] = 0;
}

namespace {

int requestLive(const MasterRequest& r, uint32_t now)
{
    return r.key[0] && cl_tickDiff(now, r.tick) < kMasterAnswerWindowMs;
}

// A slot for a new request: a free one or one whose window has closed, else
// the oldest.
MasterRequest* requestSlot(uint32_t now)
{
    MasterRequest* oldest = &g_masters.requests[0];
    for (MasterRequest& r : g_masters.requests) {
        if (!requestLive(r, now)) return &r;
        if (cl_tickDiff(now, r.tick) > cl_tickDiff(now, oldest->tick)) oldest = &r;
    }
    return oldest;
}

} // namespace

void cl_sendMasterRequest(GameInterface* gi, const MasterRecord* record, uint32_t now)
{
    if (!gi || !record || !gi->sendDatagram) return;
    if (g_link.masterKeySent) cl_makeMasterKey(g_link.masterKey);
    g_link.masterKeySent = 1;
    char request[64];
    cl_formatRuntime(request, sizeof request, masterRequestFormat(), g_link.masterKey, 'C');
    gi->sendDatagram(record->address, record->port & 0xFFFF, static_cast<int>(strlen(request)) + 1, request);
    ++g_link.sentInPass;
    MasterRequest* slot = requestSlot(now);
    cl_copyText(slot->key, g_link.masterKey, MASTER_KEY_SIZE);
    slot->tick = now;
}

int cl_masterAnswersOpen(uint32_t now)
{
    for (const MasterRequest& r : g_masters.requests)
        if (requestLive(r, now)) return 1;
    return 0;
}

int cl_liveMasterKeys(uint32_t now, const char** keys)
{
    // The slots by age: a master answers soon, so the newest key is the
    // likeliest and is tried first.
    const MasterRequest* live[MASTER_REQUEST_SLOTS];
    int n = 0;
    for (const MasterRequest& r : g_masters.requests) {
        if (!requestLive(r, now)) continue;
        int at = n++;
        while (at > 0 && cl_tickDiff(now, live[at - 1]->tick) > cl_tickDiff(now, r.tick)) {
            live[at] = live[at - 1];
            --at;
        }
        live[at] = &r;
    }
    for (int i = 0; i < n; ++i) keys[i] = live[i]->key;
    return n;
}

// --- what masters send -------------------------------------------------------------------------

void cl_masterListNotice(GameInterface* gi, uint32_t now)
{
    MasterState& ms = g_masters;
    if (cl_tickDiff(now, ms.lastNoticeTick) <= NOTICE_INTERVAL_MS) return;
    ms.lastNoticeTick = now;
    cl_print(gi, "%s", GV_HIDDEN("GV Master List Updated").c_str());
}

void cl_discrepancyNotice(GameInterface* gi, const char* text, uint32_t now)
{
    MasterState& ms = g_masters;
    if (ms.discrepancyShown && cl_tickDiff(now, ms.lastDiscrepancyTick) < NOTICE_INTERVAL_MS) return;
    ms.discrepancyShown = 1;
    ms.lastDiscrepancyTick = now;
    cl_print(gi, "%s", text);
}

namespace {

// The answer unscrambled with one key into text (ANSWER_TEXT_MAX + 1
// bytes): 1 when it reads as master text under it, that is, its last byte
// is the zero, none comes before it within the bytes that are read, and a
// paragraph begins in them. Under any other key the odds of all three are
// below one in ten million.
int answerUnder(const char* key, int length, const uint8_t* body, char* text)
{
    const int kl = cl_boundedLength(key, MASTER_KEY_SIZE - 1);
    if (kl == 0 || length < 1) return 0;
    if ((body[length - 1] ^ static_cast<uint8_t>(key[(length - 1) % kl])) != 0) return 0;
    const int n = length - 1 < ANSWER_TEXT_MAX ? length - 1 : ANSWER_TEXT_MAX;
    for (int i = 0; i < n; ++i) {
        text[i] = static_cast<char>(body[i] ^ static_cast<uint8_t>(key[i % kl]));
        if (text[i] == 0) return 0;
    }
    text[n] = 0;
    return cl_findNoCase(text, "<p>", 0) != nullptr;
}

} // namespace

void cl_receiveMasterList(GameInterface* gi, int length, const uint8_t* body)
{
    if (length <= 0 || !body) return;
    const uint32_t now = plat_tickCount();
    const char* keys[MASTER_REQUEST_SLOTS];
    const int live = cl_liveMasterKeys(now, keys);
    char text[ANSWER_TEXT_MAX + 1];
    int taken = 0;
    for (int i = 0; i < live && !taken; ++i) taken = answerUnder(keys[i], length, body, text);
    if (!taken) return;

    MasterRecord* updates = allocRecords();
    if (!updates) {
        cl_print(gi, "%s", kNoMemory);
        return;
    }
    int count = 0;
    const char* error = cl_parseMasterText(text, static_cast<int>(strlen(text)) + 1, &count, updates);
    ft_record(&g_checks.findings, kFindingMasterList, 0);
    if (error) {
        plat_free(updates);
        cl_print(gi, "%s", error);
        return;
    }
    const int merged = cl_mergeMasters(count, updates, &g_masters.list);
    plat_free(updates);
    cl_masterListNotice(gi, now);
    if (merged == 1) {
        char path[PATH_BUFFER_SIZE];
        masterFilePath(path, sizeof path);
        cl_writeMasterFile(path, g_masters.list.count, g_masters.list.records);
    } else if (merged == -1) {
        cl_discrepancyNotice(gi, kDiscrepancy, now);
    }
}

void cl_checkUpdateFile(GameInterface* gi, uint32_t now)
{
    MasterState& ms = g_masters;
    if (g_console.lan == 1 || ms.updateFileChecked) return;
    ms.updateFileChecked = 1;

    char name[32];
    char folder[32];
    cl_copyText(name, GV_HIDDEN("gvcl.upd"), sizeof name);
    cl_copyText(folder, GV_HIDDEN("update\\"), sizeof folder);
    char candidates[2][PATH_BUFFER_SIZE];
    cl_copyText(candidates[0], cl_path(name), PATH_BUFFER_SIZE);
    char inFolder[64];
    cl_formatText(inFolder, sizeof inFolder, "%s%s", folder, name);
    cl_copyText(candidates[1], cl_path(inFolder), PATH_BUFFER_SIZE);

    char* found = nullptr;
    FILE* f = nullptr;
    for (char* path : candidates) {
        f = plat_fopen(path, "rb");
        const size_t n = strlen(path);
        if (!f && n > 0) {
            path[n - 1] = 0;
            f = plat_fopen(path, "rb");
        }
        if (f) {
            found = path;
            break;
        }
    }
    if (!f) return;
    fclose(f);

    MasterRecord* updates = allocRecords();
    if (!updates) {
        plat_deleteFile(found);
        return;
    }
    int count = 0;
    const char* error = cl_parseMasterFile(found, &count, updates);
    plat_deleteFile(found);
    if (error) {
        plat_free(updates);
        return;
    }
    const int merged = cl_mergeMasters(count, updates, &ms.list);
    plat_free(updates);
    if (merged == 1) {
        cl_masterListNotice(gi, now);
        char path[PATH_BUFFER_SIZE];
        masterFilePath(path, sizeof path);
        cl_writeMasterFile(path, ms.list.count, ms.list.records);
    } else if (merged == -1) {
        cl_discrepancyNotice(gi, GV_HIDDEN("Security Discrepancy in Master Update File").c_str(), now);
    }
}

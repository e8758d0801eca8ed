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

// Role and platform letters in the order of MasterRecord::modules.
const char kRoles[] = "CSA";
const char kPlatforms[] = "WLM";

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

// The tokens of a paragraph that a line reads, where they lie in the text:
// the text is read in place, once, and only what is kept is copied (in
// upper case, as all of master text is read).
enum { FIELD_MAX = 7 };

struct Fields {
    int count;
    const char* start[FIELD_MAX];
    int length[FIELD_MAX];
};

int isFieldSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The first tokens of [p, end) as the module's token lists cut a text:
// blanks, tabs and line breaks separate, a token that begins with a double
// quote runs to the next one (or the end), one character after a token is
// stepped over.
void splitFields(const char* p, const char* end, Fields* f)
{
    f->count = 0;
    while (f->count < FIELD_MAX) {
        while (p < end && isFieldSeparator(*p)) ++p;
        const char* start = p;
        const char* stop;
        if (p < end && *p == '"') {
            start = p + 1;
            stop = start;
            while (stop < end && *stop != '"') ++stop;
        } else {
            stop = start;
            while (stop < end && !isFieldSeparator(*stop)) ++stop;
            if (stop == start) break;
        }
        f->start[f->count] = start;
        f->length[f->count] = static_cast<int>(stop - start);
        ++f->count;
        p = stop < end ? stop + 1 : stop;
    }
}

// Token i cut to limit characters, in upper case; "" when it is missing.
void copyField(const Fields& f, int i, char* dest, int limit)
{
    int n = i < f.count ? f.length[i] : 0;
    if (n > limit) n = limit;
    for (int k = 0; k < n; ++k) dest[k] = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(f.start[i][k])));
    dest[n] = 0;
}

// The first character of token i in upper case, 0 when it has none.
char fieldLetter(const Fields& f, int i)
{
    return i < f.count && f.length[i] > 0 ? static_cast<char>(cl_upperAscii(static_cast<unsigned char>(f.start[i][0])))
                                          : 0;
}

// Token i read as the C runtime's atoi reads a text: optional blanks, one
// sign, digits up to the first other character; 0 when there are none. An
// overflow wraps instead of being undefined.
int32_t fieldDecimal(const Fields& f, int i)
{
    if (i >= f.count) return 0;
    const char* p = f.start[i];
    const char* end = p + f.length[i];
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const int negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    uint32_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// Token i read as hexadecimal digits (either case) up to the first other
// character.
uint32_t fieldHex(const Fields& f, int i)
{
    if (i >= f.count) return 0;
    uint32_t value = 0;
    for (int k = 0; k < f.length[i]; ++k) {
        const char c = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(f.start[i][k])));
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        value = value * 16u + static_cast<uint32_t>(d);
    }
    return value;
}

MasterRecord* parseServerLine(const Fields& f, int* count, MasterRecord* records)
{
    const int32_t id = fieldDecimal(f, 1);
    MasterRecord* existing = findRecord(*count, records, id);
    if (existing) return existing;
    if (*count >= MASTER_COUNT) return nullptr;
    MasterRecord* r = &records[*count];
    memset(r, 0, sizeof *r);
    r->id = id;
    // Records 0 and 1 stand for something other than a host to contact.
    if (id != 0) {
        copyField(f, 2, r->host, MASTER_HOST_SIZE - 1);
        if (!strchr(r->host, '.')) cl_copyText(r->address, "127.0.0.1", MASTER_HOST_SIZE);
        r->port = fieldDecimal(f, 3);
        r->contacts = fieldDecimal(f, 4);
    }
    ++*count;
    return r;
}

void parseHostLine(const Fields& f, MasterRecord* current)
{
    if (!current || current->hostCount >= MASTER_HOST_ENTRIES) return;
    MasterHostEntry* h = &current->hosts[current->hostCount];
    memset(h, 0, sizeof *h);
    copyField(f, 1, h->host, MASTER_HOST_SIZE - 1);
    if (strchr(h->host, '.'))
        cl_resolveHost(h->host, h->address);
    else
        cl_copyText(h->address, "127.0.0.1", MASTER_HOST_SIZE);
    h->value = static_cast<uint32_t>(fieldDecimal(f, 2));
    ++current->hostCount;
}

void parseModuleLine(const Fields& f, MasterRecord* current)
{
    if (!current) return;
    const int list = cl_moduleListIndex(fieldLetter(f, 1), fieldLetter(f, 2));
    if (list < 0) return;
    ModuleList& m = current->modules[list];
    const int32_t version = fieldDecimal(f, 3);
    for (int i = 0; i < m.count; ++i)
        if (m.entries[i].version == version) return;
    if (m.count >= MODULE_ENTRY_COUNT) return;
    ModuleEntry* e = &m.entries[m.count++];
    memset(e, 0, sizeof *e);
    e->version = version;
    e->size = fieldHex(f, 4);
    copyField(f, 5, e->digestA, MODULE_DIGEST_SIZE - 1);
    copyField(f, 6, e->digestB, MODULE_DIGEST_SIZE - 1);
}

// One paragraph, [text, end) of the caller's text: blanks and tabs at its
// start and line breaks at its end are dropped, its first character names
// the line.
void parseParagraph(const char* text, const char* end, int* count, MasterRecord* records, MasterRecord** current)
{
    while (text < end && (*text == ' ' || *text == '\t')) ++text;
    while (end > text && (end[-1] == '\r' || end[-1] == '\n')) --end;
    if (text == end) return;
    Fields f;
    switch (cl_upperAscii(static_cast<unsigned char>(*text))) {
    case 'S':
        splitFields(text, end, &f);
        *current = parseServerLine(f, count, records);
        break;
    case 'M':
        splitFields(text, end, &f);
        parseHostLine(f, *current);
        break;
    case 'F':
        splitFields(text, end, &f);
        parseModuleLine(f, *current);
        break;
    default: break;
    }
}

// The first paragraph mark ("<p>", either case) whose '<' lies in
// [p, limit), or null; the mark itself may reach up to end.
const char* markBefore(const char* p, const char* limit, const char* end)
{
    while (p < limit) {
        const char* open = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(limit - p)));
        if (!open) return nullptr;
        if (end - open >= 3 && (open[1] == 'p' || open[1] == 'P') && open[2] == '>') return open;
        p = open + 1;
    }
    return nullptr;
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

// Reads the whole file into a buffer of the module's with a zero behind it;
// an error text when there is none to give.
const char* readWhole(const char* path, char** text, int* length)
{
    *text = nullptr;
    *length = 0;
    FILE* f = plat_fopen(path, "rb");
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
    char* buffer = static_cast<char*>(plat_alloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        fclose(f);
        return kNoMemory;
    }
    const size_t got = size > 0 ? fread(buffer, 1, static_cast<size_t>(size), f) : 0;
    const int failed = ferror(f);
    fclose(f);
    if (failed) {
        plat_free(buffer);
        return kNotFound;
    }
    buffer[got] = 0;
    *text = buffer;
    *length = static_cast<int>(got);
    return nullptr;
}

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
    const char r = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(role)));
    const char p = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(platform)));
    if (!r || !p) return -1;
    const char* ri = strchr(kRoles, r);
    const char* pi = strchr(kPlatforms, p);
    if (!ri || !pi) return -1;
    return static_cast<int>(ri - kRoles) * 3 + static_cast<int>(pi - kPlatforms);
}

// --- master text -----------------------------------------------------------------------------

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
    }
    // Each paragraph runs from its mark to the next; text before the first
    // mark is not read.
    while (*quota > 0 || mp->scan == mp->end) {
        const char* limit = mp->scan + cl_takeQuota(quota, static_cast<uint32_t>(mp->end - mp->scan));
        const char* mark = markBefore(mp->scan, limit, mp->end);
        if (!mark) {
            mp->scan = limit;
            if (limit < mp->end) return 0;
            mark = mp->end;
        }
        if (mp->paragraph) parseParagraph(mp->paragraph, mark, mp->count, mp->records, &mp->current);
        if (mark == mp->end) return 1;
        mp->paragraph = mark + 3;
        mp->scan = mp->paragraph;
        // What lay behind the mark comes back to the quota.
        *quota += static_cast<uint32_t>(limit - mp->scan > 0 ? limit - mp->scan : 0);
    }
    return 0;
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
    loadBuiltIn(&list);
    if (!path || !path[0]) return;
    char file[PATH_BUFFER_SIZE];
    cl_copyText(file, path, sizeof file);

    const int exists = plat_fileExists(file);
    char* text = nullptr;
    int length = 0;
    const char* error = readWhole(file, &text, &length);
    if (!error) {
        error = cl_parseMasterText(text, length + 1, &list.count, list.records);
        plat_free(text);
        // A file that names no master at all would leave the client with
        // none to ask for a better list: it counts as unreadable.
        if (!error && list.count == 0) error = kCorrupted;
        if (error)
            loadBuiltIn(&list);
        else
            cl_resolveMasters(list.count, list.records);
    }
    if (!error) return;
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

    char* text = nullptr;
    int length = 0;
    const char* error = readWhole(found, &text, &length);
    plat_deleteFile(found);
    if (error || length == 0) {
        plat_free(text);
        return;
    }
    MasterRecord* updates = allocRecords();
    if (!updates) {
        plat_free(text);
        return;
    }
    int count = 0;
    error = cl_parseMasterText(text, length + 1, &count, updates);
    plat_free(text);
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

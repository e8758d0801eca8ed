// reg_names.cpp -- registered names: the list, its file and its payload
//
// The file is plain text after a header: the 14-byte "GV_REGNAMES" header
// without a key, or the MD5 hex of the key with one, in which case every byte
// of the file is combined with the key. Scrambling can turn any byte into a
// zero, so the file is always read and written by size, never as a text.
//
// A save writes the whole list over the file. The list may not hold what the
// file holds (nothing was loaded yet, or it came from another file), so a
// save first reads the file it is about to replace, and leaves a file alone
// whose records it cannot read; the file is replaced in one move, so a
// failure midway keeps the old content.
//
// A load that empties the list (a change of server, the file name setting)
// is cut into slices across ca calls: a chunk of the file, combined with
// the key as it comes in, or a few batches of its words. A few records are
// printed as they are added and the rest in one line at the end, so a file
// of 100,000 names neither stalls a frame nor floods the console. Whatever
// else uses the list finishes such a load first.

#include "console/reg_names.h"

#include <stdlib.h>
#include <string.h>

#include "base/digest.h"
#include "base/file_name.h"
#include "base/file_stream.h"
#include "base/hidden_text.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "base/work_budget.h"
#include "console/console.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

const char kHeader[] = "GV_REGNAMES\r\n\x1A";

enum {
    HEADER_SIZE = 14,
    KEY_DIGEST_SIZE = 32,
    FIELD_MAX = REGNAME_TEXT_SIZE - 1,
    BATCH_TRIPLES = 33,              // of at most TOKEN_MAX (100) words
    LINE_SIZE = 2 * FIELD_MAX + 16,  // one record line with room to spare
    FILE_LIMIT = 16 * 1024 * 1024,   // far beyond any list; a bigger file is not taken in
    READ_CHUNK = 64 * 1024,          // bytes a slice of a load reads
    SLICE_BATCHES = 2,               // batches of words a slice of a load takes in
    SAVE_SLICE_RECORDS = 128,        // lines a slice of a save makes
    WRITE_PIECE = 64 * 1024,         // bytes a slice of a save writes
    TEMPORARY_PATH_LIMIT = 256,      // the longest file name a save replaces, as cl_replaceFile has it
};
static_assert(sizeof kHeader - 1 == HEADER_SIZE, "the header is 14 bytes");

enum ReadResult {
    READ_DONE,       // read and taken in
    READ_NOTHING,    // missing or empty: no record is stored there
    READ_BAD_KEY,
    READ_NO_HEADER,
    READ_FAILED,     // there, but not read: its records may be stored there
    READ_PARTIAL,    // read, but memory ran out before every record was in
    READ_MORE,       // a load across ca calls that has slices to go
};

RegNameState& names()
{
    return g_regNames;
}

const char* currentKey()
{
    return g_console.regNamePw;
}

int fieldLength(const char* field)
{
    int n = 0;
    while (n < FIELD_MAX && field[n]) ++n;
    return n;
}

// The text cut to the field; a cut that ends in blanks loses them too, as
// the file would on reading it back.
void copyField(char* field, const char* text, int length)
{
    int n = length < FIELD_MAX ? length : FIELD_MAX;
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    memcpy(field, text, static_cast<size_t>(n));
    field[n] = 0;
}

// Windows paths: case and the kind of slash do not matter.
int samePath(const char* a, const char* b)
{
    if (!a[0] || !b[0]) return 0;
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        x = x == '/' ? '\\' : cl_lowerAscii(x);
        y = y == '/' ? '\\' : cl_lowerAscii(y);
        if (x != y) return 0;
        if (!x) return 1;
    }
}

const char* plural(int count)
{
    return count == 1 ? "" : "s";
}

const char* kindWordOf(const RegNameRecord* r)
{
    return r->kind == REGNAME_KIND_FULL ? "Full" : "Partial";
}

// The 32 upper-case hex digits of the key's plain MD5, the first bytes of a
// keyed file.
void keyDigest(const char* key, char out[KEY_DIGEST_SIZE + 1])
{
    SeededDigest sd;
    digest(&sd, key, static_cast<uint32_t>(strlen(key)), 0);
    memcpy(out, sd_hex(&sd), KEY_DIGEST_SIZE + 1);
}

// Combines bytes [from, from + length) of the file with the key; the same
// call undoes it.
void scramble(uint8_t* data, int length, int from, const char* key)
{
    const int keyLength = static_cast<int>(strlen(key));
    if (keyLength == 0) return;
    for (int i = 0; i < length; ++i) data[i] ^= static_cast<uint8_t>(key[(from + i) % keyLength]);
}

// Builds a record and appends it to list; report prints the add. 1 when
// added, 0 for a blank match or password or one the file cannot hold, -1
// when the list could not grow.
int addTo(GameInterface* gi, RecordArray* list, const char* match, const char* password, const char* kindWord,
          int report)
{
    int mLength, pLength;
    const char* m = cl_trimView(match, &mLength);
    const char* p = cl_trimView(password, &pLength);
    if (mLength == 0 || pLength == 0) {
        cl_print(gi, "Invalid / Blank Match Text (%.*s) and/or Password (%s)", mLength, m,
                 pLength ? "********" : "");
        return 0;
    }
    RegNameRecord r;
    memset(&r, 0, sizeof r);
    copyField(r.match, m, mLength);
    copyField(r.password, p, pLength);
    // A quote would end the field early in the file, shifting every later
    // word into the wrong place (a password read back as a name); control
    // characters would break the record's line. Neither is stored.
    if (!cl_isStorableText(r.match) || !cl_isStorableText(r.password)) {
        cl_print(gi, "Registered Names cannot hold control characters or double quotes");
        return 0;
    }
    SeededDigest sd;
    digest(&sd, r.password, static_cast<uint32_t>(strlen(r.password)), gv_shared::kSeedRegName);
    cl_copyText(r.digest, sd_hex(&sd), sizeof r.digest);
    r.kind = kindWord && cl_equalsNoCase(kindWord, "Full") ? REGNAME_KIND_FULL : REGNAME_KIND_PARTIAL;
    if (!ra_append(list, &r)) {
        cl_print(gi, "Error: could not add Registered Name Record");
        return -1;
    }
    if (report) cl_print(gi, "Added Registered Name Record: %s", r.match);
    return 1;
}

// --- reading ---------------------------------------------------------------------------

struct FileImage {
    uint8_t* data;  // size bytes and a terminating zero
    int size;
    int read;       // bytes read so far
};

// Measures the file and takes room for all of it: READ_MORE when there is
// something to read. Scrambling may have put zero bytes anywhere, so the
// file is read by its size. With keep, the file stays open at its start
// for the reads (*keep is null unless the result is READ_MORE): opening a
// file costs more under Wine than reading 64 KiB of it.
ReadResult openImage(const char* path, FileImage* image, FILE** keep)
{
    image->data = nullptr;
    image->size = 0;
    image->read = 0;
    if (keep) *keep = nullptr;
    FILE* f = plat_fopen(path, "rb");
    if (!f) return plat_fileExists(path) ? READ_FAILED : READ_NOTHING;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    ReadResult r = READ_MORE;
    if (size == 0) r = READ_NOTHING;
    else if (size < 0 || size > FILE_LIMIT) r = READ_FAILED;
    if (r == READ_MORE) {
        image->data = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(size) + 1));
        if (!image->data) r = READ_FAILED;
    }
    if (r == READ_MORE && keep && fseek(f, 0, SEEK_SET) == 0) {
        *keep = f;
    } else {
        fclose(f);
        if (keep && r == READ_MORE) r = READ_FAILED;
    }
    if (r != READ_MORE) {
        plat_free(image->data);
        image->data = nullptr;
        return r;
    }
    image->size = static_cast<int>(size);
    image->data[0] = 0;
    return READ_MORE;
}

// Reads at most chunk more bytes from f, open where the last read stopped;
// a file that has grown shorter ends where its bytes end. The number read.
int readFrom(FILE* f, FileImage* image, int chunk)
{
    const int left = image->size - image->read;
    const size_t want = static_cast<size_t>(left < chunk ? left : chunk);
    const size_t n = fread(image->data + image->read, 1, want, f);
    image->read += static_cast<int>(n);
    if (n < want) image->size = image->read;
    image->data[image->read] = 0;
    return static_cast<int>(n);
}

// The same from the file at path, opened for this read; -1 when it could
// not be opened.
int readChunk(const char* path, FileImage* image, int chunk)
{
    FILE* f = plat_fopen(path, "rb");
    if (!f) return -1;
    int n = 0;
    if (fseek(f, image->read, SEEK_SET) == 0)
        n = readFrom(f, image, chunk);
    else
        image->size = image->read;
    fclose(f);
    return n;
}

void releaseImage(FileImage* image)
{
    plat_free(image->data);
    image->data = nullptr;
}

// The whole file at once.
ReadResult readImage(const char* path, FileImage* image)
{
    ReadResult r = openImage(path, image, nullptr);
    if (r != READ_MORE) return r;
    if (readChunk(path, image, image->size) <= 0) {
        releaseImage(image);
        return image->size == 0 ? READ_NOTHING : READ_FAILED;
    }
    return READ_DONE;
}

// Checks what unscrambled bytes begin with: the header without a key, the
// key's digest with one. *bodyOffset is where the records begin.
ReadResult checkHead(const uint8_t* data, int size, const char* key, int* bodyOffset)
{
    if (!key[0]) {
        if (size < HEADER_SIZE || memcmp(data, kHeader, HEADER_SIZE) != 0) return READ_NO_HEADER;
        *bodyOffset = HEADER_SIZE;
        return READ_DONE;
    }
    char expected[KEY_DIGEST_SIZE + 1];
    keyDigest(key, expected);
    if (size < KEY_DIGEST_SIZE || memcmp(data, expected, KEY_DIGEST_SIZE) != 0) return READ_BAD_KEY;
    *bodyOffset = KEY_DIGEST_SIZE;
    return READ_DONE;
}

// Unscrambles the image with key and checks what it begins with; a check
// that fails leaves the image as it was, so another key can be tried.
ReadResult unlock(FileImage* image, const char* key, int* bodyOffset)
{
    scramble(image->data, image->size, 0, key);
    ReadResult r = checkHead(image->data, image->size, key, bodyOffset);
    if (r != READ_DONE) scramble(image->data, image->size, 0, key);
    return r;
}

// Records added by one load; the first REGNAME_SHOWN are printed.
struct AddCount {
    int added;
    int complete;  // 0 once a record could not be added for want of memory
};

// One batch of at most 100 words from text + *cursor, taken in triples
// (match, password, kind word). Line breaks mean nothing here: a missing
// word shifts every later triple, as it always has for files written by
// hand. 0 once the text is used up.
int takeBatch(GameInterface* gi, RecordArray* list, char* text, int* cursor, AddCount* count)
{
    TokenList tl;
    tl_split(&tl, text + *cursor, 1);
    if (tl.count == 0) return 0;
    int triples = (tl.count + 2) / 3;
    if (triples > BATCH_TRIPLES) triples = BATCH_TRIPLES;
    for (int t = 0; t < triples; ++t) {
        const int r = addTo(gi, list, tl_text(&tl, 3 * t), tl_text(&tl, 3 * t + 1), tl_text(&tl, 3 * t + 2),
                            count->added < REGNAME_SHOWN);
        if (r < 0) count->complete = 0;
        if (r > 0) ++count->added;
    }
    const int consumed = 3 * triples;
    int more = consumed < tl.count;
    if (more) {
        // Where splitting would have gone on after the last word taken.
        const int last = consumed - 1;
        const char* next = tl.start[last] + tl.length[last];
        if (tl.following[last] != 0) ++next;
        *cursor = static_cast<int>(next - text);
    }
    tl_destroy(&tl);
    return more;
}

// The records beyond the first few, in one line.
void reportMore(GameInterface* gi, const AddCount& count, const char* path)
{
    const int more = count.added - REGNAME_SHOWN;
    if (more <= 0) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cl_print(gi, GV_HIDDEN("GV: %d more Registered Name Record%s added from %s").c_str(), more, plural(more), path);
#pragma GCC diagnostic pop
}

// Every word of text into list; 0 when a record could not be added for
// want of memory.
int takeRecords(GameInterface* gi, RecordArray* list, char* text, const char* path)
{
    AddCount count = {0, 1};
    int cursor = 0;
    while (takeBatch(gi, list, text, &cursor, &count)) {
    }
    reportMore(gi, count, path);
    return count.complete;
}

// Reads the file at path into list with the first of keys that opens it
// (*keyUsed is its index). When none does, the result is what keys[reported]
// gave, and nothing was added.
ReadResult loadFile(GameInterface* gi, RecordArray* list, const char* path, const char* const* keys, int keyCount,
                    int reported, int* keyUsed)
{
    FileImage image;
    ReadResult r = readImage(path, &image);
    if (r != READ_DONE) return r;
    ReadResult failure = READ_BAD_KEY;
    for (int k = 0; k < keyCount; ++k) {
        int offset = 0;
        r = unlock(&image, keys[k], &offset);
        if (r == READ_DONE) {
            *keyUsed = k;
            int complete = takeRecords(gi, list, reinterpret_cast<char*>(image.data) + offset, path);
            plat_free(image.data);
            return complete ? READ_DONE : READ_PARTIAL;
        }
        if (k == reported) failure = r;
    }
    plat_free(image.data);
    return failure;
}

void reportRefusal(GameInterface* gi, const char* path, ReadResult r)
{
    if (r == READ_BAD_KEY) cl_print(gi, "Cannot load %s - Invalid RegNamePw", path);
    if (r == READ_NO_HEADER) cl_print(gi, "Cannot load %s - Header Missing", path);
}

// Index of key in keys, added when it is not there yet.
int addKey(const char** keys, int* count, const char* key)
{
    for (int i = 0; i < *count; ++i)
        if (strcmp(keys[i], key) == 0) return i;
    keys[*count] = key;
    return (*count)++;
}

// Before a save onto a file the list was not loaded from: the file's records
// go first, the list's own after them. 0 when the file holds records that
// could not be read (it must then be left as it is).
int takeInStored(GameInterface* gi, const char* path, const char* keyBefore)
{
    RegNameState& rn = names();
    if (samePath(rn.filePath, path)) return 1;

    // keyBefore first: the file was written before the key changed. Then the
    // current key (a start-up configuration may set the key the file already
    // has) and the key of the last file read or written.
    char lastKey[REGNAME_KEY_SIZE];
    cl_copyText(lastKey, rn.fileKey, sizeof lastKey);
    const char* keys[3];
    int keyCount = 0;
    addKey(keys, &keyCount, keyBefore);
    const int current = addKey(keys, &keyCount, currentKey());
    addKey(keys, &keyCount, lastKey);

    RecordArray merged;
    ra_create(&merged, sizeof(RegNameRecord));
    int used = -1;
    ReadResult r = loadFile(gi, &merged, path, keys, keyCount, current, &used);
    if (r != READ_DONE && r != READ_NOTHING) {
        reportRefusal(gi, path, r);
        ra_destroy(&merged);
        return 0;
    }
    for (int i = 0; i < rn.list.count; ++i) {
        if (!ra_append(&merged, ra_record(&rn.list, i))) {
            cl_print(gi, "Error: could not add Registered Name Record");
            ra_destroy(&merged);
            return 0;
        }
    }
    ra_destroy(&rn.list);
    rn.list = merged;
    cl_copyText(rn.filePath, path, sizeof rn.filePath);
    if (r == READ_DONE) cl_copyText(rn.fileKey, keys[used], sizeof rn.fileKey);
    return 1;
}

// --- a load across ca calls ----------------------------------------------------------------

RegNameLoad& pending()
{
    return g_regNames.load;
}

// The load's memory and file go; it is over.
void releaseLoad(RegNameLoad* ld)
{
    plat_free(ld->data);
    ld->data = nullptr;
    if (ld->file) fclose(ld->file);
    ld->file = nullptr;
    ld->active = 0;
}

// The load's file as the image helpers see it, and back.
FileImage imageOf(const RegNameLoad& ld)
{
    FileImage image = {ld.data, ld.size, ld.read};
    return image;
}

// Ends the load under way with result r: the line of the records not
// printed, the refusal, and the file the list now stands for.
ReadResult endLoad(GameInterface* gi, ReadResult r)
{
    RegNameLoad& ld = pending();
    RegNameState& rn = names();
    releaseLoad(&ld);
    AddCount count = {ld.added, ld.complete};
    reportMore(gi, count, ld.path);
    reportRefusal(gi, ld.path, r);
    if (r == READ_DONE && !ld.complete) r = READ_PARTIAL;
    if (ld.append) {
        // An import leaves the list tied to the file it was.
        rn.merge.imported = r == READ_DONE || r == READ_NOTHING;
        return r;
    }
    if (r == READ_DONE || r == READ_NOTHING) cl_copyText(rn.filePath, ld.path, sizeof rn.filePath);
    if (r == READ_DONE) cl_copyText(rn.fileKey, ld.key, sizeof rn.fileKey);
    return r;
}

int countLines(const uint8_t* data, int length)
{
    int lines = 0;
    const uint8_t* end = data + length;
    for (const uint8_t* p = data; (p = static_cast<const uint8_t*>(memchr(p, '\n', end - p))) != nullptr; ++p)
        ++lines;
    return lines;
}

// Room for a record a line more, taken at once: growing by doubling would
// copy 100,000 records in one slice, and again in a later one. A file with
// more records than lines grows the list as before.
void reserveRecords(RecordArray* list, int records)
{
    if (records <= list->capacity - list->count) return;
    const size_t size = static_cast<size_t>(list->recordSize);
    const size_t capacity = static_cast<size_t>(list->count) + static_cast<size_t>(records);
    if (capacity > 0x7fffffff / size) return;
    void* storage = plat_alloc(capacity * size);
    if (!storage) return;
    if (list->storage && list->count > 0) memcpy(storage, list->storage, static_cast<size_t>(list->count) * size);
    plat_free(list->storage);
    list->storage = storage;
    list->capacity = static_cast<int>(capacity);
}

// One slice: a chunk of the file while it is not all in (the head checked
// with the first), then a few batches of its words. READ_MORE while the
// load goes on.
ReadResult loadSlice(GameInterface* gi)
{
    RegNameLoad& ld = pending();
    if (ld.read < ld.size) {
        FileImage image = imageOf(ld);
        const int from = image.read;
        const int n = ld.file ? readFrom(ld.file, &image, READ_CHUNK) : -1;
        ld.size = image.size;
        ld.read = image.read;
        if (n < 0) return READ_FAILED;
        if (ld.read == 0) return READ_NOTHING;
        scramble(ld.data + from, n, from, ld.key);
        ld.lines += countLines(ld.data + from, n);
        if (!ld.body) {
            ReadResult r = checkHead(ld.data, ld.read, ld.key, &ld.body);
            if (r != READ_DONE) return r;
            ld.cursor = ld.body;
        }
        if (ld.read < ld.size) return READ_MORE;
        reserveRecords(&names().list, ld.lines + 1);
    }
    AddCount count = {ld.added, ld.complete};
    ReadResult r = READ_MORE;
    for (int b = 0; b < SLICE_BATCHES && r == READ_MORE; ++b)
        if (!takeBatch(gi, &names().list, reinterpret_cast<char*>(ld.data), &ld.cursor, &count)) r = READ_DONE;
    ld.added = count.added;
    ld.complete = count.complete;
    return r;
}

// Slices of the load under way: one, then more while the frame's budget
// lasts. The load's result once it is over, READ_MORE while it goes on.
ReadResult runLoad(GameInterface* gi)
{
    if (!pending().active) return READ_DONE;
    ReadResult r = loadSlice(gi);
    while (r == READ_MORE && cl_workLeft(&g_work)) r = loadSlice(gi);
    return r == READ_MORE ? r : endLoad(gi, r);
}

// A load of path with the current key set up: READ_MORE while it has slices
// to go, else its result (a missing file ends it at once).
ReadResult openLoad(GameInterface* gi, const char* path, int append)
{
    RegNameLoad& ld = pending();
    memset(&ld, 0, sizeof ld);
    cl_copyText(ld.path, path, sizeof ld.path);
    cl_copyText(ld.key, currentKey(), sizeof ld.key);
    ld.complete = 1;
    ld.append = append;
    FileImage image;
    ReadResult r = openImage(ld.path, &image, &ld.file);
    ld.data = image.data;
    ld.size = image.size;
    ld.active = 1;
    return r == READ_MORE ? r : endLoad(gi, r);
}

// A load of path into the emptied list, begun with its first slices.
ReadResult beginLoad(GameInterface* gi, const char* path)
{
    ReadResult r = openLoad(gi, path, 0);
    return r == READ_MORE ? runLoad(gi) : r;
}

// A load given up for another one: what it added so far is said.
void abandonLoad(GameInterface* gi)
{
    RegNameLoad& ld = pending();
    if (!ld.active) return;
    AddCount count = {ld.added, ld.complete};
    reportMore(gi, count, ld.path);
    releaseLoad(&ld);
}

// --- writing ---------------------------------------------------------------------------

RegNameSave& saving()
{
    return g_regNames.save;
}

// Sends the 'R' list payload of the list as it stands; see cl_sendRegNames.
void sendList(GameInterface* gi)
{
    const RecordArray& list = names().list;
    // An entry is its match and digest and 8 more characters, and the rule
    // admits one while the text and those two stay 6 below the limit: the
    // text may reach limit + 1 characters, and the zero follows.
    char payload[gv_shared::kRegNameListLimit + 2];
    payload[0] = 'R';
    payload[1] = 0;
    int used = 1;
    int entries = 0;
    for (int i = 0; i < list.count; ++i) {
        const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&list, i));
        if (!r->match[0]) continue;
        const int m = fieldLength(r->match), d = fieldLength(r->digest);
        if (used + m + d + 6 >= gv_shared::kRegNameListLimit) continue;
        char entry[LINE_SIZE];
        cl_formatText(entry, sizeof entry, "\"%.*s\" \"%.*s\" %d ", m, r->match, d, r->digest, r->kind);
        const int n = static_cast<int>(strlen(entry));
        if (used + n >= static_cast<int>(sizeof payload)) continue;
        memcpy(payload + used, entry, static_cast<size_t>(n) + 1);
        used += n;
        ++entries;
    }
    if (entries == 0) return;
    cl_sendServerPacket(gi, used + 1, payload);
}

// Begins a save of the list over path: the file's records are taken in
// first when the list does not stand for it, and room is taken for the whole
// content, which starts with the header or the key's digest. 0 when the file
// is left as it is; the list is then sent as it stands.
int beginSave(GameInterface* gi, const char* path, const char* keyBefore)
{
    RegNameSave& sv = saving();
    plat_free(sv.content);
    memset(&sv, 0, sizeof sv);
    cl_copyText(sv.path, path, sizeof sv.path);
    if (!takeInStored(gi, sv.path, keyBefore)) {
        sendList(gi);
        return 0;
    }
    cl_copyText(sv.key, currentKey(), sizeof sv.key);
    const RecordArray& list = names().list;
    for (int i = 0; i < list.count; ++i)
        if (static_cast<const RegNameRecord*>(ra_record(&list, i))->match[0]) ++sv.records;
    // Memory that runs out leaves no content: the records are reported all
    // the same and the file stays as it was.
    const size_t capacity = KEY_DIGEST_SIZE + static_cast<size_t>(sv.records) * LINE_SIZE;
    sv.content = static_cast<uint8_t*>(plat_alloc(capacity));
    sv.active = 1;
    if (!sv.content) return 1;
    if (sv.key[0]) {
        char head[KEY_DIGEST_SIZE + 1];
        keyDigest(sv.key, head);
        memcpy(sv.content, head, KEY_DIGEST_SIZE);
        sv.used = KEY_DIGEST_SIZE;
    } else {
        memcpy(sv.content, kHeader, HEADER_SIZE);
        sv.used = HEADER_SIZE;
    }
    scramble(sv.content, sv.used, 0, sv.key);
    return 1;
}

// The save's memory goes, and a temporary file it leaves behind.
void releaseSave(RegNameSave* sv)
{
    plat_free(sv->content);
    sv->content = nullptr;
    if (sv->file) {
        fclose(sv->file);
        sv->file = nullptr;
        plat_deleteFile(sv->temporary);
    }
    sv->active = 0;
}

// The next piece of the content into the temporary file, which the first
// piece makes: its name is the file's with ".tmp", in the same folder, so
// the final move never crosses a volume. The 'c' asks the Windows runtime to
// commit the bytes to disk when the file is closed.
void writePiece()
{
    RegNameSave& sv = saving();
    if (!sv.file) {
        static const char kSuffix[] = ".tmp";
        const int length = cl_boundedLength(sv.path, TEMPORARY_PATH_LIMIT);
        if (length >= TEMPORARY_PATH_LIMIT) {
            sv.failed = 1;
            return;
        }
        memcpy(sv.temporary, sv.path, static_cast<size_t>(length));
        memcpy(sv.temporary + length, kSuffix, sizeof kSuffix);
        sv.file = plat_fopen(sv.temporary, "wbc");
        if (!sv.file) {
            sv.failed = 1;
            return;
        }
    }
    const int n = sv.used - sv.put < WRITE_PIECE ? sv.used - sv.put : WRITE_PIECE;
    if (fwrite(sv.content + sv.put, 1, static_cast<size_t>(n), sv.file) != static_cast<size_t>(n)) sv.failed = 1;
    sv.put += n;
}

// The written temporary file flushed (which commits it to disk), then
// closed: each some hundreds of microseconds under Wine, so each is a slice
// of its own. 0 once it is closed.
int closeStep()
{
    RegNameSave& sv = saving();
    if (!sv.file) return 0;
    if (!sv.flushed) {
        if (fflush(sv.file) != 0 || ferror(sv.file)) sv.failed = 1;
        sv.flushed = 1;
        return 1;
    }
    if (fclose(sv.file) != 0) sv.failed = 1;
    sv.file = nullptr;
    sv.closed = 1;
    return 1;
}

// The closed temporary file moved over the file; 1 when the file now holds
// the content. A failure deletes the temporary file.
int moveTemporary()
{
    RegNameSave& sv = saving();
    if (!sv.closed) return 0;
    const int ok = !sv.failed && plat_replaceFile(sv.temporary, sv.path);
    if (!ok) plat_deleteFile(sv.temporary);
    return ok;
}

// The file replaced in one move, the outcome said, the list sent.
void endSave(GameInterface* gi)
{
    RegNameSave& sv = saving();
    RegNameState& rn = names();
    sv.active = 0;
    sv.written = sv.content && moveTemporary();
    releaseSave(&sv);
    // A file that could not be replaced still reports every record, as it
    // always has; the old file is then still there, with the old key.
    cl_print(gi, "%d Registered Name Record%s written to %s", sv.records, plural(sv.records), sv.path);
    if (sv.written) {
        cl_copyText(rn.filePath, sv.path, sizeof rn.filePath);
        cl_copyText(rn.fileKey, sv.key, sizeof rn.fileKey);
    }
    sendList(gi);
}

// One slice of the save under way: the lines of SAVE_SLICE_RECORDS more
// slots, scrambled where they lie; once they are all made, a piece of the
// write; then the flush, the close and the move. 1 while the save goes on.
int saveSlice(GameInterface* gi)
{
    RegNameSave& sv = saving();
    const RecordArray& list = names().list;
    if (sv.content && sv.next < list.count) {
        const int from = sv.used;
        const int end = list.count - sv.next > SAVE_SLICE_RECORDS ? sv.next + SAVE_SLICE_RECORDS : list.count;
        for (; sv.next < end; ++sv.next) {
            const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&list, sv.next));
            if (!r->match[0]) continue;
            char line[LINE_SIZE];
            cl_formatText(line, sizeof line, "\"%.*s\" \"%.*s\" %s\r\n", fieldLength(r->match), r->match,
                          fieldLength(r->password), r->password, kindWordOf(r));
            const int n = static_cast<int>(strlen(line));
            memcpy(sv.content + sv.used, line, static_cast<size_t>(n));
            sv.used += n;
        }
        scramble(sv.content + from, sv.used - from, from, sv.key);
        return 1;
    }
    if (sv.content && !sv.failed && sv.put < sv.used) {
        writePiece();
        return 1;
    }
    if (closeStep()) return 1;
    endSave(gi);
    return 0;
}

int save(GameInterface* gi, const char* path, const char* keyBefore)
{
    cl_finishRegNames(gi);
    char file[REGNAME_PATH_SIZE];
    cl_copyText(file, path, sizeof file);
    if (!beginSave(gi, file, keyBefore ? keyBefore : currentKey())) return 0;
    while (saveSlice(gi)) {
    }
    return saving().written;
}

// --- the merge of an import ------------------------------------------------------------------

RegNameMerge& merging()
{
    return g_regNames.merge;
}

// One slice of what runs across ca calls: the load under way, the save under
// way, or the merge's next part. 1 while work is left.
int workSlice(GameInterface* gi)
{
    RegNameMerge& mg = merging();
    if (pending().active) {
        ReadResult r = loadSlice(gi);
        if (r != READ_MORE) endLoad(gi, r);
    } else if (saving().active) {
        saveSlice(gi);
    } else if (mg.stage == REGNAME_MERGE_IMPORT) {
        mg.stage = REGNAME_MERGE_SAVE;
        openLoad(gi, mg.import, 1);
    } else if (mg.stage == REGNAME_MERGE_SAVE) {
        mg.stage = REGNAME_MERGE_SAVING;
        beginSave(gi, mg.names, currentKey());
    } else if (mg.stage == REGNAME_MERGE_SAVING) {
        // The import file goes only once its records are safely in the
        // names file: a wrong key or a failed write keeps it for the next
        // attempt.
        mg.stage = REGNAME_MERGE_NONE;
        if (mg.imported && saving().written) plat_deleteFile(mg.import);
    }
    return cl_regNamesLoading();
}

// The next slice opens, flushes, closes or moves a file, or takes room for
// a whole file: each costs some hundreds of microseconds under Wine, so it
// runs only as the first slice of a ca, never after others used the budget.
int heavyNext()
{
    const RegNameSave& sv = saving();
    if (pending().active) return 0;
    if (!sv.active) return merging().stage != REGNAME_MERGE_NONE;
    if (sv.content && sv.next < names().list.count) return 0;
    return !(sv.file && !sv.failed && sv.put > 0 && sv.put < sv.used);
}

// Slices while the frame's budget lasts (the first one always), or all of
// them with untilDone.
void runWork(GameInterface* gi, int untilDone)
{
    while (workSlice(gi) && (untilDone || (cl_workLeft(&g_work) && !heavyNext()))) {
    }
}

int saveToSettingFile(GameInterface* gi)
{
    char path[REGNAME_PATH_SIZE];
    cl_copyText(path, cl_path(g_console.regNameFn), sizeof path);
    return cl_saveRegNames(gi, path);
}

} // namespace

void cl_initRegNames(RegNameState* rn)
{
    memset(rn, 0, sizeof *rn);
    ra_create(&rn->list, sizeof(RegNameRecord));
}

void cl_releaseRegNames(RegNameState* rn)
{
    releaseLoad(&rn->load);
    releaseSave(&rn->save);
    rn->merge.stage = REGNAME_MERGE_NONE;
    ra_destroy(&rn->list);
    rn->filePath[0] = 0;
}

int cl_addRegName(GameInterface* gi, const char* match, const char* password, const char* kindWord, int save)
{
    cl_finishRegNames(gi);
    if (addTo(gi, &names().list, match, password, kindWord, !save) <= 0) return 0;
    if (save) saveToSettingFile(gi);
    return 1;
}

int cl_loadRegNames(GameInterface* gi, const char* path, int clear)
{
    char file[REGNAME_PATH_SIZE];
    cl_copyText(file, path, sizeof file);
    RegNameState& rn = names();
    if (clear) {
        // A merge under way ends first: its import must reach the file.
        if (cl_regNamesMerging() || saving().active) cl_finishRegNames(gi);
        abandonLoad(gi);
        ra_clear(&rn.list);
        rn.filePath[0] = 0;
        ReadResult r = beginLoad(gi, file);
        return r == READ_DONE || r == READ_NOTHING || r == READ_MORE;
    }
    // An appended file (an import) leaves the list tied to the file it was.
    cl_finishRegNames(gi);
    char key[REGNAME_KEY_SIZE];
    cl_copyText(key, currentKey(), sizeof key);
    const char* keys[1] = {key};
    int used = -1;
    ReadResult r = loadFile(gi, &rn.list, file, keys, 1, 0, &used);
    reportRefusal(gi, file, r);
    return r == READ_DONE || r == READ_NOTHING;
}

void cl_mergeRegNames(GameInterface* gi, const char* namesPath, const char* importPath)
{
    char file[REGNAME_PATH_SIZE];
    cl_copyText(file, namesPath, sizeof file);
    cl_loadRegNames(gi, file, 1);
    RegNameMerge& mg = merging();
    cl_copyText(mg.names, file, sizeof mg.names);
    cl_copyText(mg.import, importPath, sizeof mg.import);
    mg.imported = 0;
    mg.stage = REGNAME_MERGE_IMPORT;
    while (cl_workLeft(&g_work) && !heavyNext() && workSlice(gi)) {
    }
}

int cl_regNamesLoading()
{
    return pending().active || saving().active || merging().stage != REGNAME_MERGE_NONE;
}

int cl_regNamesMerging()
{
    return merging().stage != REGNAME_MERGE_NONE;
}

void cl_continueRegNames(GameInterface* gi)
{
    if (cl_regNamesLoading()) runWork(gi, 0);
}

void cl_finishRegNames(GameInterface* gi)
{
    if (cl_regNamesLoading()) runWork(gi, 1);
}

int cl_saveRegNames(GameInterface* gi, const char* path)
{
    return save(gi, path, nullptr);
}

int cl_saveRegNamesRekeyed(GameInterface* gi, const char* path, const char* keyBefore)
{
    return save(gi, path, keyBefore ? keyBefore : "");
}

void cl_sendRegNames(GameInterface* gi)
{
    cl_finishRegNames(gi);
    sendList(gi);
}

void cl_deleteRegName(GameInterface* gi, int slot)
{
    cl_finishRegNames(gi);
    RecordArray& list = names().list;
    if (slot < 1 || slot > list.count) {
        cl_print(gi, "Invalid Slot # Specified");
        return;
    }
    RegNameRecord* r = static_cast<RegNameRecord*>(ra_record(&list, slot - 1));
    cl_print(gi, "Deleting Registered Name \"%.*s\"", fieldLength(r->match), r->match);
    memset(r, 0, sizeof *r);
    saveToSettingFile(gi);
}

void cl_listRegNames(GameInterface* gi)
{
    cl_finishRegNames(gi);
    const RecordArray& list = names().list;
    for (int i = 0; i < list.count; ++i) {
        const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&list, i));
        if (!r->match[0])
            cl_print(gi, "%-3d: Deleted", i + 1);
        else
            cl_print(gi, "%-3d: \"%.*s\" %s", i + 1, fieldLength(r->match), r->match, kindWordOf(r));
    }
    cl_print(gi, "End of Registered Name List (%d Record%s)", list.count, plural(list.count));
}

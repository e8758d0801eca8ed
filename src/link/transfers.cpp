// transfers.cpp -- files that master servers send, block by block
//
// A master answers a request with a header block that announces a file and
// data blocks of up to 1024 bytes, in any order. Blocks are collected per
// transfer id in the event drain; the background ticks finish a transfer
// once every block is in: digest, zlib when it was sent compressed, then
// master text merged into the list or a file written to the module folder,
// a slice at a time and one file after the other, so a file of 16 MiB
// never stalls a frame.
//
// Everything here comes from the network, so every count and offset is
// checked before it is used: sizes are capped at the header, offsets are
// computed in 64 bits, a block is counted once however often it comes, and
// the table has a fixed number of live elements holding a fixed number of
// bytes together, each of which is released after a fixed time, so no
// sender can make it grow or keep it full. A transfer belongs to the request
// its header answered: its blocks are taken only under that request's key
// and only while its window is open. What masters may write is bounded
// too: a fixed number of files per module life.

#include <string.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_name.h"
#include "base/file_stream.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "base/zlib_stream.h"
#include "console/console.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link/transfers_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    ID_BYTES = 4,
    HEADER_FIXED = 32,          // id, tag, two sizes, digest: the name follows
    DATA_FIXED = 12,            // id, tag, block number: the data follows
    NOTICE_SIZE = 640,
};

// Texts of the transfer notices.
auto digestError() { return GV_HIDDEN("Digest Mismatch"); }
auto inflateError() { return GV_HIDDEN("Decompression Failed"); }
auto writeError() { return GV_HIDDEN("File Write Failed"); }
// Placeholders: the error, the file name.
auto transferErrorFormat() { return GV_HIDDEN("^1Master File Transfer Error: %s [%s]"); }
auto transferDiscrepancy() { return GV_HIDDEN("^1Security Discrepancy in Master Transfer"); }
// Placeholder: the first file not written.
auto fileLimitNotice() { return GV_HIDDEN("^1Master File Limit Reached: no more files are written [%s]"); }
auto masterFileName() { return GV_HIDDEN("gvcl.db"); }

uint32_t big32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

FileTransfer* element(int i)
{
    return static_cast<FileTransfer*>(ra_record(&g_masters.transfers, i));
}

FileTransfer* findTransfer(uint32_t id)
{
    for (int i = 0; i < g_masters.transfers.count; ++i) {
        FileTransfer* t = element(i);
        if (t && t->id == id) return t;
    }
    return nullptr;
}

void resetTransfer(FileTransfer* t)
{
    plat_free(t->buffer);
    plat_free(t->seen);
    memset(t, 0, sizeof *t);
    t->state = -1;
}

// Releases every element whose time is up, in whatever state it is.
void expireTransfers(uint32_t now)
{
    for (int i = 0; i < g_masters.transfers.count; ++i) {
        FileTransfer* t = element(i);
        // The element being finished holds its place until the finish ends.
        if (t && t->id && t->id != g_masters.finishing.id && cl_tickDiff(now, t->startTick) > kTransferLifetimeMs)
            resetTransfer(t);
    }
}

// Live elements, and the sent sizes they hold or will hold together.
int liveTransfers(uint64_t* held)
{
    int live = 0;
    *held = 0;
    for (int i = 0; i < g_masters.transfers.count; ++i) {
        FileTransfer* t = element(i);
        if (t && t->id) {
            ++live;
            *held += t->sentSize;
        }
    }
    return live;
}

void takeHeader(uint32_t id, int length, const uint8_t* body, const char* key)
{
    if (length < HEADER_FIXED) return;
    const uint32_t now = plat_tickCount();
    // An element whose time ran out no longer holds its id or its place.
    expireTransfers(now);
    if (findTransfer(id)) return;
    FileTransfer fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.id = id;
    fresh.plainSize = big32(body + 8);
    fresh.sentSize = big32(body + 12);
    // Nothing to collect, or more than the module takes from a master: the
    // buffer of sent size + 1 bytes could never be had, or would wrap.
    if (fresh.sentSize == 0 || fresh.sentSize > kTransferSizeCap || fresh.plainSize > kTransferSizeCap) return;
    fresh.blocks = static_cast<uint32_t>((static_cast<uint64_t>(fresh.sentSize) + kTransferBlockSize - 1) / kTransferBlockSize);
    fresh.startTick = now;
    memcpy(fresh.digest, body + 16, sizeof fresh.digest);
    fresh.state = -1;
    cl_boundedText(fresh.name, sizeof fresh.name, body + HEADER_FIXED, length - HEADER_FIXED);
    cl_copyText(fresh.key, key, sizeof fresh.key);

    uint64_t held = 0;
    if (liveTransfers(&held) >= TRANSFER_LIMIT || held + fresh.sentSize > kTransferHeldCap) return;
    for (int i = 0; i < g_masters.transfers.count; ++i) {
        FileTransfer* t = element(i);
        if (t && t->id == 0) {
            *t = fresh;
            return;
        }
    }
    ra_append(&g_masters.transfers, &fresh);
}

void takeData(uint32_t id, int length, const uint8_t* body, const char* key)
{
    if (length < DATA_FIXED) return;
    FileTransfer* t = findTransfer(id);
    if (!t || strcmp(t->key, key) != 0) return;
    const uint32_t block = big32(body + 8);
    if (block >= t->blocks) return;
    const uint64_t offset = static_cast<uint64_t>(block) * kTransferBlockSize;
    int64_t count = length - DATA_FIXED;
    if (count < 1) return;
    if (offset + static_cast<uint64_t>(count) > t->sentSize) count = static_cast<int64_t>(t->sentSize - offset);
    if (count < 1 || count > kTransferBlockSize) return;
    if (!t->buffer) {
        t->buffer = static_cast<uint8_t*>(plat_allocZero(static_cast<size_t>(t->sentSize) + 1));
        t->seen = static_cast<uint8_t*>(plat_allocZero(t->blocks));
        // A block that cannot be kept is lost for good (nothing asks a
        // master for it again): the transfer could only wait out its time.
        if (!t->buffer || !t->seen) {
            resetTransfer(t);
            return;
        }
    }
    if (t->seen[block]) return;
    t->seen[block] = 1;
    ++t->received;
    memcpy(t->buffer + offset, body + DATA_FIXED, static_cast<size_t>(count));
    if (offset + static_cast<uint64_t>(count) == t->sentSize) t->state = 1;
}

// Past the limit of files: said once, the file is not written.
void noticeFileLimit(GameInterface* gi, const FileTransfer* t)
{
    if (g_masters.fileLimitNoticed) return;
    g_masters.fileLimitNoticed = 1;
    char notice[NOTICE_SIZE];
    cl_formatRuntime(notice, sizeof notice, fileLimitNotice(), t->name);
    cl_print(gi, "%s", notice);
}

// --- finishing, a slice at a time --------------------------------------------------
//
// A file of 16 MiB takes tens of milliseconds to digest, inflate and write:
// far more than one game frame may spend. So the finish goes in steps over
// the background ticks, one file at a time, each step handling at most a
// quota of bytes; what comes out is what one piece would have given.

enum FinishPhase {
    FINISH_DIGEST,
    FINISH_INFLATE,
    FINISH_TAKE,                // master text, the skip marker, or the start of the write
    FINISH_PARSE,               // master text: merged, never written
    FINISH_WRITE,
    FINISH_END,
};

const uint8_t* plainData(const TransferFinish* f, const FileTransfer* t)
{
    return f->data ? f->data : t->buffer;
}

void fail(TransferFinish* f, const char* text)
{
    cl_copyText(f->errorText, text, sizeof f->errorText);
    f->phase = FINISH_END;
}

void stepDigest(TransferFinish* f, const FileTransfer* t, uint32_t* quota)
{
    const uint32_t n = cl_takeQuota(quota, t->sentSize - f->done);
    sd_absorb(&f->sd, t->buffer + f->done, n);
    f->done += n;
    if (f->done < t->sentSize) return;
    sd_finish(&f->sd);
    f->done = 0;
    if (memcmp(f->sd.digest, t->digest, sizeof t->digest) != 0)
        fail(f, digestError());
    else
        f->phase = t->plainSize != t->sentSize ? FINISH_INFLATE : FINISH_TAKE;
}

// zlib inflates the sent bytes into plain size + 1 bytes, its output held
// to the quota per step. The file is taken exactly when uncompress with the
// plain size as capacity would take it: the stream ends within the sent
// bytes and gives that many bytes, no more and no fewer.
void stepInflate(TransferFinish* f, const FileTransfer* t, uint32_t* quota)
{
    if (!f->data) {
        f->data = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(t->plainSize) + 1));
        if (!f->data) return fail(f, inflateError());
        memset(&f->z, 0, sizeof f->z);
        cl_useModuleMemory(&f->z);
        if (inflateInit(&f->z) != Z_OK) return fail(f, inflateError());
        f->inflating = 1;
    }
    // Output and input are both held to the quota: a stream may give much
    // from little (16 KiB of it inflate to 16 MiB) or little from much.
    const uint32_t produced = static_cast<uint32_t>(f->z.total_out);
    const uint32_t taken = static_cast<uint32_t>(f->z.total_in);
    f->z.next_out = f->data + produced;
    f->z.avail_out = *quota < t->plainSize - produced ? *quota : t->plainSize - produced;
    f->z.next_in = t->buffer + taken;
    f->z.avail_in = *quota < t->sentSize - taken ? *quota : t->sentSize - taken;
    const int result = inflate(&f->z, Z_NO_FLUSH);
    const uint32_t gave = static_cast<uint32_t>(f->z.total_out) - produced;
    const uint32_t used = static_cast<uint32_t>(f->z.total_in) - taken;
    cl_takeQuota(quota, gave > used ? gave : used > 0 ? used : 1);
    if (result == Z_STREAM_END) {
        const int exact = f->z.total_out == t->plainSize;
        inflateEnd(&f->z);
        f->inflating = 0;
        if (!exact) return fail(f, inflateError());
        f->phase = FINISH_TAKE;
        return;
    }
    // Anything but progress: a damaged or short stream, one longer than the
    // plain size, or no memory for zlib's window.
    if (result != Z_OK) fail(f, inflateError());
}

// What the plain bytes become: master text merged (in this step), nothing
// for the skip marker, else the write of the file begins.
void stepTake(GameInterface* gi, TransferFinish* f, FileTransfer* t, uint32_t now, uint32_t* quota)
{
    f->phase = FINISH_END;
    if (cl_findNoCase(t->name, masterTextMarker(), 0)) {
        uint8_t* data = f->data ? f->data : t->buffer;
        data[t->plainSize] = 0;
        cl_startMasterText(&f->parse, reinterpret_cast<const char*>(data), static_cast<int>(t->plainSize) + 1,
                           &f->recordCount, f->records);
        f->phase = FINISH_PARSE;
        return;
    }
    if (cl_findNoCase(t->name, transferSkipMarker(), 0)) return;
    if (g_masters.filesWritten >= TRANSFER_FILE_LIMIT) {
        noticeFileLimit(gi, t);
        return;
    }
    // A file for the module folder, replaced whole so a failed write
    // leaves the older copy.
    cl_takeQuota(quota, kFinishFileCost);
    if (!cl_isWritableTransferName(t->name)) return fail(f, writeError());
    if (strchr(t->name, '\\')) {
        char folder[PATH_BUFFER_SIZE];
        cl_copyText(folder, t->name, sizeof folder);
        *strchr(folder, '\\') = 0;
        plat_createFolder(cl_path(folder));
    }
    if (!cl_startSlicedWrite(&f->write, cl_path(t->name), plainData(f, t), t->plainSize)) return fail(f, writeError());
    f->phase = FINISH_WRITE;
}

// Once the whole text is parsed, the merge into the list (a few records).
void stepParse(GameInterface* gi, TransferFinish* f, uint32_t now, uint32_t* quota)
{
    if (!cl_continueMasterText(&f->parse, quota)) return;
    if (f->parse.error) return fail(f, f->parse.error);
    f->phase = FINISH_END;
    const int merged = cl_mergeMasters(f->recordCount, f->records, &g_masters.list);
    cl_masterListNotice(gi, now);
    if (merged == 1) cl_writeMasterFile(cl_path(masterFileName()), g_masters.list.count, g_masters.list.records);
    if (merged == -1) cl_discrepancyNotice(gi, transferDiscrepancy().c_str(), now);
}

void stepWrite(TransferFinish* f, uint32_t* quota)
{
    int written = 0;
    if (!cl_continueSlicedWrite(&f->write, quota, &written)) return;
    if (!written) return fail(f, writeError());
    ++g_masters.filesWritten;
    f->phase = FINISH_END;
}

void releaseFinish(TransferFinish* f)
{
    if (f->inflating) inflateEnd(&f->z);
    cl_dropSlicedWrite(&f->write);
    plat_free(f->data);
    memset(f, 0, sizeof *f);
}

// The error notice, if any, and the element's release.
void endFinish(GameInterface* gi, TransferFinish* f, FileTransfer* t)
{
    if (f->errorText[0]) {
        char notice[NOTICE_SIZE];
        cl_formatRuntime(notice, sizeof notice, transferErrorFormat(), f->errorText, t->name);
        cl_print(gi, "%s", notice);
    }
    releaseFinish(f);
    resetTransfer(t);
}

// Advances the finish under way within the quota. 1 when it ended.
int stepFinish(GameInterface* gi, TransferFinish* f, uint32_t now, uint32_t* quota)
{
    FileTransfer* t = findTransfer(f->id);
    if (!t) {
        releaseFinish(f);
        return 1;
    }
    while (*quota > 0 && f->phase != FINISH_END) {
        switch (f->phase) {
        case FINISH_DIGEST: stepDigest(f, t, quota); break;
        case FINISH_INFLATE: stepInflate(f, t, quota); break;
        case FINISH_TAKE: stepTake(gi, f, t, now, quota); break;
        case FINISH_PARSE: stepParse(gi, f, now, quota); break;
        case FINISH_WRITE: stepWrite(f, quota); break;
        default: f->phase = FINISH_END; break;
        }
    }
    if (f->phase != FINISH_END) return 0;
    endFinish(gi, f, t);
    return 1;
}

// The next element whose blocks are all in, to be finished; elements whose
// time is up on the way are released. Null when none waits.
FileTransfer* nextToFinish(uint32_t now)
{
    for (int i = 0; i < g_masters.transfers.count; ++i) {
        FileTransfer* t = element(i);
        if (!t || t->id == 0) continue;
        const uint32_t age = cl_tickDiff(now, t->startTick);
        if (t->state < 0 || !t->buffer || t->received < t->blocks) {
            if (age > kTransferLifetimeMs || (t->state >= 0 && t->startTick == 0)) resetTransfer(t);
            continue;
        }
        return t;
    }
    return nullptr;
}

// --- names a master may write ------------------------------------------------------

// Deny by default. A master may place module containers, which the module
// checks against the master list and their own digests before it unpacks
// any, and plain data or text files at the top of the folder, which the
// module never runs. Code (.dll, .exe), console lines (.cfg), the log, the
// master file and every other name are out of reach by their extension or
// folder; the table after this one names the module's own files that share
// an allowed extension.
struct WritableKind {
    const char* folder;         // "" for the top of the module folder
    const char* extension;
};
const WritableKind kWritable[] = {
    {"htm", ".htm"},
    {"", ".txt"},
    {"", ".dat"},
};

// Files the module keeps that an allowed kind would otherwise reach; the
// registered-names file the player chose (gv_RegNameFn) is checked as well.
const char* const kKeptFiles[] = {
    "regname.dat",              // registered names, by default
    "regname1.dat",             // their import file
    "crptfile.dat",             // a corrupted transfer kept for inspection
};

int isNameChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

int endsWithNoCase(const char* text, size_t n, const char* ending)
{
    const size_t e = strlen(ending);
    return n > e && cl_equalsNoCase(text + n - e, ending);
}

} // namespace

int cl_isWritableTransferName(const char* name)
{
    if (!name || !cl_isSafeFileName(name)) return 0;
    const char* separator = nullptr;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p == '\\' && !separator) {
            separator = reinterpret_cast<const char*>(p);
            continue;
        }
        if (!isNameChar(*p)) return 0;
    }
    const char* file = separator ? separator + 1 : name;
    const size_t folderLength = separator ? static_cast<size_t>(separator - name) : 0;
    const size_t fileLength = strlen(file);
    int allowed = 0;
    for (const WritableKind& k : kWritable) {
        if (strlen(k.folder) != folderLength) continue;
        char folder[8];
        cl_copyText(folder, name, static_cast<int>(folderLength) + 1);
        if (cl_equalsNoCase(folder, k.folder) && endsWithNoCase(file, fileLength, k.extension)) allowed = 1;
    }
    if (!allowed) return 0;
    for (const char* kept : kKeptFiles)
        if (cl_equalsNoCase(name, kept)) return 0;
    if (cl_equalsNoCase(name, g_console.regNameFn)) return 0;
    return 1;
}

void cl_receiveTransfer(GameInterface* gi, int length, uint8_t* body)
{
    if (!body || length < ID_BYTES + 4) return;
    const uint32_t id = big32(body);
    if (id == 0) return; // marks a free element
    // The block is taken under the first live key that makes its tag one of
    // the two; under any other key the odds are one in two billion.
    const char* keys[MASTER_REQUEST_SLOTS];
    const int live = cl_liveMasterKeys(plat_tickCount(), keys);
    for (int k = 0; k < live; ++k) {
        const char* key = keys[k];
        const int keyLength = cl_boundedLength(key, MASTER_KEY_SIZE - 1);
        uint8_t tag[4];
        for (int i = 0; i < 4; ++i)
            tag[i] = static_cast<uint8_t>(body[ID_BYTES + i] ^ key[(ID_BYTES + i + 8) % keyLength]);
        const int header = memcmp(tag, "RXFH", 4) == 0;
        if (!header && memcmp(tag, "RXFB", 4) != 0) continue;
        for (int i = ID_BYTES; i < length; ++i) body[i] ^= static_cast<uint8_t>(key[(i + 8) % keyLength]);
        if (header)
            takeHeader(id, length, body, key);
        else
            takeData(id, length, body, key);
        return;
    }
}

void cl_finishTransfers(GameInterface* gi, uint32_t now)
{
    TransferFinish* f = &g_masters.finishing;
    // One slice always, more while the frame's budget lasts; a quota spans
    // files, so small ones finish together as before.
    do {
        uint32_t quota = kFinishSliceBytes;
        while (quota > 0) {
            if (!f->id) {
                FileTransfer* t = nextToFinish(now);
                if (!t) break;
                memset(f, 0, sizeof *f);
                f->id = t->id;
                f->phase = FINISH_DIGEST;
                sd_start(&f->sd, 0);
            }
            stepFinish(gi, f, now, &quota);
        }
        if (!f->id && !nextToFinish(now)) break;
    } while (cl_workLeft(&g_work) && !cl_slicedWriteWaits(&f->write));
    cl_finishUpdateTransfer(gi);
}

void cl_releaseTransfers(RecordArray* transfers)
{
    if (!transfers) return;
    // The finish under way belongs to an element of the table.
    if (transfers == &g_masters.transfers) releaseFinish(&g_masters.finishing);
    for (int i = 0; i < transfers->count; ++i) {
        FileTransfer* t = static_cast<FileTransfer*>(ra_record(transfers, i));
        if (t) {
            plat_free(t->buffer);
            plat_free(t->seen);
        }
    }
    ra_destroy(transfers);
}

// --- files written in slices -------------------------------------------------------------

uint32_t cl_takeQuota(uint32_t* quota, uint32_t remaining)
{
    const uint32_t n = remaining < *quota ? remaining : *quota;
    *quota -= n;
    return n;
}

namespace {

enum WriteStage {
    WRITE_CLEAR,                // leftovers of an earlier write freed, then the open
    WRITE_DATA,
    WRITE_COMMIT,               // the temporary file closed, its commit under way
    WRITE_MOVE,
    WRITE_FREE,                 // the older copy freed under its second name
};

// One step of freeing the file name: 1 once the name is gone. A second
// name of a file that is still under its path goes at once, as it frees
// nothing; so does a file of one step or less, or one that cannot be cut.
// The file stays open from step to step.
int freeStep(SlicedWrite* w, const char* name)
{
    if (!w->file) {
        const int links = plat_fileLinks(name);
        if (links == 0) return 1;
        w->freeing = plat_fileSize(name);
        if (links > 1 || w->freeing <= static_cast<int64_t>(kFreeStepBytes) || !(w->file = plat_fopen(name, "r+b"))) {
            plat_deleteFile(name);
            return 1;
        }
    }
    if (w->freeing > static_cast<int64_t>(kFreeStepBytes)) {
        w->freeing -= kFreeStepBytes;
        if (plat_cutFile(w->file, w->freeing)) return 0;
    }
    fclose(w->file);
    w->file = nullptr;
    plat_deleteFile(name);
    return 1;
}

// A step of freeing costs a few slices: one a call, as the call's first
// (outside ca every call is one slice anyway). 0 when this call had its
// step; the call's work on the write ends then.
int stepFits(SlicedWrite* w)
{
    if (g_work.limit && w->stepCall == g_work.start) return 0;
    w->stepCall = g_work.start;
    return 1;
}

// The commit under way over (waiting for it, or 0 while it goes on); a
// commit that failed fails the write.
int endCommit(SlicedWrite* w, int wait)
{
    const int committed = plat_endCommit(w->commit, wait);
    if (committed == 0) return 0;
    if (committed < 0) w->failed = 1;
    w->commit = 0;
    w->stage = WRITE_MOVE;
    return 1;
}

int openTemporary(SlicedWrite* w)
{
    // The commit to disk comes at the end, off the game's thread.
    w->file = plat_fopen(w->temporary, "wb");
    if (!w->file) return 0;
    w->stage = WRITE_DATA;
    return 1;
}

// The temporary file in place of the path; an older copy larger than a
// step keeps its second name for freeing in steps. 1 when the path holds
// the new file.
int moveIntoPlace(SlicedWrite* w)
{
    const int keep = plat_fileSize(w->path) > static_cast<int64_t>(kFreeStepBytes) &&
                     plat_linkFile(w->path, w->aside);
    if (plat_replaceFile(w->temporary, w->path)) {
        w->temporary[0] = 0;
        if (keep) w->stage = WRITE_FREE;
        return 1;
    }
    // Still the older file's second name only: dropping it frees nothing.
    if (keep) plat_deleteFile(w->aside);
    return 0;
}

} // namespace

int cl_startSlicedWrite(SlicedWrite* w, const char* path, const void* data, uint32_t length)
{
    memset(w, 0, sizeof *w);
    // The temporary and second names lie beside the path, so the moves
    // never cross a volume; a path too long for them is refused like a file
    // that cannot be created.
    if (!path || !path[0] || (!data && length > 0) || length > 0x7FFFFFFFu) return 0;
    const int pathLength = cl_boundedLength(path, 256);
    if (pathLength >= 256) return 0;
    cl_copyText(w->path, path, sizeof w->path);
    cl_copyText(w->temporary, path, sizeof w->temporary);
    cl_appendText(w->temporary, ".tmp", sizeof w->temporary);
    cl_copyText(w->aside, path, sizeof w->aside);
    cl_appendText(w->aside, ".old", sizeof w->aside);
    w->data = static_cast<const uint8_t*>(data);
    w->length = length;
    w->stage = WRITE_CLEAR;
    // Leftovers that would cost more than a step to free wait for the
    // slices; otherwise the file opens now, and opening it frees the rest.
    if (plat_fileLinks(w->aside) > 0 || plat_fileSize(w->temporary) > static_cast<int64_t>(kFreeStepBytes)) return 1;
    if (!openTemporary(w)) {
        w->temporary[0] = 0;
        return 0;
    }
    return 1;
}

int cl_continueSlicedWrite(SlicedWrite* w, uint32_t* quota, int* written)
{
    *written = 0;
    if (!w->temporary[0] && w->stage != WRITE_FREE) return 1;
    if (w->stage == WRITE_CLEAR) {
        // A step a call, the second name first: it may be an older copy
        // that no longer lies under the path.
        w->waiting = !stepFits(w);
        if (w->waiting || !freeStep(w, w->aside) || !freeStep(w, w->temporary)) {
            *quota = 0;
            return 0;
        }
        cl_takeQuota(quota, kFinishFileCost);
        if (!openTemporary(w)) {
            w->temporary[0] = 0;
            return 1;
        }
    }
    if (w->stage == WRITE_DATA) {
        if (w->done < w->length && !w->failed) {
            const uint32_t n = cl_takeQuota(quota, w->length - w->done);
            if (fwrite(w->data + w->done, 1, n, w->file) != n) w->failed = 1;
            w->done += n;
            if (w->done < w->length && !w->failed) return 0;
        }
        // The commit begins and the file closes in a slice of their own
        // for a file of many slices.
        if (ferror(w->file)) w->failed = 1;
        w->commit = w->failed ? -1 : plat_startCommit(w->file);
        if (w->commit < 0) w->failed = 1;
        if (fclose(w->file) != 0) w->failed = 1;
        w->file = nullptr;
        w->stage = w->commit > 0 ? WRITE_COMMIT : WRITE_MOVE;
        if (w->length > kFinishSliceBytes) {
            *quota = 0;
            return 0;
        }
    }
    if (w->stage == WRITE_COMMIT) {
        w->waiting = !endCommit(w, 0);
        if (w->waiting) {
            *quota = 0;
            return 0;
        }
        cl_takeQuota(quota, kFinishFileCost);
    }
    if (w->stage == WRITE_MOVE) {
        cl_takeQuota(quota, kFinishFileCost);
        const int ok = !w->failed && moveIntoPlace(w);
        if (!ok) {
            plat_deleteFile(w->temporary);
            w->temporary[0] = 0;
            return 1;
        }
        if (w->stage != WRITE_FREE) {
            *written = 1;
            return 1;
        }
        // The move was this call's costly step; the freeing starts at the next.
        w->stepCall = g_work.start;
        *quota = 0;
        return 0;
    }
    // WRITE_FREE: the path holds the new file already.
    *quota = 0;
    w->waiting = !stepFits(w);
    if (w->waiting || !freeStep(w, w->aside)) return 0;
    w->stage = WRITE_CLEAR;
    *written = 1;
    return 1;
}

int cl_slicedWriteWaits(const SlicedWrite* w)
{
    return w->waiting;
}

void cl_awaitSlicedWrite(SlicedWrite* w)
{
    if (w->stage == WRITE_COMMIT) endCommit(w, 1);
    // A caller that needs the write to end now takes its steps of freeing
    // in one call: the next step fits whenever it comes.
    w->stepCall = ~g_work.start;
}

void cl_dropSlicedWrite(SlicedWrite* w)
{
    if (w->file) fclose(w->file);
    w->file = nullptr;
    // The temporary file goes once its commit has let go of it.
    cl_awaitSlicedWrite(w);
    if (w->temporary[0]) plat_deleteFile(w->temporary);
    w->temporary[0] = 0;
    if (w->stage == WRITE_FREE) plat_deleteFile(w->aside);
    w->stage = WRITE_CLEAR;
}

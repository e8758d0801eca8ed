// update_transfer.cpp -- a module container the server sends in pieces
//
// Payload G announces the file (size, digest, name), payloads H bring it in
// 1024-byte pieces, and 'O' asks again from the first missing piece. The
// announcement is the only thing that names a file, so it is taken only for
// the container the module has just asked for, under the very name the
// module will look it up by: the server cannot use htm\ as a store for files
// of its choosing, nor overwrite a container nobody asked for. Its size is
// held to the module cap before any memory is taken; a piece is stored only
// inside the announced size, and the file is written whole (through a
// temporary file) once its digest proves it arrived as announced; digest
// and write go a slice at a time over the background ticks, and whatever
// reads the containers next waits for the file to be whole.

#include <string.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_name.h"
#include "base/file_stream.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "base/work_budget.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/modules.h"
#include "link/transfers_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    NAME_LIMIT = 255,
    ANNOUNCE_TEXT = 1104,       // a whole payload's argument
    REQUEST_SIZE = 32,
    REQUEST_INTERVAL_MS = 3000,
    // A container request stays open as long as an idle transfer is kept.
    REQUEST_OPEN_MS = 20000,
    // The decimal size: the cap has 8 digits, so 9 are plenty to tell.
    SIZE_DIGITS_MAX = 9,
};

const char kFolder[] = "htm";
const char kContainerEnding[] = ".htm";
const char kCorruptFile[] = "crptfile.dat";
const char kNoRole = '?';

void clearTransfer(UpdateTransfer* t)
{
    plat_free(t->buffer);
    t->buffer = nullptr;
    t->path[0] = 0;
}

int isNameChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A plain container name: no folder, drive or stream, no device, nothing
// but letters, digits, '_', '-' and '.', ending in ".htm".
int isContainerName(const char* name)
{
    if (!cl_isSafeFileName(name)) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (!isNameChar(*p)) return 0;
    const size_t n = strlen(name);
    const size_t e = sizeof kContainerEnding - 1;
    return n > e && cl_equalsNoCase(name + n - e, kContainerEnding);
}

int isDecimal(const char* text, int length)
{
    if (length < 1 || length > SIZE_DIGITS_MAX) return 0;
    for (int i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    return 1;
}

int isDigestText(const char* text, int length)
{
    if (length != 32) return 0;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

void sendRequest(GameInterface* gi, UpdateTransfer* t, int32_t piece, uint32_t now)
{
    char request[REQUEST_SIZE];
    if (piece < 0)
        cl_formatRuntime(request, sizeof request, noTransferFormat(), 'O', t->roleLetter);
    else
        cl_formatRuntime(request, sizeof request, pieceRequestFormat(), 'O', t->roleLetter, piece);
    cl_sendText(gi, request);
    t->requestTick = now;
}

int requestDue(const UpdateTransfer* t, uint32_t now)
{
    return t->requestTick == 0 || cl_tickDiff(now, t->requestTick) > REQUEST_INTERVAL_MS;
}

// --- the finish, a slice at a time --------------------------------------------------

enum { FINISH_DIGEST, FINISH_WRITE };

void releaseFinish(UpdateFinish* f)
{
    cl_dropSlicedWrite(&f->write);
    plat_free(f->buffer);
    memset(f, 0, sizeof *f);
}

int digestMatches(const UpdateFinish* f)
{
    for (int i = 0; i < 16; ++i)
        if (f->sd.digest[i] != hexValue(f->digest[2 * i]) * 16 + hexValue(f->digest[2 * i + 1])) return 0;
    return 1;
}

// Once the digest is in: written under its path when it holds, kept in
// crptfile.dat for a look otherwise.
void startWrite(UpdateFinish* f)
{
    f->phase = FINISH_WRITE;
    const char* path;
    if (digestMatches(f)) {
        plat_createFolder(cl_path(kFolder));
        path = cl_path(f->path);
        cl_forgetContainerFailure(path);
    } else {
        cl_print(f->gi, "Corrupted File Received: %s", f->path);
        path = cl_path(kCorruptFile);
    }
    if (!cl_startSlicedWrite(&f->write, path, f->buffer, f->size)) releaseFinish(f);
}

// Advances the finish within the quota; it releases itself when it ends.
void stepFinish(UpdateFinish* f, uint32_t* quota)
{
    while (f->buffer && *quota > 0) {
        if (f->phase == FINISH_DIGEST) {
            const uint32_t n = cl_takeQuota(quota, f->size - f->done);
            sd_absorb(&f->sd, f->buffer + f->done, n);
            f->done += n;
            if (f->done < f->size) continue;
            sd_finish(&f->sd);
            cl_takeQuota(quota, kFinishFileCost);
            startWrite(f);
        } else {
            int written = 0;
            if (cl_continueSlicedWrite(&f->write, quota, &written)) releaseFinish(f);
        }
    }
}

// One slice, and more while the frame's budget lasts.
void runFinish(UpdateFinish* f)
{
    do {
        uint32_t quota = kFinishSliceBytes;
        stepFinish(f, &quota);
    } while (f->buffer && cl_workLeft(&g_work) && !cl_slicedWriteWaits(&f->write));
}

// The whole file is in: its finish begins, and the request it answered is
// done either way (a hello that still misses the container asks again).
void finishTransfer(GameInterface* gi, UpdateTransfer* t)
{
    // One finish at a time: an earlier one ends first.
    cl_completeUpdateTransfer();
    UpdateFinish* f = &g_modules.finish;
    memset(f, 0, sizeof *f);
    f->gi = gi;
    f->buffer = t->buffer;
    f->size = t->size;
    cl_copyText(f->path, t->path, sizeof f->path);
    cl_copyText(f->digest, t->digest, sizeof f->digest);
    f->phase = FINISH_DIGEST;
    sd_start(&f->sd, 0);
    t->buffer = nullptr;
    clearTransfer(t);
    cl_closeContainerRequest();
    runFinish(f);
}

// The open request's container, when name is its file name (letter case
// ignored) and the request has not lapsed.
const char* requestedPath(const char* name, uint32_t now)
{
    ContainerRequest& r = g_modules.request;
    if (!r.open) return nullptr;
    if (cl_tickDiff(now, r.tick) >= REQUEST_OPEN_MS) {
        cl_closeContainerRequest();
        return nullptr;
    }
    const size_t folder = sizeof kFolder; // "htm" and the backslash
    if (strlen(r.name) <= folder || !cl_equalsNoCase(r.name + folder, name)) return nullptr;
    return r.name;
}

} // namespace

void cl_initModules(ModuleState* ms)
{
    memset(ms, 0, sizeof *ms);
    ms->transfer.lastPiece = -1;
    ms->transfer.roleLetter = kNoRole;
}

void cl_releaseModules(ModuleState* ms)
{
    clearTransfer(&ms->transfer);
    releaseFinish(&ms->finish);
}

void cl_finishUpdateTransfer(GameInterface*)
{
    if (g_modules.finish.buffer) runFinish(&g_modules.finish);
}

void cl_completeUpdateTransfer()
{
    UpdateFinish* f = &g_modules.finish;
    while (f->buffer) {
        uint32_t quota = kFinishSliceBytes;
        cl_awaitSlicedWrite(&f->write);
        stepFinish(f, &quota);
    }
}

void cl_closeContainerRequest()
{
    memset(&g_modules.request, 0, sizeof g_modules.request);
}

void cl_abandonUpdateTransfer()
{
    UpdateTransfer& t = g_modules.transfer;
    const char role = t.roleLetter;
    plat_free(t.buffer);
    memset(&t, 0, sizeof t);
    t.lastPiece = -1;
    t.roleLetter = role;
}

void cl_announceUpdate(GameInterface* gi, int length, const uint8_t* text)
{
    UpdateTransfer& t = g_modules.transfer;
    clearTransfer(&t);
    char argument[ANNOUNCE_TEXT];
    cl_boundedText(argument, sizeof argument, text, length);
    TokenList tokens;
    tl_split(&tokens, argument, 1);
    if (tokens.count < 3 || tokens.length[2] < 1) return;
    if (!isDigestText(tl_text(&tokens, 1), tokens.length[1])) return;
    char name[NAME_LIMIT + 1];
    cl_copyText(name, tl_text(&tokens, 2), sizeof name);
    if (!isDecimal(tl_text(&tokens, 0), tokens.length[0])) return;
    const int32_t size = cl_parseDecimal(tl_text(&tokens, 0));
    if (size <= 0 || static_cast<uint32_t>(size) > kModuleSizeCap) return;
    if (!isContainerName(name)) return;
    const uint32_t now = plat_tickCount();
    const char* path = requestedPath(name, now);
    if (!path) return;

    cl_copyText(t.digest, tl_text(&tokens, 1), sizeof t.digest);
    cl_copyText(t.path, path, sizeof t.path);
    t.roleLetter = static_cast<char>(cl_upperAscii(static_cast<unsigned char>(t.path[5])));
    t.size = static_cast<uint32_t>(size);
    t.lastPiece = -1;
    t.activityTick = now;
    g_modules.request.tick = now;
    // Without the buffer the path stays: the next piece learns that nothing
    // can be taken and says so.
    t.buffer = static_cast<uint8_t*>(plat_allocZero(t.size));
}

void cl_receivePiece(GameInterface* gi, int length, const uint8_t* data)
{
    UpdateTransfer& t = g_modules.transfer;
    const uint32_t now = plat_tickCount();
    t.activityTick = now;
    if (!t.buffer || !t.path[0]) {
        // A path without a buffer is an announcement that could not be
        // taken: the server hears of it again every few seconds while it
        // sends. Otherwise it hears once, at the first stray piece.
        const int hadPath = t.path[0] != 0;
        clearTransfer(&t);
        if (t.requestTick == 0 || (hadPath && cl_tickDiff(now, t.requestTick) > REQUEST_INTERVAL_MS))
            sendRequest(gi, &t, -1, now);
        return;
    }
    g_modules.request.tick = now;
    if (!data || length < 2) return;
    const int32_t k = data[0] * 256 + data[1];
    if (k > 0 && k > t.lastPiece + 1) {
        if (requestDue(&t, now)) sendRequest(gi, &t, t.lastPiece + 1, now);
        return;
    }
    t.lastPiece = k;
    const uint64_t offset = static_cast<uint64_t>(k) * kPieceSize;
    uint64_t count = static_cast<uint64_t>(length - 2);
    if (offset >= t.size)
        count = 0;
    else if (offset + count > t.size)
        count = t.size - offset;
    if (count > 0) memcpy(t.buffer + offset, data + 2, static_cast<size_t>(count));
    if (offset + count >= t.size) finishTransfer(gi, &t);
}

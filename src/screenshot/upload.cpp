// upload.cpp -- screenshot upload, remote-log signature, saving and the log
//
// The upload spans many ticks: one piece per step, spaced out so a game on a
// thin line keeps its frame rate, and a window after the last piece in which
// the server can still ask for pieces again. Nothing here reports a failure
// to the server; a lost piece is repaired only by a restart request.

#include "screenshot/upload.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_stream.h"
#include "base/game_query.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "console/console.h"
#include "link/link.h"
#include "platform/platform.h"
#include "screenshot/screenshot.h"

namespace {

using namespace gv_shared;

// A save writes the picture this many bytes at a time, pieces while the
// frame's work budget lasts.
enum { NAME_SIZE = 64, ESCAPED_SIZE = 1024, LOG_LINE_SIZE = 4096, SAVE_SLICE_BYTES = 65536 };

// The picture is written under a temporary name beside its own, which it
// takes only once it is whole: a game that dies midway leaves no half
// picture under the real name. Names as long as cl_replaceFile refuses are
// refused too.
const char kTempSuffix[] = ".tmp";

int tempName(const char* path, char* temp)
{
    const int length = cl_boundedLength(path, 256);
    if (length >= 256) return 0;
    memcpy(temp, path, static_cast<size_t>(length));
    memcpy(temp + length, kTempSuffix, sizeof kTempSuffix);
    return 1;
}

// The page's name: the picture's with its last three characters "htm".
void pageName(const char* picture, char* page)
{
    cl_copyText(page, picture, NAME_SIZE);
    const size_t length = strlen(page);
    if (length >= 3) memcpy(page + length - 3, "htm", 3);
}

// The server's address and name come from outside; the log is a page that a
// browser renders, so markup in them is written as text.
void escapeHtml(const char* in, char* out, int capacity)
{
    int n = 0;
    out[0] = 0;
    for (; *in; ++in) {
        const char* piece = nullptr;
        char single[2] = {*in, 0};
        switch (*in) {
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '&': piece = "&amp;"; break;
        case '"': piece = "&quot;"; break;
        default: piece = single; break;
        }
        const int len = static_cast<int>(strlen(piece));
        if (n + len >= capacity) break;
        memcpy(out + n, piece, static_cast<size_t>(len));
        n += len;
    }
    out[n] = 0;
}

void sendSignature(GameInterface* gi, const ScreenshotSlot* slot)
{
    const ConsoleSettings& c = g_console;
    const char* address = cl_logAddress();
    if (!address[0] || !c.logUser[0] || !c.logPw[0] || c.logPort < 1) return;
    if (!gi->sendDatagram) return;
    char line[2048];
    uint8_t datagram[sizeof line];
    const int length = cl_buildSignature(gi, slot, line, sizeof line, datagram, sizeof datagram);
    if (length <= 0) return;
    gi->sendDatagram(address, c.logPort, length, datagram);
    ++g_link.sentInPass;
}

} // namespace

int cl_buildSignature(GameInterface* gi, const ScreenshotSlot* slot, char* line, int lineCapacity,
                      uint8_t* datagram, int capacity)
{
    if (!gi || !slot || !line || lineCapacity <= 0 || !datagram) return 0;
    const ConsoleSettings& c = g_console;
    const UploadRecord& up = slot->upload;

    PlatLocalTime t;
    plat_localTimeOf(slot->captureTime, &t);
    QueryBuffer player, address, host;
    cl_queryText(gi, GV_QUERY_CVAR_VALUE, "name", player);
    cl_queryText(gi, GV_QUERY_SERVER_ADDRESS, "", address);
    cl_queryText(gi, GV_QUERY_SERVER_INFO, "sv_hostname", host);

    // The game's identity field need not be terminated.
    char identity[sizeof gi->gameIdentity + 1];
    memcpy(identity, gi->gameIdentity, sizeof gi->gameIdentity);
    identity[sizeof gi->gameIdentity] = 0;
    const size_t idLength = strlen(identity);
    const char* idTail = idLength < 4 ? "????" : identity + idLength - 4;

    const uint8_t* d = up.digest;
    cl_formatRuntime(line, lineCapacity, signatureLineFormat(), c.logUser, c.logUser,
                 static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute), player, idTail,
                 address, host, slot->requestNumber, static_cast<unsigned>(up.size), d[0], d[1],
                 d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
                 d[15]);

    const int L = static_cast<int>(strlen(line));
    const int u = static_cast<int>(strlen(c.logUser));
    const int p = static_cast<int>(strlen(c.logPw));
    // A line cut short by its buffer would not carry the layout the log reads.
    if (L + 1 > capacity || L + 1 >= lineCapacity || 2 * u + 5 > L || p < 1) return 0;
    memcpy(datagram, line, static_cast<size_t>(L + 1));
    datagram[u] = 0;
    datagram[2 * u + 5] = 0;
    for (int k = 0; u + 5 + k <= L; ++k) datagram[u + 5 + k] ^= c.logPwDigest[(k % p) % 16];
    return L + 1;
}

void cl_sendUploadHeader(GameInterface* gi, UploadRecord* upload)
{
    if (!gi || !upload) return;
    upload->name[sizeof upload->name - 1] = 0;
    const char* file = upload->name;
    for (int i = static_cast<int>(strlen(upload->name)) - 1; i > 0; --i) {
        if (upload->name[i] == '\\') {
            file = upload->name + i + 1;
            break;
        }
    }
    if (upload->name[0] == '\\' && file == upload->name) file = upload->name + 1;

    ScreenshotState& s = g_screenshots;
    if (upload->letter == 0) {
        upload->letter = 'A' + static_cast<int32_t>(static_cast<uint32_t>(s.uploadLetterCounter) % 26u);
        ++s.uploadLetterCounter;
    }
    const uint8_t* d = upload->digest;
    char text[sizeof upload->name + 64];
    cl_formatRuntime(text, sizeof text, uploadHeaderFormat(), 'G', static_cast<unsigned long>(upload->size),
                 d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12],
                 d[13], d[14], d[15], upload->letter, file);
    cl_sendServerPacket(gi, static_cast<int>(strlen(text)) + 1, text);
}

int cl_sendUploadPiece(GameInterface* gi, UploadRecord* upload, uint32_t now)
{
    if (!gi || !upload) return 1;
    if (!upload->name[0] || !upload->data) return 1;

    const uint64_t piece = kUploadPieceSize;
    if (piece * upload->piecesSent < upload->size) {
        const uint32_t number = upload->piecesSent;
        const uint32_t offset = number * static_cast<uint32_t>(kUploadPieceSize);
        uint32_t n = upload->size - offset;
        if (n > static_cast<uint32_t>(kUploadPieceSize)) n = kUploadPieceSize;
        uint8_t payload[kUploadPieceHeader + kUploadPieceSize];
        payload[0] = 'H';
        payload[1] = static_cast<uint8_t>(number >> 8);
        payload[2] = static_cast<uint8_t>(number);
        payload[3] = static_cast<uint8_t>(upload->letter);
        memcpy(payload + kUploadPieceHeader, upload->data + offset, n);
        cl_sendServerPacket(gi, static_cast<int>(n) + kUploadPieceHeader, payload);
        upload->lastPieceTick = now;
        ++upload->piecesSent;
        if (piece * upload->piecesSent < upload->size) return 0;
    }

    // The upload stays open a while so a restart for a lost piece still finds it.
    if (cl_tickDiff(now, upload->lastPieceTick) < kUploadRestartWindowMs) return 0;
    if (upload->ownsData) plat_free(const_cast<uint8_t*>(upload->data));
    upload->data = nullptr;
    upload->name[0] = 0;
    return 1;
}

int cl_uploadScreenshot(GameInterface* gi, ScreenshotSlot* slot, uint32_t now)
{
    if (!gi || !slot) return 0;
    if (!slot->requestText[0]) {
        slot->stage = STAGE_SAVE;
        return 1;
    }
    UploadRecord& up = slot->upload;
    if (up.piecesSent == 0) {
        const CaptureBuffer* cb = slot->capture;
        if (!cb || !cb->raw || cb->pngSize <= 0 || cb->pngSize > cb->rawCapacity) {
            // No file to send: nothing to announce or sign.
            up.data = nullptr;
            up.name[0] = 0;
            slot->stage = STAGE_SAVE;
            return 1;
        }
        up.ownsData = 0;
        up.data = cb->raw;
        up.size = static_cast<uint32_t>(cb->pngSize);
        cl_formatText(up.name, sizeof up.name, "gv%06d.png", slot->requestNumber);
        SeededDigest sd;
        digest(&sd, up.data, up.size, 0);
        memcpy(up.digest, sd.digest, sizeof up.digest);
        cl_sendUploadHeader(gi, &up);
    }
    if (up.lastPieceTick != 0 && cl_tickDiff(now, up.lastPieceTick) < kUploadPieceSpacingMs) return 0;
    if (!cl_sendUploadPiece(gi, &up, now)) return 0;

    sendSignature(gi, slot);
    slot->stage = STAGE_SAVE;
    return 1;
}

namespace {

// Two of the save's file operations take the disk's time more than the
// processor's: the page, written with a commit to the disk, and the
// picture's new name, which over an older picture of that name makes the
// file system write the new file out at once (milliseconds for a large
// one). A worker does each while the frames go on. Every slot has a job
// record of its own, which outlives the slot's buffer: a slot freed while
// its worker is at work leaves the worker nothing to lose, and its next
// save waits for that worker first.
enum { JOB_PAGE, JOB_MOVE };

struct FileJob {
    int busy;    // read and written with __atomic: 1 from the hand-over to the end of the work
    int kind;    // JOB_*
    int renamed; // the move's outcome
    int length;
    char path[sizeof(CaptureBuffer::savePath)];     // the page, or the picture's name
    char from[sizeof(CaptureBuffer::savePath) + 8]; // the temporary file moved
    char text[NAME_SIZE + 32];
};

FileJob s_fileJobs[SCREENSHOT_SLOTS];

FileJob* jobOf(const ScreenshotSlot* slot)
{
    const ScreenshotSlot* first = g_screenshots.slots;
    if (slot < first || slot >= first + SCREENSHOT_SLOTS) return nullptr;
    return &s_fileJobs[slot - first];
}

int jobBusy(const FileJob* job)
{
    return job && __atomic_load_n(&job->busy, __ATOMIC_ACQUIRE);
}

void runFileJob(void* context)
{
    FileJob* job = static_cast<FileJob*>(context);
    if (job->kind == JOB_MOVE)
        job->renamed = plat_replaceFile(job->from, job->path);
    else
        cl_replaceFile(job->path, job->text, job->length);
    __atomic_store_n(&job->busy, 0, __ATOMIC_RELEASE);
}

// To the worker; done here when there is no job record or no worker starts.
void handOver(FileJob* job, FileJob* local)
{
    if (!job) {
        runFileJob(local);
        return;
    }
    *job = *local;
    __atomic_store_n(&job->busy, 1, __ATOMIC_RELEASE);
    if (!plat_startThread(runFileJob, job)) runFileJob(job);
}

// The names, the counter and the log line. 1 when the picture is to be
// saved, 0 when the save is over.
int saveLog(GameInterface* gi, ScreenshotSlot* slot, CaptureBuffer* cb)
{
    const ConsoleSettings& c = g_console;
    const int own = !slot->requestText[0];
    const int save = own || c.ssSave > 0;
    const int log = own || c.ssLog != 0;

    PlatLocalTime t;
    plat_localTimeOf(slot->captureTime, &t);
    ScreenshotState& s = g_screenshots;
    const unsigned number = static_cast<uint32_t>(s.fileCounter) % 1000u;
    ++s.fileCounter;
    char picture[NAME_SIZE], page[NAME_SIZE];
    cl_formatText(picture, sizeof picture, "%s%s%02u%02u_%03d.png", "scrnshot", "\\",
                  static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<int>(number));
    pageName(picture, page);

    if (log) {
        FILE* f = plat_fopen(cl_path("gvsslog.htm"), "ab");
        if (f) {
            QueryBuffer address, host;
            uint8_t zero[16] = {0};
            const uint8_t* d = slot->upload.digest;
            int request = slot->requestNumber;
            if (own) {
                cl_copyText(address, "Local", sizeof address);
                cl_copyText(host, "Screenshot", sizeof host);
                d = zero;
                request = 0;
            } else {
                cl_queryText(gi, GV_QUERY_SERVER_ADDRESS, "", address);
                cl_queryText(gi, GV_QUERY_SERVER_INFO, "sv_hostname", host);
            }
            char addressHtml[ESCAPED_SIZE], hostHtml[ESCAPED_SIZE];
            escapeHtml(address, addressHtml, sizeof addressHtml);
            escapeHtml(host, hostHtml, sizeof hostHtml);
            char line[LOG_LINE_SIZE];
            const unsigned hh = static_cast<unsigned>(t.hour), mm = static_cast<unsigned>(t.minute),
                           ss = static_cast<unsigned>(t.second);
            if (save)
                cl_formatText(line, sizeof line,
                              "<p> <a href=%s target=_blank>%s</a> gv%06d.png [%02u:%02u:%02u] "
                              "MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X %s %s\r\n",
                              page, picture, request, hh, mm, ss, d[0], d[1], d[2], d[3], d[4], d[5],
                              d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15],
                              addressHtml, hostHtml);
            else
                cl_formatText(line, sizeof line,
                              "<p> %02u%02u (Not Saved) gv%06d.png [%02u:%02u:%02u] "
                              "MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X %s %s\r\n",
                              static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), request,
                              hh, mm, ss, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9],
                              d[10], d[11], d[12], d[13], d[14], d[15], addressHtml, hostHtml);
            fputs(line, f);
            fclose(f);
        }
    }
    if (!save) return 0;
    cl_copyText(cb->saveName, picture, sizeof cb->saveName);
    cl_copyText(cb->savePath, cl_path(picture), sizeof cb->savePath);
    return 1;
}

void fillPageJob(FileJob* job, const CaptureBuffer* cb)
{
    memset(job, 0, sizeof *job);
    job->kind = JOB_PAGE;
    char page[NAME_SIZE];
    pageName(cb->saveName, page);
    cl_copyText(job->path, cl_path(page), sizeof job->path);
    cl_formatText(job->text, sizeof job->text, "<p> <img src=%s>\r\n", cb->saveName + strlen("scrnshot\\"));
    job->length = static_cast<int>(strlen(job->text));
}

// The picture's temporary file. 1 when it is open, 0 when it could not be
// created (reported).
int saveOpen(GameInterface* gi, CaptureBuffer* cb)
{
    const int havePng = cb->raw && cb->pngSize > 0 && cb->pngSize <= cb->rawCapacity;
    char temp[sizeof cb->savePath + sizeof kTempSuffix];
    // No commit to the disk at the close (the small files ask for one): that
    // would cost the whole picture's write in one frame. The name is taken
    // only after the close, so a game that dies midway leaves no half file.
    FILE* f = havePng && tempName(cb->savePath, temp) ? plat_fopen(temp, "wb") : nullptr;
    if (!f) {
        cl_print(gi, "ERROR Creating Screenshot file %s", cb->savePath);
        return 0;
    }
    cb->saveFile = f;
    cb->saveWritten = 0;
    cb->saveFailed = 0;
    return 1;
}

// Writes the next piece of the picture into its temporary file: 1 after the
// last one (or a failed one), 0 while pieces are left.
int saveWrite(CaptureBuffer* cb)
{
    FILE* f = static_cast<FILE*>(cb->saveFile);
    const uint32_t size = static_cast<uint32_t>(cb->pngSize);
    const uint32_t left = size - cb->saveWritten;
    const uint32_t most = SAVE_SLICE_BYTES;
    const uint32_t n = left < most ? left : most;
    if (fwrite(cb->raw + cb->saveWritten, 1, n, f) != n) cb->saveFailed = 1;
    cb->saveWritten += n;
    return cb->saveFailed || cb->saveWritten >= size;
}

void saveClose(CaptureBuffer* cb)
{
    FILE* f = static_cast<FILE*>(cb->saveFile);
    cb->saveFile = nullptr;
    if (fflush(f) != 0 || ferror(f)) cb->saveFailed = 1;
    if (fclose(f) != 0) cb->saveFailed = 1;
}

// The temporary file goes, and the picture is reported as not created.
void dropTemporary(GameInterface* gi, const CaptureBuffer* cb)
{
    char temp[sizeof cb->savePath + sizeof kTempSuffix];
    tempName(cb->savePath, temp);
    plat_deleteFile(temp);
    cl_print(gi, "ERROR Creating Screenshot file %s", cb->savePath);
}

// The move of a whole temporary file to the picture's name, to the worker.
void saveName(FileJob* job, CaptureBuffer* cb)
{
    FileJob local;
    memset(&local, 0, sizeof local);
    local.kind = JOB_MOVE;
    cl_copyText(local.path, cb->savePath, sizeof local.path);
    tempName(cb->savePath, local.from);
    handOver(job, &local);
    // Without a job record the move was made here.
    if (!job) cb->saveFailed = !local.renamed;
}

// What the move came to.
void saveNamed(GameInterface* gi, const CaptureBuffer* cb, int renamed)
{
    if (!renamed) {
        dropTemporary(gi, cb);
        return;
    }
    char text[sizeof cb->savePath + 32];
    cl_formatText(text, sizeof text, "Screenshot saved to %s", cb->savePath);
    cl_echo(gi, text);
}

enum { SLICE_MORE, SLICE_WAIT, SLICE_OVER };

// One step of the save, or one piece of the picture.
int saveSlice(GameInterface* gi, ScreenshotSlot* slot, CaptureBuffer* cb)
{
    FileJob* job = jobOf(slot);
    switch (cb->saveStep) {
    case SAVE_LOG:
        if (!saveLog(gi, slot, cb)) return SLICE_OVER;
        cb->saveStep = SAVE_PAGE;
        return SLICE_MORE;
    case SAVE_PAGE: {
        // The worker of this slot's last save may still be at work.
        if (jobBusy(job)) return SLICE_WAIT;
        FileJob page;
        fillPageJob(&page, cb);
        handOver(job, &page);
        cb->saveStep = SAVE_OPEN;
        return SLICE_MORE;
    }
    case SAVE_OPEN:
        // A picture that cannot be created is over once its page is written.
        cb->saveStep = saveOpen(gi, cb) ? SAVE_WRITE : SAVE_OVER;
        return SLICE_MORE;
    case SAVE_WRITE:
        if (saveWrite(cb)) cb->saveStep = SAVE_CLOSE;
        return SLICE_MORE;
    case SAVE_CLOSE:
        saveClose(cb);
        cb->saveStep = SAVE_NAME;
        return SLICE_MORE;
    case SAVE_NAME:
        if (jobBusy(job)) return SLICE_WAIT;
        if (cb->saveFailed) {
            dropTemporary(gi, cb);
            return SLICE_OVER;
        }
        saveName(job, cb);
        cb->saveStep = SAVE_NAMED;
        return SLICE_MORE;
    case SAVE_NAMED:
        if (jobBusy(job)) return SLICE_WAIT;
        saveNamed(gi, cb, job ? job->renamed : !cb->saveFailed);
        return SLICE_OVER;
    default: // SAVE_OVER
        return jobBusy(job) ? SLICE_WAIT : SLICE_OVER;
    }
}

} // namespace

void cl_dropPartialSave(CaptureBuffer* cb)
{
    if (!cb) return;
    const int step = cb->saveStep;
    cb->saveStep = SAVE_LOG;
    if (cb->saveFile) fclose(static_cast<FILE*>(cb->saveFile));
    cb->saveFile = nullptr;
    // Between its opening and its move the temporary file is ours; once
    // handed to the worker to be moved, it is the worker's.
    if (step < SAVE_WRITE || step > SAVE_NAME) return;
    char temp[sizeof cb->savePath + sizeof kTempSuffix];
    if (tempName(cb->savePath, temp)) plat_deleteFile(temp);
}

void cl_saveScreenshot(GameInterface* gi, ScreenshotSlot* slot)
{
    if (!gi || !slot) return;
    CaptureBuffer* cb = slot->capture;
    if (!cb) {
        // No picture: the log line and the page, and the picture reported
        // as not created, all at once as there is nothing to write.
        CaptureBuffer none;
        cl_initCapture(&none);
        if (saveLog(gi, slot, &none)) {
            FileJob page;
            fillPageJob(&page, &none);
            runFileJob(&page);
            saveOpen(gi, &none);
        }
        slot->stage = STAGE_FINISHED;
        return;
    }
    // The pieces of the picture go on while the budget lasts; any other
    // step is a call's first and only slice.
    for (int first = 1;; first = 0) {
        if (!first && (cb->saveStep != SAVE_WRITE || !cl_workLeft(&g_work))) return;
        const int result = saveSlice(gi, slot, cb);
        if (result == SLICE_WAIT) return;
        if (result == SLICE_OVER) {
            cb->saveStep = SAVE_LOG;
            slot->stage = STAGE_FINISHED;
            return;
        }
    }
}

// capture.cpp -- the capture stage of a screenshot
//
// A capture first reads the primary surface through DirectDraw. A reason that
// does not name DirectDraw (the game is not in front, say) is worth waiting
// for: the stage stays and runs again at a later tick, a few times. When
// DirectDraw itself failed, or gave one solid colour (a surface it cannot
// really see), the game's own read-back procedure is tried at once. Whatever
// happens, a picture is stamped and sent: a black one says as much as a
// captured one.
//
// A large screen is more than one frame's work. Once the rows are read, the
// stage touches the picture twice, each time in bands of rows cut by the
// frame's work budget: converting the rows as read (the worker's copy of the
// surface, or the read-back) into the sampled block, and painting the
// stamped picture from it. No buffer that is written whole is cleared first.

#include "screenshot/capture.h"

#include <stdlib.h>
#include <string.h>

#include "base/clock.h"
#include "base/work_budget.h"
#include "base/game_query.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "platform/platform.h"
#include "screenshot/fonts.h"
#include "screenshot/pixel_convert.h"
#include "screenshot/png_writer.h"
#include "screenshot/screenshot.h"
#include "screenshot/stamp.h"

namespace {

// Capacities are 32-bit; anything larger cannot be allocated.
const int64_t kMaxBuffer = 0x7FFFFFFF;
// The read-back may pad its rows to 8 bytes when the game set it so; raw
// leaves room for that so such a state can never write past the buffer.
const int64_t kReadBackRowSlack = 7;
// The most the stamp adds to a sampled block of the full size: 20 columns
// of frame (or a width of 2070 for a line of 255 characters) and 106 rows.
const int64_t kStampSideRoom = 20;
const int64_t kStampWidest = 8 * 255 + 30;
const int64_t kStampRows = 20 + 86;

const char* const kInvalidSize = "ERROR: Invalid Height/Width parameters specified";
const char* const kNoMemory = "ERROR: Unable to Allocate Memory for the operation";
const char* const kNotActive = "Application Not Active";
const char* const kNotShowing = "Window Not Showing";
const char* const kSolid = "Captured Solid DDraw Texture";
const char* const kNoReadBack = "ERROR: NULL glReadPixels Function";
const char* const kFailed = "Screen Capture Failed";

void setMessage(char* message, const char* text)
{
    if (message) cl_copyText(message, text, STAMP_LINE_SIZE);
}

uint16_t toU16(int64_t v)
{
    return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

int32_t toI32(int64_t v)
{
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

int effectiveRate(int32_t rate)
{
    return rate == 1 || rate == 2 || rate == 4 ? rate : 1;
}

// Makes buffer hold at least size bytes, keeping it when it does already
// (a retried capture uses the same memory again). Its contents are whatever
// they were: every user writes what it reads.
int ensureBuffer(uint8_t** buffer, int32_t* capacity, int64_t size)
{
    if (*buffer && size >= 1 && size <= *capacity) return 1;
    plat_free(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    if (size < 1 || size > kMaxBuffer) return 0;
    *buffer = static_cast<uint8_t*>(plat_alloc(static_cast<size_t>(size)));
    if (!*buffer) return 0;
    *capacity = static_cast<int32_t>(size);
    return 1;
}

// The most the stamped picture of a w x h capture at the rate can take.
int64_t stampedBound(int64_t w, int64_t h, int rate)
{
    const int64_t sw = w / rate, sh = h / rate;
    return (1 + 3 * (sw + kStampSideRoom > kStampWidest ? sw + kStampSideRoom : kStampWidest)) * (sh + kStampRows);
}

// The sampled block of a w x h capture, in a buffer that later takes the
// PNG file of its stamped picture (of at most readWidth x readHeight read):
// room for both now spares the PNG stage a release and a new allocation of
// the whole picture in one frame (unless that room is more than a buffer
// can have).
int ensurePixels(CaptureBuffer* cb, int64_t w, int64_t h, int64_t readWidth, int64_t readHeight, int rate)
{
    int64_t size = h * (3 * w + 1);
    const int64_t room = cl_pngFileRoom(stampedBound(readWidth, readHeight, rate));
    if (room > size && room <= kMaxBuffer) size = room;
    return ensureBuffer(&cb->pixels, &cb->pixelsCapacity, size);
}

void storePositions(CaptureBuffer* cb, int32_t xPercent, int32_t yPercent, int32_t rate)
{
    cb->yOffset = static_cast<uint16_t>(yPercent);
    cb->xOffset = static_cast<uint16_t>(xPercent);
    cb->sampleRate = static_cast<uint8_t>(effectiveRate(rate));
}

// What the surface read needs to place the rectangle once the surface exists.
struct DDrawPlan {
    CaptureBuffer* cb;
    PlatWindowPlacement window;
    int32_t width, height;   // as asked; clamped to the window below
    uint16_t xPercent, yPercent;
    int32_t xOffset, yOffset;
};

void placeRectangle(void* context, PlatSurfaceRead* read)
{
    DDrawPlan* plan = static_cast<DDrawPlan*>(context);
    CaptureBuffer* cb = plan->cb;
    if (plan->xPercent > 100) plan->xPercent = static_cast<uint16_t>(plat_rand() % 101);
    if (plan->yPercent > 100) plan->yPercent = static_cast<uint16_t>(plat_rand() % 101);
    if (plan->width > cb->screenWidth) plan->width = cb->screenWidth;
    if (plan->height > cb->screenHeight) plan->height = cb->screenHeight;
    plan->yOffset = (cb->screenHeight - plan->height) * plan->yPercent / 100;
    plan->xOffset = (cb->screenWidth - plan->width) * plan->xPercent / 100;
    read->left = toI32(static_cast<int64_t>(plan->window.left) + plan->xOffset);
    read->top = toI32(static_cast<int64_t>(plan->window.top) + plan->yOffset);
    read->width = plan->width;
    read->height = plan->height;
    read->destPitch = 4 * plan->width;
}

// A position token: a signed decimal number, a random percentage when it is
// not one.
int32_t readPosition(const char* token)
{
    long v = strtol(token, nullptr, 10);
    if (v < 0 || v > 100) return plat_rand() % 101;
    return static_cast<int32_t>(v);
}

int32_t clampRate(int32_t rate)
{
    return rate < 1 ? 1 : rate > 4 ? 4 : rate;
}


// Rows of a band whose rows cost bytesPerRow each: a slice well under the
// frame's budget even on a slow machine, and never none.
int32_t bandRows(int64_t bytesPerRow)
{
    const int64_t n = CAPTURE_SLICE_BYTES / (bytesPerRow > 0 ? bytesPerRow : 1);
    return n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

void handBackSurface(CaptureBuffer* cb)
{
    if (!cb->progress.holdsSurface) return;
    plat_releaseSurfaceRows();
    cb->progress.holdsSurface = 0;
    cb->progress.source = nullptr;
}

// Rows and columns of the sampled block of what was read.
int32_t blockRows(const CaptureBuffer* cb)
{
    return cb->height / cb->progress.rate;
}

int32_t blockColumns(const CaptureBuffer* cb)
{
    return cb->width / cb->progress.rate;
}

// Converts one band of the surface as read; 1 when no rows are left.
int convertSurfaceBand(CaptureBuffer* cb)
{
    CaptureProgress& p = cb->progress;
    const int32_t rows = blockRows(cb), columns = blockColumns(cb);
    if (rows < 1 || columns < 1) return 1;
    const int64_t cost = static_cast<int64_t>(cb->width) * (cb->bitsPerPixel > 0 ? cb->bitsPerPixel : 0) / 8 +
                         1 + 3 * static_cast<int64_t>(columns);
    int32_t end = p.nextRow + bandRows(cost);
    if (end > rows || end < p.nextRow) end = rows;
    const uint8_t (*palette)[3] = cb->bitsPerPixel == 8 ? p.palette : nullptr;
    p.diff |= cl_convertSurfaceRows(p.source, p.sourcePitch, cb->width, cb->bitsPerPixel, palette, p.rate,
                                    p.first, p.nextRow, end, cb->pixels);
    p.nextRow = end;
    if (end < rows) return 0;
    p.pixelsStale = 0;
    return 1;
}

int convertReadBackBand(CaptureBuffer* cb)
{
    CaptureProgress& p = cb->progress;
    const int32_t rows = blockRows(cb), columns = blockColumns(cb);
    if (rows < 1 || columns < 1) return 1;
    int32_t end = p.nextRow + bandRows(3 * static_cast<int64_t>(cb->width) + 1 + 3 * static_cast<int64_t>(columns));
    if (end > rows || end < p.nextRow) end = rows;
    cl_convertReadBackRows(p.source, cb->width, cb->height, p.rate, p.nextRow, end, cb->pixels);
    p.nextRow = end;
    if (end < rows) return 0;
    p.pixelsStale = 0;
    return 1;
}

// The surface read up to the rows as read: 1 with the conversion set up in
// cb->progress (the rows held), 0 on failure with the reason in message, or
// CAPTURE_READ_PENDING.
int startDDraw(CaptureBuffer* cb, int32_t width, int32_t height, int32_t xPercent, int32_t yPercent,
               int32_t sampleRate, char* message)
{
    if (!cb) return 0;
    if (width < 1 || height < 1) {
        setMessage(message, kInvalidSize);
        return 0;
    }
    // The capture keeps its size in 16 bits and never reads more than the
    // window, so a larger size asked for never needs more memory than that.
    const int64_t w = toU16(width), h = toU16(height);
    cb->progress.pixelsStale = 1;
    if (!ensurePixels(cb, w, h, w, h, effectiveRate(sampleRate))) {
        setMessage(message, kNoMemory);
        return 0;
    }
    cb->height = toU16(h);
    cb->width = toU16(w);
    storePositions(cb, xPercent, yPercent, sampleRate);
    cb->progress.rate = cb->sampleRate;

    DDrawPlan plan;
    memset(&plan, 0, sizeof plan);
    plan.cb = cb;
    if (!plat_foregroundWindow(&plan.window)) {
        setMessage(message, kNotActive);
        return 0;
    }
    if ((plan.window.showState & 1u) == 0) {
        setMessage(message, kNotShowing);
        return 0;
    }
    cb->screenWidth = toU16(static_cast<int64_t>(plan.window.right) - plan.window.left + 1);
    cb->screenHeight = toU16(static_cast<int64_t>(plan.window.bottom) - plan.window.top + 1);
    plan.width = cb->width;
    plan.height = cb->height;
    plan.xPercent = cb->xOffset;
    plan.yPercent = cb->yOffset;

    PlatSurfaceRead read;
    memset(&read, 0, sizeof read);
    int pending = 0;
    const char* failure = plat_readPrimarySurface(placeRectangle, &plan, &read, &pending);
    if (pending) return CAPTURE_READ_PENDING;
    if (failure) {
        setMessage(message, failure);
        return 0;
    }
    cb->width = toU16(plan.width);
    cb->height = toU16(plan.height);
    cb->yOffset = toU16(plan.yOffset);
    cb->xOffset = toU16(plan.xOffset);
    cb->bitsPerPixel = read.bitsPerPixel;
    cb->pitch = read.pitch;

    CaptureProgress& p = cb->progress;
    p.holdsSurface = 1;
    p.source = read.rows;
    p.sourcePitch = read.destPitch;
    memcpy(p.palette, read.palette, sizeof p.palette);
    p.first = cl_surfaceFirstPixel(p.source, read.bitsPerPixel, read.bitsPerPixel == 8 ? p.palette : nullptr);
    p.diff = 0;
    p.nextRow = 0;
    p.phase = CAPTURE_PHASE_SURFACE;
    return 1;
}

// The end of the surface conversion: the rows go back, and a picture of one
// colour is no capture.
int endDDraw(CaptureBuffer* cb, char* message)
{
    handBackSurface(cb);
    cb->progress.phase = CAPTURE_PHASE_NONE;
    const int uniform = cb->progress.diff == 0 || blockRows(cb) < 1 || blockColumns(cb) < 1;
    if (uniform) {
        setMessage(message, kSolid);
        return 0;
    }
    return 1;
}

// The read-back up to the rows as read: 1 with their conversion set up, 0
// on failure.
int startGL(CaptureBuffer* cb, GameInterface* gi, int32_t width, int32_t height, int32_t xPercent,
            int32_t yPercent, int32_t sampleRate, char* message)
{
    if (!cb) return 0;
    if (!gi || !gi->getValue) {
        setMessage(message, kNoReadBack);
        return 0;
    }
    if (width < 1 || height < 1) {
        setMessage(message, kInvalidSize);
        return 0;
    }
    const intptr_t screenWidth = gi->getValue(GV_VALUE_SCREEN_WIDTH);
    const intptr_t screenHeight = gi->getValue(GV_VALUE_SCREEN_HEIGHT);
    if (screenWidth < 1 || screenHeight < 1) return 0;

    // As for the surface: the size is kept in 16 bits, and more is never read.
    const int64_t w = toU16(width), h = toU16(height);
    // From here the block no longer holds what DirectDraw saw.
    cb->progress.pixelsStale = 1;
    const int32_t cw = static_cast<int32_t>(w < screenWidth ? w : screenWidth);
    const int32_t ch = static_cast<int32_t>(h < screenHeight ? h : screenHeight);
    if (!ensurePixels(cb, w, h, cw, ch, effectiveRate(sampleRate))) {
        setMessage(message, kNoMemory);
        return 0;
    }
    cb->height = toU16(h);
    cb->width = toU16(w);
    // The read-back counts rows from the bottom edge of the screen.
    const int32_t yOffset = toI32((static_cast<int64_t>(screenHeight) - ch) * yPercent / 100);
    const int32_t xOffset = toI32((static_cast<int64_t>(screenWidth) - cw) * xPercent / 100);
    // raw then takes the stamped picture, and as pixels of the next
    // screenshot its PNG file: room for that now spares the stamp and the
    // PNG stage a release and a new allocation of the whole picture.
    int64_t rawSize = (3 * w + kReadBackRowSlack) * h;
    const int64_t room = cl_pngFileRoom(stampedBound(cw, ch, effectiveRate(sampleRate)));
    if (room > rawSize && room <= kMaxBuffer) rawSize = room;
    if (!ensureBuffer(&cb->raw, &cb->rawCapacity, rawSize)) {
        setMessage(message, kNoMemory);
        return 0;
    }
    storePositions(cb, xPercent, yPercent, sampleRate);
    cb->progress.rate = cb->sampleRate;

    GvReadPixelsFn readPixels = reinterpret_cast<GvReadPixelsFn>(gi->getValue(GV_VALUE_READ_PIXELS));
    if (!readPixels) return 0;

    cb->width = toU16(cw);
    cb->height = toU16(ch);
    cb->yOffset = static_cast<uint16_t>(yOffset);
    cb->xOffset = static_cast<uint16_t>(xOffset);

    const uint32_t format = static_cast<uint32_t>(gi->getValue(GV_VALUE_PIXEL_FORMAT));
    const uint32_t type = static_cast<uint32_t>(gi->getValue(GV_VALUE_PIXEL_TYPE));
    readPixels(xOffset, yOffset, cw, ch, format, type, cb->raw);
    CaptureProgress& p = cb->progress;
    p.source = cb->raw;
    p.nextRow = 0;
    p.phase = CAPTURE_PHASE_READ_BACK;
    return 1;
}

// The capture's outcome is known: the result size and line 5, then the
// stamp's layout; the stamp's rows follow in bands.
void endCapture(GameInterface* gi, ScreenshotSlot* slot)
{
    CaptureBuffer* cb = slot->capture;
    char* line5 = slot->lines[4];
    const int rate = cb->progress.rate;
    cb->progress.phase = CAPTURE_PHASE_NONE;
    cb->resultWidth = static_cast<uint16_t>(cb->width / rate > 0 ? cb->width / rate : 1);
    cb->resultHeight = static_cast<uint16_t>(cb->height / rate > 0 ? cb->height / rate : 1);

    if (!line5[0]) {
        cl_formatText(line5, STAMP_LINE_SIZE, "Resulting: w=%d X h=%d sample=%d", cb->resultWidth,
                      cb->resultHeight, rate);
        if (slot->captureFailures >= 1 && slot->methodCode == CAPTURE_DDRAW) {
            char count[32];
            cl_formatText(count, sizeof count, " (%d)", slot->captureFailures);
            cl_appendText(line5, count, STAMP_LINE_SIZE);
        }
    }
    if (!cl_stampBegin(gi, slot)) return;
    cb->progress.nextRow = 0;
    cb->progress.phase = CAPTURE_PHASE_STAMP;
}

// What the DirectDraw attempt came to: success, a retry at a later tick, the
// read-back, or a black picture.
void afterDDraw(GameInterface* gi, ScreenshotSlot* slot, int captured)
{
    CaptureBuffer* cb = slot->capture;
    char* line4 = slot->lines[3];
    char* line5 = slot->lines[4];
    if (captured == 1) {
        slot->methodCode = CAPTURE_DDRAW;
    } else {
        if (strstr(line4, "DDraw")) slot->captureFailures = CAPTURE_FAILED_DDRAW;
        cl_copyText(line5, kFailed, STAMP_LINE_SIZE);
        ++slot->captureFailures;
        if (slot->captureFailures < CAPTURE_RETRIES) return;
        if (slot->captureFailures >= CAPTURE_FAILED_DDRAW) {
            line4[0] = 0;
            line5[0] = 0;
            const CaptureProgress& p = cb->progress;
            if (startGL(cb, gi, p.width, p.height, p.xPercent, p.yPercent, p.rate, line4)) return;
            cl_copyText(line5, kFailed, STAMP_LINE_SIZE);
        }
    }
    endCapture(gi, slot);
}

// One slice of the phase under way.
void captureSlice(GameInterface* gi, ScreenshotSlot* slot)
{
    CaptureBuffer* cb = slot->capture;
    CaptureProgress& p = cb->progress;
    switch (p.phase) {
    case CAPTURE_PHASE_SURFACE:
        if (convertSurfaceBand(cb)) afterDDraw(gi, slot, endDDraw(cb, slot->lines[3]));
        break;
    case CAPTURE_PHASE_READ_BACK:
        if (convertReadBackBand(cb)) {
            slot->methodCode = CAPTURE_GL;
            endCapture(gi, slot);
        }
        break;
    case CAPTURE_PHASE_STAMP: {
        const int32_t rows = cl_stampRowCount(cb);
        int32_t end = p.nextRow + bandRows(cl_stampRowLength(cb) + 3 * static_cast<int64_t>(cb->resultWidth));
        if (end > rows || end < p.nextRow) end = rows;
        cl_stampRows(cb, p.nextRow, end);
        p.nextRow = end;
        if (end < rows) break;
        p.phase = CAPTURE_PHASE_NONE;
        cl_stampFinish(slot);
        break;
    }
    default: p.phase = CAPTURE_PHASE_NONE; break;
    }
}

// Slices while the phase lasts and the frame has time: always one.
void runSlices(GameInterface* gi, ScreenshotSlot* slot)
{
    do {
        captureSlice(gi, slot);
    } while (slot->capture && slot->capture->progress.phase != CAPTURE_PHASE_NONE && cl_workLeft(&g_work));
}

} // namespace

int cl_captureDDraw(CaptureBuffer* cb, int32_t width, int32_t height, int32_t xPercent,
                    int32_t yPercent, int32_t sampleRate, char* message, GameInterface*)
{
    const int started = startDDraw(cb, width, height, xPercent, yPercent, sampleRate, message);
    if (started != 1) return started;
    while (!convertSurfaceBand(cb)) {
    }
    return endDDraw(cb, message);
}

int cl_captureGL(CaptureBuffer* cb, GameInterface* gi, int32_t width, int32_t height,
                 int32_t xPercent, int32_t yPercent, int32_t sampleRate, char* message)
{
    if (!startGL(cb, gi, width, height, xPercent, yPercent, sampleRate, message)) return 0;
    while (!convertReadBackBand(cb)) {
    }
    cb->progress.phase = CAPTURE_PHASE_NONE;
    return 1;
}

void cl_captureScreen(GameInterface* gi, ScreenshotSlot* slot, uint32_t now)
{
    if (!gi || !slot) return;
    // A capture under way goes on where it stopped.
    if (slot->capture && slot->capture->progress.phase != CAPTURE_PHASE_NONE) {
        runSlices(gi, slot);
        return;
    }
    plat_srand(slot->readPending ? slot->readSeed : now);
    if (!g_screenshots.glyphsReady) {
        cl_prepareGlyphs();
        g_screenshots.glyphsReady = 1;
    }
    // Start-up's run wants the tables only: its picture is thrown away, and
    // the surface is made when a screenshot first needs it, not before.
    if (g_screenshots.preparing) return;
    slot->requestText[sizeof slot->requestText - 1] = 0;
    cl_trimInPlace(slot->requestText);
    cl_stampLine1(gi, slot);
    slot->captureTime = plat_calendarTime();

    char* line2 = slot->lines[1];
    char* line4 = slot->lines[3];
    char* line5 = slot->lines[4];
    int32_t width = CAPTURE_START_WIDTH, height = CAPTURE_START_HEIGHT;
    int32_t xPercent = 50, yPercent = 50, rate = 1;

    if (slot->requestText[0]) {
        const uint32_t combined = static_cast<uint32_t>(cl_parseDecimal(slot->requestText)) ^
                                  static_cast<uint32_t>(gi->keyNumbers[2]);
        if (!gv_shared::requestKeyAccepted(combined)) {
            slot->stage = STAGE_FINISHED;
            return;
        }
        char text[sizeof slot->requestText];
        cl_copyText(text, slot->requestText, sizeof text);
        TokenList tl;
        tl_split(&tl, text, 1);
        slot->requestNumber = cl_parseDecimal(tl_text(&tl, 1));

        QueryBuffer address, host;
        cl_queryText(gi, GV_QUERY_SERVER_ADDRESS, "", address);
        cl_queryText(gi, GV_QUERY_SERVER_INFO, "sv_hostname", host);
        cl_formatText(line2, STAMP_LINE_SIZE, "%06d %s %s", slot->requestNumber, address, host);

        if (tl.count > 2) {
            width = cl_parseDecimal(tl_text(&tl, 2));
            if (width < 10) width = 10;
        }
        if (tl.count > 3) {
            height = cl_parseDecimal(tl_text(&tl, 3));
            if (height < 10) height = 10;
        }
        if (tl.count > 4) xPercent = readPosition(tl_text(&tl, 4));
        if (tl.count > 5) yPercent = readPosition(tl_text(&tl, 5));
        if (tl.count > 6) rate = clampRate(cl_parseDecimal(tl_text(&tl, 6)));

        // Bounds what a server may ask of the player's machine.
        int64_t w = width, h = height;
        while (w * h / (static_cast<int64_t>(rate) * rate) > CAPTURE_MAX_SAMPLED) {
            w = w * 15 / 16;
            h = h * 15 / 16;
        }
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
    } else {
        const ScreenshotOptions& o = g_screenshots.options;
        width = o.width;
        height = o.height;
        xPercent = o.xPercent;
        yPercent = o.yPercent;
        rate = clampRate(o.sampleRate);
        PlatLocalTime t;
        plat_localTime(&t);
        cl_formatText(line2, STAMP_LINE_SIZE, "Player: %04u.%02u.%02u %02u:%02u:%02u",
                      static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                      static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                      static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    }

    rate = effectiveRate(rate);
    while (width % rate != 0) --width;
    while (height % rate != 0) --height;

    cl_stampLine3(gi, slot);
    cl_formatText(line4, STAMP_LINE_SIZE, "Attempted: w=%d X h=%d at (x=%d%%,y=%d%%)", width,
                  height, xPercent, yPercent);
    line5[0] = 0; // the outcome of this run only

    CaptureBuffer* cb = cl_newSlotCapture(slot);
    if (!cb) {
        // Dropped as the stamp drops a picture it has no memory for: the
        // player learns why the screenshot never came.
        cl_print(gi, "%s", "Memory Allocation Error (cl_captureScreen)");
        slot->stage = STAGE_FINISHED;
        return;
    }
    slot->methodCode = CAPTURE_NONE;

    cb->progress.width = width;
    cb->progress.height = height;
    cb->progress.xPercent = xPercent;
    cb->progress.yPercent = yPercent;
    cb->progress.rate = rate;
    cb->progress.pixelsStale = 1;

    const int captured = startDDraw(cb, width, height, xPercent, yPercent, rate, line4);
    if (captured == CAPTURE_READ_PENDING) {
        const uint32_t delay = slot->delay > 0 ? static_cast<uint32_t>(slot->delay) : 0u;
        if (cl_tickDiff(now, slot->startTick) < delay + CAPTURE_SURFACE_WAIT_MS) {
            if (!slot->readPending) slot->readSeed = now;
            slot->readPending = 1;
            return;
        }
        // A worker that never finishes is a DirectDraw that does not work.
        cl_copyText(line4, "Unable to Initialize DDraw", STAMP_LINE_SIZE);
    }
    slot->readPending = 0;
    if (captured == 1) {
        runSlices(gi, slot);
        return;
    }
    afterDDraw(gi, slot, 0);
    if (cb->progress.phase != CAPTURE_PHASE_NONE) runSlices(gi, slot);
}

// capture_buffer.cpp -- creation and release of a slot's capture buffer

#include <stdlib.h>
#include <string.h>

#include "screenshot/capture.h"
#include "screenshot/png_writer.h"
#include "platform/platform.h"

void cl_initCapture(CaptureBuffer* cb)
{
    if (!cb) return;
    memset(cb, 0, sizeof *cb);
    cb->topMargin = 10;
    cb->leftMargin = 10;
    cb->rightMargin = 10;
    cb->bottomMargin = 10;
    cb->sampleRate = 1;
}

// A capture stopped while it converted the surface as read hands the rows
// back, or no later read could begin.
static void stopCapture(CaptureBuffer* cb)
{
    if (cb->progress.holdsSurface) plat_releaseSurfaceRows();
    memset(&cb->progress, 0, sizeof cb->progress);
}

void cl_releaseCapture(CaptureBuffer* cb)
{
    if (!cb) return;
    stopCapture(cb);
    cl_endPngStage(cb);
    plat_free(cb->pixels);
    plat_free(cb->raw);
    cl_initCapture(cb);
}

void cl_releaseSlotCapture(ScreenshotSlot* slot)
{
    if (!slot || !slot->capture) return;
    cl_releaseCapture(slot->capture);
    plat_free(slot->capture);
    slot->capture = nullptr;
}

void cl_finishSlotCapture(ScreenshotSlot* slot)
{
    if (!slot || !slot->capture) return;
    if (g_screenshots.spare) {
        cl_releaseSlotCapture(slot);
        return;
    }
    stopCapture(slot->capture);
    cl_endPngStage(slot->capture);
    g_screenshots.spare = slot->capture;
    slot->capture = nullptr;
}

void cl_releaseSpareCapture()
{
    if (!g_screenshots.spare) return;
    cl_releaseCapture(g_screenshots.spare);
    plat_free(g_screenshots.spare);
    g_screenshots.spare = nullptr;
}

CaptureBuffer* cl_newSlotCapture(ScreenshotSlot* slot)
{
    if (!slot) return nullptr;
    // The buffers of the last finished screenshot serve the next one.
    if (!slot->capture && g_screenshots.spare) {
        slot->capture = g_screenshots.spare;
        g_screenshots.spare = nullptr;
    }
    if (CaptureBuffer* cb = slot->capture) {
        // Another attempt at the same screenshot, or the next screenshot: the
        // buffers are kept and grow only when a larger picture needs them.
        stopCapture(cb);
        cl_endPngStage(cb);
        uint8_t* pixels = cb->pixels;
        uint8_t* raw = cb->raw;
        const int32_t pixelsCapacity = cb->pixelsCapacity, rawCapacity = cb->rawCapacity;
        cl_initCapture(cb);
        cb->pixels = pixels;
        cb->pixelsCapacity = pixelsCapacity;
        cb->raw = raw;
        cb->rawCapacity = rawCapacity;
        return cb;
    }
    CaptureBuffer* cb = static_cast<CaptureBuffer*>(plat_alloc(sizeof(CaptureBuffer)));
    if (cb) cl_initCapture(cb);
    slot->capture = cb;
    return cb;
}

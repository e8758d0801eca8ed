// capture_buffer.cpp -- creation and release of a slot's capture buffer

#include <stdlib.h>
#include <string.h>

#include "screenshot/capture.h"
#include "screenshot/png_writer.h"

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

void cl_releaseCapture(CaptureBuffer* cb)
{
    if (!cb) return;
    cl_endPngStage(cb);
    free(cb->pixels);
    free(cb->raw);
    cl_initCapture(cb);
}

void cl_releaseSlotCapture(ScreenshotSlot* slot)
{
    if (!slot || !slot->capture) return;
    cl_releaseCapture(slot->capture);
    free(slot->capture);
    slot->capture = nullptr;
}

CaptureBuffer* cl_newSlotCapture(ScreenshotSlot* slot)
{
    if (!slot) return nullptr;
    cl_releaseSlotCapture(slot);
    CaptureBuffer* cb = static_cast<CaptureBuffer*>(malloc(sizeof(CaptureBuffer)));
    if (cb) cl_initCapture(cb);
    slot->capture = cb;
    return cb;
}

// capture.h -- the first stage of a screenshot: grabbing the game's screen
//
// cl_captureScreen works out the rectangle and sample rate of a request,
// reads the screen through DirectDraw or, when that yields nothing usable,
// through the game's read-back procedure, fills stamp lines 2, 4 and 5 and
// hands the slot to the stamp.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"
#include "screenshot/screenshot.h"

enum {
    CAPTURE_START_WIDTH = 640,
    CAPTURE_START_HEIGHT = 480,
    CAPTURE_MAX_SAMPLED = 82000,   // sampled pixels a server request may ask for
    CAPTURE_RETRIES = 4,           // runs before a failed capture goes on black
    CAPTURE_FAILED_DDRAW = 999,    // failure count once DirectDraw itself failed
    CAPTURE_SURFACE_WAIT_MS = 5000, // a slot waits this long for a surface read
    CAPTURE_READ_PENDING = -1,
    // Bytes one slice of the conversion or the stamp reads and writes: a
    // few tens of microseconds, well under a frame's work budget on a slow
    // machine, and few enough slices that their overhead does not count.
    CAPTURE_SLICE_BYTES = 128 * 1024
};

// What a capture that runs over several ticks does next.
enum {
    CAPTURE_PHASE_NONE = 0,   // nothing under way: the next run starts an attempt
    CAPTURE_PHASE_SURFACE,    // converting the surface as read
    CAPTURE_PHASE_READ_BACK,  // converting the game's read-back
    CAPTURE_PHASE_STAMP       // painting the stamped picture
};

// cl_releaseCapture frees a buffer's storage and leaves it empty;
// cl_releaseSlotCapture frees the slot's buffer record as well (none
// afterwards). cl_newSlotCapture gives the slot a buffer set to its start
// values: the one it has, with its storage kept for the next attempt, or a
// new one (none when out of memory).
void cl_releaseSlotCapture(ScreenshotSlot* slot);
CaptureBuffer* cl_newSlotCapture(ScreenshotSlot* slot);
// A slot that finished hands its buffer on as the spare that the next
// screenshot takes (released instead when a spare is kept already), so a
// player's screenshots after the first ask the heap for nothing new.
// cl_releaseSpareCapture frees the spare.
void cl_finishSlotCapture(ScreenshotSlot* slot);
void cl_releaseSpareCapture();

// One run of the capture stage for a slot at stage 1; now is the tick count.
// Afterwards the stage is unchanged (run again later), 2 (picture ready) or
// STAGE_FINISHED (dropped). While the surface read is under way (for at most
// CAPTURE_SURFACE_WAIT_MS from the slot's start) a run only waits for it: it
// counts no attempt. Once the rows are there, each run converts and then
// stamps the picture in bands, one band and then more while the frame's work
// budget (g_work) has time left; the stage stays 1 until the last band.
void cl_captureScreen(GameInterface* gi, ScreenshotSlot* slot, uint32_t now);

// The two capture methods: 1 on success, 0 on failure with the reason in
// message (when given; STAMP_LINE_SIZE bytes). Positions are in percent.
// cl_captureDDraw gives CAPTURE_READ_PENDING while the surface read is under
// way; it is called again with the same request later. Both convert the
// whole picture in one call.
int cl_captureDDraw(CaptureBuffer* cb, int32_t width, int32_t height, int32_t xPercent,
                    int32_t yPercent, int32_t sampleRate, char* message, GameInterface* gi);
int cl_captureGL(CaptureBuffer* cb, GameInterface* gi, int32_t width, int32_t height,
                 int32_t xPercent, int32_t yPercent, int32_t sampleRate, char* message);

// upload.h -- stages 3 and 4 of a screenshot: upload, signature, saving, log
//
// A server's screenshot is announced, sent in pieces through the packet
// channel and signed for the player's remote screenshot log; every
// screenshot is then logged in gvsslog.htm and saved when saving is allowed.
// The player's own screenshots skip the upload and are always saved.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"
#include "screenshot/screenshot.h"

// Stage 3: one step of the upload; the stage becomes 4 once it is finished
// (at once for the player's own screenshot). 1 when the stage moved on.
int cl_uploadScreenshot(GameInterface* gi, ScreenshotSlot* slot, uint32_t now);
// Sends the 'G' announcement, giving the upload its letter first if it has none.
void cl_sendUploadHeader(GameInterface* gi, UploadRecord* upload);
// Sends the next 'H' piece if one is left: 1 when the upload is finished
// (every piece out and the restart window over), 0 while it is not.
int cl_sendUploadPiece(GameInterface* gi, UploadRecord* upload, uint32_t now);
// What the save stage does next. Every step but the writing is one file
// operation, a call's first slice and its only one: each costs a good part
// of a frame's budget under Wine, two in one frame would exceed it.
enum {
    SAVE_LOG = 0,   // the names, the counter and the log line
    SAVE_PAGE,      // the page, handed to a worker (its commit to the disk takes milliseconds)
    SAVE_OPEN,      // the picture's temporary file
    SAVE_WRITE,     // pieces of the picture while the frame's budget lasts
    SAVE_CLOSE,     // the temporary file closed
    SAVE_NAME,      // once the page is written: the picture's move to its name, handed to the worker
    SAVE_NAMED,     // once moved: the picture reported saved, or not
    SAVE_OVER       // the picture could not be created: over once the page is written
};

// Stage 4: the log line, the page and the saved picture, a step at a time
// as above. The picture is written into a temporary file that takes the
// picture's name once it is whole; the stage becomes 99 after that, or
// after a failure is reported, and never before the page is on the disk.
void cl_saveScreenshot(GameInterface* gi, ScreenshotSlot* slot);
// A save left midway: its temporary file is closed and removed.
void cl_dropPartialSave(CaptureBuffer* cb);

// The signature line of the slot's upload (log user and password as set) in
// line, and the datagram made from it in datagram (capacity bytes at least
// the line's length + 1). Returns the datagram's length, 0 when it does not fit.
int cl_buildSignature(GameInterface* gi, const ScreenshotSlot* slot, char* line, int lineCapacity,
                      uint8_t* datagram, int capacity);

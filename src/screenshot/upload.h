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
// Stage 4: the log line, the page and the saved picture. The picture is
// written in pieces, the first call's and more while the frame's work
// budget lasts, into a temporary file that takes the picture's name once it
// is whole; the stage becomes 99 after the last piece.
void cl_saveScreenshot(GameInterface* gi, ScreenshotSlot* slot);
// A save left midway: its temporary file is closed and removed.
void cl_dropPartialSave(CaptureBuffer* cb);

// The signature line of the slot's upload (log user and password as set) in
// line, and the datagram made from it in datagram (capacity bytes at least
// the line's length + 1). Returns the datagram's length, 0 when it does not fit.
int cl_buildSignature(GameInterface* gi, const ScreenshotSlot* slot, char* line, int lineCapacity,
                      uint8_t* datagram, int capacity);

// stamp.h -- the stamped picture: the sampled screen block in a grey frame
// above a black band with the five stamp lines
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"
#include "screenshot/screenshot.h"

enum {
    STAMP_TEXT_COLUMN = 15,  // pixel column of every stamp line
    STAMP_FIRST_BAND = 21,   // rows from the end of the picture block to line 1
    STAMP_LINE_PITCH = 13,   // rows from one line's band to the next
    STAMP_CHAR_PITCH = 8,    // pixels from one character to the next
    STAMP_GREY = 127
};

// Line 1: who took the picture, of which game and map. The method code takes
// the place of the blank between the parentheses when the stamp is composed.
void cl_stampLine1(GameInterface* gi, ScreenshotSlot* slot);
// Line 3: the server's guid (or the game's identity text), then the player's name.
void cl_stampLine3(GameInterface* gi, ScreenshotSlot* slot);

// Composes the stamped picture into the capture buffer's raw buffer from the
// sampled block and the five lines; the stage advances by one, or becomes
// STAGE_FINISHED when the picture cannot be allocated.
void cl_stampScreenshot(GameInterface* gi, ScreenshotSlot* slot);
// The same composition in pieces, so that a large picture is painted over
// several frames. cl_stampBegin lays the picture out and makes room for it
// (0 when the screenshot was dropped); cl_stampRows paints rows rowBegin to
// rowEnd - 1 of cl_stampRowCount, each of cl_stampRowLength bytes, every
// byte once; cl_stampFinish draws the lines and advances the stage.
int cl_stampBegin(GameInterface* gi, ScreenshotSlot* slot);
int32_t cl_stampRowCount(const CaptureBuffer* cb);
int64_t cl_stampRowLength(const CaptureBuffer* cb);
void cl_stampRows(CaptureBuffer* cb, int32_t rowBegin, int32_t rowEnd);
void cl_stampFinish(ScreenshotSlot* slot);

// Draws text into the band of rows whose top row (its filter byte) is at row,
// each row rowLength bytes, from pixel column x; a character whose cell would
// not fit into the row ends the text.
void cl_drawText(uint8_t* row, int32_t rowLength, int x, const char* text);
// Draws one opaque glyph cell; codes outside 32..126 show as their two
// hexadecimal digits, the high one above the low one.
void cl_drawGlyph(uint8_t* row, int32_t rowLength, int x, int code);

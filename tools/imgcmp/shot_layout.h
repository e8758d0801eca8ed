// shot_layout.h -- where a screenshot's picture came from and where it lies
//
// Two halves of the module's screenshot rules, read from the outside:
//   the capture (screenshot/capture.cpp): which rectangle of the screen a
//   request reads and which pixel of every rate x rate block it keeps, for
//   both capture methods;
//   the stamp (screenshot/stamp.cpp): where the sampled picture sits in the
//   stamped image, and the five text lines below it, read back cell by cell
//   with the module's own glyph tables.
// And what the glue's read-back test (gvglue_readback_test) reads: a
// rectangle of the game's window, without the module's sampling or stamp.
// The capture rules live inside cl_captureScreen and the two capture
// methods, tied to the platform layer, so they are restated here; the unit
// tests hold them against the module's own screenshots. Numbers are read
// with the module's cl_parseDecimal, constants come from its headers.
#pragma once

#include <stdint.h>

#include <string>

#include "image_read.h"

namespace gvimgcmp {

// --- the capture -------------------------------------------------------------------

// A request as the module gets it: a server's, whose five numbers follow the
// request number, or the player's own with the five numbers of
// gv_SsOptions. Each is the text the module reads it from.
struct Request {
    bool server = false;
    std::string width, height, xPos, yPos, rate;
};

// The player's options until gv_SsOptions changes them (frame/main_state.cpp).
Request playerDefaults();

// What the capture stage asks of the screen: size, position in percent,
// the effective sample rate (1, 2 or 4).
struct Asked {
    int32_t width = 0, height = 0, xPercent = 0, yPercent = 0, rate = 1;
};

// The capture stage's rules for the request. false with `why` for a
// position the module draws at random (it cannot be known afterwards) or a
// size the module refuses.
bool askedOf(const Request& request, Asked* out, std::string* why);

enum Method { kMethodNone, kMethodDirectDraw, kMethodReadBack };
const char* methodName(Method method);

// A rectangle on the dump, in its pixels.
struct Rect {
    int32_t left = 0, top = 0, width = 0, height = 0;
};

// What the module reads as its screen, placed on the dump. The read-back
// reads the game's picture: the client area. DirectDraw reads the screen
// from the window's rectangle (GetWindowPlacement: the outer rectangle,
// frame included), whose right and bottom edges it counts as part of it,
// so its screen is a pixel wider and higher than that rectangle.
//   clientArea: where the client area lies on the dump;
//   frame: the window's rectangle relative to the client area's corner, as
//   Windows gives it (right and bottom past the last pixel). A window
//   without a frame has 0, 0, width, height.
struct Frame {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
Rect moduleScreen(Method method, const Rect& clientArea, const Frame& frame);

// Pixel (c, r) of the sampled picture is the dump's pixel (firstX + c *
// rate, firstY + r * rate), for c < columns and r < rows. read is the
// rectangle the capture read, on the dump.
struct Sampling {
    int32_t firstX = 0, firstY = 0, rate = 1, columns = 0, rows = 0;
    Rect read;
};

// The capture of `asked` on `screen` by the method. false with `why` when
// the capture holds no sampled pixel (the module stamps a black one).
bool samplingOf(const Asked& asked, Method method, const Rect& screen, Sampling* out, std::string* why);

// --- the stamp ---------------------------------------------------------------------

// Rows of the stamped image besides the picture: the top margin and the
// band of the stamp lines.
uint32_t stampExtraRows();
// The picture's rows in a stamped image of that height; false for an image
// too low to be one.
bool pictureRows(const Image& shot, uint32_t* rows, std::string* why);
// Stamp line k (0 to 4) of an image whose picture has `rows` rows. Codes
// the stamp draws as two hexadecimal digits come back as their byte; a cell
// that is no glyph at all ends the line. Trailing blanks are dropped.
std::string stampLine(const Image& shot, uint32_t rows, int k);
// The method code line 1 carries between its parentheses, and whether there
// was one.
bool methodOf(const std::string& line1, Method* out, int* code);

// Where the picture of columns x rows lies in the stamped image: the side
// margins are alike, the top one is the module's start margin.
struct Area {
    uint32_t left = 0, top = 0, columns = 0, rows = 0;
};
bool pictureArea(const Image& shot, uint32_t columns, uint32_t rows, Area* out, std::string* why);

// --- the glue's read-back test ------------------------------------------------------

// A rectangle as the game's read-back takes it: x and y of its bottom left
// corner from the window's bottom left, as glReadPixels counts them.
struct ReadBackRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The test's picture of `asked` from the game's window at `window` on the
// dump holds the rows top first, black where they lie outside the window.
// inside: the part of the picture that shows the window; the sampling
// takes the dump's pixels under it, at rate 1. false with `why` when the
// rectangle misses the window.
bool readBackTestPlacement(const Rect& window, const ReadBackRect& asked, Area* inside, Sampling* out,
                           std::string* why);

} // namespace gvimgcmp

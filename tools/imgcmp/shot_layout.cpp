// shot_layout.cpp -- the capture's rectangle and sampling, the stamp's layout
//
// The capture rules as screenshot/capture.cpp applies them:
//   cl_captureScreen: a server's size is at least 10 x 10 and shrinks by
//   15/16 on both sides while it would sample more than CAPTURE_MAX_SAMPLED
//   pixels at the rate asked (before that rate is made effective: 3 bounds
//   as 3 and samples as 1); a position outside 0..100 is drawn at random;
//   the size is then cut to multiples of the effective rate. The player's
//   options go in as they are.
//   cl_captureDDraw (placeRectangle): the size, kept in 16 bits, is clamped
//   to the screen; the offsets are (screen - size) * percent / 100 from the
//   top left; every rate-th row and column from the first.
//   cl_captureGL: the same clamp and offsets, but the read-back counts rows
//   from the bottom edge, and cl_convertReadBack keeps every rate-th row
//   from the bottom one up, so the rows kept end at the rectangle's bottom.

#include "shot_layout.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/text.h"
#include "screenshot/capture.h"
#include "screenshot/fonts.h"
#include "screenshot/screenshot.h"
#include "screenshot/stamp.h"

namespace gvimgcmp {

namespace {

const int32_t kMinServerSide = 10;

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

int32_t decimal(const std::string& text)
{
    return cl_parseDecimal(text.c_str());
}

int32_t clampRate(int32_t rate)
{
    return rate < 1 ? 1 : rate > 4 ? 4 : rate;
}

int32_t effectiveRate(int32_t rate)
{
    return rate == 1 || rate == 2 || rate == 4 ? rate : 1;
}

int32_t toU16(int64_t v)
{
    return static_cast<int32_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

// A position the module keeps, or false for one it would draw at random.
bool position(const std::string& text, bool server, const char* axis, int32_t* out, std::string* why)
{
    const long v = server ? strtol(text.c_str(), nullptr, 10) : decimal(text);
    if (v < 0 || v > 100)
        return fail(why, std::string("the ") + axis + " position " + text +
                             " is outside 0..100: the module draws one at random, which cannot be known afterwards");
    *out = static_cast<int32_t>(v);
    return true;
}

// A server may ask for no more than CAPTURE_MAX_SAMPLED sampled pixels.
void shrinkServerSize(int32_t rate, int32_t* width, int32_t* height)
{
    int64_t w = *width, h = *height;
    while (w * h / (static_cast<int64_t>(rate) * rate) > CAPTURE_MAX_SAMPLED) {
        w = w * 15 / 16;
        h = h * 15 / 16;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
}

// The start margins of every capture buffer.
CaptureBuffer startMargins()
{
    CaptureBuffer cb;
    cl_initCapture(&cb);
    return cb;
}

bool sameCells(const uint8_t* a, const uint8_t* b, int count)
{
    return memcmp(a, b, static_cast<size_t>(count)) == 0;
}

// The code a glyph cell shows, or -1 when it is no cell the stamp draws.
int cellCode(const uint8_t* ink)
{
    for (int code = FIRST_GLYPH_CODE; code <= LAST_GLYPH_CODE; ++code)
        if (sameCells(ink, cl_textGlyph(code), TEXT_GLYPH_BYTES)) return code;
    // Other codes: the high digit in rows 0..4, a row left black, the low one.
    const uint8_t* middle = ink + DIGIT_GLYPH_BYTES;
    for (int i = 0; i < GLYPH_WIDTH; ++i)
        if (middle[i] != 0) return -1;
    int high = -1, low = -1;
    for (int d = 0; d < DIGIT_GLYPHS; ++d) {
        if (sameCells(ink, cl_digitGlyph(d), DIGIT_GLYPH_BYTES)) high = d;
        if (sameCells(middle + GLYPH_WIDTH, cl_digitGlyph(d), DIGIT_GLYPH_BYTES)) low = d;
    }
    const int code = high < 0 || low < 0 ? -1 : high * 16 + low;
    return code >= FIRST_GLYPH_CODE && code <= LAST_GLYPH_CODE ? -1 : code;
}

// The ink of the cell at (x, y): grey levels, or false where a pixel is not grey.
bool readCell(const Image& shot, uint32_t x, uint32_t y, uint8_t ink[TEXT_GLYPH_BYTES])
{
    for (int i = 0; i < TEXT_GLYPH_BYTES; ++i) {
        const uint8_t* p = shot.pixel(x + i % GLYPH_WIDTH, y + i / GLYPH_WIDTH);
        if (p[0] != p[1] || p[1] != p[2]) return false;
        ink[i] = p[0];
    }
    return true;
}

} // namespace

Request playerDefaults()
{
    Request r;
    r.width = "640";
    r.height = "480";
    r.xPos = "50";
    r.yPos = "50";
    r.rate = "1";
    return r;
}

bool askedOf(const Request& request, Asked* out, std::string* why)
{
    Asked a;
    a.width = decimal(request.width);
    a.height = decimal(request.height);
    if (request.server) {
        if (a.width < kMinServerSide) a.width = kMinServerSide;
        if (a.height < kMinServerSide) a.height = kMinServerSide;
    }
    if (!position(request.xPos, request.server, "horizontal", &a.xPercent, why)) return false;
    if (!position(request.yPos, request.server, "vertical", &a.yPercent, why)) return false;
    a.rate = clampRate(decimal(request.rate));
    if (request.server) shrinkServerSize(a.rate, &a.width, &a.height);
    a.rate = effectiveRate(a.rate);
    while (a.width % a.rate != 0) --a.width;
    while (a.height % a.rate != 0) --a.height;
    if (a.width < 1 || a.height < 1)
        return fail(why, "a size of " + std::to_string(a.width) + " x " + std::to_string(a.height) +
                             ", which the module refuses to capture");
    *out = a;
    return true;
}

const char* methodName(Method method)
{
    switch (method) {
    case kMethodDirectDraw: return "DirectDraw";
    case kMethodReadBack: return "the game's read-back";
    default: return "no method";
    }
}

Rect moduleScreen(Method method, const Rect& clientArea, const Frame& frame)
{
    if (method != kMethodDirectDraw) return clientArea;
    Rect s;
    s.left = clientArea.left + frame.left;
    s.top = clientArea.top + frame.top;
    s.width = toU16(int64_t(frame.right) - frame.left + 1);
    s.height = toU16(int64_t(frame.bottom) - frame.top + 1);
    return s;
}

bool samplingOf(const Asked& asked, Method method, const Rect& screen, Sampling* out, std::string* why)
{
    const int32_t rate = asked.rate;
    const int32_t w = toU16(asked.width), h = toU16(asked.height);
    const int32_t width = w < screen.width ? w : screen.width;
    const int32_t height = h < screen.height ? h : screen.height;
    const int32_t xOffset = static_cast<int32_t>(int64_t(screen.width - width) * asked.xPercent / 100);
    const int32_t yOffset = static_cast<int32_t>(int64_t(screen.height - height) * asked.yPercent / 100);

    Sampling s;
    s.rate = rate;
    s.columns = width / rate;
    s.rows = height / rate;
    s.read.left = screen.left + xOffset;
    s.read.width = width;
    s.read.height = height;
    if (s.columns < 1 || s.rows < 1)
        return fail(why, "a capture of " + std::to_string(width) + " x " + std::to_string(height) + " at sample rate " +
                             std::to_string(rate) + " holds no sampled pixel");
    s.firstX = s.read.left;
    if (method == kMethodReadBack) {
        // The offset counts from the bottom edge, and so do the rows kept.
        s.read.top = screen.top + screen.height - height - yOffset;
        s.firstY = s.read.top + height - 1 - (s.rows - 1) * rate;
    } else {
        s.read.top = screen.top + yOffset;
        s.firstY = s.read.top;
    }
    *out = s;
    return true;
}

uint32_t stampExtraRows()
{
    const CaptureBuffer cb = startMargins();
    return uint32_t(cb.topMargin) + cb.bottomMargin + STAMP_LINES * STAMP_LINE_PITCH + STAMP_FIRST_BAND;
}

bool pictureRows(const Image& shot, uint32_t* rows, std::string* why)
{
    const CaptureBuffer cb = startMargins();
    const uint32_t extra = stampExtraRows();
    if (shot.height <= extra || shot.width <= uint32_t(cb.leftMargin) + cb.rightMargin)
        return fail(why, "an image of " + std::to_string(shot.width) + " x " + std::to_string(shot.height) +
                             " is too small to be a stamped screenshot");
    *rows = shot.height - extra;
    return true;
}

std::string stampLine(const Image& shot, uint32_t rows, int k)
{
    cl_prepareGlyphs();
    const uint32_t band = startMargins().topMargin + rows + STAMP_FIRST_BAND + uint32_t(STAMP_LINE_PITCH) * k;
    std::string line;
    if (band + GLYPH_HEIGHT > shot.height) return line;
    for (uint32_t x = STAMP_TEXT_COLUMN; x + GLYPH_WIDTH < shot.width; x += STAMP_CHAR_PITCH) {
        uint8_t ink[TEXT_GLYPH_BYTES];
        const int code = readCell(shot, x, band, ink) ? cellCode(ink) : -1;
        if (code < 0) break;
        line += static_cast<char>(code);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool methodOf(const std::string& line1, Method* out, int* code)
{
    for (size_t i = 0; i + 2 < line1.size(); ++i) {
        if (line1[i] != '(' || line1[i + 2] != ')') continue;
        *code = static_cast<uint8_t>(line1[i + 1]);
        switch (*code) {
        case CAPTURE_NONE: *out = kMethodNone; return true;
        case CAPTURE_DDRAW: *out = kMethodDirectDraw; return true;
        case CAPTURE_GL: *out = kMethodReadBack; return true;
        default: return false;
        }
    }
    return false;
}

bool pictureArea(const Image& shot, uint32_t columns, uint32_t rows, Area* out, std::string* why)
{
    const CaptureBuffer cb = startMargins();
    const uint32_t sides = uint32_t(cb.leftMargin) + cb.rightMargin;
    // The stamp widens both side margins alike when a line needs the room.
    const bool fits = shot.height == rows + stampExtraRows() && shot.width >= columns + sides &&
                      (shot.width - columns - sides) % 2 == 0;
    if (!fits)
        return fail(why, "a stamped image of " + std::to_string(shot.width) + " x " + std::to_string(shot.height) +
                             " cannot hold a picture of " + std::to_string(columns) + " x " + std::to_string(rows) +
                             " between equal margins");
    out->left = (shot.width - columns) / 2;
    out->top = cb.topMargin;
    out->columns = columns;
    out->rows = rows;
    return true;
}

bool readBackTestPlacement(const Rect& window, const ReadBackRect& asked, Area* inside, Sampling* out,
                           std::string* why)
{
    // The picture's top row is this row of the window, counted from its top.
    const int64_t top = int64_t(window.height) - asked.y - asked.height;
    const int64_t firstRow = top < 0 ? -top : 0, endRow = std::min<int64_t>(asked.height, window.height - top);
    const int64_t firstColumn = asked.x < 0 ? -int64_t(asked.x) : 0;
    const int64_t endColumn = std::min<int64_t>(asked.width, int64_t(window.width) - asked.x);
    if (firstRow >= endRow || firstColumn >= endColumn)
        return fail(why, "the rectangle " + std::to_string(asked.width) + " x " + std::to_string(asked.height) + " at " +
                             std::to_string(asked.x) + "," + std::to_string(asked.y) + " misses the " +
                             std::to_string(window.width) + " x " + std::to_string(window.height) + " window");
    inside->left = uint32_t(firstColumn);
    inside->top = uint32_t(firstRow);
    inside->columns = uint32_t(endColumn - firstColumn);
    inside->rows = uint32_t(endRow - firstRow);
    Sampling s;
    s.firstX = static_cast<int32_t>(window.left + asked.x + firstColumn);
    s.firstY = static_cast<int32_t>(window.top + top + firstRow);
    s.columns = int32_t(inside->columns);
    s.rows = int32_t(inside->rows);
    s.read = Rect{s.firstX, s.firstY, s.columns, s.rows};
    *out = s;
    return true;
}

} // namespace gvimgcmp

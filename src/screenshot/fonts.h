// fonts.h -- the stamp's bitmap fonts
//
// A 7 x 11 text font for the printable characters 32..126 and a 7 x 5 font of
// the sixteen hexadecimal digits, which the stamp uses for any other code.
// The module keeps both as text; cl_prepareGlyphs turns them into pixel
// bytes (0 background, 255 ink) once per process, before the first stamp.
#pragma once

#include <stdint.h>

enum {
    GLYPH_WIDTH = 7,
    GLYPH_HEIGHT = 11,
    DIGIT_HEIGHT = 5,
    FIRST_GLYPH_CODE = 32,
    LAST_GLYPH_CODE = 126,
    TEXT_GLYPHS = LAST_GLYPH_CODE - FIRST_GLYPH_CODE + 1,
    DIGIT_GLYPHS = 16,
    TEXT_GLYPH_BYTES = GLYPH_WIDTH * GLYPH_HEIGHT,
    DIGIT_GLYPH_BYTES = GLYPH_WIDTH * DIGIT_HEIGHT,
    GLYPH_INK = 255
};

// Converts the glyph texts to pixel bytes unless that was done already.
void cl_prepareGlyphs();
// Pixel bytes of the glyph of a code from 32 to 126, row by row; none for
// other codes. Valid once the glyphs are prepared.
const uint8_t* cl_textGlyph(int code);
// Pixel bytes of the digit glyph of value 0..15, row by row; none otherwise.
const uint8_t* cl_digitGlyph(int value);

// textured_picture.h -- the texels of gvhost's textured picture
//
// Made apart from the window so that a benchmark of the module's stages can
// feed them the very picture the timed sessions show, without a window.
#pragma once

#include <stdint.h>

// Writes the texture of a w x h client area for seed into texels (w * h * 3
// bytes, red, green, blue, top row first): a colour gradient, a checker of
// 32-pixel cells, and noise of nine levels in every channel over squares of
// 2 x 2 pixels. 0 without memory for its scratch row (texels untouched).
int host_makeTexturedTexels(uint8_t* texels, int w, int h, uint32_t seed);

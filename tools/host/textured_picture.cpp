// textured_picture.cpp -- the texels of gvhost's textured picture (see
// window_gl.cpp for how it is drawn and why it looks as it does)

#include "textured_picture.h"

#include <stdlib.h>

namespace {

enum {
    TEX_CHECKER_CELL = 32,
    TEX_CHECKER_STEP = 28, // added to one kind of cell, taken from the other
    TEX_NOISE_LEVELS = 9,  // -4 to +4 in every channel
    TEX_NOISE_CELL = 2     // one draw of noise for a square of 2 x 2 texels
};

// The 32-bit Windows C runtime's generator: the noise of a seed is the same
// in every build and on every machine.
uint32_t nextNoise(uint32_t* state)
{
    *state = *state * 214013u + 2531011u;
    return (*state >> 16) & 0x7FFF;
}

uint8_t clampByte(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

int host_makeTexturedTexels(uint8_t* texels, int w, int h, uint32_t seed)
{
    uint32_t state = seed;
    // The noise of a row of noise squares, drawn on its first row and kept
    // for the next.
    int8_t* noise = (int8_t*)malloc((size_t)(w / TEX_NOISE_CELL + 1) * 3);
    if (!noise) return 0;
    uint8_t* t = texels;
    for (int y = 0; y < h; ++y) {
        if (y % TEX_NOISE_CELL == 0)
            for (int i = 0; i < (w / TEX_NOISE_CELL + 1) * 3; ++i)
                noise[i] = (int8_t)((int)(nextNoise(&state) % TEX_NOISE_LEVELS) - TEX_NOISE_LEVELS / 2);
        for (int x = 0; x < w; ++x) {
            int checker = ((x / TEX_CHECKER_CELL + y / TEX_CHECKER_CELL) & 1) ? TEX_CHECKER_STEP
                                                                                : -TEX_CHECKER_STEP;
            int base[3] = {40 + x * 170 / w, 40 + y * 170 / h, 210 - (x + y) * 170 / (w + h)};
            const int8_t* n = noise + (x / TEX_NOISE_CELL) * 3;
            for (int c = 0; c < 3; ++c) *t++ = clampByte(base[c] + checker + n[c]);
        }
    }
    free(noise);
    return 1;
}

// picture_compare.h -- the screenshot's picture against the sampled dump
#pragma once

#include <stdint.h>

#include <string>

#include "image_read.h"
#include "shot_layout.h"

namespace gvimgcmp {

// Which of the picture's pixels is held against the dump's pixel that the
// sampling took for (c, r) of the area: its own, or the one a read that went
// wrong would have put there (the next row's or column's, or the area's
// upside down). The wrong ones are the controls: a comparison that cannot
// tell them from the right one says nothing about the read.
enum Pick { kPickAsRead, kPickNextRow, kPickNextColumn, kPickUpsideDown };

// Per channel (red, green, blue): the mean and the largest absolute
// difference, and the differences themselves as a picture of the area's
// size (0 where the pick had no pixel). pixels: how many were compared;
// over: how many of them differ by more than the tolerance in a channel.
struct Difference {
    double mean[3] = {0, 0, 0};
    int worst[3] = {0, 0, 0};
    uint64_t pixels = 0, over = 0;
    Image diff;
};

// The pixels of the shot's area, as `pick` takes them, against the dump's
// pixels that the sampling took. false with `why` when the sampling reaches
// outside the dump or does not have the area's size.
bool comparePicture(const Image& shot, const Area& area, const Image& dump, const Sampling& sampling, Pick pick,
                    int tolerance, Difference* out, std::string* why);

// The picture's pixels outside `inside`, and how many of them are not black.
void outsideArea(const Image& picture, const Area& inside, uint64_t* outside, uint64_t* lit);

// A binary PPM (P6) of the picture; no file is left behind when writing fails.
bool writePpm(const std::string& path, const Image& picture);

} // namespace gvimgcmp

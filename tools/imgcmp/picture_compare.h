// picture_compare.h -- the screenshot's picture against the sampled dump
#pragma once

#include <stdint.h>

#include <string>

#include "image_read.h"
#include "shot_layout.h"

namespace gvimgcmp {

// Per channel (red, green, blue): the mean and the largest absolute
// difference, and the differences themselves as a picture of the area's size.
struct Difference {
    double mean[3] = {0, 0, 0};
    int worst[3] = {0, 0, 0};
    Image diff;
};

// Pixel (c, r) of the shot's area against the dump's pixel that the
// sampling took for it. false with `why` when the sampling reaches outside
// the dump or does not have the area's size.
bool comparePicture(const Image& shot, const Area& area, const Image& dump, const Sampling& sampling,
                    Difference* out, std::string* why);

// A binary PPM (P6) of the picture; no file is left behind when writing fails.
bool writePpm(const std::string& path, const Image& picture);

} // namespace gvimgcmp

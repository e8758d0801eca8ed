// image_read.h -- the pictures gvimgcmp holds against each other
//
// The game's read-back test picture (a binary PPM of 8-bit samples), the
// module's screenshot PNG (8-bit RGB, as png_writer.cpp writes it, but
// read as any encoder may write that kind: every filter type, any number of
// IDAT chunks) and an X window dump as xwd writes it on a 24-bit TrueColor
// screen. Each reader checks every length against the file before it
// touches a byte and refuses whatever it does not read in full, with a
// reason that says where the file went wrong.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gvimgcmp {

typedef std::vector<uint8_t> Bytes;

// Decoded pictures are red, green, blue bytes, top row first.
struct Image {
    uint32_t width = 0, height = 0;
    Bytes rgb;

    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Largest picture either reader takes: far above what the module sends
// (its stamped picture stays below 2 GB only by its own bound) or a screen
// dump holds, and small enough that a hostile header cannot make the tool
// ask for gigabytes.
enum : uint64_t { kMaxPixels = uint64_t(1) << 25 };

// false with `why` for anything but a complete, intact 8-bit RGB PNG
// without interlace.
bool readPng(const Bytes& file, Image* out, std::string* why);

// false with `why` for anything but a complete ZPixmap dump of depth 24 at
// 32 bits per pixel of a TrueColor visual, with contiguous colour masks.
bool readXwd(const Bytes& file, Image* out, std::string* why);

// false with `why` for anything but one complete binary PPM (P6) of 8-bit
// samples (largest sample 255), nothing after its pixels.
bool readPpm(const Bytes& file, Image* out, std::string* why);

} // namespace gvimgcmp

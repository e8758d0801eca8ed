// xwd_read.cpp -- an X window dump back to RGB pixels
//
// The file is the XWDFileHeader (25 words, most significant byte first
// whatever the machine), the window's name up to header_size, ncolors
// colormap entries of 12 bytes, then the ZPixmap rows, bytes_per_line
// apart. A pixel carries its colour in the bits of the three masks; the
// byte order of the pixel is the header's, not the machine's. For a
// TrueColor visual those bits are the colour; for DirectColor each
// channel's bits index the colormap. The second is what xwd writes when
// the screen shows windows of several visuals (as with Wine's windows on
// Xvfb): a DirectColor dump with an identity colormap, at 24 bits per pixel
// in rows as long as 32 would need. The file must end where the rows end:
// a dump longer than its header says is one whose header the reader would
// misread.

#include <string.h>

#include "image_read.h"

namespace gvimgcmp {

namespace {

// Word indexes of XWDFileHeader.
enum {
    kHeaderSize, kFileVersion, kPixmapFormat, kPixmapDepth, kPixmapWidth, kPixmapHeight, kXOffset,
    kByteOrder, kBitmapUnit, kBitmapBitOrder, kBitmapPad, kBitsPerPixel, kBytesPerLine, kVisualClass,
    kRedMask, kGreenMask, kBlueMask, kBitsPerRgb, kColormapEntries, kColourCount, kHeaderWords = 25
};

const uint32_t kHeaderBytes = 4 * kHeaderWords;
const uint32_t kColourEntryBytes = 12;
const uint32_t kFileVersion7 = 7;
const uint32_t kZPixmap = 2;
const uint32_t kTrueColor = 4, kDirectColor = 5;
const uint32_t kLsbFirst = 0, kMsbFirst = 1;
// No screen is this wide or high; a larger figure is a damaged header.
const uint32_t kMaxSide = 32768;

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Where a mask's bits lie, and the level (0..255) of each value they can
// hold. false unless the bits are one run of 1 to 16.
struct Channel {
    uint32_t shift = 0, max = 0;
    std::vector<int> level; // -1: no colormap entry for the value
};

bool channelOf(uint32_t mask, Channel* c)
{
    if (mask == 0) return false;
    uint32_t shift = 0;
    while (!(mask >> shift & 1)) ++shift;
    const uint32_t run = mask >> shift;
    if ((run & (run + 1)) != 0 || run > 0xFFFF) return false;
    c->shift = shift;
    c->max = run;
    return true;
}

bool checkFormat(const uint32_t* h, std::string* why)
{
    if (h[kFileVersion] != kFileVersion7)
        return fail(why, "XWD file version " + std::to_string(h[kFileVersion]) + ", not 7");
    if (h[kPixmapFormat] != kZPixmap)
        return fail(why, "pixmap format " + std::to_string(h[kPixmapFormat]) + ": only ZPixmap (2) is read");
    if (h[kPixmapDepth] != 24 || (h[kBitsPerPixel] != 24 && h[kBitsPerPixel] != 32))
        return fail(why, "depth " + std::to_string(h[kPixmapDepth]) + " at " + std::to_string(h[kBitsPerPixel]) +
                             " bits per pixel: only depth 24 at 24 or 32 bits per pixel is read");
    if (h[kVisualClass] != kTrueColor && h[kVisualClass] != kDirectColor)
        return fail(why, "visual class " + std::to_string(h[kVisualClass]) +
                             ": only TrueColor (4) and DirectColor (5) are read");
    if (h[kByteOrder] != kLsbFirst && h[kByteOrder] != kMsbFirst)
        return fail(why, "byte order " + std::to_string(h[kByteOrder]) + " is neither LSBFirst (0) nor MSBFirst (1)");
    if (h[kXOffset] != 0) return fail(why, "an x offset of " + std::to_string(h[kXOffset]) + " (only 0 is read)");
    const uint32_t w = h[kPixmapWidth], ht = h[kPixmapHeight];
    if (w == 0 || ht == 0 || w > kMaxSide || ht > kMaxSide || uint64_t(w) * ht > kMaxPixels)
        return fail(why, "a pixmap of " + std::to_string(w) + " x " + std::to_string(ht));
    const uint32_t bytes = h[kBitsPerPixel] / 8;
    if (uint64_t(h[kBytesPerLine]) < uint64_t(bytes) * w)
        return fail(why, std::to_string(h[kBytesPerLine]) + " bytes per line for " + std::to_string(w) +
                             " pixels of " + std::to_string(bytes) + " bytes");
    return true;
}

bool readChannels(const uint32_t* h, Channel c[3], std::string* why)
{
    const uint32_t masks[3] = {h[kRedMask], h[kGreenMask], h[kBlueMask]};
    for (int i = 0; i < 3; ++i)
        if (!channelOf(masks[i], &c[i]) || (masks[i] & 0xFF000000u) != 0 || (masks[i] & masks[(i + 1) % 3]) != 0)
            return fail(why, "colour masks " + std::to_string(masks[0]) + ", " + std::to_string(masks[1]) + ", " +
                                 std::to_string(masks[2]) + " are not three separate runs of bits within 24");
    return true;
}

// TrueColor: the bits are the level, scaled to 0..255 to the nearest.
void trueColourLevels(Channel* c)
{
    c->level.resize(c->max + 1);
    for (uint32_t v = 0; v <= c->max; ++v) c->level[v] = int((v * 255 + c->max / 2) / c->max);
}

// DirectColor: the colormap entry whose pixel holds the value in the
// channel's bits gives the level (the upper byte of its 16-bit colour).
// Every value must have one: a pixel without an entry has no colour.
bool directColourLevels(const uint8_t* entries, uint32_t count, Channel c[3], std::string* why)
{
    for (int k = 0; k < 3; ++k) c[k].level.assign(c[k].max + 1, -1);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries + i * kColourEntryBytes;
        const uint32_t pixel = be32(e);
        for (int k = 0; k < 3; ++k) c[k].level[pixel >> c[k].shift & c[k].max] = e[4 + 2 * k];
    }
    for (int k = 0; k < 3; ++k)
        for (int level : c[k].level)
            if (level < 0) return fail(why, "a DirectColor dump whose colormap lacks values of its pixels");
    return true;
}

uint32_t pixelAt(const uint8_t* p, uint32_t bytes, bool msbFirst)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint32_t(p[msbFirst ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

} // namespace

bool readXwd(const Bytes& file, Image* out, std::string* why)
{
    if (file.size() < kHeaderBytes)
        return fail(why, "the file is cut short: " + std::to_string(file.size()) + " bytes, less than an XWD header");
    uint32_t h[kHeaderWords];
    for (int i = 0; i < kHeaderWords; ++i) h[i] = be32(&file[4 * i]);
    if (h[kHeaderSize] < kHeaderBytes)
        return fail(why, "header size " + std::to_string(h[kHeaderSize]) + ": not an XWD file");
    if (!checkFormat(h, why)) return false;
    Channel channels[3];
    if (!readChannels(h, channels, why)) return false;

    const uint32_t width = h[kPixmapWidth], height = h[kPixmapHeight], pitch = h[kBytesPerLine];
    const uint32_t bytes = h[kBitsPerPixel] / 8;
    const uint64_t colours = uint64_t(h[kColourCount]) * kColourEntryBytes;
    const uint64_t start = uint64_t(h[kHeaderSize]) + colours;
    const uint64_t size = uint64_t(pitch) * height;
    if (start > file.size() || file.size() - start < size)
        return fail(why, "the file is cut short: " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels need " + std::to_string(size) + " bytes from byte " + std::to_string(start) +
                             ", the file has " + std::to_string(file.size()));
    if (file.size() - start != size)
        return fail(why, std::to_string(file.size() - start - size) + " bytes follow the pixels the header describes");
    if (h[kVisualClass] == kDirectColor) {
        if (!directColourLevels(&file[h[kHeaderSize]], h[kColourCount], channels, why)) return false;
    } else {
        for (Channel& c : channels) trueColourLevels(&c);
    }

    out->width = width;
    out->height = height;
    out->rgb.assign(3 * size_t(width) * height, 0);
    const bool msbFirst = h[kByteOrder] == kMsbFirst;
    uint8_t* o = out->rgb.data();
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* p = &file[start + uint64_t(y) * pitch];
        for (uint32_t x = 0; x < width; ++x, p += bytes, o += 3) {
            const uint32_t pixel = pixelAt(p, bytes, msbFirst);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(channels[c].level[pixel >> channels[c].shift & channels[c].max]);
        }
    }
    return true;
}

} // namespace gvimgcmp

// ppm_read.cpp -- a binary PPM back to its RGB rows
//
// The game's read-back test (gvglue_readback_test) writes "P6", the width,
// the height and 255, a newline after each but the first, then the rows top
// first, three bytes a pixel. The header is read as netpbm allows it (any
// white space between the fields, comments from '#' to the line's end), but
// only with 8-bit samples, and the file must end where its pixels end: bytes
// the header does not account for mean a header the reader misread, or a
// second picture it would not look at.

#include <stddef.h>

#include "image_read.h"

namespace gvimgcmp {

namespace {

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

std::string at(size_t offset)
{
    return " (at byte " + std::to_string(offset) + ")";
}

bool isBlank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Past white space and comments, to the next field or the file's end.
void skipBlanks(const Bytes& file, size_t* pos)
{
    while (*pos < file.size()) {
        if (file[*pos] == '#') {
            while (*pos < file.size() && file[*pos] != '\n') ++*pos;
        } else if (isBlank(file[*pos])) {
            ++*pos;
        } else {
            return;
        }
    }
}

// A header field: decimal digits ended by one blank, which `pos` is left
// on. The value is bounded long before it could overflow: no field of a
// picture this tool takes comes near kMaxPixels.
bool field(const Bytes& file, size_t* pos, const char* name, uint32_t* out, std::string* why)
{
    skipBlanks(file, pos);
    const size_t start = *pos;
    uint64_t v = 0;
    for (; *pos < file.size() && isDigit(file[*pos]); ++*pos) {
        v = v * 10 + (file[*pos] - '0');
        if (v > kMaxPixels) return fail(why, std::string("the header's ") + name + " is too large" + at(start));
    }
    if (*pos == file.size()) return fail(why, std::string("the file is cut short in its header, at the ") + name);
    if (*pos == start || !isBlank(file[*pos]))
        return fail(why, std::string("the header's ") + name + " is no decimal number" + at(start));
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool readPpm(const Bytes& file, Image* out, std::string* why)
{
    if (file.size() < 3 || file[0] != 'P' || file[1] != '6' || !isBlank(file[2]))
        return fail(why, "not a binary PPM file: it does not begin with P6");
    size_t pos = 2;
    uint32_t width = 0, height = 0, maxval = 0;
    if (!field(file, &pos, "width", &width, why) || !field(file, &pos, "height", &height, why) ||
        !field(file, &pos, "largest sample", &maxval, why))
        return false;
    if (width == 0 || height == 0 || uint64_t(width) * height > kMaxPixels)
        return fail(why, "the header gives a picture of " + std::to_string(width) + " x " + std::to_string(height));
    if (maxval != 255)
        return fail(why, "samples up to " + std::to_string(maxval) + ": only 8-bit samples (255) are read");

    // One blank ends the header; the pixels start right after it.
    const size_t start = pos + 1;
    const uint64_t size = uint64_t(width) * height * 3;
    if (file.size() - start < size)
        return fail(why, "the file is cut short: " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels need " + std::to_string(size) + " bytes from byte " + std::to_string(start) +
                             ", the file has " + std::to_string(file.size()));
    if (file.size() - start != size)
        return fail(why, std::to_string(file.size() - start - size) + " bytes follow the pixels the header describes");
    out->width = width;
    out->height = height;
    out->rgb.assign(file.begin() + static_cast<ptrdiff_t>(start), file.end());
    return true;
}

} // namespace gvimgcmp

// png_read.cpp -- the screenshot PNG back to its RGB rows
//
// The module writes one IDAT and filter 0 on every row, but a file that was
// re-encoded on its way (or another writer's) is just as much the picture,
// so the reader takes the whole of what 8-bit RGB allows. The CRCs are
// checked with zlib's CRC-32, not the module's, and the image data is
// inflated to exactly the size IHDR promises: a stream a byte short or long
// is a damaged file, not a picture with a row missing.

#include <stdio.h>
#include <string.h>

#include <zlib.h>

#include "base/zlib_stream.h"
#include "image_read.h"

namespace gvimgcmp {

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Length, type and CRC around a chunk's data.
const size_t kChunkFrame = 12;
const uint32_t kMaxChunkLength = 0x7FFFFFFF;

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string at(size_t offset)
{
    return " (at byte " + std::to_string(offset) + ")";
}

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

bool isLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Header {
    uint32_t width = 0, height = 0;
};

bool readHeader(const uint8_t* data, uint32_t length, Header* h, std::string* why)
{
    if (length != 13) return fail(why, "IHDR holds " + std::to_string(length) + " bytes, not 13");
    h->width = be32(data);
    h->height = be32(data + 4);
    const int depth = data[8], colour = data[9];
    if (h->width == 0 || h->height == 0 || h->width > kMaxChunkLength || h->height > kMaxChunkLength)
        return fail(why, "IHDR gives a picture of " + std::to_string(h->width) + " x " + std::to_string(h->height));
    if (uint64_t(h->width) * h->height > kMaxPixels)
        return fail(why, "a picture of " + std::to_string(h->width) + " x " + std::to_string(h->height) +
                             " is larger than this tool takes");
    if (depth != 8 || colour != 2)
        return fail(why, "bit depth " + std::to_string(depth) + ", colour type " + std::to_string(colour) +
                             ": only 8-bit RGB (8, 2) is read");
    if (data[10] != 0 || data[11] != 0) return fail(why, "IHDR names an unknown compression or filter method");
    if (data[12] != 0) return fail(why, "the picture is interlaced: only pictures without interlace are read");
    return true;
}

// Walks the chunks: IHDR first, the IDATs one after another, IEND last with
// nothing after it. Ancillary chunks are passed over; a critical chunk the
// reader does not know would change how the picture is to be read.
bool collectChunks(const Bytes& file, Header* header, Bytes* stream, std::string* why)
{
    if (file.size() < sizeof kSignature || memcmp(file.data(), kSignature, sizeof kSignature) != 0)
        return fail(why, "not a PNG file: the signature is missing");
    size_t pos = sizeof kSignature;
    bool haveHeader = false, inIdat = false, idatDone = false;
    for (;;) {
        if (file.size() - pos < kChunkFrame)
            return fail(why, "the file is cut short: no IEND chunk" + at(pos));
        const uint8_t* chunk = file.data() + pos;
        const uint32_t length = be32(chunk);
        if (length > kMaxChunkLength) return fail(why, "a chunk length of " + std::to_string(length) + at(pos));
        if (length > file.size() - pos - kChunkFrame)
            return fail(why, "the file is cut short inside a chunk of " + std::to_string(length) + " bytes" + at(pos));
        char type[5] = {0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            if (!isLetter(chunk[4 + i])) return fail(why, "not a chunk type" + at(pos + 4));
            type[i] = static_cast<char>(chunk[4 + i]);
        }
        const uint8_t* data = chunk + 8;
        if (crc32(0, chunk + 4, 4 + length) != be32(data + length))
            return fail(why, std::string("the CRC of chunk ") + type + " is wrong" + at(pos));
        pos += kChunkFrame + length;

        const bool isIdat = strcmp(type, "IDAT") == 0;
        if (!haveHeader && strcmp(type, "IHDR") != 0) return fail(why, std::string("the first chunk is ") + type + ", not IHDR");
        if (inIdat && !isIdat) idatDone = true;
        inIdat = isIdat;
        if (strcmp(type, "IHDR") == 0) {
            if (haveHeader) return fail(why, "a second IHDR chunk");
            if (!readHeader(data, length, header, why)) return false;
            haveHeader = true;
        } else if (isIdat) {
            if (idatDone) return fail(why, "the IDAT chunks do not follow one another");
            stream->insert(stream->end(), data, data + length);
        } else if (strcmp(type, "IEND") == 0) {
            if (length != 0) return fail(why, "IEND holds data");
            if (stream->empty()) return fail(why, "the file has no image data (no IDAT chunk)");
            if (pos != file.size())
                return fail(why, std::to_string(file.size() - pos) + " bytes follow the IEND chunk");
            return true;
        } else if (strcmp(type, "PLTE") != 0 && type[0] >= 'A' && type[0] <= 'Z') {
            // A palette is a suggestion for an RGB picture; anything else critical is not.
            return fail(why, std::string("unknown critical chunk ") + type);
        }
    }
}

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes one row's filter in place; prior is the row above as decoded (zeros
// above the first row). Bytes to the left of the first pixel count as 0.
bool unfilterRow(int type, uint8_t* row, const uint8_t* prior, size_t length)
{
    const size_t bpp = 3;
    for (size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
        int add = 0;
        switch (type) {
        case 0: add = 0; break;
        case 1: add = a; break;
        case 2: add = b; break;
        case 3: add = (a + b) / 2; break;
        case 4: add = paeth(a, b, c); break;
        default: return false;
        }
        row[i] = static_cast<uint8_t>(row[i] + add);
    }
    return true;
}

} // namespace

bool readPng(const Bytes& file, Image* out, std::string* why)
{
    Header h;
    Bytes stream;
    if (!collectChunks(file, &h, &stream, why)) return false;
    const size_t rowBytes = 3 * size_t(h.width);
    const uint64_t rawSize = uint64_t(h.height) * (1 + rowBytes);
    Bytes raw(rawSize);
    if (stream.size() > 0xFFFFFFFFu ||
        !cl_inflateExact(stream.data(), static_cast<uint32_t>(stream.size()), raw.data(), static_cast<uint32_t>(rawSize)))
        return fail(why, "the image data does not inflate to " + std::to_string(h.height) + " rows of " +
                             std::to_string(h.width) + " RGB pixels: it is damaged or cut short");

    out->width = h.width;
    out->height = h.height;
    out->rgb.assign(rawSize - h.height, 0);
    const Bytes zeros(rowBytes, 0);
    for (uint32_t y = 0; y < h.height; ++y) {
        const uint8_t* line = &raw[y * (1 + rowBytes)];
        uint8_t* row = &out->rgb[y * rowBytes];
        memcpy(row, line + 1, rowBytes);
        const uint8_t* prior = y == 0 ? zeros.data() : row - rowBytes;
        if (!unfilterRow(line[0], row, prior, rowBytes))
            return fail(why, "row " + std::to_string(y) + " has filter type " + std::to_string(line[0]) +
                                 " (0 to 4 exist)");
    }
    return true;
}

} // namespace gvimgcmp

// png_check.h -- reading back the module's PNG files with independent parts
//
// libpng decodes the pixels; the chunk layout and every CRC are checked here
// byte by byte with zlib's CRC-32, so a wrong CRC that a lenient reader might
// accept still fails.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

struct DecodedPng {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // width * height pixels, three bytes each, top row first

    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

inline DecodedPng decodePng(const uint8_t* data, size_t size)
{
    DecodedPng out;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        out.error = image.message;
        return out;
    }
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        out.error = image.message;
        png_image_free(&image);
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    out.ok = true;
    return out;
}

inline uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The file is signature, IHDR (8-bit RGB, no interlace), one IDAT and IEND,
// nothing else, and every chunk's CRC is right.
inline void expectPngLayout(const uint8_t* file, size_t size, uint32_t width, uint32_t height)
{
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    ASSERT_GE(size, 57u);
    EXPECT_EQ(memcmp(file, kSignature, 8), 0);

    EXPECT_EQ(readU32(file + 8), 13u);
    EXPECT_EQ(memcmp(file + 12, "IHDR", 4), 0);
    EXPECT_EQ(readU32(file + 16), width);
    EXPECT_EQ(readU32(file + 20), height);
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], 2) << "colour type";
    EXPECT_EQ(file[26], 0);
    EXPECT_EQ(file[27], 0);
    EXPECT_EQ(file[28], 0);
    EXPECT_EQ(readU32(file + 29), uint32_t(crc32(0, file + 12, 17))) << "IHDR CRC";

    const uint32_t n = readU32(file + 33);
    ASSERT_EQ(size_t(n) + 57, size) << "one IDAT holding everything but the fixed chunks";
    EXPECT_EQ(memcmp(file + 37, "IDAT", 4), 0);
    EXPECT_EQ(readU32(file + 41 + n), uint32_t(crc32(0, file + 37, 4 + n))) << "IDAT CRC";

    EXPECT_EQ(readU32(file + 45 + n), 0u);
    EXPECT_EQ(memcmp(file + 49 + n, "IEND", 4), 0);
    static const uint8_t kIendCrc[4] = {0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(memcmp(file + 53 + n, kIendCrc, 4), 0) << "IEND CRC";
}

// pixel_convert_test.cpp -- surface and read-back bytes to the sampled RGB block

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "screenshot/pixel_convert.h"

namespace {

struct DepthCase {
    const char* name;
    int bpp;
    int bytes;           // per pixel in the source
    uint8_t pixel[4];    // one source pixel
    uint8_t rgb[3];      // what it becomes
};

const DepthCase kDepths[] = {
    {"8 bits, palette entry", 8, 1, {7}, {70, 71, 72}},
    {"15 bits, red", 15, 2, {0x00, 0x7C}, {248, 0, 0}},
    {"15 bits, green", 15, 2, {0xE0, 0x03}, {0, 248, 0}},
    {"15 bits, blue and the unused top bit", 15, 2, {0x1F, 0x80}, {0, 0, 248}},
    {"16 bits, red", 16, 2, {0x00, 0xF8}, {248, 0, 0}},
    {"16 bits, six green bits", 16, 2, {0xE0, 0x07}, {0, 252, 0}},
    {"16 bits, blue", 16, 2, {0x1F, 0x00}, {0, 0, 248}},
    {"16 bits, mixed", 16, 2, {0x21, 0x84}, {128, 132, 8}},
    {"24 bits, blue green red order", 24, 3, {1, 2, 3}, {3, 2, 1}},
    {"32 bits, fourth byte ignored", 32, 4, {10, 20, 30, 99}, {30, 20, 10}},
};

uint8_t kPalette[256][3];

void fillPalette()
{
    for (int i = 0; i < 256; ++i) {
        kPalette[i][0] = static_cast<uint8_t>(i * 10);
        kPalette[i][1] = static_cast<uint8_t>(i * 10 + 1);
        kPalette[i][2] = static_cast<uint8_t>(i * 10 + 2);
    }
}

// A surface of width x height pixels of `bytes` bytes whose rows lie `pitch`
// apart: the given pixel at every sampled place (multiples of s), zero pixels
// elsewhere, and 0xEE in the gap at the end of each row, which must never be read.
std::vector<uint8_t> surface(const DepthCase& c, int width, int height, int pitch, int s)
{
    std::vector<uint8_t> data(static_cast<size_t>(pitch) * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &data[static_cast<size_t>(y) * pitch + x * c.bytes];
            if (x % s == 0 && y % s == 0)
                memcpy(p, c.pixel, c.bytes);
            else
                memset(p, 0, c.bytes);
        }
    return data;
}

} // namespace

TEST(PixelConvert, EveryDepthAtEverySampleRateReadsOnlyTheSampledPixels)
{
    fillPalette();
    for (const DepthCase& c : kDepths) {
        for (int s : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", sample rate " << s);
            const int width = 9, height = 6;       // not multiples of 2 or 4
            const int pitch = width * c.bytes + 5; // a gap after every row
            std::vector<uint8_t> src = surface(c, width, height, pitch, s);
            const int rows = height / s, columns = width / s;
            ASSERT_EQ(cl_sampledSize(width, height, s), rows * (1 + 3 * columns));
            std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(width, height, s)));

            int uniform = cl_convertSurface(src.data(), pitch, width, height, c.bpp, kPalette, s,
                                            out.data());

            // Every sampled place holds the marked pixel: a wrong step or
            // pitch lands on a zero pixel or on the row gap.
            EXPECT_EQ(uniform, 1);
            for (int r = 0; r < rows; ++r) {
                const uint8_t* row = &out[static_cast<size_t>(r) * (1 + 3 * columns)];
                EXPECT_EQ(row[0], 0) << "filter byte of row " << r;
                for (int col = 0; col < columns; ++col)
                    for (int ch = 0; ch < 3; ++ch)
                        EXPECT_EQ(row[1 + 3 * col + ch], c.rgb[ch])
                            << "row " << r << " column " << col << " channel " << ch;
            }
        }
    }
}

TEST(PixelConvert, SamplesEverySthRowAndColumnOfTheFirstWholeSamples)
{
    // 32 bits per pixel, each pixel naming its own place; rows with a gap.
    const int width = 9, height = 7, pitch = width * 4 + 8;
    std::vector<uint8_t> src(static_cast<size_t>(pitch) * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &src[static_cast<size_t>(y) * pitch + x * 4];
            p[0] = static_cast<uint8_t>(x);      // blue
            p[1] = static_cast<uint8_t>(y);      // green
            p[2] = static_cast<uint8_t>(x * y);  // red
            p[3] = 0xEE;
        }
    for (int s : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "sample rate " << s);
        const int rows = height / s, columns = width / s;
        std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(width, height, s)));
        EXPECT_EQ(cl_convertSurface(src.data(), pitch, width, height, 32, nullptr, s, out.data()), 0);
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < columns; ++col) {
                const uint8_t* px = &out[static_cast<size_t>(r) * (1 + 3 * columns) + 1 + 3 * col];
                EXPECT_EQ(px[0], (col * s) * (r * s));
                EXPECT_EQ(px[1], r * s);
                EXPECT_EQ(px[2], col * s);
            }
    }
}

TEST(PixelConvert, UniformityComparesWithTheFirstPixelOnly)
{
    const int width = 4, height = 4, pitch = 16;
    std::vector<uint8_t> src(pitch * height, 0x40);
    std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(width, height, 2)));

    EXPECT_EQ(cl_convertSurface(src.data(), pitch, width, height, 32, nullptr, 2, out.data()), 1);

    // A different pixel that is not sampled leaves the picture uniform ...
    src[1 * pitch + 1 * 4] = 0;
    EXPECT_EQ(cl_convertSurface(src.data(), pitch, width, height, 32, nullptr, 2, out.data()), 1);
    // ... a sampled one, even the last, does not.
    src[2 * pitch + 2 * 4 + 1] = 0;
    EXPECT_EQ(cl_convertSurface(src.data(), pitch, width, height, 32, nullptr, 2, out.data()), 0);
}

// The vector path of 32 bits and the plain path give the same bytes and the
// same verdict, for every depth, rate and width around the vector's step and
// tail, with the one differing pixel anywhere in the picture.
TEST(PixelConvert, TheVectorPathGivesThePlainPathsBytes)
{
    fillPalette();
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
    for (int bpp : {8, 15, 16, 24, 32})
        for (int rate : {1, 2, 4})
            for (int width : {1, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 33})
                for (int variant = 0; variant < 3; ++variant) {
                    const int height = 3;
                    const int pitch = width * 4 + 5;
                    std::vector<uint8_t> src(static_cast<size_t>(pitch) * height);
                    if (variant == 0) {
                        for (uint8_t& b : src) b = next();
                    } else {
                        // Uniform but for the unused fourth byte; variant 2 also
                        // changes one colour byte of the last sampled pixel.
                        for (size_t i = 0; i < src.size(); ++i) src[i] = (i % 4 == 3) ? next() : 0x5A;
                        if (variant == 2) {
                            const int bytes = bpp == 8 ? 1 : bpp <= 16 ? 2 : bpp == 24 ? 3 : 4;
                            const int r = (height / rate - 1) * rate, c = (width / rate - 1) * rate;
                            if (r >= 0 && c >= 0) src[static_cast<size_t>(r) * pitch + static_cast<size_t>(c) * bytes] ^= 0x40;
                        }
                    }
                    const size_t size = static_cast<size_t>(cl_sampledSize(width, height, rate));
                    std::vector<uint8_t> plain(size + 16, 0xEE), vector(size + 16, 0xEE);
                    cl_allowPixelSimd(0);
                    const int plainUniform = cl_convertSurface(src.data(), pitch, width, height, bpp, kPalette, rate, plain.data());
                    cl_allowPixelSimd(1);
                    const int vectorUniform = cl_convertSurface(src.data(), pitch, width, height, bpp, kPalette, rate, vector.data());
                    SCOPED_TRACE(testing::Message() << bpp << " bits, rate " << rate << ", width " << width << ", variant " << variant);
                    EXPECT_EQ(plain, vector);
                    EXPECT_EQ(plainUniform, vectorUniform);
                    if (size > 0 && variant == 2 && bpp >= 24 && width / rate > 1) EXPECT_EQ(vectorUniform, 0);
                    EXPECT_EQ(vector[size], 0xEE) << "nothing written beyond the block";
                }
}

TEST(PixelConvert, UnknownDepthIsBlackAndNeverReadsTheSource)
{
    const int width = 3, height = 2;
    std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(width, height, 1)), 0x55);
    // No source at all: an unknown depth must not touch it.
    EXPECT_EQ(cl_convertSurface(nullptr, 0, width, height, 12, nullptr, 1, out.data()), 1);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
}

TEST(PixelConvert, SampledSizeOfDegenerateAndHugeCaptures)
{
    EXPECT_EQ(cl_sampledSize(0, 10, 1), 0);
    EXPECT_EQ(cl_sampledSize(10, -1, 1), 0);
    EXPECT_EQ(cl_sampledSize(10, 10, 0), 0);
    EXPECT_EQ(cl_sampledSize(3, 3, 4), 0);                  // smaller than one sample
    EXPECT_EQ(cl_sampledSize(65535, 65535, 1), 65535LL * (1 + 3 * 65535LL)); // no 32-bit overflow
}

TEST(PixelConvert, ReadBackRowsAreStoredTopFirst)
{
    // Five rows of four pixels, bottom row first as the read-back delivers them;
    // each pixel's bytes name its column and row counted from the bottom.
    const int width = 4, height = 5;
    std::vector<uint8_t> src;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            src.push_back(static_cast<uint8_t>(x));
            src.push_back(static_cast<uint8_t>(y));
            src.push_back(static_cast<uint8_t>(100 + x + 10 * y));
        }

    struct Case {
        int s;
        std::vector<int> rowsFromBottom; // source row of each stored row, top first
        std::vector<int> columns;
    };
    const Case cases[] = {
        {1, {4, 3, 2, 1, 0}, {0, 1, 2, 3}},
        {2, {2, 0}, {0, 2}},
        {4, {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sample rate " << c.s);
        const size_t rowLength = 1 + 3 * c.columns.size();
        ASSERT_EQ(cl_sampledSize(width, height, c.s),
                  static_cast<int64_t>(rowLength * c.rowsFromBottom.size()));
        std::vector<uint8_t> out(static_cast<size_t>(cl_sampledSize(width, height, c.s)), 0xAA);
        cl_convertReadBack(src.data(), width, height, c.s, out.data());
        for (size_t r = 0; r < c.rowsFromBottom.size(); ++r) {
            const uint8_t* row = &out[r * rowLength];
            EXPECT_EQ(row[0], 0);
            for (size_t k = 0; k < c.columns.size(); ++k) {
                int x = c.columns[k], y = c.rowsFromBottom[r];
                EXPECT_EQ(row[1 + 3 * k], x);
                EXPECT_EQ(row[2 + 3 * k], y);
                EXPECT_EQ(row[3 + 3 * k], 100 + x + 10 * y);
            }
        }
    }
}

// png_test.cpp -- PNG encoding of the stamped picture
//
// Pictures are put straight into a capture buffer (no margins unless a case
// asks for them), encoded, then read back with libpng and checked chunk by
// chunk with zlib's CRC-32. A compression failure cannot be forced with the
// bound the encoder uses, nor an allocation failure in the host build.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "screenshot/png_writer.h"
#include "support/fake_game.h"
#include "unit/png_check.h"
#include "unit/work_clock.h"

namespace {

class PngTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        memset(&slot_, 0, sizeof slot_);
        slot_.stage = STAGE_PNG;
        slot_.upload.piecesSent = 7;
        slot_.capture = static_cast<CaptureBuffer*>(calloc(1, sizeof(CaptureBuffer)));
    }
    void TearDown() override
    {
        cl_endPngStage(slot_.capture);
        free(slot_.capture->pixels);
        free(slot_.capture->raw);
        free(slot_.capture);
        FakeGameTest::TearDown();
    }

    // A w x h picture with filter bytes 0; pixel bytes from fill(i).
    template <typename Fill>
    void picture(int w, int h, Fill fill)
    {
        CaptureBuffer* cb = slot_.capture;
        cb->resultWidth = static_cast<uint16_t>(w);
        cb->resultHeight = static_cast<uint16_t>(h);
        const size_t row = 1 + 3 * size_t(w), size = row * h;
        free(cb->raw);
        cb->raw = static_cast<uint8_t*>(malloc(size));
        cb->rawCapacity = cb->imageSize = static_cast<int32_t>(size);
        for (size_t i = 0; i < size; ++i) cb->raw[i] = i % row == 0 ? 0 : fill(i);
        image_.assign(cb->raw, cb->raw + size);
    }

    // Encodes, checks the layout and returns the decoded picture, which must
    // equal the input.
    void encodeAndCompare(uint32_t w, uint32_t h)
    {
        CaptureBuffer* cb = slot_.capture;
        const int slices = (cb->imageSize + PNG_SLICE_BYTES - 1) / PNG_SLICE_BYTES;
        for (int i = 1; i < slices; ++i) {
            cl_convertToPng(gi(), &slot_);
            ASSERT_EQ(slot_.stage, STAGE_PNG) << "slice " << i << " of " << slices;
        }
        cl_convertToPng(gi(), &slot_);
        ASSERT_EQ(slot_.stage, STAGE_UPLOAD) << game().printedSince();
        EXPECT_EQ(cb->deflater, nullptr);
        // The stream is the one a single compress() of the whole picture gives.
        std::vector<uint8_t> once(compressBound(image_.size()));
        uLongf onceLength = once.size();
        ASSERT_EQ(compress(once.data(), &onceLength, image_.data(), image_.size()), Z_OK);
        ASSERT_EQ(uint32_t(cb->pngSize), onceLength + PNG_OVERHEAD);
        EXPECT_EQ(memcmp(cb->raw + 41, once.data(), onceLength), 0) << "the IDAT data";
        EXPECT_EQ(slot_.upload.piecesSent, 0u);
        expectPngLayout(cb->raw, size_t(cb->pngSize), w, h);
        DecodedPng png = decodePng(cb->raw, size_t(cb->pngSize));
        ASSERT_TRUE(png.ok) << png.error;
        ASSERT_EQ(png.width, w);
        ASSERT_EQ(png.height, h);
        for (uint32_t y = 0; y < h; ++y)
            ASSERT_EQ(memcmp(png.pixel(0, y), &image_[y * (1 + 3 * size_t(w)) + 1], 3 * size_t(w)), 0)
                << "row " << y;
    }

    ScreenshotSlot slot_;
    std::vector<uint8_t> image_;
};

TEST(Crc32, MatchesThePublishedCheckValues)
{
    EXPECT_EQ(cl_crc32(reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
    EXPECT_EQ(cl_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(cl_crc32(nullptr, 0), 0u);
}

TEST_F(PngTest, AOneByOnePictureGivesAValidFile)
{
    picture(1, 1, [](size_t i) { return static_cast<uint8_t>(40 * i); });
    encodeAndCompare(1, 1);
    const uint32_t n = readU32(slot_.capture->raw + 33);
    EXPECT_EQ(slot_.capture->pngSize, int32_t(n + 57));
}

TEST_F(PngTest, TheMarginsCountIntoThePictureSize)
{
    CaptureBuffer* cb = slot_.capture;
    cb->leftMargin = 3, cb->rightMargin = 4, cb->topMargin = 1, cb->bottomMargin = 2;
    picture(5 + 7, 6 + 3, [](size_t i) { return static_cast<uint8_t>(i); });
    cb->resultWidth = 5, cb->resultHeight = 6;
    encodeAndCompare(12, 9);
}

TEST_F(PngTest, IncompressiblePicturesStillFitTheBound)
{
    std::mt19937 random(12345);
    picture(300, 200, [&](size_t) { return static_cast<uint8_t>(random()); });
    const uint32_t imageSize = uint32_t(slot_.capture->imageSize);
    encodeAndCompare(300, 200);
    const uint32_t n = readU32(slot_.capture->raw + 33);
    EXPECT_GT(n, imageSize) << "the picture was meant to grow when compressed";
    EXPECT_LE(n, imageSize + imageSize / 100 + 16);
    EXPECT_GE(slot_.capture->rawCapacity, int32_t(imageSize + imageSize / 100 + 16 + PNG_OVERHEAD))
        << "the file was written in a buffer that holds the bound";
}

// Pictures of one slice, of several, and of sizes on either side of a slice
// boundary; dull and noisy, so that the stream has long matches across the
// boundaries as well as stored blocks.
TEST_F(PngTest, SlicedCompressionGivesTheStreamOfOneCompress)
{
    std::mt19937 random(7);
    const struct {
        int w, h;
        bool noisy;
    } cases[] = {{1, 1, false}, {107, 204, false}, {21845, 3, false}, {21845, 3, true},
                 {640, 480, false}, {640, 480, true}, {1044, 788, false}, {333, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << (c.noisy ? " noisy" : " dull"));
        slot_.stage = STAGE_PNG;
        picture(c.w, c.h, [&](size_t i) { return static_cast<uint8_t>(c.noisy ? random() : (i / 1000) * 7); });
        encodeAndCompare(uint32_t(c.w), uint32_t(c.h));
        if (HasFatalFailure()) return;
    }
}

TEST_F(PngTest, AStageLeftHalfWayIsEndedWithItsSlot)
{
    picture(640, 480, [](size_t i) { return static_cast<uint8_t>(i); });
    cl_convertToPng(gi(), &slot_);
    ASSERT_EQ(slot_.stage, STAGE_PNG);
    ASSERT_NE(slot_.capture->deflater, nullptr);
    cl_endPngStage(slot_.capture);
    EXPECT_EQ(slot_.capture->deflater, nullptr) << "the sanitizers see the stream's memory go";
}

// The file is written where the compression output goes, and the two
// buffers then change places: nothing new is asked of the heap.
TEST_F(PngTest, BuffersLargeEnoughAreReused)
{
    picture(64, 48, [](size_t i) { return static_cast<uint8_t>(i / 97); });
    CaptureBuffer* cb = slot_.capture;
    cb->pixels = static_cast<uint8_t*>(malloc(50000));
    cb->pixelsCapacity = 50000;
    uint8_t* pixels = cb->pixels;
    uint8_t* raw = cb->raw;
    const int32_t rawCapacity = cb->rawCapacity;
    encodeAndCompare(64, 48);
    EXPECT_EQ(cb->raw, pixels);
    EXPECT_EQ(cb->rawCapacity, 50000);
    EXPECT_EQ(cb->pixels, raw);
    EXPECT_EQ(cb->pixelsCapacity, rawCapacity);
}

// How many slices one call does is the frame's budget's business: with a
// clock step above the budget one slice per call, with a step of 1 the
// whole picture in one call. The file is the same byte for byte, and its
// stream is that of one compress().
TEST_F(PngTest, SlicesCutByTimeGiveTheSameFile)
{
    std::mt19937 random(99);
    // A textured picture: gradient, checker and noise, as a game's frame.
    const int w = 640, h = 480;
    const auto texture = [&](size_t i) {
        const size_t x = (i % (1 + 3 * size_t(w))) / 3, y = i / (1 + 3 * size_t(w));
        return static_cast<uint8_t>(x / 5 + (((x / 16) ^ (y / 16)) & 1) * 60 + (random() & 7));
    };
    const struct {
        const char* what;
        uint32_t step;
        int calls; // 0: one per slice
    } cases[] = {{"one slice per ca", 600, 0}, {"all in one ca", 1, 1}};
    std::vector<uint8_t> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        random.seed(99);
        slot_.stage = STAGE_PNG;
        picture(w, h, texture);
        const int slices = (slot_.capture->imageSize + PNG_SLICE_BYTES - 1) / PNG_SLICE_BYTES;
        SteppedBudget budget(c.step);
        int calls = 0;
        while (slot_.stage == STAGE_PNG && calls < 10000) {
            cl_convertToPng(gi(), &slot_);
            budget.nextCa();
            ++calls;
        }
        ASSERT_EQ(slot_.stage, STAGE_UPLOAD) << game().printedSince();
        EXPECT_EQ(calls, c.calls ? c.calls : slices);
        CaptureBuffer* cb = slot_.capture;
        const std::vector<uint8_t> file(cb->raw, cb->raw + cb->pngSize);
        if (first.empty()) {
            first = file;
            std::vector<uint8_t> once(compressBound(image_.size()));
            uLongf onceLength = once.size();
            ASSERT_EQ(compress(once.data(), &onceLength, image_.data(), image_.size()), Z_OK);
            ASSERT_EQ(file.size(), onceLength + PNG_OVERHEAD);
            EXPECT_EQ(memcmp(&file[PNG_STREAM_OFFSET], once.data(), onceLength), 0);
            expectPngLayout(file.data(), file.size(), w, h);
        } else {
            EXPECT_TRUE(file == first) << "the file differs with the slicing";
        }
    }
}

TEST_F(PngTest, ARawBufferTooSmallForTheFileGrows)
{
    // A 1 x 1 picture: 4 bytes of raw cannot hold the 57 bytes of chunks.
    picture(1, 1, [](size_t) { return 200; });
    encodeAndCompare(1, 1);
    EXPECT_GE(slot_.capture->rawCapacity, slot_.capture->pngSize);
}

TEST_F(PngTest, APictureThatIsNotThereEndsTheScreenshot)
{
    struct Case {
        const char* what;
        int32_t imageSize, rawCapacity;
        bool withRaw;
    } cases[] = {{"no raw buffer", 4, 0, false},
                 {"empty picture", 0, 16, true},
                 {"picture beyond its buffer", 64, 16, true}};
    for (const Case& c : cases) {
        CaptureBuffer* cb = slot_.capture;
        free(cb->raw);
        cb->raw = c.withRaw ? static_cast<uint8_t*>(calloc(1, size_t(c.rawCapacity))) : nullptr;
        cb->rawCapacity = c.rawCapacity;
        cb->imageSize = c.imageSize;
        slot_.stage = STAGE_PNG;
        const size_t from = mark();
        cl_convertToPng(gi(), &slot_);
        EXPECT_EQ(slot_.stage, STAGE_FINISHED) << c.what;
        EXPECT_EQ(game().countPrinted("Memory Allocation Error (cl_convertToPng)", from), 1)
            << c.what;
    }
}

TEST(WritePng, ASizeBelowTheChunksWritesNothing)
{
    std::vector<uint8_t> out(64, 0x55);
    cl_writePng(out.data(), 56, nullptr, 1, 1, 8, 2, 0, 0, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x55));
}

TEST(WritePng, WritesTheGivenHeaderFieldsAndStream)
{
    const uint8_t stream[3] = {1, 2, 3};
    std::vector<uint8_t> out(60 + 4, 0x55);
    cl_writePng(out.data(), 60, stream, 0x01020304u, 0x0A0B0C0Du, 16, 6, 1, 2, 3);
    EXPECT_EQ(readU32(&out[16]), 0x01020304u);
    EXPECT_EQ(readU32(&out[20]), 0x0A0B0C0Du);
    EXPECT_EQ(std::vector<uint8_t>(&out[24], &out[29]), std::vector<uint8_t>({16, 6, 1, 2, 3}));
    EXPECT_EQ(readU32(&out[33]), 3u);
    EXPECT_EQ(std::vector<uint8_t>(&out[41], &out[44]), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(readU32(&out[44]), uint32_t(crc32(0, &out[37], 7)));
    EXPECT_EQ(std::vector<uint8_t>(&out[56], &out[60]),
              std::vector<uint8_t>({0xAE, 0x42, 0x60, 0x82}));
    EXPECT_EQ(std::vector<uint8_t>(&out[60], &out[64]), std::vector<uint8_t>(4, 0x55))
        << "nothing past the file";
}

} // namespace

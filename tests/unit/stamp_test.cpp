// stamp_test.cpp -- the stamped picture, its fonts and stamp lines 1 and 3
//
// Every stamped picture is encoded and read back with libpng, then compared
// pixel by pixel with a picture built here from the rules of the stamp: grey
// frame and separator, the sampled block, and each line's glyph cells taken
// from the glyph tables. Allocation failure cannot be forced in the host
// build, so its branch is left to review.

#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "frame/main_state.h"
#include "screenshot/fonts.h"
#include "screenshot/png_writer.h"
#include "screenshot/stamp.h"
#include "support/fake_game.h"
#include "unit/png_check.h"

namespace {

class StampTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        cl_prepareGlyphs();
        memset(&slot_, 0, sizeof slot_);
        slot_.stage = STAGE_CAPTURE;
    }
    void TearDown() override
    {
        if (slot_.capture) {
            free(slot_.capture->pixels);
            free(slot_.capture->raw);
            free(slot_.capture);
        }
        FakeGameTest::TearDown();
    }

    // A capture buffer as a capture leaves it: margins 10, a sampled block of
    // w x h with a distinct byte pattern (or none at all).
    CaptureBuffer* capture(int w, int h, bool withPixels = true)
    {
        CaptureBuffer* cb = static_cast<CaptureBuffer*>(calloc(1, sizeof(CaptureBuffer)));
        cb->topMargin = cb->leftMargin = cb->rightMargin = cb->bottomMargin = 10;
        cb->sampleRate = 1;
        cb->resultWidth = static_cast<uint16_t>(w);
        cb->resultHeight = static_cast<uint16_t>(h);
        if (withPixels) {
            size_t size = size_t(h) * (1 + 3 * size_t(w));
            cb->pixels = static_cast<uint8_t*>(malloc(size));
            cb->pixelsCapacity = static_cast<int32_t>(size);
            for (size_t i = 0; i < size; ++i) cb->pixels[i] = static_cast<uint8_t>(i * 7 + 3);
            block_.assign(cb->pixels, cb->pixels + size);
        }
        slot_.capture = cb;
        return cb;
    }
    void setLines(const std::vector<std::string>& lines)
    {
        for (size_t k = 0; k < lines.size() && k < STAMP_LINES; ++k)
            cl_copyText(slot_.lines[k], lines[k].c_str(), STAMP_LINE_SIZE);
    }

    // Stamps (in one piece, or in bands of the given rows), encodes and
    // decodes; the picture must be well-formed.
    DecodedPng stampAndDecode(int band = 0)
    {
        if (band > 0 && cl_stampBegin(gi(), &slot_)) {
            const int32_t rows = cl_stampRowCount(slot_.capture);
            for (int32_t r = 0; r < rows; r += band) cl_stampRows(slot_.capture, r, r + band);
            cl_stampFinish(&slot_);
        } else if (band == 0) {
            cl_stampScreenshot(gi(), &slot_);
        }
        EXPECT_EQ(slot_.stage, STAGE_PNG);
        CaptureBuffer* cb = slot_.capture;
        width_ = uint32_t(cb->resultWidth) + cb->leftMargin + cb->rightMargin;
        height_ = uint32_t(cb->resultHeight) + cb->topMargin + cb->bottomMargin;
        EXPECT_EQ(cb->imageSize, int32_t(height_ * (1 + 3 * width_)));
        // The text lines as they were drawn, taken before encoding.
        for (int k = 0; k < STAMP_LINES; ++k) drawn_[k] = slot_.lines[k];
        // The PNG stage takes its slices one after the other.
        for (int i = 0; i < 4096 && slot_.stage == STAGE_PNG; ++i) cl_convertToPng(gi(), &slot_);
        EXPECT_EQ(slot_.stage, STAGE_UPLOAD);
        expectPngLayout(cb->raw, size_t(cb->pngSize), width_, height_);
        DecodedPng png = decodePng(cb->raw, size_t(cb->pngSize));
        EXPECT_TRUE(png.ok) << png.error;
        return png;
    }

    // The stamp as its rules describe it, for the slot's capture buffer.
    std::vector<uint8_t> expectedPicture() const
    {
        const CaptureBuffer* cb = slot_.capture;
        const uint32_t w = width_, h = height_;
        std::vector<uint8_t> rgb(size_t(w) * h * 3, 0);
        auto set = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = r, p[1] = g, p[2] = b;
        };
        const uint32_t separator = cb->topMargin + cb->resultHeight + 10 - 1;
        for (uint32_t x = 0; x < w; ++x) {
            set(x, 0, 127, 127, 127);
            set(x, h - 1, 127, 127, 127);
            set(x, separator, 127, 127, 127);
        }
        for (uint32_t y = 1; y + 1 < h; ++y) {
            set(0, y, 127, 127, 127);
            set(w - 1, y, 127, 127, 127);
        }
        if (!block_.empty()) {
            for (uint32_t r = 0; r < cb->resultHeight; ++r) {
                for (uint32_t c = 0; c < cb->resultWidth; ++c) {
                    const uint8_t* s = &block_[r * (1 + 3 * size_t(cb->resultWidth)) + 1 + 3 * c];
                    set(cb->leftMargin + c, cb->topMargin + r, s[0], s[1], s[2]);
                }
            }
        }
        for (int k = 0; k < STAMP_LINES; ++k) {
            const uint32_t top = cb->topMargin + cb->resultHeight + 21 + 13 * k;
            const std::string& line = drawn_[k];
            for (size_t i = 0; i < line.size(); ++i) {
                const uint32_t x0 = 15 + 8 * uint32_t(i);
                if (x0 + 7 >= w) break; // the cell and one pixel more must fit
                const int code = static_cast<uint8_t>(line[i]);
                for (int gy = 0; gy < 11; ++gy) {
                    const uint8_t* glyph = nullptr;
                    int row = gy;
                    if (code >= 32 && code <= 126) {
                        glyph = cl_textGlyph(code);
                    } else if (gy < 5) {
                        glyph = cl_digitGlyph(code / 16);
                    } else if (gy > 5) {
                        glyph = cl_digitGlyph(code % 16);
                        row = gy - 6;
                    }
                    if (!glyph) continue;
                    for (int gx = 0; gx < 7; ++gx) {
                        uint8_t ink = glyph[row * 7 + gx];
                        set(x0 + gx, top + gy, ink, ink, ink);
                    }
                }
            }
        }
        return rgb;
    }

    void expectMatchesRules(const DecodedPng& png) const
    {
        ASSERT_TRUE(png.ok);
        ASSERT_EQ(png.width, width_);
        ASSERT_EQ(png.height, height_);
        std::vector<uint8_t> expected = expectedPicture();
        int reported = 0;
        for (uint32_t y = 0; y < height_ && reported < 5; ++y) {
            for (uint32_t x = 0; x < width_ && reported < 5; ++x) {
                const uint8_t* a = png.pixel(x, y);
                const uint8_t* e = &expected[(size_t(y) * width_ + x) * 3];
                if (memcmp(a, e, 3) != 0) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << int(a[0]) << ","
                                  << int(a[1]) << "," << int(a[2]) << " want " << int(e[0])
                                  << "," << int(e[1]) << "," << int(e[2]);
                    ++reported;
                }
            }
        }
    }

    ScreenshotSlot slot_;
    std::vector<uint8_t> block_;
    std::string drawn_[STAMP_LINES];
    uint32_t width_ = 0, height_ = 0;
};

// --- the glyph tables ------------------------------------------------------------

TEST(GlyphTables, AreInkAndBackgroundWithADistinctShapeForEveryCharacter)
{
    cl_prepareGlyphs();
    std::set<std::vector<uint8_t>> shapes;
    for (int code = 32; code <= 126; ++code) {
        const uint8_t* g = cl_textGlyph(code);
        ASSERT_NE(g, nullptr) << code;
        int ink = 0;
        for (int i = 0; i < TEXT_GLYPH_BYTES; ++i) {
            ASSERT_TRUE(g[i] == 0 || g[i] == 255) << code;
            ink += g[i] == 255;
            // A column of space on the right keeps neighbours apart.
            if (i % 7 == 6) EXPECT_EQ(g[i], 0) << "code " << code << " touches its neighbour";
        }
        EXPECT_EQ(ink == 0, code == ' ') << "code " << code;
        shapes.insert(std::vector<uint8_t>(g, g + TEXT_GLYPH_BYTES));
    }
    EXPECT_EQ(shapes.size(), 95u) << "two characters look the same";

    std::set<std::vector<uint8_t>> digits;
    for (int v = 0; v < 16; ++v) {
        const uint8_t* g = cl_digitGlyph(v);
        ASSERT_NE(g, nullptr);
        digits.insert(std::vector<uint8_t>(g, g + DIGIT_GLYPH_BYTES));
    }
    EXPECT_EQ(digits.size(), 16u);
    EXPECT_EQ(cl_textGlyph(31), nullptr);
    EXPECT_EQ(cl_textGlyph(127), nullptr);
    EXPECT_EQ(cl_digitGlyph(16), nullptr);
}

TEST_F(StampTest, PreparingTheGlyphsAgainAfterAFreshStateChangesNothing)
{
    std::vector<uint8_t> before(cl_textGlyph('A'), cl_textGlyph('A') + TEXT_GLYPH_BYTES);
    g_screenshots.glyphsReady = 0;
    cl_prepareGlyphs();
    EXPECT_EQ(g_screenshots.glyphsReady, 1);
    EXPECT_EQ(std::vector<uint8_t>(cl_textGlyph('A'), cl_textGlyph('A') + TEXT_GLYPH_BYTES), before);
}

// --- glyph cells and text ----------------------------------------------------------

TEST(DrawGlyph, OtherCodesShowTheirHexDigitsStackedAndLeaveTheMiddleRow)
{
    cl_prepareGlyphs();
    struct Case {
        int code, high, low;
    } cases[] = {{200, 12, 8}, {176, 11, 0}, {177, 11, 1}, {178, 11, 2},
                 {0, 0, 0},    {255, 15, 15}, {127, 7, 15}, {31, 1, 15}};
    const int width = 20, rowLength = 1 + 3 * width, rows = 13;
    for (const Case& c : cases) {
        std::vector<uint8_t> band(size_t(rowLength) * rows, 0x55);
        cl_drawGlyph(band.data() + rowLength, rowLength, 4, c.code);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < width; ++x) {
                int want = 0x55;
                const int gy = y - 1, gx = x - 4;
                if (gx >= 0 && gx < 7 && gy >= 0 && gy < 5) want = cl_digitGlyph(c.high)[gy * 7 + gx];
                if (gx >= 0 && gx < 7 && gy >= 6 && gy < 11)
                    want = cl_digitGlyph(c.low)[(gy - 6) * 7 + gx];
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(band[size_t(y) * rowLength + 1 + 3 * x + ch], want)
                        << "code " << c.code << " at (" << x << ", " << y << ")";
            }
            ASSERT_EQ(band[size_t(y) * rowLength], 0x55) << "filter byte of row " << y;
        }
    }
}

TEST(DrawGlyph, PrintableCodesFillTheWholeCell)
{
    cl_prepareGlyphs();
    const int width = 9, rowLength = 1 + 3 * width;
    std::vector<uint8_t> band(size_t(rowLength) * 11, 0x55);
    cl_drawGlyph(band.data(), rowLength, 1, ' ');
    for (int y = 0; y < 11; ++y)
        for (int x = 1; x < 8; ++x)
            EXPECT_EQ(band[size_t(y) * rowLength + 1 + 3 * x], 0) << "the cell is opaque";
    // A code taken as a signed char is still the same byte.
    cl_drawGlyph(band.data(), rowLength, 1, static_cast<char>(-56));
    EXPECT_EQ(band[1 + 3 * 1 + 3 * 1], cl_digitGlyph(12)[1]);
}

TEST(DrawText, CutsTheTextAtTheLastWholeCellWithRoomToSpare)
{
    cl_prepareGlyphs();
    // Character i stands at column 15 + 8 i and is drawn while its cell and
    // one pixel more lie inside the row.
    struct Case {
        int width, drawn;
    } cases[] = {{21, 0}, {22, 0}, {23, 1}, {30, 1}, {31, 2}, {46, 3}, {47, 4}, {200, 10}};
    const char text[] = "ABCDEFGHIJ";
    for (const Case& c : cases) {
        const int rowLength = 1 + 3 * c.width;
        std::vector<uint8_t> band(size_t(rowLength) * 11, 0x55);
        cl_drawText(band.data(), rowLength, 15, text);
        for (int i = 0; i < 10; ++i) {
            const int x = 15 + 8 * i;
            if (x >= c.width) break;
            const uint8_t* pixel = &band[size_t(1) * rowLength + 1 + 3 * x + 3 * 2];
            const uint8_t want = i < c.drawn ? cl_textGlyph(text[i])[7 + 2] : 0x55;
            EXPECT_EQ(*pixel, want) << "width " << c.width << ", character " << i;
        }
        // Nothing beyond the last cell drawn.
        const int end = c.drawn ? 15 + 8 * (c.drawn - 1) + 7 : 0;
        for (int y = 0; y < 11; ++y)
            for (int b = 1 + 3 * end; b < rowLength; ++b)
                ASSERT_EQ(band[size_t(y) * rowLength + b], 0x55) << "width " << c.width;
    }
}

// --- the stamped picture ---------------------------------------------------------

TEST_F(StampTest, ASixtyCharacterLineWidensTheMarginsOfA311By232Block)
{
    CaptureBuffer* cb = capture(311, 232);
    slot_.methodCode = CAPTURE_DDRAW;
    setLines({"Gardovar Screenshot ( ) Q3A baseq3 q3dm17", "000045 10.0.0.1:27960 Arena",
              std::string(60, 'M'), "Attempted: w=311 X h=232 at (x=50%,y=50%)",
              "Resulting: w=311 X h=232 sample=1"});
    DecodedPng png = stampAndDecode();
    EXPECT_EQ(cb->leftMargin, 100);
    EXPECT_EQ(cb->rightMargin, 100);
    EXPECT_EQ(cb->topMargin, 10);
    EXPECT_EQ(cb->bottomMargin, 96);
    EXPECT_EQ(png.width, 511u);
    EXPECT_EQ(png.height, 338u);
    EXPECT_EQ(drawn_[0][21], char(177)) << "the method code stands between the parentheses";
    expectMatchesRules(png);
}

TEST_F(StampTest, AOneByOneBlockStillGetsRoomForEveryLine)
{
    capture(1, 1);
    slot_.methodCode = CAPTURE_NONE;
    cl_stampLine1(gi(), &slot_);
    cl_stampLine3(gi(), &slot_);
    setLines({slot_.lines[0], "Player: 2003.02.03 14:05:09", slot_.lines[2],
              "ERROR: Invalid Height/Width parameters specified", "Screen Capture Failed"});
    DecodedPng png = stampAndDecode();
    EXPECT_EQ(png.height, 107u);
    size_t longest = 0;
    for (const std::string& line : drawn_) longest = std::max(longest, line.size());
    EXPECT_GE(png.width, 8 * longest + 30);
    EXPECT_LE(png.width, 8 * longest + 31);
    expectMatchesRules(png);
    // The last character of the longest line is drawn, not cut: the oracle's
    // cut rule must not have hidden it.
    EXPECT_LT(15 + 8 * (longest - 1) + 7, png.width);
}

TEST_F(StampTest, BlocksWiderThanTheTextKeepTheirMargins)
{
    capture(700, 12);
    setLines({"short", "", "", "", ""});
    DecodedPng png = stampAndDecode();
    EXPECT_EQ(png.width, 720u);
    EXPECT_EQ(png.height, 12u + 10 + 96);
    expectMatchesRules(png);
}

TEST_F(StampTest, MethodCodesShowAsBOverTheirLowDigit)
{
    const int codes[] = {CAPTURE_NONE, CAPTURE_DDRAW, CAPTURE_GL};
    for (int code : codes) {
        SCOPED_TRACE(code);
        if (slot_.capture) {
            free(slot_.capture->pixels);
            free(slot_.capture->raw);
            free(slot_.capture);
        }
        CaptureBuffer* cb = capture(40, 30);
        slot_.stage = STAGE_CAPTURE;
        slot_.methodCode = code;
        cl_stampLine1(gi(), &slot_);
        DecodedPng png = stampAndDecode();
        expectMatchesRules(png);
        // Cell 21 of line 1: B in rows 0..4, the low digit in rows 6..10.
        const uint32_t x0 = 15 + 8 * 21, top = cb->topMargin + 30 + 21;
        ASSERT_LT(x0 + 7, png.width);
        for (int gy = 0; gy < 11; ++gy) {
            for (int gx = 0; gx < 7; ++gx) {
                int want = 0;
                if (gy < 5) want = cl_digitGlyph(11)[gy * 7 + gx];
                if (gy > 5) want = cl_digitGlyph(code - 176)[(gy - 6) * 7 + gx];
                EXPECT_EQ(png.pixel(x0 + gx, top + gy)[0], want) << gx << "," << gy;
            }
        }
    }
}

TEST_F(StampTest, WithoutCapturedPixelsThePictureAreaStaysBlack)
{
    capture(50, 40, false);
    setLines({"", "", "", "", "Screen Capture Failed"});
    DecodedPng png = stampAndDecode();
    expectMatchesRules(png);
    EXPECT_EQ(png.pixel(10, 10)[0], 0);
}

// The stage paints the picture in bands over memory an earlier picture
// left: every byte is painted, whatever the bands.
TEST_F(StampTest, PaintedInBandsOverAnEarlierPictureTheStampFollowsItsRules)
{
    for (int band : {1, 7, 1000}) {
        SCOPED_TRACE(band);
        CaptureBuffer* cb = capture(61, 23);
        cb->raw = static_cast<uint8_t*>(malloc(200000));
        cb->rawCapacity = 200000;
        memset(cb->raw, 0x77, 200000);
        setLines({"Gardovar Screenshot ( ) Q3A", "Player: 2024.03.05 07:08:09", "", "",
                  "Resulting: w=61 X h=23 sample=1"});
        DecodedPng png = stampAndDecode(band);
        expectMatchesRules(png);
        free(cb->pixels);
        free(cb->raw);
        free(cb);
        slot_.capture = nullptr;
        slot_.stage = STAGE_CAPTURE;
    }
}

// A capture that delivered no block leaves its buffer as it was; the stamp
// shows the block black and leaves it black in the buffer too.
TEST_F(StampTest, ABlockTheCaptureDidNotDeliverIsBlackInThePictureAndTheBuffer)
{
    CaptureBuffer* cb = capture(20, 10);
    cb->progress.pixelsStale = 1;
    cl_stampScreenshot(gi(), &slot_);
    ASSERT_EQ(slot_.stage, STAGE_PNG);
    for (int32_t i = 0; i < cb->pixelsCapacity; ++i) ASSERT_EQ(cb->pixels[i], 0) << i;
    // The picture is what a black block gives.
    std::fill(block_.begin(), block_.end(), 0);
    slot_.stage = STAGE_CAPTURE;
    const std::vector<uint8_t> stale(cb->raw, cb->raw + cb->imageSize);
    cb->progress.pixelsStale = 0;
    cb->bottomMargin = 10;
    cb->leftMargin = cb->rightMargin = 10;
    cl_stampScreenshot(gi(), &slot_);
    EXPECT_EQ(std::vector<uint8_t>(cb->raw, cb->raw + cb->imageSize), stale);
}

TEST_F(StampTest, AShortPixelBufferIsCopiedOnlyAsFarAsItGoes)
{
    CaptureBuffer* cb = capture(20, 10);
    // Only three whole rows (and a bit) are really there.
    cb->pixelsCapacity = 3 * (1 + 3 * 20) + 5;
    block_.resize(size_t(3) * (1 + 3 * 20)); // the part row is not copied
    block_.resize(size_t(10) * (1 + 3 * 20), 0);
    DecodedPng png = stampAndDecode();
    expectMatchesRules(png);
}

TEST_F(StampTest, OverlongLinesAreCutTo255Characters)
{
    capture(10, 10);
    for (int k = 0; k < STAMP_LINES; ++k) memset(slot_.lines[k], 'W', STAMP_LINE_SIZE);
    DecodedPng png = stampAndDecode();
    EXPECT_EQ(drawn_[0].size(), 255u);
    EXPECT_EQ(png.width, 8u * 255 + 30);
    expectMatchesRules(png);
}

TEST_F(StampTest, AMissingCaptureBufferIsDroppedWithTheMemoryMessage)
{
    cl_stampScreenshot(gi(), &slot_);
    EXPECT_EQ(slot_.stage, STAGE_FINISHED);
    EXPECT_EQ(game().countPrinted("Memory Allocation Error (cl_captureScreen)"), 1)
        << game().printedSince();
}

TEST_F(StampTest, ARawBufferLargeEnoughIsReused)
{
    CaptureBuffer* cb = capture(30, 20);
    cb->raw = static_cast<uint8_t*>(malloc(100000));
    cb->rawCapacity = 100000;
    uint8_t* before = cb->raw;
    cl_stampScreenshot(gi(), &slot_);
    EXPECT_EQ(cb->raw, before);
    EXPECT_EQ(cb->rawCapacity, 100000);
    EXPECT_EQ(slot_.stage, STAGE_PNG);
}

// --- stamp lines 1 and 3 -----------------------------------------------------------

TEST_F(StampTest, LineOneNamesTheGameAndMapAndLeavesTheGapForTheMethod)
{
    game().setServerInfo("gamename", "baseq3");
    game().setServerInfo("mapname", "q3dm17");
    cl_stampLine1(gi(), &slot_);
    EXPECT_STREQ(slot_.lines[0], "Gardovar Screenshot ( ) Q3A baseq3 q3dm17");

    // Server texts are data, never a format; unknown keys read as empty.
    game().setServerInfo("gamename", "%s%n%d");
    cl_stampLine1(FakeGameTest::gi(), &slot_);
    EXPECT_STREQ(slot_.lines[0], "Gardovar Screenshot ( ) Q3A %s%n%d q3dm17");
}

TEST_F(StampTest, LineOneWithoutServerInfoHasEmptyFields)
{
    cl_stampLine1(gi(), &slot_);
    EXPECT_STREQ(slot_.lines[0], "Gardovar Screenshot ( ) Q3A  ");
}

TEST_F(StampTest, LineThreeTakesTheGuidOrTheGameIdentityThenTheName)
{
    const std::string pad31(31, ' ');
    struct Case {
        const char* guid;
        const char* identity; // 33 bytes copied as they stand, no terminator needed
        std::string want;
    } cases[] = {
        {"?", "", "*?" + pad31 + "* Player"},
        {"0123456789abcdef0123456789abcdef", "", "*0123456789abcdef0123456789abcdef* Player"},
        {"", "short", "short" + std::string(27, ' ') + " Player"},
        {"", "0123456789ABCDEF0123456789ABCDEFZ", "0123456789ABCDEF0123456789ABCDEF Player"},
    };
    for (const Case& c : cases) {
        cl_copyText(g_link.serverGuid, c.guid, SERVER_GUID_SIZE);
        memset(gi()->gameIdentity, 0, sizeof gi()->gameIdentity);
        memcpy(gi()->gameIdentity, c.identity, strlen(c.identity));
        cl_stampLine3(gi(), &slot_);
        EXPECT_EQ(std::string(slot_.lines[2]), c.want) << "guid " << c.guid;
    }
}

TEST_F(StampTest, LineThreeIsCutTo255Characters)
{
    game().setCvar("name", std::string(250, 'n'));
    cl_stampLine3(gi(), &slot_);
    EXPECT_EQ(strlen(slot_.lines[2]), 255u);
    EXPECT_EQ(std::string(slot_.lines[2]).substr(0, 36), "*?" + std::string(31, ' ') + "* n");
}

} // namespace

// imgcmp_test.cpp -- gvimgcmp against screenshots of the module's own making
//
// Every screenshot here comes out of the module's capture, stamp and PNG
// stages, reading a synthetic screen: the host platform's primary surface
// for DirectDraw, the fake game's read-back for the other method. The test
// writes the X dump of the same screen itself, in the layouts xwd may use.
// The tool must find the two alike to the last bit, must notice a dump of
// another moment (shifted, or a channel changed), and must refuse damaged
// files and arguments it cannot use with exit code 2 and a reason. Two files
// that xwd wrote on Xvfb hold the dump reader to what xwd really writes, in
// both its forms: data/truecolor_6x4.xwd, a window's dump, and
// data/multivisual_root_16x12.xwd, the dump of a black root with that
// window (of the DirectColor visual) at 5, 7, which xwd writes as it does
// with Wine's windows on the screen. The window's pixel x, y is
// x * 40 + 10, y * 60 + 5, (x + y) * 15 + 100.
//
// The pictures of the game's read-back test (gvglue_readback_test) are the
// test's own: a rectangle of a window on a dumped root, asked from the
// window's bottom left, read right or in the ways a read goes wrong.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "image_read.h"
#include "peer_codec.h"
#include "base/text.h"
#include "platform/host/host_seams.h"
#include "screenshot/capture.h"
#include "screenshot/png_writer.h"
#include "support/fake_game.h"
#include "unit/png_check.h"

using gvimgcmp::Bytes;

namespace {

const int32_t kHelloKey = 777;
const uint32_t kNow = 4242;

// Colour channel c (0 red, 1 green, 2 blue) of pixel x, y of the synthetic
// screen: noise, so that a dump shifted by a single pixel differs by far.
uint8_t screenColour(int x, int y, int c)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h);
}

typedef std::function<uint8_t(int x, int y, int c)> Colour;

// How a dump lays out its pixels.
struct DumpLayout {
    bool msbFirst;
    uint32_t masks[3];     // red, green, blue: 8 bits each
    uint32_t bytes;        // a pixel: 4 or 3
    uint32_t padBytes;     // after every row
    uint32_t colourCount;  // colormap entries before the pixels
    bool direct;           // DirectColor: the pixels index a colormap that
                           // turns every level upside down
};
const DumpLayout kXvfbLayout = {false, {0xFF0000, 0xFF00, 0xFF}, 4, 0, 256, false};
const DumpLayout kOtherLayout = {true, {0xFF, 0xFF00, 0xFF0000}, 4, 8, 3, false};
const DumpLayout kDirectLayout = {false, {0xFF0000, 0xFF00, 0xFF}, 3, 5, 256, true};

void put32(Bytes* b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

// An xwd file of a width x height dump of `colour`.
Bytes xwdFile(uint32_t width, uint32_t height, const Colour& colour, const DumpLayout& l = kXvfbLayout)
{
    const char name[] = "gvimgcmp test";
    const uint32_t pitch = l.bytes * width + l.padBytes;
    const uint32_t header[25] = {100 + uint32_t(sizeof name), 7, 2, 24, width, height, 0, l.msbFirst ? 1u : 0u, 32,
                                 l.msbFirst ? 1u : 0u, 32, 8 * l.bytes, pitch, l.direct ? 5u : 4u, l.masks[0],
                                 l.masks[1], l.masks[2], 8, 256, l.colourCount, width, height, 0, 0, 0};
    Bytes b;
    for (uint32_t v : header) put32(&b, v);
    b.insert(b.end(), name, name + sizeof name);
    for (uint32_t i = 0; i < l.colourCount; ++i) {
        uint32_t pixel = 0;
        for (int c = 0; c < 3; ++c) pixel |= i << __builtin_ctz(l.masks[c]);
        put32(&b, l.direct ? pixel : i);
        for (int k = 0; k < 3; ++k) {
            const uint32_t level = l.direct ? (255 - i) * 257 : i * 3 + k;
            b.push_back(static_cast<uint8_t>(level >> 8));
            b.push_back(static_cast<uint8_t>(level));
        }
        b.push_back(7);
        b.push_back(0);
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t pixel = 0;
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = colour(int(x), int(y), c);
                pixel |= uint32_t(l.direct ? 255 - v : v) << __builtin_ctz(l.masks[c]);
            }
            for (uint32_t k = 0; k < l.bytes; ++k)
                b.push_back(static_cast<uint8_t>(pixel >> (l.msbFirst ? 8 * (l.bytes - 1 - k) : 8 * k)));
        }
        b.insert(b.end(), l.padBytes, 0xA5);
    }
    return b;
}

bool writeBytes(const std::string& path, const Bytes& bytes)
{
    return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes readBytes(const std::string& path)
{
    std::string s;
    readFile(path, &s);
    return Bytes(s.begin(), s.end());
}

std::string readStream(FILE* f)
{
    std::string s;
    rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    fclose(f);
    return s;
}

struct Outcome {
    int code;
    std::string out, err;
};

Outcome imgcmp(const std::vector<std::string>& args)
{
    std::vector<const char*> argv = {"gvimgcmp"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    Outcome o;
    o.code = gvimgcmp::run(static_cast<int>(argv.size()), argv.data(), out, err);
    o.out = readStream(out);
    o.err = readStream(err);
    return o;
}

// --- PNG files made by hand, for the reader's own cases -----------------------

void putChunk(Bytes* png, const char* type, const Bytes& data)
{
    put32(png, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png->insert(png->end(), body.begin(), body.end());
    put32(png, uint32_t(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes ihdr(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colour = 2, uint8_t interlace = 0)
{
    Bytes d;
    put32(&d, width);
    put32(&d, height);
    for (uint8_t v : {depth, colour, uint8_t(0), uint8_t(0), interlace}) d.push_back(v);
    return d;
}

// A PNG of the given filtered rows (filter byte first), its stream split
// into `pieces` IDAT chunks.
Bytes pngFile(uint32_t width, uint32_t height, const Bytes& filtered, int pieces = 1)
{
    Bytes stream(compressBound(filtered.size()));
    uLongf length = stream.size();
    compress(stream.data(), &length, filtered.data(), filtered.size());
    stream.resize(length);
    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    putChunk(&png, "IHDR", ihdr(width, height));
    const size_t step = (stream.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < stream.size(); at += step)
        putChunk(&png, "IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step)));
    putChunk(&png, "IEND", Bytes());
    return png;
}

int paethOf(int a, int b, int c)
{
    const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The rows of rgb, each with the filter type given for it.
Bytes filterRows(uint32_t width, uint32_t height, const Bytes& rgb, const std::vector<int>& types)
{
    const size_t row = 3 * size_t(width);
    Bytes out;
    for (uint32_t y = 0; y < height; ++y) {
        const int type = types[y % types.size()];
        out.push_back(static_cast<uint8_t>(type));
        for (size_t i = 0; i < row; ++i) {
            const int x = rgb[y * row + i];
            const int a = i >= 3 ? rgb[y * row + i - 3] : 0, b = y ? rgb[(y - 1) * row + i] : 0;
            const int c = i >= 3 && y ? rgb[(y - 1) * row + i - 3] : 0;
            const int predicted[5] = {0, a, b, (a + b) / 2, paethOf(a, b, c)};
            out.push_back(static_cast<uint8_t>(x - predicted[type]));
        }
    }
    return out;
}

// --- the module's screenshots ---------------------------------------------------------

enum Method { kDirectDraw, kReadBack };

class ImgcmpTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        gi()->keyNumbers[2] = kHelloKey;
        shotPath_ = home() + "/shot.png";
        dumpPath_ = home() + "/dump.xwd";
    }
    void TearDown() override
    {
        cl_releaseSlotCapture(&slot());
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        FakeGameTest::TearDown();
    }

    ScreenshotSlot& slot() { return g_screenshots.slots[0]; }

    // The window's rectangle as Windows reports it: right and bottom past
    // the last pixel, which the module counts as part of its screen.
    void windowAt(int left, int top, int right, int bottom)
    {
        PlatWindowPlacement p = {1, left, top, right, bottom};
        host_setForegroundWindow(&p);
    }

    // A screen of width x height pixels of `colour` for DirectDraw: the
    // 32-bit surface holds blue, green, red and a spare byte.
    void surfaceOfScreen(int width, int height, const Colour& colour = screenColour)
    {
        surface_.assign(size_t(width) * height * 4, 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) surface_[(size_t(y) * width + x) * 4 + 2 - c] = colour(x, y, c);
        HostSurface s = {surface_.data(), width, height, width * 4, 32, nullptr, nullptr};
        host_setPrimarySurface(&s);
    }

    // The game's read-back instead: DirectDraw cannot start.
    void readBackScreen(int width, int height)
    {
        windowAt(0, 0, width, height);
        host_setPrimarySurface(nullptr);
        game().setScreen(width, height);
    }

    // Runs the module's stages on a request ("" for the player's own
    // screenshot) up to the PNG file, which goes to the shot's path.
    void moduleShot(const std::string& request)
    {
        cl_releaseSlotCapture(&slot());
        memset(&slot(), 0, sizeof slot());
        if (!request.empty()) {
            const std::string text = std::to_string(gvpeer::requestKey(kHelloKey, 45, false)) + " 45 " + request;
            cl_copyText(slot().requestText, text.c_str(), sizeof slot().requestText);
        }
        slot().stage = STAGE_CAPTURE;
        // The capture converts and stamps in bands, one a call outside ca.
        for (int band = 0; slot().stage == STAGE_CAPTURE && band < 100000; ++band)
            cl_captureScreen(gi(), &slot(), kNow);
        ASSERT_EQ(slot().stage, STAGE_PNG) << game().printedSince();
        for (int slice = 0; slot().stage == STAGE_PNG && slice < 1000; ++slice) cl_convertToPng(gi(), &slot());
        ASSERT_EQ(slot().stage, STAGE_UPLOAD) << game().printedSince();
        const CaptureBuffer* cb = slot().capture;
        ASSERT_TRUE(writeBytes(shotPath_, Bytes(cb->raw, cb->raw + cb->pngSize)));
    }

    void dump(const Bytes& xwd) { ASSERT_TRUE(writeBytes(dumpPath_, xwd)); }

    Outcome compare(const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {shotPath_, dumpPath_};
        args.insert(args.end(), more.begin(), more.end());
        return imgcmp(args);
    }

    // The usual pair: a shrunk server request read by DirectDraw from a
    // 640 x 480 window at 100, 50 of an 800 x 600 screen, and the root's dump.
    void directDrawShotOfTheRoot(const Colour& colour = screenColour)
    {
        windowAt(100, 50, 740, 530);
        surfaceOfScreen(800, 600, colour);
        moduleShot("640 480 50 50 2");
    }
    const std::vector<std::string> kRootWindow = {"--window", "100,50,640,480", "--request", "640", "480", "50", "50", "2"};

    std::vector<uint8_t> surface_;
    std::string shotPath_, dumpPath_;
};

} // namespace

TEST_F(ImgcmpTest, FindsTheModulesScreenshotsOfTheDumpedScreenAlike)
{
    // The read-back's picture, top row first, on a dump of the window
    // (offset 0, 0) or of a larger root around it.
    auto readBackColour = [](int w, int h, int left, int top) {
        return [=](int x, int y, int c) {
            const int wx = x - left, wy = y - top;
            if (wx < 0 || wy < 0 || wx >= w || wy >= h) return screenColour(x, y, c);
            return FakeGame::patternByte(wx, h - 1 - wy, c);
        };
    };
    struct Case {
        const char* name;
        Method method;
        std::string request;  // "" for the player's screenshot
        int screenW, screenH; // the surface (DirectDraw) or the game's picture
        std::vector<int> window; // DirectDraw: the window's rectangle as Windows has it
        int dumpW, dumpH, dumpLeft, dumpTop; // the read-back's window on the dump
        DumpLayout layout;
        std::vector<std::string> args;
        const char* size;     // of the sampled picture
    };
    const Case cases[] = {
        {"DirectDraw, a shrunk server request", kDirectDraw, "640 480 50 50 1", 800, 600, {100, 50, 740, 530}, 800, 600,
         0, 0, kXvfbLayout, {"--window", "100,50,640,480", "--request", "640", "480", "50", "50", "1"}, "311x232"},
        {"DirectDraw from a framed window, rate 2", kDirectDraw, "320 240 25 75 2", 800, 600, {96, 20, 744, 530}, 800, 600,
         0, 0, kOtherLayout,
         {"--window", "100,50,640,480", "--frame", "-4,-30,644,480", "--request", "320", "240", "25", "75", "2"},
         "160x120"},
        {"DirectDraw, a size clamped to the window at rate 4", kDirectDraw, "1002 1003 50 50 4", 800, 600,
         {100, 50, 740, 530}, 800, 600, 0, 0, kXvfbLayout,
         {"--window", "100,50,640,480", "--request", "1002", "1003", "50", "50", "4"}, "160x120"},
        {"DirectDraw, a request below the least size", kDirectDraw, "5 3 20 80 1", 800, 600, {100, 50, 740, 530}, 800,
         600, 0, 0, kXvfbLayout, {"--window", "100,50,640,480", "--request", "5", "3", "20", "80", "1"}, "10x10"},
        {"DirectDraw, rate 3 bounds as 3 and samples as 1", kDirectDraw, "640 480 0 100 3", 800, 600, {100, 50, 740, 530},
         800, 600, 0, 0, kXvfbLayout, {"--window", "100,50,640,480", "--request", "640", "480", "0", "100", "3"},
         "640x480"},
        {"DirectDraw, the player's screenshot, a DirectColor dump", kDirectDraw, "", 700, 520, {20, 10, 660, 490}, 700,
         520, 0, 0, kDirectLayout, {"--window", "20,10,640,480", "--player"}, "640x480"},
        {"read-back, rate 2 off centre, a DirectColor dump of the window", kReadBack, "200 100 30 70 2", 640, 480, {},
         640, 480, 0, 0, kDirectLayout, {"--window", "0,0,640,480", "--request", "200", "100", "30", "70", "2"}, "100x50"},
        {"read-back, rate 4 on a screen that is no multiple of it, a dump of the root", kReadBack, "1000 1000 50 50 4",
         203, 157, {}, 260, 200, 30, 20, kOtherLayout,
         {"--window", "30,20,203,157", "--request", "1000", "1000", "50", "50", "4"}, "50x39"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.method == kDirectDraw) {
            windowAt(c.window[0], c.window[1], c.window[2], c.window[3]);
            surfaceOfScreen(c.screenW, c.screenH);
            dump(xwdFile(c.dumpW, c.dumpH, screenColour, c.layout));
        } else {
            readBackScreen(c.screenW, c.screenH);
            dump(xwdFile(c.dumpW, c.dumpH, readBackColour(c.screenW, c.screenH, c.dumpLeft, c.dumpTop), c.layout));
        }
        moduleShot(c.request);
        const Outcome o = compare(c.args);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find(std::string("imgcmp: ") + c.size + " picture, mean abs diff R 0.00 G 0.00 B 0.00 (max 8): ok"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("worst pixel difference R 0 G 0 B 0"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(c.method == kDirectDraw ? "read by DirectDraw" : "read by the game's read-back"),
                  std::string::npos)
            << o.out;
    }
}

TEST_F(ImgcmpTest, ADumpOfAnotherMomentIsTooDifferent)
{
    directDrawShotOfTheRoot();
    struct Case {
        const char* name;
        int dx, dy;          // the dump's content moved by
        uint8_t redFlip;     // bits flipped in every red byte: the difference is exactly that
        const char* maxDiff;
        int code;
        const char* means;   // the means printed, or none to look for
    };
    const Case cases[] = {
        {"shifted three columns", 3, 0, 0, "8", 1, nullptr},
        {"shifted a row", 0, 1, 0, "8", 1, nullptr},
        {"red off by the limit", 0, 0, 8, "8", 0, "R 8.00 G 0.00 B 0.00 (max 8): ok"},
        {"red off by more", 0, 0, 16, "8", 1, "R 16.00 G 0.00 B 0.00 (max 8): too different"},
        {"red off by more, with a wider limit", 0, 0, 16, "16", 0, "R 16.00 G 0.00 B 0.00 (max 16): ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dump(xwdFile(800, 600, [&](int x, int y, int ch) {
            const uint8_t v = screenColour(x - c.dx, y - c.dy, ch);
            return static_cast<uint8_t>(ch == 0 ? v ^ c.redFlip : v);
        }));
        std::vector<std::string> args = kRootWindow;
        args.insert(args.end(), {"--max-diff", c.maxDiff});
        const Outcome o = compare(args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        if (c.means) EXPECT_NE(o.out.find(c.means), std::string::npos) << o.out;
        else EXPECT_NE(o.out.find(": too different"), std::string::npos) << o.out;
    }
}

TEST_F(ImgcmpTest, TheDifferencePictureHoldsEachPixelsDifference)
{
    directDrawShotOfTheRoot();
    // Blue 40 lower where it can be, 40 higher elsewhere: 40 everywhere.
    dump(xwdFile(800, 600, [](int x, int y, int c) {
        const uint8_t v = screenColour(x, y, c);
        return static_cast<uint8_t>(c != 2 ? v : v >= 40 ? v - 40 : v + 40);
    }));
    const std::string ppm = home() + "/diff.ppm";
    std::vector<std::string> args = kRootWindow;
    args.insert(args.end(), {"--diff-out", ppm});
    const Outcome o = compare(args);
    EXPECT_EQ(o.code, 1) << o.out << o.err;

    const Bytes file = readBytes(ppm);
    const std::string header = "P6\n320 240\n255\n";
    ASSERT_EQ(file.size(), header.size() + 320 * 240 * 3);
    EXPECT_EQ(std::string(file.begin(), file.begin() + header.size()), header);
    size_t wrong = 0;
    for (size_t i = header.size(); i < file.size(); i += 3)
        if (file[i] != 0 || file[i + 1] != 0 || file[i + 2] != 40) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

TEST_F(ImgcmpTest, APixelToleranceHoldsEveryPixelAndTheControlsWantDetail)
{
    // Every row of the screen alike: a read a row off or upside down looks
    // right, so the controls must say the picture cannot tell.
    const Colour rowsAlike = [](int x, int, int c) { return screenColour(x, 0, c); };
    // The first sampled pixel (100, 50 of the root) 40 red levels off: far
    // too little for the mean of 76800 pixels, one pixel for the tolerance.
    const Colour onePixelOff = [](int x, int y, int c) {
        const uint8_t v = screenColour(x, y, c);
        return static_cast<uint8_t>(x == 100 && y == 50 && c == 0 ? (v >= 40 ? v - 40 : v + 40) : v);
    };
    struct Case {
        const char* name;
        Colour screen, dump;
        std::vector<std::string> args;
        int code;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {"the same screen", screenColour, screenColour, {"--pixel-tolerance", "0", "--controls"}, 0,
         {"every pixel within 0 of the dump", "one row off, the picture would differ in ",
          "one column off, the picture would differ in ", "upside down, the picture would differ in "}},
        {"one pixel off by more than the tolerance", screenColour, onePixelOff, {"--pixel-tolerance", "39"}, 1,
         {"(max 8): ok", "1 of the 76800 pixels differ from the dump by more than 39"}},
        {"one pixel off by the tolerance", screenColour, onePixelOff, {"--pixel-tolerance", "40"}, 0,
         {"every pixel within 40 of the dump"}},
        {"rows alike, with the controls", rowsAlike, rowsAlike, {"--pixel-tolerance", "16", "--controls"}, 1,
         {"every pixel within 16 of the dump", "one row off, the picture would differ in 0 pixels: too plain",
          "upside down, the picture would differ in 0 pixels: too plain"}},
        {"rows alike, without them", rowsAlike, rowsAlike, {"--pixel-tolerance", "16"}, 0, {"every pixel within 16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        directDrawShotOfTheRoot(c.screen);
        dump(xwdFile(800, 600, c.dump));
        std::vector<std::string> args = kRootWindow;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = compare(args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        for (const char* text : c.says) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    }
}

TEST_F(ImgcmpTest, AScreenshotWithNothingCapturedMatchesNothing)
{
    // A surface of one colour and no read-back: the module stamps a black picture.
    windowAt(0, 0, 640, 480);
    surface_.assign(641 * 481 * 4, 0x30);
    HostSurface s = {surface_.data(), 641, 481, 641 * 4, 32, nullptr, nullptr};
    host_setPrimarySurface(&s);
    game().setReadPixelsAvailable(false);
    moduleShot("640 480 50 50 1");
    dump(xwdFile(640, 480, [](int, int, int) { return uint8_t(0); }));
    const Outcome o = compare({"--window", "0,0,640,480", "--request", "640", "480", "50", "50", "1"});
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("the module captured nothing"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Screen Capture Failed"), std::string::npos) << o.out;
}

TEST_F(ImgcmpTest, ArgumentsThatCannotMakeTheComparisonGiveExitCodeTwo)
{
    directDrawShotOfTheRoot();
    dump(xwdFile(800, 600, screenColour));
    const std::string png = shotPath_, xwd = dumpPath_;
    const std::vector<std::string> request = {"--request", "640", "480", "50", "50", "2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"nothing", {}, "usage:"},
        {"no window", with({png, xwd}, request), "usage:"},
        {"a window of three numbers", with({png, xwd, "--window", "1,2,3"}, request), "--window takes"},
        {"a window without width", with({png, xwd, "--window", "0,0,0,480"}, request), "--window takes"},
        {"neither request nor player", {png, xwd, "--window", "100,50,640,480"}, "say which screenshot"},
        {"both request and player", with({png, xwd, "--window", "100,50,640,480", "--player"}, request), "say which"},
        {"a random horizontal position", {png, xwd, "--window", "100,50,640,480", "--request", "640", "480", "101", "50", "2"},
         "draws one at random"},
        {"a random vertical position", {png, xwd, "--window", "100,50,640,480", "--request", "640", "480", "50", "-1", "2"},
         "draws one at random"},
        {"a limit that is no number", with({png, xwd, "--window", "100,50,640,480", "--max-diff", "x"}, request),
         "--max-diff takes"},
        {"a tolerance above 255", with({png, xwd, "--window", "100,50,640,480", "--pixel-tolerance", "256"}, request),
         "--pixel-tolerance takes"},
        {"a tolerance of a fraction", with({png, xwd, "--window", "100,50,640,480", "--pixel-tolerance", "1.5"}, request),
         "--pixel-tolerance takes"},
        {"controls without a tolerance", with({png, xwd, "--window", "100,50,640,480", "--controls"}, request),
         "--controls counts pixels"},
        {"a rectangle without --readback", with({png, xwd, "--window", "100,50,640,480", "--rect", "0,0,10,10"}, request),
         "go with --readback"},
        {"another request than the stamp's", {png, xwd, "--window", "100,50,640,480", "--request", "320", "240", "50", "50", "2"},
         "the request on this window gives \"Resulting: w=160 X h=120 sample=2\""},
        {"another position than the stamp's", {png, xwd, "--window", "100,50,640,480", "--request", "640", "480", "40", "50", "2"},
         "at (x=40%,y=50%)"},
        {"a window narrower than the module's", with({png, xwd, "--window", "100,50,300,480"}, request), "the stamp says"},
        {"a window beyond the dump", with({png, xwd, "--window", "400,350,640,480"}, request), "outside its 800 x 600"},
        {"a missing file", with({png, home() + "/none.xwd", "--window", "100,50,640,480"}, request), "cannot read"},
        {"the files swapped", with({xwd, png, "--window", "100,50,640,480"}, request), "signature is missing"},
        {"a difference picture that cannot be written",
         with({png, xwd, "--window", "100,50,640,480", "--diff-out", home() + "/none/diff.ppm"}, request), "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = imgcmp(c.args);
        EXPECT_EQ(o.code, 2) << o.out << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

TEST_F(ImgcmpTest, DamagedFilesGiveExitCodeTwoWithTheReason)
{
    directDrawShotOfTheRoot();
    const Bytes shot = readBytes(shotPath_);
    const Bytes root = xwdFile(800, 600, screenColour);
    // Offsets in the module's file: IHDR's data from 16, the one IDAT's from 41.
    auto changed = [](Bytes b, size_t at, uint8_t value, bool fixCrc = false) {
        b[at] = value;
        if (fixCrc) {
            const size_t data = at < 41 ? 16 : 41;
            const uint32_t length = uint32_t(b[data - 8]) << 24 | uint32_t(b[data - 7]) << 16 |
                                    uint32_t(b[data - 6]) << 8 | b[data - 5];
            const uint32_t crc = uint32_t(crc32(0, &b[data - 4], 4 + length));
            for (int k = 0; k < 4; ++k) b[data + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
        }
        return b;
    };
    auto cut = [](Bytes b, size_t size) {
        b.resize(size);
        return b;
    };
    auto word = [](Bytes b, int index, uint32_t value) {
        for (int k = 0; k < 4; ++k) b[4 * index + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
        return b;
    };
    Bytes longer = shot;
    longer.push_back(0);
    Bytes longerDump = root;
    longerDump.push_back(0);

    struct Case {
        const char* name;
        bool isDump;
        Bytes file;
        const char* says;
    };
    const Case cases[] = {
        {"an empty PNG", false, Bytes(), "signature is missing"},
        {"a PNG cut inside IHDR", false, cut(shot, 20), "cut short inside a chunk"},
        {"a PNG cut inside IDAT", false, cut(shot, shot.size() / 2), "cut short inside a chunk"},
        {"a PNG without IEND", false, cut(shot, shot.size() - 12), "no IEND chunk"},
        {"a byte after IEND", false, longer, "1 bytes follow the IEND chunk"},
        {"a damaged IDAT", false, changed(shot, 60, shot[60] ^ 0x40), "the CRC of chunk IDAT is wrong"},
        {"a damaged stream with its CRC made good", false, changed(shot, 43, shot[43] ^ 0xFF, true), "does not inflate"},
        {"16-bit samples", false, changed(shot, 24, 16, true), "only 8-bit RGB"},
        {"RGBA", false, changed(shot, 25, 6, true), "only 8-bit RGB"},
        {"interlaced", false, changed(shot, 28, 1, true), "interlaced"},
        {"an empty dump", true, Bytes(), "less than an XWD header"},
        {"a dump cut in its pixels", true, cut(root, root.size() - 1), "the file is cut short"},
        {"a byte after the pixels", true, longerDump, "1 bytes follow the pixels"},
        {"a header size below the header", true, word(root, 0, 20), "not an XWD file"},
        {"file version 6", true, word(root, 1, 6), "not 7"},
        {"XYPixmap", true, word(root, 2, 1), "only ZPixmap"},
        {"depth 16", true, word(root, 3, 16), "only depth 24"},
        {"16 bits per pixel", true, word(root, 11, 16), "only depth 24 at 24 or 32 bits per pixel"},
        {"DirectColor with a colormap of other pixels", true, word(root, 13, 5), "colormap lacks values"},
        {"a huge pixmap", true, word(word(root, 4, 0x7FFFFFFF), 12, 0xFFFFFFFF), "a pixmap of"},
        {"rows shorter than their pixels", true, word(root, 12, 100), "bytes per line"},
        {"PseudoColor", true, word(root, 13, 3), "only TrueColor (4) and DirectColor (5)"},
        {"overlapping masks", true, word(root, 15, 0xFFFF00), "not three separate runs"},
        {"a mask with a gap", true, word(root, 16, 0xF0F), "not three separate runs"},
        {"colours past the file's end", true, word(root, 19, 0xFFFFFFFF), "the file is cut short"},
        {"byte order 2", true, word(root, 7, 2), "neither LSBFirst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeBytes(shotPath_, c.isDump ? shot : c.file));
        dump(c.isDump ? c.file : root);
        const Outcome o = compare(kRootWindow);
        EXPECT_EQ(o.code, 2) << o.out << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }

    // Wherever either file is cut, the tool says so and reads nothing past
    // the end (the sanitizer build would see it).
    for (size_t size = 0; size < shot.size(); size += size < 64 ? 1 : 997) {
        ASSERT_TRUE(writeBytes(shotPath_, cut(shot, size)));
        dump(root);
        EXPECT_EQ(compare(kRootWindow).code, 2) << "PNG cut to " << size;
    }
    ASSERT_TRUE(writeBytes(shotPath_, shot));
    for (size_t size = 0; size < root.size(); size += size < 160 ? 1 : 40009) {
        dump(cut(root, size));
        EXPECT_EQ(compare(kRootWindow).code, 2) << "dump cut to " << size;
    }
}

// --- the game's read-back test ---------------------------------------------------------

namespace {

// A root of 120 x 90 with the game's 64 x 48 window at 30, 20. The root
// around the window is noise as well, so that a picture which is not black
// outside the window shows it.
const int kRootW = 120, kRootH = 90, kWinX = 30, kWinY = 20, kWinW = 64, kWinH = 48;
const std::string kRootWindowGeometry = "30,20,64,48";

// How the picture was read: right, or as a read that went wrong.
enum ReadFault { kReadRight, kReadRowOff, kReadColumnOff, kReadUpsideDown, kReadUnclipped };

// The PPM gvglue_readback_test writes for the rectangle x, y, w, h (from
// the window's bottom left) of the window on a root of `colour`: rows top
// first, black outside the window. `nudge` levels are added to the red of
// the picture's first pixel.
Bytes readBackPpm(const Colour& colour, int x, int y, int w, int h, ReadFault fault = kReadRight, int nudge = 0)
{
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(header.begin(), header.end());
    const int top = kWinH - y - h; // the window row of the picture's top row
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int row = (fault == kReadUpsideDown ? h - 1 - r : r) + (fault == kReadRowOff ? 1 : 0);
            const int wx = x + c + (fault == kReadColumnOff ? 1 : 0), wy = top + row;
            const bool inside = wx >= 0 && wx < kWinW && wy >= 0 && wy < kWinH;
            for (int k = 0; k < 3; ++k)
                b.push_back(inside || fault == kReadUnclipped ? colour(kWinX + wx, kWinY + wy, k) : 0);
        }
    uint8_t& red = b[header.size()];
    red = static_cast<uint8_t>(red >= 128 ? red - nudge : red + nudge);
    return b;
}

} // namespace

TEST_F(ImgcmpTest, TheReadBackTestsPictureIsHeldAgainstTheWindowOnTheDump)
{
    const Colour rowsAlike = [](int x, int, int c) { return screenColour(x, 0, c); };
    struct Case {
        const char* name;
        Colour colour;
        int rect[4];
        ReadFault fault;
        int nudge;
        std::vector<std::string> args;
        int code;
        std::vector<const char*> says;
    };
    const std::vector<std::string> strict = {"--pixel-tolerance", "16", "--controls"};
    auto with = [](std::vector<std::string> a, const char* more) {
        a.push_back(more);
        return a;
    };
    const Case cases[] = {
        {"a rectangle inside the window", screenColour, {5, 6, 40, 30}, kReadRight, 0, strict, 0,
         {"40x30 of it at 0,0 is the dump's from 35,32", "every pixel within 16 of the dump",
          "mean abs diff R 0.00 G 0.00 B 0.00"}},
        {"beyond every edge, clipped", screenColour, {-4, -3, 72, 54}, kReadRight, 0, with(strict, "--clipped"), 0,
         {"64x48 of it at 4,3 is the dump's from 30,20", "all 816 pixels outside the window are black",
          "every pixel within 16"}},
        // y counts from the bottom: the window's top right corner (too few
        // pixels of it in the window for the controls).
        {"over the top right corner, clipped", screenColour, {40, 30, 40, 30}, kReadRight, 0,
         {"--pixel-tolerance", "16", "--clipped"}, 0, {"24x18 of it at 0,12 is the dump's from 70,20", "all 768 pixels outside", "every pixel within 16"}},
        {"a row off", screenColour, {5, 6, 40, 30}, kReadRowOff, 0, strict, 1, {"pixels differ from the dump by more than 16"}},
        {"a column off", screenColour, {5, 6, 40, 30}, kReadColumnOff, 0, strict, 1, {"by more than 16"}},
        {"upside down", screenColour, {5, 6, 40, 30}, kReadUpsideDown, 0, strict, 1, {"by more than 16"}},
        {"clipped, with the root's pixels outside the window", screenColour, {-4, -3, 72, 54}, kReadUnclipped, 0,
         with(strict, "--clipped"), 1, {"of the 816 pixels outside the window are not black", "every pixel within 16"}},
        {"one pixel off by the tolerance", screenColour, {5, 6, 40, 30}, kReadRight, 16, strict, 0,
         {"every pixel within 16"}},
        {"one pixel off by more", screenColour, {5, 6, 40, 30}, kReadRight, 17, strict, 1,
         {"1 of the 1200 pixels differ from the dump by more than 16", "(max 8): ok"}},
        {"rows alike, with the controls", rowsAlike, {5, 6, 40, 30}, kReadRight, 0, strict, 1,
         {"every pixel within 16", "one row off, the picture would differ in 0 pixels: too plain"}},
        {"rows alike, without them", rowsAlike, {5, 6, 40, 30}, kReadRight, 0, {"--pixel-tolerance", "16"}, 0,
         {"every pixel within 16"}},
    };
    const std::string ppm = home() + "/readback.ppm";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dump(xwdFile(kRootW, kRootH, c.colour));
        const int* r = c.rect;
        ASSERT_TRUE(writeBytes(ppm, readBackPpm(c.colour, r[0], r[1], r[2], r[3], c.fault, c.nudge)));
        std::vector<std::string> args = {"--readback", ppm, dumpPath_, "--window", kRootWindowGeometry, "--rect",
                                         std::to_string(r[0]) + "," + std::to_string(r[1]) + "," +
                                             std::to_string(r[2]) + "," + std::to_string(r[3])};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = imgcmp(args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        for (const char* text : c.says) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    }
}

TEST_F(ImgcmpTest, TheReadBackTestsDamagedPictureOrArgumentsGiveExitCodeTwo)
{
    dump(xwdFile(kRootW, kRootH, screenColour));
    const Bytes good = readBackPpm(screenColour, 5, 6, 40, 30);
    const std::string ppm = home() + "/readback.ppm", xwd = dumpPath_;
    const std::vector<std::string> usual = {"--readback", ppm, xwd, "--window", kRootWindowGeometry, "--rect", "5,6,40,30"};
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    auto cut = [](Bytes b, size_t size) {
        b.resize(size);
        return b;
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes picture;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"an empty picture", Bytes(), usual, "does not begin with P6"},
        {"a plain-text PPM", text("P3\n40 30\n255\n0 0 0\n"), usual, "does not begin with P6"},
        {"a picture cut in its header", text("P6\n40 3"), usual, "cut short in its header, at the height"},
        {"a picture cut in its pixels", cut(good, good.size() - 1), usual, "the file is cut short: 40 x 30 pixels need 3600"},
        {"a byte after the pixels", longer, usual, "1 bytes follow the pixels"},
        {"16-bit samples", text("P6\n40 30\n65535\n"), usual, "only 8-bit samples"},
        {"a width of 0", text("P6\n0 30\n255\n"), usual, "a picture of 0 x 30"},
        {"a huge header", text("P6\n99999999999999999999 30\n255\n"), usual, "the header's width is too large"},
        {"a size too large together", text("P6\n30000 30000\n255\n"), usual, "a picture of 30000 x 30000"},
        {"a height that is no number", text("P6\n40 x30\n255\n"), usual, "the header's height is no decimal number"},
        {"another size than the rectangle's", good, with(usual, {"--rect", "5,6,40,31"}), "not of the 40 x 31 asked for"},
        {"a rectangle that misses the window", readBackPpm(screenColour, 64, 0, 10, 10),
         with(usual, {"--rect", "64,0,10,10"}), "misses the 64 x 48 window"},
        {"a window beyond the dump", good, with(usual, {"--window", "80,50,64,48"}), "is not inside the dump's 120 x 90"},
        {"clipped, but inside the window", good, with(usual, {"--clipped"}), "nothing would show the clipping"},
        {"no rectangle", good, {"--readback", ppm, xwd, "--window", kRootWindowGeometry}, "--readback needs"},
        {"a rectangle without height", good, with(usual, {"--rect", "5,6,40,0"}), "--rect takes"},
        {"the screenshot's options", good, with(usual, {"--player"}), "not the read-back test's"},
        {"controls without a tolerance", good, with(usual, {"--controls"}), "--controls counts pixels"},
        {"the files swapped", good, {"--readback", xwd, ppm, "--window", kRootWindowGeometry, "--rect", "5,6,40,30"},
         "does not begin with P6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeBytes(ppm, c.picture));
        const Outcome o = imgcmp(c.args);
        EXPECT_EQ(o.code, 2) << o.out << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }

    // Wherever the picture is cut, the tool says so and reads nothing past
    // its end (the sanitizer build would see it).
    for (size_t size = 0; size < good.size(); size += size < 32 ? 1 : 499) {
        ASSERT_TRUE(writeBytes(ppm, cut(good, size)));
        EXPECT_EQ(imgcmp(usual).code, 2) << "picture cut to " << size;
    }
}

TEST(ImgcmpReaders, ReadEveryPngFilterTypeAcrossSeveralIdatChunks)
{
    // Few levels, so that the predictors often meet ties and odd sums.
    const uint32_t w = 16, h = 12;
    Bytes rgb(3 * w * h);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(37 * (screenColour(int(i), 0, 0) % 5));
    const Bytes png = pngFile(w, h, filterRows(w, h, rgb, {0, 1, 2, 3, 4, 4, 3, 2, 1}), 3);

    // libpng reads the file as this test meant it, so a fault of the test's
    // own filtering cannot pass for one of the reader.
    const DecodedPng reference = decodePng(png.data(), png.size());
    ASSERT_TRUE(reference.ok) << reference.error;
    EXPECT_EQ(reference.rgb, rgb);

    gvimgcmp::Image image;
    std::string why;
    ASSERT_TRUE(gvimgcmp::readPng(png, &image, &why)) << why;
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(image.rgb, rgb);

    // A filter type past Paeth, and IDAT chunks with another chunk between them.
    Bytes bad = filterRows(w, h, rgb, {0});
    bad[(1 + 3 * w) * 4] = 5;
    EXPECT_FALSE(gvimgcmp::readPng(pngFile(w, h, bad), &image, &why));
    EXPECT_EQ(why, "row 4 has filter type 5 (0 to 4 exist)");
    Bytes split = pngFile(w, h, filterRows(w, h, rgb, {0}), 2);
    const size_t second = 8 + 25 + 12 + (uint32_t(split[33]) << 24 | uint32_t(split[34]) << 16 | uint32_t(split[35]) << 8 | split[36]);
    Bytes between;
    putChunk(&between, "tEXt", Bytes(4, 'x'));
    split.insert(split.begin() + second, between.begin(), between.end());
    EXPECT_FALSE(gvimgcmp::readPng(split, &image, &why));
    EXPECT_EQ(why, "the IDAT chunks do not follow one another");
}

TEST(ImgcmpReaders, ReadPpmAsTheGlueWritesItAndAsNetpbmAllows)
{
    // The pixels begin right after the one blank that ends the header,
    // even where they look like white space or a comment.
    const std::string pixels("# \n\0\t\x80", 6);
    struct Case {
        const char* name;
        std::string header;
    };
    const Case cases[] = {
        {"as the glue writes it", "P6\n2 1\n255\n"},
        {"other blanks and comments", "P6 # made by hand\n\t2\r\n# two pixels\n1 255 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.header + pixels;
        gvimgcmp::Image image;
        std::string why;
        ASSERT_TRUE(gvimgcmp::readPpm(Bytes(file.begin(), file.end()), &image, &why)) << why;
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 1u);
        EXPECT_EQ(image.rgb, Bytes(pixels.begin(), pixels.end()));
    }
}

TEST(ImgcmpReaders, ReadDumpsAsXwdWritesThem)
{
    struct Case {
        const char* file;
        uint32_t width, height, windowLeft, windowTop;
    };
    const Case cases[] = {
        {"truecolor_6x4.xwd", 6, 4, 0, 0},
        {"multivisual_root_16x12.xwd", 16, 12, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = readBytes(std::string(GV_UNIT_DATA_DIR) + "/" + c.file);
        gvimgcmp::Image image;
        std::string why;
        ASSERT_TRUE(gvimgcmp::readXwd(file, &image, &why)) << why;
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const int wx = int(x - c.windowLeft), wy = int(y - c.windowTop);
                std::vector<int> want = {0, 0, 0};
                if (wx >= 0 && wx < 6 && wy >= 0 && wy < 4) want = {wx * 40 + 10, wy * 60 + 5, (wx + wy) * 15 + 100};
                const uint8_t* p = image.pixel(x, y);
                EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), want) << x << "," << y;
            }
    }
}

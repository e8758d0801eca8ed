// capture_test.cpp -- the capture stage: request rules, retries, both methods

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/shared.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "peer_codec.h"
#include "screenshot/capture.h"
#include "screenshot/png_writer.h"
#include "support/fake_game.h"

namespace {

const int32_t kHelloKey = 777; // third number of the server's hello
const uint32_t kNow = 4242;

// The key a server sends with request 45, which passes the acceptance test
// together with kHelloKey; bad: one that fails it.
uint32_t keyOf45(bool bad = false)
{
    return gvpeer::requestKey(kHelloKey, 45, bad);
}

// Byte c (0 blue, 1 green, 2 red, 3 unused) of the 32-bit surface pixel at (x, y).
uint8_t surfaceByte(int x, int y, int c)
{
    switch (c) {
    case 0: return static_cast<uint8_t>(x + 3 * y);
    case 1: return static_cast<uint8_t>(x * 5 + y);
    case 2: return static_cast<uint8_t>(x ^ (y * 7));
    default: return 0xEE;
    }
}

class CaptureTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        gi()->keyNumbers[2] = kHelloKey;
        game().setServerAddress("10.1.2.3:27960");
        game().setServerInfo("sv_hostname", "Test Host");
    }
    void TearDown() override
    {
        host_useRealMicroClock();
        host_setSurfacePending(0);
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        FakeGameTest::TearDown();
    }

    // The game's window in front, at (left, top) with the given size.
    void windowInFront(int left, int top, int width, int height, uint32_t showState = 1)
    {
        PlatWindowPlacement p = {showState, left, top, left + width - 1, top + height - 1};
        host_setForegroundWindow(&p);
    }

    // A 32-bit surface of the given size: the pattern, or one colour.
    void surfaceOf(int width, int height, bool solid = false, const char* failure = nullptr)
    {
        surfacePixels_.assign(static_cast<size_t>(width) * height * 4, 0x30);
        if (!solid)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 4; ++c)
                        surfacePixels_[(static_cast<size_t>(y) * width + x) * 4 + c] = surfaceByte(x, y, c);
        HostSurface s = {surfacePixels_.data(), width, height, width * 4, 32, nullptr, failure};
        host_setPrimarySurface(&s);
    }

    // A working DirectDraw capture of a 640 x 480 game.
    void screenReadable()
    {
        windowInFront(0, 0, 640, 480);
        surfaceOf(640, 480);
    }

    ScreenshotSlot& slot() { return g_screenshots.slots[0]; }

    // A fresh request in slot 0, as the request handling leaves it.
    void serverRequest(const std::string& afterNumber, uint32_t key = keyOf45())
    {
        cl_releaseSlotCapture(&slot());
        memset(&slot(), 0, sizeof slot());
        std::string text = "  " + std::to_string(key) + " 45 " + afterNumber + " \t";
        cl_copyText(slot().requestText, text.c_str(), sizeof slot().requestText);
        slot().stage = STAGE_CAPTURE;
    }

    void playerRequest()
    {
        cl_releaseSlotCapture(&slot());
        memset(&slot(), 0, sizeof slot());
        slot().stage = STAGE_CAPTURE;
    }

    // One run of the stage, and the runs that follow while the picture is
    // converted and stamped band by band (a test's call has no frame budget:
    // one band a call), up to where the stage waits or is done.
    void run() { runAt(kNow); }
    void runAt(uint32_t now)
    {
        cl_captureScreen(gi(), &slot(), now);
        for (int calls = 0; calls < 100000 && slot().stage == STAGE_CAPTURE && slot().capture &&
                            slot().capture->progress.phase != CAPTURE_PHASE_NONE;
             ++calls)
            cl_captureScreen(gi(), &slot(), now);
    }

    std::string line(int n) { return slot().lines[n - 1]; }

    // Pixel (column x, row y) of the sampled block, red green blue.
    std::vector<int> sampled(int x, int y)
    {
        const CaptureBuffer* cb = slot().capture;
        const uint8_t* p = cb->pixels + static_cast<size_t>(y) * (1 + 3 * cb->resultWidth) + 1 + 3 * x;
        return {p[0], p[1], p[2]};
    }

    bool sampledBlockIsBlack()
    {
        const CaptureBuffer* cb = slot().capture;
        for (int y = 0; y < cb->resultHeight; ++y)
            for (int x = 0; x < cb->resultWidth; ++x)
                if (sampled(x, y) != std::vector<int>{0, 0, 0}) return false;
        return true;
    }

    // Runs the stage as ca calls would, each with the frame's budget on a
    // clock that moves step us a reading, until the picture is ready; the
    // number of calls it took.
    int runFrames(uint32_t step)
    {
        host_setMicroClock(1000000, step);
        int calls = 0;
        while (slot().stage == STAGE_CAPTURE && calls < 10000) {
            cl_workStart(&g_work, kWorkBudgetMicros);
            cl_captureScreen(gi(), &slot(), kNow);
            ++calls;
        }
        g_work.limit = 0;
        host_useRealMicroClock();
        return calls;
    }

    // The stamped picture and the sampled block, as the later stages see them.
    std::vector<uint8_t> stamped()
    {
        const CaptureBuffer* cb = slot().capture;
        return std::vector<uint8_t>(cb->raw, cb->raw + cb->imageSize);
    }
    std::vector<uint8_t> block()
    {
        const CaptureBuffer* cb = slot().capture;
        if (!cb->pixels) return {};
        const size_t size = static_cast<size_t>(cb->resultHeight) * (1 + 3 * cb->resultWidth);
        return std::vector<uint8_t>(cb->pixels, cb->pixels + size);
    }

    std::vector<uint8_t> surfacePixels_;
};

} // namespace

TEST_F(CaptureTest, ServerRequestIsShrunkAndReadFromThePrimarySurface)
{
    // The game's window lies inside a larger screen.
    windowInFront(100, 50, 640, 480);
    surfaceOf(800, 600);
    serverRequest("640 480 50 50 1");
    size_t printed = mark();

    run();

    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().requestNumber, 45);
    EXPECT_EQ(slot().methodCode, CAPTURE_DDRAW);
    EXPECT_EQ(line(2), "000045 10.1.2.3:27960 Test Host");
    EXPECT_EQ(line(4), "Attempted: w=311 X h=232 at (x=50%,y=50%)");
    EXPECT_EQ(line(5), "Resulting: w=311 X h=232 sample=1");
    const CaptureBuffer* cb = slot().capture;
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->width, 311);
    EXPECT_EQ(cb->height, 232);
    EXPECT_EQ(cb->screenWidth, 640);
    EXPECT_EQ(cb->screenHeight, 480);
    EXPECT_EQ(cb->xOffset, (640 - 311) * 50 / 100);
    EXPECT_EQ(cb->yOffset, (480 - 232) * 50 / 100);
    EXPECT_EQ(cb->bitsPerPixel, 32);
    EXPECT_EQ(cb->resultWidth, 311);
    EXPECT_EQ(cb->resultHeight, 232);
    // The block starts at the window's corner plus the offsets, top row first.
    for (int y : {0, 231})
        for (int x : {0, 17, 310}) {
            int sx = 100 + cb->xOffset + x, sy = 50 + cb->yOffset + y;
            EXPECT_EQ(sampled(x, y), (std::vector<int>{surfaceByte(sx, sy, 2), surfaceByte(sx, sy, 1),
                                                        surfaceByte(sx, sy, 0)}))
                << "x " << x << " y " << y;
        }
    EXPECT_TRUE(game().readPixelsCalls.empty());
    EXPECT_EQ(printedSince(printed).size(), 0u);
}

TEST_F(CaptureTest, RequestSizesPositionsAndSampleRates)
{
    // Positions out of range are drawn after seeding with the tick.
    plat_srand(kNow);
    const int firstDraw = plat_rand() % 101;
    const int secondDraw = plat_rand() % 101;

    struct Case {
        std::string request;
        std::string attempted;
        std::string resulting;
    };
    const Case cases[] = {
        {"5 480 50 50 1", "Attempted: w=10 X h=480 at (x=50%,y=50%)", "Resulting: w=10 X h=480 sample=1"},
        {"200 3 50 50 1", "Attempted: w=200 X h=10 at (x=50%,y=50%)", "Resulting: w=200 X h=10 sample=1"},
        {"200 200 150 -3 1",
         "Attempted: w=200 X h=200 at (x=" + std::to_string(firstDraw) + "%,y=" +
             std::to_string(secondDraw) + "%)",
         "Resulting: w=200 X h=200 sample=1"},
        {"200 200 0 100 1", "Attempted: w=200 X h=200 at (x=0%,y=100%)", "Resulting: w=200 X h=200 sample=1"},
        {"200 200 50 50 0", "Attempted: w=200 X h=200 at (x=50%,y=50%)", "Resulting: w=200 X h=200 sample=1"},
        {"200 200 50 50 9", "Attempted: w=200 X h=200 at (x=50%,y=50%)", "Resulting: w=50 X h=50 sample=4"},
        // Rate 3 bounds the size as 3 but samples as 1.
        {"640 480 50 50 3", "Attempted: w=640 X h=480 at (x=50%,y=50%)", "Resulting: w=640 X h=480 sample=1"},
        {"640 480 50 50 2", "Attempted: w=640 X h=480 at (x=50%,y=50%)", "Resulting: w=320 X h=240 sample=2"},
        // 62500 sampled pixels: not shrunk, rounded down to multiples of 4,
        // then clamped to the window.
        {"1002 1003 50 50 4", "Attempted: w=1000 X h=1000 at (x=50%,y=50%)", "Resulting: w=160 X h=120 sample=4"},
        {"201 203 50 50 2", "Attempted: w=200 X h=202 at (x=50%,y=50%)", "Resulting: w=100 X h=101 sample=2"},
        // Huge numbers shrink without overflowing the product.
        {"2000000000 2000000000 50 50 1", "", ""},
        // Tokens that are missing keep the start values.
        {"", "Attempted: w=311 X h=232 at (x=50%,y=50%)", "Resulting: w=311 X h=232 sample=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        screenReadable();
        serverRequest(c.request);
        run();
        ASSERT_EQ(slot().stage, STAGE_PNG);
        if (!c.attempted.empty()) {
            EXPECT_EQ(line(4), c.attempted);
            EXPECT_EQ(line(5), c.resulting);
        } else {
            const CaptureBuffer* cb = slot().capture;
            EXPECT_LE(cb->resultWidth * cb->resultHeight, CAPTURE_MAX_SAMPLED);
            EXPECT_EQ(slot().methodCode, CAPTURE_DDRAW);
        }
        cl_releaseSlotCapture(&slot());
    }
}

TEST_F(CaptureTest, RequestWithAKeyThatFailsTheTestIsDroppedSilently)
{
    screenReadable();
    serverRequest("640 480 50 50 1", keyOf45(true));
    size_t printed = mark();

    run();

    EXPECT_EQ(slot().stage, STAGE_FINISHED);
    EXPECT_EQ(slot().capture, nullptr);
    EXPECT_EQ(slot().requestNumber, 0);
    EXPECT_EQ(host_surfaceReads(), 0);
    EXPECT_TRUE(game().readPixelsCalls.empty());
    EXPECT_TRUE(game().packets.empty());
    EXPECT_EQ(printedSince(printed).size(), 0u);
}

TEST_F(CaptureTest, ReasonsThatDoNotNameDirectDrawAreRetriedThenGiveABlackPicture)
{
    struct Case {
        const char* name;
        bool window;
        uint32_t showState;
        const char* reason;
    };
    const Case cases[] = {
        {"another program in front", false, 1, "Application Not Active"},
        {"window minimised", true, 2, "Window Not Showing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.window) windowInFront(0, 0, 640, 480, c.showState);
        else host_setForegroundWindow(nullptr);
        surfaceOf(640, 480);
        serverRequest("640 480 50 50 1");
        const CaptureBuffer* buffer = nullptr;
        const uint8_t* pixels = nullptr;
        for (int runNo = 1; runNo <= 3; ++runNo) {
            run();
            EXPECT_EQ(slot().stage, STAGE_CAPTURE) << "run " << runNo;
            EXPECT_EQ(slot().captureFailures, runNo);
            // Every attempt works in the memory of the first.
            if (runNo == 1) buffer = slot().capture, pixels = slot().capture->pixels;
            EXPECT_EQ(slot().capture, buffer) << "run " << runNo;
            EXPECT_EQ(slot().capture->pixels, pixels) << "run " << runNo;
        }
        run();
        ASSERT_EQ(slot().stage, STAGE_PNG);
        EXPECT_EQ(slot().capture->pixels, pixels);
        EXPECT_EQ(line(4), c.reason);
        EXPECT_EQ(line(5), "Screen Capture Failed");
        EXPECT_EQ(slot().methodCode, CAPTURE_NONE);
        EXPECT_EQ(host_surfaceReads(), 0);
        EXPECT_TRUE(game().readPixelsCalls.empty());
        EXPECT_TRUE(sampledBlockIsBlack());
        cl_releaseSlotCapture(&slot());
    }
}

TEST_F(CaptureTest, DirectDrawFailuresSwitchToTheReadBackInTheSameRun)
{
    struct Case {
        const char* name;
        bool surface;
        bool solid;
        const char* failure;
    };
    const Case cases[] = {
        {"surface of one colour", true, true, nullptr},
        {"no DirectDraw", false, false, nullptr},
        {"surface cannot be locked", true, false, "Unable to Lock DDraw Surface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game().readPixelsCalls.clear();
        windowInFront(0, 0, 640, 480);
        if (c.surface) surfaceOf(640, 480, c.solid, c.failure);
        else host_setPrimarySurface(nullptr);
        serverRequest("640 480 50 50 1");

        run();

        ASSERT_EQ(slot().stage, STAGE_PNG);
        EXPECT_EQ(slot().methodCode, CAPTURE_GL);
        EXPECT_EQ(line(4), "");
        EXPECT_EQ(line(5), "Resulting: w=311 X h=232 sample=1");
        ASSERT_EQ(game().readPixelsCalls.size(), 1u);
        const ReadPixelsCall& call = game().readPixelsCalls[0];
        EXPECT_EQ(call.x, (640 - 311) * 50 / 100);
        EXPECT_EQ(call.y, (480 - 232) * 50 / 100);
        EXPECT_EQ(call.width, 311);
        EXPECT_EQ(call.height, 232);
        EXPECT_EQ(call.format, static_cast<unsigned>(FAKE_GL_RGB));
        EXPECT_EQ(call.type, static_cast<unsigned>(FAKE_GL_UNSIGNED_BYTE));
        // The top row of the block is the read-back's last row.
        for (int y : {0, 231})
            for (int x : {0, 310}) {
                int gx = call.x + x, gy = call.y + (231 - y);
                EXPECT_EQ(sampled(x, y), (std::vector<int>{FakeGame::patternByte(gx, gy, 0),
                                                            FakeGame::patternByte(gx, gy, 1),
                                                            FakeGame::patternByte(gx, gy, 2)}))
                    << "x " << x << " y " << y;
            }
        cl_releaseSlotCapture(&slot());
    }
}

TEST_F(CaptureTest, FailedReadBackLeavesABlackPicture)
{
    windowInFront(0, 0, 640, 480);
    surfaceOf(640, 480, true);

    // The game has no read-back procedure to give.
    game().setReadPixelsAvailable(false);
    serverRequest("640 480 50 50 1");
    run();
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_NONE);
    EXPECT_EQ(line(4), "");
    EXPECT_EQ(line(5), "Screen Capture Failed");
    EXPECT_TRUE(sampledBlockIsBlack());

    // The record has no getValue callback at all: the read-back stops before
    // it touches the buffers, so the solid colour DirectDraw saw remains.
    gi()->getValue = nullptr;
    serverRequest("640 480 50 50 1");
    run();
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_NONE);
    EXPECT_EQ(line(4), "ERROR: NULL glReadPixels Function");
    EXPECT_EQ(line(5), "Screen Capture Failed");
    EXPECT_EQ(sampled(0, 0), (std::vector<int>{0x30, 0x30, 0x30}));
}

TEST_F(CaptureTest, SuccessAfterFailedRunsShowsTheirCount)
{
    surfaceOf(640, 480);
    serverRequest("640 480 50 50 1");
    run();
    run();
    ASSERT_EQ(slot().stage, STAGE_CAPTURE);
    EXPECT_EQ(line(5), "Screen Capture Failed");

    windowInFront(0, 0, 640, 480);
    run();

    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_DDRAW);
    EXPECT_EQ(line(4), "Attempted: w=311 X h=232 at (x=50%,y=50%)");
    EXPECT_EQ(line(5), "Resulting: w=311 X h=232 sample=1 (2)");
}

// The surface read runs on a worker: the runs that find it under way wait,
// count no attempt, and the one that finds the rows ready goes on as if the
// read had been immediate; a worker that never finishes counts as a
// DirectDraw that does not work, once the slot has waited long enough.
TEST_F(CaptureTest, ARunThatFindsTheReadUnderWayOnlyWaits)
{
    screenReadable();
    serverRequest("640 480 50 50 1");
    slot().startTick = kNow;
    host_setSurfacePending(1);
    run();
    run();
    EXPECT_EQ(slot().stage, STAGE_CAPTURE);
    EXPECT_EQ(slot().captureFailures, 0);
    EXPECT_EQ(host_surfaceReads(), 0);

    host_setSurfacePending(0);
    run();
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_DDRAW);
    EXPECT_EQ(line(5), "Resulting: w=311 X h=232 sample=1");
    EXPECT_EQ(sampled(0, 0), (std::vector<int>{surfaceByte(164, 124, 2), surfaceByte(164, 124, 1),
                                                surfaceByte(164, 124, 0)}));

    serverRequest("640 480 50 50 1");
    slot().startTick = kNow - CAPTURE_SURFACE_WAIT_MS;
    slot().delay = 0;
    host_setSurfacePending(1);
    game().readPixelsCalls.clear();
    run();
    host_setSurfacePending(0);
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_GL);
    EXPECT_EQ(slot().captureFailures, CAPTURE_FAILED_DDRAW + 1);
    EXPECT_EQ(game().readPixelsCalls.size(), 1u);
}

TEST_F(CaptureTest, PlayerScreenshotUsesTheOptions)
{
    PlatLocalTime t = {2024, 3, 5, 7, 8, 9};
    host_setLocalTime(&t);
    screenReadable();
    g_screenshots.options = ScreenshotOptions{1000, 300, 0, 100, 3};
    playerRequest();

    run();

    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(line(2), "Player: 2024.03.05 07:08:09");
    // Not shrunk, and clamped to the window only by the capture itself.
    EXPECT_EQ(line(4), "Attempted: w=1000 X h=300 at (x=0%,y=100%)");
    EXPECT_EQ(line(5), "Resulting: w=640 X h=300 sample=1");
    EXPECT_EQ(slot().capture->xOffset, 0);
    EXPECT_EQ(slot().capture->yOffset, 480 - 300);
}

TEST_F(CaptureTest, PlayerPositionAboveAHundredIsDrawnByDirectDraw)
{
    screenReadable();
    g_screenshots.options = ScreenshotOptions{320, 240, 150, 50, 1};
    playerRequest();
    plat_srand(kNow);
    const int draw = plat_rand() % 101;

    run();

    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(line(4), "Attempted: w=320 X h=240 at (x=150%,y=50%)");
    EXPECT_EQ(slot().capture->xOffset, (640 - 320) * draw / 100);
}

// A position drawn at random must come out the same in every run that waits
// for the read, or the rows that arrive would never be for the rectangle
// asked for.
TEST_F(CaptureTest, RunsThatWaitForTheReadDrawTheSameRandomPosition)
{
    screenReadable();
    g_screenshots.options = ScreenshotOptions{320, 240, 150, 150, 1};
    playerRequest();
    slot().startTick = kNow;
    host_setSurfacePending(1);
    int32_t first[4], later[4];
    cl_captureScreen(gi(), &slot(), kNow);
    host_lastSurfaceRectangle(&first[0], &first[1], &first[2], &first[3]);
    for (uint32_t t : {kNow + 17, kNow + 40, kNow + 1234}) {
        cl_captureScreen(gi(), &slot(), t);
        host_lastSurfaceRectangle(&later[0], &later[1], &later[2], &later[3]);
        EXPECT_EQ(std::vector<int32_t>(later, later + 4), std::vector<int32_t>(first, first + 4)) << "at " << t;
    }
    host_setSurfacePending(0);
    runAt(kNow + 2000);
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().capture->xOffset, first[0]);
    EXPECT_EQ(slot().capture->yOffset, first[1]);
}

TEST_F(CaptureTest, PlayerWidthZeroEndsInAOnePixelBlackPicture)
{
    screenReadable();
    g_screenshots.options.width = 0;
    playerRequest();
    for (int runNo = 1; runNo <= 3; ++runNo) {
        run();
        EXPECT_EQ(slot().stage, STAGE_CAPTURE);
        EXPECT_EQ(line(4), "ERROR: Invalid Height/Width parameters specified");
    }
    run();

    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(line(4), "ERROR: Invalid Height/Width parameters specified");
    EXPECT_EQ(line(5), "Screen Capture Failed");
    const CaptureBuffer* cb = slot().capture;
    EXPECT_EQ(cb->resultWidth, 1);
    EXPECT_EQ(cb->resultHeight, 1);
    EXPECT_EQ(host_surfaceReads(), 0);
    // The stamped picture's one-pixel picture area, inside its margins, is black.
    ASSERT_NE(cb->raw, nullptr);
    const int rowLength = 1 + 3 * (cb->resultWidth + cb->leftMargin + cb->rightMargin);
    ASSERT_GE(cb->imageSize, (cb->topMargin + 1) * rowLength);
    const uint8_t* area = cb->raw + cb->topMargin * rowLength + 1 + 3 * cb->leftMargin;
    EXPECT_EQ(area[0] | area[1] | area[2], 0);
}

TEST_F(CaptureTest, ImpossibleSizeIsAnAllocationFailureNotACrash)
{
    // 4 * 60000 * 60000 bytes cannot be held by a 32-bit capacity.
    CaptureBuffer cb;
    cl_initCapture(&cb);
    char message[STAMP_LINE_SIZE] = "";
    EXPECT_EQ(cl_captureDDraw(&cb, 60000, 60000, 50, 50, 1, message, gi()), 0);
    EXPECT_STREQ(message, "ERROR: Unable to Allocate Memory for the operation");
    message[0] = 0;
    EXPECT_EQ(cl_captureGL(&cb, gi(), 60000, 60000, 50, 50, 1, message), 0);
    EXPECT_STREQ(message, "ERROR: Unable to Allocate Memory for the operation");
    cl_releaseCapture(&cb);
}

// A width beyond the 16 bits the capture keeps asks for no more memory than
// the widest it can keep: a player's typing slip must not cost gigabytes.
// The buffers have room for the PNG file of that picture with its stamp
// (106 rows more than the 50), some 31 MB, and no more.
TEST_F(CaptureTest, ASizeBeyondSixteenBitsNeedsNoMoreMemoryThanTheLargestKept)
{
    const int32_t widestFile = 32 << 20;
    CaptureBuffer cb;
    cl_initCapture(&cb);
    char message[STAMP_LINE_SIZE] = "";
    cl_captureDDraw(&cb, 6404480, 50, 50, 50, 1, message, gi());
    EXPECT_LE(cb.pixelsCapacity, widestFile);
    EXPECT_LE(cb.rawCapacity, widestFile);
    cl_captureGL(&cb, gi(), 6404480, 50, 50, 50, 1, message);
    EXPECT_LE(cb.pixelsCapacity, widestFile);
    EXPECT_LE(cb.rawCapacity, widestFile);
    cl_releaseCapture(&cb);
}

// A large picture is converted and stamped in bands, as many a ca as its
// budget allows: on a clock that uses the budget up at its first reading one
// band a ca, on one that hardly moves all in one. The picture is the same.
TEST_F(CaptureTest, ASlicedCaptureGivesTheSamePictureAsOneInASingleCa)
{
    struct Case {
        const char* name;
        int rate;
        bool solid;  // the surface is one colour: the read-back is converted
    };
    const Case cases[] = {
        {"surface, rate 1", 1, false},
        {"surface, rate 2", 2, false},
        {"surface, rate 4", 4, false},
        {"read-back, rate 1", 1, true},
        {"read-back, rate 2", 2, true},
    };
    PlatLocalTime t = {2024, 3, 5, 7, 8, 9};
    host_setLocalTime(&t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windowInFront(0, 0, 640, 480);
        surfaceOf(640, 480, c.solid);
        game().setScreen(640, 480);
        g_screenshots.options = ScreenshotOptions{640, 480, 50, 50, c.rate};

        playerRequest();
        const int sliced = runFrames(600);
        ASSERT_EQ(slot().stage, STAGE_PNG);
        EXPECT_EQ(slot().methodCode, c.solid ? CAPTURE_GL : CAPTURE_DDRAW);
        EXPECT_EQ(host_surfaceRowsHeld(), 0) << "the rows went back once converted";
        const std::vector<uint8_t> slicedPicture = stamped(), slicedBlock = block();

        playerRequest();
        EXPECT_EQ(runFrames(1), 1) << "all bands in one ca";
        ASSERT_EQ(slot().stage, STAGE_PNG);
        EXPECT_GT(sliced, 4) << "one band a ca";
        EXPECT_EQ(stamped(), slicedPicture);
        EXPECT_EQ(block(), slicedBlock);
        // The block's top row: the last sampled row of the read-back.
        const int top = 480 - c.rate;
        EXPECT_EQ(sampled(0, 0), c.solid ? (std::vector<int>{FakeGame::patternByte(0, top, 0),
                                                              FakeGame::patternByte(0, top, 1),
                                                              FakeGame::patternByte(0, top, 2)})
                                         : (std::vector<int>{surfaceByte(0, 0, 2), surfaceByte(0, 0, 1),
                                                             surfaceByte(0, 0, 0)}));
        cl_releaseSlotCapture(&slot());
    }
}

// The stage converts straight from the rows the read left; they stay the
// capture's until converted, and no other read can begin meanwhile. A
// capture stopped half-way hands them back.
TEST_F(CaptureTest, TheRowsAsReadAreHeldUntilConvertedOrTheCaptureStops)
{
    screenReadable();
    g_screenshots.options = ScreenshotOptions{640, 480, 50, 50, 1};
    playerRequest();
    run(); // to its end
    ASSERT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(host_surfaceRowsHeld(), 0);

    playerRequest();
    cl_captureScreen(gi(), &slot(), kNow);
    ASSERT_EQ(slot().stage, STAGE_CAPTURE);
    EXPECT_EQ(host_surfaceRowsHeld(), 1);
    // Another slot's read meanwhile finds the read under way.
    CaptureBuffer other;
    cl_initCapture(&other);
    char message[STAMP_LINE_SIZE] = "";
    EXPECT_EQ(cl_captureDDraw(&other, 100, 100, 50, 50, 1, message, gi()), CAPTURE_READ_PENDING);
    cl_releaseCapture(&other);

    cl_releaseSlotCapture(&slot());
    EXPECT_EQ(host_surfaceRowsHeld(), 0);
    playerRequest();
    run();
    EXPECT_EQ(slot().stage, STAGE_PNG);
    EXPECT_EQ(slot().methodCode, CAPTURE_DDRAW);
}

// Nothing clears the read's memory beforehand: what lies beyond the surface
// must come out black all the same.
TEST_F(CaptureTest, WhatLiesBeyondTheSurfaceIsBlack)
{
    // The window's lower right part hangs over the edges of the surface.
    windowInFront(500, 400, 640, 480);
    surfaceOf(800, 600);
    g_screenshots.options = ScreenshotOptions{640, 480, 0, 0, 1};
    playerRequest();
    run();
    ASSERT_EQ(slot().stage, STAGE_PNG);
    ASSERT_EQ(slot().methodCode, CAPTURE_DDRAW);
    EXPECT_EQ(sampled(299, 199), (std::vector<int>{surfaceByte(799, 599, 2), surfaceByte(799, 599, 1),
                                                    surfaceByte(799, 599, 0)}));
    for (int x : {300, 639})
        for (int y : {0, 199, 200, 479})
            EXPECT_EQ(sampled(x, y), (std::vector<int>{0, 0, 0})) << "x " << x << " y " << y;
    EXPECT_EQ(sampled(0, 479), (std::vector<int>{0, 0, 0}));
}

// The buffers of a finished screenshot serve the next one as they are, with
// its bytes still in them: the next picture must not show any.
TEST_F(CaptureTest, AScreenshotInTheBuffersOfAnotherIsTheSameAsInNewOnes)
{
    struct Case {
        const char* name;
        ScreenshotOptions options;
        bool window;
    };
    const Case cases[] = {
        {"smaller, sampled", {320, 240, 10, 90, 2}, true},
        {"the same size", {640, 480, 50, 50, 1}, true},
        {"nothing captured", {640, 480, 50, 50, 1}, false},
        {"width 0", {0, 480, 50, 50, 1}, true},
    };
    PlatLocalTime t = {2024, 3, 5, 7, 8, 9};
    host_setLocalTime(&t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state: the screenshot in new buffers.
        cl_releaseSpareCapture();
        screenReadable();
        if (!c.window) host_setForegroundWindow(nullptr);
        g_screenshots.options = c.options;
        playerRequest();
        for (int attempt = 0; attempt < CAPTURE_RETRIES && slot().stage == STAGE_CAPTURE; ++attempt) run();
        ASSERT_EQ(slot().stage, STAGE_PNG);
        const std::vector<uint8_t> fresh = stamped(), freshBlock = block();

        // A larger screenshot first, whose buffers are then left full of
        // bytes no picture has.
        cl_releaseSlotCapture(&slot());
        screenReadable();
        g_screenshots.options = ScreenshotOptions{640, 480, 50, 50, 1};
        playerRequest();
        run();
        ASSERT_EQ(slot().stage, STAGE_PNG);
        CaptureBuffer* cb = slot().capture;
        memset(cb->pixels, 0x77, static_cast<size_t>(cb->pixelsCapacity));
        memset(cb->raw, 0x77, static_cast<size_t>(cb->rawCapacity));
        cl_finishSlotCapture(&slot());
        ASSERT_NE(g_screenshots.spare, nullptr);

        if (!c.window) host_setForegroundWindow(nullptr);
        g_screenshots.options = c.options;
        playerRequest();
        for (int attempt = 0; attempt < CAPTURE_RETRIES && slot().stage == STAGE_CAPTURE; ++attempt) run();
        ASSERT_EQ(slot().stage, STAGE_PNG);
        EXPECT_EQ(stamped(), fresh);
        if (freshBlock.empty()) // no block was ever made: what there is, is black
            EXPECT_EQ(block(), std::vector<uint8_t>(block().size(), 0));
        else
            EXPECT_EQ(block(), freshBlock);
        cl_releaseSlotCapture(&slot());
    }
}

// The PNG stage writes its file into the buffer of the sampled block, and
// the next screenshot takes both buffers as the last one left them: each
// already has the room the PNG stage needs, so its first slice replaces no
// buffer of the whole picture (a release and an allocation of it cost more
// than a frame's budget under Wine).
TEST_F(CaptureTest, ThePngStageFindsRoomForItsFileInTheCapturesBuffers)
{
    const struct {
        const char* name;
        bool surface;
        int32_t rate;
    } cases[] = {{"surface, rate 1", true, 1}, {"surface, rate 4", true, 4}, {"read-back", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl_releaseSlotCapture(&slot());
        cl_releaseSpareCapture();
        screenReadable();
        if (!c.surface) host_setPrimarySurface(nullptr);
        g_screenshots.options = ScreenshotOptions{640, 480, 50, 50, c.rate};
        for (int shot = 0; shot < 2; ++shot) {
            SCOPED_TRACE(shot ? "in the buffers of the one before" : "in new buffers");
            playerRequest();
            run();
            ASSERT_EQ(slot().stage, STAGE_PNG);
            CaptureBuffer* cb = slot().capture;
            ASSERT_EQ(slot().methodCode, c.surface ? CAPTURE_DDRAW : CAPTURE_GL);
            const uint8_t* pixels = cb->pixels;
            const int32_t capacity = cb->pixelsCapacity;
            cl_convertToPng(gi(), &slot());
            EXPECT_EQ(cb->pixels, pixels);
            EXPECT_EQ(cb->pixelsCapacity, capacity);
            for (int i = 0; i < 100000 && slot().stage == STAGE_PNG; ++i) cl_convertToPng(gi(), &slot());
            ASSERT_EQ(slot().stage, STAGE_UPLOAD);
            cl_finishSlotCapture(&slot());
        }
    }
}

TEST_F(CaptureTest, NewCaptureBufferIsEmpty)
{
    CaptureBuffer cb;
    memset(&cb, 0x5A, sizeof cb);
    cl_initCapture(&cb);
    EXPECT_EQ(cb.pixels, nullptr);
    EXPECT_EQ(cb.raw, nullptr);
    EXPECT_EQ(cb.pixelsCapacity, 0);
    EXPECT_EQ(cb.width, 0);
    EXPECT_EQ(cb.topMargin, 10);
    EXPECT_EQ(cb.leftMargin, 10);
    EXPECT_EQ(cb.rightMargin, 10);
    EXPECT_EQ(cb.bottomMargin, 10);
    EXPECT_EQ(cb.sampleRate, 1);
}

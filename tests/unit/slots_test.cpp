// slots_test.cpp -- screenshot requests, the player's options and the tick
// that moves the slots through their stages
//
// Requests arrive as the server sends them (payload 'I' through the packet
// channel) or as the player types them; random delays are predicted with the
// runtime generator's own formula. The signature slices that every slot
// visit runs first are counted by giving the scan one large readable image,
// of which each slice covers a fixed run of bytes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/work_budget.h"
#include "checks/checks.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "base/shared.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "screenshot/capture.h"
#include "screenshot/screenshot.h"
#include "screenshot/png_writer.h"
#include "screenshot/slots.h"

namespace {

const int32_t kHelloKey = 0x5A5A1234; // third number of the server's hello
const uint32_t kSliceBytes = SIGNATURE_SLICE_BYTES; // bytes one signature slice covers

// The runtime's generator, step by step.
struct Lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7FFFu;
    }
    // Two draws: the first in the low half, the second in the high half.
    uint32_t wide()
    {
        uint32_t low = next();
        return low | next() << 16;
    }
};

// The key token a server sends with request `number`; bad: one that fails
// the request test together with kHelloKey.
std::string keyOf(int32_t number, bool bad = false)
{
    return std::to_string(gvpeer::requestKey(kHelloKey, number, bad));
}

class SlotsTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        gi()->keyNumbers[2] = kHelloKey;
    }
    void TearDown() override
    {
        host_useRealMicroClock();
        host_setForegroundWindow(nullptr);
        host_setPrimarySurface(nullptr);
        LinkTest::TearDown();
    }

    ScreenshotSlot& slot(int i) { return g_screenshots.slots[i]; }
    bool allFree()
    {
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i)
            if (slot(i).stage != STAGE_FREE) return false;
        return true;
    }

    // The game's window in front; with no primary surface the capture goes
    // on to the game's read-back and finishes in one run.
    void windowInFront()
    {
        PlatWindowPlacement p = {1, 0, 0, 639, 479};
        host_setForegroundWindow(&p);
    }

    int sendRequest(const std::string& delay, const std::string& key, int32_t number, const std::string& fields = "")
    {
        return sendPlain(gvpeer::screenshotRequestPayload(delay, key, number, fields));
    }
    // A request text of a shape no server sends, as it stands.
    int sendRequestText(const std::string& text) { return sendPlain(gvpeer::bytesOf("I" + text)); }

    // One signature to look for and one readable image that does not hold
    // it, so every slice scans kSliceBytes and moves the offset on by as much.
    void countSignatureSlices()
    {
        ASSERT_EQ(sendPlain(gvpeer::patternPayload({"#DEADBEEF"})), 1);
        cl_signatureStep(gi()); // reads the signature before the image is set
        image_.assign(16 * kSliceBytes, 0x11);
        SignatureScanState& s = g_checks.signature;
        ASSERT_EQ(s.signatureCount, 1);
        s.images[0].base = reinterpret_cast<uintptr_t>(image_.data());
        s.images[0].size = static_cast<uint32_t>(image_.size());
        s.imageCount = 1;
        s.image = 0;
        s.offset = 0;
    }
    uint32_t slicesRun() const { return g_checks.signature.offset / kSliceBytes; }

    // What a slice of slot i changes: the slot's record, its capture
    // buffer's and the input its compression took (not the pictures).
    std::vector<uint8_t> slotState(int i)
    {
        const CaptureBuffer* cb = slot(i).capture;
        std::vector<uint8_t> out(sizeof(ScreenshotSlot) + sizeof(CaptureBuffer) + sizeof(uLong), 0);
        memcpy(out.data(), &slot(i), sizeof(ScreenshotSlot));
        if (cb) memcpy(out.data() + sizeof(ScreenshotSlot), cb, sizeof(CaptureBuffer));
        if (cb && cb->deflater)
            memcpy(out.data() + sizeof(ScreenshotSlot) + sizeof(CaptureBuffer),
                   &static_cast<const z_stream*>(cb->deflater)->total_in, sizeof(uLong));
        return out;
    }

    std::vector<uint8_t> image_;
};

// --- requests --------------------------------------------------------------------

struct DelayCase {
    const char* name;
    uint32_t startTick;
    uint32_t seed;
};

class SlotsDelayTest : public SlotsTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SlotsDelayTest, AServerRequestWaitsItsRandomDelayAndThenCapturesWithItsNumber)
{
    const DelayCase& c = GetParam();
    host_setTick(c.startTick);
    plat_srand(c.seed);
    Lcg g = {c.seed};
    const uint32_t delay = g.wide() % 30000u;
    ASSERT_GT(delay, 0u) << "pick a seed that gives a delay";

    const std::string rest = keyOf(45) + " 45 800 600 50 50 2";
    ASSERT_EQ(sendRequest("30", keyOf(45), 45, "800 600 50 50 2"), 1);
    ASSERT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(slot(0).startTick, c.startTick);
    EXPECT_EQ(slot(0).delay, static_cast<int32_t>(delay));
    EXPECT_EQ(std::string(slot(0).requestText), rest);

    cl_screenshotTick(gi(), c.startTick + delay - 1, -1);
    EXPECT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(slot(0).requestNumber, 0) << "no capture before the delay is over";
    EXPECT_EQ(slot(0).captureFailures, 0);

    cl_screenshotTick(gi(), c.startTick + delay, -1);
    EXPECT_EQ(slot(0).requestNumber, 45);
    EXPECT_EQ(std::string(slot(0).lines[1]).substr(0, 7), "000045 ");
}

INSTANTIATE_TEST_SUITE_P(Delays, SlotsDelayTest,
                         ::testing::Values(DelayCase{"Plain", 5000000u, 12345u},
                                           DelayCase{"AcrossTheWrap", 0xFFFFF000u, 777u}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

TEST_F(SlotsTest, ARequestWithAFailingKeyIsDroppedWhenItsTurnComes)
{
    const uint32_t bad = gvpeer::requestKey(kHelloKey, 46, true);
    ASSERT_FALSE(gv_shared::requestKeyAccepted(bad ^ static_cast<uint32_t>(kHelloKey)));
    ASSERT_EQ(sendRequest("0", std::to_string(bad), 46, "800 600 50 50 2"), 1);
    ASSERT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(slot(0).delay, 0);

    cl_screenshotTick(gi(), plat_tickCount(), -1);
    EXPECT_EQ(slot(0).stage, STAGE_FREE);
    EXPECT_EQ(slot(0).requestNumber, 0);
    EXPECT_EQ(slot(0).capture, nullptr);
    EXPECT_EQ(slot(0).requestText[0], 0);
}

TEST_F(SlotsTest, ASixthRequestFindsNoSlotAndChangesNothing)
{
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) cl_requestScreenshot(gi(), 1, "0");
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) ASSERT_EQ(slot(i).stage, STAGE_CAPTURE) << i;
    std::vector<uint8_t> before(sizeof g_screenshots.slots);
    memcpy(before.data(), g_screenshots.slots, before.size());

    plat_srand(99);
    Lcg g = {99};
    ASSERT_EQ(sendRequest("30", keyOf(47), 47), 1);
    cl_requestScreenshot(gi(), 1, "0");
    EXPECT_EQ(memcmp(before.data(), g_screenshots.slots, before.size()), 0);
    EXPECT_EQ(static_cast<uint32_t>(plat_rand()), g.next()) << "no delay was drawn";

    // Once a slot is free again the next request takes it.
    slot(2).stage = STAGE_FINISHED;
    cl_beginScreenshotTick();
    cl_screenshotTick(gi(), plat_tickCount(), 2);
    ASSERT_EQ(slot(2).stage, STAGE_FREE);
    cl_requestScreenshot(gi(), 8, "0 1 2 3");
    EXPECT_EQ(slot(2).stage, STAGE_CAPTURE);
    EXPECT_EQ(std::string(slot(2).requestText), "1 2 3");
}

struct MalformedCase {
    const char* name;
    int length;
    const char* text;
};

TEST_F(SlotsTest, MalformedRequestsAreIgnored)
{
    const MalformedCase cases[] = {
        {"Empty", 1, ""},
        {"LeadingBlank", 8, " 0 1 2 3"},
        {"ZeroLength", 0, "0"},
        {"NegativeLength", -4, "0"},
        {"NoText", 5, nullptr},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        cl_requestScreenshot(gi(), c.length, c.text);
        EXPECT_TRUE(allFree());
    }
    // The same through the channel: a bare kind letter, and a leading blank.
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("I", false)), 1);
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("I")), 1);
    ASSERT_EQ(sendRequestText(" 0 1 2"), 1);
    EXPECT_TRUE(allFree());
    // A well-formed one goes through, so the above were refused for their shape.
    cl_requestScreenshot(gi(), 1, "0");
    EXPECT_EQ(slot(0).stage, STAGE_CAPTURE);
}

TEST_F(SlotsTest, TheLengthBoundsTheRequestText)
{
    plat_srand(4242);
    Lcg g = {4242};
    cl_requestScreenshot(gi(), 2, "10 999 45");
    ASSERT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(slot(0).requestText[0], 0) << "nothing after the first two characters counts";
    EXPECT_EQ(slot(0).delay, static_cast<int32_t>(g.wide() % 10000u));

    // A payload without a terminating zero, in a buffer of exactly its length.
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("I0 77 5", false)), 1);
    ASSERT_EQ(slot(1).stage, STAGE_CAPTURE);
    EXPECT_EQ(std::string(slot(1).requestText), "77 5");
    EXPECT_EQ(slot(1).delay, 0);
}

TEST_F(SlotsTest, ARequestTextLongerThan255CharactersIsCut)
{
    const std::string tail(300, 'x');
    ASSERT_EQ(sendRequestText("0 " + tail), 1);
    ASSERT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(std::string(slot(0).requestText), tail.substr(0, 255));
}

TEST_F(SlotsTest, ANewRequestReleasesALeftoverCapture)
{
    ASSERT_NE(cl_newSlotCapture(&slot(0)), nullptr);
    cl_requestScreenshot(gi(), 1, "0");
    EXPECT_EQ(slot(0).capture, nullptr);
    EXPECT_EQ(slot(0).stage, STAGE_CAPTURE);
}

// --- the player's screenshot -----------------------------------------------------

TEST_F(SlotsTest, GetSsRunsAtTheNextCaEvenInsideThePacingInterval)
{
    windowInFront();
    g_module.connected = 0;
    ca(gi(), 0);
    ASSERT_NE(g_state.frame.lastPace, 0u);
    host_advanceTick(1);
    const uint32_t ticks = g_checks.backgroundTicks;
    ca(gi(), 0);
    ASSERT_EQ(g_checks.backgroundTicks, ticks) << "inside the interval nothing runs";

    command("gv_GetSs");
    ASSERT_EQ(slot(0).stage, STAGE_CAPTURE);
    EXPECT_EQ(slot(0).delay, 0);
    EXPECT_EQ(slot(0).requestText[0], 0);
    EXPECT_EQ(g_module.passNow, 1);

    // A clock that hardly moves: the capture's bands all fit into that ca.
    host_setMicroClock(1000, 1);
    ca(gi(), 0);
    host_useRealMicroClock();
    EXPECT_EQ(g_checks.backgroundTicks, ticks + 1);
    EXPECT_EQ(slot(0).stage, STAGE_PNG) << "the capture ran in that tick";
    EXPECT_EQ(std::string(slot(0).lines[1]).substr(0, 8), "Player: ");
}

TEST_F(SlotsTest, ThePlayersScreenshotMovesOneStagePerTickWithoutAServer)
{
    windowInFront();
    g_module.connected = 0;
    command("gv_GetSs");
    host_advanceTick(100);
    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    // The capture converts and stamps the picture in bands, one a tick here.
    for (int band = 0; slot(0).stage == STAGE_CAPTURE && band < 1000; ++band) {
        host_advanceTick(100);
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
    }
    ASSERT_EQ(slot(0).stage, STAGE_PNG);
    // The PNG stage takes a slice of the picture a tick.
    const int slices = (slot(0).capture->imageSize + PNG_SLICE_BYTES - 1) / PNG_SLICE_BYTES;
    ASSERT_GT(slices, 1) << "a 640 x 480 picture is several slices";
    for (int i = 1; i < slices; ++i) {
        host_advanceTick(100);
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        ASSERT_EQ(slot(0).stage, STAGE_PNG) << "slice " << i;
    }
    const int expected[] = {STAGE_UPLOAD, STAGE_SAVE};
    for (int stage : expected) {
        host_advanceTick(100);
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        ASSERT_EQ(slot(0).stage, stage);
    }
    // The save: the log and the page, then the picture a piece a tick.
    host_advanceTick(100);
    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    ASSERT_EQ(slot(0).stage, STAGE_SAVE);
    for (int i = 0; i < 100 && slot(0).stage == STAGE_SAVE; ++i) {
        host_advanceTick(100);
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
    }
    EXPECT_EQ(slot(0).stage, STAGE_FREE);
    EXPECT_EQ(slot(0).capture, nullptr);
}

// Between the paced ticks every ca takes the PNG and save stages on while
// its work budget lasts; the upload stage waits for a tick.
TEST_F(SlotsTest, BetweenTicksThePngAndSaveStagesGoOnWhileTheFramesBudgetLasts)
{
    windowInFront();
    g_module.connected = 0;
    ca(gi(), 0);
    host_advanceTick(1);
    command("gv_GetSs");
    // the capture, in bands over the ticks
    for (int i = 0; i < 64 && slot(0).stage == STAGE_CAPTURE; ++i) {
        host_advanceTick(100);
        ca(gi(), 0);
    }
    ASSERT_EQ(slot(0).stage, STAGE_PNG);
    const uint32_t ticks = g_checks.backgroundTicks;

    host_setMicroClock(1000, 600); // every reading spends the whole budget
    host_advanceTick(1);
    ca(gi(), 0);
    EXPECT_EQ(slot(0).stage, STAGE_PNG);
    EXPECT_EQ(slot(0).capture->deflater, nullptr) << "no time left: not even a first slice";

    host_setMicroClock(1000, 1); // time for hundreds of slices in a ca
    host_advanceTick(1);
    ca(gi(), 0);
    EXPECT_EQ(slot(0).stage, STAGE_UPLOAD) << "the whole picture in one ca";
    host_advanceTick(1);
    ca(gi(), 0);
    EXPECT_EQ(slot(0).stage, STAGE_UPLOAD);
    EXPECT_EQ(g_checks.backgroundTicks, ticks) << "no tick ran meanwhile";

    for (int i = 0; i < 4 && slot(0).stage == STAGE_UPLOAD; ++i) {
        host_advanceTick(100);
        ca(gi(), 0);
    }
    ASSERT_EQ(slot(0).stage, STAGE_SAVE);
    const size_t from = mark();
    const uint32_t ticksBeforeSave = g_checks.backgroundTicks;
    // A file operation a ca (the log, the page's hand-over, the file, the
    // close, the name once the page is written), every piece in one.
    int calls = 0;
    for (; calls < 2000 && slot(0).stage == STAGE_SAVE; ++calls) {
        ca(gi(), 0);
        if (slot(0).stage == STAGE_SAVE && calls >= 4) usleep(1000);
    }
    host_useRealMicroClock();
    EXPECT_EQ(slot(0).stage, STAGE_FREE) << "saved between ticks";
    EXPECT_GE(calls, 5);
    EXPECT_EQ(g_checks.backgroundTicks, ticksBeforeSave) << "no tick ran meanwhile";
    EXPECT_EQ(game().countPrintedContaining("Screenshot saved to ", from), 1) << game().printedSince(from);
}

struct OptionsCase {
    const char* name;
    const char* arguments;
    ScreenshotOptions after;
};

TEST_F(SlotsTest, SsOptionsSetsThePresentValuesAndShowsAllFiveWithoutLogging)
{
    g_output.logToFile = 1;
    const OptionsCase cases[] = {
        {"WidthAndHeight", " 800 600", {800, 600, 13, 14, 2}},
        {"Nothing", "", {11, 12, 13, 14, 2}},
        {"MinusIgnored", " -5", {5, 12, 13, 14, 2}},
        {"AllFiveAndMore", " 1 2 3 4 4 9", {1, 2, 3, 4, 4}},
        {"NotANumber", " %s%n", {0, 12, 13, 14, 2}},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_screenshots.options = ScreenshotOptions{11, 12, 13, 14, 2};
        size_t m = mark();
        command(std::string("gv_SsOptions") + c.arguments);
        const ScreenshotOptions& o = g_screenshots.options;
        EXPECT_EQ(o.width, c.after.width);
        EXPECT_EQ(o.height, c.after.height);
        EXPECT_EQ(o.xPercent, c.after.xPercent);
        EXPECT_EQ(o.yPercent, c.after.yPercent);
        EXPECT_EQ(o.sampleRate, c.after.sampleRate);
        char shown[128];
        snprintf(shown, sizeof shown, "Screenshots: W=%d, H=%d, X=%d%%, Y=%d%%, Srate=%d",
                 static_cast<int>(c.after.width), static_cast<int>(c.after.height),
                 static_cast<int>(c.after.xPercent), static_cast<int>(c.after.yPercent),
                 static_cast<int>(c.after.sampleRate));
        EXPECT_EQ(game().countPrinted(shown, m), 1) << game().printedSince(m);
    }
    EXPECT_EQ(game().wrongChannelCalls, 0);
    cl_print(gi(), "a logged line");
    std::string log;
    ASSERT_TRUE(readFile(moduleFile("gvcl.log"), &log));
    EXPECT_NE(log.find("a logged line"), std::string::npos);
    EXPECT_EQ(log.find("Screenshots:"), std::string::npos);
}

TEST_F(SlotsTest, ThePlayersOptionsShapeTheNextCapture)
{
    windowInFront();
    command("gv_SsOptions 320 200 0 100 2");
    command("gv_GetSs");
    for (int band = 0; band < 1000 && (band == 0 || slot(0).stage == STAGE_CAPTURE); ++band)
        cl_screenshotTick(gi(), plat_tickCount(), -1);
    ASSERT_EQ(slot(0).stage, STAGE_PNG);
    ASSERT_NE(slot(0).capture, nullptr);
    EXPECT_EQ(slot(0).capture->resultWidth, 160);
    EXPECT_EQ(slot(0).capture->resultHeight, 100);
}

// --- the tick ----------------------------------------------------------------------

TEST_F(SlotsTest, AFinishingSlotEndsThePassAndLaterSlotsWaitForTheNextTick)
{
    // Any stage the pipeline does not know ends as finished.
    slot(0).stage = 5;
    ASSERT_NE(cl_newSlotCapture(&slot(0)), nullptr);
    slot(1).stage = 5;
    slot(3).stage = 42;
    g_screenshots.tickFirst = 0; // this tick begins at slot 0
    const uint32_t now = plat_tickCount();

    EXPECT_EQ(cl_screenshotTick(gi(), now, -1), 1);
    EXPECT_EQ(slot(0).stage, STAGE_FREE);
    EXPECT_EQ(slot(0).capture, nullptr);
    EXPECT_EQ(slot(1).stage, 5);
    EXPECT_EQ(slot(3).stage, 42);

    EXPECT_EQ(cl_screenshotTick(gi(), now, -1), 1);
    EXPECT_EQ(slot(1).stage, STAGE_FREE);
    EXPECT_EQ(slot(3).stage, 42);

    EXPECT_EQ(cl_screenshotTick(gi(), now, -1), 1);
    EXPECT_EQ(slot(3).stage, STAGE_FREE);

    EXPECT_EQ(cl_screenshotTick(gi(), now, -1), 0) << "nothing left to finish";
}

TEST_F(SlotsTest, ASlotStillWaitingDoesNotEndThePass)
{
    const uint32_t now = plat_tickCount();
    slot(0).stage = 5;
    slot(0).startTick = now;
    slot(0).delay = 1000;
    slot(1).stage = 5;
    cl_screenshotTick(gi(), now + 999, -1);
    EXPECT_EQ(slot(0).stage, 5);
    EXPECT_EQ(slot(1).stage, STAGE_FREE);
    cl_screenshotTick(gi(), now + 1000, -1);
    EXPECT_EQ(slot(0).stage, STAGE_FREE);
}

TEST_F(SlotsTest, ASlotIndexAdvancesThatSlotOnly)
{
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) slot(i).stage = 5;
    cl_beginScreenshotTick();
    EXPECT_EQ(cl_screenshotTick(gi(), plat_tickCount(), 3), 1);
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) EXPECT_EQ(slot(i).stage, i == 3 ? STAGE_FREE : 5) << i;
}

// The tick visits the signature scan before every slot. The first visit
// always scans a slice; the later ones share the ca's work budget, so with
// no ca under way or its time used up the tick scans one slice, and with
// time left one a visit. A slot that finishes ends the visits of that tick.
TEST_F(SlotsTest, TheSignatureVisitsBeforeTheSlotsShareTheWorkBudget)
{
    countSignatureSlices();
    g_module.connected = 0;
    const struct {
        const char* name;
        uint32_t clockStep;     // 0: no ca under way
        int finishing;          // slot that finishes in this tick, -1 none
        uint32_t slices;
    } cases[] = {
        {"no ca under way", 0, -1, 1},
        {"no ca under way, a slot finishes", 0, 2, 1},
        {"time left", 1, -1, 5},
        {"time left, slot 2 finishes", 1, 2, 3},
        {"time left, slot 0 finishes", 1, 0, 1},
        {"no time left", 600, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_checks.signature.offset = 0;
        g_screenshots.tickFirst = 0; // the visits begin at slot 0
        if (c.finishing >= 0) slot(c.finishing).stage = 5;
        if (c.clockStep) {
            host_setMicroClock(0, c.clockStep);
            cl_workStart(&g_work, kWorkBudgetMicros);
        }
        ASSERT_EQ(cl_backgroundTick(gi()), 1);
        g_work.limit = 0;
        host_useRealMicroClock();
        if (c.finishing >= 0) EXPECT_EQ(slot(c.finishing).stage, STAGE_FREE);
        EXPECT_EQ(slicesRun(), c.slices);
    }
}

// Five slots at work share a ca's budget: the first slot with work in a tick
// does its slice, the others only while time is left, and the next tick
// begins after the one that had it, so no slot waits more than five ticks.
// However the budget cuts the work, every slot's PNG file is the same.
TEST_F(SlotsTest, FiveSlotsAtWorkShareTheBudgetAndStillMakeTheSameFiles)
{
    windowInFront();
    const struct {
        const char* name;
        uint32_t step; // 0: no ca under way
        bool oneSlotATick;
    } cases[] = {{"no ca under way", 0, true}, {"one slice a ca", 600, true}, {"time for all", 1, false}};
    std::vector<std::vector<uint8_t>> files[3];
    int ticksTaken[3] = {0, 0, 0};
    for (int n = 0; n < 3; ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i) {
            cl_releaseSlotCapture(&slot(i));
            memset(&slot(i), 0, sizeof slot(i));
        }
        g_screenshots.tickFirst = 0;
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i)
            ASSERT_EQ(sendRequest("0", keyOf(60 + i), 60 + i, "320 240 50 50 1"), 1);
        files[n].assign(SCREENSHOT_SLOTS, std::vector<uint8_t>());
        int lastWork[SCREENSHOT_SLOTS] = {0, 0, 0, 0, 0};
        int ticks = 0;
        for (bool pending = true; pending && ticks < 5000;) {
            ++ticks;
            std::vector<uint8_t> before[SCREENSHOT_SLOTS];
            for (int i = 0; i < SCREENSHOT_SLOTS; ++i) before[i] = slotState(i);
            if (c.step) {
                host_setMicroClock(1000, c.step);
                cl_workStart(&g_work, kWorkBudgetMicros);
            }
            host_advanceTick(100);
            ASSERT_EQ(cl_backgroundTick(gi()), 1);
            g_work.limit = 0;
            host_useRealMicroClock();
            int working = 0;
            pending = false;
            for (int i = 0; i < SCREENSHOT_SLOTS; ++i) {
                if (!files[n][i].empty()) continue;
                if (slot(i).stage >= STAGE_UPLOAD) {
                    const CaptureBuffer* cb = slot(i).capture;
                    ASSERT_NE(cb, nullptr);
                    files[n][i].assign(cb->raw, cb->raw + cb->pngSize);
                    continue;
                }
                pending = true;
                if (slotState(i) != before[i]) {
                    ++working;
                    lastWork[i] = ticks;
                } else {
                    EXPECT_LE(ticks - lastWork[i], SCREENSHOT_SLOTS) << "slot " << i << " waited too long";
                }
            }
            if (c.oneSlotATick) EXPECT_LE(working, 1) << "tick " << ticks;
        }
        ticksTaken[n] = ticks;
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i) EXPECT_FALSE(files[n][i].empty()) << "slot " << i;
    }
    for (int n = 1; n < 3; ++n)
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i) EXPECT_TRUE(files[n][i] == files[0][i]) << cases[n].name << ", slot " << i;
    EXPECT_LT(ticksTaken[2] * 4, ticksTaken[1]) << "with time for all, the five go on together";
}

// --- upload restarts ---------------------------------------------------------------

class SlotsRestartTest : public SlotsTest {
protected:
    void SetUp() override
    {
        SlotsTest::SetUp();
        const int letters[SCREENSHOT_SLOTS] = {0, 'C', 'D', 'C', 0};
        for (int i = 0; i < SCREENSHOT_SLOTS; ++i) {
            if (!letters[i]) continue;
            slot(i).stage = STAGE_UPLOAD;
            slot(i).upload.letter = letters[i];
            slot(i).upload.piecesSent = static_cast<uint32_t>(5 + i);
        }
    }
};

TEST_F(SlotsRestartTest, ARestartRewindsEveryUploadWithItsLetter)
{
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('C', -1)), 1);
    EXPECT_EQ(slot(1).upload.piecesSent, 0u);
    EXPECT_EQ(slot(3).upload.piecesSent, 0u);
    EXPECT_EQ(slot(1).restartCount, 1);
    EXPECT_EQ(slot(3).restartCount, 1);
    EXPECT_EQ(slot(2).upload.piecesSent, 7u);
    EXPECT_EQ(slot(2).restartCount, 0);

    ASSERT_EQ(sendPlain(gvpeer::restartPayload('D', 12)), 1);
    EXPECT_EQ(slot(2).upload.piecesSent, 12u);
    EXPECT_EQ(slot(2).restartCount, 1);
    EXPECT_EQ(slot(1).upload.piecesSent, 0u);
}

TEST_F(SlotsRestartTest, TheTwentiethRestartChangesNothing)
{
    slot(2).restartCount = 18;
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('D', 3)), 1);
    EXPECT_EQ(slot(2).restartCount, 19);
    EXPECT_EQ(slot(2).upload.piecesSent, 3u) << "the nineteenth is honoured";
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('D', -1)), 1);
    EXPECT_EQ(slot(2).restartCount, 20);
    EXPECT_EQ(slot(2).upload.piecesSent, 3u);
}

TEST_F(SlotsRestartTest, RestartsThatNameNoUploadChangeNothing)
{
    std::vector<uint8_t> before(sizeof g_screenshots.slots);
    memcpy(before.data(), g_screenshots.slots, before.size());
    size_t m = mark();
    ASSERT_EQ(sendPlain(gvpeer::restartPayloadText("PNG")), 1);
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('Q', 2)), 1);
    ASSERT_EQ(sendPlain(gvpeer::restartPayloadText("pngC-")), 1);
    EXPECT_EQ(memcmp(before.data(), g_screenshots.slots, before.size()), 0);
    EXPECT_EQ(game().countPrinted("Invalid Restart Packet: pngC-", m), 1);
}

// --- start-up ------------------------------------------------------------------------

TEST_F(SlotsTest, StartUpLeavesSlot0FreeAfterItsFirstTick)
{
    EXPECT_TRUE(allFree());
    EXPECT_EQ(slot(0).capture, nullptr);
    EXPECT_EQ(g_screenshots.glyphsReady, 1);
}

class SlotsStartupTest : public FakeGameTest {};

TEST_F(SlotsStartupTest, SwitchedOffTheFinishedSlotWaitsForTheFirstTick)
{
    startDisabled();
    EXPECT_EQ(g_screenshots.slots[0].stage, STAGE_FINISHED);
    EXPECT_EQ(g_screenshots.glyphsReady, 1) << "the capture ran";
    g_module.enabled = 1;
    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    EXPECT_EQ(g_screenshots.slots[0].stage, STAGE_FREE);
    EXPECT_EQ(g_screenshots.slots[0].capture, nullptr);
}

} // namespace

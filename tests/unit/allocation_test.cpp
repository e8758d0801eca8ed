// allocation_test.cpp -- the module's heap use as the platform layer counts it
//
// An idle frame must not touch the heap at all, and an allocation that fails
// anywhere on the way of a screenshot must end that screenshot (with its
// memory message where it has one), never crash it or the next one.

#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "frame/main_state.h"
#include "gvcl/game_interface.h"
#include "platform/host/host_seams.h"
#include "screenshot/capture.h"
#include "screenshot/screenshot.h"
#include "support/fake_game.h"

namespace {

class AllocationTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
        PlatWindowPlacement p = {1, 0, 0, 639, 479};
        host_setForegroundWindow(&p);
        host_setPrimarySurface(nullptr); // the game's read-back takes the picture
    }
    void TearDown() override
    {
        host_failAllocation(0);
        host_setForegroundWindow(nullptr);
        FakeGameTest::TearDown();
    }

    bool slotsFree() const
    {
        for (const ScreenshotSlot& s : g_screenshots.slots)
            if (s.stage != STAGE_FREE) return false;
        return true;
    }

    // One player's screenshot through every stage, one background tick at a
    // time; false when it had not ended after far more ticks than it takes.
    bool playerScreenshot()
    {
        command("gv_GetSs");
        for (int i = 0; i < 400; ++i) {
            host_advanceTick(100);
            cl_backgroundTick(gi());
            if (slotsFree()) return true;
        }
        return false;
    }
};

TEST_F(AllocationTest, AnIdleFrameTouchesNoHeap)
{
    // Past the start-up frame and the first passes.
    for (int i = 0; i < 10; ++i) {
        host_advanceTick(1000);
        ca(gi(), 40);
    }
    const uint32_t pacing = static_cast<uint32_t>(g_console.sleepMs);
    ASSERT_GT(pacing, 1u);
    int drains = 0;
    for (int i = 0; i < 40; ++i) {
        // Inside the pacing interval no pass runs at all.
        host_advanceTick(1);
        long before = host_allocations();
        ca(gi(), 40);
        EXPECT_EQ(host_allocations(), before) << "frame " << i << " inside the interval";

        // A drain of an empty queue is no more work than that.
        host_advanceTick(pacing);
        before = host_allocations();
        ca(gi(), 40);
        if (g_state.frame.phase == 1) {
            ++drains;
            EXPECT_EQ(host_allocations(), before) << "empty drain " << i;
        }
    }
    EXPECT_GT(drains, 0);
}

TEST_F(AllocationTest, EveryFailedAllocationOfAScreenshotEndsItAndTheNextOneWorks)
{
    const long before = host_allocations();
    size_t from = mark();
    ASSERT_TRUE(playerScreenshot());
    ASSERT_EQ(game().countPrintedContaining("Screenshot saved to", from), 1);
    const long allocations = host_allocations() - before;
    ASSERT_GT(allocations, 2);

    int memoryMessages = 0;
    for (long k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        from = mark();
        cl_releaseSpareCapture(); // every screenshot of the loop starts with no buffer to take
        host_failAllocation(k);
        ASSERT_TRUE(playerScreenshot());
        host_failAllocation(0);
        const int saved = game().countPrintedContaining("Screenshot saved to", from);
        const int memory = game().countPrintedContaining("Memory Allocation Error", from);
        memoryMessages += memory;
        // Memory for the capture itself is worth no message: the picture is
        // stamped black with the reason and still saved.
        EXPECT_EQ(saved + memory, 1) << "saved " << saved << ", memory messages " << memory;

        from = mark();
        ASSERT_TRUE(playerScreenshot());
        EXPECT_EQ(game().countPrintedContaining("Screenshot saved to", from), 1) << "the next one";
    }
    // The stamp's and the encoder's own messages were among the failures.
    EXPECT_GT(memoryMessages, 0);
}

TEST_F(AllocationTest, TheNextScreenshotTakesTheBuffersOfTheLastOne)
{
    long before = host_allocations();
    ASSERT_TRUE(playerScreenshot());
    const long first = host_allocations() - before;
    ASSERT_NE(g_screenshots.spare, nullptr);
    const uint8_t* pixels = g_screenshots.spare->pixels;

    before = host_allocations();
    command("gv_GetSs");
    host_advanceTick(100);
    cl_backgroundTick(gi());
    ASSERT_NE(g_screenshots.slots[0].capture, nullptr);
    EXPECT_EQ(g_screenshots.slots[0].capture->pixels, pixels);
    EXPECT_EQ(g_screenshots.spare, nullptr);
    for (int i = 0; i < 400 && !slotsFree(); ++i) {
        host_advanceTick(100);
        cl_backgroundTick(gi());
    }
    ASSERT_TRUE(slotsFree());
    EXPECT_LT(host_allocations() - before, first);
}

} // namespace

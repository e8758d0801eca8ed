// name_lookup_test.cpp -- host names looked up by workers: answers kept,
// failures retried after a while, never more workers than entries

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "base/name_lookup.h"
#include "platform/host/host_seams.h"
#include "support/fake_game.h"

namespace {

class NameLookupTest : public FakeGameTest {};

int lookUp(const std::string& name, uint32_t now, uint8_t* out = nullptr)
{
    uint8_t a[4] = {0, 0, 0, 0};
    const int r = cl_lookUpName(name.c_str(), a, now);
    if (out) memcpy(out, a, 4);
    return r;
}

TEST_F(NameLookupTest, AnAnswerIsKeptAndAFailureIsRetriedAfterAMinute)
{
    const uint8_t address[4] = {10, 1, 2, 3};
    host_setResolver("known.test", address);
    const uint32_t t = 1000;
    EXPECT_EQ(lookUp("known.test", t), LOOKUP_PENDING);
    EXPECT_EQ(lookUp("other.test", t), LOOKUP_PENDING);
    ASSERT_TRUE(waitForNameLookUps());
    uint8_t got[4];
    EXPECT_EQ(lookUp("known.test", t, got), LOOKUP_DONE);
    EXPECT_EQ(memcmp(got, address, 4), 0);
    EXPECT_EQ(lookUp("other.test", t), LOOKUP_FAILED);
    EXPECT_EQ(host_resolverCalls(), 3) << "one answer, one name tried twice";

    EXPECT_EQ(lookUp("other.test", t + 59999), LOOKUP_FAILED);
    EXPECT_EQ(lookUp("known.test", t + 600000), LOOKUP_DONE);
    EXPECT_EQ(host_resolverCalls(), 3) << "nobody asked again yet";
    EXPECT_EQ(lookUp("other.test", t + 60000), LOOKUP_PENDING) << "a minute after the failure";
    ASSERT_TRUE(waitForNameLookUps());
    EXPECT_EQ(host_resolverCalls(), 5);
}

TEST_F(NameLookupTest, ANameServerThatNeverAnswersHoldsOnlyItsWorkers)
{
    host_holdResolver(1);
    for (int i = 0; i < NAME_LOOKUP_SLOTS; ++i) EXPECT_EQ(lookUp("slow" + std::to_string(i) + ".test", 0), LOOKUP_PENDING);
    EXPECT_EQ(cl_pendingLookUps(), NAME_LOOKUP_SLOTS);
    EXPECT_EQ(lookUp("one-more.test", 0), LOOKUP_PENDING) << "no entry free: asked again later";
    EXPECT_EQ(cl_pendingLookUps(), NAME_LOOKUP_SLOTS) << "no worker beyond the table";
    host_holdResolver(0);
    ASSERT_TRUE(waitForNameLookUps());
    EXPECT_EQ(lookUp("one-more.test", 0), LOOKUP_PENDING) << "an answered entry makes room";
    ASSERT_TRUE(waitForNameLookUps());
    EXPECT_EQ(lookUp("one-more.test", 0), LOOKUP_FAILED);
}

// Names asked in bursts, some while the runner of the last burst may still
// be starting workers, are each looked up and answered: the one the
// resolver knows with its address, the others as failed after two tries.
TEST_F(NameLookupTest, NamesAskedInBurstsAreEachLookedUpAndAnswered)
{
    const int kBursts = 4, kPerBurst = 6, kNames = kBursts * kPerBurst;
    const uint8_t address[4] = {10, 0, 0, 7};
    host_setResolver("burst7.test", address);
    for (int b = 0; b < kBursts; ++b)
        for (int i = b * kPerBurst; i < (b + 1) * kPerBurst; ++i)
            EXPECT_EQ(lookUp("burst" + std::to_string(i) + ".test", 0), LOOKUP_PENDING);
    ASSERT_TRUE(waitForNameLookUps());
    for (int i = 0; i < kNames; ++i) {
        uint8_t got[4] = {0, 0, 0, 0};
        EXPECT_EQ(lookUp("burst" + std::to_string(i) + ".test", 0, got), i == 7 ? LOOKUP_DONE : LOOKUP_FAILED) << i;
        if (i == 7) EXPECT_EQ(memcmp(got, address, 4), 0);
    }
    EXPECT_EQ(host_resolverCalls(), 1 + 2 * (kNames - 1)) << "each name looked up once";
}

TEST_F(NameLookupTest, NamesNoAddressFieldCanHoldAreNotLookedUp)
{
    EXPECT_EQ(lookUp("", 0), LOOKUP_FAILED);
    EXPECT_EQ(cl_lookUpName(nullptr, nullptr, 0), LOOKUP_FAILED);
    EXPECT_EQ(lookUp(std::string(128, 'n'), 0), LOOKUP_FAILED);
    EXPECT_EQ(cl_pendingLookUps(), 0);
    EXPECT_EQ(host_resolverCalls(), 0);
}

} // namespace

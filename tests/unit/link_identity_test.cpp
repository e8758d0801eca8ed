// link_identity_test.cpp -- the player identity the link sends, and the
// derived identity handed to the game
//
// The identity file lives one level above the module folder; the tests
// write it under the fake game's home folder and read the results from the
// module state and from the game's extension calls.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "link/identity.h"
#include "frame/main_state.h"
#include "base/shared.h"
#include "peer_codec.h"
#include "support/fake_game.h"

namespace {

// Writes key files into the fake game's home folder, lets the link compute an identity from them,
// and compares the result with digests made by the peer codec. The module is started before each
// test, so the tests only change the file and the module state. Writing, computing and reading are
// joined in one helper; the publication tests then call cl_publishIdentity and look at the
// extension calls or the printed lines it leaves behind. Computing comes before publishing
// throughout.
class LinkIdentityTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }
    void writeIdentityFile(const std::string& content)
    {
        // The result is not checked because the folder already exists when a test writes its
        // second file.
        mkdir((home() + "/base").c_str(), 0755);
        ASSERT_TRUE(writeFile(home() + "/base/gvkey.dat", content));
    }
    std::string identityOf(const std::string& content)
    {
        writeIdentityFile(content);
        cl_computeIdentity(gi());
        // Returned as a string of its own, so a test can keep an earlier identity while the next
        // call overwrites g_identity.
        return g_identity.player;
    }
};

TEST_F(LinkIdentityTest, TheIdentityIsTheLowerCaseSeededDigestOfTheLowerCasedFirstLine)
{
    std::string id = identityOf("Key-Line 42\r\n");
    std::string expected = gvpeer::seededDigestHex("key-line 42", gv_shared::kSeedIdentity);
    // The identity is lower case whatever case the codec writes its hex digits in. The cast is
    // needed because tolower is undefined for negative char values.
    for (char& c : expected) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(id, expected);
}

TEST_F(LinkIdentityTest, FilesThatDifferInCaseOrLineEndsGiveOneIdentity)
{
    const std::string reference = identityOf("abc-123");
    // "abc-123\r\r\n" shows that more than one carriage return is dropped, and the two-line
    // entries that nothing after the first line end counts.
    const char* const sameFiles[] = {"ABC-123", "AbC-123\r\n", "abc-123\n", "abc-123\r\r\n",
                                     "abc-123\nsecond line\n", "abc-123\r\nSECOND"};
    for (const char* content : sameFiles) EXPECT_EQ(identityOf(content), reference) << content;
    EXPECT_NE(identityOf("abc-124"), reference);
    EXPECT_NE(identityOf(" abc-123"), reference) << "blanks are part of the line";
}

TEST_F(LinkIdentityTest, OnlyTheFirst99CharactersOfALongLineCount)
{
    const std::string line99(99, 'q');
    EXPECT_EQ(identityOf(line99 + "tail that is cut\r\n"), identityOf(line99));
    // With 98 characters the digest must differ, which proves that the 99th still counts and the
    // cut is not one too early.
    EXPECT_NE(identityOf(std::string(98, 'q')), identityOf(line99));
}

TEST_F(LinkIdentityTest, AnEmptyFileStillHasADigestAndAMissingFileTheFallback)
{
    std::string empty = identityOf("");
    EXPECT_EQ(empty.size(), 32u);
    ASSERT_EQ(remove((home() + "/base/gvkey.dat").c_str()), 0);
    cl_computeIdentity(gi());
    EXPECT_EQ(std::string(g_identity.player), std::string(gv_shared::identityFallback()));
}

TEST_F(LinkIdentityTest, FirstAndDerivedIdentityStayWhenTheFileIsReplaced)
{
    const std::string first = identityOf("first key");
    cl_publishIdentity(gi());
    ASSERT_EQ(game().extCalls.size(), 1u);
    // A copy, because the second publication adds a record and could move the ones already stored.
    const ExtCallRecord call = game().extCalls[0];
    EXPECT_EQ(call.keyword, std::string(identityKeyWord()));
    // The derived digest is taken over the hex text of the first identity, not over the key line.
    EXPECT_EQ(call.text, std::string(identityLeadingWord()) + " " +
                             gvpeer::seededDigestHex(first, gv_shared::kSeedDerivedIdentity));

    const std::string second = identityOf("second key");
    EXPECT_NE(second, first);
    EXPECT_EQ(std::string(g_identity.first), first);
    cl_publishIdentity(gi());
    ASSERT_EQ(game().extCalls.size(), 2u);
    EXPECT_EQ(game().extCalls[1].text, call.text) << "the derived identity is fixed at its first computation";
}

TEST_F(LinkIdentityTest, WithoutTheFileTheGameGetsTheSubstitute)
{
    cl_computeIdentity(gi());
    cl_publishIdentity(gi());
    ASSERT_EQ(game().extCalls.size(), 1u);
    EXPECT_EQ(game().extCalls[0].text, std::string(identityLeadingWord()) + " " + std::string(identitySubstitute()));
}

TEST_F(LinkIdentityTest, WithoutTheExtensionEveryPublicationPrintsItsNoticeOnly)
{
    g_module.ext = nullptr;
    cl_computeIdentity(gi());
    // Taken after the computation, so that only lines printed by the two publications are counted.
    size_t p = mark();
    cl_publishIdentity(gi());
    cl_publishIdentity(gi());
    EXPECT_TRUE(game().extCalls.empty());
    ASSERT_EQ(game().printed.size(), p + 2);
    EXPECT_EQ(game().printed[p].text, game().printed[p + 1].text);
    EXPECT_EQ(g_identity.derived[0], 0);
}

} // namespace

// containers_test.cpp -- TokenList, RecordArray, FindingTable, FileStream,
// cl_replaceFile and the text helpers
//
// File tests run in a fresh folder under the test temp dir and give paths with
// forward slashes, so they also prove the "/" -> "\" mapping of the streams and
// the host platform's mapping back.

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/token_list.h"
#include "base/record_array.h"
#include "base/finding_table.h"
#include "base/file_stream.h"


namespace {

// tl_split takes writable text, since a cut writes terminators into it, so a string literal cannot
// be passed directly. The closing '\0' is part of the vector, which makes a later comparison of
// two such vectors cover the terminator as well.
std::vector<char> buffer(const std::string& s)
{
    std::vector<char> b(s.begin(), s.end());
    b.push_back('\0');
    return b;
}

// Reads the token by its start and length and not up to a terminator, so it gives the same answer
// for a cut and an uncut list. The index is not checked here: i must be below tl.count.
std::string tokenString(const TokenList& tl, int i)
{
    return std::string(tl.start[i], static_cast<size_t>(tl.length[i]));
}

// --- TokenList ---------------------------------------------------------

struct SplitCase {
    const char* text;
    std::vector<std::string> tokens;
};

// The rules behind the table: blank, tab, CR and LF separate tokens. A quote that begins a token
// runs to the next quote, or to the end of the text if none follows, and may enclose nothing.
// After a closing quote the next token may begin at once, so "ab"cd gives ab and cd. A quote
// inside a word is an ordinary character, so ab"cd stays whole.
const SplitCase kSplitCases[] = {
    {"", {}},
    {"   \t\r\n  ", {}},
    {"one", {"one"}},
    {"a b c", {"a", "b", "c"}},
    {"  lead   trail  ", {"lead", "trail"}},
    {"tab\tcr\rlf\nend", {"tab", "cr", "lf", "end"}},
    {"crlf\r\nnext\r\n", {"crlf", "next"}},
    {"say \"hello world\" x", {"say", "hello world", "x"}},
    {"\"\"", {""}},
    {"a \"\" b", {"a", "", "b"}},
    {"\"\"\"\"", {"", ""}},
    {"\"unclosed text", {"unclosed text"}},
    {"x \"unclosed  to the end ", {"x", "unclosed  to the end "}},
    {"x \"", {"x", ""}},
    {"\"ab\"cd", {"ab", "cd"}},
    {"ab\"cd e", {"ab\"cd", "e"}},
    {"\"q\" \"r\"", {"q", "r"}},
};

// The parameter pairs a table row with the cut flag, so the 17 rows run as 34 tests and both modes
// must find the same tokens.
class SplitTest : public ::testing::TestWithParam<std::tuple<SplitCase, int>> {};

TEST_P(SplitTest, TokensAsExpected)
{
    const SplitCase& c = std::get<0>(GetParam());
    const int cut = std::get<1>(GetParam());
    std::vector<char> text = buffer(c.text);
    // Taken before the split, because with cut set the split itself changes the text; this copy is
    // what tl_destroy has to bring back.
    const std::vector<char> original = text;

    TokenList tl;
    tl_split(&tl, text.data(), cut);
    ASSERT_EQ(tl.count, static_cast<int>(c.tokens.size())) << "text: " << c.text;
    for (int i = 0; i < tl.count; ++i) {
        EXPECT_EQ(tokenString(tl, i), c.tokens[static_cast<size_t>(i)]) << "token " << i;
        char copy[256];
        // A limit of 0 copies the whole token, so the buffer must hold the longest one in the
        // table plus its terminator.
        tl_copy(&tl, i, copy, 0);
        EXPECT_STREQ(copy, c.tokens[static_cast<size_t>(i)].c_str());
        if (cut) {
            EXPECT_STREQ(tl_text(&tl, i), c.tokens[static_cast<size_t>(i)].c_str());
        } else {
            // Without a cut there is no terminator behind the token, and tl_text hands back the
            // bare start pointer. The pointer is compared because the string there runs on to the
            // end of the text.
            EXPECT_EQ(tl_text(&tl, i), tl.start[i]);
        }
        // Tokens point into the source, never into a copy.
        EXPECT_GE(tl.start[i], text.data());
        // text.size() - 1 is the index of the terminator. A token may end exactly there, as "one"
        // does with start 0 and length 3 in a vector of 4, but not behind it.
        EXPECT_LE(tl.start[i] + tl.length[i], text.data() + text.size() - 1);
    }
    if (!cut) {
        EXPECT_EQ(text, original) << "a split without cut changed the text";
    }
    // The list points into text and writes the saved characters back there, so it has to be
    // destroyed while the vector is still alive.
    tl_destroy(&tl);
    EXPECT_EQ(text, original) << "destroy did not restore the text";
    EXPECT_EQ(tl.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitTest,
                         ::testing::Combine(::testing::ValuesIn(kSplitCases),
                                            ::testing::Values(0, 1)));

TEST(TokenList, NullTextGivesEmptyList)
{
    TokenList tl;
    // A stale count, so the test fails if a split of a null text returns early without setting the
    // list to empty. The tl_destroy at the end then has nothing to restore and must not touch the
    // null text.
    tl.count = 7;
    tl_split(&tl, nullptr, 1);
    EXPECT_EQ(tl.count, 0);
    EXPECT_STREQ(tl_text(&tl, 0), "");
    tl_destroy(&tl);
}

// Gives n words parted by single blanks, with none at either end: words(3) is "w0 w1 w2". The
// number in each word shows which token landed at which index.
std::string words(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? " w" : "w") + std::to_string(i);
    return s;
}

// One word more than the list can hold. The surplus word is dropped without an error, so a caller
// sees only a full list.
TEST(TokenList, HundredAndOneWordsKeepTheFirstHundred)
{
    for (int cut = 0; cut <= 1; ++cut) {
        std::vector<char> text = buffer(words(101));
        const std::vector<char> original = text;
        TokenList tl;
        tl_split(&tl, text.data(), cut);
        ASSERT_EQ(tl.count, TOKEN_MAX);
        EXPECT_EQ(tokenString(tl, 0), "w0");
        EXPECT_EQ(tokenString(tl, 99), "w99");
        // Index 100 lies one past the last token of a full list and has to give an empty string,
        // not a read behind the arrays.
        EXPECT_STREQ(tl_text(&tl, 100), "");
        if (cut) {
            // The 101st word is left as it was, not terminated.
            EXPECT_STREQ(tl_text(&tl, 99), "w99");
            // "w99" takes three characters and its terminator the fourth, so start + 4 is where
            // the untouched "w100" begins.
            EXPECT_STREQ(tl.start[99] + 4, "w100");
        } else {
            EXPECT_STREQ(tl_text(&tl, 99), "w99 w100");
        }
        tl_destroy(&tl);
        EXPECT_EQ(text, original);
    }
}

TEST(TokenList, ExactlyHundredWords)
{
    // The trailing blanks come after the list is already full. The hundredth word must still get
    // its terminator, or tl_text would give "w99   ".
    std::vector<char> text = buffer(words(100) + "   ");
    TokenList tl;
    tl_split(&tl, text.data(), 1);
    EXPECT_EQ(tl.count, 100);
    EXPECT_STREQ(tl_text(&tl, 99), "w99");
    tl_destroy(&tl);
}

// Byte-for-byte restoration, with bytes after the terminator checked too.
TEST(TokenList, CutThenDestroyRestoresEveryByte)
{
    // Layouts where the cut falls in awkward places: on a closing quote, on a quote next to
    // another quote, at the end of the text, and on the first of several separators. The second
    // text is five quotes, which split into two empty pairs and one unclosed empty token.
    const char* texts[] = {
        "gv_Cmd  one\t\"two three\"\r\nfour\n",
        "\"\"\"\"\"",
        "\"unclosed quote with blanks  ",
        "trailing separators \r\n\r\n\t ",
        "a\"b\"c \"d\"e",
    };
    for (const char* t : texts) {
        std::vector<char> text = buffer(t);
        // These bytes lie behind the terminator that ends the text. The whole vector is compared
        // later, so a split or a restore that ran past the terminator would show up here.
        text.insert(text.end(), {'X', 'Y', '\0', 'Z'});
        const std::vector<char> original = text;
        TokenList tl;
        tl_split(&tl, text.data(), 1);
        EXPECT_GT(tl.count, 0) << t;
        tl_destroy(&tl);
        EXPECT_EQ(text, original) << t;
    }
    // Also with 101 words, where splitting stops early.
    std::vector<char> text = buffer("  " + words(150) + " \"tail");
    // The text goes on long after the list is full, and ends in an unclosed quote. Only the tokens
    // held in the list have a saved character, so the restore must leave everything behind them
    // alone.
    const std::vector<char> original = text;
    TokenList tl;
    tl_split(&tl, text.data(), 1);
    tl_destroy(&tl);
    EXPECT_EQ(text, original);
}

TEST(TokenList, UncutTokenTextRunsToTheEndOfTheLine)
{
    std::vector<char> text = buffer("  first second word");
    TokenList tl;
    tl_split(&tl, text.data(), 0);
    ASSERT_EQ(tl.count, 3);
    EXPECT_STREQ(tl_text(&tl, 0), "first second word");
    EXPECT_STREQ(tl_text(&tl, 1), "second word");
    EXPECT_STREQ(tl_text(&tl, 2), "word");

    std::vector<char> two = buffer("hello world");
    // The same list is split again without a tl_destroy between. That works here because an uncut
    // split left the first text unchanged, so there is nothing to put back. With a cut, the saved
    // characters of the first text would be lost.
    tl_split(&tl, two.data(), 0);
    ASSERT_EQ(tl.count, 2);
    EXPECT_STREQ(tl_text(&tl, 0), "hello world");
    EXPECT_STREQ(tl_text(&tl, 1), "world");
}

// A cut leaves cmd, arg, with and blanks each ended by a terminator. Restoring token i puts back
// the character behind it, so its text runs on to the next terminator that is still there. This is
// how a command can take the rest of a line as one argument after splitting it.
TEST(TokenList, RestoreOneTokenLetsItRunOn)
{
    std::vector<char> text = buffer("cmd arg with blanks");
    TokenList tl;
    tl_split(&tl, text.data(), 1);
    ASSERT_EQ(tl.count, 4);
    EXPECT_STREQ(tl_text(&tl, 1), "arg");
    // The blank behind "arg" returns, while the terminator behind "with" stays, so the text of
    // token 1 now ends after "with".
    tl_restore(&tl, 1);
    EXPECT_STREQ(tl_text(&tl, 1), "arg with");
    tl_restore(&tl, 2);
    EXPECT_STREQ(tl_text(&tl, 1), "arg with blanks");
    EXPECT_STREQ(tl_text(&tl, 0), "cmd");
    // An index of -1 names no single token: it brings back the remaining cut behind "cmd" too, and
    // token 0 becomes the whole line.
    tl_restore(&tl, -1);
    EXPECT_STREQ(tl_text(&tl, 0), "cmd arg with blanks");
    tl_restore(&tl, 100); // out of range: nothing
    tl_restore(&tl, 55);
    // The characters are already back in place by now, so destroying the list must leave the line
    // as it is.
    tl_destroy(&tl);
    EXPECT_STREQ(text.data(), "cmd arg with blanks");
}

TEST(TokenList, TextOutsideTheList)
{
    std::vector<char> text = buffer("a b");
    TokenList tl;
    tl_split(&tl, text.data(), 0);
    // The list holds two tokens. Index 2 is the first one past them, 99 is a slot the split did
    // not fill, and 100 and 1000 lie outside the 100 slots. The bound that counts is therefore
    // tl.count and not the size of the arrays.
    const int indexes[] = {-1, 2, 99, 100, 1000, -1000};
    for (int i : indexes) {
        EXPECT_STREQ(tl_text(&tl, i), "") << i;
        // Holds old text on purpose: a missing token must still write an empty string, so a caller
        // does not go on with what was in its buffer before.
        char dest[8] = "junk";
        tl_copy(&tl, i, dest, 0);
        EXPECT_STREQ(dest, "") << i;
    }
    EXPECT_STREQ(tl_text(nullptr, 0), "");
}

struct CopyCase {
    // Counts characters without the terminator, so the destination needs limit + 1 bytes. Zero or
    // less means the whole token.
    int limit;
    const char* expected;
};

TEST(TokenList, CopyIsCutToTheLimit)
{
    const CopyCase cases[] = {{0, "abcdef"}, {-3, "abcdef"}, {1, "a"}, {3, "abc"},
                              {6, "abcdef"}, {7, "abcdef"}, {100, "abcdef"}};
    std::vector<char> text = buffer("abcdef ghi");
    TokenList tl;
    tl_split(&tl, text.data(), 0);
    for (const CopyCase& c : cases) {
        char dest[16];
        // The filler shows how far tl_copy writes. With limit 3 it may touch four bytes, "abc" and
        // the terminator, and dest[4] onward must still be '#'. Padding the rest with zeros would
        // fail too.
        memset(dest, '#', sizeof dest);
        tl_copy(&tl, 0, dest, c.limit);
        EXPECT_STREQ(dest, c.expected) << "limit " << c.limit;
        size_t n = strlen(c.expected);
        for (size_t k = n + 1; k < sizeof dest; ++k)
            EXPECT_EQ(dest[k], '#') << "limit " << c.limit << " wrote past the terminator";
    }
}

struct EqualsCase {
    const char* word;
    int index;
    int caseSensitive;
    // With 0 the whole token must match the whole word. A positive value compares at most that
    // many leading characters, and a string that ends earlier must end in both.
    int length;
    int expected;
};

TEST(TokenList, EqualsTable)
{
    // The third token is an empty pair of quotes, so that an empty token can be told from a
    // missing one at index 3. Both compare equal to "".
    std::vector<char> text = buffer("gv_SsOptions Abc \"\"");
    TokenList tl;
    tl_split(&tl, text.data(), 0);
    ASSERT_EQ(tl.count, 3);
    const EqualsCase cases[] = {
        {"gv_SsOptions", 0, 0, 0, 1},
        {"GV_SSOPTIONS", 0, 0, 0, 1},
        {"GV_SSOPTIONS", 0, 1, 0, 0},
        {"gv_SsOptions", 0, 1, 0, 1},
        {"gv_SsOption", 0, 0, 0, 0},   // shorter word, whole-token compare
        {"gv_SsOptionsX", 0, 0, 0, 0}, // longer word
        {"gv_", 0, 0, 3, 1},
        {"GV_", 0, 1, 3, 0},
        {"gv_Xyz", 0, 0, 3, 1},        // only 3 leading characters count
        {"gv_Xyz", 0, 0, 4, 0},
        {"abc", 1, 0, 0, 1},
        {"abc", 1, 1, 0, 0},
        {"Abc", 1, 1, 0, 1},
        {"Abc", 1, 1, 10, 1},          // both end before the length
        {"Ab", 1, 0, 10, 0},
        {"Abcd", 1, 0, 10, 0},
        {"Abcd", 1, 0, 3, 1},
        {"", 2, 0, 0, 1},              // empty quoted token
        {"x", 2, 0, 0, 0},
        {"", 3, 0, 0, 1},              // missing token compares as empty
        {"", 100, 0, 0, 1},
        {"", -1, 0, 0, 1},
        {"a", 3, 0, 0, 0},
        {"a", 3, 0, 1, 0},
        {nullptr, 0, 0, 0, 0},         // missing word
        {nullptr, 3, 0, 0, 0},
    };
    // Both sides are reduced to true or false, because a match only has to be nonzero. Note the
    // last rows: a null word matches nothing, not even a missing token, although "" does match
    // one.
    for (const EqualsCase& c : cases) {
        EXPECT_EQ(tl_equals(&tl, c.word, c.index, c.caseSensitive, c.length) != 0,
                  c.expected != 0)
            << (c.word ? c.word : "(null)") << " i=" << c.index << " cs=" << c.caseSensitive
            << " len=" << c.length;
    }
}

// In an uncut list the text behind "abc" goes on with " def", so a compare that ran to the
// terminator would miss the first match and accept the second. The saved token length has to end
// it.
TEST(TokenList, EqualsOnAnUncutListIgnoresTheRestOfTheLine)
{
    std::vector<char> text = buffer("abc def");
    TokenList tl;
    tl_split(&tl, text.data(), 0);
    EXPECT_TRUE(tl_equals(&tl, "abc", 0, 1, 0));
    EXPECT_FALSE(tl_equals(&tl, "abc def", 0, 1, 0));
}

TEST(TokenList, FollowingCharactersAreSaved)
{
    std::vector<char> text = buffer("a\tb \"c\"d");
    TokenList tl;
    tl_split(&tl, text.data(), 1);
    ASSERT_EQ(tl.count, 4);
    // The saved character is whatever stood right behind the token. For c that is its closing
    // quote, since d follows with no separator. For d it is the terminator of the text, which the
    // cut overwrites with the same value.
    EXPECT_EQ(tl.following[0], '\t');
    EXPECT_EQ(tl.following[1], ' ');
    EXPECT_EQ(tl.following[2], '"');
    EXPECT_EQ(tl.following[3], '\0');
    EXPECT_EQ(tl.cut, 1);
    tl_destroy(&tl);
}

// --- RecordArray -----------------------------------------------------------

TEST(RecordArray, CreateSetsTheFields)
{
    struct Case {
        // Sizes below 1 are raised to 1, as 0 and -5 show, so that no array ever starts with an
        // empty or negative record size.
        int size;
        int expectedSize;
    } cases[] = {{152, 152}, {8, 8}, {1, 1}, {0, 1}, {-5, 1}};
    for (const Case& c : cases) {
        RecordArray ra;
        // Filled with a nonzero pattern, so a field that ra_create forgets to set shows as garbage
        // and does not pass as a lucky zero.
        memset(&ra, 0x5A, sizeof ra);
        ra_create(&ra, c.size);
        EXPECT_EQ(ra.storage, nullptr);
        EXPECT_EQ(ra.count, 0);
        EXPECT_EQ(ra.recordSize, c.expectedSize);
        EXPECT_EQ(ra.capacity, 0);
        EXPECT_EQ(ra.growth, 4);
        EXPECT_EQ(ra_record(&ra, 0), nullptr);
        ra_destroy(&ra);
    }
}

// Pins one pointer followed by four 32-bit fields without gaps: with 8-byte pointers the offsets
// are 0, 8, 12, 16 and 20. Inserting or reordering a field breaks this test, and with it anything
// that relies on the layout.
TEST(RecordArray, LayoutIsTheSharedOne)
{
    EXPECT_EQ(offsetof(RecordArray, storage), 0u);
    EXPECT_EQ(offsetof(RecordArray, count), sizeof(void*));
    EXPECT_EQ(offsetof(RecordArray, recordSize), sizeof(void*) + 4);
    EXPECT_EQ(offsetof(RecordArray, capacity), sizeof(void*) + 8);
    EXPECT_EQ(offsetof(RecordArray, growth), sizeof(void*) + 12);
}

struct GrowthCase {
    int growth;
    std::vector<std::pair<int, int>> countToCapacity; // after n appends
};

// The first append makes room for growth records, and each append to a full array doubles the
// capacity. With growth 3 the capacity is 3, then 6 at the fourth record, 12 at the seventh and 24
// at the thirteenth.
TEST(RecordArray, CapacityFollowsTheGrowthRule)
{
    const GrowthCase cases[] = {
        {4, {{1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}}},
        {1024, {{1, 1024}, {1024, 1024}, {1025, 2048}}},
        {3, {{1, 3}, {3, 3}, {4, 6}, {7, 12}, {13, 24}}},
        {1, {{1, 1}, {2, 2}, {3, 4}, {5, 8}}},
    };
    for (const GrowthCase& c : cases) {
        RecordArray ra;
        ra_create(&ra, 12);
        // Must be set before the first append, because that is the one that takes its capacity
        // from growth.
        ra.growth = c.growth;
        int n = 0;
        for (const auto& step : c.countToCapacity) {
            // The array is carried on from one step to the next and not rebuilt, so the counts in
            // a row have to rise.
            while (n < step.first) {
                uint8_t rec[12];
                memset(rec, n & 0xFF, sizeof rec);
                // The return value is the new count, which leaves 0 free to mean failure.
                ASSERT_EQ(ra_append(&ra, rec), n + 1);
                ++n;
            }
            EXPECT_EQ(ra.capacity, step.second) << "growth " << c.growth << " count " << n;
            EXPECT_EQ(ra.count, n);
        }
        // Every record survived the moves.
        for (int i = 0; i < n; ++i) {
            const uint8_t* rec = static_cast<const uint8_t*>(ra_record(&ra, i));
            ASSERT_NE(rec, nullptr);
            for (int k = 0; k < 12; ++k)
                ASSERT_EQ(rec[k], static_cast<uint8_t>(i & 0xFF)) << "record " << i;
        }
        ra_destroy(&ra);
    }
}

TEST(RecordArray, CapacitiesFourEightSixteenThirtyTwo)
{
    RecordArray ra;
    ra_create(&ra, 8);
    // Keeps a capacity only when it differs from the last one seen, so it lists the moments of
    // growth: at the 1st, 5th, 9th and 17th record.
    std::vector<int> seen;
    for (int i = 0; i < 32; ++i) {
        int64_t v = i;
        ra_append(&ra, &v);
        if (seen.empty() || seen.back() != ra.capacity)
            seen.push_back(ra.capacity);
    }
    EXPECT_EQ(seen, (std::vector<int>{4, 8, 16, 32}));
    ra_destroy(&ra);
}

TEST(RecordArray, ReserveByAppendAndClear)
{
    // The PatternList start-up: growth 1024, one empty record, count back to 0.
    RecordArray ra;
    ra_create(&ra, 64);
    ra.growth = 1024;
    uint8_t empty[64] = {};
    ASSERT_EQ(ra_append(&ra, empty), 1);
    EXPECT_EQ(ra.capacity, 1024);
    void* storage = ra.storage;
    // Clearing only sets the count back. The storage stays, which is what turns one append plus a
    // clear into a reservation.
    ra_clear(&ra);
    EXPECT_EQ(ra.count, 0);
    EXPECT_EQ(ra.storage, storage);
    EXPECT_EQ(ra.capacity, 1024);
    // The slot still exists in storage, but ra_record checks against the count and so does not
    // hand out a cleared record.
    EXPECT_EQ(ra_record(&ra, 0), nullptr);
    // Exactly fills the reserved room. One more append would double the capacity and could move
    // the storage, which would break the pointer check below.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(ra_append(&ra, empty), i + 1);
    EXPECT_EQ(ra.storage, storage) << "room for 1024 records was reserved";
    ra_destroy(&ra);
    EXPECT_EQ(ra.storage, nullptr);
    EXPECT_EQ(ra.count, 0);
    EXPECT_EQ(ra.capacity, 0);
    ra_destroy(&ra); // twice is harmless
}

TEST(RecordArray, RecordIndexes)
{
    RecordArray ra;
    ra_create(&ra, 4);
    // The same variable is passed each time with a new value, so the expected 10, 11 and 12 only
    // come out if the array copies the record and does not keep its address.
    for (int32_t v = 10; v < 13; ++v)
        ra_append(&ra, &v);
    const struct {
        int index;
        int expected; // -1: none
    } cases[] = {{0, 10}, {1, 11}, {2, 12}, {3, -1}, {-1, -1}, {4, -1}, {1000, -1}};
    for (const auto& c : cases) {
        const int32_t* rec = static_cast<const int32_t*>(ra_record(&ra, c.index));
        if (c.expected < 0) {
            EXPECT_EQ(rec, nullptr) << c.index;
        } else {
            ASSERT_NE(rec, nullptr) << c.index;
            EXPECT_EQ(*rec, c.expected);
        }
    }
    EXPECT_EQ(ra_record(nullptr, 0), nullptr);
    ra_destroy(&ra);
}

TEST(RecordArray, MissingRecordFailsAndChangesNothing)
{
    RecordArray ra;
    ra_create(&ra, 4);
    // The null record has to be refused before any growth: on this empty array even the first
    // allocation would change storage and capacity.
    EXPECT_EQ(ra_append(&ra, nullptr), 0);
    EXPECT_EQ(ra.storage, nullptr);
    EXPECT_EQ(ra.capacity, 0);
    int32_t v = 1;
    ra_append(&ra, &v);
    void* storage = ra.storage;
    EXPECT_EQ(ra_append(&ra, nullptr), 0);
    EXPECT_EQ(ra.count, 1);
    EXPECT_EQ(ra.storage, storage);
    EXPECT_EQ(ra_append(nullptr, &v), 0);
    ra_destroy(&ra);
}

TEST(RecordArray, CapacityOverflowFailsAndChangesNothing)
{
    // A capacity whose double does not fit a signed 32-bit count.
    RecordArray ra;
    ra_create(&ra, 1);
    // Only 16 bytes stand behind a claimed capacity of over a billion, so the append has to refuse
    // before it reads, moves or writes any record.
    void* small = malloc(16);
    ra.storage = small;
    ra.capacity = 0x40000001;
    // Count equal to capacity makes the array full and forces it to grow. Twice 0x40000001 is
    // 0x80000002, which is above the largest signed value, 0x7FFFFFFF.
    ra.count = ra.capacity;
    const RecordArray before = ra;
    uint8_t rec = 7;
    EXPECT_EQ(ra_append(&ra, &rec), 0);
    EXPECT_EQ(memcmp(&ra, &before, sizeof ra), 0);
    free(small);
}

// --- FindingTable ----------------------------------------------------------

TEST(FindingTable, LookupRecordResetAll)
{
    // A finding table is a plain RecordArray of FindingEntry records; the ft_ functions find an
    // entry by its key. A lookup of -1 means the key was never recorded, while 0 means it was
    // recorded without a finding.
    RecordArray table;
    ra_create(&table, sizeof(FindingEntry));
    EXPECT_EQ(ft_lookup(&table, 42), -1);

    struct Step {
        int32_t key;
        int32_t status; // recorded
        int32_t expected; // lookup afterwards
    } steps[] = {
        {42, 0, 0},   // registered by a check that found nothing
        {42, 12, 12}, // found something
        {42, 0, 12},  // a zero never clears a finding
        {42, 5, 5},   // a new nonzero status is set
        {-7, 3, 3},
        {0, 0, 0},
        {-7, 0, 3},
    };
    // The steps build on each other in one table, so their order matters. Key 42 goes 0, 12, stays
    // 12 on a recorded 0, then becomes 5. Zero and negative numbers are ordinary keys.
    for (const Step& s : steps) {
        ft_record(&table, s.key, s.status);
        EXPECT_EQ(ft_lookup(&table, s.key), s.expected) << s.key << "/" << s.status;
    }
    EXPECT_EQ(table.count, 3) << "known keys are not appended again";
    EXPECT_EQ(ft_lookup(&table, 43), -1);

    // The reset zeroes the statuses but keeps the entries, so known keys now give 0 while 43,
    // which was never recorded, still gives -1.
    ft_resetAll(&table);
    EXPECT_EQ(table.count, 3);
    EXPECT_EQ(ft_lookup(&table, 42), 0);
    EXPECT_EQ(ft_lookup(&table, -7), 0);
    EXPECT_EQ(ft_lookup(&table, 0), 0);
    EXPECT_EQ(ft_lookup(&table, 43), -1);
    ft_record(&table, 42, 9);
    EXPECT_EQ(ft_lookup(&table, 42), 9);
    ra_destroy(&table);
}

TEST(FindingTable, FirstEntryWins)
{
    RecordArray table;
    ra_create(&table, sizeof(FindingEntry));
    FindingEntry a = {5, 1}, b = {5, 2};
    // ft_record does not make a second entry for a known key, so the duplicate is appended
    // directly. Lookup and record must both stop at the first match; if they chose differently, a
    // status just recorded could not be read back.
    ra_append(&table, &a);
    ra_append(&table, &b);
    EXPECT_EQ(ft_lookup(&table, 5), 1);
    ft_record(&table, 5, 7);
    EXPECT_EQ(static_cast<FindingEntry*>(ra_record(&table, 0))->status, 7);
    EXPECT_EQ(static_cast<FindingEntry*>(ra_record(&table, 1))->status, 2);
    ra_destroy(&table);
}

TEST(FindingTable, ManyKeys)
{
    RecordArray table;
    ra_create(&table, sizeof(FindingEntry));
    // Keys are multiples of 3, so k * 3 + 1 always falls between two of them and must be missing.
    // A hundred entries also make the table grow several times from its first four.
    for (int32_t k = 0; k < 100; ++k)
        ft_record(&table, k * 3, k);
    for (int32_t k = 0; k < 100; ++k) {
        EXPECT_EQ(ft_lookup(&table, k * 3), k);
        EXPECT_EQ(ft_lookup(&table, k * 3 + 1), -1);
    }
    EXPECT_EQ(ft_lookup(nullptr, 0), -1);
    ra_destroy(&table);
}

// --- text helpers ----------------------------------------------------------

TEST(TextHelpers, ParseDecimal)
{
    // Digits are gathered from the first character on, a minus is passed over wherever it stands,
    // and any other character ends the number. So "1-2" gives 12, and a leading blank or plus
    // gives 0. Too large a number keeps its low 32 bits: 4294967295 has them all set and reads as
    // -1.
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"-12", 12}, // a minus is skipped, the sign is not changed
        {"1-2", 12},
        {"12", 12},
        {"0", 0},
        {"007", 7},
        {"123abc", 123},
        {"12 34", 12},
        {" 12", 0},
        {"+5", 0},
        {"", 0},
        {"abc", 0},
        {"---", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"99999999999", 1215752191}, // wraps modulo 2^32
    };
    for (const auto& c : cases)
        EXPECT_EQ(cl_parseDecimal(c.text), c.expected) << "\"" << c.text << "\"";
    EXPECT_EQ(cl_parseDecimal(nullptr), 0);
}

TEST(TextHelpers, ParseHex)
{
    const struct {
        const char* text;
        // Zero or less means no limit. For "1aFz", two digits give 0x1a = 26, while three or more
        // give 0x1aF = 431, because the z ends the number anyway.
        int maxDigits;
        uint32_t expected;
    } cases[] = {
        {"1aFz", 0, 431},
        {"1aFz", 2, 26},
        {"1aFz", 1, 1},
        {"1aFz", 3, 431},
        {"1aFz", 10, 431},
        {"1aFz", -1, 431},
        {"FFFFFFFF", 0, 0xFFFFFFFFu},
        {"123456789", 0, 0x23456789u}, // no overflow check: wraps
        {"abcdef", 0, 0xABCDEFu},
        {"ABCDEF", 0, 0xABCDEFu},
        {"0x10", 0, 0},
        {"g1", 0, 0},
        {"", 0, 0},
        {"", 4, 0},
        {" 1", 0, 0},
        {"10", 8, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cl_parseHex(c.text, c.maxDigits), c.expected)
            << "\"" << c.text << "\" max " << c.maxDigits;
    EXPECT_EQ(cl_parseHex(nullptr, 0), 0u);
}

TEST(TextHelpers, HexByte)
{
    const struct {
        uint8_t byte;
        const char* expected;
    } cases[] = {{0x00, "00"}, {0x0F, "0F"}, {0xA0, "A0"}, {0xAB, "AB"}, {0xFF, "FF"}, {0x7E, "7E"}};
    // Each call writes into the same buffer, so a caller must use or copy the text before the next
    // call. Two results held at once would both show the later byte.
    const char* first = cl_hexByte(0);
    for (const auto& c : cases) {
        const char* text = cl_hexByte(c.byte);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(text, first) << "one module-owned buffer";
    }
}

TEST(TextHelpers, FindNoCase)
{
    const char* hay = "Hello World, hello";
    const struct {
        const char* text;
        const char* needle;
        int caseSensitive;
        // Place of the first match in text. In "aaab" the needle "aab" fails at 0 and must be
        // tried again at 1, not behind the characters already compared. An empty or null needle
        // matches at the start.
        int offset; // -1: none
    } cases[] = {
        {hay, "world", 0, 6},
        {hay, "WORLD", 0, 6},
        {hay, "world", 1, -1},
        {hay, "World", 1, 6},
        {hay, "hello", 0, 0},
        {hay, "hello", 1, 13},
        {hay, "", 0, 0},
        {hay, "", 1, 0},
        {hay, nullptr, 0, 0},
        {hay, "hello!", 0, -1},
        {hay, "LO", 0, 3},
        {"aaab", "aab", 0, 1},
        {"abc", "abcd", 0, -1},
        {"", "a", 0, -1},
        {"", "", 0, 0},
        {"x\xC4y", "\xC4Y", 0, 1}, // bytes above 127 compare as they are
        {"x\xC4y", "\xE4y", 0, -1},
    };
    for (const auto& c : cases) {
        const char* found = cl_findNoCase(c.text, c.needle, c.caseSensitive);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.text << " / " << c.needle;
        } else {
            EXPECT_EQ(found, c.text + c.offset) << c.text << " / " << (c.needle ? c.needle : "null");
        }
    }
    EXPECT_EQ(cl_findNoCase(nullptr, "a", 0), nullptr);
    EXPECT_EQ(cl_findNoCase(nullptr, nullptr, 0), nullptr);
}

TEST(TextHelpers, CompareIgnoringCase)
{
    const struct {
        const char* a;
        const char* b;
        int equal;   // cl_equalsNoCase(a, b)
        int starts;  // cl_startsWithNoCase(a, b)
    } cases[] = {
        {"gv_Sleep", "GV_SLEEP", 1, 1},
        {"gv_Sleep", "gv_sleep 60", 0, 0},
        {"gv_sleep 60", "gv_Sleep", 0, 1},
        {"abc", "", 0, 1},
        {"", "", 1, 1},
        {"", "a", 0, 0},
        {"ab", "abc", 0, 0},
        {"\xC4x", "\xE4X", 0, 0}, // bytes above 127 compare as they are
        {"[x]", "{X}", 0, 0},       // neighbours of the letters are no letters
    };
    // Equality must hold both ways round, whereas for the prefix test a is the text and b the
    // prefix. The "[x]" row matters because '[' and '{' differ by the same 0x20 as a letter's two
    // cases, so setting that bit without checking for a letter would make them equal.
    for (const auto& c : cases) {
        EXPECT_EQ(cl_equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(cl_equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(cl_startsWithNoCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
    }
    EXPECT_EQ(cl_equalsNoCase(nullptr, "a"), 0);
    EXPECT_EQ(cl_equalsNoCase(nullptr, nullptr), 1);
    EXPECT_EQ(cl_startsWithNoCase(nullptr, ""), 0);
    char lowered[] = "Mixed CASE 9_Z";
    cl_lowerText(lowered);
    EXPECT_STREQ(lowered, "mixed case 9_z");
}

TEST(TextHelpers, Trim)
{
    const struct {
        const char* text;
        int withQuotes;
        const char* trimmed;
    } cases[] = {
        {"  a b\t", 0, "a b"},
        {"\t\t", 0, ""},
        {"", 0, ""},
        {" \"60\" ", 0, "\"60\""},
        {" \"60\" ", 1, "60"},
        {"\"\"", 1, ""},
        {"\r\nx\r\n", 0, "\r\nx\r\n"}, // line ends are not blanks
    };
    for (const auto& c : cases) {
        std::string buffer = c.text;
        // cl_trim works on writable text and returns a pointer into it, possibly behind the first
        // byte, so the buffer must outlive the result. With quotes allowed, blanks go first and
        // then the quotes: ' "60" ' becomes 60.
        const char* start = cl_trim(&buffer[0], c.withQuotes);
        EXPECT_STREQ(start, c.trimmed) << c.text;
        EXPECT_GE(start, buffer.data());
        EXPECT_LE(start, buffer.data() + buffer.size());
        if (c.withQuotes) continue;
        std::string moved = c.text;
        // Unlike cl_trim, this returns the address it was given: the text itself moves to the
        // front of its buffer.
        EXPECT_EQ(cl_trimInPlace(&moved[0]), moved.data());
        EXPECT_STREQ(moved.c_str(), c.trimmed) << c.text;
        int length = -1;
        // The view changes nothing and so also works on a literal. Its end is marked by the length
        // alone: for "  a b\t" the tab still follows the three characters.
        const char* view = cl_trimView(c.text, &length);
        EXPECT_EQ(std::string(view, static_cast<size_t>(length)), c.trimmed) << c.text;
    }
    int length = -1;
    EXPECT_STREQ(cl_trimView(nullptr, &length), "");
    EXPECT_EQ(length, 0);
}

TEST(TextHelpers, CopyText)
{
    const struct {
        const char* src;
        // Counts the terminator, so a capacity of 6 leaves room for five characters of "abcdef".
        // At 0 there is no room even for a terminator and the destination stays as it was.
        int capacity;
        const char* expected;
    } cases[] = {
        {"abcdef", 16, "abcdef"}, {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"},
        {"abcdef", 2, "a"},       {"abcdef", 1, ""},       {"", 8, ""},
        {nullptr, 8, ""},
    };
    for (const auto& c : cases) {
        char dest[20];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(cl_copyText(dest, c.src, c.capacity), dest);
        EXPECT_STREQ(dest, c.expected);
        for (int k = c.capacity; k < static_cast<int>(sizeof dest); ++k)
            EXPECT_EQ(dest[k], '#') << "wrote past capacity " << c.capacity;
    }
    char dest[4] = "abc";
    cl_copyText(dest, "zz", 0); // no room at all: untouched
    EXPECT_STREQ(dest, "abc");
    cl_copyText(dest, dest, 4); // onto itself
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(cl_copyText(nullptr, "a", 4), nullptr);
}

TEST(TextHelpers, AppendText)
{
    const struct {
        const char* start;
        const char* src;
        // The size of the whole field, not the room left in it. "abc" plus "def" in 6 bytes gives
        // "abcde", and a capacity of 3 cuts even the text that was already there to "ab".
        int capacity;
        const char* expected;
    } cases[] = {
        {"abc", "def", 16, "abcdef"}, {"abc", "def", 7, "abcdef"}, {"abc", "def", 6, "abcde"},
        {"abc", "def", 4, "abc"},     {"abc", "def", 3, "ab"},     {"", "def", 3, "de"},
        {"abc", nullptr, 16, "abc"},  {"abc", "", 16, "abc"},
    };
    for (const auto& c : cases) {
        char dest[20];
        memset(dest, '#', sizeof dest);
        strcpy(dest, c.start);
        EXPECT_EQ(cl_appendText(dest, c.src, c.capacity), dest);
        EXPECT_STREQ(dest, c.expected) << c.start << "+" << (c.src ? c.src : "null") << " cap "
                                       << c.capacity;
        // Starts at 4 or later because the strcpy above wrote up to four bytes itself, and with a
        // capacity of 3 that terminator at dest[3] is not the function's doing.
        for (int k = c.capacity > 4 ? c.capacity : 4; k < static_cast<int>(sizeof dest); ++k)
            EXPECT_EQ(dest[k], '#');
    }
    // A field that lost its terminator is cut at its capacity.
    char full[8];
    // No terminator within the eight bytes: the search for the end of the text has to stop at the
    // capacity, and the last byte is then given up for a terminator.
    memset(full, 'x', sizeof full);
    cl_appendText(full, "y", 8);
    EXPECT_EQ(std::string(full), "xxxxxxx");
}

TEST(TextHelpers, FormatText)
{
    char dest[16];
    memset(dest, '#', sizeof dest);
    // The full text "abc-12345" has nine characters; a capacity of 8 keeps seven and the
    // terminator.
    EXPECT_EQ(cl_formatText(dest, 8, "%s-%d", "abc", 12345), dest);
    EXPECT_STREQ(dest, "abc-123");
    for (size_t k = 8; k < sizeof dest; ++k)
        EXPECT_EQ(dest[k], '#');
    cl_formatText(dest, 16, "%d%%", 50);
    EXPECT_STREQ(dest, "50%");
    cl_formatText(dest, 1, "%s", "abc");
    EXPECT_STREQ(dest, "");
    strcpy(dest, "keep");
    cl_formatText(dest, 0, "%s", "abc");
    EXPECT_STREQ(dest, "keep");
}

// --- FileStream and cl_replaceFile -----------------------------------------

class FileTest : public ::testing::Test {
protected:
    // Each test gets a folder of its own, so tests can count its entries and reuse file names.
    // mkdtemp replaces the XXXXXX in place and therefore needs a writable, terminated copy of the
    // pattern.
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "gvcl_containers_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string backslashed(std::string s)
    {
        for (char& c : s)
            if (c == '/')
                c = '\\';
        return s;
    }
    static void writeFile(const std::string& p, const std::string& content)
    {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    // Binary mode keeps CR LF and zero bytes as they are on disk. A missing file reads as an empty
    // string, just like an empty one, so tests that must tell them apart call exists() too.
    static std::string readFile(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    std::string dir_;
};

TEST_F(FileTest, OpenStoresModeAndMappedPathOnly)
{
    FileStream fs;
    memset(&fs, 0x5A, sizeof fs);
    // The one field given a value by hand. Path, mode and linesRead still hold the filler and must
    // be set by fs_open.
    fs.file = nullptr;
    fs_open(&fs, "rb", "%s/sub/%s.%d", "gv", "name", 7);
    EXPECT_STREQ(fs.path, "gv\\sub\\name.7");
    EXPECT_STREQ(fs.mode, "rb");
    EXPECT_EQ(fs.linesRead, 0);
    EXPECT_EQ(fs.file, nullptr);

    // The mode is cut to 31 characters and not judged here: nothing is opened yet, so a senseless
    // mode is merely stored.
    fs_open(&fs, "abcdefghijklmnopqrstuvwxyz0123456789", "a/b");
    EXPECT_STREQ(fs.mode, "abcdefghijklmnopqrstuvwxyz01234"); // 31 characters
    EXPECT_STREQ(fs.path, "a\\b");

    fs_openPath(&fs, "wb", "dir/100%s/%d.txt");
    EXPECT_STREQ(fs.path, "dir\\100%s\\%d.txt") << "a path is never a format";
    EXPECT_STREQ(fs.mode, "wb");
    EXPECT_EQ(fs.file, nullptr);
}

TEST_F(FileTest, LongFormatsAndPaths)
{
    FileStream fs;
    // 255 characters: still a format.
    std::string f255 = std::string(253, 'a') + "%%";
    fs_open(&fs, "rb", f255.c_str(), 0);
    EXPECT_EQ(std::string(fs.path), std::string(253, 'a') + "%");

    // Longer than 255: copied without formatting, cut to 255.
    std::string f256 = std::string(200, 'b') + "/%s%d%n" + std::string(100, 'c');
    // The format directives have no matching arguments, so formatting this text would read values
    // that were never passed. Only copying it as plain text is possible.
    fs_open(&fs, "rb", f256.c_str(), 0);
    EXPECT_EQ(std::string(fs.path), backslashed(f256.substr(0, 255)));

    // A formatted result longer than 255 is cut too.
    fs_open(&fs, "rb", "x/%s", std::string(400, 'd').c_str());
    EXPECT_EQ(std::string(fs.path), "x\\" + std::string(253, 'd'));

    fs_openPath(&fs, "rb", std::string(300, '/').c_str());
    EXPECT_EQ(std::string(fs.path), std::string(255, '\\'));
}

TEST_F(FileTest, SlashesMapBothWays)
{
    std::string p = path("mapped.txt");
    FileStream fs;
    fs_open(&fs, "wb", "%s", p.c_str());
    EXPECT_EQ(std::string(fs.path), backslashed(p));
    EXPECT_EQ(fs_printf(&fs, "line %d\r\n", 1), 1);
    // Closed before the file is read back, so that buffered output has reached it.
    EXPECT_EQ(fs_close(&fs), 1);
    EXPECT_EQ(readFile(p), "line 1\r\n");
}

TEST_F(FileTest, ExistsOpensNothing)
{
    FileStream fs;
    fs_openPath(&fs, "rb", path("missing.txt").c_str());
    EXPECT_FALSE(fs_exists(&fs));
    writeFile(path("here.txt"), "x");
    fs_openPath(&fs, "ab", path("here.txt").c_str());
    EXPECT_TRUE(fs_exists(&fs));
    EXPECT_EQ(fs.file, nullptr) << "exists closes what it opened";
    EXPECT_EQ(readFile(path("here.txt")), "x");
    fs_openPath(&fs, "rb", "");
    EXPECT_FALSE(fs_exists(&fs));
}

// One file content read to its end with a given buffer size. A line longer than size - 1 arrives
// in several pieces, and each piece counts as a line.
struct ReadCase {
    std::string content;
    int size;
    int strip;
    std::vector<std::string> lines;
};

TEST_F(FileTest, ReadLineTable)
{
    const ReadCase cases[] = {
        {"alpha\r\nbeta\r\n\r\ngamma", 64, 1, {"alpha", "beta", "", "gamma"}},
        {"alpha\r\nbeta\r\n\r\ngamma", 64, 0, {"alpha\r\n", "beta\r\n", "\r\n", "gamma"}},
        {"unix\nlines\n", 64, 1, {"unix", "lines"}},
        {"cr\r\r\n", 64, 1, {"cr"}},           // every trailing CR and LF goes
        {"\r\n", 64, 1, {""}},
        {"", 64, 1, {}},
        {"abcdefg\r\n", 4, 1, {"abc", "def", "g"}}, // at most size-1 characters
        {"abcdefg\r\n", 4, 0, {"abc", "def", "g\r\n"}},
        {"ab\r\n", 3, 1, {"ab", ""}},          // the CR LF arrive as a line of their own
        {"tab\tin\x01line\r\n", 64, 1, {"tab\tin\x01line"}},
    };
    int n = 0;
    for (const ReadCase& c : cases) {
        std::string p = path("read" + std::to_string(n++) + ".txt");
        writeFile(p, c.content);
        FileStream fs;
        fs_open(&fs, "rb", "%s", p.c_str());
        std::vector<std::string> got;
        char buf[64];
        // The loop goes by the return value, since an empty string is a proper line. With size 3,
        // "ab\r\n" gives "ab" and then "\r\n", which is stripped to "" but is still a successful
        // read.
        while (fs_readLine(&fs, buf, c.size, c.strip)) {
            got.push_back(buf);
            // Ends the test if reading never reports the end of the file, which would otherwise
            // loop and fill the vector.
            ASSERT_LT(got.size(), 20u);
        }
        EXPECT_STREQ(buf, "") << "the buffer is emptied at end of file";
        EXPECT_EQ(got, c.lines) << "content " << c.content;
        EXPECT_EQ(fs.linesRead, static_cast<int>(c.lines.size()));
        EXPECT_EQ(fs_close(&fs), 1);
    }
}

TEST_F(FileTest, ReadLineFailures)
{
    FileStream fs;
    char buf[16] = "junk";
    fs_openPath(&fs, "rb", path("missing.txt").c_str());
    EXPECT_FALSE(fs_readLine(&fs, buf, sizeof buf, 1));
    EXPECT_STREQ(buf, "");

    writeFile(path("one.txt"), "one\r\n");
    fs_openPath(&fs, "rb", path("one.txt").c_str());
    strcpy(buf, "junk");
    // A size without room fails differently from a missing file: the buffer is not even emptied.
    // It also uses up no input, as the next call still reads the first line.
    EXPECT_FALSE(fs_readLine(&fs, buf, 0, 1));
    EXPECT_FALSE(fs_readLine(&fs, buf, -5, 1));
    EXPECT_STREQ(buf, "junk") << "no room: nothing written";
    EXPECT_TRUE(fs_readLine(&fs, buf, sizeof buf, 1));
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(fs.linesRead, 1);
    EXPECT_FALSE(fs_readLine(&fs, buf, sizeof buf, 1));
    EXPECT_EQ(fs_close(&fs), 1);
    EXPECT_EQ(fs.file, nullptr);
    EXPECT_EQ(fs_close(&fs), 1) << "nothing open: true";

    // Reopened lazily after a close, reading starts again.
    EXPECT_TRUE(fs_readLine(&fs, buf, sizeof buf, 1));
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(fs.linesRead, 1);
    fs_close(&fs);
}

TEST_F(FileTest, WriteAndPrintf)
{
    std::string p = path("out.bin");
    FileStream fs;
    fs_openPath(&fs, "wb", p.c_str());
    EXPECT_FALSE(exists(p)) << "opened only when first written";
    // The zero byte in the middle shows that fs_write goes by the given length and does not stop
    // at a terminator.
    const char bytes[] = {'a', '\0', 'b', '\r', '\n'};
    EXPECT_EQ(fs_write(&fs, bytes, sizeof bytes), 1);
    // Writing nothing succeeds, while a negative length is refused.
    EXPECT_EQ(fs_write(&fs, bytes, 0), 1);
    EXPECT_EQ(fs_write(&fs, bytes, -1), 0);
    EXPECT_EQ(fs_printf(&fs, "gv_system %d\r\n", 2), 1);
    // Asked while the stream is open for writing. Reopening the file as "wb" here would empty it,
    // so the full content read back below also shows that the question left the stream alone.
    EXPECT_TRUE(fs_exists(&fs));
    EXPECT_EQ(fs_close(&fs), 1);
    EXPECT_EQ(readFile(p), std::string(bytes, sizeof bytes) + "gv_system 2\r\n");

    fs_openPath(&fs, "wb", path("no/such/folder/out.bin").c_str());
    // Since opening is put off, a path that cannot be opened shows only at the first write.
    // Closing still returns 1 because nothing was opened.
    EXPECT_EQ(fs_write(&fs, bytes, sizeof bytes), 0);
    EXPECT_EQ(fs_printf(&fs, "x"), 0);
    EXPECT_EQ(fs_close(&fs), 1);
}

TEST_F(FileTest, ReplaceFileWritesAndReplaces)
{
    std::string p = path("target.dat");
    // The length is given because the literal holds a zero byte, where the string would otherwise
    // end: 5 + 1 + 7 + 2 = 15 characters.
    const std::string first("first\0content\r\n", 15);
    EXPECT_EQ(cl_replaceFile(p.c_str(), first.data(), static_cast<int>(first.size())), 1);
    EXPECT_EQ(readFile(p), first);
    const std::string second = "second";
    // The new content is shorter than the old, so any leftover bytes from the first write would
    // show.
    EXPECT_EQ(cl_replaceFile(backslashed(p).c_str(), second.data(), 6), 1);
    EXPECT_EQ(readFile(p), second);
    EXPECT_EQ(cl_replaceFile(p.c_str(), "", 0), 1);
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(readFile(p), "");
    // Nothing but the target is left in the folder.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(FileTest, ReplaceFileKeepsTheOldFileOnFailure)
{
    const std::string old = "old content\r\n";

    // The folder is missing: nothing is written anywhere.
    std::string missing = path("nofolder/target.dat");
    EXPECT_EQ(cl_replaceFile(missing.c_str(), "new", 3), 0);
    EXPECT_FALSE(exists(path("nofolder")));

    // The temporary file (path + ".tmp") cannot be made: a folder stands in
    // its place.
    std::string p = path("kept.dat");
    writeFile(p, old);
    // A folder under the temporary name makes creating that file fail, so the replacement stops
    // before it touches the target.
    ASSERT_EQ(mkdir((p + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(cl_replaceFile(p.c_str(), "new", 3), 0);
    EXPECT_EQ(readFile(p), old);

    // The move fails (the target is a folder that is not empty): the
    // temporary file is removed again.
    std::string folder = path("afolder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    writeFile(folder + "/inside", "x");
    // Here the temporary file can be written and only the last step fails, as a file cannot be
    // moved onto a folder. This is the case in which cl_replaceFile has to clean up after itself.
    EXPECT_EQ(cl_replaceFile(folder.c_str(), "new", 3), 0);
    EXPECT_EQ(readFile(folder + "/inside"), "x");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3) << "kept.dat, kept.dat.tmp, afolder: no temporary file left";

    // Arguments that cannot be written leave the old file as well.
    std::string q = path("args.dat");
    writeFile(q, old);
    // A null content with a positive length, a negative length, and a null or empty path are each
    // refused with 0.
    EXPECT_EQ(cl_replaceFile(q.c_str(), nullptr, 5), 0);
    EXPECT_EQ(cl_replaceFile(q.c_str(), "x", -1), 0);
    EXPECT_EQ(cl_replaceFile(nullptr, "x", 1), 0);
    EXPECT_EQ(cl_replaceFile("", "x", 1), 0);
    EXPECT_EQ(readFile(q), old);
}

} // namespace

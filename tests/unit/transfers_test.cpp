// transfers_test.cpp -- files from master servers: blocks in any order, the
// finish at the background tick, and everything a sender can get wrong
//
// The test is the master: it has the module send a master request, reads
// the request's key from the datagram, then hands the module 'C' packets
// built and scrambled with that key by the reference peer's codec.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "base/shared.h"
#include "base/work_budget.h"
#include "checks/checks.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/transfers_internal.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/test_bytes.h"

using gvpeer::Bytes;

namespace {

// Bytes that do not repeat in any short period, so a block put at the wrong
// offset shows in the file.
Bytes pattern(size_t n, uint32_t seed = 1)
{
    return sequenceBytes(n, seed);
}

Bytes compressed(const Bytes& plain)
{
    uLongf length = compressBound(plain.size());
    Bytes out(length);
    EXPECT_EQ(compress(out.data(), &length, plain.data(), plain.size()), Z_OK);
    out.resize(length);
    return out;
}

Bytes bytesOfText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Block b of data, as a master cuts it.
Bytes blockOf(const Bytes& data, uint32_t b)
{
    size_t from = static_cast<size_t>(b) * gv_shared::kTransferBlockSize;
    size_t to = std::min(data.size(), from + gv_shared::kTransferBlockSize);
    return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
}

class TransferTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        ASSERT_GT(g_masters.list.count, 0);
        openWindow();
        ASSERT_FALSE(key_.empty());
    }
    void TearDown() override
    {
        host_failAllocation(0);
        LinkTest::TearDown();
    }

    // Masters answer only a request: the module sends one, as the contact
    // would, and the master answers under the key it carries.
    void openWindow() { key_ = requestKey(); }
    std::string requestKey()
    {
        const size_t before = game().datagrams.size();
        cl_sendMasterRequest(gi(), &g_masters.list.records[0], plat_tickCount());
        gvpeer::MasterRequest request;
        EXPECT_EQ(game().datagrams.size(), before + 1);
        if (game().datagrams.size() != before + 1 ||
            !gvpeer::readMasterRequest(game().datagrams.back().bytes, &request))
            ADD_FAILURE() << "no master request went out";
        return request.key;
    }

    void header(uint32_t id, uint32_t plain, uint32_t sent, const Bytes& digest, const std::string& name)
    {
        deliver(gvpeer::transferHeaderBlock(id, plain, sent, digest, name, key_));
    }
    // A header for `sent`, the bytes that will travel.
    void headerFor(uint32_t id, const Bytes& sent, uint32_t plain, const std::string& name)
    {
        header(id, plain, static_cast<uint32_t>(sent.size()), gvpeer::seededDigest(sent.data(), sent.size(), 0), name);
    }
    void block(uint32_t id, uint32_t b, const Bytes& data) { deliver(gvpeer::transferDataBlock(id, b, data, key_)); }
    void blockOfFile(uint32_t id, const Bytes& sent, uint32_t b) { block(id, b, blockOf(sent, b)); }
    // A whole transfer, blocks in order.
    void sendFile(uint32_t id, const std::string& name, const Bytes& sent, uint32_t plain)
    {
        headerFor(id, sent, plain, name);
        const uint32_t blocks = static_cast<uint32_t>((sent.size() + 1023) / 1024);
        for (uint32_t b = 0; b < blocks; ++b) blockOfFile(id, sent, b);
    }
    void sendPlainFile(uint32_t id, const std::string& name, const Bytes& content)
    {
        sendFile(id, name, content, static_cast<uint32_t>(content.size()));
    }
    void finish() { cl_finishTransfers(gi(), plat_tickCount()); }

    const FileTransfer* element(uint32_t id) const
    {
        for (int i = 0; i < g_masters.transfers.count; ++i) {
            const FileTransfer* t = static_cast<const FileTransfer*>(ra_record(&g_masters.transfers, i));
            if (t->id == id) return t;
        }
        return nullptr;
    }
    int live() const
    {
        int n = 0;
        for (int i = 0; i < g_masters.transfers.count; ++i)
            if (static_cast<const FileTransfer*>(ra_record(&g_masters.transfers, i))->id) ++n;
        return n;
    }
    Bytes fileBytes(const std::string& name) const
    {
        std::string s;
        if (!readFile(moduleFile(name), &s)) return {};
        return bytesOfText(s);
    }

    std::string key_;
};

// --- blocks and their order --------------------------------------------------------------

TEST_F(TransferTest, A2500ByteFileInThreeBlocksIsWrittenAtTheNextTickInAnyOrder)
{
    const std::vector<std::vector<uint32_t>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    uint32_t id = 100;
    for (const std::vector<uint32_t>& order : orders) {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        const std::string name = "file" + std::to_string(id) + ".dat";
        const Bytes content = pattern(2500, id);
        headerFor(id, content, 2500, name);
        for (size_t i = 0; i < order.size(); ++i) {
            blockOfFile(id, content, order[i]);
            finish();
            if (i + 1 < order.size()) {
                EXPECT_FALSE(fileExists(moduleFile(name))) << "finished before every block was in";
                ASSERT_NE(element(id), nullptr);
            }
        }
        EXPECT_EQ(fileBytes(name), content);
        EXPECT_EQ(element(id), nullptr);
        ++id;
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(TransferTest, TheLastBlockFirstEndsTheDataButTheFileWaitsForTheOthers)
{
    const Bytes content = pattern(2500);
    headerFor(7, content, 2500, "late.txt");
    blockOfFile(7, content, 2);
    ASSERT_NE(element(7), nullptr);
    EXPECT_EQ(element(7)->state, 1);
    finish();
    EXPECT_FALSE(fileExists(moduleFile("late.txt")));
    blockOfFile(7, content, 0);
    finish();
    EXPECT_FALSE(fileExists(moduleFile("late.txt")));
    blockOfFile(7, content, 1);
    finish();
    EXPECT_EQ(fileBytes("late.txt"), content);
}

TEST_F(TransferTest, BlocksBeyondTheDataAndRepeatedBlocksCountForNothing)
{
    const Bytes content = pattern(2500);
    headerFor(8, content, 2500, "gaps.dat");
    // Block 3 lies at offset 3072, past the data; block 0 comes twice, the
    // second time with other bytes. With block 1 missing nothing finishes.
    block(8, 3, pattern(1024, 99));
    EXPECT_EQ(element(8)->buffer, nullptr) << "a block beyond the data was taken";
    blockOfFile(8, content, 0);
    block(8, 0, pattern(1024, 98));
    blockOfFile(8, content, 2);
    EXPECT_EQ(element(8)->received, 2u);
    size_t m = mark();
    finish();
    EXPECT_FALSE(fileExists(moduleFile("gaps.dat")));
    EXPECT_NE(element(8), nullptr);
    EXPECT_EQ(printedSince(m).size(), 0u) << game().printedSince(m);

    blockOfFile(8, content, 1);
    finish();
    EXPECT_EQ(fileBytes("gaps.dat"), content);
}

TEST_F(TransferTest, ALastBlockLongerThanTheDataIsCutToIt)
{
    const Bytes content = pattern(2500);
    headerFor(9, content, 2500, "cut.dat");
    blockOfFile(9, content, 0);
    blockOfFile(9, content, 1);
    Bytes last = blockOf(content, 2);
    Bytes longer = last;
    longer.resize(1024, 0xEE);
    block(9, 2, longer);
    finish();
    EXPECT_EQ(fileBytes("cut.dat"), content);
}

TEST_F(TransferTest, ASecondHeaderWithAnIdInUseIsIgnored)
{
    const Bytes content = pattern(2500);
    headerFor(11, content, 2500, "first.txt");
    const Bytes other = pattern(100, 5);
    headerFor(11, other, 100, "second.txt");
    for (uint32_t b = 0; b < 3; ++b) blockOfFile(11, content, b);
    finish();
    EXPECT_EQ(fileBytes("first.txt"), content);
    EXPECT_FALSE(fileExists(moduleFile("second.txt")));
}

// A block scrambled with another key reads as no block at all.
TEST_F(TransferTest, BlocksScrambledWithAnotherKeyAreIgnored)
{
    const Bytes content = pattern(500);
    key_ = "notTheKey!";
    sendPlainFile(13, "wrongkey.txt", content);
    EXPECT_EQ(live(), 0);
}

// --- what a header may announce ----------------------------------------------------------

TEST_F(TransferTest, HeadersThatCannotBeHonouredAreNotStored)
{
    const uint32_t cap = gv_shared::kTransferSizeCap;
    struct Case {
        const char* what;
        uint32_t plain, sent;
        size_t cutTo;           // bytes of the body kept; 0: all
    };
    const Case cases[] = {
        {"sent size above the cap", 100, cap + 1, 0},
        {"plain size above the cap", cap + 1, 100, 0},
        {"sent size 0xFFFFFFFF", 100, 0xFFFFFFFFu, 0},
        {"plain size 0xFFFFFFFF", 0xFFFFFFFFu, 100, 0},
        {"both 0xFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {"sent size 0", 0, 0, 0},
        {"sent size 0, plain size 10", 10, 0, 0},
        {"31 of the 32 fixed bytes", 100, 100, 4 + 31},
        {"only the tag", 100, 100, 4 + 8},
    };
    uint32_t id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet = gvpeer::transferHeaderBlock(id, c.plain, c.sent, Bytes(16, 0), "x.dat", key_);
        if (c.cutTo) packet.resize(c.cutTo);
        deliver(packet);
        EXPECT_EQ(element(id), nullptr);
        // Nor does a data block find anything to fill.
        block(id, 0, pattern(100));
        EXPECT_EQ(live(), 0);
        ++id;
    }
}

TEST_F(TransferTest, SizesAtTheCapAreTaken)
{
    const uint32_t cap = gv_shared::kTransferSizeCap;
    header(300, cap, cap, Bytes(16, 0), "big.dat");
    ASSERT_NE(element(300), nullptr);
    EXPECT_EQ(element(300)->blocks, cap / 1024);
    // Only a block arriving makes the buffer.
    EXPECT_EQ(element(300)->buffer, nullptr);
    block(300, cap / 1024 - 1, pattern(1024));
    ASSERT_NE(element(300)->buffer, nullptr);
    EXPECT_EQ(element(300)->state, 1);
    block(300, cap / 1024, pattern(1024));
    EXPECT_EQ(element(300)->received, 1u);
}

// Live transfers hold at most kTransferHeldCap of sent data together: two
// files at the size cap fit, a third header of any size waits for room.
TEST_F(TransferTest, LiveTransfersTogetherHoldNoMoreThanTheirTotal)
{
    const uint32_t cap = gv_shared::kTransferSizeCap;
    ASSERT_EQ(2ull * cap, static_cast<unsigned long long>(kTransferHeldCap));
    header(310, cap, cap, Bytes(16, 0), "big1.dat");
    header(311, cap, cap, Bytes(16, 0), "big2.dat");
    block(310, 0, pattern(1024));
    block(311, 0, pattern(1024));
    ASSERT_NE(element(310), nullptr);
    ASSERT_NE(element(311), nullptr);
    EXPECT_NE(element(311)->buffer, nullptr);

    const Bytes small = pattern(100);
    headerFor(312, small, 100, "small.dat");
    EXPECT_EQ(element(312), nullptr) << "the total is reached";
    for (uint32_t id = 313; id < 320; ++id) header(id, cap, cap, Bytes(16, 0), "more.dat");
    EXPECT_EQ(live(), 2);

    // Their time up, the room is there again.
    host_advanceTick(kTransferLifetimeMs + 1);
    openWindow();
    sendPlainFile(312, "small.dat", small);
    finish();
    EXPECT_EQ(fileBytes("small.dat"), small);
}

TEST_F(TransferTest, TheNameIsReadOnlyFromTheBytesThatArrived)
{
    const Bytes content = pattern(700);
    Bytes packet = gvpeer::transferHeaderBlock(14, 700, 700, gvpeer::seededDigest(content.data(), 700, 0),
                                               "short.dat", key_);
    packet.pop_back(); // the name's zero
    deliver(packet);
    ASSERT_NE(element(14), nullptr);
    EXPECT_STREQ(element(14)->name, "short.dat");

    // A name of more than 255 characters is cut to them.
    const std::string longName(300, 'n');
    header(15, 10, 10, Bytes(16, 0), longName);
    ASSERT_NE(element(15), nullptr);
    EXPECT_EQ(std::string(element(15)->name), longName.substr(0, 255));

    block(14, 0, content);
    finish();
    EXPECT_EQ(fileBytes("short.dat"), content);
}

TEST_F(TransferTest, DataBlocksThatCarryNothingUsableAreIgnored)
{
    const Bytes content = pattern(2500);
    headerFor(20, content, 2500, "blocks.dat");
    struct Case {
        const char* what;
        Bytes packet;
        size_t cutTo;
    };
    const Case cases[] = {
        {"no data", gvpeer::transferDataBlock(20, 0, Bytes(), key_), 0},
        {"1025 bytes", gvpeer::transferDataBlock(20, 0, pattern(1025), key_), 0},
        {"shorter than its block number", gvpeer::transferDataBlock(20, 0, pattern(10), key_), 4 + 11},
        {"an unknown id", gvpeer::transferDataBlock(21, 0, pattern(1024), key_), 0},
        {"id 0", gvpeer::transferDataBlock(0, 0, pattern(1024), key_), 0},
        {"block number 0xFFFFFFFF", gvpeer::transferDataBlock(20, 0xFFFFFFFFu, pattern(1024), key_), 0},
        {"block number 0x400000", gvpeer::transferDataBlock(20, 0x400000u, pattern(1024), key_), 0},
        {"another tag", gvpeer::transferDataBlock(20, 0, pattern(1024), key_), 0},
        {"only the id", gvpeer::transferDataBlock(20, 0, pattern(1024), key_), 4 + 4},
        {"no body", gvpeer::transferDataBlock(20, 0, pattern(1024), key_), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet = c.packet;
        if (c.cutTo) packet.resize(c.cutTo);
        if (std::string(c.what) == "another tag") packet[4 + 7] ^= static_cast<uint8_t>('B' ^ 'X');
        deliver(packet);
        ASSERT_NE(element(20), nullptr);
        EXPECT_EQ(element(20)->received, 0u);
        EXPECT_EQ(element(20)->buffer, nullptr);
        EXPECT_EQ(live(), 1);
    }
    // A header for id 0 is no transfer either.
    header(0, 10, 10, Bytes(16, 0), "zero.dat");
    EXPECT_EQ(live(), 1);
}

TEST_F(TransferTest, BlocksOutsideTheAnswerWindowAreIgnored)
{
    host_advanceTick(gv_shared::kMasterAnswerWindowMs + 1);
    const Bytes content = pattern(100);
    sendPlainFile(22, "late.dat", content);
    EXPECT_EQ(live(), 0);
    openWindow();
    sendPlainFile(22, "late.dat", content);
    finish();
    EXPECT_EQ(fileBytes("late.dat"), content);
}

// A transfer belongs to the request its header answered: its blocks are
// taken under that request's key only, and only while its window is open,
// whatever requests went out since.
TEST_F(TransferTest, BlocksComeUnderTheirHeadersKeyWhileItsWindowIsOpen)
{
    const std::string first = key_;
    const Bytes content = pattern(2500);
    headerFor(23, content, 2500, "keyed.dat");
    host_advanceTick(gv_shared::kMasterAnswerWindowMs / 2);
    const std::string second = requestKey();
    ASSERT_NE(second, first);

    key_ = second;
    blockOfFile(23, content, 0);
    ASSERT_NE(element(23), nullptr);
    EXPECT_EQ(element(23)->received, 0u) << "a live key, but not the header's";
    key_ = first;
    blockOfFile(23, content, 0);
    EXPECT_EQ(element(23)->received, 1u);

    host_advanceTick(gv_shared::kMasterAnswerWindowMs / 2);
    for (const std::string& key : {first, second}) {
        key_ = key;
        blockOfFile(23, content, 1);
    }
    EXPECT_EQ(element(23)->received, 1u) << "the header's window has closed";

    // A header under the newer key starts a transfer of its own.
    key_ = second;
    sendPlainFile(24, "second.dat", content);
    finish();
    EXPECT_EQ(fileBytes("second.dat"), content);
    EXPECT_FALSE(fileExists(moduleFile("keyed.dat")));
}

// Masters write at most TRANSFER_FILE_LIMIT files in a module life; past
// that, one notice, and no file is written.
TEST_F(TransferTest, MastersWriteAFixedNumberOfFilesPerModuleLife)
{
    const Bytes content = pattern(50);
    const size_t m = mark();
    for (uint32_t i = 0; i < TRANSFER_FILE_LIMIT + 3; ++i) {
        if (i % 4 == 0) openWindow();
        sendPlainFile(600 + i, "many" + std::to_string(i) + ".txt", content);
        finish();
    }
    for (uint32_t i = 0; i < TRANSFER_FILE_LIMIT + 3; ++i)
        EXPECT_EQ(fileExists(moduleFile("many" + std::to_string(i) + ".txt")), i < TRANSFER_FILE_LIMIT) << i;
    EXPECT_EQ(printedSince(m).size(), 1u) << game().printedSince(m);
    EXPECT_EQ(game().countPrintedContaining("many16.txt", m), 1) << "the notice names the first file not written";
    EXPECT_EQ(live(), 0);

    // Master text is merged still: it is never written as a file.
    const int id = g_masters.list.records[0].id;
    sendPlainFile(700, gv_shared::masterTextMarker().c_str(),
                  bytesOfText("<p> S " + std::to_string(id) + " x 1 0\r\n<p> F C W 1030 10 a b\r\n"));
    finish();
    const ModuleList& cw = g_masters.list.records[0].modules[cl_moduleListIndex('C', 'W')];
    ASSERT_EQ(cw.count, 1);
    EXPECT_EQ(cw.entries[0].version, 1030);
}

// --- the table ------------------------------------------------------------------------------

TEST_F(TransferTest, AnElementThatNeverCompletesIsReleased120SecondsAfterItsHeader)
{
    const Bytes content = pattern(2500);
    struct Case {
        const char* state;
        std::vector<uint32_t> blocks;
    };
    const Case cases[] = {
        {"announced", {}},
        {"collecting", {0}},
        {"ending", {2}},
        {"ending with a gap", {0, 2}},
    };
    uint32_t id = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        openWindow();
        headerFor(id, content, 2500, "never.dat");
        for (uint32_t b : c.blocks) blockOfFile(id, content, b);
        host_advanceTick(kTransferLifetimeMs);
        finish();
        EXPECT_NE(element(id), nullptr) << "released before its time";
        host_advanceTick(1);
        finish();
        EXPECT_EQ(element(id), nullptr);
        EXPECT_EQ(live(), 0);
        EXPECT_FALSE(fileExists(moduleFile("never.dat")));
        ++id;
    }
}

TEST_F(TransferTest, AReleasedIdCanStartAgain)
{
    const Bytes content = pattern(2500);
    headerFor(30, content, 2500, "again.dat");
    blockOfFile(30, content, 0);
    host_advanceTick(kTransferLifetimeMs + 1);
    openWindow();
    // The header itself finds the old element's time up, without a tick.
    headerFor(30, content, 2500, "again.dat");
    for (uint32_t b = 0; b < 3; ++b) blockOfFile(30, content, b);
    finish();
    EXPECT_EQ(fileBytes("again.dat"), content);
}

TEST_F(TransferTest, TheTableHoldsEightTransfersAndIgnoresFurtherHeaders)
{
    const Bytes content = pattern(300);
    for (uint32_t id = 1; id <= TRANSFER_LIMIT; ++id) headerFor(id, content, 300, "t" + std::to_string(id) + ".dat");
    EXPECT_EQ(live(), TRANSFER_LIMIT);
    headerFor(99, content, 300, "t99.dat");
    EXPECT_EQ(element(99), nullptr);
    block(99, 0, content);
    EXPECT_EQ(g_masters.transfers.count, TRANSFER_LIMIT);

    // One finishes: its place takes the next header.
    block(3, 0, content);
    finish();
    EXPECT_EQ(fileBytes("t3.dat"), content);
    headerFor(99, content, 300, "t99.dat");
    EXPECT_NE(element(99), nullptr);
    EXPECT_EQ(g_masters.transfers.count, TRANSFER_LIMIT);

    // After their time all of them go, and new ids fit again.
    host_advanceTick(kTransferLifetimeMs + 1);
    openWindow();
    for (uint32_t id = 500; id < 500 + TRANSFER_LIMIT; ++id) headerFor(id, content, 300, "n.dat");
    EXPECT_EQ(live(), TRANSFER_LIMIT);
    EXPECT_EQ(g_masters.transfers.count, TRANSFER_LIMIT);
}

// --- finishing -----------------------------------------------------------------------------

TEST_F(TransferTest, AWrongDigestPrintsTheErrorWritesNothingAndKeepsTheOlderFile)
{
    ASSERT_TRUE(writeFile(moduleFile("kept.txt"), "older good copy"));
    const Bytes content = pattern(2500);
    Bytes wrong = gvpeer::seededDigest(content.data(), content.size(), 0);
    wrong[5] ^= 1;
    header(40, 2500, 2500, wrong, "kept.txt");
    for (uint32_t b = 0; b < 3; ++b) blockOfFile(40, content, b);
    size_t m = mark();
    finish();
    std::string kept;
    ASSERT_TRUE(readFile(moduleFile("kept.txt"), &kept));
    EXPECT_EQ(kept, "older good copy");
    EXPECT_EQ(game().countPrintedContaining("kept.txt", m), 1) << game().printedSince(m);
    EXPECT_EQ(game().countPrintedContaining("Digest", m), 1) << game().printedSince(m);
    EXPECT_EQ(element(40), nullptr);
    EXPECT_FALSE(fileExists(moduleFile("kept.txt.tmp")));
}

TEST_F(TransferTest, ACompressedFileIsWrittenUncompressed)
{
    Bytes content;
    for (int i = 0; i < 400; ++i) {
        Bytes line = bytesOfText("line " + std::to_string(i) + " of a text that compresses well\r\n");
        content.insert(content.end(), line.begin(), line.end());
    }
    // Some noise keeps the stream above one block.
    Bytes noise = pattern(3000);
    content.insert(content.end(), noise.begin(), noise.end());
    const Bytes sent = compressed(content);
    ASSERT_GT(sent.size(), 1024u);
    ASSERT_NE(sent.size(), content.size());
    sendFile(41, "packed.txt", sent, static_cast<uint32_t>(content.size()));
    const long allocationsBefore = host_allocations();
    finish();
    EXPECT_EQ(fileBytes("packed.txt"), content);
    // zlib's working memory comes through the platform too: its state
    // besides the output (with room for the whole output it needs no window).
    EXPECT_GE(host_allocations() - allocationsBefore, 2);
}

// The module takes a stream exactly when zlib's uncompress with the plain
// size as capacity gives that many bytes: a stream that ends short of the
// announced size is refused, not padded.
TEST_F(TransferTest, CompressedStreamsAreTakenExactlyWhenUncompressGivesThePlainSize)
{
    const Bytes content = pattern(3000);
    const Bytes good = compressed(content);
    Bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    Bytes truncated(good.begin(), good.end() - 6);
    Bytes damaged = good;
    damaged[good.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        Bytes sent;
        uint32_t plain;
    };
    const Case cases[] = {
        {"a whole stream", good, 3000},
        {"bytes after the stream", trailing, 3000},
        {"a stream cut short", truncated, 3000},
        {"a damaged stream", damaged, 3000},
        {"a plain size too small", good, 2999},
        {"a plain size too large", good, 3001},
        {"no stream at all", pattern(2000, 7), 5000},
        {"an empty file", compressed(Bytes()), 0},
    };
    uint32_t id = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "z" + std::to_string(id) + ".dat";
        Bytes out(c.plain + 1);
        uLongf outLength = c.plain;
        const bool expected = uncompress(out.data(), &outLength, c.sent.data(), c.sent.size()) == Z_OK &&
                              outLength == c.plain;
        sendFile(id, name, c.sent, c.plain);
        size_t m = mark();
        finish();
        EXPECT_EQ(fileExists(moduleFile(name)), expected);
        if (expected) {
            out.resize(c.plain);
            EXPECT_EQ(fileBytes(name), out);
        } else {
            EXPECT_EQ(game().countPrintedContaining(name, m), 1) << game().printedSince(m);
            EXPECT_EQ(game().countPrintedContaining("Decompression", m), 1) << game().printedSince(m);
        }
        EXPECT_EQ(live(), 0);
        ++id;
    }
}

TEST_F(TransferTest, ASkipMarkerNameIsCheckedAndDropped)
{
    const Bytes content = pattern(900);
    const std::string name = std::string("probe-") + gv_shared::transferSkipMarker().c_str() + ".htm";
    sendPlainFile(42, name, content);
    const std::vector<std::string> before = folderEntries(moduleFile(""));
    size_t m = mark();
    finish();
    EXPECT_EQ(printedSince(m).size(), 0u) << game().printedSince(m);
    EXPECT_EQ(folderEntries(moduleFile("")), before);
    EXPECT_EQ(live(), 0);

    // Its digest is still checked.
    header(43, 900, 900, Bytes(16, 1), name);
    block(43, 0, content);
    m = mark();
    finish();
    EXPECT_EQ(game().countPrintedContaining("Digest", m), 1) << game().printedSince(m);
}

TEST_F(TransferTest, ModuleContainersGoIntoTheHtmFolderMadeForThem)
{
    ASSERT_FALSE(folderExists(moduleFile("htm")));
    const Bytes content = pattern(1800);
    sendPlainFile(44, "htm\\wc001017.htm", content);
    finish();
    EXPECT_EQ(fileBytes("htm/wc001017.htm"), content);
}

TEST_F(TransferTest, ARefusedNameGivesTheWriteErrorAndWritesNothing)
{
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), "seta gv_Sleep 1\r\n"));
    const Bytes content = bytesOfText("bind x quit\r\n");
    const char* const names[] = {"gvcl.cfg", "..\\escape.txt", "dll\\gvcl.dll", "regname.dat", "notes.txt:stream"};
    uint32_t id = 700;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        sendPlainFile(id++, name, content);
        size_t m = mark();
        finish();
        EXPECT_EQ(game().countPrintedContaining("Write", m), 1) << game().printedSince(m);
        EXPECT_EQ(game().countPrintedContaining(name, m), 1) << game().printedSince(m);
    }
    std::string cfg;
    ASSERT_TRUE(readFile(moduleFile("gvcl.cfg"), &cfg));
    EXPECT_EQ(cfg, "seta gv_Sleep 1\r\n");
    EXPECT_FALSE(fileExists(home() + "/escape.txt"));
    EXPECT_FALSE(fileExists(moduleFile("dll/gvcl.dll")));
    std::string regNames;
    if (readFile(moduleFile("regname.dat"), &regNames)) EXPECT_NE(regNames, "bind x quit\r\n");
}

// A name is never a format: its percent signs are printed as they stand.
TEST_F(TransferTest, ANameWithFormatDirectivesIsPrintedAsItStands)
{
    const char* name = "%s%n%x%s.txt";
    const Bytes content = pattern(10);
    header(45, 10, 10, Bytes(16, 0), name);
    block(45, 0, content);
    size_t m = mark();
    finish();
    EXPECT_EQ(game().countPrintedContaining(name, m), 1) << game().printedSince(m);
}

TEST_F(TransferTest, ATransferIsFinishedByTheBackgroundTickOnAServer)
{
    game().setServerAddress("10.1.2.3:27960");
    handshake();
    ASSERT_TRUE(g_module.connected);
    openWindow();
    const Bytes content = pattern(2500);
    sendPlainFile(46, "tick.dat", content);
    EXPECT_FALSE(fileExists(moduleFile("tick.dat")));
    cl_backgroundTick(gi());
    EXPECT_EQ(fileBytes("tick.dat"), content);
}

// --- finishing in slices ------------------------------------------------------------------------

// Bytes that deflate to a small fraction of their size, but not to nothing.
Bytes textLines(size_t n)
{
    Bytes out;
    for (int i = 0; out.size() < n; ++i) {
        Bytes line = bytesOfText("line " + std::to_string(i) + " of a text that compresses well\r\n");
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

class SlicedFinishTest : public TransferTest {
protected:
    void TearDown() override
    {
        host_holdCommits(0);
        host_useRealMicroClock();
        TransferTest::TearDown();
    }
    // The finish called as successive ca calls would, the clock moving on
    // by step us at every reading, until the element is gone. The calls
    // it took; along the way, whether some call ended with the temporary
    // file there while the file itself still held what it held before.
    int finishInCalls(uint32_t step, const std::string& name, const std::string& before, bool* tempOnly)
    {
        host_setMicroClock(1000, step);
        int calls = 0;
        *tempOnly = false;
        while (live() > 0 && calls < 10000) {
            cl_workStart(&g_work, kWorkBudgetMicros);
            finish();
            ++calls;
            if (live() == 0) break;
            std::string now;
            const bool there = readFile(moduleFile(name), &now);
            EXPECT_EQ(there ? now : std::string(), before) << "a half file after call " << calls;
            if (fileExists(moduleFile(name + ".tmp"))) *tempOnly = true;
        }
        host_useRealMicroClock();
        g_work.limit = 0;
        return calls;
    }
};

// A file finished a slice per ca is the file finished in one piece, and
// until its last slice neither the older copy nor the name changes.
TEST_F(SlicedFinishTest, AFileFinishedInSlicesIsTheFileFinishedInOnePiece)
{
    const Bytes big = pattern(3u << 20, 11);
    const Bytes text = textLines(4u << 20);
    const Bytes zeros(4u << 20, 0);
    Bytes damaged = compressed(text);
    damaged[damaged.size() * 3 / 4] ^= 0x40;
    Bytes wrongDigest = gvpeer::seededDigest(big.data(), big.size(), 0);
    wrongDigest[0] ^= 1;
    struct Case {
        const char* what;
        Bytes sent;
        Bytes plain;
        const char* error;      // null: the file is written
        Bytes digest;           // empty: that of the sent bytes
    };
    const Case cases[] = {
        {"3 MiB sent plain", big, big, nullptr, {}},
        {"4 MiB of text sent compressed", compressed(text), text, nullptr, {}},
        {"a few KiB inflating to 4 MiB", compressed(zeros), zeros, nullptr, {}},
        {"a stream damaged three quarters in", damaged, text, "Decompression", {}},
        {"3 MiB with a wrong digest", big, big, "Digest", wrongDigest},
    };
    ASSERT_LT(compressed(zeros).size(), 16u * 1024u);
    uint32_t id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t step : {600u, 1u}) {
            SCOPED_TRACE(testing::Message() << "clock step " << step);
            const std::string name = "sliced" + std::to_string(id) + ".dat";
            ASSERT_TRUE(writeFile(moduleFile(name), "older copy"));
            const Bytes digest = c.digest.empty() ? gvpeer::seededDigest(c.sent.data(), c.sent.size(), 0) : c.digest;
            header(id, static_cast<uint32_t>(c.plain.size()), static_cast<uint32_t>(c.sent.size()), digest, name);
            for (uint32_t b = 0; b * 1024 < c.sent.size(); ++b) blockOfFile(id, c.sent, b);
            const size_t m = mark();
            bool tempOnly = false;
            const int calls = finishInCalls(step, name, "older copy", &tempOnly);
            if (step == 1) {
                // The whole budget of one ca is enough for all of it.
                EXPECT_EQ(calls, 1);
            } else {
                // One slice per ca: tens of them.
                EXPECT_GT(calls, 20);
                EXPECT_EQ(tempOnly, c.error == nullptr) << "the write goes to the temporary name";
            }
            EXPECT_EQ(live(), 0);
            EXPECT_FALSE(fileExists(moduleFile(name + ".tmp")));
            if (c.error) {
                std::string kept;
                EXPECT_TRUE(readFile(moduleFile(name), &kept));
                EXPECT_EQ(kept, "older copy");
                EXPECT_EQ(game().countPrintedContaining(c.error, m), 1) << game().printedSince(m);
            } else {
                EXPECT_TRUE(fileBytes(name) == c.plain) << "the written file differs";
                EXPECT_EQ(game().printedSince(m), "");
            }
            ++id;
        }
    }
}

// Files finish one at a time, in table order; each is whole when its name
// appears, and the files together take about as many calls as their bytes.
TEST_F(SlicedFinishTest, FilesFinishOneAtATime)
{
    const Bytes a = pattern(1u << 20, 21), b = pattern(1u << 20, 22);
    sendPlainFile(400, "first.dat", a);
    sendPlainFile(401, "second.dat", b);
    host_setMicroClock(1000, 600);
    bool firstDone = false;
    int calls = 0;
    while (live() > 0 && calls < 1000) {
        cl_workStart(&g_work, kWorkBudgetMicros);
        finish();
        ++calls;
        if (fileExists(moduleFile("second.dat"))) EXPECT_TRUE(firstDone) << "the second file finished first";
        if (fileExists(moduleFile("first.dat"))) {
            firstDone = true;
            EXPECT_TRUE(fileBytes("first.dat") == a);
        }
        // Never two files under way.
        EXPECT_FALSE(fileExists(moduleFile("first.dat.tmp")) && fileExists(moduleFile("second.dat.tmp")));
    }
    host_useRealMicroClock();
    g_work.limit = 0;
    EXPECT_TRUE(fileBytes("second.dat") == b);
    // Digest and write of 2 MiB in slices of 64 KiB, with room for the
    // opening and closing of each file.
    EXPECT_GE(calls, 64);
    EXPECT_LE(calls, 70);
}

// An element being finished is not released by its age, so the finish
// never works on memory that is gone.
TEST_F(SlicedFinishTest, AFileBeingFinishedOutlivesItsLifetime)
{
    const Bytes big = pattern(2u << 20, 31);
    sendPlainFile(410, "old.dat", big);
    finish();
    ASSERT_EQ(live(), 1);
    host_advanceTick(kTransferLifetimeMs + 1000);
    // A header makes the table release the elements whose time is up.
    openWindow();
    header(411, 10, 10, Bytes(16, 0), "other.dat");
    while (element(410)) finish();
    EXPECT_TRUE(fileBytes("old.dat") == big);
}

// The commit to disk runs outside the calls: until it has ended the file
// does not move in, and the calls that find it under way do nothing more.
TEST_F(SlicedFinishTest, AFileMovesInOnlyOnceItsCommitHasEnded)
{
    const Bytes fresh = pattern(1u << 20, 71);
    ASSERT_TRUE(writeFile(moduleFile("committed.dat"), "older copy"));
    sendPlainFile(700, "committed.dat", fresh);
    const int commits = host_commitsStarted();
    host_holdCommits(1);
    host_setMicroClock(1000, 1);
    for (int call = 0; call < 5; ++call) {
        cl_workStart(&g_work, kWorkBudgetMicros);
        finish();
    }
    EXPECT_EQ(host_commitsStarted(), commits + 1);
    EXPECT_EQ(live(), 1);
    std::string now;
    EXPECT_TRUE(readFile(moduleFile("committed.dat"), &now));
    EXPECT_EQ(now, "older copy") << "moved in before its commit ended";
    EXPECT_TRUE(fileExists(moduleFile("committed.dat.tmp")));
    host_holdCommits(0);
    cl_workStart(&g_work, kWorkBudgetMicros);
    finish();
    host_useRealMicroClock();
    g_work.limit = 0;
    EXPECT_EQ(live(), 0);
    EXPECT_TRUE(fileBytes("committed.dat") == fresh);
    EXPECT_FALSE(fileExists(moduleFile("committed.dat.tmp")));
}

// --- replacing an older copy -------------------------------------------------------------

// A file finished over what lies under its name, call by call: every call
// must leave the name holding the older bytes or the new ones whole, and
// no call may free more than a step of anything that was there.
class ReplaceTest : public SlicedFinishTest {
protected:
    struct Run {
        int calls = 0;
        int asideCalls = 0;     // calls that ended with the second name there
        int64_t largestFree = 0; // of the bytes the files beside the name hold
    };
    // The bytes the name, its second name and its temporary file hold on
    // disk, a file under two names counted once: a move or a link leaves
    // it as it is, only freeing makes it smaller.
    static int64_t held(const std::string& path)
    {
        int64_t total = 0;
        ino_t seen[3];
        int n = 0;
        for (const std::string& p : {path, path + ".old", path + ".tmp"}) {
            struct stat st;
            if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            bool again = false;
            for (int i = 0; i < n; ++i) again = again || seen[i] == st.st_ino;
            if (again) continue;
            seen[n++] = st.st_ino;
            total += st.st_size;
        }
        return total;
    }
    Run finishOver(uint32_t step, const std::string& name, const Bytes& older, const Bytes& fresh)
    {
        Run r;
        const std::string path = moduleFile(name), aside = path + ".old", temporary = path + ".tmp";
        const std::string olderText(older.begin(), older.end()), freshText(fresh.begin(), fresh.end());
        int64_t before = held(path);
        // A second name left by an earlier write is there before the move.
        const bool leftAside = fileExists(aside);
        host_setMicroClock(1000, step);
        while (live() > 0 && r.calls < 10000) {
            cl_workStart(&g_work, kWorkBudgetMicros);
            finish();
            ++r.calls;
            std::string now;
            const bool there = readFile(path, &now);
            if (older.empty())
                EXPECT_TRUE(!there || now == freshText) << "a half file after call " << r.calls;
            else
                EXPECT_TRUE(there && (now == olderText || now == freshText)) << "the name lost its file in call " << r.calls;
            if (fileExists(aside)) {
                ++r.asideCalls;
                if (!leftAside) EXPECT_EQ(now, freshText) << "the older copy is freed only once the new one is in";
            }
            const int64_t after = held(path);
            r.largestFree = std::max(r.largestFree, before - after);
            before = after;
        }
        host_useRealMicroClock();
        g_work.limit = 0;
        EXPECT_TRUE(fileBytes(name) == fresh) << "the written file differs";
        EXPECT_FALSE(fileExists(aside));
        EXPECT_FALSE(fileExists(temporary));
        return r;
    }
    void TearDown() override
    {
        host_failFileLinks(0);
        SlicedFinishTest::TearDown();
    }
};

// An older copy of megabytes keeps a second name while the new file moves
// in, then goes a step a call; a small one, or one on a volume without
// links, is replaced in the move.
TEST_F(ReplaceTest, AnOlderCopyIsFreedInStepsOnceTheNewFileIsIn)
{
    const Bytes fresh = pattern(2u << 20, 51);
    struct Case {
        const char* what;
        size_t older;           // bytes under the name before; 0: nothing
        bool linksFail;
        int asideCalls;         // at least, one slice per call
    };
    const Case cases[] = {
        {"nothing under the name", 0, false, 0},
        {"an older copy of a few bytes", 10, false, 0},
        {"an older copy of 3.5 MiB", (7u << 20) / 2, false, 3},
        {"an older copy of 3.5 MiB where files have one name", (7u << 20) / 2, true, 0},
    };
    uint32_t id = 600;
    for (const Case& c : cases) {
        for (uint32_t step : {600u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", clock step " << step);
            const std::string name = "replaced" + std::to_string(id) + ".dat";
            const Bytes older = c.older ? pattern(c.older, id) : Bytes();
            if (c.older) ASSERT_TRUE(writeFile(moduleFile(name), std::string(older.begin(), older.end())));
            host_failFileLinks(c.linksFail);
            sendPlainFile(id, name, fresh);
            const size_t m = mark();
            const Run r = finishOver(step, name, older, fresh);
            if (step == 1) {
                EXPECT_EQ(r.calls, 1 + r.asideCalls) << "one ca's budget takes all but the steps of freeing, a call each";
                EXPECT_GE(r.asideCalls, c.asideCalls);
            } else {
                EXPECT_GE(r.asideCalls, c.asideCalls);
                if (!c.asideCalls) EXPECT_EQ(r.asideCalls, 0);
                // Without links the move frees the older copy whole.
                if (!c.linksFail) EXPECT_LE(r.largestFree, static_cast<int64_t>(kFreeStepBytes));
            }
            EXPECT_EQ(game().printedSince(m), "");
            host_failFileLinks(0);
            ++id;
        }
    }
}

// What a module that stopped midway left beside the name is freed a step a
// call by the next write of that name, before its bytes go: a second name
// that still shares the older copy's bytes (stopped between the link and
// the move) goes without touching them.
TEST_F(ReplaceTest, LeftoversOfAStoppedWriteAreFreedByTheNextWriteOfTheName)
{
    const Bytes older = pattern((5u << 20) / 2, 61), fresh = pattern(1u << 20, 62);
    const std::string olderText(older.begin(), older.end());
    struct Case {
        const char* what;
        const char* leftover;   // beside the name
        size_t size;            // 0: a second name of the older copy
    };
    const Case cases[] = {
        {"the older copy's second name", ".old", 0},
        {"an older copy partly freed", ".old", (3u << 20) / 2},
        {"a temporary file of 3 MiB", ".tmp", 3u << 20},
    };
    uint32_t id = 650;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "stopped" + std::to_string(id) + ".dat";
        const std::string path = moduleFile(name), leftover = path + c.leftover;
        ASSERT_TRUE(writeFile(path, olderText));
        if (c.size) {
            const Bytes bytes = pattern(c.size, id + 1000);
            ASSERT_TRUE(writeFile(leftover, std::string(bytes.begin(), bytes.end())));
        } else {
            ASSERT_EQ(link(path.c_str(), leftover.c_str()), 0);
        }
        sendPlainFile(id, name, fresh);
        const size_t m = mark();
        const Run r = finishOver(600, name, older, fresh);
        EXPECT_LE(r.largestFree, static_cast<int64_t>(kFreeStepBytes));
        EXPECT_EQ(game().printedSince(m), "");
        ++id;
    }
}

// --- master text -------------------------------------------------------------------------------

std::string masterEntryText(int32_t version)
{
    return "<p> S 2 m1 24305 0\r\n<p> F C W " + std::to_string(version) +
           " 1F40 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
}

const ModuleEntry* clientEntry(int32_t version)
{
    for (int r = 0; r < g_masters.list.count; ++r) {
        const ModuleList& l = g_masters.list.records[r].modules[cl_moduleListIndex('C', 'W')];
        for (int i = 0; i < l.count; ++i)
            if (l.entries[i].version == version) return &l.entries[i];
    }
    return nullptr;
}

TEST_F(TransferTest, CompressedMasterTextIsMergedAndSavedButNeverWrittenAsAFile)
{
    const std::string name = std::string("list.") + gv_shared::masterTextMarker().c_str() + ".txt";
    const std::string text = masterEntryText(1017);
    const Bytes sent = compressed(bytesOfText(text));
    sendFile(50, name, sent, static_cast<uint32_t>(text.size()));
    finish();
    const ModuleEntry* e = clientEntry(1017);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 0x1F40u);
    EXPECT_FALSE(fileExists(moduleFile(name)));
    std::string db;
    ASSERT_TRUE(readFile(moduleFile("gvcl.db"), &db));
    EXPECT_NE(db.find("F C W 1017 1F40"), std::string::npos) << db;
    EXPECT_EQ(live(), 0);
}

TEST_F(TransferTest, MasterTextThatContradictsTheListChangesNothing)
{
    const std::string name = gv_shared::masterTextMarker().c_str();
    const std::string text = masterEntryText(1018);
    sendPlainFile(51, name, bytesOfText(text));
    finish();
    ASSERT_NE(clientEntry(1018), nullptr);
    std::string dbBefore;
    ASSERT_TRUE(readFile(moduleFile("gvcl.db"), &dbBefore));

    // The same version with another size, three times over: each is
    // refused, the notice shows once in 10 s.
    std::string contradiction = text;
    contradiction.replace(contradiction.find("1F40"), 4, "1F41");
    for (uint32_t id = 52; id < 55; ++id) sendPlainFile(id, name, bytesOfText(contradiction));
    size_t m = mark();
    finish();
    EXPECT_EQ(game().countPrintedContaining("Discrepancy", m), 1) << game().printedSince(m);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(clientEntry(1018)->size, 0x1F40u);
    std::string dbAfter;
    ASSERT_TRUE(readFile(moduleFile("gvcl.db"), &dbAfter));
    EXPECT_EQ(dbAfter, dbBefore);

    host_advanceTick(10000);
    openWindow();
    sendPlainFile(55, name, bytesOfText(contradiction));
    finish();
    EXPECT_EQ(game().countPrintedContaining("Discrepancy", m), 2) << game().printedSince(m);
}

TEST_F(TransferTest, MasterTextHoldingAZeroIsAParseError)
{
    const std::string name = gv_shared::masterTextMarker().c_str();
    std::string text = masterEntryText(1019);
    text[10] = 0;
    sendPlainFile(53, name, bytesOfText(text));
    size_t m = mark();
    finish();
    EXPECT_EQ(game().countPrintedContaining("Corrupted Data Buffer", m), 1) << game().printedSince(m);
    EXPECT_EQ(clientEntry(1019), nullptr);
    EXPECT_FALSE(fileExists(moduleFile(name)));
}

// Master text of some MiB is checked and parsed a slice per ca as well:
// the list and gvcl.db come out as from one piece, and a zero deep inside
// is the parse error it always was.
TEST_F(SlicedFinishTest, MasterTextIsParsedInSlices)
{
    const std::string name = std::string("big.") + gv_shared::masterTextMarker().c_str() + ".txt";
    std::string text = "<p> S 2 m1 24305 0\r\n";
    while (text.size() < (3u << 20)) text += "<p> F S L 900 10 " + std::string(32, 'a') + " " + std::string(32, 'b') + "\r\n";
    text += "<p> a comment " + std::string(1u << 20, 'c') + "\r\n";
    text += "<p> F C W 1021 1F40 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
    std::string broken = text;
    broken[broken.size() - 500] = 0;
    std::string dbOnePiece;
    for (const std::string* t : {&text, &broken}) {
        const bool good = t == &text;
        for (uint32_t step : {1u, 600u}) {
            SCOPED_TRACE(testing::Message() << (good ? "good text" : "a zero inside") << ", clock step " << step);
            cl_loadMasterFile(moduleFile("gvcl.db").c_str());
            const Bytes sent = compressed(bytesOfText(*t));
            sendFile(good ? 500 + step : 510 + step, name, sent, static_cast<uint32_t>(t->size()));
            const size_t m = mark();
            bool tempOnly = false;
            const int calls = finishInCalls(step, name, "", &tempOnly);
            EXPECT_EQ(live(), 0);
            // One slice per ca: the check and the parse are cut too, beside
            // the inflate's own slices.
            if (step == 600 && good) EXPECT_GT(calls, static_cast<int>(2 * t->size() / kFinishSliceBytes));
            EXPECT_FALSE(fileExists(moduleFile(name)));
            if (!good) {
                EXPECT_EQ(game().countPrintedContaining("Corrupted Data Buffer", m), 1) << game().printedSince(m);
                continue;
            }
            ASSERT_NE(clientEntry(1021), nullptr);
            EXPECT_EQ(clientEntry(1021)->size, 0x1F40u);
            std::string db;
            ASSERT_TRUE(readFile(moduleFile("gvcl.db"), &db));
            if (step == 1) dbOnePiece = db;
            else EXPECT_EQ(db, dbOnePiece);
            // The next case starts from the list as it was.
            remove(moduleFile("gvcl.db").c_str());
        }
    }
}

// --- allocation failures --------------------------------------------------------------------------

// Every allocation on the way, failing in turn: the module never crashes,
// writes nothing half, keeps no element behind and leaks nothing (the
// sanitizer's leak check runs at the end of the suite).
TEST_F(TransferTest, EveryAllocationOnTheWayMayFail)
{
    const Bytes content = pattern(5000);
    const Bytes sent = compressed(content);
    // Count what one whole transfer allocates.
    long before = host_allocations();
    sendFile(60, "count.dat", sent, 5000);
    finish();
    const long needed = host_allocations() - before;
    ASSERT_EQ(fileBytes("count.dat"), content);
    ASSERT_GT(needed, 3);

    for (long n = 1; n <= needed; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << needed);
        const std::string name = "fail" + std::to_string(n) + ".dat";
        host_failAllocation(n);
        sendFile(static_cast<uint32_t>(60 + n), name, sent, 5000);
        finish();
        host_failAllocation(0);
        // Whatever failed, the element is gone and a file, if any, is whole.
        EXPECT_EQ(live(), 0);
        if (fileExists(moduleFile(name))) EXPECT_EQ(fileBytes(name), content);
    }
}

TEST_F(TransferTest, ABufferThatCannotBeHadReleasesTheElement)
{
    const Bytes content = pattern(2500);
    for (long n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n == 1 ? "the data buffer" : "the block flags");
        headerFor(70, content, 2500, "nomem.dat");
        ASSERT_NE(element(70), nullptr);
        host_failAllocation(n);
        blockOfFile(70, content, 0);
        host_failAllocation(0);
        EXPECT_EQ(element(70), nullptr);
    }
}

TEST_F(TransferTest, UncompressedDataThatCannotBeHadIsADecompressionError)
{
    const Bytes content = pattern(2000);
    const Bytes sent = compressed(content);
    sendFile(71, "nomem.dat", sent, 2000);
    host_failAllocation(1);
    size_t m = mark();
    finish();
    host_failAllocation(0);
    EXPECT_EQ(game().countPrintedContaining("Decompression", m), 1) << game().printedSince(m);
    EXPECT_FALSE(fileExists(moduleFile("nomem.dat")));
    EXPECT_EQ(live(), 0);
}

// --- names a master may write ---------------------------------------------------------------------

TEST(TransferNames, OnlyContainersAndPlainDataFilesMayBeWritten)
{
    struct Case {
        const char* name;
        int allowed;
    };
    const Case cases[] = {
        // module containers, one level under htm
        {"htm\\wc001017.htm", 1},
        {"HTM\\WA000200.HTM", 1},
        {"htm\\a-b_c.1.htm", 1},
        {"htm\\sub\\x.htm", 0},
        {"htm\\x.txt", 0},
        {"htm\\.htm", 0},
        {"htm/x.htm", 0},
        {"htm\\con.htm", 0},
        {"htm\\x.htm.", 0},
        {"htm\\", 0},
        {"x.htm", 0},
        // plain data and text files at the top
        {"readme.txt", 1},
        {"NEWS.TXT", 1},
        {"data.dat", 1},
        {"a.b.dat", 1},
        {".txt", 0},
        {"x.txt ", 0},
        {"x.txt.", 0},
        {"x .txt", 0},
        {"x\\y.txt", 0},
        // the way out of the folder
        {"c:x.txt", 0},
        {"C:\\x.txt", 0},
        {"\\x.txt", 0},
        {"/x.txt", 0},
        {"..\\x.txt", 0},
        {"htm\\..\\x.txt", 0},
        {"..txt", 0},
        {"x.txt:alt", 0},
        {"x:y.txt", 0},
        {"a/b.txt", 0},
        // devices, with and without an extension, any case
        {"con.txt", 0},
        {"CON", 0},
        {"nul.dat", 0},
        {"Prn.txt", 0},
        {"aux.dat", 0},
        {"com1.txt", 0},
        {"COM9.dat", 0},
        {"lpt1.txt", 0},
        {"LPT9.dat", 0},
        {"com10.txt", 1},
        // what the module would run
        {"gvcl.dll", 0},
        {"gvag.dll", 0},
        {"gvclnew.dll", 0},
        {"dll\\wc001017.dll", 0},
        {"dll\\x.txt", 0},
        {"x.exe", 0},
        {"autoexec.cfg", 0},
        {"gvcl.cfg", 0},
        {"gvsys.cfg", 0},
        {"gvcllog.cfg", 0},
        // what the module keeps
        {"gvcl.db", 0},
        {"gvcl.log", 0},
        {"gvsslog.htm", 0},
        {"regname.dat", 0},
        {"REGNAME1.DAT", 0},
        {"crptfile.dat", 0},
        {"scrnshot\\gv000001.png", 0},
        {"scrnshot\\x.txt", 0},
        {"x.txt.tmp", 0},
        // characters outside plain names
        {"", 0},
        {"a b.txt", 0},
        {"a%s.txt", 0},
        {"a*.txt", 0},
        {"a\x01.txt", 0},
        {"caf\xE9.txt", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cl_isWritableTransferName(c.name), c.allowed) << "\"" << c.name << "\"";
    EXPECT_EQ(cl_isWritableTransferName(nullptr), 0);
}

TEST_F(TransferTest, TheRegisteredNamesFileThePlayerChoseIsRefused)
{
    EXPECT_EQ(cl_isWritableTransferName("names.txt"), 1);
    command("gv_RegNameFn names.txt");
    EXPECT_EQ(cl_isWritableTransferName("names.txt"), 0);
    EXPECT_EQ(cl_isWritableTransferName("NAMES.TXT"), 0);
}

} // namespace

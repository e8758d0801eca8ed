// update_transfer_test.cpp -- a module container sent by the server in
// pieces: the announcement, which is taken only for the container the module
// asked for, pieces in and out of order, the piece requests and their pacing,
// and the finished file
//
// The test is the server: it sends hellos that make the module ask for a
// container, 'G' and 'H' payloads built by the reference peer's codec through
// the packet channel, and reads the module's 'E', 'F' and 'O' payloads with
// the codec again.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/shared.h"
#include "base/work_budget.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/container_text.h"
#include "support/test_bytes.h"

using gvpeer::Bytes;

namespace {

Bytes fileBytes(size_t n, uint32_t seed = 5)
{
    return sequenceBytes(n, seed);
}

class UpdateTransferTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        // No master entry is needed for the module to ask: security off, as
        // the player's gvcl.cfg may set it at start.
        g_console.security = 0;
    }
    void TearDown() override
    {
        host_failAllocation(0);
        LinkTest::TearDown();
    }

    void announce(uint32_t size, const std::string& digest, const std::string& name)
    {
        sendPlain(gvpeer::updateAnnouncePayload(size, digest, name));
    }
    void announceFile(const Bytes& file, const std::string& name)
    {
        announce(static_cast<uint32_t>(file.size()), gvpeer::md5Hex(file), name);
    }
    void piece(uint32_t k, const Bytes& bytes) { sendPlain(gvpeer::updatePiecePayload(k, bytes)); }
    // A hello that needs the container of role and version, which the module
    // has not got: it asks for it ('E' or 'F').
    void askFor(char role, int32_t version)
    {
        gvpeer::Hello h;
        if (role == 'A') h.requiredAgent = version;
        if (role == 'C') h.requiredClient = version;
        const size_t m = packetMark();
        ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
        gvpeer::ModuleRequest request;
        ASSERT_TRUE(gvpeer::readModuleRequest(onePayloadSince(m), &request));
        ASSERT_EQ(request.kind, role == 'A' ? 'E' : 'F');
        ASSERT_EQ(request.required, version);
    }
    // Piece k of file as the server cuts it.
    void pieceOf(const Bytes& file, uint32_t k)
    {
        const size_t from = static_cast<size_t>(k) * gv_shared::kPieceSize;
        const size_t to = std::min(file.size(), from + gv_shared::kPieceSize);
        piece(k, Bytes(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(to)));
    }

    // The piece requests the module sent since `from`.
    std::vector<gvpeer::PieceRequest> requestsSince(size_t from) const
    {
        std::vector<gvpeer::PieceRequest> out;
        for (const gvpeer::Frame& f : framesSince(from)) {
            gvpeer::PieceRequest r;
            EXPECT_TRUE(f.valid) << f.error;
            EXPECT_TRUE(gvpeer::readPieceRequest(f.payload, &r)) << "not a piece request: " << gvpeer::textOf(f.payload);
            out.push_back(r);
        }
        return out;
    }
    void expectRequest(size_t from, char role, int32_t pieceNumber)
    {
        std::vector<gvpeer::PieceRequest> r = requestsSince(from);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].role, role);
        EXPECT_EQ(r[0].piece, pieceNumber);
    }

    bool pending() const { return g_modules.transfer.buffer != nullptr && g_modules.transfer.path[0] != 0; }
    Bytes hostFile(const std::string& name) const
    {
        std::string s;
        if (!readFile(moduleFile(name), &s)) return {};
        return Bytes(s.begin(), s.end());
    }
};

// --- a whole transfer --------------------------------------------------------------------

TEST_F(UpdateTransferTest, PiecesInOrderWriteTheFileIntoTheHtmFolderAndAskForNothing)
{
    const Bytes file = fileBytes(2500);
    ASSERT_FALSE(folderExists(moduleFile("htm")));
    askFor('C', 1017);
    const size_t m = packetMark();
    announceFile(file, "wc001017.htm");
    ASSERT_TRUE(pending());
    EXPECT_STREQ(g_modules.transfer.path, "htm\\wc001017.htm");
    EXPECT_EQ(g_modules.transfer.lastPiece, -1);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_FALSE(fileExists(moduleFile("htm/wc001017.htm")));
        pieceOf(file, k);
    }
    EXPECT_EQ(hostFile("htm/wc001017.htm"), file);
    EXPECT_FALSE(pending());
    EXPECT_EQ(g_modules.transfer.buffer, nullptr);
    EXPECT_EQ(packetMark(), m) << "a transfer in order needs no request";
    EXPECT_FALSE(fileExists(moduleFile("crptfile.dat")));
}

TEST_F(UpdateTransferTest, AContainerSentInPiecesUnpacks)
{
    const Bytes module = fileBytes(5000, 9);
    const std::string text = containerOf(module).text();
    const Bytes container(text.begin(), text.end());
    askFor('A', 5);
    announceFile(container, "wa000005.htm");
    for (uint32_t k = 0; k * gv_shared::kPieceSize < container.size(); ++k) pieceOf(container, k);
    ASSERT_EQ(hostFile("htm/wa000005.htm"), container);
    std::string containerPath = moduleFolderText() + "htm\\wa000005.htm";
    std::string modulePath = moduleFolderText() + "dll\\wa000005.dll";
    ASSERT_EQ(cl_unpackModule(containerPath.c_str(), modulePath.c_str(), nullptr), 1);
    EXPECT_EQ(hostFile("dll/wa000005.dll"), module);
}

TEST_F(UpdateTransferTest, AWrongDigestKeepsTheDataInCrptfileAndSaysWhichFile)
{
    const Bytes file = fileBytes(1500);
    mkdir(moduleFile("htm").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), "older container"));
    askFor('C', 1017);
    announce(1500, gvpeer::md5Hex(fileBytes(1500, 6)), "wc001017.htm");
    const size_t m = mark();
    pieceOf(file, 0);
    pieceOf(file, 1);
    EXPECT_EQ(game().countPrinted("Corrupted File Received: htm\\wc001017.htm", m), 1) << game().printedSince(m);
    EXPECT_EQ(hostFile("crptfile.dat"), file);
    std::string older;
    ASSERT_TRUE(readFile(moduleFile("htm/wc001017.htm"), &older));
    EXPECT_EQ(older, "older container");
    EXPECT_FALSE(pending());
}

TEST_F(UpdateTransferTest, TheDigestTextIsReadInEitherCase)
{
    const Bytes file = fileBytes(100);
    std::string digest = gvpeer::md5Hex(file);
    for (char& c : digest) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    askFor('C', 1017);
    announce(100, digest, "wc001017.htm");
    ASSERT_TRUE(pending());
    pieceOf(file, 0);
    EXPECT_EQ(hostFile("htm/wc001017.htm"), file);
}

// --- the finish in slices ------------------------------------------------------------------

// A container of 2 MiB is digested and written a slice per ca, over the
// background ticks; what lands (the container, or crptfile.dat after a
// wrong digest) is what one piece would have written, and until the last
// slice the older file stands.
TEST_F(UpdateTransferTest, AContainerFinishedInSlicesIsTheOneFinishedInOnePiece)
{
    const Bytes file = fileBytes(2u << 20, 41);
    for (bool digestHolds : {true, false}) {
        for (uint32_t step : {600u, 1u}) {
            SCOPED_TRACE(testing::Message() << (digestHolds ? "digest holds" : "wrong digest") << ", clock step " << step);
            mkdir(moduleFile("htm").c_str(), 0777);
            ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), "older container"));
            ASSERT_TRUE(writeFile(moduleFile("crptfile.dat"), "older corrupt"));
            askFor('C', 1017);
            announce(static_cast<uint32_t>(file.size()), gvpeer::md5Hex(digestHolds ? file : fileBytes(100)),
                     "wc001017.htm");
            const uint32_t pieces = static_cast<uint32_t>(file.size() / gv_shared::kPieceSize);
            for (uint32_t k = 0; k + 1 < pieces; ++k) pieceOf(file, k);
            const size_t m = mark();
            host_setMicroClock(1000, step);
            int calls = 0;
            cl_workStart(&g_work, kWorkBudgetMicros);
            pieceOf(file, pieces - 1);
            // The transfer is done with at once; its file is on the way.
            EXPECT_FALSE(pending());
            const char* target = digestHolds ? "htm/wc001017.htm" : "crptfile.dat";
            const char* older = digestHolds ? "older container" : "older corrupt";
            std::string now;
            while (readFile(moduleFile(target), &now) && now == older && calls < 1000) {
                std::string other;
                EXPECT_TRUE(readFile(moduleFile(digestHolds ? "crptfile.dat" : "htm/wc001017.htm"), &other));
                EXPECT_EQ(other, digestHolds ? "older corrupt" : "older container");
                cl_workStart(&g_work, kWorkBudgetMicros);
                cl_finishTransfers(gi(), plat_tickCount());
                ++calls;
            }
            host_useRealMicroClock();
            g_work.limit = 0;
            if (step == 1)
                EXPECT_EQ(calls, 0) << "one ca's budget takes all of it";
            else
                EXPECT_GT(calls, 20);
            const Bytes kept = digestHolds ? hostFile("htm/wc001017.htm") : hostFile("crptfile.dat");
            EXPECT_TRUE(kept == file) << "the written file differs";
            EXPECT_EQ(game().countPrinted("Corrupted File Received: htm\\wc001017.htm", m), digestHolds ? 0 : 1)
                << game().printedSince(m);
            EXPECT_FALSE(fileExists(moduleFile("htm/wc001017.htm.tmp")));
            EXPECT_FALSE(fileExists(moduleFile("crptfile.dat.tmp")));
        }
    }
}

// A container over an older one of megabytes: at every call the name holds
// one of the two whole, and the older one is freed under a second name in
// steps once the new one is in.
TEST_F(UpdateTransferTest, AContainerOverAnOlderOneOfMegabytesFreesItInSteps)
{
    const Bytes file = fileBytes(1u << 20, 44), older = fileBytes(3u << 20, 45);
    const std::string fresh(file.begin(), file.end()), old(older.begin(), older.end());
    mkdir(moduleFile("htm").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), old));
    askFor('C', 1017);
    announceFile(file, "wc001017.htm");
    host_setMicroClock(1000, 600);
    for (uint32_t k = 0; k * gv_shared::kPieceSize < file.size(); ++k) pieceOf(file, k);
    int calls = 0, asideCalls = 0;
    std::string now;
    while (g_modules.finish.buffer && calls < 1000) {
        cl_workStart(&g_work, kWorkBudgetMicros);
        cl_finishTransfers(gi(), plat_tickCount());
        ++calls;
        ASSERT_TRUE(readFile(moduleFile("htm/wc001017.htm"), &now));
        EXPECT_TRUE(now == old || now == fresh) << "the name lost its container in call " << calls;
        if (fileExists(moduleFile("htm/wc001017.htm.old"))) {
            ++asideCalls;
            EXPECT_EQ(now, fresh);
        }
    }
    host_useRealMicroClock();
    g_work.limit = 0;
    // 3 MiB in steps of 1 MiB: the last goes with the name.
    EXPECT_GE(asideCalls, 2);
    EXPECT_TRUE(hostFile("htm/wc001017.htm") == file);
    EXPECT_FALSE(fileExists(moduleFile("htm/wc001017.htm.old")));
    EXPECT_FALSE(fileExists(moduleFile("htm/wc001017.htm.tmp")));
}

// Whatever reads the container next finds it whole, however far its
// finish had gone.
TEST_F(UpdateTransferTest, AContainerStillBeingWrittenIsReadWhole)
{
    const Bytes module = fileBytes(600u * 1024u, 43);
    const std::string text = containerOf(module).text();
    const Bytes container(text.begin(), text.end());
    askFor('A', 5);
    announceFile(container, "wa000005.htm");
    for (uint32_t k = 0; k * gv_shared::kPieceSize < container.size(); ++k) pieceOf(container, k);
    // A file this size takes more than one slice.
    EXPECT_FALSE(fileExists(moduleFile("htm/wa000005.htm")));
    std::string containerPath = moduleFolderText() + "htm\\wa000005.htm";
    std::string modulePath = moduleFolderText() + "dll\\wa000005.dll";
    ASSERT_EQ(cl_unpackModule(containerPath.c_str(), modulePath.c_str(), nullptr), 1);
    EXPECT_TRUE(hostFile("dll/wa000005.dll") == module);
    EXPECT_TRUE(hostFile("htm/wa000005.htm") == container);
}

// --- announcements that are refused --------------------------------------------------------

TEST_F(UpdateTransferTest, RefusedAnnouncementsLeaveNoTransferPending)
{
    const std::string d = gvpeer::md5Hex(fileBytes(10));
    const struct {
        const char* what;
        std::string size, digest, name;
    } cases[] = {
        {"digest of 31 characters", "100", d.substr(1), "wc001017.htm"},
        {"digest of 33 characters", "100", d + "A", "wc001017.htm"},
        {"digest not hexadecimal", "100", d.substr(1) + "G", "wc001017.htm"},
        {"no name", "100", d, ""},
        {"size 0", "0", d, "wc001017.htm"},
        {"size not a number", "1x0", d, "wc001017.htm"},
        {"negative size", "-100", d, "wc001017.htm"},
        {"size above the cap", std::to_string(gv_shared::kModuleSizeCap + 1), d, "wc001017.htm"},
        {"size far above the cap", "99999999999", d, "wc001017.htm"},
        {"name not ending in htm", "100", d, "wc001017.dll"},
        {"name ending in htm without the dot", "100", d, "wc001017htm"},
        {"name ending in html", "100", d, "wc001017.html"},
        {"parent folder", "100", d, "..\\wc001017.htm"},
        {"parent folder, forward", "100", d, "../wc001017.htm"},
        {"two dots", "100", d, "wc..htm"},
        {"subfolder", "100", d, "sub\\wc001017.htm"},
        {"forward separator", "100", d, "sub/wc001017.htm"},
        {"leading separator", "100", d, "\\wc001017.htm"},
        {"drive", "100", d, "C:wc001017.htm"},
        {"stream", "100", d, "wc001017.htm:x.htm"},
        {"device", "100", d, "CON.htm"},
        {"device in lower case", "100", d, "nul.htm"},
        {"device with two extensions", "100", d, "aux.x.htm"},
        {"serial device", "100", d, "Com1.htm"},
        {"printer device", "100", d, "LPT9.HTM"},
        {"percent sign", "100", d, "wc%s.htm"},
        {"quote", "100", d, "wc\"1.htm"},
        {"control character", "100", d, "wc\x01.htm"},
        {"high byte", "100", d, "wc\xE9.htm"},
    };
    const Bytes good = fileBytes(100);
    askFor('C', 1017);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        announceFile(good, "wc001017.htm");
        ASSERT_TRUE(pending());
        sendPlain(gvpeer::bytesOf("G" + c.size + " " + c.digest + " " + c.name));
        EXPECT_FALSE(pending());
        EXPECT_EQ(g_modules.transfer.buffer, nullptr);
        EXPECT_EQ(g_modules.transfer.path[0], 0);
    }
    // The name asked for passes in any letter case, and is written as the
    // module spells it.
    for (const char* name : {"wc001017.htm", "WC001017.HTM", "Wc001017.Htm"}) {
        SCOPED_TRACE(name);
        announce(100, d, name);
        EXPECT_TRUE(pending());
        EXPECT_STREQ(g_modules.transfer.path, "htm\\wc001017.htm");
    }
    EXPECT_FALSE(folderExists(moduleFile("htm")));
}

// --- which container an announcement may bring ---------------------------------------------

TEST_F(UpdateTransferTest, OnlyTheContainerAskedForIsTakenAndNothingElseIsWritten)
{
    const Bytes file = fileBytes(100);
    mkdir(moduleFile("htm").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleFile("htm/wa000005.htm"), "genuine container"));
    // Before anything is asked for, no name is taken.
    for (const char* name : {"wc001017.htm", "wa000005.htm", "x.htm"}) {
        SCOPED_TRACE(name);
        announceFile(file, name);
        EXPECT_FALSE(pending());
    }
    askFor('C', 1017);
    const std::string d = gvpeer::md5Hex(file);
    for (const std::string& name : {std::string("wa000005.htm"), std::string("wa001017.htm"), std::string("wc001018.htm"),
                                     std::string("wc1017.htm"), std::string("wc001017.htm.htm"), std::string("x.htm"),
                                     std::string("wc001017") + std::string(243, 'x') + ".htm",
                                     "wc001017.htm" + std::string(290, 'x')}) {
        SCOPED_TRACE(name);
        announce(100, d, name);
        EXPECT_FALSE(pending());
        piece(0, file);
    }
    std::string genuine;
    ASSERT_TRUE(readFile(moduleFile("htm/wa000005.htm"), &genuine));
    EXPECT_EQ(genuine, "genuine container");
    EXPECT_FALSE(fileExists(moduleFile("crptfile.dat")));
    // The container asked for comes in; once it is written, the request is
    // answered and the same name is not taken again.
    announceFile(file, "wc001017.htm");
    pieceOf(file, 0);
    EXPECT_EQ(hostFile("htm/wc001017.htm"), file);
    announceFile(fileBytes(100, 7), "wc001017.htm");
    EXPECT_FALSE(pending());
}

TEST_F(UpdateTransferTest, ARequestLapsesAfter20SecondsWithoutAWordOfItsFile)
{
    const Bytes file = fileBytes(3000);
    askFor('A', 5);
    host_advanceTick(19999);
    announceFile(file, "wa000005.htm");
    ASSERT_TRUE(pending());
    // Each piece keeps the request alive.
    host_advanceTick(19999);
    pieceOf(file, 0);
    host_advanceTick(19999);
    announceFile(file, "wa000005.htm");
    EXPECT_TRUE(pending()) << "the request lapsed while its file was coming in";

    // Idle for 20 s, the transfer is given up by the next hello, which asks
    // again; 20 s later that request has lapsed too.
    host_advanceTick(20000);
    askFor('A', 5);
    EXPECT_FALSE(pending());
    host_advanceTick(20000);
    announceFile(file, "wa000005.htm");
    EXPECT_FALSE(pending());
    EXPECT_EQ(g_modules.request.open, 0);
}

TEST_F(UpdateTransferTest, AHelloThatAsksForSomethingElseOrNothingClosesTheRequest)
{
    const Bytes file = fileBytes(100);
    askFor('C', 1017);
    askFor('A', 5);
    announceFile(file, "wc001017.htm");
    EXPECT_FALSE(pending());
    announceFile(file, "wa000005.htm");
    EXPECT_TRUE(pending());

    // A transfer that fails its digest answers the request as well.
    announce(100, gvpeer::md5Hex(fileBytes(100, 8)), "wa000005.htm");
    pieceOf(file, 0);
    EXPECT_TRUE(fileExists(moduleFile("crptfile.dat")));
    announceFile(file, "wa000005.htm");
    EXPECT_FALSE(pending());

    // A hello whose update procedure needs nothing asks for nothing and
    // closes what was open.
    askFor('C', 1017);
    gvpeer::Hello h;
    h.requiredClient = 0;
    const size_t m = packetMark();
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
    EXPECT_TRUE(framesSince(m).empty());
    announceFile(file, "wc001017.htm");
    EXPECT_FALSE(pending());
}

// One request is open at a time: a file still coming in for the one before
// is given up when the module asks for another container, and none of its
// pieces is written afterwards.
TEST_F(UpdateTransferTest, ANewRequestGivesUpTheFileOfTheOneBefore)
{
    const Bytes file = fileBytes(3000);
    askFor('C', 1017);
    announceFile(file, "wc001017.htm");
    pieceOf(file, 0);
    ASSERT_TRUE(pending());
    cl_openContainerRequest('A', 1, plat_tickCount());
    EXPECT_FALSE(pending());
    EXPECT_EQ(g_modules.transfer.path[0], 0);
    pieceOf(file, 1);
    pieceOf(file, 2);
    EXPECT_FALSE(fileExists(moduleFile("htm\\wc001017.htm")));
}

// --- pieces out of order ----------------------------------------------------------------------

TEST_F(UpdateTransferTest, AMissingPieceIsAskedForAtMostOnceIn3000Ms)
{
    const Bytes file = fileBytes(4000);
    askFor('C', 1017);
    announceFile(file, "wc001017.htm");
    pieceOf(file, 0);
    pieceOf(file, 1);
    size_t m = packetMark();
    pieceOf(file, 3);
    expectRequest(m, 'C', 2);
    EXPECT_EQ(g_modules.transfer.lastPiece, 1);
    for (int i = 3072; i < 4000; ++i) ASSERT_EQ(g_modules.transfer.buffer[i], 0) << "piece 3 was stored";

    m = packetMark();
    host_advanceTick(3000);
    pieceOf(file, 3);
    EXPECT_TRUE(requestsSince(m).empty()) << "asked again within 3000 ms";
    host_advanceTick(1);
    pieceOf(file, 3);
    expectRequest(m, 'C', 2);

    m = packetMark();
    pieceOf(file, 2);
    pieceOf(file, 3);
    EXPECT_TRUE(requestsSince(m).empty());
    EXPECT_EQ(hostFile("htm/wc001017.htm"), file);
}

TEST_F(UpdateTransferTest, TheFirstPieceMissingIsAskedForFromPieceZero)
{
    const Bytes file = fileBytes(3000);
    askFor('A', 7);
    announceFile(file, "wa000007.htm");
    const size_t m = packetMark();
    pieceOf(file, 1);
    expectRequest(m, 'A', 0);
    EXPECT_EQ(g_modules.transfer.lastPiece, -1);
}

TEST_F(UpdateTransferTest, PiecesShorterThanTheirNumberAreIgnoredButCountAsActivity)
{
    const Bytes file = fileBytes(1500);
    askFor('C', 1017);
    announceFile(file, "wc001017.htm");
    for (size_t n : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(n);
        host_advanceTick(500);
        const size_t m = packetMark();
        Bytes payload = gvpeer::updatePiecePayload(0, {});
        payload.resize(1 + n); // 'H' and n bytes of the number
        sendPlain(payload);
        EXPECT_TRUE(pending());
        EXPECT_EQ(g_modules.transfer.lastPiece, -1);
        EXPECT_EQ(g_modules.transfer.activityTick, plat_tickCount());
        EXPECT_TRUE(requestsSince(m).empty());
    }
    pieceOf(file, 0);
    pieceOf(file, 1);
    EXPECT_EQ(hostFile("htm/wc001017.htm"), file);
}

TEST_F(UpdateTransferTest, NothingIsStoredAtOrBeyondTheAnnouncedSize)
{
    // Piece 65535 can never be next: it is asked for from 0 and not stored.
    askFor('C', 1017);
    announce(100, gvpeer::md5Hex(fileBytes(100)), "wc001017.htm");
    size_t m = packetMark();
    piece(0xFFFF, fileBytes(1024));
    expectRequest(m, 'C', 0);
    EXPECT_EQ(g_modules.transfer.lastPiece, -1);

    // The longest piece a payload carries, for a file of 100 bytes: only
    // 100 are taken (the sanitizer sees any byte more), and the file is done.
    const Bytes file = fileBytes(gv_shared::kMaxPayload - 3);
    piece(0, file);
    EXPECT_EQ(hostFile("htm/wc001017.htm"), Bytes(file.begin(), file.begin() + 100));

    // Short pieces leave holes; the piece whose offset reaches the size ends
    // the file with nothing of its own stored, and the holes fail the digest.
    const Bytes whole = fileBytes(2048, 8);
    askFor('C', 1018);
    announceFile(whole, "wc001018.htm");
    const size_t p = mark();
    piece(0, Bytes(whole.begin(), whole.begin() + 10));
    piece(1, Bytes(whole.begin() + 1024, whole.begin() + 1034));
    EXPECT_TRUE(pending());
    piece(2, fileBytes(1024, 99));
    EXPECT_FALSE(pending());
    EXPECT_EQ(game().countPrinted("Corrupted File Received: htm\\wc001018.htm", p), 1) << game().printedSince(p);
    Bytes expected(2048, 0);
    std::copy(whole.begin(), whole.begin() + 10, expected.begin());
    std::copy(whole.begin() + 1024, whole.begin() + 1034, expected.begin() + 1024);
    EXPECT_EQ(hostFile("crptfile.dat"), expected);
}

// --- nothing pending ---------------------------------------------------------------------------

TEST_F(UpdateTransferTest, AStrayPieceBeforeAnyAnnouncementAsksOnceWithTheUnknownRole)
{
    size_t m = packetMark();
    piece(0, fileBytes(10));
    expectRequest(m, '?', -1);
    // Later stray pieces are not answered, however long after.
    m = packetMark();
    piece(0, fileBytes(10));
    host_advanceTick(60000);
    piece(3, fileBytes(10));
    EXPECT_TRUE(requestsSince(m).empty());
}

TEST_F(UpdateTransferTest, TheNothingPendingRequestCarriesTheRoleOfTheLastTransfer)
{
    const Bytes file = fileBytes(10);
    askFor('A', 5);
    announceFile(file, "wa000005.htm");
    pieceOf(file, 0);
    ASSERT_EQ(hostFile("htm/wa000005.htm"), file);
    const size_t m = packetMark();
    piece(1, fileBytes(10));
    expectRequest(m, 'A', -1);
}

TEST_F(UpdateTransferTest, AnAnnouncementWithoutMemoryIsAnsweredAsNothingPending)
{
    askFor('C', 1017);
    const size_t m = packetMark();
    host_failAllocation(1);
    announce(3000, gvpeer::md5Hex(fileBytes(10)), "wc001017.htm");
    host_failAllocation(0);
    ASSERT_EQ(g_modules.transfer.buffer, nullptr);
    piece(0, fileBytes(1024));
    expectRequest(m, 'C', -1);
    EXPECT_EQ(g_modules.transfer.path[0], 0);

    // Another such announcement within 3000 ms of that request goes
    // unanswered; one later is answered again.
    askFor('A', 5);
    size_t n = packetMark();
    host_advanceTick(3000);
    host_failAllocation(1);
    announce(3000, gvpeer::md5Hex(fileBytes(10)), "wa000005.htm");
    host_failAllocation(0);
    piece(0, fileBytes(1024));
    EXPECT_TRUE(requestsSince(n).empty());
    host_advanceTick(1);
    host_failAllocation(1);
    announce(3000, gvpeer::md5Hex(fileBytes(10)), "wa000005.htm");
    host_failAllocation(0);
    piece(0, fileBytes(1024));
    expectRequest(n, 'A', -1);
}

TEST_F(UpdateTransferTest, AbandoningReleasesTheTransferAndKeepsItsRole)
{
    const Bytes file = fileBytes(3000);
    askFor('A', 5);
    announceFile(file, "wa000005.htm");
    pieceOf(file, 0);
    size_t m = packetMark();
    pieceOf(file, 2);
    expectRequest(m, 'A', 1);
    cl_abandonUpdateTransfer();
    EXPECT_EQ(g_modules.transfer.buffer, nullptr);
    EXPECT_EQ(g_modules.transfer.path[0], 0);
    EXPECT_EQ(g_modules.transfer.requestTick, 0u);
    EXPECT_EQ(g_modules.transfer.size, 0u);
    // With the request tick cleared, the next stray piece is answered.
    m = packetMark();
    pieceOf(file, 1);
    expectRequest(m, 'A', -1);
    EXPECT_FALSE(fileExists(moduleFile("htm/wa000005.htm")));
}

TEST_F(UpdateTransferTest, ANewAnnouncementReplacesTheTransferUnderWay)
{
    const Bytes first = fileBytes(3000, 1);
    const Bytes second = fileBytes(1200, 2);
    askFor('C', 1017);
    announceFile(first, "wc001017.htm");
    pieceOf(first, 0);
    announceFile(second, "wc001017.htm");
    EXPECT_EQ(g_modules.transfer.lastPiece, -1);
    EXPECT_EQ(g_modules.transfer.size, 1200u);
    pieceOf(second, 0);
    pieceOf(second, 1);
    EXPECT_EQ(hostFile("htm/wc001017.htm"), second);
}

TEST_F(UpdateTransferTest, TheFinishedFileReplacesAnOlderOneOnlyWhenWrittenWhole)
{
    const Bytes file = fileBytes(100);
    mkdir(moduleFile("htm").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), "older container"));
    // The temporary file cannot be made where a folder of its name stands.
    ASSERT_EQ(mkdir(moduleFile("htm/wc001017.htm.tmp").c_str(), 0777), 0);
    askFor('C', 1017);
    announceFile(file, "wc001017.htm");
    pieceOf(file, 0);
    std::string older;
    ASSERT_TRUE(readFile(moduleFile("htm/wc001017.htm"), &older));
    EXPECT_EQ(older, "older container");
    EXPECT_FALSE(pending());
}

} // namespace

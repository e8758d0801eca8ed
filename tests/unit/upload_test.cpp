// upload_test.cpp -- screenshot upload, remote-log signature, saving and the log
//
// The test plays the server and the remote log: uploads are put together
// again with the reference peer's assembler (its own MD5), restarts arrive
// as real 'O' packets, and the signature datagram is read back with the
// peer's decoder. Slots are filled by hand at the upload stage with a PNG
// file's worth of bytes in the capture buffer. Local time is UTC, so the
// capture time reads the same on every machine.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "frame/main_state.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "screenshot/capture.h"
#include "screenshot/upload.h"
#include "checks/checks.h"
#include "support/fake_game.h"
#include "unit/link_fixture.h"
#include "unit/work_clock.h"

namespace {

// 2026-03-14 09:26:53 UTC.
constexpr uint32_t kCaptureTime = 1773480413u;

struct SentPayload {
    uint32_t tick;
    gvpeer::Bytes payload;
};

class UploadTest : public LinkTest {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        LinkTest::SetUp();
        handshake();
        game().setCvar("name", "Player");
        game().setServerAddress("10.1.2.3:27960");
        game().setServerInfo("sv_hostname", "Test Host");
        cl_copyText(gi()->gameIdentity, "0123456789abcdefWXYZ", sizeof gi()->gameIdentity);
        host_setTick(kStartTick);
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A server's screenshot at the upload stage in slot 1 with a file of
    // `size` bytes; the slot the restarts of the server can find.
    ScreenshotSlot* serverShot(size_t size, int requestNumber = 45, int index = 1)
    {
        ScreenshotSlot* slot = &g_screenshots.slots[index];
        cl_releaseSlotCapture(slot);
        memset(slot, 0, sizeof *slot);
        cl_copyText(slot->requestText, "123 45 800 600 50 50 2", sizeof slot->requestText);
        slot->stage = STAGE_UPLOAD;
        slot->requestNumber = requestNumber;
        slot->captureTime = kCaptureTime;
        CaptureBuffer* cb = cl_newSlotCapture(slot);
        file_.resize(size);
        uint32_t x = 0x12345u + static_cast<uint32_t>(size);
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            file_[i] = static_cast<uint8_t>(x >> 16);
        }
        cb->raw = static_cast<uint8_t*>(malloc(size ? size : 1));
        if (size) memcpy(cb->raw, file_.data(), size);
        cb->rawCapacity = static_cast<int32_t>(size);
        cb->pngSize = static_cast<int32_t>(size);
        return slot;
    }
    // The player's own screenshot at the upload stage.
    ScreenshotSlot* playerShot(size_t size)
    {
        ScreenshotSlot* slot = serverShot(size, 0);
        slot->requestText[0] = 0;
        return slot;
    }

    // Runs the upload stage every 100 ms until it is done (or a minute has
    // passed); every payload sent is kept with the tick it was sent at.
    void runUpload(ScreenshotSlot* slot)
    {
        for (int i = 0; i < 600 && slot->stage == STAGE_UPLOAD; ++i) {
            step(slot);
            if (slot->stage == STAGE_UPLOAD) host_advanceTick(100);
        }
        ASSERT_EQ(slot->stage, STAGE_SAVE);
    }
    void step(ScreenshotSlot* slot)
    {
        const size_t from = packetMark();
        cl_uploadScreenshot(gi(), slot, plat_tickCount());
        for (const gvpeer::Frame& f : framesSince(from)) {
            EXPECT_TRUE(f.valid) << f.error;
            sent_.push_back({plat_tickCount(), f.payload});
            assembler_.take(f.payload);
        }
    }

    std::vector<SentPayload> pieces() const
    {
        std::vector<SentPayload> out;
        for (const SentPayload& s : sent_)
            if (!s.payload.empty() && s.payload[0] == 'H') out.push_back(s);
        return out;
    }
    int headers() const
    {
        int n = 0;
        for (const SentPayload& s : sent_) n += !s.payload.empty() && s.payload[0] == 'G';
        return n;
    }

    void remoteLog(const std::string& user, const std::string& password, const std::string& address,
                   const std::string& port)
    {
        if (!user.empty()) command("gv_LogUser " + user);
        if (!password.empty()) command("gv_LogPw " + password);
        if (!address.empty()) command("gv_LogAddr " + address);
        if (!port.empty()) command("gv_LogPort " + port);
    }

    // Runs the save stage until it is over (or two seconds have passed);
    // outside ca each call does one slice: the log line, the page's
    // hand-over to its worker, the temporary file, a piece of the picture,
    // the close, the name once the worker wrote the page. The number of
    // calls it took.
    int save(ScreenshotSlot* slot)
    {
        int calls = 0;
        while (slot->stage == STAGE_SAVE && calls < 20000) {
            cl_saveScreenshot(gi(), slot);
            ++calls;
            if (slot->stage == STAGE_SAVE) usleep(100);
        }
        EXPECT_EQ(slot->stage, STAGE_FINISHED);
        return calls;
    }

    std::string logText() const
    {
        std::string text;
        readFile(moduleFile("gvsslog.htm"), &text);
        return text;
    }

    gvpeer::Bytes file_;
    std::vector<SentPayload> sent_;
    gvpeer::UploadAssembler assembler_;
    bool hadTz_ = false;
    std::string oldTz_;
};

// --- pieces ---------------------------------------------------------------------------

TEST_F(UploadTest, FileOf2500BytesGoesOutAsThreePiecesThenWaitsTenSeconds)
{
    ScreenshotSlot* slot = serverShot(2500);
    runUpload(slot);

    ASSERT_FALSE(sent_.empty());
    const std::string header = gvpeer::textOf(sent_[0].payload, 0);
    EXPECT_EQ(header, "G2500 " + gvpeer::md5Hex(file_) + " Agv000045.png");
    EXPECT_EQ(sent_[0].payload.size(), header.size() + 1);
    EXPECT_EQ(headers(), 1);

    std::vector<SentPayload> p = pieces();
    ASSERT_EQ(p.size(), 3u);
    const size_t lengths[] = {1028, 1028, 456};
    for (size_t i = 0; i < 3; ++i) {
        gvpeer::UploadPiece piece;
        ASSERT_TRUE(gvpeer::readUploadPiece(p[i].payload, &piece));
        EXPECT_EQ(piece.number, static_cast<int>(i));
        EXPECT_EQ(piece.letter, 'A');
        EXPECT_EQ(p[i].payload.size(), lengths[i]);
        if (i) EXPECT_GE(p[i].tick - p[i - 1].tick, 500u);
    }
    // The first piece goes with the announcement.
    EXPECT_EQ(p[0].tick, kStartTick);
    EXPECT_EQ(plat_tickCount() - p[2].tick, 10000u);

    gvpeer::Bytes got;
    std::string error;
    ASSERT_TRUE(assembler_.complete('A', &got, &error)) << error;
    EXPECT_EQ(got, file_);
    EXPECT_EQ(slot->upload.name[0], 0);
    EXPECT_EQ(slot->upload.data, nullptr);
}

// Five uploads under way at once, with the remote log's signature: no tick
// hands the game more than its budget, and every upload still completes.
TEST_F(UploadTest, FiveUploadsAtOnceStayWithinTheTicksBudget)
{
    remoteLog("bob", "pw", "10.0.0.9", "27960");
    g_module.enabled = 1;
    for (int i = 0; i < SCREENSHOT_SLOTS; ++i) serverShot(1500, 40 + i, i);
    size_t most = 0;
    int ticks = 0;
    for (; ticks < 400; ++ticks) {
        bool busy = false;
        for (const ScreenshotSlot& slot : g_screenshots.slots) busy = busy || slot.stage != STAGE_FREE;
        if (!busy) break;
        const size_t packets = game().packets.size(), datagrams = game().datagrams.size();
        cl_backgroundTick(gi());
        const size_t frames = game().packets.size() - packets + game().datagrams.size() - datagrams;
        most = frames > most ? frames : most;
        host_advanceTick(600);
    }
    EXPECT_LT(ticks, 400) << "every upload finished";
    EXPECT_LE(most, static_cast<size_t>(TICK_SEND_BUDGET));
    EXPECT_EQ(game().datagrams.size(), static_cast<size_t>(SCREENSHOT_SLOTS)) << "one signature each";
}

TEST_F(UploadTest, PieceCountFollowsTheFileSize)
{
    struct Case {
        size_t size;
        std::vector<size_t> lengths;
    };
    const Case cases[] = {
        {2048, {1028, 1028}},
        {1024, {1028}},
        {1025, {1028, 5}},
        {1, {5}},
        {3072, {1028, 1028, 1028}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        sent_.clear();
        assembler_ = gvpeer::UploadAssembler();
        ScreenshotSlot* slot = serverShot(c.size);
        runUpload(slot);
        std::vector<SentPayload> p = pieces();
        ASSERT_EQ(p.size(), c.lengths.size());
        for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].payload.size(), c.lengths[i]);
        gvpeer::UploadHeader h;
        ASSERT_TRUE(gvpeer::readUploadHeader(sent_[0].payload, &h));
        gvpeer::Bytes got;
        std::string error;
        ASSERT_TRUE(assembler_.complete(h.letter, &got, &error)) << error;
        EXPECT_EQ(got, file_);
    }
}

TEST_F(UploadTest, NoPieceBeforeHalfASecondHasPassed)
{
    ScreenshotSlot* slot = serverShot(3000);
    step(slot);
    ASSERT_EQ(pieces().size(), 1u);
    host_advanceTick(499);
    step(slot);
    EXPECT_EQ(pieces().size(), 1u);
    host_advanceTick(1);
    step(slot);
    EXPECT_EQ(pieces().size(), 2u);
    // A late tick still sends only one piece.
    host_advanceTick(5000);
    step(slot);
    EXPECT_EQ(pieces().size(), 3u);
    EXPECT_EQ(slot->stage, STAGE_UPLOAD);
    host_advanceTick(9999);
    step(slot);
    EXPECT_EQ(slot->stage, STAGE_UPLOAD);
    host_advanceTick(1);
    step(slot);
    EXPECT_EQ(slot->stage, STAGE_SAVE);
    EXPECT_EQ(headers(), 1);
}

TEST_F(UploadTest, TwentySeventhUploadUsesLetterAAgain)
{
    std::string letters;
    for (int i = 0; i < 27; ++i) {
        sent_.clear();
        ScreenshotSlot* slot = serverShot(100, i + 1);
        step(slot);
        ASSERT_FALSE(sent_.empty());
        gvpeer::UploadHeader h;
        ASSERT_TRUE(gvpeer::readUploadHeader(sent_[0].payload, &h));
        letters += h.letter;
    }
    EXPECT_EQ(letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZA");
}

TEST_F(UploadTest, HeaderNamesTheFileWithoutItsFolder)
{
    UploadRecord up;
    memset(&up, 0, sizeof up);
    cl_copyText(up.name, "scrnshot\\sub\\gv000007.png", sizeof up.name);
    up.size = 77;
    up.letter = 'Q';
    const size_t from = packetMark();
    cl_sendUploadHeader(gi(), &up);
    gvpeer::UploadHeader h;
    ASSERT_TRUE(gvpeer::readUploadHeader(onePayloadSince(from), &h));
    EXPECT_EQ(h.name, "gv000007.png");
    EXPECT_EQ(h.letter, 'Q');
    EXPECT_EQ(h.size, 77u);
    EXPECT_EQ(h.digest, std::string(32, '0'));
    EXPECT_EQ(g_screenshots.uploadLetterCounter, 0) << "a letter already given is kept";
}

// --- restarts -------------------------------------------------------------------------

TEST_F(UploadTest, RestartToAPieceResendsFromThereWithoutAHeader)
{
    ScreenshotSlot* slot = serverShot(2500);
    for (int i = 0; i < 11; ++i) {
        step(slot);
        host_advanceTick(100);
    }
    ASSERT_EQ(pieces().size(), 3u);
    host_advanceTick(3000);
    ASSERT_EQ(sendScrambled(gvpeer::restartPayload('A', 1)), 1);
    runUpload(slot);

    std::vector<SentPayload> p = pieces();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(headers(), 1);
    gvpeer::UploadPiece a, b;
    ASSERT_TRUE(gvpeer::readUploadPiece(p[3].payload, &a));
    ASSERT_TRUE(gvpeer::readUploadPiece(p[4].payload, &b));
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(b.number, 2);
    EXPECT_EQ(a.letter, 'A');
    EXPECT_GE(p[4].tick - p[3].tick, 500u);
    // The window starts again with the last piece sent.
    EXPECT_EQ(plat_tickCount() - p[4].tick, 10000u);
    gvpeer::Bytes got;
    std::string error;
    ASSERT_TRUE(assembler_.complete('A', &got, &error)) << error;
    EXPECT_EQ(got, file_);
}

TEST_F(UploadTest, RestartFromTheStartAnnouncesAgainUnderTheSameLetter)
{
    ScreenshotSlot* slot = serverShot(2500);
    for (int i = 0; i < 11; ++i) {
        step(slot);
        host_advanceTick(100);
    }
    ASSERT_EQ(pieces().size(), 3u);
    host_advanceTick(2000);
    ASSERT_EQ(sendScrambled(gvpeer::restartPayload('A', -1)), 1);
    runUpload(slot);

    EXPECT_EQ(headers(), 2);
    EXPECT_EQ(pieces().size(), 6u);
    const gvpeer::UploadAssembler::Upload* up = assembler_.find('A');
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->headers, 2);
    EXPECT_EQ(up->pieceOrder, (std::vector<int>{0, 1, 2}));
    gvpeer::Bytes got;
    std::string error;
    ASSERT_TRUE(assembler_.complete('A', &got, &error)) << error;
    EXPECT_EQ(got, file_);
    EXPECT_EQ(g_screenshots.uploadLetterCounter, 1);
}

TEST_F(UploadTest, RestartForAnotherLetterChangesNothing)
{
    ScreenshotSlot* slot = serverShot(2500);
    for (int i = 0; i < 11; ++i) {
        step(slot);
        host_advanceTick(100);
    }
    ASSERT_EQ(sendScrambled(gvpeer::restartPayload('B', 0)), 1);
    runUpload(slot);
    EXPECT_EQ(pieces().size(), 3u);
    EXPECT_EQ(headers(), 1);
}

// --- the signature datagram ---------------------------------------------------------------

TEST_F(UploadTest, SignatureDatagramCarriesTheScrambledLine)
{
    remoteLog("ab", "secret", "127.0.0.1", "27999");
    ScreenshotSlot* slot = serverShot(2500);
    for (int i = 0; i < 200 && slot->stage == STAGE_UPLOAD; ++i) {
        EXPECT_TRUE(game().datagrams.empty()) << "signed before the upload finished";
        const int before = g_link.sentInPass;
        const size_t packetsBefore = packetMark();
        step(slot);
        if (slot->stage == STAGE_SAVE)
            EXPECT_EQ(g_link.sentInPass - before,
                      static_cast<int>(packetMark() - packetsBefore) + 1);
        host_advanceTick(100);
    }
    ASSERT_EQ(slot->stage, STAGE_SAVE);
    ASSERT_EQ(game().datagrams.size(), 1u);
    const SentDatagram& d = game().datagrams[0];
    EXPECT_EQ(d.address, "127.0.0.1");
    EXPECT_EQ(d.port, 27999);

    const std::string line = "ab RXLCab GVSIG09:26 \"Player\" (WXYZ) Server=10.1.2.3:27960 Test Host "
                             "000045.png (2500 bytes) " + gvpeer::md5Hex(file_);
    ASSERT_EQ(d.bytes.size(), line.size() + 1);
    const uint8_t front[] = {'a', 'b', 0, 'R', 'X', 'L', 'C'};
    EXPECT_EQ(gvpeer::Bytes(d.bytes.begin(), d.bytes.begin() + 7), gvpeer::Bytes(front, front + 7));
    // The rest is not readable without the key.
    EXPECT_EQ(std::string(d.bytes.begin() + 7, d.bytes.end()).find("GVSIG"), std::string::npos);

    gvpeer::Signature sig;
    ASSERT_TRUE(gvpeer::readSignature(d.bytes, "secret", &sig));
    EXPECT_EQ(sig.user, "ab");
    EXPECT_EQ(sig.line, line);
    EXPECT_FALSE(gvpeer::readSignature(d.bytes, "secreT", &sig));
}

TEST_F(UploadTest, IdentityShorterThanFourCharactersSignsAsQuestionMarks)
{
    struct Case {
        const char* identity;
        const char* shown;
    };
    const Case cases[] = {{"abc", "(\?\?\?\?)"}, {"", "(\?\?\?\?)"}, {"wxyz", "(wxyz)"}, {"12345", "(2345)"}};
    remoteLog("user", "pw", "127.0.0.1", "5000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        game().datagrams.clear();
        cl_copyText(gi()->gameIdentity, c.identity, sizeof gi()->gameIdentity);
        ScreenshotSlot* slot = serverShot(10);
        runUpload(slot);
        ASSERT_EQ(game().datagrams.size(), 1u);
        gvpeer::Signature sig;
        ASSERT_TRUE(gvpeer::readSignature(game().datagrams[0].bytes, "pw", &sig));
        EXPECT_NE(sig.line.find(std::string("\"Player\" ") + c.shown + " Server="), std::string::npos)
            << sig.line;
    }
}

TEST_F(UploadTest, IdentityFilledToTheLastByteIsReadWithinItsField)
{
    remoteLog("user", "pw", "127.0.0.1", "5000");
    memset(gi()->gameIdentity, 'k', sizeof gi()->gameIdentity);
    memcpy(gi()->gameIdentity + sizeof gi()->gameIdentity - 4, "LAST", 4);
    ScreenshotSlot* slot = serverShot(10);
    runUpload(slot);
    ASSERT_EQ(game().datagrams.size(), 1u);
    gvpeer::Signature sig;
    ASSERT_TRUE(gvpeer::readSignature(game().datagrams[0].bytes, "pw", &sig));
    EXPECT_NE(sig.line.find("(LAST)"), std::string::npos) << sig.line;
}

TEST_F(UploadTest, NoDatagramWhenARemoteLogSettingIsMissing)
{
    struct Case {
        const char *user, *password, *address, *port;
    };
    const Case cases[] = {
        {"", "pw", "127.0.0.1", "5000"},
        {"user", "", "127.0.0.1", "5000"},
        {"user", "pw", "", "5000"},
        {"user", "pw", "127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "|" + c.password + "|" + c.address + "|" + c.port);
        cl_initConsole(&g_console);
        remoteLog(c.user, c.password, c.address, c.port);
        ScreenshotSlot* slot = serverShot(10);
        runUpload(slot);
        EXPECT_TRUE(game().datagrams.empty());
    }
    // All four together do send one, so the cases above were not refused for another reason.
    cl_initConsole(&g_console);
    remoteLog("user", "pw", "127.0.0.1", "5000");
    runUpload(serverShot(10));
    EXPECT_EQ(game().datagrams.size(), 1u);
}

TEST_F(UploadTest, PlayerScreenshotSkipsTheUpload)
{
    remoteLog("user", "pw", "127.0.0.1", "5000");
    ScreenshotSlot* slot = playerShot(500);
    const size_t from = packetMark();
    EXPECT_EQ(cl_uploadScreenshot(gi(), slot, plat_tickCount()), 1);
    EXPECT_EQ(slot->stage, STAGE_SAVE);
    EXPECT_EQ(packetMark(), from);
    EXPECT_TRUE(game().datagrams.empty());
    EXPECT_EQ(g_screenshots.uploadLetterCounter, 0);
}

TEST_F(UploadTest, SlotWithoutAFileMovesOnWithoutSending)
{
    ScreenshotSlot* slot = serverShot(100);
    cl_releaseSlotCapture(slot);
    const size_t from = packetMark();
    cl_uploadScreenshot(gi(), slot, plat_tickCount());
    EXPECT_EQ(slot->stage, STAGE_SAVE);
    EXPECT_EQ(packetMark(), from);
    save(slot);
    EXPECT_EQ(slot->stage, STAGE_FINISHED);
}

// --- saving and the log -------------------------------------------------------------------

TEST_F(UploadTest, NotSavedServerScreenshotIsOnlyLogged)
{
    ScreenshotSlot* slot = serverShot(2500);
    runUpload(slot);
    save(slot);
    EXPECT_EQ(slot->stage, STAGE_FINISHED);
    EXPECT_EQ(logText(), "<p> 0314 (Not Saved) gv000045.png [09:26:53] MD5=" + gvpeer::md5Hex(file_) +
                             " 10.1.2.3:27960 Test Host\r\n");
    EXPECT_TRUE(folderEntries(home() + "/gv/scrnshot").empty());
    EXPECT_EQ(g_screenshots.fileCounter, 1);
}

TEST_F(UploadTest, NeitherSavedNorLoggedWritesNothing)
{
    command("gv_SsLog 0");
    ScreenshotSlot* slot = serverShot(2500);
    runUpload(slot);
    save(slot);
    EXPECT_EQ(slot->stage, STAGE_FINISHED);
    EXPECT_FALSE(fileExists(moduleFile("gvsslog.htm")));
    EXPECT_TRUE(folderEntries(home() + "/gv/scrnshot").empty());
}

TEST_F(UploadTest, SavedServerScreenshotEqualsTheUploadedFile)
{
    command("gv_SsSave 1");
    ScreenshotSlot* slot = serverShot(2500);
    runUpload(slot);
    const size_t from = mark();
    save(slot);

    gvpeer::Bytes uploaded;
    std::string error;
    ASSERT_TRUE(assembler_.complete('A', &uploaded, &error)) << error;
    std::string saved;
    ASSERT_TRUE(readFile(moduleFile("scrnshot/0314_000.png"), &saved));
    EXPECT_EQ(gvpeer::Bytes(saved.begin(), saved.end()), uploaded);

    std::string page;
    ASSERT_TRUE(readFile(moduleFile("scrnshot/0314_000.htm"), &page));
    EXPECT_EQ(page, "<p> <img src=0314_000.png>\r\n");
    EXPECT_EQ(logText(), "<p> <a href=scrnshot\\0314_000.htm target=_blank>scrnshot\\0314_000.png</a> "
                         "gv000045.png [09:26:53] MD5=" + gvpeer::md5Hex(uploaded) +
                             " 10.1.2.3:27960 Test Host\r\n");
    EXPECT_EQ(game().countPrinted("Screenshot saved to " + moduleFolderText() + "scrnshot\\0314_000.png", from), 1)
        << game().printedSince(from);
    // Straight to the console, not into the module's log file.
    std::string moduleLog;
    if (readFile(moduleFile("gvlog.txt"), &moduleLog)) EXPECT_EQ(moduleLog.find("Screenshot saved"), std::string::npos);
}

TEST_F(UploadTest, PlayerScreenshotIsSavedAndLoggedWhateverTheSettings)
{
    command("gv_SsLog 0");
    command("gv_SsSave 0");
    ScreenshotSlot* slot = playerShot(700);
    cl_uploadScreenshot(gi(), slot, plat_tickCount());
    save(slot);
    EXPECT_EQ(logText(), "<p> <a href=scrnshot\\0314_000.htm target=_blank>scrnshot\\0314_000.png</a> "
                         "gv000000.png [09:26:53] MD5=" + std::string(32, '0') + " Local Screenshot\r\n");
    std::string saved;
    ASSERT_TRUE(readFile(moduleFile("scrnshot/0314_000.png"), &saved));
    EXPECT_EQ(gvpeer::Bytes(saved.begin(), saved.end()), file_);
    EXPECT_TRUE(fileExists(moduleFile("scrnshot/0314_000.htm")));
}

TEST_F(UploadTest, ScreenshotsOfOneDayAreNumberedInTurn)
{
    command("gv_SsSave 1");
    for (int i = 0; i < 2; ++i) {
        ScreenshotSlot* slot = serverShot(300 + i, 10 + i);
        slot->captureTime = kCaptureTime + static_cast<uint32_t>(i) * 3600u;
        runUpload(slot);
        save(slot);
    }
    EXPECT_EQ(folderEntries(home() + "/gv/scrnshot"),
              (std::vector<std::string>{"0314_000.htm", "0314_000.png", "0314_001.htm", "0314_001.png"}));
    const std::string log = logText();
    EXPECT_NE(log.find("scrnshot\\0314_000.png</a> gv000010.png [09:26:53]"), std::string::npos) << log;
    EXPECT_NE(log.find("scrnshot\\0314_001.png</a> gv000011.png [10:26:53]"), std::string::npos) << log;
}

TEST_F(UploadTest, FileNumberIsTheCounterModuloAThousand)
{
    command("gv_SsSave 1");
    g_screenshots.fileCounter = 2345;
    ScreenshotSlot* slot = playerShot(50);
    slot->captureTime = 1773532740u; // 2026-03-14 23:59:00 UTC
    cl_uploadScreenshot(gi(), slot, plat_tickCount());
    save(slot);
    EXPECT_TRUE(fileExists(moduleFile("scrnshot/0314_345.png")));
    EXPECT_EQ(g_screenshots.fileCounter, 2346);
}

TEST_F(UploadTest, ServerTextsAreWrittenAsTextInTheLog)
{
    game().setServerInfo("sv_hostname", "<script>x&y</script>");
    game().setServerAddress("\"addr\"");
    ScreenshotSlot* slot = serverShot(20);
    runUpload(slot);
    save(slot);
    const std::string log = logText();
    EXPECT_NE(log.find(" &quot;addr&quot; &lt;script&gt;x&amp;y&lt;/script&gt;\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("<script>"), std::string::npos);
}

// The picture is written in pieces under its temporary name, which it loses
// only when it is whole; the frame's budget decides how many pieces a call
// writes, and the file comes out the same. Every other step is one file
// operation and a call of its own: under Wine each costs a good part of a
// frame's budget, the page's commit to the disk several frames.
TEST_F(UploadTest, TheSaveWritesATemporaryFileThatTakesThePicturesNameWhenWhole)
{
    const struct {
        const char* what;
        uint32_t step; // 0: no budget, as outside ca
        int callsToWhole; // the log, the page, the file opened, then the pieces
    } cases[] = {{"outside ca", 0, 8}, {"one piece per ca", 600, 8}, {"all pieces in one ca", 1, 3}};
    const std::string picture = moduleFile("scrnshot/0314_000.png");
    const std::string temporary = picture + ".tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_screenshots.fileCounter = 0;
        unlink(picture.c_str());
        unlink(moduleFile("gvsslog.htm").c_str());
        ScreenshotSlot* slot = playerShot(300000);
        cl_uploadScreenshot(gi(), slot, plat_tickCount());
        ASSERT_EQ(slot->stage, STAGE_SAVE);
        std::unique_ptr<SteppedBudget> budget(c.step ? new SteppedBudget(c.step) : nullptr);
        const size_t from = mark();
        int calls = 0, callsToWhole = 0;
        bool temporarySeen = false;
        while (slot->stage == STAGE_SAVE && calls < 20000) {
            cl_saveScreenshot(gi(), slot);
            ++calls;
            if (budget) budget->nextCa();
            if (calls == 1) {
                EXPECT_NE(logText().find("scrnshot\\0314_000.png"), std::string::npos) << "the log line first";
                EXPECT_FALSE(fileExists(temporary)) << "and nothing else in that call";
            }
            if (!callsToWhole && slot->capture->saveStep == SAVE_CLOSE) callsToWhole = calls;
            if (slot->stage != STAGE_SAVE) break;
            temporarySeen = temporarySeen || fileExists(temporary);
            ASSERT_FALSE(fileExists(picture)) << "after call " << calls;
            EXPECT_EQ(game().countPrintedContaining("Screenshot saved", from), 0);
            usleep(100);
        }
        ASSERT_EQ(slot->stage, STAGE_FINISHED);
        EXPECT_EQ(callsToWhole, c.callsToWhole);
        EXPECT_TRUE(temporarySeen);
        EXPECT_FALSE(fileExists(temporary));
        std::string saved;
        ASSERT_TRUE(readFile(picture, &saved));
        EXPECT_EQ(gvpeer::Bytes(saved.begin(), saved.end()), file_);
        std::string page;
        ASSERT_TRUE(readFile(moduleFile("scrnshot/0314_000.htm"), &page));
        EXPECT_EQ(page, "<p> <img src=0314_000.png>\r\n");
        EXPECT_EQ(game().countPrinted("Screenshot saved to " + moduleFolderText() + "scrnshot\\0314_000.png", from), 1)
            << game().printedSince(from);
    }
}

// A slot freed in the middle of its save (a fault, a new request, the module
// unloaded) takes its temporary file with it and leaves no picture; the
// page its worker had is written all the same.
TEST_F(UploadTest, ASaveLeftMidwayLeavesNoFileBehind)
{
    const struct {
        const char* what;
        int step; // where the save is when its slot goes
    } cases[] = {{"writing", SAVE_WRITE}, {"closed, before its name", SAVE_NAME}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_screenshots.fileCounter = 0;
        ScreenshotSlot* slot = playerShot(300000);
        cl_uploadScreenshot(gi(), slot, plat_tickCount());
        for (int i = 0; i < 20 && slot->capture->saveStep != c.step; ++i) cl_saveScreenshot(gi(), slot);
        ASSERT_EQ(slot->stage, STAGE_SAVE);
        ASSERT_EQ(slot->capture->saveStep, c.step);
        ASSERT_TRUE(fileExists(moduleFile("scrnshot/0314_000.png.tmp")));
        cl_releaseSlotCapture(slot);
        const std::vector<std::string> pageOnly{"0314_000.htm"};
        for (int i = 0; i < 2000 && folderEntries(home() + "/gv/scrnshot") != pageOnly; ++i) usleep(1000);
        EXPECT_EQ(folderEntries(home() + "/gv/scrnshot"), pageOnly);
    }
}

// The counter starts at 0 with every module life, so a picture often takes
// the name of an older one; the move over it is the worker's, and the
// player learns of the picture once it is there.
TEST_F(UploadTest, APictureSavedOverAnOlderOneOfItsNameReplacesIt)
{
    ASSERT_TRUE(writeFile(moduleFile("scrnshot/0314_000.png"), "an older picture"));
    ScreenshotSlot* slot = playerShot(200000);
    cl_uploadScreenshot(gi(), slot, plat_tickCount());
    const size_t from = mark();
    save(slot);
    std::string saved;
    ASSERT_TRUE(readFile(moduleFile("scrnshot/0314_000.png"), &saved));
    EXPECT_EQ(gvpeer::Bytes(saved.begin(), saved.end()), file_);
    EXPECT_FALSE(fileExists(moduleFile("scrnshot/0314_000.png.tmp")));
    EXPECT_EQ(game().countPrinted("Screenshot saved to " + moduleFolderText() + "scrnshot\\0314_000.png", from), 1)
        << game().printedSince(from);
}

// The whole file written, its name taken by a folder: the move fails, which
// is reported, and the temporary file goes.
TEST_F(UploadTest, APictureThatCannotTakeItsNameIsReportedAndRemoved)
{
    ASSERT_EQ(mkdir(moduleFile("scrnshot/0314_000.png").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(moduleFile("scrnshot/0314_000.png/inside"), "x"));
    ScreenshotSlot* slot = playerShot(100000);
    cl_uploadScreenshot(gi(), slot, plat_tickCount());
    const size_t from = mark();
    save(slot);
    EXPECT_EQ(game().countPrinted("ERROR Creating Screenshot file " + moduleFolderText() + "scrnshot\\0314_000.png", from), 1)
        << game().printedSince(from);
    EXPECT_EQ(game().countPrintedContaining("Screenshot saved", from), 0);
    EXPECT_FALSE(fileExists(moduleFile("scrnshot/0314_000.png.tmp")));
}

TEST_F(UploadTest, PictureThatCannotBeCreatedIsReported)
{
    command("gv_SsSave 1");
    // A file where the folder should be.
    const std::string folder = home() + "/gv/scrnshot";
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_TRUE(writeFile(folder, "not a folder"));
    ScreenshotSlot* slot = serverShot(20);
    runUpload(slot);
    const size_t from = mark();
    save(slot);
    EXPECT_EQ(game().countPrinted("ERROR Creating Screenshot file " + moduleFolderText() + "scrnshot\\0314_000.png", from), 1)
        << game().printedSince(from);
    EXPECT_EQ(game().countPrintedContaining("Screenshot saved", from), 0);
    // The log line is still written.
    EXPECT_NE(logText().find("gv000045.png"), std::string::npos);
}

} // namespace

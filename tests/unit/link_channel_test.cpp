// link_channel_test.cpp -- framing, the packet checks, payload dispatch, the
// hello and the announcement, with the test as the server
//
// Frames and payloads come from the reference peer's codec, which shares the
// constants with the module but not its code, so a round trip here checks
// the module against an independent reading of the protocol.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link/modules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

using gvpeer::Bytes;

namespace {

Bytes payloadOf(const std::string& text, bool withZero = true)
{
    return gvpeer::bytesOf(text, withZero);
}

// --- sending ---------------------------------------------------------------------------

using LinkSendTest = LinkTest;

TEST_F(LinkSendTest, WithoutAKeyAPayloadLeavesPlainWithTheTag)
{
    const Bytes payload = {'Z', 'a', 0, 'b', 0xFF};
    size_t m = packetMark();
    int sentBefore = g_link.sentInPass;
    cl_sendServerPacket(gi(), 5, payload.data());

    ASSERT_EQ(game().packets.size(), m + 1);
    EXPECT_EQ(game().packets[m].size(), 13u);
    gvpeer::Frame f = gvpeer::readFrame(game().packets[m], "");
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_FALSE(f.scrambled);
    EXPECT_EQ(f.tag, tag());
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(g_link.sentInPass, sentBefore + 1);
}

TEST_F(LinkSendTest, WithAKeyPayloadsLeaveScrambledExceptTheJoin)
{
    handshake();
    size_t m = packetMark();
    // Bytes above 127 count as negative in the checksum.
    const Bytes other = payloadOf("Xsome payload \xE9\x80\xFF");
    const Bytes join = payloadOf("Jjoin stays plain");
    cl_sendServerPacket(gi(), static_cast<int>(other.size()), other.data());
    cl_sendServerPacket(gi(), static_cast<int>(join.size()), join.data());

    std::vector<gvpeer::Frame> frames = framesSince(m);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(frames[0].valid) << frames[0].error;
    EXPECT_TRUE(frames[0].scrambled);
    EXPECT_EQ(frames[0].payload, other);
    EXPECT_EQ(game().packets[m].size(), other.size() + 10);
    // Scrambled bytes must differ from the plain ones, or nothing was keyed.
    EXPECT_NE(Bytes(game().packets[m].begin() + 10, game().packets[m].end()), other);
    ASSERT_TRUE(frames[1].valid) << frames[1].error;
    EXPECT_FALSE(frames[1].scrambled);
    EXPECT_EQ(frames[1].tag, tag());
    EXPECT_EQ(frames[1].payload, join);
}

TEST_F(LinkSendTest, APayloadAbove1100BytesIsCut)
{
    Bytes big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('A' + i % 26);
    for (int scrambled = 0; scrambled < 2; ++scrambled) {
        SCOPED_TRACE(scrambled ? "scrambled" : "plain");
        if (scrambled) handshake();
        size_t m = packetMark();
        cl_sendServerPacket(gi(), static_cast<int>(big.size()), big.data());
        Bytes got = onePayloadSince(m);
        EXPECT_EQ(got, Bytes(big.begin(), big.begin() + 1100));
    }
}

// --- receiving ------------------------------------------------------------------------

using LinkReceiveTest = LinkTest;

TEST_F(LinkReceiveTest, PlainAndScrambledServerPacketsReachTheDispatch)
{
    size_t p = mark();
    EXPECT_EQ(sendPlain(gvpeer::messagePayload("plain hello")), 1);
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingScrambledSeen), -1);
    handshake();
    uint32_t before = g_link.payloadCount;
    EXPECT_EQ(sendScrambled(gvpeer::messagePayload("scrambled hello \xE9")), 1);
    EXPECT_EQ(g_link.payloadCount, before + 1);
    EXPECT_EQ(game().countPrinted("plain hello", p), 1) << game().printedSince(p);
    EXPECT_EQ(game().countPrinted("scrambled hello \xE9", p), 1) << game().printedSince(p);
    // The server may still send plain packets once the key is set.
    EXPECT_EQ(sendPlain(gvpeer::messagePayload("plain again")), 1);
    EXPECT_EQ(game().countPrinted("plain again", p), 1);
    // A scrambled packet that passed its checksum registers its finding.
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingScrambledSeen), 0);
}

struct DeclinedCase {
    const char* name;
    int scrambledBodyLength; // -1: keep the frame's own length field
    bool breakChecksum;
    int cutBody;             // bytes removed from the end
    int extraBytes;          // bytes added behind the body
};

class LinkDeclineTest : public LinkTest, public ::testing::WithParamInterface<DeclinedCase> {};

// A declined scrambled packet is left as it came, so the queue can offer it
// again unchanged.
TEST_P(LinkDeclineTest, BadScrambledPacketsAreDeclinedAndLeftUntouched)
{
    handshake();
    const DeclinedCase& c = GetParam();
    Bytes frame = gvpeer::scrambledFrame(peerKey_, gvpeer::messagePayload("hello, body"));
    if (c.scrambledBodyLength >= 0) gvpeer::setLengthField(&frame, static_cast<uint16_t>(c.scrambledBodyLength));
    if (c.breakChecksum) gvpeer::breakChecksum(&frame);
    frame.resize(frame.size() - static_cast<size_t>(c.cutBody));
    frame.insert(frame.end(), static_cast<size_t>(c.extraBytes), 'e');

    Bytes data = frame;
    size_t p = mark();
    uint32_t before = g_link.payloadCount;
    EXPECT_EQ(cl_receivePacket(gi(), static_cast<int>(data.size()), data.data()), 0);
    EXPECT_EQ(data, frame);
    EXPECT_EQ(g_link.payloadCount, before);
    EXPECT_EQ(game().countPrinted("hello, body", p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkDeclineTest,
    ::testing::Values(DeclinedCase{"LengthFieldTooSmall", 10, false, 0, 0},
                      DeclinedCase{"LengthFieldTooLarge", 200, false, 0, 0},
                      DeclinedCase{"BytesBehindAVerifiedBody", -1, false, 0, 4},
                      DeclinedCase{"WrongChecksum", -1, true, 0, 0},
                      DeclinedCase{"BodyCutShort", -1, false, 3, 0},
                      DeclinedCase{"BodyOfFiveBytes", -1, false, 13 + 1, 0}),
    [](const ::testing::TestParamInfo<DeclinedCase>& info) { return info.param.name; });

TEST_F(LinkReceiveTest, AScrambledPacketDeclinedBeforeTheKeyPassesOnceTheKeyIsSet)
{
    const std::string key = gvpeer::deriveKey(11, 22, 33, 44);
    const Bytes frame = gvpeer::scrambledFrame(key, gvpeer::messagePayload("early"));
    EXPECT_EQ(deliver(frame), 0);
    handshake(11, 22, 33, 44);
    size_t p = mark();
    EXPECT_EQ(deliver(frame), 1);
    EXPECT_EQ(game().countPrinted("early", p), 1);
}

TEST_F(LinkReceiveTest, WhileSwitchedOffEveryPacketIsDeclined)
{
    g_module.enabled = 0;
    size_t p = mark();
    size_t m = packetMark();
    EXPECT_EQ(sendPlain(gvpeer::messagePayload("ignored")), 0);
    EXPECT_EQ(deliver(gvpeer::plainFrame(tag() + 1, gvpeer::messagePayload("x"))), 0);
    EXPECT_EQ(deliver(Bytes{'G', 'V', '_', 'M'}), 0);
    EXPECT_EQ(game().printed.size(), p);
    EXPECT_EQ(game().packets.size(), m) << "no join while switched off";
}

TEST_F(LinkReceiveTest, AForeignTagIsAnsweredWithAPlainJoinAndDeclined)
{
    handshake(); // the join leaves plain even with the key set
    cl_copyText(g_identity.player, "0123456789abcdef0123456789abcdef", IDENTITY_SIZE);
    size_t m = packetMark();
    EXPECT_EQ(deliver(gvpeer::plainFrame(tag() ^ 0x01010101u, gvpeer::messagePayload("not ours"))), 0);

    std::vector<gvpeer::Frame> frames = framesSince(m);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].valid) << frames[0].error;
    EXPECT_FALSE(frames[0].scrambled);
    gvpeer::Join join;
    ASSERT_TRUE(gvpeer::readJoin(frames[0].payload, &join));
    EXPECT_EQ(join.tag, tag());
    EXPECT_EQ(join.identity, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(frames[0].payload.size(), join.identity.size() + 6);
}

TEST_F(LinkReceiveTest, AMissingTagIsMadeBeforeThePlainCheck)
{
    g_link.clientTag = 0;
    size_t m = packetMark();
    EXPECT_EQ(deliver(gvpeer::plainFrame(0, gvpeer::messagePayload("tag zero"))), 0);
    EXPECT_NE(tag(), 0u);
    gvpeer::Join join;
    ASSERT_TRUE(gvpeer::readJoin(onePayloadSince(m), &join));
    EXPECT_EQ(join.tag, tag());
}

// The game's packet events go through the queue: a foreign packet with two
// retries is offered three times and, with a second between the offers,
// answers each time with a join.
TEST_F(LinkReceiveTest, AForeignPacketWithRetriesJoinsOncePerOffer)
{
    Bytes frame = gvpeer::plainFrame(tag() + 7, gvpeer::messagePayload("foreign"));
    ASSERT_EQ(cb(gi(), GV_EVENT_PACKET, static_cast<int>(frame.size()), frame.data(), 2), 0);
    size_t m = packetMark();
    for (int pass = 0; pass < 8; ++pass) {
        host_advanceTick(1000);
        ca(gi(), 0);
    }
    EXPECT_EQ(game().packets.size(), m + 3);
    EXPECT_EQ(g_state.frame.queue.count, 0);

    Bytes ours = gvpeer::plainFrame(tag(), gvpeer::messagePayload("through the queue"));
    size_t p = mark();
    ASSERT_EQ(cb(gi(), GV_EVENT_PACKET, static_cast<int>(ours.size()), ours.data(), 0), 0);
    for (int pass = 0; pass < 2; ++pass) {
        host_advanceTick(100);
        ca(gi(), 0);
    }
    EXPECT_EQ(game().countPrinted("through the queue", p), 1) << game().printedSince(p);
}

// Every frame counts towards the drain's limit: the handler that raises the
// sent counter above four ends the drain.
TEST_F(LinkReceiveTest, ADrainStopsAfterTheFifthFrameSent)
{
    Bytes frame = gvpeer::plainFrame(tag(), gvpeer::requestPayload('A', "name"));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(cb(gi(), GV_EVENT_PACKET, static_cast<int>(frame.size()), frame.data(), 0), 0);
    size_t m = packetMark();
    host_advanceTick(100);
    ca(gi(), 0);
    EXPECT_EQ(game().packets.size(), m + 5);
    EXPECT_EQ(g_state.frame.queue.count, 3);
}

struct ShortCase {
    const char* name;
    Bytes frame;
    int handled;
    bool joins;
};

class LinkShortPacketTest : public LinkTest, public ::testing::WithParamInterface<ShortCase> {};

// Every packet is read within its own length (the buffer here has no byte
// more), whatever its length says.
TEST_P(LinkShortPacketTest, TruncatedPacketsAreReadWithinTheirLength)
{
    const ShortCase& c = GetParam();
    size_t m = packetMark();
    size_t p = mark();
    EXPECT_EQ(deliver(c.frame), c.handled);
    EXPECT_EQ(game().packets.size(), m + (c.joins ? 1 : 0));
    if (!c.joins) EXPECT_EQ(game().printed.size(), p) << game().printedSince(p);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkShortPacketTest,
    ::testing::Values(ShortCase{"Empty", {}, 1, false}, ShortCase{"OneByte", {'G'}, 1, false},
                      ShortCase{"ThreeBytes", {'G', 'V', '_'}, 1, false},
                      ShortCase{"PlainHeaderOnly", {'G', 'V', '_', 'P'}, 0, true},
                      ShortCase{"PlainWithPartOfATag", {'G', 'V', '_', 'P', 1}, 0, true},
                      ShortCase{"ScrambledHeaderOnly", {'G', 'V', '_', 'E'}, 0, false},
                      ShortCase{"ScrambledFiveBodyBytes", {'G', 'V', '_', 'E', 0, 0, 0, 0, 0}, 0, false},
                      ShortCase{"UnknownKind", {'G', 'V', '_', 'Z', 1, 2, 3}, 1, false},
                      ShortCase{"MasterList", {'G', 'V', '_', '1', 'x'}, 1, false},
                      ShortCase{"MasterFileBlock", {'G', 'V', '_', 'C', 'x'}, 1, false}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return info.param.name; });

TEST_F(LinkReceiveTest, HeaderKindMPrintsTheMasterNoticeAtMostOnceASecond)
{
    size_t p = mark();
    EXPECT_EQ(deliver(Bytes{'x', 'y', 'z', 'M', 'a', 'b'}), 1);
    EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{"MASTER PACKET HERE"});
    // A flood within the second is taken and shown no more.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(deliver(Bytes{'G', 'V', '_', 'M'}), 1);
    host_advanceTick(999);
    EXPECT_EQ(deliver(Bytes{'G', 'V', '_', 'M'}), 1);
    EXPECT_EQ(game().countPrinted("MASTER PACKET HERE", p), 1);
    host_advanceTick(1);
    EXPECT_EQ(deliver(Bytes{'G', 'V', '_', 'M'}), 1);
    EXPECT_EQ(game().countPrinted("MASTER PACKET HERE", p), 2);
}

// Without a key a scrambled frame carries no secret: anyone who can put a
// packet before the module would speak as the server. Each payload kind the
// server could abuse that way is declined unread, and the module stays as it
// was: no text, no key of the sender's choosing, no file announced.
TEST_F(LinkReceiveTest, ScrambledFramesWithoutAKeyAreDeclinedUnread)
{
    gvpeer::Hello h;
    h.requiredAgent = g_link.agentVersion;
    h.keys[0] = 7;
    const std::vector<std::pair<const char*, Bytes>> payloads = {
        {"a console text", gvpeer::messagePayload("SPOOFED text")},
        {"a hello", gvpeer::helloPayload(h)},
        {"a file announcement", payloadOf("G100 0123456789abcdef0123456789abcdef spoofed.htm")},
    };
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "before any hello" : "after an update emptied the key");
        if (phase == 1) {
            handshake();
            g_link.packetKey[0] = 0; // as a hello with a new first key number leaves it
        }
        for (const auto& payload : payloads) {
            SCOPED_TRACE(payload.first);
            size_t p = mark();
            size_t m = packetMark();
            uint32_t before = g_link.payloadCount;
            const Bytes frame = gvpeer::scrambledFrame("", payload.second);
            EXPECT_EQ(deliver(frame), 0);
            EXPECT_EQ(g_link.payloadCount, before);
            EXPECT_EQ(g_link.packetKey[0], 0);
            EXPECT_EQ(game().printed.size(), p) << game().printedSince(p);
            EXPECT_EQ(game().packets.size(), m);
            EXPECT_EQ(g_modules.transfer.buffer, nullptr);
        }
    }
}

TEST_F(LinkReceiveTest, TheLargestPacketsAreReadWithinTheirBounds)
{
    // 65535 bytes of a plain packet: a message without its zero.
    Bytes text(65535 - 8 - 1, 'm');
    Bytes message = {'A'};
    message.insert(message.end(), text.begin(), text.end());
    size_t p = mark();
    Bytes plain = gvpeer::plainFrame(tag(), message);
    ASSERT_EQ(plain.size(), 65535u);
    EXPECT_EQ(deliver(plain), 1);
    ASSERT_EQ(game().printed.size(), p + 1);
    EXPECT_EQ(game().printed[p].text, std::string(4096, 'm')) << "a console line holds 4096 characters";

    // The longest scrambled body the length field can name.
    handshake();
    Bytes scrambledMessage = {'A'};
    scrambledMessage.insert(scrambledMessage.end(), 65535 - 1, 's');
    Bytes scrambled = gvpeer::scrambledFrame(peerKey_, scrambledMessage);
    p = mark();
    EXPECT_EQ(deliver(scrambled), 1);
    ASSERT_EQ(game().printed.size(), p + 1);
    EXPECT_EQ(game().printed[p].text, std::string(4096, 's'));
}

// --- payload kinds ---------------------------------------------------------------------

using LinkPayloadTest = LinkTest;

TEST_F(LinkPayloadTest, AMessageIsPrintedVerbatimAndNeverAsAFormat)
{
    const char* const texts[] = {"100%s done %d %n %x %%", "%s%s%s%s%s%s%s%s%s%s", "^1red ^7text"};
    for (const char* t : texts) {
        size_t p = mark();
        ASSERT_EQ(sendPlain(gvpeer::messagePayload(t)), 1);
        EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{t});
    }
    // A message that lacks its zero ends with the packet.
    size_t p = mark();
    ASSERT_EQ(sendPlain(payloadOf("Ano zero at the end", false)), 1);
    EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{"no zero at the end"});
}

TEST_F(LinkPayloadTest, PatternEntriesFillTheirRecords)
{
    const std::string longEntry(80, 'p');
    ASSERT_EQ(sendPlain(gvpeer::patternPayload({"cheat.exe", "", "aim|bot.dll", longEntry})), 1);
    // An entry list that runs to the end of the packet without its zero.
    ASSERT_EQ(sendPlain(payloadOf("Slast.exe", false)), 1);

    const RecordArray& patterns = g_checks.patterns;
    const std::vector<std::string> expected = {"cheat.exe", "aim", "bot.dll", std::string(63, 'p'), "last.exe"};
    ASSERT_EQ(patterns.count, static_cast<int>(expected.size()));
    ASSERT_EQ(patterns.recordSize, gv_shared::kPatternRecordSize);
    for (size_t i = 0; i < expected.size(); ++i) {
        const char* record = static_cast<const char*>(ra_record(&patterns, static_cast<int>(i)));
        EXPECT_EQ(std::string(record), expected[i]);
        // The rest of the record is zero.
        for (size_t j = expected[i].size(); j < 64; ++j) ASSERT_EQ(record[j], 0) << "entry " << i;
    }
}

TEST_F(LinkPayloadTest, ARestartWithoutPngIsReported)
{
    size_t p = mark();
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('A', -1)), 1);
    ASSERT_EQ(sendPlain(gvpeer::restartPayload('C', 12)), 1);
    EXPECT_EQ(game().printed.size(), p);
    ASSERT_EQ(sendPlain(gvpeer::restartPayloadText("pngA-")), 1);
    ASSERT_EQ(sendPlain(gvpeer::restartPayloadText("JPG%sA-")), 1);
    EXPECT_EQ(game().printedTexts(p),
              (std::vector<std::string>{"Invalid Restart Packet: pngA-", "Invalid Restart Packet: JPG%sA-"}));
}

TEST(LinkRestartParse, ReadsLetterAndPiece)
{
    struct Case {
        const char* text;
        int ok;
        int letter;
        int piece;
    } cases[] = {
        {"PNGA-", 1, 'A', 0}, {"PNGB17", 1, 'B', 17}, {"PNGZ-5", 1, 'Z', 0},
        {"PNG", 1, 0, 0},     {"PNGx", 1, 'x', 0},    {"PN", 0, 0, 0}, {"", 0, 0, 0}, {"png", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RestartRequest r = {-1, -1};
        ASSERT_EQ(cl_parseRestart(c.text, &r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.letter, c.letter);
        EXPECT_EQ(r.piece, c.piece);
    }
}

TEST_F(LinkPayloadTest, KindsWithoutAHandlerAreCountedAndOtherwiseIgnored)
{
    const char kinds[] = {'X', 'a', 'Z', 0};
    for (const char* k = kinds; *k; ++k) {
        SCOPED_TRACE(*k);
        size_t p = mark();
        size_t m = packetMark();
        uint32_t before = g_link.payloadCount;
        ASSERT_EQ(sendPlain(payloadOf(std::string(1, *k) + "1 2 3")), 1);
        EXPECT_EQ(g_link.payloadCount, before + 1);
        EXPECT_EQ(game().printed.size(), p);
        EXPECT_EQ(game().packets.size(), m);
    }
    // A packet whose tag is all it carries is an empty payload.
    uint32_t before = g_link.payloadCount;
    EXPECT_EQ(sendPlain(Bytes{}), 1);
    EXPECT_EQ(g_link.payloadCount, before + 1);
}

// --- the hello -------------------------------------------------------------------------

class LinkHelloTest : public LinkTest {
protected:
    gvpeer::Hello hello(int32_t requiredClient, int32_t requiredAgent, int32_t key1 = 1)
    {
        gvpeer::Hello h;
        h.first = 'x';
        h.serverVersion = 2345; // shows as 2.345 in the server-version notice
        h.requiredClient = requiredClient;
        h.requiredAgent = requiredAgent;
        h.keys[0] = key1;
        h.keys[1] = 2;
        h.keys[2] = 3;
        h.keys[3] = 4;
        h.guid = "guid-of-this-server";
        return h;
    }
    int serverNotices(size_t from) { return game().countPrintedContaining("2.345", from); }
};

TEST_F(LinkHelloTest, VersionsInOrderDeriveTheKeyAndAcknowledge)
{
    g_link.agentVersion = 5;
    g_module.connected = 0;
    size_t m = packetMark();
    size_t p = mark();
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 5))), 1);

    EXPECT_EQ(g_module.connected, 1);
    const int32_t keys[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(gi()->keyNumbers, keys, sizeof keys), 0);
    peerKey_ = gvpeer::deriveKey(1, 2, 3, 4);
    EXPECT_EQ(std::string(g_link.packetKey), peerKey_);
    EXPECT_EQ(std::string(g_link.serverGuid), "guid-of-this-server");
    EXPECT_EQ(game().countPrinted("GV Server assigned guid = guid-of-this-server", p), 1);

    // The acknowledgement is the first payload under the new key.
    std::vector<gvpeer::Frame> frames = framesSince(m);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].valid) << frames[0].error;
    EXPECT_TRUE(frames[0].scrambled);
    gvpeer::HelloAck ack;
    ASSERT_TRUE(gvpeer::readHelloAck(frames[0].payload, &ack));
    EXPECT_EQ(ack.platform, 'w');
    EXPECT_EQ(g_link.hello.firstChar, 'x');
    EXPECT_EQ(g_link.hello.serverVersion, 2345);
}

TEST_F(LinkHelloTest, TheGuidLineShowsOncePerServer)
{
    size_t p = mark();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0))), 1);
    EXPECT_EQ(game().countPrintedContaining("GV Server assigned guid = ", p), 1);
    cl_resetServerLink(&g_link);
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0))), 1);
    EXPECT_EQ(game().countPrintedContaining("GV Server assigned guid = ", p), 2);
}

TEST_F(LinkHelloTest, TheGuidIsCutTo32CharactersAndAMissingOneReadsAsAQuestionMark)
{
    gvpeer::Hello h = hello(1016, 0);
    h.guid = std::string(40, 'g');
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
    EXPECT_EQ(std::string(g_link.serverGuid), std::string(32, 'g'));
    h.guid.clear();
    size_t p = mark();
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
    EXPECT_EQ(std::string(g_link.serverGuid), "?");
    EXPECT_EQ(game().countPrintedContaining("GV Server assigned guid", p), 0);
}

struct OldVersionCase {
    const char* name;
    int32_t requiredClient;
    int32_t requiredAgent;
    const char* announced; // null: no announcement
    bool keyed;
};

class LinkOldVersionTest : public LinkHelloTest, public ::testing::WithParamInterface<OldVersionCase> {};

TEST_P(LinkOldVersionTest, OldServersAreAnnouncedAndLeaveTheChannelPlain)
{
    const OldVersionCase& c = GetParam();
    g_link.agentVersion = 5;
    cl_copyText(gi()->msgPrefix, "^5Gardovar Client", sizeof gi()->msgPrefix);
    std::vector<std::string> prefixes;
    game().onPrint = [&](const std::string&) { prefixes.push_back(gi()->msgPrefix); };
    size_t p = mark();
    size_t x = game().extCalls.size();
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(c.requiredClient, c.requiredAgent))), 1);
    game().onPrint = nullptr;

    const std::string prefix = "^7Gardovar Reports GV Server Running Old Version ";
    EXPECT_EQ(game().countPrintedContaining(prefix, p), c.announced ? 1 : 0) << game().printedSince(p);
    if (c.announced) EXPECT_EQ(game().countPrinted(prefix + c.announced, p), 1) << game().printedSince(p);
    EXPECT_EQ(std::string(gi()->msgPrefix), "^5Gardovar Client") << "the prefix is put back";
    if (c.announced) {
        // The announcement shows under a prefix of its own.
        for (size_t i = p; i < game().printed.size(); ++i)
            if (game().printed[i].text == prefix + c.announced) EXPECT_NE(prefixes[i - p], "^5Gardovar Client");
        ASSERT_EQ(game().extCalls.size(), x + 1);
        EXPECT_NE(game().extCalls[x].text.find(prefix + c.announced), std::string::npos);
    }
    EXPECT_EQ(g_link.packetKey[0] != 0, c.keyed);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkOldVersionTest,
    ::testing::Values(OldVersionCase{"OldClient", 1015, 5, "C1.015 ", false},
                      OldVersionCase{"OldClientAndAgent", 1015, 3, "C1.015 A3", false},
                      OldVersionCase{"OldAgent", 1016, 3, "A3", false},
                      OldVersionCase{"InOrder", 1016, 5, nullptr, true},
                      OldVersionCase{"NewerClient", 1017, 5, nullptr, false},
                      OldVersionCase{"NothingRequired", 0, 0, nullptr, false}),
    [](const ::testing::TestParamInfo<OldVersionCase>& info) { return info.param.name; });

TEST_F(LinkHelloTest, NewKeyNumbersEmptyTheKeyAndNoticeAtMostOnceIn120Seconds)
{
    size_t p = mark();
    // In order: derives a key. A later hello with another first key number
    // but old versions empties it and derives none.
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0, 7))), 1);
    EXPECT_NE(g_link.packetKey[0], 0);
    EXPECT_EQ(serverNotices(p), 1);

    host_advanceTick(60000);
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1015, 0, 8))), 1);
    EXPECT_EQ(g_link.packetKey[0], 0);
    EXPECT_EQ(serverNotices(p), 1) << "within 120 s of the last notice";

    host_advanceTick(60000); // 120 s exactly: still too soon
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1015, 0, 9))), 1);
    EXPECT_EQ(serverNotices(p), 1);

    host_advanceTick(1);
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1015, 0, 10))), 1);
    EXPECT_EQ(serverNotices(p), 2);

    // The update that the last hello started forgot its key number, so the
    // same number counts as new once more.
    host_advanceTick(200000);
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0, 10))), 1);
    EXPECT_NE(g_link.packetKey[0], 0);
    EXPECT_EQ(serverNotices(p), 3);

    // The same key number again after a hello in order: no notice, and the
    // key derived stays.
    host_advanceTick(200000);
    const std::string key = g_link.packetKey;
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0, 10))), 1);
    EXPECT_EQ(std::string(g_link.packetKey), key);
    EXPECT_EQ(serverNotices(p), 3);

    // A new server may be told at once.
    cl_resetServerLink(&g_link);
    ASSERT_EQ(sendPlain(gvpeer::helloPayload(hello(1016, 0, 11))), 1);
    EXPECT_EQ(serverNotices(p), 4);
}

TEST_F(LinkHelloTest, AHelloWithMissingTokensReadsThemAsZero)
{
    g_module.connected = 0;
    ASSERT_EQ(sendPlain(payloadOf("Cq 1016")), 1);
    EXPECT_EQ(g_module.connected, 1);
    EXPECT_EQ(g_link.hello.requiredClient, 0);
    const int32_t zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(memcmp(gi()->keyNumbers, zeros, sizeof zeros), 0);
    EXPECT_EQ(std::string(g_link.serverGuid), "?");
    // An empty hello, and one that lacks its zero at the end of the packet.
    EXPECT_EQ(sendPlain(payloadOf("C")), 1);
    EXPECT_EQ(sendPlain(payloadOf("Cx 1016 1016 0 5 6 7 8 abc", false)), 1);
    EXPECT_EQ(std::string(g_link.serverGuid), "abc");
}

// --- the console word -----------------------------------------------------------------

using LinkPacketWordTest = LinkTest;

TEST_F(LinkPacketWordTest, GvPktSendsTheBytesAfterTheWord)
{
    size_t m = packetMark();
    command("GV_PKT Bxyz");
    EXPECT_EQ(onePayloadSince(m), payloadOf(" Bxyz", false));

    // Through the queue, zeros and all: the payload is the line's length less six.
    const char raw[] = {'G', 'V', '_', 'P', 'K', 'T', 0, 'V', 's', 0};
    m = packetMark();
    ASSERT_EQ(cb(gi(), GV_EVENT_CONSOLE, sizeof raw, const_cast<char*>(raw), 0), 0);
    host_advanceTick(100);
    ca(gi(), 0);
    EXPECT_EQ(onePayloadSince(m), (Bytes{0, 'V', 's', 0}));
}

TEST_F(LinkPacketWordTest, ALineShorterThanTheWordSendsNothing)
{
    size_t m = packetMark();
    char line[] = "GV_PKT";
    cl_processCommand(gi(), 3, line, 0);
    char negative[] = "GV_PKT";
    cl_processCommand(gi(), -1, negative, 0);
    EXPECT_EQ(game().packets.size(), m);
}

} // namespace

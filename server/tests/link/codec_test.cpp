// codec_test.cpp -- the link's frames: every message type through encode and
// the frame reader, the wire layout pinned by one frame written out byte by
// byte, and a table of malformed frames each refused with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_codec.hpp"

using namespace gvlink;

namespace {

// Fills a nonce with consecutive values from start, wrapping past 255. No two neighbouring bytes
// match, so a shifted or reordered copy cannot compare equal.
Nonce pattern(uint8_t start)
{
    Nonce n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(start + i);
    return n;
}

// Gives n bytes counting up from fill modulo 256, with the first forced to zero. bytesOf(4, 9) is
// 0, 10, 11, 12.
Bytes bytesOf(size_t n, uint8_t fill)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(fill + i);
    // The guard matters for n == 0, where the vector has no element to write; ToPlayer in
    // everyMessage() uses that empty blob.
    if (n) b[0] = 0; // blobs may hold zeros
    return b;
}

// One of every type, fields set to values that differ in every byte and
// with texts and blobs at their caps where that matters.
std::vector<Message> everyMessage()
{
    return {
        Auth{std::string(GVL_MAX_ID, 'i'), 0x0102030405060708ull, pattern(1), pattern(100)},
        ServerHello{1, "Test server", "teeworlds", std::string(GVL_MAX_NAME, 'm')},
        PlayerJoin{0x1122334455667788ull, GVL_MAX_SLOTS - 1, "n\xc3\xa4me", "127.0.0.1:8303", std::string(GVL_MAX_PLAYER_ID, 'p')},
        PlayerLeave{3, 7},
        PlayerRename{4, 0, ""},
        ModuleData{5, 12, bytesOf(GVL_MAX_MODULE_DATA, 9)},
        MapChange{6, "dm1"},
        RconResult{7, 0xDEADBEEFu, true, std::string(GVL_MAX_RCON_ANSWER, 'a')},
        Challenge{GVL_PROTOCOL_VERSION, pattern(50)},
        AuthOk{pattern(77), 0xFFFFFFFFFFFFFFFFull},
        Ack{42},
        ToPlayer{9, bytesOf(0, 0)},
        Kick{10, "cheating"},
        Ban{"127.0.0.1", 60, std::string(GVL_MAX_TEXT, 'r')},
        Say{GVL_ALL_SLOTS, "hello all"},
        Rcon{0x01020304u, "status"},
        Close{"shutting down"},
        Unban{std::string(GVL_MAX_ADDRESS, '9')},
    };
}

// Feeds the stream to one reader in pieces of chunk bytes and collects the messages in arrival
// order. The reader must outlive the loop, because a frame may begin in one piece and end in a
// later one. chunk must not be zero or the loop would never advance. A CodecError thrown by the
// reader passes through to the caller.
std::vector<Message> readAll(const Bytes& stream, size_t chunk, int accept = GVL_FROM_EITHER)
{
    FrameReader reader(accept);
    std::vector<Message> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        // The last piece may be shorter: 12 bytes in chunks of 5 go in as 5, 5 and 2.
        size_t n = std::min(chunk, stream.size() - at);
        reader.feed(std::span<const uint8_t>(stream.data() + at, n), [&](const Message& m) { out.push_back(m); });
    }
    return out;
}

} // namespace

TEST(LinkCodec, EveryTypeSurvivesTheRoundTripWholeAndInPieces)
{
    auto messages = everyMessage();
    // The list holds one message of each of its types, so equal counts mean no alternative of the
    // variant was left out. A type added to Message fails here until everyMessage() has an example
    // of it.
    ASSERT_EQ(messages.size(), std::variant_size_v<Message>);
    Bytes stream;
    for (const Message& m : messages) {
        Bytes frame = encode(m);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // All frames in one read, a byte at a time, and in pieces that cut
    // headers and fields at odd places.
    for (size_t chunk : {stream.size(), size_t{1}, size_t{5}, size_t{4099}}) {
        // Names the chunk size in a failure, since the same expectation runs for each size.
        SCOPED_TRACE(chunk);
        EXPECT_EQ(readAll(stream, chunk), messages);
    }
}

TEST(LinkCodec, WireLayoutIsBigEndianWithCountedTexts)
{
    // The slot 0x0304 and the sequence number have different bytes throughout, so a swapped byte
    // order would show. The length counts what follows its own four bytes: 2 for the type, 8 for
    // seq, 2 for the slot, then 4, 3 and 2 for the texts, which makes 21.
    Bytes frame = encode(PlayerJoin{0x0102030405060708ull, 0x0304, "ab", "c", ""});
    const Bytes expected = {
        0, 0, 0, 21,             // length: type and body
        0x00, 0x03,              // PLAYER_JOIN
        1, 2, 3, 4, 5, 6, 7, 8,  // seq
        0x03, 0x04,              // slot
        0, 2, 'a', 'b',          // name
        0, 1, 'c',               // address
        0, 0,                    // player id
    };
    EXPECT_EQ(frame, expected);
}

TEST(LinkCodec, EachSideReadsOnlyTheOtherSidesTypes)
{
    Bytes fromGame = encode(ServerHello{1, "s", "g", "m"});
    Bytes fromGvserver = encode(Ack{1});
    EXPECT_EQ(readAll(fromGame, fromGame.size(), GVL_FROM_GAME_SERVER).size(), 1u);
    EXPECT_EQ(readAll(fromGvserver, fromGvserver.size(), GVL_FROM_GVSERVER).size(), 1u);
    // Each frame is now paired with the side that must not accept it, the reverse of the two reads
    // above.
    for (auto [frame, accept] : {std::pair{fromGame, GVL_FROM_GVSERVER}, std::pair{fromGvserver, GVL_FROM_GAME_SERVER}}) {
        try {
            readAll(frame, frame.size(), accept);
            // Reached only when readAll returns normally. ADD_FAILURE records the failure without
            // throwing, so the catch below handles codec errors alone.
            ADD_FAILURE() << "a frame of the other side's type was read";
        } catch (const CodecError& e) {
            EXPECT_EQ(e.code(), GVL_CODEC_WRONG_SIDE);
        }
    }
}

namespace {

// One bad input and the positive GVL_CODEC_ code it must produce; the reader hands that code back
// negated.
struct Malformed {
    const char* what;
    Bytes frame;
    int error;
};

// Builds a frame by hand so that the encoder's own checks cannot get in the way. lengthDelta makes
// the length field disagree with the body: an 8-byte body with -1 announces 9 instead of 10, which
// leaves 7 bytes for an 8-byte number.
Bytes frameOf(uint16_t type, const Bytes& body, int lengthDelta = 0)
{
    uint32_t length = static_cast<uint32_t>(body.size() + 2 + lengthDelta);
    Bytes out = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The sequence number 1 as eight big-endian bytes, the start of the body in messages that carry
// one.
Bytes seq1() { return {0, 0, 0, 0, 0, 0, 0, 1}; }

// Puts the sequence number before tail. Types without one, such as KICK and CHALLENGE, are built
// below without this helper.
Bytes join(Bytes tail)
{
    Bytes body = seq1();
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

// A text or blob as it stands on the wire: a two-byte big-endian count, then n copies of fill.
// counted(3, 'a') is 0, 3, 'a', 'a', 'a'. n has to fit in 16 bits for the count to be true.
Bytes counted(size_t n, uint8_t fill)
{
    Bytes b = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), n, fill);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(LinkCodec, MalformedFramesAreRefusedWithTheirReason)
{
    // Each frame is valid up to the fault it names, so that an earlier check does not answer
    // first. The order of checks is pinned too: a count of 0xFFFF with no bytes after it must
    // report OVER_CAP and not TRUNCATED, and a length of 0xFFFFFFFF is refused from the four
    // length bytes alone.
    const std::vector<Malformed> cases = {
        {"length over the cap", {0, 0, 0x20, 0x01, 0, 1}, GVL_CODEC_FRAME_TOO_LONG},
        {"length of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF}, GVL_CODEC_FRAME_TOO_LONG},
        {"no room for a type", {0, 0, 0, 1, 0}, GVL_CODEC_FRAME_TOO_SHORT},
        {"unknown type", frameOf(0x0042, {}), GVL_CODEC_UNKNOWN_TYPE},
        {"unknown type of gvserver's range", frameOf(0x80FF, {}), GVL_CODEC_UNKNOWN_TYPE},
        {"ACK without its number", frameOf(GVL_ACK, {0, 0, 0}), GVL_CODEC_TRUNCATED},
        {"ACK with a byte left over", frameOf(GVL_ACK, {0, 0, 0, 0, 0, 0, 0, 1, 9}), GVL_CODEC_TRAILING},
        {"empty body of a leave", frameOf(GVL_PLAYER_LEAVE, {}), GVL_CODEC_TRUNCATED},
        {"text count past the body", frameOf(GVL_MAP_CHANGE, join({0, 5, 'a'})), GVL_CODEC_TRUNCATED},
        {"map name over its cap", frameOf(GVL_MAP_CHANGE, join(counted(GVL_MAX_NAME + 1, 'm'))), GVL_CODEC_OVER_CAP},
        {"cap checked before the bytes", frameOf(GVL_MAP_CHANGE, join({0xFF, 0xFF})), GVL_CODEC_OVER_CAP},
        {"module data over its cap",
         frameOf(GVL_MODULE_DATA, join(cat({{0, 1}, counted(GVL_MAX_MODULE_DATA + 1, 7)}))), GVL_CODEC_OVER_CAP},
        {"address over its cap",
         frameOf(GVL_PLAYER_JOIN, join(cat({{0, 1}, counted(1, 'n'), counted(GVL_MAX_ADDRESS + 1, '1'), counted(0, 0)}))),
         GVL_CODEC_OVER_CAP},
        {"rcon answer over its cap",
         frameOf(GVL_RCON_RESULT, join(cat({{0, 0, 0, 1, 1}, counted(GVL_MAX_RCON_ANSWER + 1, 'a')}))), GVL_CODEC_OVER_CAP},
        {"zero inside a name", frameOf(GVL_PLAYER_RENAME, join({0, 1, 0, 3, 'a', 0, 'b'})), GVL_CODEC_ZERO_IN_TEXT},
        {"slot out of range", frameOf(GVL_PLAYER_LEAVE, join({0x04, 0x00})), GVL_CODEC_BAD_SLOT},
        {"all slots outside SAY", frameOf(GVL_KICK, cat({{0xFF, 0xFF}, counted(0, 0)})), GVL_CODEC_BAD_SLOT},
        {"rcon ok neither 0 nor 1", frameOf(GVL_RCON_RESULT, join(cat({{0, 0, 0, 1, 2}, counted(0, 0)}))), GVL_CODEC_BAD_FLAG},
        {"challenge with a short nonce", frameOf(GVL_CHALLENGE, cat({{0, 0, 0, 1}, Bytes(31, 1)})), GVL_CODEC_TRUNCATED},
        {"length field shorter than the fields", frameOf(GVL_ACK, seq1(), -1), GVL_CODEC_TRUNCATED},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader for each case, because a refusal lasts for the life of the reader. The C
        // interface is used directly so that the returned code can be checked again on a second
        // push.
        GvlFrameReader reader;
        gvl_reader_init(&reader, GVL_FROM_EITHER);
        const uint8_t* p = c.frame.data();
        size_t left = c.frame.size();
        GvlMessage m;
        int r = gvl_reader_push(&reader, &p, &left, &m);
        EXPECT_EQ(r, -c.error) << gvl_codec_error_text(r);
        // The reader stays refused: the connection is to be closed.
        const uint8_t ack[] = {0, 0, 0, 10, 0x80, 0x03, 0, 0, 0, 0, 0, 0, 0, 1};
        // This second input is a well-formed ACK, so the repeated error can only come from the
        // state the reader kept.
        p = ack;
        left = sizeof ack;
        EXPECT_EQ(gvl_reader_push(&reader, &p, &left, &m), -c.error);
    }
}

// Encoding has to fail with the same codes the reader uses, so a bad message is stopped before it
// reaches the connection.
TEST(LinkCodec, EncodeRefusesWhatTheOtherSideWouldRefuse)
{
    struct Case {
        const char* what;
        Message m;
        int error;
    };
    // GVL_MAX_SLOTS is the first slot out of range, as slots count from zero. The reason text is
    // given an explicit length of 3, since a plain literal would end at its embedded zero.
    const std::vector<Case> cases = {
        {"name over its cap", PlayerRename{1, 1, std::string(GVL_MAX_NAME + 1, 'n')}, GVL_CODEC_OVER_CAP},
        {"zero inside a reason", Kick{1, std::string("a\0b", 3)}, GVL_CODEC_ZERO_IN_TEXT},
        {"slot out of range", ToPlayer{GVL_MAX_SLOTS, {}}, GVL_CODEC_BAD_SLOT},
        {"module data over its cap", ModuleData{1, 1, Bytes(GVL_MAX_MODULE_DATA + 1)}, GVL_CODEC_OVER_CAP},
        {"server id over its cap", Auth{std::string(GVL_MAX_ID + 1, 'i'), 1, {}, {}}, GVL_CODEC_OVER_CAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            encode(c.m);
            ADD_FAILURE() << "encoded";
        } catch (const CodecError& e) {
            EXPECT_EQ(e.code(), c.error);
        }
    }
    // A buffer too small for the frame is said so, not overrun.
    GvlMessage m{};
    m.type = GVL_ACK;
    // An ACK takes 14 bytes: 4 for the length, 2 for the type and 8 for the number. Ten bytes hold
    // the header but not the whole body. gvl_encode returns its error as a positive code, unlike
    // gvl_reader_push.
    uint8_t small[10];
    size_t written = 0;
    EXPECT_EQ(gvl_encode(&m, small, sizeof small, &written), GVL_CODEC_NO_ROOM);
}

// packet_channel.cpp -- framing, the hello and the dispatch of server payloads
//
// Everything between the module and its server side travels inside the
// game's connection. Until a hello with matching versions hands over the key
// numbers, frames carry the ClientTag in the clear; afterwards they carry a
// checksum and payload bytes combined with the packet key. Incoming packets
// are checked by their own header kind, whichever framing is in use.

#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/module_status.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/record_index.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/token_list.h"
#include "checks/checks.h"
#include "link/identity.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/slots.h"

using namespace gv_shared;

namespace {

// A console line holds 4096 characters; no payload text is worth more.
enum { PAYLOAD_TEXT_SIZE = 4096 + 1, ANNOUNCE_SIZE = 1024, NOTICE_INTERVAL_MS = 120000 };
// One join tells the server all it needs; a flood of packets for other tags
// (and their retries) must not become a flood of joins.
enum { JOIN_INTERVAL_MS = 1000 };
// At most one "MASTER PACKET HERE" a second.
enum { MASTER_TEST_INTERVAL_MS = 1000 };

uint32_t addToChecksum(uint32_t sum, uint8_t byte, uint32_t index)
{
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
    return sum + (c + kChecksumAddend) * kChecksumMultiplier + index;
}

int keyLength()
{
    return static_cast<int>(strnlen(g_link.packetKey, PACKET_KEY_SIZE - 1));
}

uint32_t readTag(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeTag(uint8_t* p, uint32_t tag)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(tag >> (8 * i));
}

// The join answers a packet meant for another client instance: it tells the
// server which tag and identity this one has. It always leaves plain, and at
// most once every JOIN_INTERVAL_MS.
void sendJoin(GameInterface* gi)
{
    const uint32_t now = plat_tickCount();
    if (g_link.joinSent && cl_tickDiff(now, g_link.lastJoinTick) < JOIN_INTERVAL_MS) return;
    g_link.joinSent = 1;
    g_link.lastJoinTick = now;
    uint8_t join[1 + 4 + IDENTITY_SIZE];
    const char* identity = g_identity.player;
    int identityLength = static_cast<int>(strnlen(identity, IDENTITY_SIZE - 1));
    join[0] = 'J';
    writeTag(join + 1, g_link.clientTag);
    memcpy(join + 5, identity, static_cast<size_t>(identityLength));
    join[5 + identityLength] = 0;
    cl_sendServerPacket(gi, identityLength + 6, join);
}

int plainPacket(GameInterface* gi, uint8_t* body, int bodyLength)
{
    if (g_link.clientTag == 0) cl_makeClientTag();
    if (bodyLength >= 4 && readTag(body) == g_link.clientTag) {
        ++g_link.packetsAccepted;
        cl_dispatchPayload(gi, bodyLength - 4, body + 4);
        return 1;
    }
    sendJoin(gi);
    return 0;
}

// The checksum is verified before anything is changed, so a declined packet
// goes back to the queue as it came and may pass once the key is set.
//
// Without a key a scrambled frame proves nothing: its checksum is one anyone
// can compute, and a frame that reaches the game from elsewhere (a datagram
// relayed from a master's address) must not speak as the game server. Until
// a hello sets the key, and again while an update has emptied it, the server
// sends plain frames with the tag; a scrambled one is declined unread.
int scrambledPacket(GameInterface* gi, uint8_t* body, int bodyLength)
{
    if (keyLength() == 0) return 0;
    if (bodyLength < 6) return 0;
    int n = body[4] * 256 + body[5];
    if (bodyLength != n + 6) return 0;
    const char* key = g_link.packetKey;
    int kl = keyLength();
    uint8_t* payload = body + 6;
    uint32_t sum = kChecksumStart;
    for (int i = 0; i < n; ++i) {
        uint8_t plain = static_cast<uint8_t>(payload[i] ^ static_cast<uint8_t>(key[i % kl]));
        sum = addToChecksum(sum, plain, static_cast<uint32_t>(i));
    }
    uint32_t sent = static_cast<uint32_t>(body[0]) << 24 | static_cast<uint32_t>(body[1]) << 16 |
                    static_cast<uint32_t>(body[2]) << 8 | body[3];
    if (sum != sent) return 0;
    for (int i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(payload[i] ^ static_cast<uint8_t>(key[i % kl]));
    ft_record(&g_checks.findings, kFindingScrambledSeen, 0);
    ++g_link.packetsAccepted;
    cl_dispatchPayload(gi, n, payload);
    return 1;
}

// --- payload kinds -------------------------------------------------------------

typedef void (*PayloadHandler)(GameInterface* gi, const uint8_t* rest, int restLength);

void showMessage(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    cl_print(gi, "%s", text);
}

void answerRequest(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    cl_answerRequest(gi, text);
}

void hello(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    cl_handleHello(gi, text);
}

void ruleSpec(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    cl_handleRuleSpec(gi, text);
}

void requestScreenshot(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    cl_requestScreenshot(gi, restLength, text);
}

// Only the shape is checked here; the slots that own the uploads rewind them.
void restartUpload(GameInterface* gi, const uint8_t* rest, int restLength)
{
    char text[PAYLOAD_TEXT_SIZE];
    cl_boundedText(text, sizeof text, rest, restLength);
    RestartRequest request;
    if (!cl_parseRestart(text, &request)) {
        cl_print(gi, "Invalid Restart Packet: %s", text);
        return;
    }
    cl_restartScreenshotUpload(request.letter, request.piece);
}

void agentCommand(GameInterface* gi, const uint8_t* rest, int restLength)
{
    cl_agentCommand(gi, restLength, rest);
}

// Every check compares pattern entries without regard to letter case, so
// entries that differ only in case are the same entry.
uint32_t patternHash(const char* entry)
{
    uint32_t h = 2166136261u;
    for (; *entry; ++entry) h = (h ^ cl_lowerAscii(static_cast<unsigned char>(*entry))) * 16777619u;
    return h & (PATTERN_INDEX_SLOTS - 1);
}
static_assert((PATTERN_INDEX_SLOTS & (PATTERN_INDEX_SLOTS - 1)) == 0, "the index masks its hash");
static_assert(PATTERN_MAX < PATTERN_INDEX_SLOTS && PATTERN_MAX < 32767, "the index holds every entry");

// Entry i as the checks read it; the agent module writes into the list as
// well, so a record need not end in a zero of its own.
int heldPattern(int i, char* out)
{
    const RecordArray& patterns = g_checks.patterns;
    const void* record = ra_record(&patterns, i);
    out[0] = 0;
    if (!record || patterns.recordSize < kPatternRecordSize) return 0;
    memcpy(out, record, kPatternRecordSize - 1);
    out[kPatternRecordSize - 1] = 0;
    return out[0] != 0;
}

// The slot where entry is indexed, or the free slot where it belongs. The
// index never holds more than PATTERN_MAX entries, so a free slot is there.
int patternMatches(int i, const void* key)
{
    char held[kPatternRecordSize];
    return heldPattern(i, held) && cl_equalsNoCase(held, static_cast<const char*>(key));
}

int16_t* patternSlot(const char* entry)
{
    return ri_slot(g_checks.patternIndex, PATTERN_INDEX_SLOTS, patternHash(entry), patternMatches, entry);
}

// The index follows the list only through addPatterns; a count it did not
// make (a change of server, entries of the agent module) is read afresh.
void indexPatterns()
{
    ChecksState& c = g_checks;
    if (c.patternIndexed == c.patterns.count) return;
    memset(c.patternIndex, 0, sizeof c.patternIndex);
    c.patternIndexed = c.patterns.count;
    const int n = c.patterns.count < PATTERN_MAX ? c.patterns.count : PATTERN_MAX;
    char entry[kPatternRecordSize];
    for (int i = 0; i < n; ++i) {
        if (!heldPattern(i, entry)) continue;
        int16_t* slot = patternSlot(entry);
        if (*slot == 0) *slot = static_cast<int16_t>(i + 1);
    }
}

// Entries beyond PATTERN_MAX and entries already held are left out quietly:
// a server gains nothing by sending them, and a notice per entry would let
// it flood the console.
void addPatterns(GameInterface* gi, const uint8_t* rest, int restLength)
{
    RecordArray& patterns = g_checks.patterns;
    indexPatterns();
    int i = 0;
    while (i < restLength && rest[i]) {
        int start = i;
        while (i < restLength && rest[i] && rest[i] != static_cast<uint8_t>(kPatternSeparator)) ++i;
        int n = i - start;
        if (n > 0) {
            char record[kPatternRecordSize];
            memset(record, 0, sizeof record);
            memcpy(record, rest + start, static_cast<size_t>(n < kPatternRecordSize - 1 ? n : kPatternRecordSize - 1));
            if (patterns.count >= PATTERN_MAX) return;
            int16_t* slot = patternSlot(record);
            if (*slot == 0) {
                if (!ra_append(&patterns, record)) return;
                *slot = static_cast<int16_t>(patterns.count);
                g_checks.patternIndexed = patterns.count;
            }
        }
        if (i < restLength && rest[i] == static_cast<uint8_t>(kPatternSeparator)) ++i;
    }
}

void announceUpdate(GameInterface* gi, const uint8_t* rest, int restLength)
{
    cl_announceUpdate(gi, restLength, rest);
}

void receivePiece(GameInterface* gi, const uint8_t* rest, int restLength)
{
    cl_receivePiece(gi, restLength, rest);
}

struct PayloadRow {
    char kind;
    PayloadHandler handler; // none: its subsystem takes it once it is built
};

const PayloadRow kPayloadKinds[] = {
    {'A', showMessage},
    {'B', answerRequest},
    {'C', hello},
    {'G', announceUpdate}, // announcement of a file sent in pieces
    {'H', receivePiece},   // one piece of that file
    {'I', requestScreenshot},
    {'K', ruleSpec},
    {'N', agentCommand},   // operation for the agent module
    {'O', restartUpload},
    {'S', addPatterns},
};

} // namespace

// --- helpers of the link ---------------------------------------------------------

char* cl_boundedText(char* dest, int capacity, const void* bytes, int length)
{
    if (!dest || capacity <= 0) return dest;
    const char* src = static_cast<const char*>(bytes);
    int n = 0;
    if (src)
        while (n < length && n < capacity - 1 && src[n]) {
            dest[n] = src[n];
            ++n;
        }
    dest[n] = 0;
    return dest;
}

void cl_sendText(GameInterface* gi, const char* text)
{
    cl_sendServerPacket(gi, static_cast<int>(strlen(text)) + 1, text);
}

// --- state -------------------------------------------------------------------------

void cl_initLink(LinkState* link)
{
    memset(link, 0, sizeof *link);
    cl_copyText(link->serverGuid, "?", SERVER_GUID_SIZE);
}

void cl_resetServerLink(LinkState* link)
{
    link->hello.guidPrinted = 0;
    link->hello.lastNoticeTick = 0;
}

void cl_makeClientTag()
{
    uint32_t tag = 0;
    while (tag == 0) {
        tag = static_cast<uint32_t>(plat_rand());
        tag |= static_cast<uint32_t>(plat_rand()) << 16;
    }
    g_link.clientTag = tag;
}

// --- sending and receiving ----------------------------------------------------------

void cl_sendServerPacket(GameInterface* gi, int length, const void* payload)
{
    if (!gi || !gi->sendPacket) return;
    if (length < 0 || !payload) length = 0;
    if (length > kMaxPayload) length = kMaxPayload;
    const uint8_t* in = static_cast<const uint8_t*>(payload);
    uint8_t frame[kFrameCapacity];
    memset(frame, 0, sizeof frame);
    memcpy(frame, "GV_P", 4);
    const char* key = g_link.packetKey;
    int kl = keyLength();
    int frameLength;
    if (kl && !(length > 0 && in[0] == 'J')) {
        frame[3] = 'E';
        uint32_t sum = kChecksumStart;
        for (int i = 0; i < length; ++i) {
            sum = addToChecksum(sum, in[i], static_cast<uint32_t>(i));
            frame[kScrambledHeader + i] = static_cast<uint8_t>(in[i] ^ static_cast<uint8_t>(key[i % kl]));
        }
        for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
        frame[8] = static_cast<uint8_t>(length >> 8);
        frame[9] = static_cast<uint8_t>(length);
        frameLength = length + kScrambledHeader;
    } else {
        writeTag(frame + 4, g_link.clientTag);
        if (length) memcpy(frame + kPlainHeader, in, static_cast<size_t>(length));
        frameLength = length + kPlainHeader;
    }
    gi->sendPacket(frameLength, frame);
    ++g_link.sentInPass;
    ++g_link.framesSent;
}

int cl_receivePacket(GameInterface* gi, int length, void* data)
{
    if (!g_module.enabled) return 0;
    ++g_link.packetsSeen;
    // A packet too short to name its kind means nothing; offering it again
    // would not change that.
    if (!data || length < 4) return 1;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    uint8_t* body = bytes + 4;
    int bodyLength = length - 4;
    switch (bytes[3]) {
    case 'P':
        return plainPacket(gi, body, bodyLength);
    case 'E':
        return scrambledPacket(gi, body, bodyLength);
    case '1':
        // Only an answer to a request of ours: a master list that nobody
        // asked for is dropped unread.
        if (cl_masterAnswersOpen(plat_tickCount())) cl_receiveMasterList(gi, bodyLength, body);
        return 1;
    case 'C': // file block from a master, under the same rule
        if (cl_masterAnswersOpen(plat_tickCount())) cl_receiveTransfer(gi, bodyLength, body);
        return 1;
    case 'M': {
        // A test packet needs no answer; a flood of them must not flood the
        // console and the log.
        const uint32_t now = plat_tickCount();
        if (g_link.masterTestPrinted && cl_tickDiff(now, g_link.lastMasterTestTick) < MASTER_TEST_INTERVAL_MS) return 1;
        g_link.masterTestPrinted = 1;
        g_link.lastMasterTestTick = now;
        cl_print(gi, "MASTER PACKET HERE");
        return 1;
    }
    default:
        return 1;
    }
}

int cl_dispatchPayload(GameInterface* gi, int length, const void* payload)
{
    ++g_link.payloadCount;
    if (!payload || length <= 0) return 1;
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    for (const PayloadRow& row : kPayloadKinds) {
        if (row.kind != static_cast<char>(p[0])) continue;
        if (row.handler) row.handler(gi, p + 1, length - 1);
        break;
    }
    return 1;
}

// --- the hello ----------------------------------------------------------------------

int cl_parseRestart(const char* text, RestartRequest* out)
{
    if (!text || !out || strncmp(text, "PNG", 3) != 0) return 0;
    out->letter = static_cast<unsigned char>(text[3]);
    out->piece = 0;
    if (text[3] && text[4] != '-') out->piece = cl_parseDecimal(text + 4);
    return 1;
}

void cl_handleHello(GameInterface* gi, const char* text)
{
    if (!gi) return;
    LinkState& link = g_link;
    HelloState& h = link.hello;
    uint32_t now = plat_tickCount();
    g_module.connected = 1;

    // Splitting without cutting leaves the text as it is.
    TokenList tl;
    tl_split(&tl, const_cast<char*>(text ? text : ""), 0);
    h.firstChar = text ? static_cast<int8_t>(text[0]) : 0;
    ++link.hellosSeen;
    h.serverVersion = cl_parseDecimal(tl_text(&tl, 1));
    h.requiredClient = cl_parseDecimal(tl_text(&tl, 2));
    h.requiredAgent = cl_parseDecimal(tl_text(&tl, 3));
    for (int i = 0; i < 4; ++i) gi->keyNumbers[i] = cl_parseDecimal(tl_text(&tl, 4 + i));

    tl_copy(&tl, 8, link.serverGuid, SERVER_GUID_SIZE - 1);
    if (!link.serverGuid[0]) {
        cl_copyText(link.serverGuid, "?", SERVER_GUID_SIZE);
    } else if (!h.guidPrinted) {
        h.guidPrinted = 1;
        cl_print(gi, "GV Server assigned guid = %s", link.serverGuid);
    }

    char old[64] = "";
    if (h.requiredClient > 0 && h.requiredClient < kClientVersion)
        cl_formatText(old, sizeof old, "C%d.%03d ", h.requiredClient / 1000, h.requiredClient % 1000);
    if (h.requiredAgent > 0 && h.requiredAgent < link.agentVersion) {
        char agent[16];
        cl_formatText(agent, sizeof agent, "A%d", h.requiredAgent);
        cl_appendText(old, agent, sizeof old);
    }
    if (old[0]) {
        char line[128];
        cl_copyText(line, "^7Gardovar Reports GV Server Running Old Version ", sizeof line);
        cl_appendText(line, old, sizeof line);
        cl_announce(gi, line);
    }

    // New key numbers void the key. The notice is kept to one in two minutes
    // so a server that restarts in a loop does not flood the console.
    if (gi->keyNumbers[0] != h.lastKey || h.keyForgotten) {
        h.keyForgotten = 0;
        if (h.lastNoticeTick == 0 || cl_tickDiff(now, h.lastNoticeTick) > NOTICE_INTERVAL_MS) {
            char notice[192];
            cl_formatRuntime(notice, sizeof notice,
                             GV_HIDDEN("GV Server %c%d.%03d detected (agent A%d, client C%d.%03d required)"),
                             h.firstChar, h.serverVersion / 1000, h.serverVersion % 1000, h.requiredAgent,
                             h.requiredClient / 1000, h.requiredClient % 1000);
            cl_print(gi, "%s", notice);
            h.lastNoticeTick = now;
        }
        h.lastKey = gi->keyNumbers[0];
        link.packetKey[0] = 0;
    }

    if (link.agentVersion < 1) cl_loadAgent(gi, 0);

    // Versions out of order leave the channel plain until the module updates
    // have brought the modules to the versions the server requires.
    if (h.requiredClient == kClientVersion && h.requiredAgent == link.agentVersion) {
        cl_derivePacketKey(gi->keyNumbers[0], gi->keyNumbers[1], gi->keyNumbers[2], gi->keyNumbers[3]);
        char ack[32];
        cl_formatRuntime(ack, sizeof ack, helloAckFormat(), 'D', kPlatformLetter);
        cl_sendText(gi, ack);
        g_modules.failureReports = 0;
        return;
    }
    cl_updateModules(gi, h.requiredClient, h.requiredAgent, now);
}

void cl_announce(GameInterface* gi, const char* text)
{
    if (!gi) return;
    auto prefix = GV_HIDDEN("^3GV Announcement");
    char saved[sizeof gi->msgPrefix];
    memcpy(saved, gi->msgPrefix, sizeof saved);
    cl_copyText(gi->msgPrefix, prefix, sizeof gi->msgPrefix);
    char line[ANNOUNCE_SIZE];
    cl_formatRuntime(line, sizeof line, GV_HIDDEN("%s"), text ? text : "");
    cl_print(gi, "%s", line);
    memcpy(gi->msgPrefix, saved, sizeof saved);

    GameInterfaceExtension* ext = g_module.ext;
    if (!ext || !ext->extCall) return;
    char w[ANNOUNCE_SIZE];
    cl_copyText(w, GV_HIDDEN("gvmsg"), sizeof w);
    cl_appendText(w, " ", sizeof w);
    cl_appendText(w, prefix, sizeof w);
    cl_appendText(w, ": ", sizeof w);
    cl_appendText(w, text ? text : "", sizeof w);
    ext->extCall(GV_HIDDEN("GVANN"), w);
}

void cl_derivePacketKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4)
{
    char* key = g_link.packetKey;
    auto base = gv_shared::packetKeyBase();
    cl_copyText(key, base.c_str(), PACKET_KEY_SIZE);
    key[PACKET_KEY_SIZE - 1] = 0;
    const uint32_t a = static_cast<uint32_t>(k1), b2 = static_cast<uint32_t>(k2),
                   c = static_cast<uint32_t>(k3), d = static_cast<uint32_t>(k4);
    for (uint32_t i = 0; key[i]; ++i) {
        uint32_t b = static_cast<uint8_t>(key[i]);
        uint32_t v = a * b + b2 * b2 + c * (i + gv_shared::kPacketKeyP) +
                     b * (i + gv_shared::kPacketKeyQ) * (d + gv_shared::kPacketKeyR);
        uint8_t low = static_cast<uint8_t>(v);
        key[i] = static_cast<char>(low ? low : static_cast<uint8_t>(i + 1));
    }
}

// link.h -- what the server link offers the other subsystems
//
// The packet channel to the server-side counterpart: framing, the hello,
// dispatch of server payloads and the answers to server requests.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

enum { SERVER_GUID_SIZE = 33, CHECK_TOKEN_SIZE = 32, PACKET_KEY_SIZE = 33, MASTER_KEY_SIZE = 16 };

// What the last hello said, and what keeps its notices from repeating.
struct HelloState {
    int32_t firstChar;          // first character of the hello, signed
    int32_t serverVersion;
    int32_t requiredClient;
    int32_t requiredAgent;
    int32_t lastKey;            // last seen first key number
    uint32_t lastNoticeTick;    // tick of the last key-number notice, 0 = none yet
    int guidPrinted;            // the guid line was shown for this server
    int keyForgotten;           // the next hello counts as a new key, whatever it carries
};

// Parameters a server request hands to a background check ('L' and 'O').
struct CheckParams {
    int tokenCount;             // tokens the request carried, 0 to 3
    char token[3][CHECK_TOKEN_SIZE];
};

struct LinkState {
    char packetKey[PACKET_KEY_SIZE]; // key of the scrambled channel; empty until the game asks
    uint32_t clientTag;         // tag of plain packets, drawn when first needed
    // Key of the latest master request, which the master's answers to it
    // are scrambled with. Start-up draws the first; every later request
    // draws its own, so one request seen tells nothing of the next.
    char masterKey[MASTER_KEY_SIZE];
    int masterKeySent;          // masterKey went out with a request
    int masterPosition;         // row of the master list to contact next
    int agentVersion;           // version of the loaded agent module, 0 for none
    int sentInPass;             // packets and datagrams handed to the game in this drain
    HelloState hello;
    char serverGuid[SERVER_GUID_SIZE]; // "?" until a server assigns one
    uint32_t payloadCount;      // server payloads dispatched
    // The module's own counters; the identity requests check them against
    // each other, so a payload that did not come through the channel shows.
    uint32_t packetsSeen;       // packets offered while switched on
    uint32_t packetsAccepted;   // packets that passed the tag or checksum check
    uint32_t framesSent;        // frames handed to sendPacket
    uint32_t hellosSeen;        // hellos handled
    uint32_t identityReports;   // identity reports sent
    CheckParams checkParams[2]; // from 'L' and 'O'
    int joinSent;               // a join went out since load
    uint32_t lastJoinTick;      // when the last one did
    int masterTestPrinted;      // a master test packet was shown since load
    uint32_t lastMasterTestTick; // when the last one was
};

extern LinkState& g_link;

// Start values of a freshly loaded module.
void cl_initLink(LinkState* link);
// A new server: the guid line and the key-number notice may show again.
void cl_resetServerLink(LinkState* link);

// Frames one payload (plain, or scrambled once the packet key is set) and
// hands it to the game's sendPacket. Payloads above 1100 bytes are cut.
void cl_sendServerPacket(GameInterface* gi, int length, const void* payload);

// Handler of packet events: nonzero when handled, 0 when declined (the queue
// then offers the packet again while its retries last). Reads no byte at or
// beyond data + length; a scrambled packet is unscrambled in place.
int cl_receivePacket(GameInterface* gi, int length, void* data);
// Routes one server payload by its kind letter; always 1.
int cl_dispatchPayload(GameInterface* gi, int length, const void* payload);
// The hello: text is the payload after its kind letter.
void cl_handleHello(GameInterface* gi, const char* text);
// Prints text under the announcement prefix and hands it to the game.
void cl_announce(GameInterface* gi, const char* text);
// Makes a fresh nonzero ClientTag from two draws of the random generator.
void cl_makeClientTag();
// Fills the packet key from the hello's four numbers.
void cl_derivePacketKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4);

// An upload restart ('O'): "PNG", the upload letter, then '-' for the start
// or the number of the piece to go on from.
struct RestartRequest {
    int letter;                 // 0 when the text ends after "PNG"; matches no upload
    int32_t piece;
};
// 1 for a text of that shape, 0 otherwise.
int cl_parseRestart(const char* text, RestartRequest* out);

// Server requests: text is the payload after the kind letter 'B'.
void cl_answerRequest(GameInterface* gi, const char* text);
// Sends "<M or L><name> = \"<value>\""; mode 1 answers 'M', mode 0 'L' and
// sets the rule-report flag. Names containing "password" get no answer.
void cl_replyCvarValue(GameInterface* gi, const char* name, int mode);

// server_payloads.h -- the payloads a server sends to a client
//
// Each builder returns the payload as it goes into a frame: its kind letter,
// its text and, for texts, the terminating zero. Fields go as written, so a
// test can send a malformed one on purpose.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "gvproto/frames.h"

namespace gvproto {

Bytes messagePayload(const std::string& text);                       // 'A'
Bytes requestPayload(char letter, const std::string& argument = ""); // 'B'

struct Hello {
    char first = 'x';           // the first character of the hello's first token
    int32_t serverVersion = 1016;
    int32_t requiredClient = 1016;
    int32_t requiredAgent = 0;
    int32_t keys[4] = {1, 2, 3, 4};
    std::string guid;           // empty: the hello carries no guid
};
Bytes helloPayload(const Hello& hello);                              // 'C'
// 'O': "PNG", the upload letter, '-' (piece < 0: from the start) or the piece.
Bytes restartPayload(char letter, int piece);
// 'O' with any text, for bad restarts.
Bytes restartPayloadText(const std::string& text);
Bytes patternPayload(const std::vector<std::string>& entries);      // 'S'
// Argument of a memory query ('P', 'T', 'Y', 'd').
std::string memoryQueryArgument(uint64_t address, uint32_t length);

// --- the agent module ---------------------------------------------------------------------

// 'N': the agent operation in decimal, then a blank and `rest` unless it is empty.
Bytes agentCommandPayload(int op, const std::string& rest = "");

// --- console-variable rules -------------------------------------------------------------

// 'K': one rule as the server writes it, "<index> <name> <keyword> <first>"
// and " <second>" when given; a field that holds a blank or is empty goes in
// double quotes. Keywords: include, exclude, in, out.
Bytes rulePayload(int index, const std::string& name, const std::string& keyword,
                  const std::string& first, const std::string& second = "");
// 'K' with any specification text, for bad ones.
Bytes ruleSpecPayload(const std::string& spec);
// 'K': the number of rules the server holds.
Bytes ruleCountPayload(int count);

// --- screenshot requests ----------------------------------------------------------------

// A key token for screenshot request `number` that passes the request key
// test (gv_shared::requestKeyAccepted) once the client has combined it with
// the hello's third key number; with `bad`, one that fails the test. Each
// number has a key of its own, as a server would issue them.
uint32_t requestKey(int32_t helloKey3, int32_t number, bool bad = false);
// 'I': "I<delay> <key> <number>", then a blank and `fields` (width, height,
// position in percent, sample rate) unless it is empty. Delay, key and
// fields go as written, so a request can carry a minus sign or a short list.
Bytes screenshotRequestPayload(const std::string& delay, const std::string& key, int32_t number,
                               const std::string& fields = "");

} // namespace gvproto

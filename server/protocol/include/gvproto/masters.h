// masters.h -- what master servers send a client, and what it asks them
//
// A client asks a master by datagram with its MasterKey; the master answers
// through the game's connection with the master list ('1'), the blocks of a
// file ('C') or a test packet ('M'), each scrambled with that key where the
// protocol says so.
#pragma once

#include <stdint.h>

#include <string>

#include "gvproto/frames.h"

namespace gvproto {

// A master's answer of header kind '1': "GV_1", then the master text and its
// zero, byte i combined with key character (i mod key length).
Bytes masterListFrame(const std::string& masterKey, const std::string& text);
// The same for any bytes as they stand before scrambling (a text without its
// zero, a zero inside it).
Bytes masterListFrameOf(const std::string& masterKey, const Bytes& plain);

// The master request a client sends by datagram: the shared request format
// filled with its MasterKey and its role letter, and the terminating zero.
// A master scrambles its answers with that key.
struct MasterRequest {
    std::string key;            // the client's MasterKey: 8 to 15 characters, each 33 to 132, never a quote
    char role = 0;              // 'C' from the client module
};
// False for anything else: another text, a missing or second zero, a key of
// another length or with a character outside that range.
bool readMasterRequest(const Bytes& datagram, MasterRequest* out);

// A master's file for the client, header kind 'C': "GV_C", then one block
// of the transfer. The key is the client's MasterKey (empty: the body goes
// plain). The id goes first, most significant byte first and never
// scrambled; every later byte i of the body is combined with key character
// (i + 8) mod key length.
// Header block: "RXFH", plain size, sent size, the 16-byte digest of the
// sent data (seed 0), the name and its zero.
Bytes transferHeaderBlock(uint32_t id, uint32_t plainSize, uint32_t sentSize, const Bytes& digest,
                          const std::string& name, const std::string& key);
// Data block: "RXFB", block number b, data for offset b * 1024.
Bytes transferDataBlock(uint32_t id, uint32_t block, const Bytes& data, const std::string& key);

// A master's test packet, header kind 'M': "GV_M" and a body that means nothing.
Bytes masterTestPacket();

} // namespace gvproto

// packet_fuzz.cpp -- arbitrary packets through the packet channel
//
// The first input byte picks how the rest reaches the module: bit 0 sets a
// packet key first (derived from that byte), bit 1 has the target frame the
// rest as a server payload in the framing the module expects (so the
// payload handlers are reached without guessing tags and checksums), and
// without it the rest is the packet itself. The packet is handed over in a
// buffer of exactly its length so any read past it is caught. Memory
// queries read only the target's own game memory (fuzz_platform.cpp); its
// first byte lies at fuzz::kMemoryAddress.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"
#include "link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 70000) return 0;
    GameInterface* gi = fuzz::start();
    if (data[0] & 1) cl_derivePacketKey(data[0], 3, 5, 7);
    gvpeer::Bytes rest(data + 1, data + size);
    fuzz::deliverPacket(gi, data[0] & 2 ? fuzz::frameOf(rest) : rest);
    return 0;
}

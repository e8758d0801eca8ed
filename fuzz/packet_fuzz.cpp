// packet_fuzz.cpp -- arbitrary packets through the packet channel
//
// The first input byte picks the framing the module expects (no key, or a
// key from a hello); the rest is one packet event, handed over in a buffer
// of exactly its length so any read past it is caught.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"
#include "link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GameInterface* gi = fuzz::start();
    if (size == 0 || size > 70000) return 0;
    g_link.packetKey[0] = 0;
    if (data[0] & 1) cl_derivePacketKey(data[0], 3, 5, 7);
    size_t n = size - 1;
    uint8_t* packet = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (n) memcpy(packet, data + 1, n);
    cl_receivePacket(gi, static_cast<int>(n), packet);
    free(packet);
    return 0;
}

// digest.h -- MD5 with initial chaining words shifted by a seed
//
// Seed 0 is plain MD5 (RFC 1321), used wherever a peer or the player must be
// able to check a digest; other seeds give digests that only a party knowing
// the seed can reproduce. The multipliers and seeds live in base/shared.h.
#pragma once

#include <stdint.h>

struct SeededDigest {
    char hex[33];
    uint8_t padding[64];
    uint32_t bits[2];     // message length in bits: low, high
    uint32_t state[4];
    uint8_t block[64];
    uint8_t digest[16];
};

void sd_start(SeededDigest* sd, int32_t seed);
void sd_absorb(SeededDigest* sd, const void* data, uint32_t length);
void sd_finish(SeededDigest* sd);
// Upper-case hex of the 16 digest bytes into sd->hex; returns it.
const char* sd_hex(SeededDigest* sd);

// Start, absorb, finish in one call; the 16 bytes are in sd->digest.
void digest(SeededDigest* sd, const void* data, uint32_t length, int32_t seed);

// The module's digestFn: upper-case hex in a module-owned buffer that the
// next call overwrites. A negative length digests nothing.
extern "C" const char* cl_digestText(const void* data, int length, int seed);

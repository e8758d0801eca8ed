// test_bytes.h -- reproducible file contents for the tests
//
// A linear congruential sequence: bytes that repeat in no short period, so a
// block stored at the wrong offset shows; with a small alphabet they also
// compress, but not to nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

inline std::vector<uint8_t> sequenceBytes(size_t n, uint32_t seed, unsigned alphabet = 256)
{
    std::vector<uint8_t> b(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>((s >> 16) % alphabet);
    }
    return b;
}

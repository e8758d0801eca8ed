// master_key_draw.h -- the MasterKey the runtime generator gives, predicted
//
// The generator as the 32-bit Windows C runtime has it, from a given state:
// the length first, then the characters from last to first, as the module
// draws a key when the system's cryptographic source fails.
#pragma once

#include <stdint.h>

#include <string>

struct MasterKeyDraw {
    std::string key;
    int quotesReplaced;
};

inline MasterKeyDraw expectedMasterKey(uint32_t seed)
{
    uint32_t state = seed;
    auto draw = [&state]() {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    };
    MasterKeyDraw d;
    d.quotesReplaced = 0;
    int length = 8 + draw() % 8;
    d.key.assign(static_cast<size_t>(length), ' ');
    for (int i = length - 1; i >= 0; --i) {
        int c = 33 + draw() % 100;
        if (c == '"') {
            c = 'X';
            ++d.quotesReplaced;
        }
        d.key[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return d;
}

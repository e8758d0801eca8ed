// digest.cpp -- MD5 (RFC 1321) with initial chaining words shifted by a seed
//
// Written from the RFC: the same block function, padding and little-endian
// output. The one change is in sd_start, where every chaining word starts at
// the RFC's value plus seed * its multiplier (base/shared.h), so seed 0 is
// plain MD5 and other seeds give digests only a holder of the seed repeats.

#include "base/digest.h"

#include <string.h>

#include "base/shared.h"

static const uint32_t kInitialState[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// T[i] = floor(2^32 * abs(sin(i + 1))), RFC 1321 section 3.4.
static const uint32_t kSine[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u,
    0xFD469501u, 0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u,
    0xA679438Eu, 0x49B40821u, 0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du,
    0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u, 0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu,
    0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au, 0xFFFA3942u, 0x8771F681u, 0x6D9D6122u,
    0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u, 0x289B7EC6u, 0xEAA127FAu,
    0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u, 0xF4292244u,
    0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu,
    0xEB86D391u,
};

// Rotation amounts, four per round.
static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static inline uint32_t rotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

static inline uint32_t loadLittle(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static inline void storeLittle(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The 64 steps of RFC 1321 section 3.4 over one 64-byte block.
static void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittle(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        switch (i >> 4) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) & 15;
            break;
        }
        uint32_t rotated = rotateLeft(a + f + x[k] + kSine[i], kShift[i >> 4][i & 3]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void sd_start(SeededDigest* sd, int32_t seed)
{
    if (!sd)
        return;
    memset(sd->padding, 0, sizeof(sd->padding));
    sd->padding[0] = 0x80;
    sd->bits[0] = 0;
    sd->bits[1] = 0;
    const uint32_t s = static_cast<uint32_t>(seed);
    for (int j = 0; j < 4; ++j)
        sd->state[j] = kInitialState[j] + s * gv_shared::kDigestMultiplier[j];
}

void sd_absorb(SeededDigest* sd, const void* data, uint32_t length)
{
    if (!sd || !data || length == 0)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(data);

    uint32_t used = (sd->bits[0] >> 3) & 63u;
    uint32_t low = sd->bits[0] + (length << 3);
    if (low < sd->bits[0])
        ++sd->bits[1];
    sd->bits[0] = low;
    sd->bits[1] += length >> 29;

    uint32_t room = 64u - used;
    uint32_t i = 0;
    if (length >= room) {
        memcpy(sd->block + used, input, room);
        transform(sd->state, sd->block);
        for (i = room; length - i >= 64u; i += 64u)
            transform(sd->state, input + i);
        used = 0;
    }
    memcpy(sd->block + used, input + i, length - i);
}

void sd_finish(SeededDigest* sd)
{
    if (!sd)
        return;
    uint8_t lengthBytes[8];
    storeLittle(lengthBytes, sd->bits[0]);
    storeLittle(lengthBytes + 4, sd->bits[1]);

    // Pad to 56 bytes modulo 64, then the length before padding.
    uint32_t used = (sd->bits[0] >> 3) & 63u;
    uint32_t padLength = used < 56u ? 56u - used : 120u - used;
    sd_absorb(sd, sd->padding, padLength);
    sd_absorb(sd, lengthBytes, 8);

    for (int j = 0; j < 4; ++j)
        storeLittle(sd->digest + 4 * j, sd->state[j]);
}

const char* sd_hex(SeededDigest* sd)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (!sd)
        return "";
    for (int i = 0; i < 16; ++i) {
        sd->hex[2 * i] = kDigits[sd->digest[i] >> 4];
        sd->hex[2 * i + 1] = kDigits[sd->digest[i] & 0x0F];
    }
    sd->hex[32] = '\0';
    return sd->hex;
}

void digest(SeededDigest* sd, const void* data, uint32_t length, int32_t seed)
{
    if (!sd)
        return;
    memset(sd, 0, sizeof(*sd));
    sd_start(sd, seed);
    sd_absorb(sd, data, length);
    sd_finish(sd);
}

extern "C" const char* cl_digestText(const void* data, int length, int seed)
{
    static char s_text[33];
    SeededDigest sd;
    // A negative length, or no data at all, digests nothing.
    if (length < 0 || !data)
        length = 0;
    digest(&sd, data, static_cast<uint32_t>(length), seed);
    memcpy(s_text, sd_hex(&sd), sizeof(s_text));
    return s_text;
}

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

static inline uint32_t rotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

static inline uint32_t loadLittle(const uint8_t* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v; // one load on every machine the module runs on
    memcpy(&v, p, 4);
    return v;
#else
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
#endif
}

static inline void storeLittle(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// One step of each round: the message word and the constant are added
// first, off the path through b, c and d; the rotation count is a constant
// after inlining.
static inline void stepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xt, int s)
{
    a += xt;
    a += d ^ (b & (c ^ d));
    a = rotateLeft(a, s) + b;
}

static inline void stepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xt, int s)
{
    // (b & d) | (c & ~d) as two independent terms: they never share a bit.
    a += xt;
    a += c & ~d;
    a += b & d;
    a = rotateLeft(a, s) + b;
}

static inline void stepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xt, int s)
{
    a += xt;
    a += b ^ c ^ d;
    a = rotateLeft(a, s) + b;
}

static inline void stepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xt, int s)
{
    a += xt;
    a += c ^ (b | ~d);
    a = rotateLeft(a, s) + b;
}

// The 64 steps of RFC 1321 section 3.4 over one 64-byte block, written out:
// the word order and rotation counts of each step are the RFC's tables.
static void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittle(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    stepF(a, b, c, d, x[0] + kSine[0], 7);
    stepF(d, a, b, c, x[1] + kSine[1], 12);
    stepF(c, d, a, b, x[2] + kSine[2], 17);
    stepF(b, c, d, a, x[3] + kSine[3], 22);
    stepF(a, b, c, d, x[4] + kSine[4], 7);
    stepF(d, a, b, c, x[5] + kSine[5], 12);
    stepF(c, d, a, b, x[6] + kSine[6], 17);
    stepF(b, c, d, a, x[7] + kSine[7], 22);
    stepF(a, b, c, d, x[8] + kSine[8], 7);
    stepF(d, a, b, c, x[9] + kSine[9], 12);
    stepF(c, d, a, b, x[10] + kSine[10], 17);
    stepF(b, c, d, a, x[11] + kSine[11], 22);
    stepF(a, b, c, d, x[12] + kSine[12], 7);
    stepF(d, a, b, c, x[13] + kSine[13], 12);
    stepF(c, d, a, b, x[14] + kSine[14], 17);
    stepF(b, c, d, a, x[15] + kSine[15], 22);

    stepG(a, b, c, d, x[1] + kSine[16], 5);
    stepG(d, a, b, c, x[6] + kSine[17], 9);
    stepG(c, d, a, b, x[11] + kSine[18], 14);
    stepG(b, c, d, a, x[0] + kSine[19], 20);
    stepG(a, b, c, d, x[5] + kSine[20], 5);
    stepG(d, a, b, c, x[10] + kSine[21], 9);
    stepG(c, d, a, b, x[15] + kSine[22], 14);
    stepG(b, c, d, a, x[4] + kSine[23], 20);
    stepG(a, b, c, d, x[9] + kSine[24], 5);
    stepG(d, a, b, c, x[14] + kSine[25], 9);
    stepG(c, d, a, b, x[3] + kSine[26], 14);
    stepG(b, c, d, a, x[8] + kSine[27], 20);
    stepG(a, b, c, d, x[13] + kSine[28], 5);
    stepG(d, a, b, c, x[2] + kSine[29], 9);
    stepG(c, d, a, b, x[7] + kSine[30], 14);
    stepG(b, c, d, a, x[12] + kSine[31], 20);

    stepH(a, b, c, d, x[5] + kSine[32], 4);
    stepH(d, a, b, c, x[8] + kSine[33], 11);
    stepH(c, d, a, b, x[11] + kSine[34], 16);
    stepH(b, c, d, a, x[14] + kSine[35], 23);
    stepH(a, b, c, d, x[1] + kSine[36], 4);
    stepH(d, a, b, c, x[4] + kSine[37], 11);
    stepH(c, d, a, b, x[7] + kSine[38], 16);
    stepH(b, c, d, a, x[10] + kSine[39], 23);
    stepH(a, b, c, d, x[13] + kSine[40], 4);
    stepH(d, a, b, c, x[0] + kSine[41], 11);
    stepH(c, d, a, b, x[3] + kSine[42], 16);
    stepH(b, c, d, a, x[6] + kSine[43], 23);
    stepH(a, b, c, d, x[9] + kSine[44], 4);
    stepH(d, a, b, c, x[12] + kSine[45], 11);
    stepH(c, d, a, b, x[15] + kSine[46], 16);
    stepH(b, c, d, a, x[2] + kSine[47], 23);

    stepI(a, b, c, d, x[0] + kSine[48], 6);
    stepI(d, a, b, c, x[7] + kSine[49], 10);
    stepI(c, d, a, b, x[14] + kSine[50], 15);
    stepI(b, c, d, a, x[5] + kSine[51], 21);
    stepI(a, b, c, d, x[12] + kSine[52], 6);
    stepI(d, a, b, c, x[3] + kSine[53], 10);
    stepI(c, d, a, b, x[10] + kSine[54], 15);
    stepI(b, c, d, a, x[1] + kSine[55], 21);
    stepI(a, b, c, d, x[8] + kSine[56], 6);
    stepI(d, a, b, c, x[15] + kSine[57], 10);
    stepI(c, d, a, b, x[6] + kSine[58], 15);
    stepI(b, c, d, a, x[13] + kSine[59], 21);
    stepI(a, b, c, d, x[4] + kSine[60], 6);
    stepI(d, a, b, c, x[11] + kSine[61], 10);
    stepI(c, d, a, b, x[2] + kSine[62], 15);
    stepI(b, c, d, a, x[9] + kSine[63], 21);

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

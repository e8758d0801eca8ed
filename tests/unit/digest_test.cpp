// digest_test.cpp -- the seeded MD5 against independent references
//
// Seed 0 is checked against the RFC 1321 test vectors and OpenSSL's MD5; for
// other seeds against the peer codec's reference, OpenSSL's low-level MD5
// context started with the shifted chaining words, which checks the seed
// rule without re-deriving it from the module's code.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/shared.h"
#include "peer_codec.h"
#include "support/hex_text.h"

namespace {

std::string moduleDigest(const std::vector<uint8_t>& data, int32_t seed)
{
    SeededDigest sd;
    digest(&sd, data.data(), static_cast<uint32_t>(data.size()), seed);
    EXPECT_EQ(hexUpper(sd.digest, 16), std::string(sd_hex(&sd)));
    return sd.hex;
}

std::vector<uint8_t> bytes(const char* text)
{
    return std::vector<uint8_t>(text, text + strlen(text));
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31u + 7u);
    return v;
}

struct Vector {
    const char* text;
    const char* md5;
};

// RFC 1321, appendix A.5, in upper case.
const Vector kRfcVectors[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Digest, RfcVectorsSeedZero)
{
    for (const Vector& v : kRfcVectors) {
        EXPECT_EQ(moduleDigest(bytes(v.text), 0), v.md5) << "\"" << v.text << "\"";
        EXPECT_STREQ(cl_digestText(v.text, static_cast<int>(strlen(v.text)), 0), v.md5);
        EXPECT_EQ(gvpeer::md5Hex(bytes(v.text)), v.md5) << "the reference itself";
        EXPECT_EQ(gvpeer::seededDigestHex(v.text, 0), v.md5) << "the seeded reference itself";
    }
}

TEST(Digest, PaddingBoundariesMatchOpenssl)
{
    const size_t lengths[] = {0,  1,  54,  55,  56,  57,  62,  63,  64,  65, 119,
                              120, 121, 127, 128, 129, 183, 184, 191, 192, 1000, 4096};
    for (size_t n : lengths) {
        std::vector<uint8_t> data = pattern(n);
        EXPECT_EQ(moduleDigest(data, 0), gvpeer::md5Hex(data)) << n << " bytes";
    }
    for (size_t n = 0; n <= 200; ++n) {
        std::vector<uint8_t> data = pattern(n);
        ASSERT_EQ(moduleDigest(data, 0), gvpeer::md5Hex(data)) << n << " bytes";
    }
}

TEST(Digest, RandomInputsMatchOpenssl)
{
    std::mt19937 rng(1321);
    for (int round = 0; round < 300; ++round) {
        size_t n = rng() % (round < 200 ? 300u : 20000u);
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(moduleDigest(data, 0), gvpeer::md5Hex(data)) << "round " << round << ", " << n;
    }
}

TEST(Digest, AbsorbInPiecesEqualsOneCall)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        size_t n = rng() % 1000u;
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        const int32_t seed = round % 2 ? 0 : static_cast<int32_t>(rng());

        SeededDigest sd;
        memset(&sd, 0xCC, sizeof sd); // sd_start must not rely on a cleared context
        sd_start(&sd, seed);
        size_t at = 0;
        while (at < n) {
            size_t piece = std::min<size_t>(n - at, rng() % 130u);
            sd_absorb(&sd, data.data() + at, static_cast<uint32_t>(piece));
            at += piece;
        }
        sd_finish(&sd);
        ASSERT_EQ(std::string(sd_hex(&sd)), moduleDigest(data, seed)) << round;
    }
}

TEST(Digest, SeedShiftsTheChainingWords)
{
    const int32_t seeds[] = {1,
                             -1,
                             2,
                             0x7FFFFFFF,
                             INT32_MIN,
                             gv_shared::kSeedIdentity,
                             gv_shared::kSeedDerivedIdentity,
                             gv_shared::kSeedLogPassword,
                             gv_shared::kSeedRegName};
    for (int32_t seed : seeds) {
        SeededDigest sd;
        sd_start(&sd, seed);
        const uint32_t rfc[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(sd.state[j], rfc[j] + static_cast<uint32_t>(seed) * gv_shared::kDigestMultiplier[j]);
        EXPECT_EQ(sd.bits[0], 0u);
        EXPECT_EQ(sd.bits[1], 0u);
        EXPECT_EQ(sd.padding[0], 0x80);
        for (int k = 1; k < 64; ++k)
            ASSERT_EQ(sd.padding[k], 0);

        for (size_t n : {0u, 3u, 55u, 56u, 63u, 64u, 65u, 500u}) {
            std::vector<uint8_t> data = pattern(n);
            EXPECT_EQ(moduleDigest(data, seed), gvpeer::seededDigestHex(data.data(), data.size(), seed))
                << "seed " << seed << ", " << n << " bytes";
        }
    }
}

TEST(Digest, NonzeroSeedDiffersAndIsStable)
{
    for (const Vector& v : kRfcVectors) {
        std::vector<uint8_t> data = bytes(v.text);
        const std::string plain = moduleDigest(data, 0);
        const std::string a = moduleDigest(data, gv_shared::kSeedIdentity);
        const std::string b = moduleDigest(data, gv_shared::kSeedRegName);
        EXPECT_NE(a, plain);
        EXPECT_NE(b, plain);
        EXPECT_NE(a, b);
        EXPECT_EQ(moduleDigest(data, gv_shared::kSeedIdentity), a);
        EXPECT_EQ(std::string(cl_digestText(v.text, static_cast<int>(strlen(v.text)),
                                            gv_shared::kSeedIdentity)),
                  a);
    }
    // Seeds 1 and -1 are not the same digest either.
    std::vector<uint8_t> data = bytes("abc");
    EXPECT_NE(moduleDigest(data, 1), moduleDigest(data, -1));
}

TEST(Digest, DigestTextBufferAndBadArguments)
{
    const char* empty = "D41D8CD98F00B204E9800998ECF8427E";
    const char* first = cl_digestText("abc", 3, 0);
    EXPECT_STREQ(first, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(strlen(first), 32u);
    const char* second = cl_digestText("a", 1, 0);
    EXPECT_EQ(second, first) << "one module-owned buffer";
    EXPECT_STREQ(first, "0CC175B9C0F1B6A831C399E269772661") << "overwritten by the next call";

    EXPECT_STREQ(cl_digestText("abc", -1, 0), empty);
    EXPECT_STREQ(cl_digestText("abc", INT32_MIN, 0), empty);
    EXPECT_STREQ(cl_digestText(nullptr, 5, 0), empty);
    EXPECT_STREQ(cl_digestText(nullptr, 0, 0), empty);
    EXPECT_STREQ(cl_digestText("abc", 0, 0), empty);
    EXPECT_STREQ(cl_digestText(nullptr, -3, 7), cl_digestText("", 0, 7));

    for (int seed : {0, 1, -99, gv_shared::kSeedLogPassword}) {
        const char* text = cl_digestText("xyz", 3, seed);
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))
                << text;
        EXPECT_EQ(text[32], '\0');
    }

    // Absorbing nothing, or nothing from a missing address, changes nothing.
    SeededDigest sd;
    sd_start(&sd, 0);
    sd_absorb(&sd, nullptr, 100);
    sd_absorb(&sd, "abc", 0);
    sd_finish(&sd);
    EXPECT_STREQ(sd_hex(&sd), empty);
}

TEST(Digest, BitCountCarriesIntoTheHighWord)
{
    SeededDigest sd;
    sd_start(&sd, 0);
    sd.bits[0] = 0xFFFFFFF8u; // 2^29 - 1 bytes absorbed
    sd_absorb(&sd, "x", 1);
    EXPECT_EQ(sd.bits[0], 0u);
    EXPECT_EQ(sd.bits[1], 1u);

    sd_start(&sd, 0);
    std::vector<uint8_t> data = pattern(100);
    sd_absorb(&sd, data.data(), 100);
    EXPECT_EQ(sd.bits[0], 800u);
    EXPECT_EQ(sd.bits[1], 0u);
}

TEST(Digest, HexIsTheDigestBytesInOrder)
{
    SeededDigest sd;
    memset(&sd, 0, sizeof sd);
    for (int i = 0; i < 16; ++i)
        sd.digest[i] = static_cast<uint8_t>(i * 0x11);
    EXPECT_STREQ(sd_hex(&sd), "00112233445566778899AABBCCDDEEFF");
    sd.digest[0] = 0xAB;
    sd.digest[15] = 0x0C;
    const char* hex = sd_hex(&sd);
    EXPECT_EQ(hex, sd.hex);
    EXPECT_EQ(std::string(hex, 2), "AB");
    EXPECT_EQ(std::string(hex + 30), "0C");
}

} // namespace

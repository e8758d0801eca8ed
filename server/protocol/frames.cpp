// frames.cpp -- bytes, checksum, packet key, seeded digest, identity, frames
//
// Written from the protocol, not from the module: the only things taken from
// the module's tree are the shared constants of base/shared.h.

#include "gvproto/frames.h"

// The low-level MD5_* calls expose the chaining words; OpenSSL 3 marks them
// deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Builds and reads the packet frames and computes the values they depend on. A sender derives the
// key, then scrambledFrame sums the plain payload and XORs it with the repeating key; readFrame
// undoes the XOR with the same key and sums again to verify. Plain frames carry a client tag in
// place of checksum and length. The seeded digest stands apart from the framing and also yields
// the player identity. The functions share no mutable state.
Bytes bytesOf(const std::string& text, bool withZero)
{
    Bytes b(text.begin(), text.end());
    if (withZero) b.push_back(0);
    return b;
}

// A `from` at or past the end gives an empty text, and bytes behind the first zero are dropped.
std::string textOf(const Bytes& payload, size_t from)
{
    std::string s;
    for (size_t i = from; i < payload.size() && payload[i]; ++i) s += static_cast<char>(payload[i]);
    return s;
}

uint32_t checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = gv_shared::kChecksumStart;
    for (size_t i = 0; i < length; ++i) {
        // Bytes count as signed: 0xFF enters as -1, not 255. Without the sign extension, sums over
        // bytes from 0x80 up would differ. The rest is unsigned and wraps modulo 2^32.
        int32_t c = static_cast<int8_t>(data[i]);
        sum += (static_cast<uint32_t>(c) + gv_shared::kChecksumAddend) * gv_shared::kChecksumMultiplier +
               static_cast<uint32_t>(i);
    }
    return sum;
}

// Mixes the four numbers into each character of the shared base text, so the key is as long as
// that text, at most 32 characters. The numbers are made unsigned first because the products may
// overflow, which is undefined for signed integers.
std::string deriveKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4)
{
    std::string key = gv_shared::packetKeyBase().c_str();
    if (key.size() > 32) key.resize(32);
    const uint32_t a = static_cast<uint32_t>(k1), b2 = static_cast<uint32_t>(k2);
    const uint32_t c = static_cast<uint32_t>(k3), d = static_cast<uint32_t>(k4);
    for (size_t i = 0; i < key.size(); ++i) {
        uint32_t b = static_cast<uint8_t>(key[i]);
        uint32_t pos = static_cast<uint32_t>(i);
        uint32_t v = a * b + b2 * b2 + c * (pos + static_cast<uint32_t>(gv_shared::kPacketKeyP)) +
                     b * (pos + static_cast<uint32_t>(gv_shared::kPacketKeyQ)) *
                         (d + static_cast<uint32_t>(gv_shared::kPacketKeyR));
        uint8_t low = static_cast<uint8_t>(v & 0xFF);
        // Keeps zero bytes out of the key: a zero at index 4 becomes 5. With at most 32
        // characters, i + 1 is never zero itself.
        key[i] = static_cast<char>(low ? low : static_cast<uint8_t>(i + 1));
    }
    return key;
}

// --- identity ---------------------------------------------------------------------------

std::string playerIdentityOf(const std::string& keyLine)
{
    // The client reads at most 99 characters of the line and folds only the
    // letters A to Z, so the digest is taken of exactly that.
    std::string line = keyLine.substr(0, keyLine.find_first_of("\r\n"));
    if (line.size() > 99) line.resize(99);
    for (char& c : line)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    const Bytes digest = seededDigest(line.data(), line.size(), gv_shared::kSeedIdentity);
    // Lower-case digits here, where seededDigestHex gives upper case; the two texts don't compare
    // equal as strings.
    return hexOf(digest.data(), digest.size(), "0123456789abcdef");
}

// --- seeded digest ------------------------------------------------------------------------

Bytes seededDigest(const void* data, size_t length, int32_t seed)
{
    // The low-level context, so the chaining words can be started the way
    // the seeded digest starts them: an implementation that owes nothing to
    // the module's.
    const uint32_t s = static_cast<uint32_t>(seed);
    MD5_CTX ctx;
    // Has to come before the four assignments, since it sets the chaining words itself, and they
    // must be in place before MD5_Update takes any data. A negative seed wraps to its unsigned
    // value.
    MD5_Init(&ctx);
    ctx.A = 0x67452301u + s * gv_shared::kDigestMultiplier[0];
    ctx.B = 0xEFCDAB89u + s * gv_shared::kDigestMultiplier[1];
    ctx.C = 0x98BADCFEu + s * gv_shared::kDigestMultiplier[2];
    ctx.D = 0x10325476u + s * gv_shared::kDigestMultiplier[3];
    MD5_Update(&ctx, data, length);
    Bytes out(MD5_DIGEST_LENGTH);
    MD5_Final(out.data(), &ctx);
    return out;
}

std::string seededDigestHex(const void* data, size_t length, int32_t seed)
{
    const Bytes digest = seededDigest(data, length, seed);
    return hexUpper(digest.data(), digest.size());
}

std::string seededDigestHex(const std::string& text, int32_t seed)
{
    return seededDigestHex(text.data(), text.size(), seed);
}

// --- frames -----------------------------------------------------------------------------

Bytes plainFrame(uint32_t clientTag, const Bytes& payload)
{
    Bytes f = {'G', 'V', '_', 'P'};
    // Least significant byte first: tag 0x11223344 goes out as 44 33 22 11.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(clientTag >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes scrambledFrame(const std::string& key, const Bytes& payload)
{
    Bytes f = {'G', 'V', '_', 'E'};
    // Taken over the payload before the key is applied, so a reader with another key gets other
    // bytes and the sum tells.
    uint32_t sum = checksum(payload.data(), payload.size());
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    // Two bytes of length, so 300 goes out as 01 2C. A payload has to stay within 65535 bytes for
    // readFrame to accept the frame.
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(key.empty() ? payload[i] : static_cast<uint8_t>(payload[i] ^ static_cast<uint8_t>(key[i % key.size()])));
    return f;
}

// Overwrites only bytes 8 and 9, leaving payload and checksum alone; a frame shorter than the
// 10-byte header stays as it is.
void setLengthField(Bytes* frame, uint16_t length)
{
    if (frame->size() < 10) return;
    (*frame)[8] = static_cast<uint8_t>(length >> 8);
    (*frame)[9] = static_cast<uint8_t>(length);
}

void breakChecksum(Bytes* frame)
{
    // Byte 7 is the checksum's lowest byte. XOR with a nonzero value always changes it, and a
    // second call restores it.
    if (frame->size() >= 8) (*frame)[7] ^= 0x5A;
}

// Tests the header before each read that depends on it, and names the first failed test in error.
// A payload may be empty in either kind of frame.
Frame readFrame(const Bytes& f, const std::string& key)
{
    Frame r;
    if (f.size() < 4 || f[0] != 'G' || f[1] != 'V' || f[2] != '_') {
        r.error = "frame does not begin with GV_";
        return r;
    }
    if (f[3] == 'P') {
        if (f.size() < 8) {
            r.error = "plain frame shorter than its header";
            return r;
        }
        r.tag = readLittle32(&f[4]);
        r.payload.assign(f.begin() + 8, f.end());
        r.valid = true;
        return r;
    }
    if (f[3] != 'E') {
        r.error = "unknown header kind";
        return r;
    }
    // Set ahead of the remaining tests, so a rejected frame still shows which kind it was.
    r.scrambled = true;
    if (f.size() < 10) {
        r.error = "scrambled frame shorter than its header";
        return r;
    }
    r.checksum = readBig32(&f[4]);
    size_t n = static_cast<size_t>(f[8]) << 8 | f[9];
    // Must hold exactly, with no trailing bytes: a length of 300 needs a frame of 310. It also
    // bounds the reads in the loop below.
    if (f.size() != n + 10) {
        r.error = "length field disagrees with the frame";
        return r;
    }
    for (size_t i = 0; i < n; ++i)
        r.payload.push_back(key.empty() ? f[10 + i] : static_cast<uint8_t>(f[10 + i] ^ static_cast<uint8_t>(key[i % key.size()])));
    // On a mismatch the payload keeps the bytes as this key decoded them, so callers must look at
    // valid before using it.
    if (checksum(r.payload.data(), r.payload.size()) != r.checksum) {
        r.error = "checksum does not verify";
        return r;
    }
    r.valid = true;
    return r;
}

} // namespace gvproto

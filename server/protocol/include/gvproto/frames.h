// frames.h -- bytes, key, digest and the two framings of the packet protocol
//
// The floor of the protocol library: the byte and text helpers every other
// part builds on, the checksum and packet key both sides derive, the seeded
// digest and the player identity as the server side reproduces them, and
// the plain and scrambled frames that carry every payload in both
// directions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace gvproto {

typedef std::vector<uint8_t> Bytes;

// The bytes of a text, with its terminating zero unless told otherwise.
Bytes bytesOf(const std::string& text, bool withZero = true);
// The text of a payload from byte `from` up to its first zero or its end.
std::string textOf(const Bytes& payload, size_t from = 0);

// --- key and checksum ------------------------------------------------------------

uint32_t checksum(const uint8_t* data, size_t length);
// The packet key both sides derive from the hello's four key numbers.
std::string deriveKey(int32_t k1, int32_t k2, int32_t k3, int32_t k4);

// --- identity --------------------------------------------------------------------

// The PlayerIdentity a client reports when the first line of its key file is
// `keyLine` (line ends, if any, are not part of it): the service knows the
// key it issued, so it can tell a genuine identity from a made-up one.
std::string playerIdentityOf(const std::string& keyLine);

// --- seeded digest ---------------------------------------------------------------

// The module's seeded digest as the server side reproduces it: OpenSSL's MD5
// with its four chaining words started at RFC 1321's values plus seed times
// gv_shared::kDigestMultiplier[j]; seed 0 is plain MD5. It owes nothing to
// the module's digest code, so tests hold the module's digests against it.
Bytes seededDigest(const void* data, size_t length, int32_t seed);          // the 16 bytes
std::string seededDigestHex(const void* data, size_t length, int32_t seed); // upper-case hex
std::string seededDigestHex(const std::string& text, int32_t seed);

// --- frames ------------------------------------------------------------------------

// "GV_P", the client tag least significant byte first, the payload.
Bytes plainFrame(uint32_t clientTag, const Bytes& payload);
// "GV_E", checksum and length most significant byte first, the payload
// combined with the key (an empty key leaves it as it is).
Bytes scrambledFrame(const std::string& key, const Bytes& payload);
// Damage a scrambled frame on purpose: another length field, or a checksum
// that no longer matches.
void setLengthField(Bytes* frame, uint16_t length);
void breakChecksum(Bytes* frame);

struct Frame {
    bool valid = false;
    bool scrambled = false;
    uint32_t tag = 0;           // plain frames
    uint32_t checksum = 0;      // scrambled frames, as carried
    Bytes payload;
    std::string error;          // why a frame is not valid
};
// Reads one frame as the module sends it (or as a server sends it: the
// framing is the same both ways). A scrambled frame is valid only when its
// length field matches and its checksum verifies with the key.
Frame readFrame(const Bytes& frame, const std::string& key);

} // namespace gvproto

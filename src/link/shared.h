// shared.h -- values the module and the server side must agree on
//
// Everything here is part of the contract with the server-side counterpart:
// the reference peer includes this header too. Change a value only together
// with the service that speaks to deployed clients.
#pragma once

#include <stdint.h>

#include "frame/hidden_text.h"

namespace gv_shared {

// Packet key: the base text (at most 32 characters) and the constants of
//   key[i] = low8(k1*b + k2*k2 + k3*(i + P) + b*(i + Q)*(k4 + R)), 0 -> i + 1
inline auto packetKeyBase() { return GV_HIDDEN("Vq7#kD2^pZ9!xR4@mW8&cN1*hT6$bL3%"); }
constexpr int32_t kPacketKeyP = 7;
constexpr int32_t kPacketKeyQ = 13;
constexpr int32_t kPacketKeyR = 29;

// Seeded digest: chaining word j starts at RFC 1321's value + seed * M[j].
constexpr uint32_t kDigestMultiplier[4] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu};

// Seeds of the module's own digests.
constexpr int32_t kSeedIdentity = 0x1B873593;
constexpr int32_t kSeedDerivedIdentity = 0x3C6EF372;
constexpr int32_t kSeedLogPassword = 0x5BD1E995;
constexpr int32_t kSeedRegName = -0x2E4D7A1F;

} // namespace gv_shared

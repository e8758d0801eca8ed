// link_codec.hpp -- the game-server link's messages for C++ (gvserver and
// the tests): one struct per message type in a std::variant, over the C
// codec of link_codec.h, so both sides run the same checks.
//
// Decoded messages own their texts (std::string) and bytes; encoding
// refuses what the wire rules refuse with a CodecError, as decoding does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gvlink/link_codec.h"

namespace gvlink {

using Nonce = std::array<uint8_t, GVL_NONCE_SIZE>;
using Mac = std::array<uint8_t, GVL_MAC_SIZE>;
using Bytes = std::vector<uint8_t>;

// game server -> gvserver
struct Auth { std::string server_id; uint64_t instance = 0; Nonce client_nonce{}; Mac mac{}; bool operator==(const Auth&) const = default; };
// The order of members matters in all these structs: fromC fills them by position, so swapping two
// strings here would still compile and mix them up.
struct ServerHello { uint64_t seq = 0; std::string server_name, game, map; bool operator==(const ServerHello&) const = default; };
struct PlayerJoin { uint64_t seq = 0; uint16_t slot = 0; std::string name, address, player_id; bool operator==(const PlayerJoin&) const = default; };
struct PlayerLeave { uint64_t seq = 0; uint16_t slot = 0; bool operator==(const PlayerLeave&) const = default; };
struct PlayerRename { uint64_t seq = 0; uint16_t slot = 0; std::string name; bool operator==(const PlayerRename&) const = default; };
// data may hold any bytes, zeros included, up to GVL_MAX_MODULE_DATA; the cap is checked when it
// is encoded, not when the struct is filled.
struct ModuleData { uint64_t seq = 0; uint16_t slot = 0; Bytes data; bool operator==(const ModuleData&) const = default; };
struct MapChange { uint64_t seq = 0; std::string map; bool operator==(const MapChange&) const = default; };
// ok is a bool here and a byte on the wire; toC writes 1 or 0, so this form cannot cause
// GVL_CODEC_BAD_FLAG.
struct RconResult { uint64_t seq = 0; uint32_t request = 0; bool ok = false; std::string answer; bool operator==(const RconResult&) const = default; };
// gvserver -> game server
struct Challenge { uint32_t version = GVL_PROTOCOL_VERSION; Nonce server_nonce{}; bool operator==(const Challenge&) const = default; };
// last_seq travels in the seq member of GvlMessage, which AUTH_OK shares with the numbered
// messages.
struct AuthOk { Mac mac{}; uint64_t last_seq = 0; bool operator==(const AuthOk&) const = default; };
struct Ack { uint64_t seq = 0; bool operator==(const Ack&) const = default; };
// Unlike ModuleData it has no seq: messages in this direction are neither numbered nor sent again.
struct ToPlayer { uint16_t slot = 0; Bytes data; bool operator==(const ToPlayer&) const = default; };
struct Kick { uint16_t slot = 0; std::string reason; bool operator==(const Kick&) const = default; };
// address goes to text[0] and reason to text[1], with minutes between them on the wire; 0 minutes
// means for good.
struct Ban { std::string address; uint32_t minutes = 0; std::string reason; bool operator==(const Ban&) const = default; };
// The default slot 0 is a real player's slot. A line for everyone needs GVL_ALL_SLOTS set
// explicitly.
struct Say { uint16_t slot = 0; std::string line; bool operator==(const Say&) const = default; };
// request is the caller's number for the command; the RconResult that answers it carries the same
// field, which is how the two are matched.
struct Rcon { uint32_t request = 0; std::string line; bool operator==(const Rcon&) const = default; };
struct Close { std::string reason; bool operator==(const Close&) const = default; };
struct Unban { std::string address; bool operator==(const Unban&) const = default; };

using Message = std::variant<Auth, ServerHello, PlayerJoin, PlayerLeave, PlayerRename, ModuleData,
                             MapChange, RconResult, Challenge, AuthOk, Ack, ToPlayer, Kick, Ban, Say,
                             Rcon, Close, Unban>;

// A frame refused by the codec; code() is a GvlCodecError.
class CodecError : public std::runtime_error {
public:
    // Takes a code of either sign, since gvl_encode returns them positive and gvl_reader_push
    // negative; code() is positive in both cases.
    explicit CodecError(int code) : std::runtime_error(gvl_codec_error_text(code)), code_(code < 0 ? -code : code) {}
    int code() const { return code_; }

private:
    int code_;
};

namespace detail {

// Copies with an explicit length, because the texts in a view have no terminator.
inline std::string text(const GvlView& v) { return std::string(reinterpret_cast<const char*>(v.data), v.length); }
inline Bytes bytes(const GvlView& v) { return Bytes(v.data, v.data + v.length); }
// Borrows the characters without copying: the string behind s must outlive the view. The same
// holds for the Bytes overload.
inline GvlView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline GvlView view(const Bytes& b) { return {b.data(), b.size()}; }
template <size_t N>
std::array<uint8_t, N> fixed(const uint8_t* p)
{
    // Copies exactly N bytes, so p must point at that many and must not be null. After a
    // successful decode this holds for the types whose layout has the field.
    std::array<uint8_t, N> a{};
    std::copy(p, p + N, a.begin());
    return a;
}

// The C message with views into m; valid while m lives.
inline GvlMessage toC(const Message& m)
{
    // Starts all zero, so members a type does not use stay zero or null; gvl_encode ignores them.
    GvlMessage c{};
    std::visit(
        [&c](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The branch is chosen at compile time for each alternative of Message, so every one
            // may name members that only its own struct has.
            if constexpr (std::is_same_v<T, Auth>) {
                c.type = GVL_AUTH; c.text[0] = view(x.server_id); c.instance = x.instance;
                c.nonce = x.client_nonce.data(); c.mac = x.mac.data();
            } else if constexpr (std::is_same_v<T, ServerHello>) {
                c.type = GVL_SERVER_HELLO; c.seq = x.seq;
                c.text[0] = view(x.server_name); c.text[1] = view(x.game); c.text[2] = view(x.map);
            } else if constexpr (std::is_same_v<T, PlayerJoin>) {
                c.type = GVL_PLAYER_JOIN; c.seq = x.seq; c.slot = x.slot;
                c.text[0] = view(x.name); c.text[1] = view(x.address); c.text[2] = view(x.player_id);
            } else if constexpr (std::is_same_v<T, PlayerLeave>) {
                c.type = GVL_PLAYER_LEAVE; c.seq = x.seq; c.slot = x.slot;
            } else if constexpr (std::is_same_v<T, PlayerRename>) {
                c.type = GVL_PLAYER_RENAME; c.seq = x.seq; c.slot = x.slot; c.text[0] = view(x.name);
            } else if constexpr (std::is_same_v<T, ModuleData>) {
                c.type = GVL_MODULE_DATA; c.seq = x.seq; c.slot = x.slot; c.data = view(x.data);
            } else if constexpr (std::is_same_v<T, MapChange>) {
                c.type = GVL_MAP_CHANGE; c.seq = x.seq; c.text[0] = view(x.map);
            } else if constexpr (std::is_same_v<T, RconResult>) {
                c.type = GVL_RCON_RESULT; c.seq = x.seq; c.request = x.request; c.ok = x.ok ? 1 : 0;
                c.text[0] = view(x.answer);
            } else if constexpr (std::is_same_v<T, Challenge>) {
                c.type = GVL_CHALLENGE; c.version = x.version; c.nonce = x.server_nonce.data();
            } else if constexpr (std::is_same_v<T, AuthOk>) {
                c.type = GVL_AUTH_OK; c.mac = x.mac.data(); c.seq = x.last_seq;
            } else if constexpr (std::is_same_v<T, Ack>) {
                c.type = GVL_ACK; c.seq = x.seq;
            } else if constexpr (std::is_same_v<T, ToPlayer>) {
                c.type = GVL_TO_PLAYER; c.slot = x.slot; c.data = view(x.data);
            } else if constexpr (std::is_same_v<T, Kick>) {
                c.type = GVL_KICK; c.slot = x.slot; c.text[0] = view(x.reason);
            } else if constexpr (std::is_same_v<T, Ban>) {
                c.type = GVL_BAN; c.text[0] = view(x.address); c.minutes = x.minutes; c.text[1] = view(x.reason);
            } else if constexpr (std::is_same_v<T, Say>) {
                c.type = GVL_SAY; c.slot = x.slot; c.text[0] = view(x.line);
            } else if constexpr (std::is_same_v<T, Rcon>) {
                c.type = GVL_RCON; c.request = x.request; c.text[0] = view(x.line);
            } else if constexpr (std::is_same_v<T, Close>) {
                c.type = GVL_CLOSE; c.text[0] = view(x.reason);
            } else {
                // Makes the last branch explicit: a type added to Message without a branch of its
                // own stops the build here instead of being sent as an UNBAN.
                static_assert(std::is_same_v<T, Unban>);
                c.type = GVL_UNBAN; c.text[0] = view(x.address);
            }
        },
        m);
    return c;
}

} // namespace detail

// The owning form of a message the C codec decoded.
inline Message fromC(const GvlMessage& c)
{
    using namespace detail;
    // Expects a message that gvl_decode accepted. The results own copies of everything, so they
    // stay valid after the frame reader reuses its buffer.
    switch (c.type) {
    case GVL_AUTH: return Auth{text(c.text[0]), c.instance, fixed<GVL_NONCE_SIZE>(c.nonce), fixed<GVL_MAC_SIZE>(c.mac)};
    case GVL_SERVER_HELLO: return ServerHello{c.seq, text(c.text[0]), text(c.text[1]), text(c.text[2])};
    case GVL_PLAYER_JOIN: return PlayerJoin{c.seq, c.slot, text(c.text[0]), text(c.text[1]), text(c.text[2])};
    case GVL_PLAYER_LEAVE: return PlayerLeave{c.seq, c.slot};
    case GVL_PLAYER_RENAME: return PlayerRename{c.seq, c.slot, text(c.text[0])};
    case GVL_MODULE_DATA: return ModuleData{c.seq, c.slot, bytes(c.data)};
    case GVL_MAP_CHANGE: return MapChange{c.seq, text(c.text[0])};
    case GVL_RCON_RESULT: return RconResult{c.seq, c.request, c.ok != 0, text(c.text[0])};
    case GVL_CHALLENGE: return Challenge{c.version, fixed<GVL_NONCE_SIZE>(c.nonce)};
    // The C member seq becomes last_seq again, the reverse of what toC does.
    case GVL_AUTH_OK: return AuthOk{fixed<GVL_MAC_SIZE>(c.mac), c.seq};
    case GVL_ACK: return Ack{c.seq};
    case GVL_TO_PLAYER: return ToPlayer{c.slot, bytes(c.data)};
    case GVL_KICK: return Kick{c.slot, text(c.text[0])};
    case GVL_BAN: return Ban{text(c.text[0]), c.minutes, text(c.text[1])};
    case GVL_SAY: return Say{c.slot, text(c.text[0])};
    case GVL_RCON: return Rcon{c.request, text(c.text[0])};
    case GVL_CLOSE: return Close{text(c.text[0])};
    case GVL_UNBAN: return Unban{text(c.text[0])};
    // Reached only for a type without a case. A new message type needs one here as well as a row
    // in the C table, or its frames decode and then throw.
    default: throw CodecError(GVL_CODEC_UNKNOWN_TYPE);
    }
}

// One whole frame; throws CodecError for what the other side would refuse.
inline Bytes encode(const Message& m)
{
    // c only borrows from m, which is why it is used up within this call.
    GvlMessage c = detail::toC(m);
    // Room for the largest frame, 4 + 8192 = 8196 bytes, so gvl_encode does not run out of space
    // for a message within its caps.
    Bytes out(GVL_MAX_WIRE_FRAME);
    size_t written = 0;
    if (int error = gvl_encode(&c, out.data(), out.size(), &written)) throw CodecError(error);
    // Cuts the buffer to the frame itself: an ACK leaves 6 + 8 = 14 bytes.
    out.resize(written);
    return out;
}

// Frames from a stream, as bytes come: feed() calls back once per whole
// message and throws CodecError for a refused frame (the connection is then
// to be closed; the reader stays in error).
class FrameReader {
public:
    // accept names the sender whose messages are read: GVL_FROM_GAME_SERVER on gvserver's side. A
    // type from the other side is refused as GVL_CODEC_WRONG_SIDE.
    explicit FrameReader(int accept) : reader_(std::make_unique<GvlFrameReader>()) { gvl_reader_init(reader_.get(), accept); }

    template <class OnMessage>
    void feed(std::span<const uint8_t> input, OnMessage&& onMessage)
    {
        const uint8_t* p = input.data();
        size_t left = input.size();
        // Each push stops at the end of one frame and moves p and left, so input holding two and a
        // half frames gives two calls of onMessage and keeps the half for the next feed.
        while (left > 0) {
            GvlMessage c;
            int r = gvl_reader_push(reader_.get(), &p, &left, &c);
            // Messages ahead of the refused frame in the same input have already been handed over
            // by now.
            if (r < 0) throw CodecError(r);
            // The message is converted to its owning form before the next push, which overwrites
            // the bytes c points into, so onMessage may keep it.
            if (r == 1) onMessage(fromC(c));
        }
    }

private:
    // The pointer also makes FrameReader movable but not copyable, so two objects cannot share one
    // half-read frame.
    std::unique_ptr<GvlFrameReader> reader_; // some 8 KiB: kept off the stack
};

} // namespace gvlink

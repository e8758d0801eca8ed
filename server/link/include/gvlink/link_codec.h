/* link_codec.h -- the game-server link's frames, encoded and decoded
 *
 * Both sides of the link use this C code: the game server's library and
 * gvserver (through link_codec.hpp). A message is one flat GvlMessage; which
 * of its fields a type uses is the table of link_proto.h:
 *
 *     AUTH          text[0] server_id, instance, nonce (client), mac
 *     SERVER_HELLO  seq, text[0] server_name, text[1] game, text[2] map
 *     PLAYER_JOIN   seq, slot, text[0] name, text[1] address, text[2] player_id
 *     PLAYER_LEAVE  seq, slot
 *     PLAYER_RENAME seq, slot, text[0] name
 *     MODULE_DATA   seq, slot, data
 *     MAP_CHANGE    seq, text[0] map
 *     RCON_RESULT   seq, request, ok, text[0] answer
 *     CHALLENGE     version, nonce (server)
 *     AUTH_OK       mac, seq (last_seq)
 *     ACK           seq
 *     TO_PLAYER     slot, data
 *     KICK          slot, text[0] reason
 *     BAN           text[0] address, minutes, text[1] reason
 *     SAY           slot (or GVL_ALL_SLOTS), text[0] line
 *     RCON          request, text[0] line
 *     CLOSE         text[0] reason
 *
 * Decoding never allocates: texts, blobs, nonces and MACs of a decoded
 * message point into the bytes it was decoded from (for the frame reader:
 * into the reader, until its next call). Texts are not zero-terminated.
 * Everything the wire rules refuse is refused with its own code, on both
 * encode and decode, so neither side can send what the other would refuse.
 */
#ifndef GVLINK_LINK_CODEC_H
#define GVLINK_LINK_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "gvlink/link_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes in front of a frame's body: u32 length, u16 type. */
#define GVL_FRAME_HEADER 6u
/* The most one frame takes on the wire. */
#define GVL_MAX_WIRE_FRAME (4u + GVL_MAX_FRAME)

/* Which side's messages a decoder accepts. */
enum {
    GVL_FROM_GAME_SERVER = 1, /* types below 0x8000: gvserver reads these */
    GVL_FROM_GVSERVER = 2,    /* types from 0x8000: the game server reads these */
    GVL_FROM_EITHER = 3
};

/* Why a frame was refused. */
typedef enum GvlCodecError {
    GVL_CODEC_OK = 0,
    GVL_CODEC_FRAME_TOO_LONG = 1,   /* length field over GVL_MAX_FRAME */
    GVL_CODEC_FRAME_TOO_SHORT = 2,  /* length field below 2 (no room for the type) */
    GVL_CODEC_UNKNOWN_TYPE = 3,     /* not a type of link_proto.h */
    GVL_CODEC_WRONG_SIDE = 4,       /* a type the other side sends */
    GVL_CODEC_TRUNCATED = 5,        /* a field runs past the end of the body */
    GVL_CODEC_TRAILING = 6,         /* bytes left after the last field */
    GVL_CODEC_OVER_CAP = 7,         /* a text or blob over its cap */
    GVL_CODEC_ZERO_IN_TEXT = 8,     /* a zero byte inside a text */
    GVL_CODEC_BAD_SLOT = 9,         /* a slot of GVL_MAX_SLOTS or more */
    GVL_CODEC_BAD_FLAG = 10,        /* RCON_RESULT's ok neither 0 nor 1 */
    GVL_CODEC_NO_ROOM = 11          /* encode: the output buffer is too small */
} GvlCodecError;

/* A run of bytes inside a frame (or, to encode, anywhere). */
typedef struct GvlView {
    const uint8_t* data;
    size_t length;
} GvlView;

typedef struct GvlMessage {
    uint16_t type;       /* GvlMessageType */
    uint64_t seq;        /* AUTH_OK: last_seq; ACK: the acknowledged number */
    uint64_t instance;   /* AUTH */
    uint32_t version;    /* CHALLENGE */
    uint32_t request;    /* RCON, RCON_RESULT */
    uint32_t minutes;    /* BAN */
    uint16_t slot;
    uint8_t ok;          /* RCON_RESULT */
    const uint8_t* nonce; /* GVL_NONCE_SIZE bytes: AUTH (client's), CHALLENGE (server's) */
    const uint8_t* mac;   /* GVL_MAC_SIZE bytes: AUTH, AUTH_OK */
    GvlView text[3];
    GvlView data;        /* MODULE_DATA, TO_PLAYER */
} GvlMessage;

/* A short English reason for a code ("text over its cap"). */
const char* gvl_codec_error_text(int error);
/* The type's name ("PLAYER_JOIN"), or null for an unknown type. */
const char* gvl_message_name(uint16_t type);

/* Decodes one body of the given type. Returns a GvlCodecError. */
int gvl_decode(uint16_t type, const uint8_t* body, size_t length, int accept, GvlMessage* out);

/* Encodes message as one whole frame into out. Returns a GvlCodecError;
 * *written is the frame's size on success. Fields the type does not use are
 * ignored. */
int gvl_encode(const GvlMessage* message, uint8_t* out, size_t capacity, size_t* written);

/* The frame reader: takes bytes as they come from a stream and yields whole
 * messages. One reader per connection; after an error it stays in it (the
 * connection is to be closed). */
typedef struct GvlFrameReader {
    uint8_t buffer[GVL_MAX_WIRE_FRAME];
    size_t have;
    int accept;
    int error;
} GvlFrameReader;

void gvl_reader_init(GvlFrameReader* reader, int accept);
/* Takes bytes from *bytes (advancing it and *length) up to the end of the
 * next frame. Returns 1 with a message in *out when a whole frame came in
 * (its views point into the reader until the next call), 0 when every byte
 * was taken and the frame is not complete yet, or minus a GvlCodecError
 * when the frame is refused. Call it again while *length is not 0: one read
 * from a socket may hold several frames. */
int gvl_reader_push(GvlFrameReader* reader, const uint8_t** bytes, size_t* length, GvlMessage* out);

/* The two MACs of the handshake (link_proto.h), HMAC-SHA256 with the
 * secret of server_id. Return 0, or -1 when OpenSSL failed. */
int gvl_auth_mac(const uint8_t* secret, size_t secret_length,
                 const uint8_t server_nonce[GVL_NONCE_SIZE], const uint8_t client_nonce[GVL_NONCE_SIZE],
                 uint64_t instance, const char* server_id, size_t server_id_length,
                 uint8_t mac[GVL_MAC_SIZE]);
int gvl_ok_mac(const uint8_t* secret, size_t secret_length,
               const uint8_t client_nonce[GVL_NONCE_SIZE], const uint8_t server_nonce[GVL_NONCE_SIZE],
               const char* server_id, size_t server_id_length, uint8_t mac[GVL_MAC_SIZE]);

#ifdef __cplusplus
}
#endif

#endif

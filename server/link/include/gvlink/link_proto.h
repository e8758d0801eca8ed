/* link_proto.h -- the game-server link: the messages between a game server
 * and gvserver, and how they travel
 *
 * One TCP connection per game server (TLS when the two are not on one
 * machine). Every message is a frame:
 *
 *     u32 length   bytes that follow (type and body), at most GVL_MAX_FRAME
 *     u16 type     one of GvlMessageType
 *     body         the fields of that type, in the order the table gives
 *
 * All integers are unsigned and most significant byte first. A text is a u16
 * byte count and that many bytes (no terminator; a zero byte inside is
 * refused). A blob is the same with raw bytes. Every text and blob has a
 * cap of its own (GVL_MAX_*); a frame whose fields do not fill its body
 * exactly, or break a cap, closes the connection.
 *
 * Handshake. gvserver speaks first with CHALLENGE (its nonce). The game
 * server answers AUTH: its server id (the name gvserver's configuration
 * knows it by), a nonce of its own, and HMAC-SHA256 over
 * "gvlink-auth-v1" | server nonce | client nonce | instance (8 bytes) |
 * server id, keyed with the
 * secret both sides hold for that id. gvserver checks it (in constant time)
 * and answers AUTH_OK with HMAC-SHA256 over
 * "gvlink-ok-v1" | client nonce | server nonce | server id, so the game
 * server knows it reached the real gvserver too; or it closes the connection
 * (and logs why). Nothing else is read before AUTH_OK.
 *
 * Delivery. Every game-server message after AUTH carries a sequence number
 * (u64, counted by the game server's library from 1 for the life of one
 * GvlClient, never reset by a reconnect; the instance in AUTH is a random
 * number drawn when the GvlClient is made, so a restarted game server is
 * told from a reconnected one). gvserver answers ACK with the highest
 * number it has handled (for module data: stored or acted on), keeps the
 * last one per server id and instance in its store, and sends it in
 * AUTH_OK (0 for an instance it has not seen); a message at or below it is
 * recognised and dropped. The library keeps every
 * message that is not acknowledged yet (up to a bound).
 *
 * After every AUTH_OK the library first sends the state of the game server
 * as it is now: SERVER_HELLO, then one PLAYER_JOIN per player present (with
 * the current name). gvserver takes a SERVER_HELLO as the start of that game
 * server's state: a session it still holds for the same server id,
 * instance, slot and player id goes on (the link only dropped); every other
 * session of that server ends, and a join it holds no session for starts a
 * fresh one (a fresh hello to the module; so after gvserver restarted,
 * every session starts again). Then the library sends again, in order, the
 * module data and rcon results that are not acknowledged and whose player
 * is still present; the joins, leaves and renames still in its queue are
 * superseded by the state and dropped. So nothing a player sent and
 * gvserver acknowledged is lost, nothing is handled twice, and a gvserver
 * that restarted learns who is playing. gvserver's own messages carry no
 * sequence and are not sent again.
 *
 * Players are named by slot (the game's own client number, 0 to
 * GVL_MAX_SLOTS - 1) for the life of one join; the game's own player id is
 * reported with the join.
 */
#ifndef GVLINK_LINK_PROTO_H
#define GVLINK_LINK_PROTO_H

#include <stdint.h>

#define GVL_PROTOCOL_VERSION 1u

/* Caps. */
#define GVL_MAX_FRAME       8192u   /* length field of one frame */
#define GVL_NONCE_SIZE      32u
#define GVL_MAC_SIZE        32u     /* HMAC-SHA256 */
#define GVL_MAX_ID          64u     /* server id */
#define GVL_MAX_NAME        128u    /* server, game, map and player names */
#define GVL_MAX_ADDRESS     64u     /* "a.b.c.d:port" or "[v6]:port" */
#define GVL_MAX_PLAYER_ID   64u     /* the game's own player id */
#define GVL_MAX_MODULE_DATA 1400u   /* one sendPacket of the module, either way */
#define GVL_MAX_TEXT        1024u   /* reasons, screen lines, console lines */
#define GVL_MAX_RCON_ANSWER 4096u
#define GVL_MAX_SLOTS       1024u
#define GVL_ALL_SLOTS       0xFFFFu /* SAY to everyone */

/* Message types. Game server -> gvserver below 0x8000, gvserver -> game
 * server from 0x8000. Each line: the body's fields in order. */
typedef enum GvlMessageType {
    /* game server -> gvserver */
    GVL_AUTH          = 0x0001, /* text server_id, u64 instance, nonce[32] client_nonce, mac[32] */
    GVL_SERVER_HELLO  = 0x0002, /* u64 seq, text server_name, text game, text map */
    GVL_PLAYER_JOIN   = 0x0003, /* u64 seq, u16 slot, text name, text address, text player_id */
    GVL_PLAYER_LEAVE  = 0x0004, /* u64 seq, u16 slot */
    GVL_PLAYER_RENAME = 0x0005, /* u64 seq, u16 slot, text name */
    GVL_MODULE_DATA   = 0x0006, /* u64 seq, u16 slot, blob data (one sendPacket of the module) */
    GVL_MAP_CHANGE    = 0x0007, /* u64 seq, text map */
    GVL_RCON_RESULT   = 0x0008, /* u64 seq, u32 request, u8 ok, text answer (cap GVL_MAX_RCON_ANSWER) */

    /* gvserver -> game server */
    GVL_CHALLENGE     = 0x8001, /* u32 protocol version, nonce[32] server_nonce */
    GVL_AUTH_OK       = 0x8002, /* mac[32], u64 last_seq: the highest sequence number handled for this id */
    GVL_ACK           = 0x8003, /* u64 seq: every message up to it is handled */
    GVL_TO_PLAYER     = 0x8004, /* u16 slot, blob data (module data for that player) */
    GVL_KICK          = 0x8005, /* u16 slot, text reason */
    GVL_BAN           = 0x8006, /* text address (no port), u32 minutes (0 = for good), text reason */
    GVL_SAY           = 0x8007, /* u16 slot or GVL_ALL_SLOTS, text line */
    GVL_RCON          = 0x8008, /* u32 request, text line: run it, answer with RCON_RESULT */
    GVL_CLOSE         = 0x8009, /* text reason: gvserver is closing the link */
    GVL_UNBAN         = 0x800A  /* text address (no port): lift the game server's own ban of it */
} GvlMessageType;

/* Labels the two MACs carry in front of their fields. */
#define GVL_AUTH_LABEL "gvlink-auth-v1"
#define GVL_OK_LABEL   "gvlink-ok-v1"

/* Default TCP port of gvserver's link listener. */
#define GVL_DEFAULT_PORT 24306u

#endif

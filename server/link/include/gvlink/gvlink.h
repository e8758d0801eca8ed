/* gvlink.h -- the game server's side of the link to gvserver, as a small C
 * library
 *
 * A game server makes one GvlClient, calls gvl_poll from its main loop
 * (it never blocks longer than the timeout it is given, and never starts a
 * thread), reports what happens with the gvl_* calls below, and gets
 * gvserver's orders through the callbacks, always from inside gvl_poll.
 * The library connects, authenticates, reconnects with back-off (0.5 s
 * doubling to 30 s) when the link drops, and keeps what was reported while
 * disconnected in a bounded queue; messages gvserver has not acknowledged
 * are sent again after a reconnect (see link_proto.h). Module data is also
 * bounded per player, so one player cannot fill the queue for the others.
 *
 * All texts are zero-terminated; a text longer than its cap in
 * link_proto.h is refused (the call returns GVL_ERR_ARGUMENT), never cut.
 */
#ifndef GVLINK_GVLINK_H
#define GVLINK_GVLINK_H

#include <stddef.h>
#include <stdint.h>

#include "gvlink/link_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GvlClient GvlClient;

enum {
    GVL_OK = 0,
    GVL_ERR_ARGUMENT = -1,  /* a text or blob over its cap, a slot out of range */
    GVL_ERR_FULL = -2,      /* the queue (or that player's share of it) is full: the message is dropped */
    GVL_ERR_SYSTEM = -3     /* out of memory, or a socket or TLS call failed */
};

enum { GVL_LOG_DEBUG = 0, GVL_LOG_INFO = 1, GVL_LOG_WARN = 2, GVL_LOG_ERROR = 3 };

typedef struct GvlConfig {
    const char* host;               /* gvserver's address or name */
    uint16_t port;                  /* 0: GVL_DEFAULT_PORT */
    const char* server_id;          /* the id gvserver's configuration knows this server by */
    const uint8_t* secret;          /* that id's secret */
    size_t secret_length;
    int tls;                        /* 1: TLS; required unless host is a loopback address */
    const char* tls_ca_file;        /* certificate authority that signed gvserver's certificate */
    size_t queue_limit;             /* bytes held while disconnected or unacknowledged; 0: 4 MiB */
    size_t player_queue_limit;      /* of which one player's module data may hold; 0: 256 KiB */
} GvlConfig;

typedef struct GvlCallbacks {
    void* user;
    void (*to_player)(void* user, uint16_t slot, const uint8_t* data, size_t length);
    void (*kick)(void* user, uint16_t slot, const char* reason);
    void (*ban)(void* user, const char* address, uint32_t minutes, const char* reason);
    void (*say)(void* user, uint16_t slot, const char* line);          /* slot GVL_ALL_SLOTS: everyone */
    void (*rcon)(void* user, uint32_t request, const char* line);      /* answer with gvl_rcon_result */
    void (*link_state)(void* user, int connected);                      /* after AUTH_OK, and when the link drops */
    void (*log)(void* user, int level, const char* line);              /* may be null; also called from
                                                                         * gvl_create and the reporting calls,
                                                                         * to say why one was refused */
    void (*unban)(void* user, const char* address);                    /* an operator lifted a ban of the
                                                                         * address (no port): lift the game's
                                                                         * own; may be null */
} GvlCallbacks;

/* Null when the configuration is unusable (the reason goes to callbacks->log). */
GvlClient* gvl_create(const GvlConfig* config, const GvlCallbacks* callbacks);
void gvl_destroy(GvlClient* client);

/* Connects, reads, writes and calls back; waits at most timeout_ms (0: not at
 * all) for the socket. Returns GVL_OK or GVL_ERR_SYSTEM. */
int gvl_poll(GvlClient* client, int timeout_ms);
/* 1 while authenticated to gvserver. */
int gvl_connected(const GvlClient* client);

/* What the game server reports; each is queued and sent in order. */
int gvl_server_hello(GvlClient* client, const char* server_name, const char* game, const char* map);
int gvl_player_join(GvlClient* client, uint16_t slot, const char* name, const char* address, const char* player_id);
int gvl_player_leave(GvlClient* client, uint16_t slot);
int gvl_player_rename(GvlClient* client, uint16_t slot, const char* name);
int gvl_module_data(GvlClient* client, uint16_t slot, const uint8_t* data, size_t length);
int gvl_map_change(GvlClient* client, const char* map);
int gvl_rcon_result(GvlClient* client, uint32_t request, int ok, const char* answer);

#ifdef __cplusplus
}
#endif

#endif

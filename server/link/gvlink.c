/* gvlink.c -- the game server's side of the link to gvserver (gvlink.h)
 *
 * One GvlClient holds one TCP connection (TLS unless gvserver is on this
 * machine) that gvl_poll drives without ever blocking beyond its timeout:
 * a non-blocking connect, the TLS handshake, CHALLENGE/AUTH/AUTH_OK, then
 * frames both ways. What the game server reports is kept in one queue of
 * encoded frames until gvserver acknowledges it; a frame gets its sequence
 * number when it is put on the wire, so numbers rise in the order gvserver
 * reads them, also for what is sent again after a reconnect.
 *
 * The game server's state (the hello and who is present) is kept beside the
 * queue: after every AUTH_OK it is sent first, and it supersedes the joins,
 * leaves, renames and map changes still queued, so only module data of
 * players still present and rcon results are sent again.
 */
#define _POSIX_C_SOURCE 200809L

#include "gvlink/gvlink.h"
#include "gvlink/link_codec.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

/* Limits and timings of the link. The two queue limits are defaults that the configuration
   replaces when it gives a value other than zero. */
enum {
    BACKOFF_FIRST_MS = 500,
    BACKOFF_LAST_MS = 30000,
    /* A connection that is not authenticated by then is given up. */
    HANDSHAKE_MS = 10000,
    /* Bytes read per gvl_poll at most, so a busy link cannot hold the game. */
    READ_PER_POLL = 256 * 1024,
    /* Four frames of the largest size. A frame therefore always fits once the buffer has been
       emptied, and pump() cannot get stuck on one that is too big. */
    OUT_CAPACITY = 4 * GVL_MAX_WIRE_FRAME,
    DEFAULT_QUEUE_LIMIT = 4 * 1024 * 1024,
    /* One player's share of the queue: 4194304 / 262144 = 16, so it takes sixteen players with
       full shares to use up the default total. */
    DEFAULT_PLAYER_QUEUE_LIMIT = 256 * 1024,
    /* Where the sequence number sits in a game-server frame after AUTH. */
    SEQ_OFFSET = GVL_FRAME_HEADER
};

/* A link goes through these in the order given, leaving out LINK_TLS when TLS is off, and falls
   back to LINK_IDLE through retryLater() from any of them. gvl_poll counts whatever lies between
   LINK_IDLE and LINK_READY as handshake and puts a time limit on it. */
typedef enum LinkState {
    LINK_IDLE,        /* no connection; the next attempt at next_attempt_ms */
    LINK_CONNECTING,  /* TCP connect in progress */
    LINK_TLS,         /* TLS handshake */
    LINK_CHALLENGE,   /* waiting for gvserver's CHALLENGE */
    LINK_AUTH_OK,     /* AUTH sent, waiting for AUTH_OK */
    LINK_READY
} LinkState;

/* One reported message, encoded, until gvserver acknowledges it. */
typedef struct Entry {
    /* The queue is a list in sending order. On a ready link the entries before the client's cursor
       are written and carry a number, and those from the cursor on still have 0. */
    struct Entry* next;
    uint64_t seq;         /* 0 until written on the present connection */
    uint16_t type;
    uint16_t slot;        /* MODULE_DATA */
    uint32_t generation;  /* MODULE_DATA: the join it belongs to */
    size_t size;
    uint8_t frame[];
} Entry;

/* One slot of the game server. The texts stay here so that the join can be built again for every
   new link; after a leave they are merely stale, since present is what counts. */
typedef struct Player {
    int present;
    uint32_t generation; /* counts the joins of this slot */
    size_t queued;       /* module data bytes of this slot in the queue */
    char name[GVL_MAX_NAME + 1];
    char address[GVL_MAX_ADDRESS + 1];
    char player_id[GVL_MAX_PLAYER_ID + 1];
} Player;

/* Everything about one link. There is no lock in it, so gvl_poll and the reporting calls must not
   run at the same time on different threads. An entry's bytes stay in the queue after they are
   copied to out, which is why out can be thrown away with a connection without losing a report. */
struct GvlClient {
    GvlCallbacks cb;
    char host[256];
    char port[8];
    char server_id[GVL_MAX_ID + 1];
    uint8_t* secret;
    size_t secret_length;
    int tls;
    SSL_CTX* ssl_ctx;
    size_t queue_limit;
    size_t player_queue_limit;

    uint64_t instance;
    /* Rises over the whole life of the client and is not set back on a reconnect, so a number is
       not used twice within one instance. */
    uint64_t next_seq;

    LinkState state;
    int fd;
    SSL* ssl;
    int ssl_wants_write;
    struct addrinfo* addresses;
    struct addrinfo* next_address;
    int64_t next_attempt_ms;
    int64_t attempt_started_ms;
    int backoff_ms;
    unsigned link_serial; /* counts closed connections: a callback may end one */
    uint8_t server_nonce[GVL_NONCE_SIZE];
    uint8_t client_nonce[GVL_NONCE_SIZE];
    GvlFrameReader reader;
    uint8_t out[OUT_CAPACITY];
    size_t out_begin, out_end;

    Entry* head;
    Entry* tail;
    Entry* cursor; /* the first entry not written on this connection yet */
    size_t queued;
    int full_logged;

    int have_hello;
    char server_name[GVL_MAX_NAME + 1];
    char game[GVL_MAX_NAME + 1];
    char map[GVL_MAX_NAME + 1];
    Player* players;

    int in_poll;
    int link_down_pending; /* link_state(0) owed to the next gvl_poll */
    /* Working space of newEntry(), which encodes here first because the size of a frame is known
       only afterwards. */
    uint8_t scratch[GVL_MAX_WIRE_FRAME];
    char text_a[GVL_MAX_RCON_ANSWER + 1];
    char text_b[GVL_MAX_TEXT + 1];
};

/* ---- small helpers ---- */

static int64_t nowMs(void)
{
    /* The monotonic clock keeps back-off and time limits right when the system's time is set. The
       cast comes before the multiplication so that it is done in 64 bits. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static void logLine(const GvlCallbacks* cb, int level, const char* format, ...)
{
    /* Calls the log callback at once on the caller's stack, from the reporting calls as well as
       from gvl_poll. A line longer than 511 bytes is cut. */
    if (!cb->log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    cb->log(cb->user, level, line);
}

/* A zero-terminated text of at most cap bytes; a null one is refused. */
static int textFits(const char* text, size_t cap)
{
    /* Looks at no more than cap + 1 bytes: with a cap of 4, "abcd" gives 4 and passes, while
       "abcde" gives 5 and is refused without reading further. */
    return text && strnlen(text, cap + 1) <= cap;
}

/* out must have room for cap + 1 bytes. A longer text is cut, so callers that must refuse one
   check textFits() first. */
static void copyText(char* out, const char* text, size_t cap)
{
    size_t n = strnlen(text, cap);
    memcpy(out, text, n);
    out[n] = 0;
}

/* The view borrows the text. It has to stay unchanged until the message is encoded. */
static GvlView textView(const char* text)
{
    GvlView v = {(const uint8_t*)text, strlen(text)};
    return v;
}

/* A received text, zero-terminated for a callback. */
static const char* callbackText(char* out, const GvlView* v)
{
    /* Received texts carry a length and no terminator. The copy lives in a buffer of the client
       that the next order overwrites, so a callback that needs the text later must copy it. */
    memcpy(out, v->data, v->length);
    out[v->length] = 0;
    return out;
}

static uint32_t randomWord(void)
{
    uint32_t v;
    if (RAND_bytes((unsigned char*)&v, sizeof v) != 1) v = (uint32_t)rand();
    return v;
}

static int isLoopbackAddress(const struct sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in* in = (const struct sockaddr_in*)sa;
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr* a = &((const struct sockaddr_in6*)sa)->sin6_addr;
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(a->s6_addr, loopback, 16) == 0) return 1;
        return memcmp(a->s6_addr, mapped, 12) == 0 && a->s6_addr[12] == 127;
    }
    return 0;
}

/* Whether a configured host is this machine: a loopback address, or the
 * name localhost (whose addresses are checked again when connecting). */
static int isLoopbackHost(const char* host)
{
    if (strcmp(host, "localhost") == 0) return 1;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
    memset(&v4, 0, sizeof v4);
    memset(&v6, 0, sizeof v6);
    v4.sin_family = AF_INET;
    v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) return isLoopbackAddress((struct sockaddr*)&v4);
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) return isLoopbackAddress((struct sockaddr*)&v6);
    return 0;
}

/* Tells an address from a name. This matters twice: an address needs no lookup, and a certificate
   is checked against it in a different way. The 16 bytes hold either family's result, which is not
   used. */
static int isNumericHost(const char* host)
{
    uint8_t any[16];
    return inet_pton(AF_INET, host, any) == 1 || inet_pton(AF_INET6, host, any) == 1;
}

/* OpenSSL writes to the socket with write(), which raises SIGPIPE when the
 * peer has gone; a library must not kill its game server for that, nor
 * change the process's signal handling, so the signal is held back on this
 * thread around each TLS call and a pending one taken away. */
typedef struct SigpipeGuard {
    sigset_t old;
    int blocked;
} SigpipeGuard;

/* The old mask is kept so that releaseSigpipe() restores just what the caller had. Each hold needs
   its release on the same thread. */
static void holdSigpipe(SigpipeGuard* g)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    g->blocked = pthread_sigmask(SIG_BLOCK, &set, &g->old) == 0;
}

static void releaseSigpipe(SigpipeGuard* g)
{
    if (!g->blocked) return;
    /* If the game server had SIGPIPE blocked itself, a pending one may be its own and is left
       alone. Otherwise it must be taken away before the mask is restored, or it would be delivered
       at that moment. The zero timeout keeps sigtimedwait from waiting. */
    if (!sigismember(&g->old, SIGPIPE)) {
        sigset_t set, pending;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            struct timespec zero = {0, 0};
            sigtimedwait(&set, NULL, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &g->old, NULL);
}

/* ---- the queue ---- */

static Entry* newEntry(GvlClient* c, const GvlMessage* m)
{
    size_t size = 0;
    if (gvl_encode(m, c->scratch, sizeof c->scratch, &size) != GVL_CODEC_OK) return NULL;
    Entry* e = (Entry*)malloc(sizeof *e + size);
    if (!e) return NULL;
    e->next = NULL;
    e->seq = 0;
    e->type = m->type;
    e->slot = m->slot;
    /* Remembers which join of the slot the data belongs to. If a player leaves slot 3 and another
       joins it while the link is down, the generation goes from 1 to 2 and startReady() drops the
       first player's data instead of sending it as the second's. */
    e->generation = m->slot < GVL_MAX_SLOTS ? c->players[m->slot].generation : 0;
    e->size = size;
    memcpy(e->frame, c->scratch, size);
    return e;
}

/* Keeps the total and, for module data, the player's share in step with the list. Both are
   unsigned, so an entry must be subtracted exactly once and only if it was added. */
static void account(GvlClient* c, const Entry* e, int sign)
{
    if (sign > 0) c->queued += e->size;
    else c->queued -= e->size;
    if (e->type == GVL_MODULE_DATA) {
        if (sign > 0) c->players[e->slot].queued += e->size;
        else c->players[e->slot].queued -= e->size;
    }
}

static void append(GvlClient* c, Entry* e)
{
    account(c, e, +1);
    if (c->tail) c->tail->next = e;
    else c->head = e;
    c->tail = e;
    /* The cursor is NULL when everything has been written, and then the new entry is the next to
       go. Otherwise an older unwritten entry keeps its place in front. */
    if (!c->cursor) c->cursor = e;
}

static void freeEntry(GvlClient* c, Entry* e)
{
    account(c, e, -1);
    free(e);
}

static void freeQueue(GvlClient* c)
{
    while (c->head) {
        Entry* e = c->head;
        c->head = e->next;
        freeEntry(c, e);
    }
    c->tail = c->cursor = NULL;
}

/* For lists that were never appended. It leaves the counters alone, where freeEntry() would
   subtract bytes that were not added. */
static void freeList(Entry* first)
{
    while (first) {
        Entry* next = first->next;
        free(first);
        first = next;
    }
}

/* The message only points into the Player, so it must be encoded before that slot changes. */
static void joinMessage(const GvlClient* c, uint16_t slot, GvlMessage* m)
{
    const Player* p = &c->players[slot];
    memset(m, 0, sizeof *m);
    m->type = GVL_PLAYER_JOIN;
    m->slot = slot;
    m->text[0] = textView(p->name);
    m->text[1] = textView(p->address);
    m->text[2] = textView(p->player_id);
}

/* The game server's state as messages: the hello, then a join per player. */
static int buildState(GvlClient* c, Entry** first, Entry** last)
{
    *first = *last = NULL;
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_SERVER_HELLO;
    m.text[0] = textView(c->server_name);
    m.text[1] = textView(c->game);
    m.text[2] = textView(c->map);
    Entry* e = newEntry(c, &m);
    if (!e) return GVL_ERR_SYSTEM;
    *first = *last = e;
    for (uint16_t slot = 0; slot < GVL_MAX_SLOTS; ++slot) {
        if (!c->players[slot].present) continue;
        joinMessage(c, slot, &m);
        e = newEntry(c, &m);
        if (!e) {
            /* All or nothing: a partial state would make players who are present look gone. */
            freeList(*first);
            *first = NULL;
            return GVL_ERR_SYSTEM;
        }
        (*last)->next = e;
        *last = e;
    }
    return GVL_OK;
}

/* ---- the connection ---- */

static void closeConnection(GvlClient* c)
{
    if (c->ssl) {
        SigpipeGuard g;
        holdSigpipe(&g);
        SSL_shutdown(c->ssl);
        releaseSigpipe(&g);
        /* Freed before the socket is closed, since SSL_shutdown above may still write to it. */
        SSL_free(c->ssl);
        c->ssl = NULL;
    }
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->ssl_wants_write = 0;
    c->out_begin = c->out_end = 0;
    gvl_reader_init(&c->reader, GVL_FROM_GVSERVER);
    ++c->link_serial;
}

static void forgetAddresses(GvlClient* c)
{
    if (c->addresses) freeaddrinfo(c->addresses);
    c->addresses = c->next_address = NULL;
}

/* Ends the connection (if any) and plans the next attempt with back-off. */
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static void retryLater(GvlClient* c, int level, const char* format, ...)
{
    /* Must be read before the state changes: link_state(0) is owed only for a link that was
       reported as up. By the time the message is formatted, the SSL object is gone and the reader
       is reset, so callers pass texts that were copied beforehand. */
    int wasReady = c->state == LINK_READY;
    closeConnection(c);
    forgetAddresses(c);
    c->state = LINK_IDLE;
    /* Jitter of a fifth either way, so game servers that lost gvserver
     * together do not all come back in the same moment. */
    int64_t wait = (int64_t)c->backoff_ms * (80 + (int64_t)(randomWord() % 41)) / 100;
    /* With a back-off of 500 the factor of 80 to 120 percent gives 400 to 600 ms. At the last step
       it would give 24000 to 36000, which is cut to 30000. */
    if (wait > BACKOFF_LAST_MS) wait = BACKOFF_LAST_MS;
    c->next_attempt_ms = nowMs() + wait;
    /* The steps are 500, 1000, 2000, 4000, 8000, 16000 and then 30000. Only startReady() sets them
       back, so a gvserver that accepts connections but refuses the handshake is also asked less
       and less often. */
    c->backoff_ms = c->backoff_ms * 2 > BACKOFF_LAST_MS ? BACKOFF_LAST_MS : c->backoff_ms * 2;
    char reason[400];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    logLine(&c->cb, level, "%s; next attempt in %lld ms", reason, (long long)wait);
    /* Outside gvl_poll (a report that found the queue full) the news waits
     * for the next gvl_poll: callbacks come from there only. */
    if (wasReady && c->in_poll && c->cb.link_state) c->cb.link_state(c->cb.user, 0);
    else if (wasReady) c->link_down_pending = 1;
}

static const char* tlsErrorText(GvlClient* c, char* out, size_t capacity)
{
    /* A rejected certificate is looked at first because its verify result names the cause, while
       OpenSSL's error queue gives only a general failure. */
    long verify = c->ssl ? SSL_get_verify_result(c->ssl) : X509_V_OK;
    if (verify != X509_V_OK) {
        snprintf(out, capacity, "certificate not accepted: %s", X509_verify_cert_error_string(verify));
        return out;
    }
    unsigned long e = ERR_get_error();
    if (e) {
        ERR_error_string_n(e, out, capacity);
        return out;
    }
    snprintf(out, capacity, "%s", errno ? strerror(errno) : "connection closed");
    return out;
}

/* One SSL_read or SSL_write with SIGPIPE held back: the bytes moved, or 0
 * with OpenSSL's reason in *error. */
static int tlsTransfer(GvlClient* c, int writing, uint8_t* bytes, size_t length, int* error)
{
    /* SSL_get_error also looks at this thread's error queue, so an old error left in it could be
       taken for this call's. For the same reason the result is asked for right after the transfer,
       before any other TLS call. */
    ERR_clear_error();
    SigpipeGuard g;
    holdSigpipe(&g);
    int n = writing ? SSL_write(c->ssl, bytes, (int)length) : SSL_read(c->ssl, bytes, (int)length);
    *error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, n);
    releaseSigpipe(&g);
    /* TLS may need to write in order to read. waitEvents() uses this flag to wait for POLLOUT in
       that case. */
    c->ssl_wants_write = *error == SSL_ERROR_WANT_WRITE;
    return n > 0 ? n : 0;
}

static long plainResult(ssize_t n)
{
    if (n >= 0) return (long)n;
    /* A full socket buffer and an interrupted call both count as nothing moved, and the next round
       tries again. Only other errors end the link. */
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -2;
}

/* Reads what there is: >0 bytes, 0 nothing now, -1 closed by the peer,
 * -2 failed. */
static long readSome(GvlClient* c, uint8_t* buffer, size_t capacity)
{
    if (c->ssl) {
        int error;
        int n = tlsTransfer(c, 0, buffer, capacity, &error);
        if (n > 0) return n;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
        return error == SSL_ERROR_ZERO_RETURN ? -1 : -2;
    }
    ssize_t n = recv(c->fd, buffer, capacity, 0);
    return n == 0 ? -1 : plainResult(n);
}

static long writeSome(GvlClient* c, const uint8_t* bytes, size_t length)
{
    if (c->ssl) {
        int error;
        int n = tlsTransfer(c, 1, (uint8_t*)bytes, length, &error);
        if (n > 0) return n;
        return (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) ? 0 : -2;
    }
    /* Without TLS, MSG_NOSIGNAL does the work of the SIGPIPE guard. */
    return plainResult(send(c->fd, bytes, length, MSG_NOSIGNAL));
}

/* Puts entries not yet written into the output buffer, numbering them. */
static void pump(GvlClient* c)
{
    /* Nothing from the queue may go out before AUTH_OK has been checked. AUTH itself is written to
       the buffer directly and has no sequence number. */
    if (c->state != LINK_READY) return;
    if (c->out_begin == c->out_end) c->out_begin = c->out_end = 0;
    while (c->cursor) {
        Entry* e = c->cursor;
        /* The unsent rest is moved to the front only when the next frame would not fit behind it,
           which saves a copy for most frames. If it still does not fit, the cursor stays where it
           is and the entry keeps its 0. */
        if (OUT_CAPACITY - c->out_end < e->size && c->out_begin > 0) {
            memmove(c->out, c->out + c->out_begin, c->out_end - c->out_begin);
            c->out_end -= c->out_begin;
            c->out_begin = 0;
        }
        if (OUT_CAPACITY - c->out_end < e->size) return;
        e->seq = c->next_seq++;
        /* The number is written over the encoded frame, highest byte first. For 258 the last two
           bytes become 1 and 2 and the six before them 0. */
        for (int i = 0; i < 8; ++i) e->frame[SEQ_OFFSET + i] = (uint8_t)(e->seq >> (56 - 8 * i));
        memcpy(c->out + c->out_end, e->frame, e->size);
        c->out_end += e->size;
        c->cursor = e->next;
    }
}

/* Writes what the output buffer holds; 0, or -1 when the link was ended. */
static int flush(GvlClient* c)
{
    while (c->out_begin < c->out_end) {
        long n = writeSome(c, c->out + c->out_begin, c->out_end - c->out_begin);
        /* The socket takes no more for now. What is left stays between out_begin and out_end, and
           waitEvents() then asks for POLLOUT. */
        if (n == 0) return 0;
        if (n < 0) {
            char reason[256];
            retryLater(c, GVL_LOG_WARN, "writing to gvserver at %s:%s failed: %s", c->host, c->port,
                       c->ssl ? tlsErrorText(c, reason, sizeof reason) : strerror(errno));
            return -1;
        }
        c->out_begin += (size_t)n;
    }
    c->out_begin = c->out_end = 0;
    return 0;
}

static int sendAll(GvlClient* c)
{
    for (;;) {
        size_t before = c->out_end - c->out_begin;
        pump(c);
        if (flush(c) < 0) return -1;
        if (!c->cursor || c->out_end - c->out_begin == before) return 0;
    }
}

static void connectNext(GvlClient* c);
static void stepTls(GvlClient* c);

/* Called as soon as TCP is connected, whether connect() succeeded at once or finishConnect() found
   it done later. Every failure in here ends in retryLater(), so the caller must look at the state
   afterwards and not assume a connection. */
static void startTlsOrChallenge(GvlClient* c)
{
    int one = 1;
    /* Frames are small and should leave at once rather than wait to be joined with later ones. */
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!c->tls) {
        c->state = LINK_CHALLENGE;
        return;
    }
    c->ssl = SSL_new(c->ssl_ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) {
        retryLater(c, GVL_LOG_ERROR, "TLS could not be set up for gvserver at %s:%s", c->host, c->port);
        return;
    }
    /* The certificate must name the host we were told to reach. */
    int named;
    if (isNumericHost(c->host)) {
        /* An address is compared with the IP entries of the certificate and a name with its DNS
           names. The name is also sent as SNI, which is defined for host names only. */
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), c->host) == 1;
    } else {
        named = SSL_set1_host(c->ssl, c->host) == 1 && SSL_set_tlsext_host_name(c->ssl, c->host) == 1;
    }
    if (!named) {
        retryLater(c, GVL_LOG_ERROR, "TLS cannot check the name %s", c->host);
        return;
    }
    c->state = LINK_TLS;
    stepTls(c); /* the client speaks first */
}

/* One step of the handshake, repeated from gvl_poll whenever the socket is ready. WANT_READ and
   WANT_WRITE leave the state at LINK_TLS, and the time limit in gvl_poll catches a peer that never
   finishes. */
static void stepTls(GvlClient* c)
{
    ERR_clear_error();
    /* tlsErrorText() falls back on errno when OpenSSL has no error of its own, and an older value
       would give a wrong reason. */
    errno = 0;
    SigpipeGuard g;
    holdSigpipe(&g);
    int r = SSL_connect(c->ssl);
    int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
    releaseSigpipe(&g);
    c->ssl_wants_write = error == SSL_ERROR_WANT_WRITE;
    if (r == 1) {
        logLine(&c->cb, GVL_LOG_DEBUG, "TLS with gvserver at %s:%s is up (%s)", c->host, c->port, SSL_get_version(c->ssl));
        c->state = LINK_CHALLENGE;
        return;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    char reason[256];
    retryLater(c, GVL_LOG_ERROR, "TLS with gvserver at %s:%s failed: %s", c->host, c->port,
               tlsErrorText(c, reason, sizeof reason));
}

static void connectNext(GvlClient* c)
{
    int lastError = 0;
    while (c->next_address) {
        struct addrinfo* a = c->next_address;
        /* Moved on before the attempt, so that finishConnect() can come back after a failure and
           go on with the address behind this one. */
        c->next_address = a->ai_next;
        /* The name localhost passed gvl_create without a look at its addresses. Here each one is
           checked, so that without TLS the link cannot leave this machine, whatever the name
           resolves to. */
        if (!c->tls && !isLoopbackAddress(a->ai_addr)) {
            logLine(&c->cb, GVL_LOG_ERROR, "%s resolved to an address that is not loopback; without TLS only loopback is used", c->host);
            continue;
        }
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        c->fd = fd;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            startTlsOrChallenge(c);
            return;
        }
        if (errno == EINPROGRESS) {
            c->state = LINK_CONNECTING;
            return;
        }
        lastError = errno;
        close(fd);
        c->fd = -1;
    }
    retryLater(c, GVL_LOG_WARN, "cannot connect to gvserver at %s:%s: %s", c->host, c->port,
               lastError ? strerror(lastError) : "no usable address");
}

static void startAttempt(GvlClient* c)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = isNumericHost(c->host) ? AI_NUMERICHOST : 0;
    /* The time limit of the handshake starts here and covers the lookup and all addresses
       together, not each address anew. */
    c->attempt_started_ms = nowMs();
    int r = getaddrinfo(c->host, c->port, &hints, &c->addresses);
    if (r != 0) {
        c->addresses = NULL;
        retryLater(c, GVL_LOG_WARN, "cannot look up gvserver's host %s: %s", c->host, gai_strerror(r));
        return;
    }
    c->next_address = c->addresses;
    logLine(&c->cb, GVL_LOG_DEBUG, "connecting to gvserver at %s:%s", c->host, c->port);
    connectNext(c);
}

static void finishConnect(GvlClient* c)
{
    int error = 0;
    socklen_t length = sizeof error;
    /* A non-blocking connect reports its outcome through SO_ERROR. POLLOUT alone says only that it
       has ended, not that it worked. */
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
        startTlsOrChallenge(c);
        return;
    }
    close(c->fd);
    c->fd = -1;
    if (c->next_address) {
        connectNext(c);
        return;
    }
    retryLater(c, GVL_LOG_WARN, "cannot connect to gvserver at %s:%s: %s", c->host, c->port, strerror(error));
}

/* ---- what gvserver sends ---- */

static void answerChallenge(GvlClient* c, const GvlMessage* m)
{
    if (m->version != GVL_PROTOCOL_VERSION) {
        retryLater(c, GVL_LOG_ERROR, "gvserver speaks link protocol %u, this library %u", (unsigned)m->version,
                   (unsigned)GVL_PROTOCOL_VERSION);
        return;
    }
    memcpy(c->server_nonce, m->nonce, GVL_NONCE_SIZE);
    uint8_t mac[GVL_MAC_SIZE];
    if (RAND_bytes(c->client_nonce, GVL_NONCE_SIZE) != 1 ||
        gvl_auth_mac(c->secret, c->secret_length, c->server_nonce, c->client_nonce, c->instance, c->server_id,
                     strlen(c->server_id), mac) != 0) {
        retryLater(c, GVL_LOG_ERROR, "OpenSSL could not make the link's proof");
        return;
    }
    GvlMessage auth;
    memset(&auth, 0, sizeof auth);
    auth.type = GVL_AUTH;
    auth.text[0] = textView(c->server_id);
    auth.instance = c->instance;
    /* The message only points at the nonce and the local mac. Encoding it right below copies both
       into the output buffer, which gvl_poll flushes at its end. */
    auth.nonce = c->client_nonce;
    auth.mac = mac;
    size_t written = 0;
    gvl_encode(&auth, c->out + c->out_end, OUT_CAPACITY - c->out_end, &written);
    c->out_end += written;
    c->state = LINK_AUTH_OK;
}

/* gvserver accepted us: drop what it has handled, put the state in front of
 * what is still to be sent, and start sending. */
static void startReady(GvlClient* c, const GvlMessage* m)
{
    /* gvserver has to prove the secret too. The proof covers the client's fresh nonce, so an
       AUTH_OK from an earlier connection does not match. It is checked before the queue is touched
       or anything is sent, and CRYPTO_memcmp takes the same time wherever the bytes differ. */
    uint8_t expected[GVL_MAC_SIZE];
    if (gvl_ok_mac(c->secret, c->secret_length, c->client_nonce, c->server_nonce, c->server_id,
                   strlen(c->server_id), expected) != 0 ||
        CRYPTO_memcmp(expected, m->mac, GVL_MAC_SIZE) != 0) {
        retryLater(c, GVL_LOG_ERROR,
                   "gvserver at %s:%s did not prove it holds the secret of %s; link refused", c->host,
                   c->port, c->server_id);
        return;
    }
    uint64_t last = m->seq;
    /* Numbers must go on above what gvserver has handled: with last 10 and next_seq 5 the next
       message gets 11. */
    if (last >= c->next_seq) c->next_seq = last + 1;
    Entry* state_first;
    Entry* state_last;
    /* Built before the old queue is taken apart, so that running out of memory leaves every report
       in place for the next attempt. */
    if (buildState(c, &state_first, &state_last) != GVL_OK) {
        retryLater(c, GVL_LOG_ERROR, "out of memory for the link's state");
        return;
    }
    /* Keep module data of players still present and rcon results that
     * gvserver has not handled; the state supersedes everything else. */
    Entry* kept = NULL;
    Entry* keptTail = NULL;
    size_t dropped = 0, resent = 0;
    while (c->head) {
        Entry* e = c->head;
        c->head = e->next;
        /* With last 7, entries numbered 5 to 7 are done and freed. Number 8 was written but not
           handled, and an entry with 0 was never written; both are kept if they are of a kind that
           is still needed. */
        int handled = e->seq != 0 && e->seq <= last;
        int keep = !handled && (e->type == GVL_RCON_RESULT ||
                                (e->type == GVL_MODULE_DATA && c->players[e->slot].present &&
                                 c->players[e->slot].generation == e->generation));
        if (!keep) {
            if (!handled) ++dropped;
            freeEntry(c, e);
            continue;
        }
        /* A kept entry is numbered again when it is written. If next_seq is 9 and one player is
           present, the hello gets 9, the join 10 and the first kept entry 11. */
        e->seq = 0;
        e->next = NULL;
        if (keptTail) keptTail->next = e;
        else kept = e;
        keptTail = e;
        ++resent;
    }
    /* The queue starts over with the state in front, and the first append() puts the cursor on the
       hello. No limit is checked here, since the link cannot work without the state. */
    c->head = c->tail = c->cursor = NULL;
    for (Entry* e = state_first; e;) {
        Entry* next = e->next;
        e->next = NULL;
        append(c, e);
        e = next;
    }
    /* The kept entries are linked on directly because their bytes are still counted; append()
       would count them twice. The cursor reaches them after the state. */
    c->tail->next = kept;
    if (keptTail) c->tail = keptTail;
    c->state = LINK_READY;
    c->backoff_ms = BACKOFF_FIRST_MS;
    logLine(&c->cb, GVL_LOG_INFO,
            "link to gvserver at %s:%s is up as %s (gvserver had handled up to %llu; %zu messages sent again, %zu superseded by the state)",
            c->host, c->port, c->server_id, (unsigned long long)last, resent, dropped);
    /* Called last, when the queue and the state are complete, because the callback may itself
       report something. */
    if (c->cb.link_state) c->cb.link_state(c->cb.user, 1);
}

static void acknowledge(GvlClient* c, uint64_t seq)
{
    /* A number that was never given out means the two sides disagree about the sequence. Freeing
       entries on its word could lose reports, so the link is started anew. */
    if (seq >= c->next_seq) {
        retryLater(c, GVL_LOG_ERROR, "gvserver acknowledged %llu, beyond the last message sent (%llu)",
                   (unsigned long long)seq, (unsigned long long)(c->next_seq - 1));
        return;
    }
    /* An acknowledgement covers all messages up to its number: with 4, 5 and 6 at the head, 5
       frees two of them. The test for 0 stops at entries not yet written, which would otherwise
       pass as older. */
    while (c->head && c->head->seq != 0 && c->head->seq <= seq) {
        Entry* e = c->head;
        c->head = e->next;
        if (c->cursor == e) c->cursor = e->next;
        freeEntry(c, e);
    }
    if (!c->head) c->tail = c->cursor = NULL;
}

static void handleOrder(GvlClient* c, const GvlMessage* m)
{
    const GvlCallbacks* cb = &c->cb;
    switch (m->type) {
    case GVL_ACK:
        acknowledge(c, m->seq);
        return;
    case GVL_TO_PLAYER:
        /* An order can cross with the player's leave on the wire, so an empty slot is normal here
           and no reason to end the link. */
        if (!c->players[m->slot].present) {
            logLine(&c->cb, GVL_LOG_DEBUG, "module data for slot %u, which has no player, dropped", (unsigned)m->slot);
        } else if (cb->to_player) {
            cb->to_player(cb->user, m->slot, m->data.data, m->data.length);
        }
        return;
    case GVL_KICK:
        if (!c->players[m->slot].present) {
            logLine(&c->cb, GVL_LOG_DEBUG, "kick of slot %u, which has no player, dropped", (unsigned)m->slot);
        } else if (cb->kick) {
            cb->kick(cb->user, m->slot, callbackText(c->text_a, &m->text[0]));
        }
        return;
    case GVL_BAN:
        if (cb->ban) cb->ban(cb->user, callbackText(c->text_a, &m->text[0]), m->minutes, callbackText(c->text_b, &m->text[1]));
        return;
    case GVL_SAY:
        if (cb->say) cb->say(cb->user, m->slot, callbackText(c->text_a, &m->text[0]));
        return;
    case GVL_RCON:
        if (cb->rcon) cb->rcon(cb->user, m->request, callbackText(c->text_a, &m->text[0]));
        return;
    case GVL_UNBAN:
        if (cb->unban) cb->unban(cb->user, callbackText(c->text_a, &m->text[0]));
        return;
    case GVL_CLOSE:
        retryLater(c, GVL_LOG_WARN, "gvserver closed the link: %s", callbackText(c->text_a, &m->text[0]));
        return;
    default:
        retryLater(c, GVL_LOG_ERROR, "gvserver sent %s after the handshake; link restarted", gvl_message_name(m->type));
        return;
    }
}

/* Before the link is ready exactly one type of message is expected in each state, and any other
   ends the connection. So no order reaches the game server's callbacks before gvserver has proved
   itself in startReady(). */
static void handle(GvlClient* c, const GvlMessage* m)
{
    if (c->state == LINK_CHALLENGE) {
        if (m->type == GVL_CHALLENGE) answerChallenge(c, m);
        else retryLater(c, GVL_LOG_ERROR, "gvserver sent %s instead of CHALLENGE", gvl_message_name(m->type));
    } else if (c->state == LINK_AUTH_OK) {
        if (m->type == GVL_AUTH_OK) startReady(c, m);
        else if (m->type == GVL_CLOSE)
            retryLater(c, GVL_LOG_ERROR, "gvserver refused the link: %s", callbackText(c->text_a, &m->text[0]));
        else retryLater(c, GVL_LOG_ERROR, "gvserver sent %s instead of AUTH_OK", gvl_message_name(m->type));
    } else {
        handleOrder(c, m);
    }
}

static void readAll(GvlClient* c)
{
    uint8_t buffer[16384];
    /* closeConnection() counts link_serial up. Comparing it after each message shows that the
       connection these bytes came from is gone; the rest of the buffer must then not be fed to the
       reader, which has been reset. */
    unsigned serial = c->link_serial;
    /* Full reads of 16384 bytes reach the limit after 16 rounds. What is left is read by the next
       gvl_poll. */
    for (size_t total = 0; total < READ_PER_POLL;) {
        long n = readSome(c, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            char reason[256];
            const char* why = n == -1 ? "closed by gvserver" : c->ssl ? tlsErrorText(c, reason, sizeof reason) : strerror(errno);
            if (c->state == LINK_READY)
                retryLater(c, GVL_LOG_WARN, "the link to gvserver at %s:%s dropped (%s)", c->host, c->port, why);
            else
                retryLater(c, GVL_LOG_ERROR,
                           "gvserver at %s:%s ended the connection during the handshake (%s); its log says why (an unknown id or a wrong secret?)",
                           c->host, c->port, why);
            return;
        }
        total += (size_t)n;
        const uint8_t* p = buffer;
        size_t left = (size_t)n;
        while (left > 0) {
            GvlMessage m;
            /* Takes bytes from p and left until a message is complete or the bytes run out, so one
               read may hold several messages and a message may be spread over several reads. */
            int r = gvl_reader_push(&c->reader, &p, &left, &m);
            if (r < 0) {
                retryLater(c, GVL_LOG_ERROR, "refused a frame from gvserver: %s", gvl_codec_error_text(r));
                return;
            }
            if (r == 1) handle(c, &m);
            /* A message, or a callback, may have ended this connection. */
            if (c->link_serial != serial) return;
        }
    }
}

/* ---- the interface ---- */

GvlClient* gvl_create(const GvlConfig* config, const GvlCallbacks* callbacks)
{
    /* A copy with all callbacks cleared lets the checks below log a refusal before there is a
       client, also when no callbacks were given. */
    GvlCallbacks cb;
    memset(&cb, 0, sizeof cb);
    if (callbacks) cb = *callbacks;
    if (!config || !config->host || !config->host[0] || strlen(config->host) >= sizeof ((GvlClient*)0)->host) {
        logLine(&cb, GVL_LOG_ERROR, "gvlink: no usable host for gvserver");
        return NULL;
    }
    if (!config->server_id || !config->server_id[0] || !textFits(config->server_id, GVL_MAX_ID)) {
        logLine(&cb, GVL_LOG_ERROR, "gvlink: the server id must be 1 to %u bytes", (unsigned)GVL_MAX_ID);
        return NULL;
    }
    if (!config->secret || config->secret_length == 0) {
        logLine(&cb, GVL_LOG_ERROR, "gvlink: no secret for %s", config->server_id);
        return NULL;
    }
    if (!config->tls && !isLoopbackHost(config->host)) {
        logLine(&cb, GVL_LOG_ERROR,
                "gvlink: gvserver at %s is not on this machine: TLS is required (set tls and tls_ca_file)",
                config->host);
        return NULL;
    }
    GvlClient* c = (GvlClient*)calloc(1, sizeof *c);
    if (!c) return NULL;
    c->cb = cb;
    /* Set before anything can fail: gvl_destroy closes any descriptor from 0 up, and the 0 left by
       calloc would be the process's standard input. */
    c->fd = -1;
    c->players = (Player*)calloc(GVL_MAX_SLOTS, sizeof *c->players);
    c->secret = (uint8_t*)malloc(config->secret_length);
    if (!c->players || !c->secret) {
        logLine(&c->cb, GVL_LOG_ERROR, "gvlink: out of memory");
        gvl_destroy(c);
        return NULL;
    }
    memcpy(c->secret, config->secret, config->secret_length);
    c->secret_length = config->secret_length;
    snprintf(c->host, sizeof c->host, "%s", config->host);
    snprintf(c->port, sizeof c->port, "%u", (unsigned)(config->port ? config->port : GVL_DEFAULT_PORT));
    copyText(c->server_id, config->server_id, GVL_MAX_ID);
    c->tls = config->tls ? 1 : 0;
    c->queue_limit = config->queue_limit ? config->queue_limit : DEFAULT_QUEUE_LIMIT;
    c->player_queue_limit = config->player_queue_limit ? config->player_queue_limit : DEFAULT_PLAYER_QUEUE_LIMIT;
    /* Names this client's run of sequence numbers. A restarted game server begins at 1 again, and
       a new random instance keeps those numbers apart from the ones of the run before. */
    if (RAND_bytes((unsigned char*)&c->instance, sizeof c->instance) != 1) {
        logLine(&c->cb, GVL_LOG_ERROR, "gvlink: OpenSSL has no random numbers");
        gvl_destroy(c);
        return NULL;
    }
    c->next_seq = 1;
    c->state = LINK_IDLE;
    c->backoff_ms = BACKOFF_FIRST_MS;
    c->next_attempt_ms = 0;
    gvl_reader_init(&c->reader, GVL_FROM_GVSERVER);
    if (c->tls) {
        c->ssl_ctx = SSL_CTX_new(TLS_client_method());
        int ok = c->ssl_ctx && SSL_CTX_set_min_proto_version(c->ssl_ctx, TLS1_2_VERSION) == 1;
        if (ok) {
            SSL_CTX_set_verify(c->ssl_ctx, SSL_VERIFY_PEER, NULL);
            /* Needed by the output buffer: pump() may move unsent bytes to the front, or add more
               behind them, between a TLS write that had to wait and its repetition. By default
               OpenSSL insists on the same address. Partial writes let flush() go forward by what
               was taken. */
            SSL_CTX_set_mode(c->ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            ok = config->tls_ca_file ? SSL_CTX_load_verify_locations(c->ssl_ctx, config->tls_ca_file, NULL) == 1
                                     : SSL_CTX_set_default_verify_paths(c->ssl_ctx) == 1;
        }
        if (!ok) {
            logLine(&c->cb, GVL_LOG_ERROR, "gvlink: cannot load the certificate authority %s",
                    config->tls_ca_file ? config->tls_ca_file : "(the system's)");
            gvl_destroy(c);
            return NULL;
        }
    }
    return c;
}

/* Also clears up a client that gvl_create could not finish, hence the checks for NULL. Reports not
   yet acknowledged are discarded with the queue, and link_state is not called. */
void gvl_destroy(GvlClient* client)
{
    if (!client) return;
    closeConnection(client);
    forgetAddresses(client);
    /* freeQueue() counts down each player's share, so it needs the players and must run before
       they are freed. */
    if (client->players) freeQueue(client);
    if (client->ssl_ctx) SSL_CTX_free(client->ssl_ctx);
    if (client->secret) {
        /* Overwrites the secret before its memory goes back. A plain memset just before free could
           be optimised away. */
        OPENSSL_cleanse(client->secret, client->secret_length);
        free(client->secret);
    }
    free(client->players);
    free(client);
}

int gvl_connected(const GvlClient* client)
{
    return client && client->state == LINK_READY;
}

/* Asks for POLLOUT only while something waits to be written. An idle socket is nearly always
   writable, so asking without need would make every poll return at once. */
static int waitEvents(GvlClient* c)
{
    switch (c->state) {
    case LINK_CONNECTING: return POLLOUT;
    case LINK_TLS: return c->ssl_wants_write ? POLLOUT : POLLIN;
    default: return POLLIN | ((c->out_end > c->out_begin || c->ssl_wants_write) ? POLLOUT : 0);
    }
}

int gvl_poll(GvlClient* c, int timeout_ms)
{
    /* A callback that calls gvl_poll again is turned away, because the outer call is still working
       with the reader and the connection. */
    if (!c || c->in_poll) return GVL_ERR_ARGUMENT;
    c->in_poll = 1;
    int result = GVL_OK;
    /* Delivered before a new attempt can start, so the game server sees the link go down before it
       sees it come up again. */
    if (c->link_down_pending) {
        c->link_down_pending = 0;
        if (c->cb.link_state) c->cb.link_state(c->cb.user, 0);
    }
    if (timeout_ms < 0) timeout_ms = 0;
    int64_t now = nowMs();
    /* Nothing is sent before the game server said hello: the state that
     * opens every link starts with it. */
    if (c->state == LINK_IDLE && c->have_hello && now >= c->next_attempt_ms) startAttempt(c);
    if (c->state != LINK_IDLE && c->state != LINK_READY && now - c->attempt_started_ms > HANDSHAKE_MS)
        retryLater(c, GVL_LOG_WARN, "gvserver at %s:%s did not complete the handshake within %d s", c->host, c->port,
                   HANDSHAKE_MS / 1000);
    if (c->state == LINK_READY) sendAll(c);

    if (c->fd < 0) {
        int wait = timeout_ms;
        /* Sleeps no longer than until the next attempt: with a timeout of 100 ms and the attempt
           due in 40, it waits 40 and then starts it in this same call. */
        if (c->have_hello && c->next_attempt_ms - now < wait)
            wait = c->next_attempt_ms > now ? (int)(c->next_attempt_ms - now) : 0;
        if (wait > 0) poll(NULL, 0, wait);
        if (c->state == LINK_IDLE && c->have_hello && nowMs() >= c->next_attempt_ms) startAttempt(c);
        c->in_poll = 0;
        return GVL_OK;
    }

    struct pollfd pfd = {c->fd, (short)waitEvents(c), 0};
    /* Bytes TLS already holds would not wake poll. */
    int buffered = c->ssl && c->state != LINK_TLS && SSL_pending(c->ssl) > 0;
    /* With bytes already decrypted, poll only looks at the socket and does not wait, and the
       branch below runs even if it reports nothing. */
    int r = poll(&pfd, 1, buffered ? 0 : timeout_ms);
    if (r < 0 && errno != EINTR) {
        logLine(&c->cb, GVL_LOG_ERROR, "poll failed: %s", strerror(errno));
        result = GVL_ERR_SYSTEM;
    } else if (r > 0 || buffered) {
        if (c->state == LINK_CONNECTING) {
            finishConnect(c);
        } else if (c->state == LINK_TLS) {
            stepTls(c);
        } else {
            /* A TLS read may have waited for the socket to take a write. */
            int readWaitsForWrite = c->ssl_wants_write && c->out_begin == c->out_end;
            if (pfd.revents & POLLOUT) flush(c);
            /* flush() may have ended the connection, so the descriptor is checked again. POLLHUP
               and POLLERR also lead to a read, which then finds the end or the error and plans the
               next attempt. */
            if (c->fd >= 0 && (buffered || readWaitsForWrite || (pfd.revents & (POLLIN | POLLHUP | POLLERR))))
                readAll(c);
        }
        /* TLS may have just come up with gvserver's CHALLENGE behind it. */
        if (c->state == LINK_CHALLENGE && c->ssl && SSL_pending(c->ssl) > 0) readAll(c);
    }
    /* Sends within the same call what the reading brought about: the AUTH after a CHALLENGE, the
       state after AUTH_OK, and whatever the callbacks reported. */
    if (c->state == LINK_READY || c->state == LINK_AUTH_OK) {
        if (c->state == LINK_READY) sendAll(c);
        else flush(c);
    }
    c->in_poll = 0;
    return result;
}

/* ---- what the game server reports ---- */

/* Queues changes of the state, which are sent only while the link is up.
 * Should the queue have no room for them, the link is restarted instead:
 * the state that opens the next link carries the change. */
static void queueStateList(GvlClient* c, Entry* first)
{
    size_t size = 0;
    for (Entry* e = first; e; e = e->next) size += e->size;
    /* The new entries are freed, not queued, which loses nothing: callers change the client's own
       state first, and buildState() reads it for the next link. The list goes in as a whole or not
       at all. */
    if (c->queued + size > c->queue_limit) {
        freeList(first);
        retryLater(c, GVL_LOG_WARN, "the queue is full (gvserver acknowledges nothing); link restarted to send the state again");
        return;
    }
    while (first) {
        Entry* next = first->next;
        first->next = NULL;
        append(c, first);
        first = next;
    }
}

static int queueStateChange(GvlClient* c, const GvlMessage* m)
{
    /* With the link down there is nothing to queue, as the state sent after AUTH_OK includes this
       change. Running out of memory is no error for the caller either, since the restarted link
       brings the state up to date. So the result is GVL_OK in each case. */
    if (c->state != LINK_READY) return GVL_OK;
    Entry* e = newEntry(c, m);
    if (!e) retryLater(c, GVL_LOG_ERROR, "out of memory for a %s; link restarted to send the state again", gvl_message_name(m->type));
    else queueStateList(c, e);
    return GVL_OK;
}

/* For module data and rcon results, which no state can replace. They are queued with the link down
   as well, and when there is no room the caller is told with GVL_ERR_FULL. */
static int queueData(GvlClient* c, const GvlMessage* m)
{
    Entry* e = newEntry(c, m);
    if (!e) return GVL_ERR_SYSTEM;
    /* Reaching a limit exactly is allowed. With a share of 262144 and 261000 bytes queued for the
       player, a frame of 1200 is refused (262200) even if the total has room, so one player cannot
       crowd out the others. */
    int overTotal = c->queued + e->size > c->queue_limit;
    int overPlayer = m->type == GVL_MODULE_DATA && c->players[m->slot].queued + e->size > c->player_queue_limit;
    if (overTotal || overPlayer) {
        free(e);
        if (!c->full_logged)
            logLine(&c->cb, GVL_LOG_WARN, "queue full (%s): %s dropped", overPlayer ? "this player's share" : "all of it",
                    gvl_message_name(m->type));
        c->full_logged = 1;
        return GVL_ERR_FULL;
    }
    /* The warning comes once per full spell: it is held back until an entry has been accepted
       again. */
    c->full_logged = 0;
    append(c, e);
    return GVL_OK;
}

static int badArgument(GvlClient* c, const char* call, const char* why)
{
    logLine(&c->cb, GVL_LOG_WARN, "%s refused: %s", call, why);
    return GVL_ERR_ARGUMENT;
}

static int slotInRange(uint16_t slot)
{
    return slot < GVL_MAX_SLOTS;
}

int gvl_server_hello(GvlClient* c, const char* server_name, const char* game, const char* map)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!textFits(server_name, GVL_MAX_NAME) || !textFits(game, GVL_MAX_NAME) || !textFits(map, GVL_MAX_NAME))
        return badArgument(c, "gvl_server_hello", "a name is missing or over its cap");
    /* Kept even while the link is down. The first hello is also what allows gvl_poll to connect at
       all. */
    copyText(c->server_name, server_name, GVL_MAX_NAME);
    copyText(c->game, game, GVL_MAX_NAME);
    copyText(c->map, map, GVL_MAX_NAME);
    c->have_hello = 1;
    if (c->state != LINK_READY) return GVL_OK;
    /* A hello starts the state anew on gvserver's side: the players follow. */
    Entry* first;
    Entry* last;
    if (buildState(c, &first, &last) != GVL_OK)
        retryLater(c, GVL_LOG_ERROR, "out of memory for the link's state; link restarted");
    else queueStateList(c, first);
    return GVL_OK;
}

int gvl_player_join(GvlClient* c, uint16_t slot, const char* name, const char* address, const char* player_id)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!slotInRange(slot)) return badArgument(c, "gvl_player_join", "slot out of range");
    if (!textFits(name, GVL_MAX_NAME) || !textFits(address, GVL_MAX_ADDRESS) || !textFits(player_id, GVL_MAX_PLAYER_ID))
        return badArgument(c, "gvl_player_join", "a text is missing or over its cap");
    Player* p = &c->players[slot];
    /* A second join without a leave is refused, so one generation stands for one stay of one
       player. */
    if (p->present) return badArgument(c, "gvl_player_join", "the slot has a player (report the leave first)");
    p->present = 1;
    ++p->generation;
    copyText(p->name, name, GVL_MAX_NAME);
    copyText(p->address, address, GVL_MAX_ADDRESS);
    copyText(p->player_id, player_id, GVL_MAX_PLAYER_ID);
    GvlMessage m;
    joinMessage(c, slot, &m);
    return queueStateChange(c, &m);
}

int gvl_player_leave(GvlClient* c, uint16_t slot)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!slotInRange(slot) || !c->players[slot].present)
        return badArgument(c, "gvl_player_leave", "no player in that slot");
    /* Module data the player still has in the queue is left there. On a ready link it goes out
       ahead of the leave, in order; after a reconnect startReady() drops it because the slot is no
       longer present. */
    c->players[slot].present = 0;
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_PLAYER_LEAVE;
    m.slot = slot;
    return queueStateChange(c, &m);
}

int gvl_player_rename(GvlClient* c, uint16_t slot, const char* name)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!slotInRange(slot) || !c->players[slot].present)
        return badArgument(c, "gvl_player_rename", "no player in that slot");
    if (!textFits(name, GVL_MAX_NAME)) return badArgument(c, "gvl_player_rename", "the name is missing or over its cap");
    /* Stored first, so that the view below points at the client's own copy and a restarted link
       joins the player under the new name. */
    copyText(c->players[slot].name, name, GVL_MAX_NAME);
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_PLAYER_RENAME;
    m.slot = slot;
    m.text[0] = textView(c->players[slot].name);
    return queueStateChange(c, &m);
}

int gvl_module_data(GvlClient* c, uint16_t slot, const uint8_t* data, size_t length)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!slotInRange(slot) || !c->players[slot].present)
        return badArgument(c, "gvl_module_data", "no player in that slot");
    /* A null pointer is allowed only with length 0, which sends an empty packet. */
    if (length > GVL_MAX_MODULE_DATA || (length > 0 && !data))
        return badArgument(c, "gvl_module_data", "the packet is over its cap of 1400 bytes");
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_MODULE_DATA;
    m.slot = slot;
    m.data.data = data;
    m.data.length = length;
    return queueData(c, &m);
}

int gvl_map_change(GvlClient* c, const char* map)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!textFits(map, GVL_MAX_NAME)) return badArgument(c, "gvl_map_change", "the map name is missing or over its cap");
    copyText(c->map, map, GVL_MAX_NAME);
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_MAP_CHANGE;
    m.text[0] = textView(c->map);
    return queueStateChange(c, &m);
}

int gvl_rcon_result(GvlClient* c, uint32_t request, int ok, const char* answer)
{
    if (!c) return GVL_ERR_ARGUMENT;
    if (!textFits(answer, GVL_MAX_RCON_ANSWER))
        return badArgument(c, "gvl_rcon_result", "the answer is missing or over its cap");
    GvlMessage m;
    memset(&m, 0, sizeof m);
    m.type = GVL_RCON_RESULT;
    m.request = request;
    m.ok = ok ? 1 : 0;
    m.text[0] = textView(answer);
    /* Not tied to a player, so an answer waits out a lost link and is sent again until gvserver
       has handled it. */
    return queueData(c, &m);
}

// net.cpp -- the host's game connection and datagrams, UDP on loopback only
//
// One non-blocking socket, bound to 127.0.0.1, carries everything: the game
// connection to the server (sendPacket out, packet events in) and the
// module's own datagrams. It is polled once per frame from the frame loop,
// so the module only ever sees the network between two calls of ca, on the
// game's thread, as a real game would deliver it.
//
// Nothing ever leaves for an address outside 127.0.0.0/8: the server address
// is checked when it is chosen, every datagram destination when it is sent.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "host.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

enum {
    // The largest UDP payload IPv4 can carry.
    NET_DATAGRAM_MAX = 65507,
    // Packets handed to the module per frame: a burst from the server waits
    // in the socket for later frames instead of flooding the module's queue.
    NET_DELIVER_PER_FRAME = 32,
    // Datagrams read per frame at most, dropped ones included, so a stream
    // of strangers cannot hold the frame loop either.
    NET_READ_PER_FRAME = 256,
    // How long a refused packet is offered again, once a frame, before it is
    // given up: longer than the module's slowest drain pace (two gv_Sleep
    // periods of at most 500 ms), so a full queue alone never loses one.
    NET_REFUSED_KEEP_MS = 5000,
    // Datagram destinations whose answers are relayed like the server's.
    NET_ANSWER_SOURCES = 8,
    NET_RECEIVE_BUFFER = 1 << 20
};

struct NetEndpoint {
    uint32_t address; // host byte order
    uint16_t port;
};

struct NetState {
    SOCKET sock;
    int started;     // WSAStartup succeeded
    int trace;
    int connected;
    NetEndpoint server;
    uint16_t localPort;
    // Where the module sent datagrams last: masters answer through the game's
    // packet events, from the address they were asked at.
    NetEndpoint answerSources[NET_ANSWER_SOURCES];
    int answerSourceCount;
    // A received datagram the module has not taken yet.
    int pending;
    int pendingLength;
    int pendingOffers;
    DWORD pendingRefusedAt;
    NetEndpoint pendingFrom;
};

static NetState s_conn = {INVALID_SOCKET, 0, 0, 0, {0, 0}, 0, {}, 0, 0, 0, 0, 0, {0, 0}};
static char s_datagram[NET_DATAGRAM_MAX];

// ---- addresses ----

int host_isLoopback(uint32_t address)
{
    return (address >> 24) == 127;
}

// Reads one decimal number of at most maxDigits digits, no sign, no blanks.
static int readNumber(const char** s, unsigned maxValue, int maxDigits, unsigned* out)
{
    const char* p = *s;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > maxDigits) return 0;
        v = v * 10 + (unsigned)(*p - '0');
        ++p;
    }
    if (digits == 0 || v > maxValue) return 0;
    *s = p;
    *out = v;
    return 1;
}

// Four dotted decimal parts, nothing else: inet_addr would also take forms
// such as "127.1" or hex, which a player never means.
static const char* readDotted(const char* s, uint32_t* address)
{
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned part;
        if (i > 0) {
            if (*s != '.') return nullptr;
            ++s;
        }
        if (!readNumber(&s, 255, 3, &part)) return nullptr;
        a = a << 8 | part;
    }
    *address = a;
    return s;
}

int host_parseAddress(const char* text, uint32_t* address)
{
    if (!text) return 0;
    const char* end = readDotted(text, address);
    return end && *end == 0;
}

int host_parseAddressPort(const char* text, uint32_t* address, uint16_t* port)
{
    if (!text) return 0;
    const char* p = readDotted(text, address);
    if (!p || *p != ':') return 0;
    ++p;
    unsigned v;
    if (!readNumber(&p, 65535, 5, &v) || *p != 0 || v == 0) return 0;
    *port = (uint16_t)v;
    return 1;
}

static void endpointText(const NetEndpoint* e, char* out, size_t capacity)
{
    snprintf(out, capacity, "%u.%u.%u.%u:%u", (unsigned)(e->address >> 24),
             (unsigned)(e->address >> 16 & 255), (unsigned)(e->address >> 8 & 255),
             (unsigned)(e->address & 255), (unsigned)e->port);
}

static void toSockaddr(const NetEndpoint* e, sockaddr_in* sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(e->address);
    sa->sin_port = htons(e->port);
}

static int sameEndpoint(const NetEndpoint* a, const NetEndpoint* b)
{
    return a->address == b->address && a->port == b->port;
}

// Outside text for a host line: cut to the capacity, and anything that is
// not printable shown as '?', so one line stays one line.
static void shownText(char* out, size_t capacity, const char* text)
{
    host_copy(out, capacity, text);
    for (char* p = out; *p; ++p)
        if ((unsigned char)*p < 32 || (unsigned char)*p >= 127) *p = '?';
}

// The first bytes of a packet, printable ones as they are, for trace lines.
static void headText(const void* bytes, int length, char* out, size_t capacity)
{
    const unsigned char* b = (const unsigned char*)bytes;
    size_t n = 0;
    for (int i = 0; i < length && i < 8 && n + 1 < capacity; ++i)
        out[n++] = (b[i] >= 32 && b[i] < 127 && b[i] != '"') ? (char)b[i] : '.';
    out[n] = 0;
}

static void rememberAnswerSource(const NetEndpoint* to)
{
    for (int i = 0; i < s_conn.answerSourceCount; ++i) {
        if (!sameEndpoint(&s_conn.answerSources[i], to)) continue;
        // Most recent first: when the table is full the one unused longest goes.
        NetEndpoint keep = s_conn.answerSources[i];
        memmove(&s_conn.answerSources[1], &s_conn.answerSources[0], (size_t)i * sizeof keep);
        s_conn.answerSources[0] = keep;
        return;
    }
    int n = s_conn.answerSourceCount < NET_ANSWER_SOURCES ? s_conn.answerSourceCount
                                                         : NET_ANSWER_SOURCES - 1;
    memmove(&s_conn.answerSources[1], &s_conn.answerSources[0], (size_t)n * sizeof *to);
    s_conn.answerSources[0] = *to;
    s_conn.answerSourceCount = n + 1;
}

// Header kinds of master answers: a master list, a file block, a test.
static int isMasterKind(char kind)
{
    return kind == '1' || kind == 'C' || kind == 'M';
}

static int isAnswerSource(const NetEndpoint* from)
{
    for (int i = 0; i < s_conn.answerSourceCount; ++i)
        if (sameEndpoint(&s_conn.answerSources[i], from)) return 1;
    return 0;
}

// ---- start and stop ----

int host_netStart(int trace)
{
    s_conn.trace = trace;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        host_line("net: Winsock did not start; no game connection");
        return 0;
    }
    s_conn.started = 1;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        host_line("net: no UDP socket (error %d); no game connection", WSAGetLastError());
        return 0;
    }
    sockaddr_in local;
    NetEndpoint any = {0x7F000001u, 0};
    toSockaddr(&any, &local);
    u_long nonBlocking = 1;
    if (bind(s, (sockaddr*)&local, sizeof local) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        host_line("net: cannot set up the socket on 127.0.0.1 (error %d)", WSAGetLastError());
        closesocket(s);
        return 0;
    }
    // A datagram to a closed port would otherwise make the next receive fail
    // with a reset; the relay has no use for that report. Where the ioctl is
    // not known the receive loop skips the reset instead.
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    // Room for a burst from the server: what the socket cannot hold is lost
    // before the relay sees it. The system may grant less; that is kept.
    int receiveBuffer = NET_RECEIVE_BUFFER;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&receiveBuffer, sizeof receiveBuffer);
    int nameLength = sizeof local;
    if (getsockname(s, (sockaddr*)&local, &nameLength) == 0)
        s_conn.localPort = ntohs(local.sin_port);
    s_conn.sock = s;
    return 1;
}

void host_netStop()
{
    if (s_conn.sock != INVALID_SOCKET) closesocket(s_conn.sock);
    s_conn.sock = INVALID_SOCKET;
    s_conn.connected = 0;
    if (s_conn.started) WSACleanup();
    s_conn.started = 0;
}

// ---- the game connection ----

int host_connect(const char* addressPort)
{
    char shown[64];
    shownText(shown, sizeof shown, addressPort);
    NetEndpoint to;
    if (!host_parseAddressPort(addressPort, &to.address, &to.port)) {
        host_line("connect: \"%s\" is not ADDR:PORT (dotted IPv4 address, port 1 to 65535)",
                  shown);
        return 0;
    }
    char text[32];
    endpointText(&to, text, sizeof text);
    if (!host_isLoopback(to.address)) {
        host_line("connect: refused %s: only loopback addresses (127.x.x.x) are allowed", text);
        return 0;
    }
    if (s_conn.sock == INVALID_SOCKET) {
        host_line("connect: no socket, cannot connect to %s", text);
        return 0;
    }
    // A packet of the old server still waiting is not the new server's.
    if (s_conn.pending && s_conn.connected && sameEndpoint(&s_conn.pendingFrom, &s_conn.server) &&
        !sameEndpoint(&to, &s_conn.server))
        s_conn.pending = 0;
    s_conn.server = to;
    s_conn.connected = 1;
    host_setServerAddress(text);
    host_line("connected to %s (game socket 127.0.0.1:%u)", text, (unsigned)s_conn.localPort);
    return 1;
}

void host_disconnect()
{
    if (!s_conn.connected) {
        host_line("disconnect: not connected");
        return;
    }
    char text[32];
    endpointText(&s_conn.server, text, sizeof text);
    if (s_conn.pending && sameEndpoint(&s_conn.pendingFrom, &s_conn.server)) s_conn.pending = 0;
    s_conn.connected = 0;
    host_setServerAddress("");
    host_line("disconnected from %s", text);
}

static int sendTo(const NetEndpoint* to, int length, const void* bytes)
{
    sockaddr_in sa;
    toSockaddr(to, &sa);
    int sent = sendto(s_conn.sock, (const char*)bytes, length, 0, (sockaddr*)&sa, sizeof sa);
    if (sent == length) return 1;
    char text[32];
    endpointText(to, text, sizeof text);
    if (sent < 0)
        host_line("net: sending %d bytes to %s failed (error %d)", length, text, WSAGetLastError());
    else
        host_line("net: only %d of %d bytes went to %s", sent, length, text);
    return 0;
}

int host_sendPacket(int length, const void* bytes)
{
    if (length < 0 || (length > 0 && !bytes)) {
        host_line("sendPacket: bad packet (length %d%s)", length, bytes ? "" : ", no bytes");
        return 0;
    }
    if (length > NET_DATAGRAM_MAX) {
        host_line("sendPacket: %d bytes do not fit one datagram; dropped", length);
        return 0;
    }
    if (!s_conn.connected) {
        host_line("sendPacket: %d bytes dropped (not connected)", length);
        return 0;
    }
    if (s_conn.trace) {
        char text[32], head[16];
        endpointText(&s_conn.server, text, sizeof text);
        headText(bytes, length, head, sizeof head);
        host_line("packet -> %s: %d bytes \"%s\"", text, length, head);
    }
    return sendTo(&s_conn.server, length, length ? bytes : "");
}

int host_sendDatagram(const char* address, int port, int length, const void* bytes)
{
    char shown[64];
    shownText(shown, sizeof shown, address ? address : "(no address)");
    // Only the low half of the port carries meaning.
    NetEndpoint to = {0, (uint16_t)((unsigned)port & 0xFFFFu)};
    if (length < 0 || (length > 0 && !bytes)) {
        host_line("sendDatagram: bad datagram to %s:%u (length %d)", shown, (unsigned)to.port,
                  length);
        return 0;
    }
    if (!host_parseAddress(shown, &to.address) || !host_isLoopback(to.address)) {
        host_line("sendDatagram: dropped %d bytes to %s:%u: not an IPv4 loopback address", length,
                  shown, (unsigned)to.port);
        return 0;
    }
    if (to.port == 0 || length > NET_DATAGRAM_MAX || s_conn.sock == INVALID_SOCKET) {
        host_line("sendDatagram: dropped %d bytes to %s:%u (%s)", length, shown, (unsigned)to.port,
                  to.port == 0 ? "port 0" : length > NET_DATAGRAM_MAX ? "too long" : "no socket");
        return 0;
    }
    if (s_conn.trace) {
        char head[16];
        headText(bytes, length, head, sizeof head);
        host_line("datagram -> %s:%u: %d bytes \"%s\"", shown, (unsigned)to.port, length, head);
    }
    rememberAnswerSource(&to);
    return sendTo(&to, length, length ? bytes : "");
}

// ---- receiving ----

// Offers the pending datagram; 1 when the module took it (or it was given
// up), 0 when it stays pending for the next frame.
static int offerPending(HostPacketSink sink)
{
    const char* refused = sink(s_conn.pendingLength, s_datagram);
    if (!refused) {
        s_conn.pending = 0;
        return 1;
    }
    char text[32];
    endpointText(&s_conn.pendingFrom, text, sizeof text);
    DWORD now = GetTickCount();
    if (++s_conn.pendingOffers == 1) {
        s_conn.pendingRefusedAt = now;
        host_line("cb %d: %s (%d bytes from %s kept for the next frames)", GV_EVENT_PACKET, refused,
                  s_conn.pendingLength, text);
    }
    if (now - s_conn.pendingRefusedAt >= (DWORD)NET_REFUSED_KEEP_MS) {
        host_line("cb %d: %s; %d bytes from %s dropped after %d offers", GV_EVENT_PACKET, refused,
                  s_conn.pendingLength, text, s_conn.pendingOffers);
        s_conn.pending = 0;
        return 1;
    }
    return 0;
}

void host_pollNet(HostPacketSink sink)
{
    if (s_conn.sock == INVALID_SOCKET) return;
    int delivered = 0;
    for (int reads = 0; delivered < NET_DELIVER_PER_FRAME;) {
        if (s_conn.pending) {
            if (!offerPending(sink)) return; // the module is full: try again next frame
            ++delivered;
            continue;
        }
        if (reads++ >= NET_READ_PER_FRAME) return;
        sockaddr_in from;
        int fromLength = sizeof from;
        int got = recvfrom(s_conn.sock, s_datagram, sizeof s_datagram, 0, (sockaddr*)&from,
                           &fromLength);
        if (got < 0) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) return;
            // An earlier datagram found a closed port; that says nothing about
            // what waits behind it.
            if (error == WSAECONNRESET) continue;
            if (error == WSAEMSGSIZE) {
                host_line("net: dropped a datagram longer than %d bytes", NET_DATAGRAM_MAX);
                continue;
            }
            host_line("net: receive failed (error %d)", error);
            return;
        }
        NetEndpoint sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        char text[32];
        endpointText(&sender, text, sizeof text);
        int fromServer = s_conn.connected && sameEndpoint(&sender, &s_conn.server);
        if (from.sin_family != AF_INET || (!fromServer && !isAnswerSource(&sender))) {
            host_line("net: dropped %d bytes from %s (%s)", got, text,
                      s_conn.connected ? "not the server" : "not connected");
            continue;
        }
        // Each way carries its own kinds: from where the module sent datagrams
        // only master answers, and none of those from the game server, so a
        // sender at a master's address cannot speak as the server, nor the
        // server as a master.
        const int masterKind = got >= 4 && isMasterKind(s_datagram[3]);
        if (fromServer ? masterKind : !masterKind) {
            host_line("net: dropped %d bytes from %s (%s)", got, text,
                      fromServer ? "a master answer from the server" : "no master answer");
            continue;
        }
        if (s_conn.trace) {
            char head[16];
            headText(s_datagram, got, head, sizeof head);
            host_line("packet <- %s: %d bytes \"%s\"", text, got, head);
        }
        s_conn.pending = 1;
        s_conn.pendingLength = got;
        s_conn.pendingOffers = 0;
        s_conn.pendingFrom = sender;
    }
}

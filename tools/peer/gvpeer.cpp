// gvpeer.cpp -- the reference server-side peer: one game connection over UDP
//
// Serves one game on loopback the way the service's server side would: it
// learns the client's tag and identity from its join, sends the hello and
// the requests of a script, and prints every client payload it reads back.
// Everything stays on 127.0.0.1; a game address elsewhere is refused.
//
//   gvpeer [--port N] [--game ADDR:PORT] [--script FILE] [--timeout MS]
//
// Script lines (blank lines and lines starting with # are skipped):
//   hello FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]   the hello; the peer
//                                   takes the key of its numbers at once
//   message TEXT                    'A': a console message for the player
//   request LETTER [ARGUMENT]       'B': a request with its argument
//   restart LETTER PIECE            'O': PIECE is a number or -
//   payload TEXT                    any payload: its kind letter, then the text
//   patterns ENTRY|ENTRY...         'S': pattern entries
//   scrambled on|off                frame what follows with the key or plain
//   wait MS                         read answers for MS milliseconds
// After every sending line the peer reads answers for 300 ms.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_codec.h"

using gvpeer::Bytes;

namespace {

struct Peer {
    int sock = -1;
    sockaddr_in game{};
    bool haveGame = false;
    uint32_t tag = 0;
    std::string key;
    bool scrambled = false;
    int framesRead = 0;
    int badFrames = 0;
};

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isLoopback(const sockaddr_in& a)
{
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

bool parseEndpoint(const char* text, sockaddr_in* out)
{
    char host[64];
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text || static_cast<size_t>(colon - text) >= sizeof host) return false;
    memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = 0;
    char* end = nullptr;
    unsigned long port = strtoul(colon + 1, &end, 10);
    if (*end || port == 0 || port > 65535) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

std::string shown(const std::string& text)
{
    std::string s;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

void describe(Peer* peer, const Bytes& payload)
{
    if (payload.empty()) {
        printf("client: empty payload\n");
        return;
    }
    gvpeer::Join join;
    gvpeer::HelloAck ack;
    gvpeer::ValueLine value;
    gvpeer::BindingList bindings;
    gvpeer::CvarList cvars;
    gvpeer::FindingStatus finding;
    gvpeer::CheckAck check;
    gvpeer::IdentityReport identity;
    gvpeer::MemoryAnswer memory;
    gvpeer::Forward forward;
    if (gvpeer::readJoin(payload, &join)) {
        peer->tag = join.tag;
        printf("client: join, tag %08X, identity %s\n", join.tag, shown(join.identity).c_str());
    } else if (gvpeer::readHelloAck(payload, &ack)) {
        printf("client: hello acknowledged, platform %c\n", ack.platform);
    } else if (gvpeer::readValueLine(payload, &value)) {
        printf("client: value (%c) %s = \"%s\"\n", value.letter, shown(value.name).c_str(), shown(value.value).c_str());
    } else if (gvpeer::readBindingList(payload, &bindings)) {
        printf("client: %zu key bindings listed, %d counted\n", bindings.entries.size(), bindings.count);
        for (const auto& e : bindings.entries) printf("    %s = %s\n", shown(e.key).c_str(), shown(e.binding).c_str());
    } else if (gvpeer::readCvarList(payload, &cvars)) {
        printf("client: %s\n", shown(cvars.closing).c_str());
        for (const auto& n : cvars.names) printf("    %s\n", shown(n).c_str());
    } else if (gvpeer::readFindingStatus(payload, &finding)) {
        printf("client: finding status (%c) %d\n", finding.letter, finding.status);
    } else if (gvpeer::readCheckAck(payload, &check)) {
        printf("client: check parameters (%c) acknowledged, %d tokens\n", check.letter, check.tokens);
    } else if (gvpeer::readIdentityReport(payload, &identity)) {
        printf("client: identity %s%s%s\n", shown(identity.identity).c_str(), identity.hasFirst ? ", first " : "",
               shown(identity.first).c_str());
    } else if (gvpeer::readMemoryAnswer(payload, &memory)) {
        printf("client: memory (%c) at %llX, %u bytes, digest %s\n", memory.letter,
               static_cast<unsigned long long>(memory.address), memory.length, memory.digest.c_str());
    } else if (gvpeer::readForward(payload, &forward)) {
        printf("client: forwarded %c%c \"%s\"\n", forward.kind, forward.question ? forward.question : ' ',
               shown(forward.argument).c_str());
    } else {
        printf("client: payload '%c', %zu bytes: %s\n", payload[0], payload.size(), shown(gvpeer::textOf(payload)).c_str());
    }
}

// Reads and prints what arrives for `ms` milliseconds.
void readAnswers(Peer* peer, int ms)
{
    long long until = nowMs() + ms;
    for (;;) {
        long long left = until - nowMs();
        if (left <= 0) return;
        pollfd p = {peer->sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(peer->sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        if (!isLoopback(from)) continue;
        if (!peer->haveGame) {
            peer->game = from;
            peer->haveGame = true;
            printf("peer: game at 127.0.0.1:%u\n", ntohs(from.sin_port));
        }
        ++peer->framesRead;
        gvpeer::Frame f = gvpeer::readFrame(Bytes(buffer, buffer + n), peer->key);
        if (!f.valid) {
            ++peer->badFrames;
            printf("client: bad frame of %zd bytes: %s\n", n, f.error.c_str());
            continue;
        }
        describe(peer, f.payload);
    }
}

bool send(Peer* peer, const Bytes& payload)
{
    if (!peer->haveGame) {
        printf("peer: no game yet; nothing sent\n");
        return false;
    }
    Bytes frame = peer->scrambled && !peer->key.empty() ? gvpeer::scrambledFrame(peer->key, payload)
                                                        : gvpeer::plainFrame(peer->tag, payload);
    ssize_t sent = sendto(peer->sock, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer->game),
                          sizeof peer->game);
    if (sent != static_cast<ssize_t>(frame.size())) {
        printf("peer: sending failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}

std::string restOf(const std::string& line, size_t from)
{
    while (from < line.size() && line[from] == ' ') ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

// One script line; false for a line the peer does not understand.
bool runLine(Peer* peer, const std::string& line)
{
    char word[32] = {0};
    if (sscanf(line.c_str(), "%31s", word) != 1 || word[0] == '#') return true;
    std::string rest = restOf(line, strlen(word) + line.find(word));
    bool sent = false;
    if (!strcmp(word, "hello")) {
        gvpeer::Hello h;
        char first = 0, guid[64] = {0};
        int n = sscanf(rest.c_str(), "%c %d %d %d %d %d %d %d %63s", &first, &h.serverVersion, &h.requiredClient,
                       &h.requiredAgent, &h.keys[0], &h.keys[1], &h.keys[2], &h.keys[3], guid);
        if (n < 8) return false;
        h.first = first;
        h.guid = guid;
        sent = send(peer, gvpeer::helloPayload(h));
        peer->key = gvpeer::deriveKey(h.keys[0], h.keys[1], h.keys[2], h.keys[3]);
    } else if (!strcmp(word, "message")) {
        sent = send(peer, gvpeer::messagePayload(rest));
    } else if (!strcmp(word, "request")) {
        if (rest.empty()) return false;
        sent = send(peer, gvpeer::requestPayload(rest[0], restOf(rest, 1)));
    } else if (!strcmp(word, "restart")) {
        std::string piece = restOf(rest, 1);
        if (rest.size() < 3 || rest[1] != ' ' || piece.empty()) return false;
        sent = send(peer, gvpeer::restartPayload(rest[0], piece == "-" ? -1 : atoi(piece.c_str())));
    } else if (!strcmp(word, "payload")) {
        if (rest.empty()) return false;
        sent = send(peer, gvpeer::bytesOf(rest));
    } else if (!strcmp(word, "patterns")) {
        std::vector<std::string> entries;
        size_t start = 0;
        for (size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == '|') {
                entries.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        sent = send(peer, gvpeer::patternPayload(entries));
    } else if (!strcmp(word, "scrambled")) {
        peer->scrambled = rest == "on";
        return rest == "on" || rest == "off";
    } else if (!strcmp(word, "wait")) {
        readAnswers(peer, atoi(rest.c_str()));
        return true;
    } else {
        return false;
    }
    if (sent) readAnswers(peer, 300);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 27961;
    int timeoutMs = 10000;
    const char* gameText = nullptr;
    const char* scriptPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--game") && i + 1 < argc)
            gameText = argv[++i];
        else if (!strcmp(argv[i], "--script") && i + 1 < argc)
            scriptPath = argv[++i];
        else if (!strcmp(argv[i], "--timeout") && i + 1 < argc)
            timeoutMs = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: gvpeer [--port N] [--game ADDR:PORT] [--script FILE] [--timeout MS]\n");
            return 2;
        }
    }
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "gvpeer: port %d is not 1 to 65535\n", port);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Peer peer;
    peer.sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer.sock < 0 || bind(peer.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fprintf(stderr, "gvpeer: cannot bind 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 2;
    }
    printf("peer: listening on 127.0.0.1:%d\n", port);

    if (gameText) {
        if (!parseEndpoint(gameText, &peer.game) || !isLoopback(peer.game)) {
            fprintf(stderr, "gvpeer: the game must be at a loopback ADDR:PORT, not \"%s\"\n", gameText);
            return 2;
        }
        peer.haveGame = true;
        // A packet for no client's tag: the module answers with its join.
        send(&peer, gvpeer::messagePayload("gvpeer"));
    }
    // Wait for the game to speak (its join, or anything it sends first).
    long long until = nowMs() + timeoutMs;
    while (peer.framesRead == 0 && nowMs() < until) readAnswers(&peer, 200);
    if (peer.framesRead == 0) {
        fprintf(stderr, "gvpeer: no packet from the game within %d ms\n", timeoutMs);
        return 2;
    }

    int badLines = 0;
    if (scriptPath) {
        FILE* script = fopen(scriptPath, "r");
        if (!script) {
            fprintf(stderr, "gvpeer: cannot open the script %s\n", scriptPath);
            return 2;
        }
        char line[4096];
        int number = 0;
        while (fgets(line, sizeof line, script)) {
            ++number;
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            printf("peer> %s\n", text.c_str());
            if (!runLine(&peer, text)) {
                printf("peer: line %d not understood: %s\n", number, text.c_str());
                ++badLines;
            }
        }
        fclose(script);
    }
    printf("peer: %d frames read, %d bad\n", peer.framesRead, peer.badFrames);
    close(peer.sock);
    return peer.badFrames || badLines ? 1 : 0;
}

// main.cpp -- gvpeer, the reference server-side peer: its command line and summary
//
// Serves one game on loopback the way the service's server side would: it
// waits for the game's first frame, draws the client's join, sends the hello
// and the requests of a script, and prints every client frame it reads in
// readable form. It answers nothing by itself; what it checks is the
// exchange: every request the client must answer is answered, with the
// answer that belongs to it, and nothing else comes back.
//
//   gvpeer [--port N] [--port-file FILE] [--game ADDR:PORT] [--script FILE]
//          [--timeout MS] [--answer-wait MS] [--quiet MS] [--key-line TEXT]
//
//   --port N         UDP port on 127.0.0.1 (default 27961); 0 takes a free one
//   --port-file FILE write the bound port to FILE (it appears complete or not
//                    at all); the first output line names it as well
//   --game ADDR:PORT the game's address, known in advance; otherwise the peer
//                    waits for the game's first frame and answers its sender
//   --script FILE    the requests to run (script.cpp); without one the peer only
//                    waits for the game and reports
//   --timeout MS     the whole session ends after MS (default 30000): waiting
//                    for the game included; a script still running then is
//                    left unfinished
//   --answer-wait MS how long to wait for one join, acknowledgement or answer
//                    (default 5000; never past the timeout)
//   --quiet MS       how long to listen after a request that gets no answer,
//                    and after the script (default 500)
//   --key-line TEXT  the first line of the player's key file: joins and
//                    identity reports must carry the identity made from it
//   --shots DIR      where received screenshots are written, as the name the
//                    client announced them by (default: not written)
//   --log-port N     also listen on 127.0.0.1:N (0: a free port) as the remote
//                    screenshot log, for the client's signature datagrams
//   --log-port-file FILE
//                    write the log port to FILE (before the --port-file)
//   --log-password TEXT
//                    the log password the signatures are unscrambled with
//   --master-port N  also serve as a master on 127.0.0.1:N (0: a free port):
//                    master requests come there, the answers leave from it
//   --master-port-file FILE
//                    write the master port to FILE (before the --port-file)
//
// The script's words are listed at the top of script.cpp.
//
// Client frames are read in both framings at any time, master requests
// whenever they come; piece requests for the container being served are
// answered as they come. Upload pieces are shown by letter, number and
// size; a received screenshot as its file.
//
// Exit codes: 0 the exchange completed (the game spoke, every join,
// acknowledgement, answer, progress and violation report awaited arrived,
// no frame was bad, nothing unasked came back, no plain frame other than a
// join followed the switch, no rule fault, every datagram on the master
// port was a master request, no module request came where none may); 1 it
// did not; 2 bad arguments, script or socket. Everything stays on
// 127.0.0.1: a game address elsewhere is refused, frames from elsewhere are
// never read.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer.h"

using namespace gvpeer_tool;

namespace {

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

bool writePortFile(const char* path, int port)
{
    std::string temporary = std::string(path) + ".tmp";
    FILE* f = fopen(temporary.c_str(), "w");
    if (!f) return false;
    bool good = fprintf(f, "%d\n", port) > 0;
    good = fclose(f) == 0 && good;
    return good && rename(temporary.c_str(), path) == 0;
}

// A UDP socket on 127.0.0.1:*port (0: a free one), *port then the one bound;
// -1 with the reason on standard error.
int openPort(int32_t* port, const char* what)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(*port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        fprintf(stderr, "gvpeer: cannot bind %s127.0.0.1:%d: %s\n", what, *port, strerror(errno));
        if (sock >= 0) close(sock);
        return -1;
    }
    *port = ntohs(local.sin_port);
    return sock;
}

// A side port (the screenshot log, the master): opened, announced, its port
// written to `portFile` when one is given. False on any failure.
bool openSidePort(int32_t* port, int* sock, const char* what, const char* portFile)
{
    const std::string named = std::string("the ") + what + " port ";
    *sock = openPort(port, named.c_str());
    if (*sock < 0) return false;
    printf("peer: the %s listens on 127.0.0.1:%d\n", what, *port);
    if (portFile && !writePortFile(portFile, *port)) {
        fprintf(stderr, "gvpeer: cannot write the %s port file %s\n", what, portFile);
        return false;
    }
    return true;
}

void printSummary(const Peer* peer, bool complete, const std::string& why)
{
    const Stats& s = peer->stats;
    printf("peer: summary\n");
    printf("peer:   client frames  %d read: %d plain, %d scrambled, %d bad", s.framesRead, s.plainRead, s.scrambledRead,
           s.badFrames);
    if (s.ignored) printf("; %d from elsewhere ignored", s.ignored);
    printf("\n");
    printf("peer:   peer frames    %d sent: %d plain, %d scrambled\n", s.plainSent + s.scrambledSent, s.plainSent,
           s.scrambledSent);
    if (peer->haveTag)
        printf("peer:   client         tag %08X, %d join(s), %d acknowledgement(s), %s\n", peer->tag, s.joins, s.acks,
               peer->switched ? "switched to scrambled" : s.acks ? "plain again after an update hello" : "never switched");
    else
        printf("peer:   client         no tag seen, %d acknowledgement(s)\n", s.acks);
    printf("peer:   payload kinds ");
    if (s.kinds.empty()) printf(" none");
    for (size_t i = 0; i < s.kinds.size(); ++i)
        printf("%s %s %d", i ? "," : "", s.kinds[i].first.c_str(), s.kinds[i].second);
    printf("\n");
    printf("peer:   requests       %d sent: %d answered, %d silent as due\n", s.requests, s.answered, s.silentAsDue);
    printf("peer:   faults         %d missing, %d unexpected, %d plain after the switch, %d join, %d acknowledgement, "
           "%d identity\n",
           s.missing, s.unexpected, s.plainAfterSwitch, s.joinFaults, s.ackFaults, s.identityFaults);
    printf("peer:   rules          %d payload(s) sent, %d progress report(s), %d exchange(s) completed, %d violation "
           "report(s), %d rule fault(s)\n",
           s.rulePayloads, s.progressReports, s.exchangesCompleted, s.violationReports, s.ruleFaults);
    if (s.shotsRequested || s.uploadHeaders || s.uploadPieces || s.signatures || s.badSignatures)
        printf("peer:   screenshots    %d requested, %d received, %d announcement(s), %d piece(s), %d upload fault(s), "
               "%d key fault(s), %d signature(s), %d bad signature(s)\n",
               s.shotsRequested, s.shotsReceived, s.uploadHeaders, s.uploadPieces, s.uploadFaults, s.shotFaults,
               s.signatures, s.badSignatures);
    if (peer->masters.sock >= 0)
        printf("peer:   masters        %d request(s), %d bad; answers sent: %d master text(s), %d file(s) in %d "
               "block(s), %d test(s), %d after the answer window\n",
               s.masterRequests, s.badMasterRequests, s.masterTexts, s.masterFiles, s.masterBlocks, s.masterTests,
               s.lateAnswers);
    if (s.moduleRequests || s.failureReports || s.containersSent || s.pieceRequests || s.agentOps)
        printf("peer:   modules        %d module request(s), %d failure report(s), %d module fault(s); %d "
               "container(s) sent in %d piece(s), %d piece request(s), %d sent again; %d agent operation(s)\n",
               s.moduleRequests, s.failureReports, s.moduleFaults, s.containersSent, s.piecesSent, s.pieceRequests,
               s.resends, s.agentOps);
    if (complete)
        printf("peer: exchange complete\n");
    else
        printf("peer: exchange INCOMPLETE: %s\n", why.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    int32_t port = 27961;
    int32_t timeoutMs = 30000;
    int32_t quietMs = 500;
    int32_t answerWaitMs = 5000;
    const char* gameText = nullptr;
    const char* scriptPath = nullptr;
    const char* portFile = nullptr;
    const char* keyLine = nullptr;
    const char* shotsDir = nullptr;
    const char* logPortFile = nullptr;
    const char* logPassword = nullptr;
    const char* masterPortFile = nullptr;
    int32_t logPort = -1;
    int32_t masterPort = -1;
    struct NumberOption {
        const char* name;
        int32_t* value;
    };
    const NumberOption numbers[] = {
        {"--port", &port}, {"--timeout", &timeoutMs}, {"--quiet", &quietMs}, {"--answer-wait", &answerWaitMs},
        {"--log-port", &logPort}, {"--master-port", &masterPort}};
    struct TextOption {
        const char* name;
        const char** value;
    };
    const TextOption texts[] = {
        {"--port-file", &portFile}, {"--game", &gameText}, {"--script", &scriptPath}, {"--key-line", &keyLine},
        {"--shots", &shotsDir}, {"--log-port-file", &logPortFile}, {"--log-password", &logPassword},
        {"--master-port-file", &masterPortFile}};
    for (int i = 1; i < argc; ++i) {
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = false;
        for (const NumberOption& o : numbers)
            if (v && !strcmp(argv[i], o.name)) known = number(v, o.value);
        for (const TextOption& o : texts)
            if (v && !strcmp(argv[i], o.name)) {
                *o.value = v;
                known = true;
            }
        if (!known) {
            fprintf(stderr, "usage: gvpeer [--port N] [--port-file FILE] [--game ADDR:PORT] [--script FILE]\n"
                            "              [--timeout MS] [--answer-wait MS] [--quiet MS] [--key-line TEXT]\n"
                            "              [--shots DIR] [--log-port N] [--log-port-file FILE] [--log-password TEXT]\n"
                            "              [--master-port N] [--master-port-file FILE]\n");
            return 2;
        }
        ++i;
    }
    if (port > 65535 || logPort > 65535 || masterPort > 65535 || timeoutMs <= 0 || answerWaitMs <= 0) {
        fprintf(stderr, "gvpeer: the port is 0 to 65535, the timeout and the answer wait above 0\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<Step> steps;
    if (scriptPath && !readScript(scriptPath, &steps)) return 2;

    Peer peer;
    peer.quietMs = quietMs;
    peer.answerWaitMs = answerWaitMs;
    if (keyLine) peer.identity = gvpeer::playerIdentityOf(keyLine);
    if (shotsDir) peer.screenshots.shotsDir = shotsDir;
    if (logPassword) peer.screenshots.logPassword = logPassword;
    if (gameText) {
        if (!parseEndpoint(gameText, &peer.game) || !isLoopback(peer.game)) {
            fprintf(stderr, "gvpeer: the game must be at a loopback ADDR:PORT, not \"%s\"\n", gameText);
            return 2;
        }
        peer.haveGame = true;
    }
    peer.sock = openPort(&port, "");
    if (peer.sock < 0) return 2;
    if (logPort >= 0 && !openSidePort(&logPort, &peer.screenshots.logSock, "screenshot log", logPortFile)) return 2;
    if (masterPort >= 0 && !openSidePort(&masterPort, &peer.masters.sock, "master", masterPortFile)) return 2;
    printf("peer: listening on 127.0.0.1:%d\n", port);
    if (portFile && !writePortFile(portFile, port)) {
        fprintf(stderr, "gvpeer: cannot write the port file %s\n", portFile);
        return 2;
    }
    if (!peer.identity.empty()) printf("peer: the key line makes identity %s\n", peer.identity.c_str());

    peer.deadline = nowMs() + timeoutMs;
    std::string why;
    auto because = [&why](const char* reason) { why += why.empty() ? reason : std::string("; ") + reason; };
    if (!peer.haveGame) {
        printf("peer: waiting for the game's first frame\n");
        readUntil(&peer, peer.deadline, gameKnown);
        if (!peer.haveGame) because("no frame from the game within the timeout");
    }
    size_t done = 0;
    if (peer.haveGame) {
        for (; done < steps.size() && nowMs() < peer.deadline; ++done) runStep(&peer, steps[done]);
        if (done < steps.size()) {
            printf("peer: timeout: %zu script line(s) not run\n", steps.size() - done);
            because("the timeout came before the end of the script");
        }
        // Whatever is still on its way counts too.
        readUntil(&peer, nowMs() + quietMs, nullptr);
    }
    const Stats& s = peer.stats;
    if (s.missing) because("awaited frames did not come");
    if (s.badFrames) because("bad frames");
    if (s.uploadFaults || s.shotFaults || s.badSignatures) because("faults in the screenshots");
    if (s.badMasterRequests) because("datagrams on the master port that are no master request or reuse a key");
    if (s.moduleFaults) because("module requests where none may come");
    if (s.unexpected || s.plainAfterSwitch || s.joinFaults || s.ackFaults || s.identityFaults || s.ruleFaults)
        because("faults in what the client sent");
    printSummary(&peer, why.empty(), why);
    close(peer.sock);
    if (peer.screenshots.logSock >= 0) close(peer.screenshots.logSock);
    if (peer.masters.sock >= 0) close(peer.masters.sock);
    return why.empty() ? 0 : 1;
}

// screenshot_role.cpp -- gvpeer's screenshot role: requests ('I'), the uploads
// that answer them ('G', 'H'), restarts ('O') and the remote log's datagram
//
// An upload counts as received only when every piece is there, the sizes add
// up and its MD5 digest is the one announced (gvpeer::UploadAssembler). A
// request whose key fails the test must never be answered. Its script words
// are listed in script.cpp.

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/shared.h"
#include "peer.h"

namespace gvpeer_tool {

namespace {

enum { SHOT_NAME_MAX = 64 };

std::string shotName(int number)
{
    char name[SHOT_NAME_MAX];
    snprintf(name, sizeof name, "gv%06d.png", number);
    return name;
}

// Writes a received screenshot into --shots DIR; the name is the peer's own
// (made from the request number), never a path the client sent.
std::string writeShot(const Peer* peer, const ShotRequest& shot, const Bytes& file)
{
    if (peer->screenshots.shotsDir.empty()) return "(not written: no --shots folder)";
    std::string path = peer->screenshots.shotsDir + "/" + shot.name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return "(cannot write " + path + ")";
    bool good = fwrite(file.data(), 1, file.size(), f) == file.size();
    good = fclose(f) == 0 && good;
    return good ? path : "(writing " + path + " failed)";
}

// After every announcement and piece: which requested screenshots are
// complete now, which uploads are to be asked for again.
void followShots(Peer* peer)
{
    for (ShotRequest& shot : peer->screenshots.requests) {
        if (shot.received || shot.faulted) continue;
        const gvpeer::UploadAssembler::Upload* upload = nullptr;
        for (const auto& u : peer->screenshots.uploads.uploads())
            if (u.header.name == shot.name) upload = &u;
        if (!upload) continue;
        if (shot.refusable) {
            shot.faulted = true;
            ++peer->stats.shotFaults;
            printf("peer: FAULT: the client announced %s, but the key of that request fails the test\n",
                   shot.name.c_str());
            continue;
        }
        Bytes file;
        std::string error;
        if (!peer->screenshots.uploads.complete(upload->header.letter, &file, &error)) continue;
        const char letter = upload->header.letter;
        if (!shot.restart.empty() && !shot.restartSent) {
            shot.restartSent = true;
            shot.headersAtRestart = upload->headers;
            shot.arrivalsAtRestart = upload->pieceOrder.size();
            printf("peer: %s is complete (%zu bytes); asking for it again from %s%s\n", shot.name.c_str(),
                   file.size(), shot.restart == "-" ? "the start" : "piece ", shot.restart == "-" ? "" : shot.restart.c_str());
            sendPayload(peer, gvpeer::restartPayload(letter, shot.restart == "-" ? -1 : atoi(shot.restart.c_str())));
            continue;
        }
        if (shot.restartSent) {
            if (shot.restart == "-") {
                // A restart from the start announces the file again, which
                // empties the assembly: complete now means every piece came again.
                if (upload->headers <= shot.headersAtRestart) continue;
            } else {
                const size_t first = static_cast<size_t>(atoi(shot.restart.c_str()));
                const size_t count = upload->pieces.size();
                std::vector<bool> again(count, false);
                for (size_t i = shot.arrivalsAtRestart; i < upload->pieceOrder.size(); ++i) {
                    const size_t n = static_cast<size_t>(upload->pieceOrder[i]);
                    if (n < count) again[n] = true;
                }
                bool all = true;
                for (size_t n = first; n < count; ++n) all = all && again[n];
                if (!all) continue;
                if (upload->headers != shot.headersAtRestart) {
                    ++peer->stats.uploadFaults;
                    printf("peer: FAULT: %s was announced again after a restart from piece %zu\n", shot.name.c_str(), first);
                }
            }
        }
        shot.received = true;
        ++peer->stats.shotsReceived;
        const std::string where = writeShot(peer, shot, file);
        printf("peer: screenshot %d received: %s, %zu bytes, MD5 %s, letter %c, %d announcement(s), %zu piece(s) read\n",
               shot.number, where.c_str(), file.size(), upload->header.digest.c_str(), letter, upload->headers,
               upload->pieceOrder.size());
    }
}

} // namespace

// 'G' and 'H': true when the payload was one of them.
bool takeUpload(Peer* peer, const char* framing, const Bytes& payload)
{
    gvpeer::UploadHeader header;
    gvpeer::UploadPiece piece;
    if (gvpeer::readUploadHeader(payload, &header)) {
        ++peer->stats.uploadHeaders;
        printf("client: %s upload announced (G): letter %c, %s, %lu bytes, MD5 %s\n", framing, header.letter,
               shown(header.name).c_str(), header.size, header.digest.c_str());
    } else if (gvpeer::readUploadPiece(payload, &piece)) {
        ++peer->stats.uploadPieces;
        printf("client: %s upload piece (H): letter %c, piece %d, %zu bytes\n", framing, piece.letter, piece.number,
               piece.data.size());
    } else {
        return false;
    }
    if (!peer->screenshots.uploads.take(payload)) {
        ++peer->stats.uploadFaults;
        printf("peer: FAULT: a piece of letter %c, which no announcement opened\n", piece.letter);
    }
    followShots(peer);
    return true;
}

// One datagram on the log port: a signature, read with the log password.
void takeLogDatagram(Peer* peer)
{
    static uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(peer->screenshots.logSock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n < 0 || !isLoopback(from)) return;
    gvpeer::Signature sig;
    if (gvpeer::readSignature(Bytes(buffer, buffer + n), peer->screenshots.logPassword, &sig)) {
        ++peer->stats.signatures;
        printf("peer: log signature of %zd bytes from %s: %s\n", n, shown(sig.user).c_str(), shown(sig.line).c_str());
    } else {
        ++peer->stats.badSignatures;
        printf("peer: FAULT: a log datagram of %zd bytes that does not read as a signature with the log password\n", n);
    }
}

namespace {

ShotRequest* findShot(Peer* peer, int number)
{
    for (ShotRequest& s : peer->screenshots.requests)
        if (s.number == number) return &s;
    return nullptr;
}

bool shotCame(const Peer* peer)
{
    for (const ShotRequest& s : peer->screenshots.requests)
        if (s.number == peer->screenshots.wanted && s.received) return true;
    return false;
}

bool signatureCame(const Peer* peer)
{
    return peer->stats.signatures > peer->screenshots.signaturesExpected;
}

} // namespace

void runShotStep(Peer* peer, const Step& step)
{
    switch (step.kind) {
    case STEP_SCREENSHOT: {
        std::string key = step.shotKey;
        if (key.empty() || key == "bad") {
            char text[16];
            snprintf(text, sizeof text, "%u", gvpeer::requestKey(peer->helloKey3, step.shot, key == "bad"));
            key = text;
        }
        const uint32_t combined = static_cast<uint32_t>(strtoul(key.c_str(), nullptr, 10)) ^
                                  static_cast<uint32_t>(peer->helloKey3);
        ShotRequest shot;
        shot.number = step.shot;
        shot.name = shotName(step.shot);
        shot.refusable = !gv_shared::requestKeyAccepted(combined);
        shot.restart = step.shotRestart;
        ShotRequest* old = findShot(peer, step.shot);
        if (old) *old = shot;
        else peer->screenshots.requests.push_back(shot);
        ++peer->stats.shotsRequested;
        printf("peer: screenshot request %d with key %s, which %s the test\n", step.shot, key.c_str(),
               shot.refusable ? "fails" : "passes");
        sendPayload(peer, gvpeer::screenshotRequestPayload(step.shotDelay, key, step.shot, step.shotFields));
        break;
    }
    case STEP_EXPECT_SHOT: {
        peer->screenshots.wanted = step.shot;
        readUntil(peer, nowMs() + waitOf(peer, step), shotCame);
        if (!shotCame(peer)) {
            ++peer->stats.missing;
            const ShotRequest* shot = findShot(peer, step.shot);
            std::string state = "never requested";
            if (shot) {
                state = "not announced";
                for (const auto& u : peer->screenshots.uploads.uploads()) {
                    if (u.header.name != shot->name) continue;
                    Bytes file;
                    std::string error;
                    state = peer->screenshots.uploads.complete(u.header.letter, &file, &error)
                                ? (shot->restartSent ? "the restart was not answered in full" : "complete")
                                : error;
                }
            }
            printf("peer: MISSING: screenshot %d did not come complete: %s\n", step.shot, state.c_str());
        }
        break;
    }
    case STEP_EXPECT_NO_SHOT: {
        const int faults = peer->stats.shotFaults;
        readUntil(peer, nowMs() + waitOf(peer, step), nullptr);
        bool announced = false;
        for (const auto& u : peer->screenshots.uploads.uploads())
            announced = announced || u.header.name == shotName(step.shot);
        if (announced && peer->stats.shotFaults == faults) {
            ++peer->stats.shotFaults;
            printf("peer: FAULT: screenshot %d was announced where none is due\n", step.shot);
        } else if (!announced) {
            printf("peer: no screenshot %d in %d ms, as due\n", step.shot, waitOf(peer, step));
        }
        break;
    }
    case STEP_EXPECT_SIGNATURE:
        if (peer->screenshots.logSock < 0) {
            ++peer->stats.missing;
            printf("peer: MISSING: no log port to receive a signature on (--log-port)\n");
            break;
        }
        readUntil(peer, nowMs() + waitOf(peer, step), signatureCame);
        if (signatureCame(peer)) {
            ++peer->screenshots.signaturesExpected;
            printf("peer: signature received as expected\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no signature came to the log port\n");
        }
        break;
    default:
        break;
    }
}

} // namespace gvpeer_tool

// master_role.cpp -- gvpeer's master server role: master requests on a port of
// its own, and the answers: master text ('1'), files ('C'), the test packet ('M')
//
// A client asks a master with a datagram that carries a MasterKey of that
// request's own. The master scrambles its answers with the key of the
// request it answers and sends them to the address the request came from;
// the game relays them to the client as packets. The client takes master
// text and files only under the key of a request less than a while old, so
// the peer says so when an answer leaves after that, and a request that
// carries the key of an earlier one is a fault. Its script words are listed
// in script.cpp.

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/shared.h"
#include "peer.h"

namespace gvpeer_tool {

namespace {

const uint32_t kBlockSize = static_cast<uint32_t>(gv_shared::kTransferBlockSize);

uint32_t blockCount(size_t size)
{
    return static_cast<uint32_t>((size + kBlockSize - 1) / kBlockSize);
}

// Answers go to where the last request came from, out of the master port:
// the game relays only what comes back from an address it sent to.
bool sendToClient(Peer* peer, const Bytes& packet)
{
    const MasterModel& m = peer->masters;
    ssize_t sent = sendto(m.sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&m.client),
                          sizeof m.client);
    if (sent == static_cast<ssize_t>(packet.size())) return true;
    printf("peer: sending a master answer failed: %s\n", strerror(errno));
    return false;
}

// Whether there is a request to answer; a line that has none counts as missing.
bool clientKnown(Peer* peer, const Step& step)
{
    if (peer->masters.haveClient) {
        const long long since = nowMs() - peer->masters.requestAt;
        if (since > gv_shared::kMasterAnswerWindowMs) {
            ++peer->stats.lateAnswers;
            printf("peer: the last master request came %lld ms ago: the client's answer window of %u ms has "
                   "closed, it must drop this answer\n",
                   since, gv_shared::kMasterAnswerWindowMs);
        }
        return true;
    }
    ++peer->stats.missing;
    printf("peer: MISSING: no master request has come: %s has no one to go to\n", shown(step.text).c_str());
    return false;
}

std::string orderText(const std::vector<uint32_t>& order)
{
    std::string text;
    for (size_t i = 0; i < order.size(); ++i) text += (i ? "," : "") + std::to_string(order[i]);
    return text;
}

// One file as a transfer: the header block, then the data blocks as the
// step orders them.
void sendFile(Peer* peer, const Step& step)
{
    MasterModel& m = peer->masters;
    const Bytes& sent = step.fileData;
    Bytes digest = gvpeer::seededDigest(sent.data(), sent.size(), 0);
    if (step.badDigest) digest[0] ^= 0xFF;
    const uint32_t id = step.transferId ? step.transferId : m.nextTransferId++;
    const uint32_t blocks = blockCount(sent.size());
    std::vector<uint32_t> order = step.order;
    if (order.empty())
        for (uint32_t b = 0; b < blocks; ++b) order.push_back(b);

    std::string how = std::to_string(step.plainSize) + " bytes";
    if (step.compressed) how += ", compressed to " + std::to_string(sent.size());
    how += ", " + std::to_string(blocks) + " block(s) sent ";
    // A file of megabytes in order would make a line of tens of thousands of numbers.
    how += step.order.empty() ? "in order" : "as " + orderText(order);
    if (step.duplicate >= 0) how += ", block " + std::to_string(step.duplicate) + " twice";
    if (step.badDigest) how += ", the digest wrong";
    printf("peer: file %s as transfer %u: %s\n", shown(step.fileName).c_str(), id, how.c_str());
    if (!sendToClient(peer, gvpeer::transferHeaderBlock(id, step.plainSize, static_cast<uint32_t>(sent.size()),
                                                        digest, step.fileName, m.key)))
        return;
    ++peer->stats.masterFiles;
    for (uint32_t b : order) {
        const size_t from = static_cast<size_t>(b) * kBlockSize;
        const size_t to = std::min(sent.size(), from + kBlockSize);
        const Bytes data(sent.begin() + static_cast<long>(from), sent.begin() + static_cast<long>(to));
        const int times = static_cast<int32_t>(b) == step.duplicate ? 2 : 1;
        for (int i = 0; i < times; ++i)
            if (sendToClient(peer, gvpeer::transferDataBlock(id, b, data, m.key))) {
                ++peer->stats.masterBlocks;
                paceBulk(peer);
            }
    }
}

bool requestCame(const Peer* peer)
{
    return peer->stats.masterRequests >= peer->masters.requestsBefore + peer->masters.requestsWanted;
}

} // namespace

// Makes the data of a master-file line as it goes out (compressed when
// asked) and checks the line's block numbers against it.
bool prepareMasterFile(Step* step, std::string* why)
{
    step->plainSize = static_cast<uint32_t>(step->fileData.size());
    if (step->compressed) {
        uLongf size = compressBound(static_cast<uLong>(step->fileData.size()));
        Bytes packed(size);
        if (compress(packed.data(), &size, step->fileData.data(), static_cast<uLong>(step->fileData.size())) != Z_OK) {
            *why = "zlib could not compress the file";
            return false;
        }
        packed.resize(size);
        // The client tells a compressed file by its two sizes.
        if (packed.size() == step->fileData.size()) {
            *why = "compressed, the file keeps its size: the client would take it as plain";
            return false;
        }
        step->fileData = packed;
    }
    const uint32_t blocks = blockCount(step->fileData.size());
    for (uint32_t b : step->order)
        if (b >= blocks) {
            *why = "block " + std::to_string(b) + " is beyond the file's " + std::to_string(blocks) + " block(s)";
            return false;
        }
    if (step->duplicate >= 0) {
        const uint32_t twice = static_cast<uint32_t>(step->duplicate);
        const std::vector<uint32_t>& order = step->order;
        const bool sent = order.empty() || std::find(order.begin(), order.end(), twice) != order.end();
        if (twice >= blocks || !sent) {
            *why = "dup names a block that is not sent";
            return false;
        }
    }
    return true;
}

// One datagram on the master port: a master request, or a fault.
void takeMasterDatagram(Peer* peer)
{
    static uint8_t buffer[65536];
    MasterModel& m = peer->masters;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(m.sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 || !isLoopback(from)) return;
    const Bytes datagram(buffer, buffer + n);
    gvpeer::MasterRequest request;
    if (!gvpeer::readMasterRequest(datagram, &request)) {
        ++peer->stats.badMasterRequests;
        printf("peer: FAULT: %zd bytes on the master port that are no master request: %s\n", n,
               shown(std::string(datagram.begin(), datagram.end())).c_str());
        return;
    }
    ++peer->stats.masterRequests;
    printf("peer: master request from 127.0.0.1:%u: key \"%s\" (%zu characters), role %c\n", ntohs(from.sin_port),
           shown(request.key).c_str(), request.key.size(), request.role);
    // Whoever saw one request could answer under its key for as long as the
    // client used it: every request must bring a key of its own.
    if (std::find(m.keysSeen.begin(), m.keysSeen.end(), request.key) != m.keysSeen.end()) {
        ++peer->stats.badMasterRequests;
        printf("peer: FAULT: the master request carries the key of an earlier one\n");
    }
    m.keysSeen.push_back(request.key);
    m.haveClient = true;
    m.client = from;
    m.key = request.key;
    m.requestAt = nowMs();
}

void runMasterStep(Peer* peer, const Step& step)
{
    MasterModel& m = peer->masters;
    if (m.sock < 0) {
        ++peer->stats.missing;
        printf("peer: MISSING: no master port to serve on (--master-port)\n");
        return;
    }
    switch (step.kind) {
    case STEP_EXPECT_MASTER_REQUEST:
        // A client that reports a failure asks every master at once: the
        // line can wait for all of them.
        m.requestsBefore = peer->stats.masterRequests;
        m.requestsWanted = step.count > 0 ? step.count : 1;
        readUntil(peer, nowMs() + waitOf(peer, step), requestCame);
        if (requestCame(peer)) {
            printf("peer: master request%s received as expected\n", m.requestsWanted > 1 ? "s" : "");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: %d of %d master request(s) came\n", peer->stats.masterRequests - m.requestsBefore,
                   m.requestsWanted);
        }
        break;
    case STEP_MASTER_TEXT: {
        if (!clientKnown(peer, step)) break;
        printf("peer: master text of %zu bytes, scrambled with the request's key\n", step.fileData.size());
        Bytes text = step.fileData;
        text.push_back(0);
        if (sendToClient(peer, gvpeer::masterListFrameOf(m.key, text))) ++peer->stats.masterTexts;
        break;
    }
    case STEP_MASTER_FILE:
        if (clientKnown(peer, step)) sendFile(peer, step);
        break;
    case STEP_MASTER_TEST:
        if (clientKnown(peer, step) && sendToClient(peer, gvpeer::masterTestPacket())) {
            ++peer->stats.masterTests;
            printf("peer: master test packet sent\n");
        }
        break;
    default:
        break;
    }
}

} // namespace gvpeer_tool

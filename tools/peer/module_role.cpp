// module_role.cpp -- gvpeer's module update role: hellos that require module
// versions, the client's module requests ('E', 'F') and failure reports ('P'),
// containers sent as an announcement ('G') and pieces ('H'), the client's
// piece requests ('O') answered, and operations for the agent ('N')
//
// A server that requires versions the client does not run sends a hello the
// client does not acknowledge; the client brings the versions in place from
// its own folders or asks for the container. The peer serves one container
// at a time: every piece request for its role is answered by sending again
// from the piece asked for, so a transfer with a piece lost on the way still
// completes, and the count of requests shows how often the client asked.
// Its script words are listed in script.cpp.

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/shared.h"
#include "peer.h"

namespace gvpeer_tool {

namespace {

// A client that asks again and again for a container that never completes
// is answered this often, then no more.
enum { RESENDS_MAX = 20 };

const uint32_t kPieceSize = static_cast<uint32_t>(gv_shared::kPieceSize);

uint32_t pieceCount(size_t size)
{
    return static_cast<uint32_t>((size + kPieceSize - 1) / kPieceSize);
}

void sendPiece(Peer* peer, uint32_t k)
{
    const Bytes& c = peer->modules.container;
    const size_t from = static_cast<size_t>(k) * kPieceSize;
    const size_t to = std::min(c.size(), from + kPieceSize);
    sendPayload(peer, gvpeer::updatePiecePayload(k, Bytes(c.begin() + static_cast<long>(from), c.begin() + static_cast<long>(to))));
    ++peer->stats.piecesSent;
    paceBulk(peer);
}

void resendFrom(Peer* peer, int32_t piece)
{
    ModuleModel& m = peer->modules;
    const uint32_t pieces = pieceCount(m.container.size());
    if (m.name.empty() || piece < 0 || static_cast<uint32_t>(piece) >= pieces) {
        printf("peer: no piece %d of a container to send again\n", piece);
        return;
    }
    if (m.resends >= RESENDS_MAX) {
        printf("peer: %s sent again %d times already: no more\n", m.name.c_str(), m.resends);
        return;
    }
    ++m.resends;
    ++peer->stats.resends;
    printf("peer: sending %s again from piece %d (%u piece(s))\n", m.name.c_str(), piece, pieces - static_cast<uint32_t>(piece));
    for (uint32_t k = static_cast<uint32_t>(piece); k < pieces; ++k) sendPiece(peer, k);
}

std::string moduleRequestText(const gvpeer::ModuleRequest& r)
{
    char text[96];
    snprintf(text, sizeof text, "%c %c %d %d (%s container)", r.kind, r.platform, r.required, r.current,
             r.kind == 'E' ? "agent" : "client");
    return text;
}

bool sameRequest(const gvpeer::ModuleRequest& a, const gvpeer::ModuleRequest& b)
{
    return a.kind == b.kind && a.platform == b.platform && a.required == b.required && a.current == b.current;
}

// The first module request since the last hello that no expectation took
// and that matches the wanted one; -1 when none.
int pendingRequest(const Peer* peer, bool any)
{
    const ModuleModel& m = peer->modules;
    for (size_t i = m.requestsFrom; i < m.requests.size(); ++i)
        if (!m.requests[i].expected && (any || sameRequest(m.requests[i].request, m.wantRequest))) return static_cast<int>(i);
    return -1;
}

bool wantedRequestCame(const Peer* peer)
{
    return pendingRequest(peer, false) >= 0;
}

int pendingReport(const Peer* peer)
{
    const ModuleModel& m = peer->modules;
    for (size_t i = 0; i < m.reports.size(); ++i)
        if (!m.reports[i].expected && m.reports[i].message == m.wantReport) return static_cast<int>(i);
    return -1;
}

bool wantedReportCame(const Peer* peer)
{
    return pendingReport(peer) >= 0;
}

int pendingPieceRequest(const Peer* peer)
{
    const ModuleModel& m = peer->modules;
    for (size_t i = m.pieceRequestsFrom; i < m.pieceRequests.size(); ++i) {
        const SeenPieceRequest& r = m.pieceRequests[i];
        if (!r.expected && r.request.role == m.wantPiece.role && r.request.piece == m.wantPiece.piece) return static_cast<int>(i);
    }
    return -1;
}

bool wantedPieceRequestCame(const Peer* peer)
{
    return pendingPieceRequest(peer) >= 0;
}

// A container: the announcement (size, the digest of the whole file, the
// name), then the pieces in the order the line asks for.
void sendContainer(Peer* peer, const Step& step)
{
    ModuleModel& m = peer->modules;
    m.name = step.fileName;
    m.container = step.fileData;
    m.role = step.fileName.size() > 1 ? static_cast<char>(toupper(static_cast<unsigned char>(step.fileName[1]))) : '?';
    m.resends = 0;
    m.pieceRequestsFrom = m.pieceRequests.size();

    Bytes digest = gvpeer::seededDigest(m.container.data(), m.container.size(), 0);
    if (step.badDigest) digest[0] ^= 0xFF;
    std::string digestText;
    for (uint8_t b : digest) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", b);
        digestText += hex;
    }
    const uint32_t pieces = pieceCount(m.container.size());
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < pieces; ++k)
        if (static_cast<int32_t>(k) != step.lose) order.push_back(k);
    if (step.swap >= 0) {
        auto at = std::find(order.begin(), order.end(), static_cast<uint32_t>(step.swap));
        std::iter_swap(at, at + 1);
    }
    std::string how = std::to_string(m.container.size()) + " bytes in " + std::to_string(pieces) + " piece(s)";
    if (step.lose >= 0) how += ", piece " + std::to_string(step.lose) + " lost";
    if (step.swap >= 0) how += ", piece " + std::to_string(step.swap + 1) + " before " + std::to_string(step.swap);
    if (step.badDigest) how += ", the digest wrong";
    printf("peer: container %s (role %c): %s\n", shown(m.name).c_str(), m.role, how.c_str());
    sendPayload(peer, gvpeer::updateAnnouncePayload(static_cast<uint32_t>(m.container.size()), digestText, m.name));
    ++peer->stats.containersSent;
    for (uint32_t k : order) sendPiece(peer, k);
}

} // namespace

bool takeModulePayload(Peer* peer, const char* framing, const Bytes& payload)
{
    ModuleModel& m = peer->modules;
    gvpeer::ModuleRequest request;
    gvpeer::PieceRequest piece;
    std::string message;
    if (gvpeer::readModuleRequest(payload, &request)) {
        ++peer->stats.moduleRequests;
        printf("client: %s module request: %s\n", framing, moduleRequestText(request).c_str());
        SeenModuleRequest seen;
        seen.request = request;
        m.requests.push_back(seen);
        return true;
    }
    if (gvpeer::readFailureReport(payload, &message)) {
        ++peer->stats.failureReports;
        printf("client: %s failure report: \"%s\"\n", framing, shown(message).c_str());
        SeenReport seen;
        seen.message = message;
        m.reports.push_back(seen);
        return true;
    }
    if (gvpeer::readPieceRequest(payload, &piece)) {
        ++peer->stats.pieceRequests;
        if (piece.piece < 0)
            printf("client: %s piece request: role %c, nothing pending\n", framing, piece.role);
        else
            printf("client: %s piece request: role %c, from piece %d\n", framing, piece.role, piece.piece);
        SeenPieceRequest seen;
        seen.request = piece;
        m.pieceRequests.push_back(seen);
        if (piece.piece >= 0 && piece.role == m.role) resendFrom(peer, piece.piece);
        return true;
    }
    return false;
}

bool prepareContainer(Step* step, std::string* why)
{
    const uint32_t pieces = pieceCount(step->fileData.size());
    if (step->fileData.empty() || step->fileData.size() > gv_shared::kModuleSizeCap) {
        *why = "a container is 1 byte to " + std::to_string(gv_shared::kModuleSizeCap) + " bytes";
        return false;
    }
    // Piece numbers travel in 16 bits.
    if (pieces > 65536) {
        *why = "the file needs more pieces than a piece number can name";
        return false;
    }
    if (step->lose >= 0 && static_cast<uint32_t>(step->lose) >= pieces) {
        *why = "lose names piece " + std::to_string(step->lose) + " of " + std::to_string(pieces);
        return false;
    }
    if (step->swap >= 0 && static_cast<uint32_t>(step->swap) + 1 >= pieces) {
        *why = "swap needs piece " + std::to_string(step->swap) + " and the one after it, of " + std::to_string(pieces);
        return false;
    }
    if (step->lose >= 0 && step->swap >= 0) {
        *why = "a container line takes lose or swap, not both";
        return false;
    }
    return true;
}

void runModuleStep(Peer* peer, const Step& step)
{
    ModuleModel& m = peer->modules;
    switch (step.kind) {
    case STEP_UPDATE_HELLO:
        sendHello(peer, step);
        // The client forgets the hello's key numbers when it runs its
        // updates, so the next hello takes its key away: its frames may come
        // plain until it acknowledges a hello again, and so go the peer's.
        if (peer->switched) printf("peer: the client may drop its key: frames go plain until the next acknowledgement\n");
        peer->switched = false;
        break;
    case STEP_EXPECT_MODULE_REQUEST: {
        m.wantRequest.kind = step.letter;
        m.wantRequest.platform = gv_shared::kPlatformLetter;
        m.wantRequest.required = step.required;
        m.wantRequest.current = step.current;
        readUntil(peer, nowMs() + waitOf(peer, step), wantedRequestCame);
        const int i = pendingRequest(peer, false);
        if (i >= 0) {
            m.requests[static_cast<size_t>(i)].expected = true;
            printf("peer: module request received as expected\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no module request %s came\n", moduleRequestText(m.wantRequest).c_str());
        }
        break;
    }
    case STEP_EXPECT_NO_MODULE_REQUEST: {
        readUntil(peer, nowMs() + waitOf(peer, step), nullptr);
        int faults = 0;
        int i;
        while ((i = pendingRequest(peer, true)) >= 0) {
            SeenModuleRequest& r = m.requests[static_cast<size_t>(i)];
            r.expected = true;
            ++faults;
            printf("peer: FAULT: module request %s where none may come\n", moduleRequestText(r.request).c_str());
        }
        peer->stats.moduleFaults += faults;
        if (!faults) printf("peer: no module request, as due\n");
        break;
    }
    case STEP_CONTAINER:
        sendContainer(peer, step);
        break;
    case STEP_EXPECT_PIECE_REQUEST: {
        m.wantPiece.role = step.letter;
        m.wantPiece.piece = step.piece;
        readUntil(peer, nowMs() + waitOf(peer, step), wantedPieceRequestCame);
        const int i = pendingPieceRequest(peer);
        if (i >= 0) {
            m.pieceRequests[static_cast<size_t>(i)].expected = true;
            printf("peer: piece request received as expected\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no piece request for role %c, piece %d came\n", step.letter, step.piece);
        }
        break;
    }
    case STEP_EXPECT_FAILURE_REPORT: {
        m.wantReport = step.argument;
        readUntil(peer, nowMs() + waitOf(peer, step), wantedReportCame);
        const int i = pendingReport(peer);
        if (i >= 0) {
            m.reports[static_cast<size_t>(i)].expected = true;
            printf("peer: failure report received as expected\n");
        } else {
            ++peer->stats.missing;
            printf("peer: MISSING: no failure report \"%s\" came\n", shown(step.argument).c_str());
        }
        break;
    }
    case STEP_AGENT_OP:
        sendPayload(peer, step.payload);
        ++peer->stats.agentOps;
        break;
    default:
        break;
    }
}

} // namespace gvpeer_tool

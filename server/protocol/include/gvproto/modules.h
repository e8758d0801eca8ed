// modules.h -- module updates: containers sent in pieces, and the requests
//
// The server announces a module container ('G') and sends it in pieces
// ('H'); the client asks for a container ('E' agent, 'F' client), asks for
// pieces again ('O'), and reports failures ('P'). The master text vouches
// for a module file with an entry line built here.
#pragma once

#include <stdint.h>

#include <string>

#include "gvproto/frames.h"

namespace gvproto {

// --- module containers sent in pieces -----------------------------------------------------

// 'G': "G<size> <digest> <name>" and the zero; digest and name go as written.
Bytes updateAnnouncePayload(uint32_t size, const std::string& digestText, const std::string& name);
// 'H': piece k (two bytes, most significant first; only the low 16 bits of k
// travel), then the bytes as given, no zero.
Bytes updatePiecePayload(uint32_t k, const Bytes& bytes);

// 'O' from the client: "OUPD", the role letter, then the piece to send again
// from, or -1 when the client has no transfer pending.
struct PieceRequest {
    char role = 0;              // 'A', 'C', or '?' before any announcement
    int32_t piece = 0;          // -1: nothing pending
};
// False for anything else, a screenshot restart ("OPNG...") included.
bool readPieceRequest(const Bytes& payload, PieceRequest* out);

// --- module updates and the agent module ---------------------------------------------------

// 'E' (agent) and 'F' (client) from the client: please send the container.
struct ModuleRequest {
    char kind = 0;              // 'E' or 'F'
    char platform = 0;          // 'w'
    int32_t required = 0;
    int32_t current = 0;        // the agent version the client runs, or its own version
};
bool readModuleRequest(const Bytes& payload, ModuleRequest* out);

// 'P' from the client: a failure report and its message.
bool readFailureReport(const Bytes& payload, std::string* message);

// The master text line of a module entry that vouches for `file`: "F",
// role, platform, version, the file's size in hexadecimal, its digest with
// seed 0 and its digest with gv_shared::kSeedModule.
std::string moduleEntryLine(char role, char platform, int32_t version, const Bytes& file);

} // namespace gvproto

// modules.cpp -- module containers in pieces, module requests, entry lines

#include "gvproto/modules.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Reads the module texts a client sends and writes the entry lines and update payloads for it.
// Requests lose their zero in payloadText and are split by scan, and the fields are converted
// here; a failure report is simply the text after its letter. An update goes out as one
// announcement in text and then as binary pieces, which a client asks for by decimal number.
bool readModuleRequest(const Bytes& payload, ModuleRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text) || !scan(gv_shared::moduleRequestFormat(), text, &f) || f.size() != 4) return false;
    if (f[0] != "E" && f[0] != "F") return false;
    out->kind = f[0][0];
    out->platform = f[1][0];
    out->required = static_cast<int32_t>(strtol(f[2].c_str(), nullptr, 10));
    out->current = static_cast<int32_t>(strtol(f[3].c_str(), nullptr, 10));
    return true;
}

bool readFailureReport(const Bytes& payload, std::string* message)
{
    std::string text;
    if (!payloadText(payload, &text) || text.empty() || text[0] != 'P') return false;
    *message = text.substr(1);
    return true;
}

std::string moduleEntryLine(char role, char platform, int32_t version, const Bytes& file)
{
    char head[64];
    // The size is upper-case hex without a prefix: a 4096-byte file is written as 1000.
    snprintf(head, sizeof head, "F %c %c %d %zX ", role, platform, version, file.size());
    return head + seededDigestHex(file.data(), file.size(), 0) + " " +
           seededDigestHex(file.data(), file.size(), gv_shared::kSeedModule);
}

Bytes updateAnnouncePayload(uint32_t size, const std::string& digestText, const std::string& name)
{
    return withKind('G', std::to_string(size) + " " + digestText + " " + name);
}

Bytes updatePiecePayload(uint32_t k, const Bytes& bytes)
{
    Bytes b;
    b.push_back('H');
    // High byte first, so piece 258 goes out as 01 02. Two bytes hold the numbers 0 to 65535.
    b.push_back(static_cast<uint8_t>((k >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>(k & 0xFF));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

bool readPieceRequest(const Bytes& payload, PieceRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(payload, &text)) return false;
    // The nothing-pending text would also read as a request for piece -1.
    if (scan(gv_shared::noTransferFormat(), text, &f) && f.size() == 2 && f[0] == "O") {
        out->role = f[1][0];
        out->piece = -1;
        return true;
    }
    // A failed scan leaves the fields it had already collected, and they would spoil the count of
    // three below.
    f.clear();
    if (!scan(gv_shared::pieceRequestFormat(), text, &f) || f.size() != 3 || f[0] != "O") return false;
    // The format's %d lets a minus sign through. It is refused here so that -1 keeps its one
    // meaning, nothing pending.
    if (f[2][0] == '-') return false;
    out->role = f[1][0];
    out->piece = atoi(f[2].c_str());
    return true;
}

} // namespace gvproto

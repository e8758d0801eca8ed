// update_transfer_fuzz.cpp -- sequences of 'G' and 'H' payloads through the
// packet channel
//
// Each input line is one step, the first character naming it:
//   g SIZE DIGEST NAME   an announcement as written (DIGEST "-": the MD5 of
//                        the file of the last 'f' line)
//   f NAME TEXT          announces TEXT with its right digest and sends every
//                        piece in order
//   h K DATA             piece K with DATA
//   r BYTES              an 'H' payload of exactly 'H' and these bytes
//   t MS                 the tick moves on by MS milliseconds
//   n COUNT              the COUNT-th allocation from now on fails
//   a                    the update procedure gives the transfer up
//   q ROLE VERSION       the module asks for that container (ROLE A or C),
//                        so that an announcement of it is taken
// NAME, TEXT, DATA and BYTES take \n, \r, \t, \0, \\ and \xNN. At the end
// the transfer is given up; nothing may be left of it.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"
#include "link/modules.h"

namespace {

gvpeer::Bytes g_file;

void send(GameInterface* gi, const gvpeer::Bytes& payload)
{
    fuzz::deliverPacket(gi, fuzz::frameOf(payload));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    GameInterface* gi = fuzz::start();
    g_file.clear();
    for (const std::string& line : fuzz::linesOf(data, size)) {
        if (line.empty()) continue;
        const std::vector<std::string> w = fuzz::wordsOf(line);
        switch (line[0]) {
        case 'g':
            if (w.size() >= 2) {
                const std::string digest = w[1] == "-" ? gvpeer::md5Hex(g_file) : w[1];
                send(gi, gvpeer::updateAnnouncePayload(fuzz::unsignedAt(w, 0), digest, fuzz::unescape(fuzz::tailOf(line, 2))));
            }
            break;
        case 'f': {
            if (w.empty()) break;
            const std::string text = fuzz::unescape(fuzz::tailOf(line, 1));
            g_file.assign(text.begin(), text.end());
            send(gi, gvpeer::updateAnnouncePayload(static_cast<uint32_t>(g_file.size()), gvpeer::md5Hex(g_file),
                                                   fuzz::unescape(w[0])));
            for (size_t at = 0, k = 0; at < g_file.size(); at += gv_shared::kPieceSize, ++k) {
                const size_t to = std::min(g_file.size(), at + gv_shared::kPieceSize);
                send(gi, gvpeer::updatePiecePayload(static_cast<uint32_t>(k),
                                                    gvpeer::Bytes(g_file.begin() + static_cast<long>(at),
                                                                  g_file.begin() + static_cast<long>(to))));
            }
            break;
        }
        case 'h': {
            const std::string bytes = fuzz::unescape(fuzz::tailOf(line, 1));
            send(gi, gvpeer::updatePiecePayload(fuzz::unsignedAt(w, 0), gvpeer::Bytes(bytes.begin(), bytes.end())));
            break;
        }
        case 'r': {
            const std::string bytes = "H" + fuzz::unescape(fuzz::restOf(line));
            send(gi, gvpeer::Bytes(bytes.begin(), bytes.end()));
            break;
        }
        case 't': host_advanceTick(static_cast<uint32_t>(fuzz::clamp(static_cast<int>(fuzz::unsignedAt(w, 0)), 0, 3600000))); break;
        case 'n': host_failAllocation(static_cast<long>(fuzz::clamp(static_cast<int>(fuzz::unsignedAt(w, 0)), 0, 64))); break;
        case 'a': cl_abandonUpdateTransfer(); break;
        case 'q':
            if (w.size() >= 2)
                cl_openContainerRequest(w[0] == "A" ? 'A' : 'C', static_cast<int32_t>(fuzz::unsignedAt(w, 1)), plat_tickCount());
            break;
        default: break;
        }
        // A pending transfer never reaches outside its folder or its size.
        const UpdateTransfer& t = g_modules.transfer;
        if (t.path[0] && (strncmp(t.path, "htm\\", 4) != 0 || strchr(t.path + 4, '\\') || strchr(t.path, '/') ||
                          strstr(t.path, "..") || strchr(t.path, ':')))
            abort();
        if (t.buffer && (t.size == 0 || t.size > gv_shared::kModuleSizeCap)) abort();
        // And it is the container asked for, as the module names it.
        if (t.path[0] && (!g_modules.request.open || strcmp(t.path, g_modules.request.name) != 0)) abort();
    }
    host_failAllocation(0);
    cl_abandonUpdateTransfer();
    if (g_modules.transfer.buffer || g_modules.transfer.path[0]) abort();
    return 0;
}

// transfer_fuzz.cpp -- files from masters: sequences of 'C' bodies and the
// finishing step
//
// Each input line is one step, the first character naming it:
//   h ID PLAIN SENT DIGEST NAME  a header block (DIGEST 32 hex digits, or "-" for zeros)
//   d ID BLOCK DATA              a data block
//   f ID Z NAME TEXT             a whole file: the header with its right digest and
//                                every block in order, TEXT compressed when Z is 1
//   b ID Z NAME TEXT             the same with the blocks in reverse order
//   r BODY                       a 'C' body of exactly these bytes
//   k                            another master request goes out: later bodies travel
//                                under its key (the earlier one stays live for its window)
//   n COUNT                      the COUNT-th allocation from now on fails
//   t MS                         the tick moves on by MS milliseconds, then the finishing step
//   x                            the finishing step
// DATA, TEXT and BODY take \n, \r, \t, \0, \\ and \xNN. Bodies go to
// cl_receiveTransfer in buffers of exactly their length, scrambled with the
// key of the latest master request (one goes out before the first line); at
// the end the finishing step runs, then again once every element's time is up.

#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "fuzz_game.h"
#include "link/masters.h"
#include "link/transfers_internal.h"

namespace {

std::string g_key;

void deliverBody(GameInterface* gi, const gvpeer::Bytes& packet, size_t from)
{
    const size_t n = packet.size() > from ? packet.size() - from : 0;
    uint8_t* exact = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (n) memcpy(exact, packet.data() + from, n);
    cl_receiveTransfer(gi, static_cast<int>(n), exact);
    free(exact);
}

gvpeer::Bytes digestOf(const std::string& hex)
{
    gvpeer::Bytes d(16, 0);
    if (hex.size() != 32) return d;
    for (size_t i = 0; i < 16; ++i) d[i] = static_cast<uint8_t>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return d;
}

void wholeFile(GameInterface* gi, const std::vector<std::string>& w, const std::string& line, bool reverse)
{
    if (w.size() < 3) return;
    const std::string text = fuzz::unescape(fuzz::tailOf(line, 3));
    gvpeer::Bytes plain(text.begin(), text.end());
    gvpeer::Bytes sent = plain;
    if (w[1] == "1") {
        uLongf length = compressBound(plain.size());
        sent.resize(length);
        if (compress(sent.data(), &length, plain.data(), plain.size()) != Z_OK) return;
        sent.resize(length);
    }
    const uint32_t id = fuzz::unsignedAt(w, 0);
    deliverBody(gi, gvpeer::transferHeaderBlock(id, static_cast<uint32_t>(plain.size()), static_cast<uint32_t>(sent.size()),
                                                gvpeer::seededDigest(sent.data(), sent.size(), 0),
                                                fuzz::unescape(w[2]), g_key), 4);
    const size_t blocks = (sent.size() + 1023) / 1024;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t b = reverse ? blocks - 1 - i : i;
        const size_t to = std::min(sent.size(), (b + 1) * 1024);
        gvpeer::Bytes data(sent.begin() + static_cast<long>(b * 1024), sent.begin() + static_cast<long>(to));
        deliverBody(gi, gvpeer::transferDataBlock(id, static_cast<uint32_t>(b), data, g_key), 4);
    }
}

// A master request, as a contact sends it; answers go under its key.
void ask(GameInterface* gi)
{
    if (g_masters.list.count > 0) cl_sendMasterRequest(gi, &g_masters.list.records[0], plat_tickCount());
    g_key = g_link.masterKey;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    GameInterface* gi = fuzz::start();
    ask(gi);
    for (const std::string& line : fuzz::linesOf(data, size)) {
        if (line.empty()) continue;
        const std::vector<std::string> w = fuzz::wordsOf(line);
        switch (line[0]) {
        case 'h':
            if (w.size() >= 4)
                deliverBody(gi, gvpeer::transferHeaderBlock(fuzz::unsignedAt(w, 0), fuzz::unsignedAt(w, 1), fuzz::unsignedAt(w, 2),
                                                            digestOf(w[3]), fuzz::unescape(fuzz::tailOf(line, 4)), g_key), 4);
            break;
        case 'd': {
            const std::string bytes = fuzz::unescape(fuzz::tailOf(line, 2));
            deliverBody(gi, gvpeer::transferDataBlock(fuzz::unsignedAt(w, 0), fuzz::unsignedAt(w, 1),
                                                      gvpeer::Bytes(bytes.begin(), bytes.end()), g_key), 4);
            break;
        }
        case 'f': wholeFile(gi, w, line, false); break;
        case 'b': wholeFile(gi, w, line, true); break;
        case 'r': {
            const std::string bytes = fuzz::unescape(fuzz::restOf(line));
            deliverBody(gi, gvpeer::Bytes(bytes.begin(), bytes.end()), 0);
            break;
        }
        case 'k': ask(gi); break;
        case 'n': host_failAllocation(static_cast<long>(fuzz::clamp(static_cast<int>(fuzz::unsignedAt(w, 0)), 0, 64))); break;
        case 't':
            host_advanceTick(static_cast<uint32_t>(fuzz::clamp(static_cast<int>(fuzz::unsignedAt(w, 0)), 0, 3600000)));
            cl_finishTransfers(gi, plat_tickCount());
            break;
        case 'x': cl_finishTransfers(gi, plat_tickCount()); break;
        default: break;
        }
    }
    cl_finishTransfers(gi, plat_tickCount());
    host_advanceTick(kTransferLifetimeMs + 1);
    cl_finishTransfers(gi, plat_tickCount());
    host_failAllocation(0);
    // Nothing may outlive its time.
    for (int i = 0; i < g_masters.transfers.count; ++i)
        if (static_cast<const FileTransfer*>(ra_record(&g_masters.transfers, i))->id) abort();
    return 0;
}

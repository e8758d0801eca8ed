// link_frame_fuzz.cpp -- the game-server link's frame reader, as a socket
// brings it bytes from either side
//
// The first byte picks the side whose messages are read (game server's,
// gvserver's, or both), the second how the rest is cut into reads. Every
// message that comes out is encoded again, and that frame must read back to
// the same bytes: what the reader accepts, the encoder can write, and
// neither passes a field beyond its cap.

#include <stdlib.h>
#include <string.h>

#include "gvlink/link_codec.h"

namespace {

void checkView(const GvlView& v, size_t cap)
{
    if (v.length > cap || (v.length && !v.data)) abort();
}

void roundTrip(const GvlMessage& m, int accept)
{
    static uint8_t frame[GVL_MAX_WIRE_FRAME];
    size_t written = 0;
    if (gvl_encode(&m, frame, sizeof frame, &written) != GVL_CODEC_OK) abort();
    if (written < GVL_FRAME_HEADER || written > GVL_MAX_WIRE_FRAME) abort();
    GvlMessage again;
    if (gvl_decode(m.type, frame + GVL_FRAME_HEADER, written - GVL_FRAME_HEADER, accept, &again) != GVL_CODEC_OK) abort();
    static uint8_t second[GVL_MAX_WIRE_FRAME];
    size_t secondWritten = 0;
    if (gvl_encode(&again, second, sizeof second, &secondWritten) != GVL_CODEC_OK) abort();
    if (secondWritten != written || memcmp(frame, second, written) != 0) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static const int sides[] = {GVL_FROM_GAME_SERVER, GVL_FROM_GVSERVER, GVL_FROM_EITHER};
    const int accept = sides[data[0] % 3];
    const size_t chunk = 1 + (size_t)data[1] * 37;
    data += 2;
    size -= 2;
    static GvlFrameReader reader;
    gvl_reader_init(&reader, accept);
    while (size > 0) {
        size_t n = size < chunk ? size : chunk;
        const uint8_t* p = data;
        size_t left = n;
        while (left > 0) {
            GvlMessage m;
            int r = gvl_reader_push(&reader, &p, &left, &m);
            if (r < 0) {
                if (gvl_codec_error_text(r) == nullptr) abort();
                return 0;
            }
            if (r == 1) {
                if (!gvl_message_name(m.type)) abort();
                for (const GvlView& t : m.text) checkView(t, GVL_MAX_RCON_ANSWER);
                checkView(m.data, GVL_MAX_MODULE_DATA);
                roundTrip(m, accept);
            }
        }
        data += n;
        size -= n;
    }
    return 0;
}

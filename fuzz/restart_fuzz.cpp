// restart_fuzz.cpp -- upload restarts ('O') against an upload under way
//
// A server screenshot is taken and its upload begun, then each input line is
// the text of one 'O' payload after its kind letter (the first upload's
// letter is 'A'), each followed by one background tick half a piece spacing
// later, so restarts land before, between and after the pieces. A line
// "t MS" lets time pass instead. Then the upload runs to its end.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"

namespace {

constexpr int32_t kK3 = 33;

bool slotsBusy()
{
    for (const ScreenshotSlot& s : g_screenshots.slots)
        if (s.stage != STAGE_FREE) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    GameInterface* gi = fuzz::start();
    gm_setServerAddress(&fuzz::g_game.model, "10.1.2.3:27960");
    fuzz::deliverPacket(gi, fuzz::frameOf(fuzz::helloOf(11, 22, kK3, 44)));
    // A small picture keeps the upload to a few pieces.
    fuzz::deliverPacket(gi, fuzz::frameOf(fuzz::screenshotRequest(kK3, "0", 7, "160 120 50 50 1")));
    for (int i = 0; i < 8 && g_screenshots.slots[0].stage != STAGE_UPLOAD; ++i) {
        host_advanceTick(gv_shared::kUploadPieceSpacingMs);
        cl_backgroundTick(gi);
    }
    for (const std::string& line : fuzz::linesOf(data, size)) {
        if (!line.empty() && line[0] == 't' && (line.size() == 1 || line[1] == ' ')) {
            fuzz::runLine(gi, line);
            continue;
        }
        std::string text = fuzz::unescape(line);
        gvpeer::Bytes payload(1, 'O');
        for (char c : text) payload.push_back(static_cast<uint8_t>(c));
        payload.push_back(0);
        fuzz::deliverPacket(gi, fuzz::frameOf(payload));
        host_advanceTick(gv_shared::kUploadPieceSpacingMs / 2);
        cl_backgroundTick(gi);
    }
    for (int i = 0; i < 2000 && slotsBusy(); ++i) {
        host_advanceTick(gv_shared::kUploadPieceSpacingMs);
        cl_backgroundTick(gi);
    }
    return 0;
}

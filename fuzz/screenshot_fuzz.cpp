// screenshot_fuzz.cpp -- screenshots from request to upload
//
// Input lines:
//   1: the arguments of gv_SsOptions
//   2: "W H BPP FRONT": the DirectDraw surface (none unless W, H and BPP fit)
//      and whether the game's window is in front
//   3: "W H": the game's screen for its read-back (no read-back unless both given)
//   then requests, one a line:
//      "I DELAY NUMBER [FIELDS]"  a server request with a key the module takes
//      "J TEXT"                   a server request of any text after its kind letter
//      "S"                        gv_GetSs
//      "t MS"                     time passes
// Then time passes in steps of the upload's piece spacing, with a background
// tick each, until every slot is free again (or a bound is reached): capture,
// stamp, PNG, upload and saving all run.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "fuzz_game.h"

namespace {

constexpr int32_t kK3 = 33;

bool slotsBusy()
{
    for (const ScreenshotSlot& s : g_screenshots.slots)
        if (s.stage != STAGE_FREE) return true;
    return false;
}

void command(GameInterface* gi, std::string text)
{
    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    cl_processCommand(gi, static_cast<int>(text.size()), line.data(), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    std::vector<std::string> lines = fuzz::linesOf(data, size);
    lines.resize(lines.size() < 3 ? 3 : lines.size());
    GameInterface* gi = fuzz::start();
    gm_setServerAddress(&fuzz::g_game.model, "10.1.2.3:27960");
    gm_setServerInfo(&fuzz::g_game.model, "sv_hostname", "Fuzz Server");
    fuzz::deliverPacket(gi, fuzz::frameOf(fuzz::helloOf(11, 22, kK3, 44)));

    command(gi, "gv_SsOptions " + lines[0]);
    std::vector<std::string> surface = fuzz::wordsOf(" " + lines[1]);
    fuzz::setSurface(fuzz::number(surface, 0, 0), fuzz::number(surface, 1, 0), fuzz::number(surface, 2, 0));
    fuzz::setForeground(fuzz::number(surface, 3, 1));
    std::vector<std::string> screen = fuzz::wordsOf(" " + lines[2]);
    fuzz::g_game.readBack = screen.size() >= 2;
    fuzz::g_game.screenWidth = fuzz::clamp(fuzz::number(screen, 0, 0), -1, fuzz::kMaxScreen);
    fuzz::g_game.screenHeight = fuzz::clamp(fuzz::number(screen, 1, 0), -1, fuzz::kMaxScreen);

    for (size_t i = 3; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        std::vector<std::string> w = fuzz::wordsOf(line);
        if (line[0] == 'I' && w.size() >= 2) {
            std::string fields;
            for (size_t k = 2; k < w.size(); ++k) fields += (k > 2 ? " " : "") + w[k];
            fuzz::deliverPacket(gi, fuzz::frameOf(fuzz::screenshotRequest(kK3, w[0], atoi(w[1].c_str()), fields)));
        } else if (line[0] == 'J') {
            std::string text = fuzz::unescape(fuzz::restOf(line));
            gvpeer::Bytes payload(1, 'I');
            for (char c : text) payload.push_back(static_cast<uint8_t>(c));
            payload.push_back(0);
            fuzz::deliverPacket(gi, fuzz::frameOf(payload));
        } else if (line[0] == 'S') {
            command(gi, "gv_GetSs");
        } else if (line[0] == 't') {
            fuzz::runLine(gi, line);
        }
    }
    for (int i = 0; i < 400 && slotsBusy(); ++i) {
        host_advanceTick(gv_shared::kUploadPieceSpacingMs);
        cl_backgroundTick(gi);
    }
    return 0;
}

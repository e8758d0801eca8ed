// cb_fuzz.cpp -- the immediate events of cb: 19 and its neighbours, and 51
//
// The first input byte picks the event type (18 to 21, 51, or 113 to 118),
// the rest is its data: the typed text that 51 completes in place, in a
// buffer of the length the game guarantees, or the "x k1 k2 k3 k4" text of
// 18. A second event of the same kind follows on the result, as a player
// who presses the completion key again would.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int kTypes[] = {GV_EVENT_CONST_19, GV_EVENT_COMPLETE, GV_EVENT_PACKET_KEY,
                                 GV_EVENT_CONST_20, GV_EVENT_CONST_21, GV_EVENT_VERSION,
                                 GV_EVENT_IS_ENABLED, GV_EVENT_PRESENT, GV_EVENT_INFO_TEXT,
                                 GV_EVENT_EMPTY_TEXT, GV_EVENT_ENABLE, GV_EVENT_DISABLE};
    if (size == 0 || size > 4096) return 0;
    GameInterface* gi = fuzz::start();
    const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    if (type == GV_EVENT_COMPLETE) {
        // The game's line has room for a whole command name, a blank and the zero.
        std::vector<char> line(text.begin(), text.end());
        line.resize(text.size() + 1 < 32 ? 32 : text.size() + 1, 0);
        cb(gi, type, static_cast<int>(text.size()) + 1, line.data(), 0);
        std::string once(line.data());
        std::vector<char> again(once.begin(), once.end());
        again.resize(once.size() + 1 < 32 ? 32 : once.size() + 1, 0);
        cb(gi, type, static_cast<int>(once.size()) + 1, again.data(), 0);
        return 0;
    }
    const intptr_t result = fuzz::event(gi, type, text);
    // A start of the game after 118 or 117 finds the variable as they left it.
    if (type == GV_EVENT_DISABLE || type == GV_EVENT_ENABLE) fuzz::event(gi, GV_EVENT_IS_ENABLED, "");
    if (type == GV_EVENT_CONST_19 && result != 90000) abort();
    return 0;
}

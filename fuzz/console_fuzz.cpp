// console_fuzz.cpp -- console lines through the dispatcher
//
// Each line of the input is one console line, run in order. Files the lines
// write or load stay inside the target's scratch home (fuzz_platform.cpp),
// so the words that name files are fuzzed as well.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "fuzz_game.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    GameInterface* gi = fuzz::start();
    for (const std::string& text : fuzz::linesOf(data, size)) {
        std::vector<char> line(text.begin(), text.end());
        line.push_back(0);
        cl_processCommand(gi, static_cast<int>(text.size()), line.data(), 0);
    }
    return 0;
}

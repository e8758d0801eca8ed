// rules_fuzz.cpp -- rule specifications, then the checks that follow them
//
// Each input line is the text of one 'K' payload (a rule or a count), given
// to the rule handler as the packet channel would; a line "=NAME VALUE"
// sets a console variable of the game instead. Afterwards every rule is
// checked and listed, with time passing so that repeated violations show.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"
#include "link/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    GameInterface* gi = fuzz::start();
    for (const std::string& text : fuzz::linesOf(data, size)) {
        if (!text.empty() && text[0] == '=') {
            size_t blank = text.find(' ');
            std::string name = text.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
            std::string value = blank == std::string::npos ? "" : text.substr(blank + 1);
            gm_setCvar(&fuzz::g_game.model, name.c_str(), value.c_str(), 0);
            continue;
        }
        std::vector<char> spec(text.begin(), text.end());
        spec.push_back(0);
        cl_handleRuleSpec(gi, spec.data());
    }
    const int steps = 2 * (g_rules.rules.count + g_rules.watched.count) + 4;
    for (int i = 0; i < steps && i < 600; ++i) {
        host_advanceTick(3000);
        cl_evaluateRules(gi, plat_tickCount());
    }
    cl_listRules(gi);
    return 0;
}

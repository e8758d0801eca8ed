// completion.cpp -- completing a partly typed gv_ command in the game's console
//
// The game hands its input line to cb (event 51) and shows it again as it
// comes back: one match is completed in place, several are listed with their
// help texts straight to the console, never to the log.

#include <string.h>

#include "base/text.h"
#include "console/console.h"

// Candidates are the commands, then the settings with help texts.
static const char* candidateName(int i)
{
    return i < COMMAND_COUNT ? cl_commandName(i) : cl_helpedSettingName(i - COMMAND_COUNT);
}

static const char* candidateHelp(int i)
{
    return i < COMMAND_COUNT ? cl_commandHelp(i) : cl_helpedSettingHelp(i - COMMAND_COUNT);
}

void cl_completeCommand(GameInterface* gi, char* text)
{
    const int total = COMMAND_COUNT + HELPED_SETTING_COUNT;
    size_t n = strlen(text);
    int matches = 0, only = -1;
    for (int i = 0; i < total; ++i)
        if (cl_startsWithNoCase(candidateName(i), text)) {
            ++matches;
            only = i;
        }
    if (matches == 1) {
        // The game's buffer has room for the whole name and a blank.
        const char* name = candidateName(only);
        size_t len = strlen(name);
        memcpy(text + n, name + n, len - n);
        text[len] = ' ';
        text[len + 1] = 0;
        return;
    }
    if (matches == 0 || !gi || !gi->print) return;
    gi->print(text, GV_PRINT_CHANNEL);
    for (int i = 0; i < total; ++i) {
        if (!cl_startsWithNoCase(candidateName(i), text)) continue;
        char line[256];
        cl_formatText(line, sizeof line, "%s %s", candidateName(i), candidateHelp(i));
        gi->print(line, GV_PRINT_CHANNEL);
    }
}


// console_fuzz.cpp -- arbitrary console lines through the dispatcher
//
// Lines that would write or load files under names the input chooses are
// left out: the fuzzer must not scatter files over the machine.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "fuzz_game.h"

static int touchesFiles(const char* line)
{
    static const char* const kWords[] = {"gv_writecfg", "gv_load", "gv_regname", "gv_logaddr"};
    while (*line && strchr(" \t\r\n\"", *line)) ++line;
    for (const char* word : kWords)
        if (strncasecmp(line, word, strlen(word)) == 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GameInterface* gi = fuzz::start();
    if (size > 8192) return 0;
    char* line = static_cast<char*>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = 0;
    if (!touchesFiles(line)) cl_processCommand(gi, static_cast<int>(size), line, 0);
    free(line);
    return 0;
}

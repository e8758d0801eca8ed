// command.h -- gvimgcmp's command line, as a function the tests call too
#pragma once

#include <stdio.h>

namespace gvimgcmp {

enum { kExitSame = 0, kExitDifferent = 1, kExitBadInput = 2 };

// Runs the command line argv[1..argc-1]: the verdict on `out`, complaints
// on `err`. Returns one of the exit codes above.
int run(int argc, const char* const* argv, FILE* out, FILE* err);

} // namespace gvimgcmp

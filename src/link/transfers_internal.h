// transfers_internal.h -- the limits and the name rule of files from masters,
// shared with the tests of the link
#pragma once

#include <stdint.h>

enum {
    // Live elements of the transfer table; a header beyond them is ignored.
    TRANSFER_LIMIT = 8,
};

// An element that has not completed this long after its header is released,
// whatever it waits for.
constexpr uint32_t kTransferLifetimeMs = 120000;

// 1 when a master may write a file of this name into the module folder.
// Only module containers ("htm\<name>.htm") and plain data and text files
// (".txt", ".dat") at the top of the folder qualify, and none of the files
// the module keeps itself.
int cl_isWritableTransferName(const char* name);

// transfers_internal.h -- the limits and the name rule of files from masters,
// shared with the tests of the link
#pragma once

#include <stdint.h>

enum {
    // Live elements of the transfer table; a header beyond them is ignored.
    TRANSFER_LIMIT = 8,
    // Files masters may write into the module folder in one module life. A
    // master sends a container or a text file now and then; a run that gets
    // more is being filled, so past this the files are not written (with
    // one notice) until the module is loaded again.
    TRANSFER_FILE_LIMIT = 16,
};

// The sent sizes of all live transfers together, the memory their buffers
// take once their blocks come (two files at the size cap fit). A header
// that would take the total past it is refused, as one beyond the cap is.
constexpr uint32_t kTransferHeldCap = 32u * 1024u * 1024u;

// An element that has not completed this long after its header is released,
// whatever it waits for.
constexpr uint32_t kTransferLifetimeMs = 120000;

// 1 when a master may write a file of this name into the module folder.
// Only module containers ("htm\<name>.htm") and plain data and text files
// (".txt", ".dat") at the top of the folder qualify, and none of the files
// the module keeps itself.
int cl_isWritableTransferName(const char* name);

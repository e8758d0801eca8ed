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

// --- finishing a received file in slices ------------------------------------------

#include <stdio.h>

#include "base/printer.h"

// The bytes one slice of finishing handles (digest, inflate output, write):
// well under the frame's work budget on a slow machine. Opening a file and
// moving it into place count as this much work each.
constexpr uint32_t kFinishSliceBytes = 64u * 1024u;
constexpr uint32_t kFinishFileCost = 8u * 1024u;

// A file replaced whole, written a slice at a time: the bytes go to the
// path with ".tmp" added, which moves over the path only once it holds
// every byte and they are committed to disk, so a module that stops
// midway leaves the temporary file and never a half final one. The
// commit of megabytes takes milliseconds, so it runs on a thread of its
// own while the calls go on. The data must stay put until the write ends.
//
// Moving over an older copy of megabytes would free all of it in that one
// call (milliseconds on ext4 and NTFS alike). So a larger older copy first
// gets a second name, the path with ".old" added: the move then only drops
// a name, and the older bytes are freed under the second name a step of
// kFreeStepBytes at a time. Whenever the module stops, the path holds the
// older file or the new one, whole. What a stop leaves (".old", ".tmp") is
// freed the same way by the next write of that path, before its bytes go.
// The file is the temporary file while it is written, and the one being
// freed while a step of freeing is under way.
struct SlicedWrite {
    FILE* file;                 // the temporary file, while it is written
    const uint8_t* data;
    uint32_t length;
    uint32_t done;
    int failed;
    int stage;                  // where the write stands (transfers.cpp)
    int commit;                 // the commit of the temporary file under way
    int waiting;                // nothing more to do in this call: the commit
                                // is under way, or the call had its step of freeing
    uint64_t stepCall;          // the start of the call that made the last step
    int64_t freeing;            // the bytes left of a file being freed
    char path[PATH_BUFFER_SIZE];
    char temporary[PATH_BUFFER_SIZE + 8];
    char aside[PATH_BUFFER_SIZE + 8];
};

// The bytes of an older copy freed in one step: at most a few tenths of a
// millisecond on ext4 (more, and smaller steps, would each cost a call's
// budget; fewer, larger ones would pass it).
constexpr uint32_t kFreeStepBytes = 1024u * 1024u;

// Opens the temporary file (once the leftovers of an earlier write of the
// path are freed, which the first slices do): 0 when it cannot be, and
// nothing is open then.
int cl_startSlicedWrite(SlicedWrite* w, const char* path, const void* data, uint32_t length);
// Writes on, taking what it does off *quota: 0 while work is left, else
// 1, with *written 1 when the path now holds the data (the temporary file
// and the older copy are gone either way).
int cl_continueSlicedWrite(SlicedWrite* w, uint32_t* quota, int* written);
// 1 when the write has nothing more to do in this call: its commit to
// disk goes on outside the calls, or the call had its step of freeing.
int cl_slicedWriteWaits(const SlicedWrite* w);
// Waits for the commit under way, if any: for a caller that needs the
// write to end now.
void cl_awaitSlicedWrite(SlicedWrite* w);
// Gives up a write under way: the temporary file is closed and deleted, and
// an older copy being freed is deleted.
void cl_dropSlicedWrite(SlicedWrite* w);
// The bytes a step may take out of remaining under *quota (taken off it).
uint32_t cl_takeQuota(uint32_t* quota, uint32_t remaining);

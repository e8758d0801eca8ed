// host_seams.h -- controls that native tests hold over the host platform
//
// The host build has no Windows services; these seams let a test fix the
// clock and the calendar, answer name look-ups and libraries, and so drive
// both branches of code that depends on them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// While set, plat_tickCount returns this value instead of the real clock.
void host_setTick(uint32_t tick);
void host_advanceTick(uint32_t ms);
void host_useRealTick();

// While set, plat_microCount starts at start and every reading moves it on
// by step microseconds, so a test knows how many slices a budget allows.
void host_setMicroClock(uint64_t start, uint32_t step);
void host_useRealMicroClock();

// While set, plat_localTime returns this time.
void host_setLocalTime(const PlatLocalTime* t); // null: the real clock again

// Name resolution: a fake that answers one name, or fails every look-up.
// Calls counts every plat_resolveName call since the last reset.
void host_setResolver(const char* name, const uint8_t address[4]);
void host_failResolver();
int host_resolverCalls();
// While held, every look-up waits in the resolver, as behind a name server
// that does not answer.
void host_holdResolver(int hold);
void host_resetResolver();

// While set, plat_linkFile fails, as on a volume that keeps one name a
// file (FAT).
void host_failFileLinks(int fail);

// While held, a commit stays under way (plat_endCommit without wait says
// 0) until released. Started counts every plat_startCommit since the
// process began.
void host_holdCommits(int hold);
int host_commitsStarted();

// How many times plat_fopen was called since the process began.
int host_fileOpens();

// The working directory plat_currentDirectory reports ("" means the real one).
void host_setCurrentDirectory(const char* path);

// The foreground window plat_foregroundWindow reports: by default none of
// this process (so a capture finds the application not active), or one of
// this process with the given placement.
void host_setForegroundWindow(const PlatWindowPlacement* placement); // null: none

// A primary surface for plat_readPrimarySurface. Without one every read fails
// with "Unable to Initialize DDraw". The record is copied; its pixels and
// palette must outlive the reads. A failure text is returned after the
// prepare function ran, as a surface that cannot be locked would be.
struct HostSurface {
    const uint8_t* pixels;
    int32_t width, height;   // in pixels
    int32_t pitch;           // bytes per row
    int32_t bitsPerPixel;
    const uint8_t (*palette)[3]; // 256 entries, or none (a zero palette is read)
    const char* failure;
};
void host_setPrimarySurface(const HostSurface* surface); // null: none
// While set, every plat_readPrimarySurface finds its read under way (as a
// worker that has not finished would) and counts no read.
void host_setSurfacePending(int pending);
// The rectangle the last plat_readPrimarySurface call was asked for.
void host_lastSurfaceRectangle(int32_t* left, int32_t* top, int32_t* width, int32_t* height);
// Reads attempted since the last host_setPrimarySurface.
int host_surfaceReads();
// 1 while the rows of the last read are held (plat_releaseSurfaceRows not
// yet called); every read finds the read under way meanwhile.
int host_surfaceRowsHeld();

// Runs at the start of every plat_listProcesses, on the thread that lists:
// a test makes the listing fault with it. Null: none.
void host_setProcessListHook(void (*hook)());

// Code sections for plat_isForeignCodeRange: a test declares ranges of memory
// it owns (at most 8; more are ignored), and the service then treats them as
// code sections of another image. Cleared by host_clearCodeRanges.
void host_declareCodeRange(const void* base, size_t size);
void host_clearCodeRanges();

// Module allocations (plat_alloc, plat_allocZero) since the process began,
// counted on every thread.
long host_allocations();
// The countdown-th allocation from now on fails (1: the next one); 0 turns
// failing off. Only one failure is armed at a time.
void host_failAllocation(long countdown);
// Makes plat_secureRandom fail (1) or work (0).
void host_failSecureRandom(int fail);

// Fake libraries. plat_loadLibrary of a path that names an existing file and
// ends in a registered suffix ('\' and '/' alike, letter case ignored)
// returns a handle of the fake, and plat_findProc on it answers the
// procedures of its table; other names go to the host's own loader. The
// file's bytes are what a check of the file reads; the table is what runs.
// At most 8 libraries of at most 8 procedures; registering a suffix again
// replaces its table. Cleared by host_clearLibraries.
struct HostProc {
    const char* name;
    void* proc;
};
void host_registerLibrary(const char* suffix, const HostProc* procs, int count);
void host_clearLibraries();
// plat_loadLibrary calls since the last clear whose path ends in suffix
// (whether they loaded anything or not).
int host_libraryLoads(const char* suffix);
// Handles of fakes loaded and not yet released.
int host_openLibraries();

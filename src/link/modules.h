// modules.h -- the module files: containers, their transfer in pieces, the
// update procedure and the agent module
//
// This is the road by which code reaches the player's machine. Nothing that
// arrives from a server or a master is loaded, probed or copied into place
// unless a master list entry vouches for it (size and both digests), while
// the security setting is on.
#pragma once

#include <stdint.h>

#include "base/digest.h"
#include "base/printer.h"
#include "gvcl/game_interface.h"
#include "link/transfers_internal.h"

enum {
    UPDATE_PATH_SIZE = 260,
    UPDATE_DIGEST_SIZE = 33,
    // Containers that failed, remembered so that no hello reads them again.
    CONTAINER_FAILURES = 4,
    CONTAINER_NAME_SIZE = 32,
};

// The integrity checks a module must pass: size and the two digests as a
// master list entry gives them (digest texts of 32 hexadecimal digits).
struct ModuleExpectation {
    uint32_t size;
    uint8_t digestA[16];
    uint8_t digestB[16];
};

// The one file being received in pieces (payloads G and H).
struct UpdateTransfer {
    uint8_t* buffer;            // size bytes being filled
    char path[UPDATE_PATH_SIZE]; // "htm\" and the announced name
    char digest[UPDATE_DIGEST_SIZE]; // 32 hexadecimal digits of the whole file
    int32_t lastPiece;          // -1 after the announcement
    uint32_t size;
    uint32_t activityTick;      // of the announcement or the latest piece
    uint32_t requestTick;       // of the latest piece request, 0 = none
    char roleLetter;            // of the last announced transfer, kept past its end
};

// The received file being finished, a slice per step over the ticks: its
// digest, then the write under its path (or into crptfile.dat). Once the
// last piece is in, the buffer moves here and the transfer is free again.
struct UpdateFinish {
    GameInterface* gi;
    uint8_t* buffer;            // null: no finish under way
    uint32_t size;
    char path[UPDATE_PATH_SIZE];
    char digest[UPDATE_DIGEST_SIZE];
    int phase;
    uint32_t done;              // bytes digested
    SeededDigest sd;
    SlicedWrite write;
};

// The container the module last asked the server for ('E' or 'F'): the one
// file an announcement may bring, while the request is open.
struct ContainerRequest {
    int open;
    char name[CONTAINER_NAME_SIZE]; // "htm\" and the container's name, as the module looks it up
    uint32_t tick;              // of the request, or of the latest announcement or piece of its file
};

// A container that failed as a container (damaged, inflating to something
// else, or not the module an entry vouches for), with what tells cheaply
// that the file is still the same: its length and change stamp, and the
// expectation it failed against.
struct ContainerFailure {
    char path[PATH_BUFFER_SIZE]; // empty: the slot is free
    int64_t length;
    uint64_t stamp;
    int expected;
    ModuleExpectation expectation;
};

struct ModuleState {
    UpdateTransfer transfer;
    UpdateFinish finish;
    ContainerRequest request;
    ContainerFailure failures[CONTAINER_FAILURES];
    int nextFailure;            // the slot the next failure takes
    int agentInitialised;       // operations 81 and 79 were handed over
    int agentStartWanted;       // start-up asked for the agent to run: every agent loaded from then on is started
    int agentStarted;           // the agent in agentModule was started (operation 1)
    int32_t failureReports;     // since the last hello that found the versions in order
    uint32_t distressTick;      // of the last distress step, 0 = none
    uint32_t lastFailureReportTick; // of the last report asked for by payload N
};

extern ModuleState& g_modules;

void cl_initModules(ModuleState* ms);
// Releases the transfer's buffer (the agent library stays loaded: its
// handle lives in the game's record).
void cl_releaseModules(ModuleState* ms);

// --- containers and pieces ------------------------------------------------------

// Unpacks the container into the module file (its folder is made when
// missing; an older file is replaced only by a whole new one); expected is
// null when no entry vouches for it (security off). 1 when the module file
// was written.
int cl_unpackModule(const char* containerPath, const char* modulePath, const ModuleExpectation* expected);
// 1 when the bytes match the expectation (size unless it is 0, digest A with
// seed 0, digest B with the module seed); always 1 without an expectation.
int cl_moduleMatches(const uint8_t* bytes, uint32_t length, const ModuleExpectation* expected);
// 1 when the file at path can be read whole (at most kModuleSizeCap bytes)
// and matches the expectation.
int cl_moduleFileMatches(const char* path, const ModuleExpectation* expected);
// Forgets that the container at path failed (a new one was written there).
void cl_forgetContainerFailure(const char* path);
// Payload G (announcement) and H (piece): text after the kind letter. An
// announcement is taken only for the container of the open request.
void cl_announceUpdate(GameInterface* gi, int length, const uint8_t* text);
void cl_receivePiece(GameInterface* gi, int length, const uint8_t* data);
// Background tick: the next slices of the received file being finished.
void cl_finishUpdateTransfer(GameInterface* gi);
// Ends the finish under way at once: whatever reads the module folder's
// containers (and the next file to finish) sees the file as written.
void cl_completeUpdateTransfer();
// The update procedure gives up a transfer idle for 20 s.
void cl_abandonUpdateTransfer();
// The module asks for the container of role ('A' or 'C') and version: an
// announcement of that file, under the name the module looks it up by, is
// taken until the file has come in (or failed its digest), the update
// procedure of a later hello runs, or 20 s pass without a word of it.
void cl_openContainerRequest(char role, int32_t version, uint32_t now);
void cl_closeContainerRequest();

// --- updates and the agent --------------------------------------------------------

// The agent module's export 'a': (record, operation, 0, argument), a number
// or a text address by operation (gv_shared::kAgent...Op).
typedef intptr_t(GV_CDECL* AgentEntryFn)(GameInterface* gi, int op, int zero, intptr_t argument);
// A client module's export cb, asked for its version with event 17.
typedef intptr_t(GV_CDECL* ClientEntryFn)(GameInterface* gi, int type, int length, void* data, int retries);

// The update procedure of a hello: required client rc and agent ra versions.
void cl_updateModules(GameInterface* gi, int32_t rc, int32_t ra, uint32_t now);
int cl_updateAgent(GameInterface* gi, int32_t version, int second);
int cl_updateClient(GameInterface* gi, int32_t version, int second);
// Loads gvag.dll while no agent version is known and asks its version.
// Start-up calls it with start set; from then on every agent loaded is
// started once (operation 1). A gvag.dll that no agent entry of the master
// list vouches for is not loaded while gv_Security is on.
void cl_loadAgent(GameInterface* gi, int start);
// Empties the PatternList and releases the agent's library.
void cl_unloadAgent(GameInterface* gi);
// Payload N: text after the kind letter.
void cl_agentCommand(GameInterface* gi, int length, const uint8_t* text);
void cl_reportFailure(GameInterface* gi, const char* message);
// 1 when the whole source (above 0 bytes, below limit unless it is 0) is
// now the destination; a failed copy leaves the destination as it was.
int cl_copyFile(const char* source, const char* destination, uint32_t limit);
// The master list's entry for a role ('A' or 'C'), platform 'W' and version:
// 1 with out filled when some master vouches for it, 0 otherwise.
int cl_findModuleEntry(char role, int32_t version, ModuleExpectation* out);

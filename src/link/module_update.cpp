// module_update.cpp -- bringing the client and agent modules to the versions
// the server requires, and driving the agent module
//
// A required version is looked for as a module file in dll\, then unpacked
// from its container in htm\, and only then asked of the server. Whatever is
// found is code that runs in the game's process as soon as it is loaded, so
// the master list is the trust anchor: while gv_Security is on, no module
// file is loaded, probed or copied into place unless a master entry for its
// role, platform and version vouches for its size and both digests, and
// gvag.dll, whose version is unknown until it runs, only when some agent
// entry vouches for it. The game server can ask for versions but never adds
// an entry. Every call into a module runs under the fault guard.

#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/hidden_text.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "base/text.h"
#include "checks/checks.h"
#include "console/console.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/masters.h"
#include "link/modules.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    DISTRESS_INTERVAL_MS = 30000,
    TRANSFER_IDLE_MS = 20000,
    REPORT_TEXT_MAX = 1000,
    ERROR_TEXT_MAX = 1000,
    COPY_CHUNK = 4096,
    FILE_NAME_SIZE = 64,
    // A payload N text as the channel hands it over.
    COMMAND_TEXT_SIZE = 4096 + 1,
};

// The module file in dll\ and its container in htm\ of one role and version.
struct ModulePaths {
    char module[PATH_BUFFER_SIZE];
    char container[PATH_BUFFER_SIZE];
};

// The container's name inside the module folder, "htm\" included. Names
// are lower-cased before use. A version prints as its unsigned value, at
// most ten digits, so no version overflows the name.
void containerName(char role, int32_t version, char* out, int capacity)
{
    const unsigned v = static_cast<uint32_t>(version);
    if (role == 'A')
        cl_formatText(out, capacity, "htm\\%ca%06u.htm", kPlatformLetter, v);
    else
        cl_formatText(out, capacity, "htm\\%cc%06u.htm", kPlatformLetter, v);
    cl_lowerText(out);
}

// The folder part is the module folder as start-up laid it out.
void buildPaths(char role, int32_t version, ModulePaths* out)
{
    const unsigned v = static_cast<uint32_t>(version);
    char name[FILE_NAME_SIZE];
    if (role == 'A')
        cl_formatText(name, sizeof name, "dll\\%ca%06u%s", kPlatformLetter, v, ".dll");
    else
        cl_formatText(name, sizeof name, "dll\\%cc%06u%s", kPlatformLetter, v, ".dll");
    cl_lowerText(name);
    cl_copyText(out->module, cl_path(name), sizeof out->module);
    containerName(role, version, name, sizeof name);
    cl_copyText(out->container, cl_path(name), sizeof out->container);
}

void folderFile(const char* name, char* out, int capacity)
{
    cl_copyText(out, cl_path(name), capacity);
}

// --- the trust anchor ---------------------------------------------------------------

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A digest text of exactly 32 hexadecimal digits, as 16 bytes.
int readDigest(const char* text, uint8_t out[16])
{
    if (strnlen(text, MODULE_DIGEST_SIZE) != 32) return 0;
    for (int i = 0; i < 16; ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return 1;
}

// An entry vouches only with a size and two well-formed digests.
int expectationOf(const ModuleEntry& entry, ModuleExpectation* out)
{
    out->size = entry.size;
    return entry.size > 0 && readDigest(entry.digestA, out->digestA) && readDigest(entry.digestB, out->digestB);
}

int fileMatches(const char* path, const ModuleExpectation& expected)
{
    const int64_t size = plat_fileSize(path);
    return size > 0 && static_cast<uint64_t>(size) == expected.size && cl_moduleFileMatches(path, &expected);
}

// The master entry for role and version vouches for the file at path.
int entryVouches(char role, int32_t version, const char* path)
{
    ModuleExpectation expected;
    return cl_findModuleEntry(role, version, &expected) && fileMatches(path, expected);
}

// Some agent entry of platform 'W' vouches for the file at path: for
// gvag.dll, whose version nobody knows before it runs.
int someAgentEntryVouches(const char* path)
{
    const int64_t size = plat_fileSize(path);
    if (size <= 0) return 0;
    const int list = cl_moduleListIndex('A', 'W');
    const MasterList& masters = g_masters.list;
    for (int r = 0; r < masters.count && r < MASTER_COUNT; ++r) {
        const ModuleList& entries = masters.records[r].modules[list];
        for (int i = 0; i < entries.count && i < MODULE_ENTRY_COUNT; ++i) {
            ModuleExpectation expected;
            if (entries.entries[i].version < 1 || !expectationOf(entries.entries[i], &expected)) continue;
            if (static_cast<uint64_t>(size) == expected.size && cl_moduleFileMatches(path, &expected)) return 1;
        }
    }
    return 0;
}

// Whether the file at path may be loaded. With gv_Security on only when an
// entry vouches for it; with it off always, but the player hears of every
// load that no entry vouches for.
int mayLoad(GameInterface* gi, int vouched, const char* path)
{
    if (vouched) return 1;
    if (g_console.security) return 0;
    char line[PATH_BUFFER_SIZE + 96];
    cl_formatRuntime(line, sizeof line, GV_HIDDEN("GV Warning: loading %s, which no master vouches for"), path);
    cl_print(gi, "%s", line);
    return 1;
}

// --- guarded calls into modules ----------------------------------------------------------

struct LibraryCall {
    const char* path;
    void* library;
};

void runLoad(void* p)
{
    LibraryCall* c = static_cast<LibraryCall*>(p);
    c->library = plat_loadLibrary(c->path);
}

void runFree(void* p)
{
    plat_freeLibrary(static_cast<LibraryCall*>(p)->library);
}

// Loading runs the library's own start-up code: a fault there is contained
// like a fault in any call.
void* loadGuarded(GameInterface* gi, const char* path)
{
    LibraryCall c = {path, nullptr};
    if (!plat_guard(runLoad, &c)) {
        cl_noticeFault(gi);
        return nullptr;
    }
    return c.library;
}

void freeGuarded(GameInterface* gi, void* library)
{
    LibraryCall c = {nullptr, library};
    if (library && !plat_guard(runFree, &c)) cl_noticeFault(gi);
}

struct AgentCall {
    AgentEntryFn entry;
    GameInterface* gi;
    int op;
    intptr_t argument;
    intptr_t result;
};

void runAgentCall(void* p)
{
    AgentCall* c = static_cast<AgentCall*>(p);
    c->result = c->entry(c->gi, c->op, 0, c->argument);
}

// The agent's result, or 0 (with *faulted set, when asked) after a fault.
intptr_t callAgent(GameInterface* gi, AgentEntryFn entry, int op, intptr_t argument, int* faulted = nullptr)
{
    AgentCall c = {entry, gi, op, argument, 0};
    const int completed = plat_guard(runAgentCall, &c);
    if (faulted) *faulted = !completed;
    if (completed) return c.result;
    cl_noticeFault(gi);
    return 0;
}

struct ClientCall {
    ClientEntryFn entry;
    GameInterface* gi;
    intptr_t result;
};

void runClientCall(void* p)
{
    ClientCall* c = static_cast<ClientCall*>(p);
    c->result = c->entry(c->gi, GV_EVENT_VERSION, 0, nullptr, 0);
}

AgentEntryFn agentEntryOf(void* library)
{
    return reinterpret_cast<AgentEntryFn>(plat_findProc(library, "a"));
}

AgentEntryFn loadedAgentEntry(GameInterface* gi)
{
    return gi->agentModule ? agentEntryOf(reinterpret_cast<void*>(gi->agentModule)) : nullptr;
}

// The version a module file reports (agent: operation 77; client: cb event
// 17), the library released again; 0 when anything fails.
int32_t probeAgent(GameInterface* gi, const char* path)
{
    void* library = loadGuarded(gi, path);
    if (!library) return 0;
    intptr_t version = 0;
    if (AgentEntryFn entry = agentEntryOf(library)) version = callAgent(gi, entry, kAgentVersionOp, 0);
    freeGuarded(gi, library);
    return static_cast<int32_t>(version);
}

int32_t probeClient(GameInterface* gi, const char* path)
{
    void* library = loadGuarded(gi, path);
    if (!library) return 0;
    ClientCall c = {reinterpret_cast<ClientEntryFn>(plat_findProc(library, "cb")), gi, 0};
    if (c.entry && !plat_guard(runClientCall, &c)) {
        cl_noticeFault(gi);
        c.result = 0;
    }
    freeGuarded(gi, library);
    return static_cast<int32_t>(c.result);
}

// The load step of cl_loadAgent: gvag.dll into agentModule unless a library
// is there already. 1 when agentModule is set.
int loadAgentLibrary(GameInterface* gi)
{
    if (gi->agentModule) return 1;
    // Only ever the file in the module folder: a bare name would send the
    // loader through its search path.
    if (!g_output.moduleFolder[0]) return 0;
    char path[PATH_BUFFER_SIZE];
    folderFile("gvag.dll", path, sizeof path);
    if (!plat_fileExists(path) || !mayLoad(gi, someAgentEntryVouches(path), path)) return 0;
    gi->agentModule = reinterpret_cast<uintptr_t>(loadGuarded(gi, path));
    return gi->agentModule != 0;
}

// An agent runs only once it is started (operation 1), and every library in
// agentModule is a fresh one that has never been: the one start-up loads,
// one a hello loads later because no entry vouched for gvag.dll at start-up
// (always so when the module starts switched off: the master list comes in
// with the enable), the new version an update installs, and one payload N
// loads again after an operation 78. So each is started once, before any
// operation but the version question reaches it, from start-up on.
void startAgent(GameInterface* gi)
{
    ModuleState& m = g_modules;
    if (!m.agentStartWanted || m.agentStarted) return;
    AgentEntryFn entry = loadedAgentEntry(gi);
    if (!entry) return;
    m.agentStarted = 1;
    g_link.agentVersion = static_cast<int32_t>(callAgent(gi, entry, kAgentStartOp, 0));
}

// --- failures ----------------------------------------------------------------------

// The distress step: at most one per 30 s; the first failure after a hello
// that found the versions in order is reported without a word to the player.
void distressStep(GameInterface* gi, uint32_t now, const char* message, const char* report)
{
    ModuleState& m = g_modules;
    if (m.distressTick != 0 && cl_tickDiff(now, m.distressTick) <= DISTRESS_INTERVAL_MS) return;
    if (m.failureReports != 0) cl_print(gi, "%s", message);
    m.distressTick = now ? now : 1;
    cl_reportFailure(gi, report);
}

// Reports asked for by payload N keep the distress step's spacing, so a
// server cannot make the client flood the masters with requests.
void reportCommandFailure(GameInterface* gi, const char* message)
{
    ModuleState& m = g_modules;
    const uint32_t now = plat_tickCount();
    if (m.lastFailureReportTick != 0 && cl_tickDiff(now, m.lastFailureReportTick) <= DISTRESS_INTERVAL_MS) return;
    m.lastFailureReportTick = now ? now : 1;
    cl_reportFailure(gi, message);
}

void sendModuleRequest(GameInterface* gi, char kind, int32_t required, int32_t current, uint32_t now)
{
    char request[64];
    cl_formatRuntime(request, sizeof request, moduleRequestFormat(), kind, kPlatformLetter, required, current);
    cl_sendText(gi, request);
    cl_openContainerRequest(kind == 'E' ? 'A' : 'C', required, now);
}

// Unpacks the container of role and version into its module file: 1 when
// written, 0 when not, -1 when gv_Security is on and no entry vouches for
// the version (then nothing is read).
int unpackFromContainer(char role, int32_t version, const ModulePaths& paths)
{
    if (!g_console.security) return cl_unpackModule(paths.container, paths.module, nullptr) ? 1 : 0;
    ModuleExpectation expected;
    if (!cl_findModuleEntry(role, version, &expected)) return -1;
    return cl_unpackModule(paths.container, paths.module, &expected) ? 1 : 0;
}

// --- the agent's error text ----------------------------------------------------------

// Operations whose result is a number, never a text.
const int kNumberResultOps[] = {kAgentVersionOp, kAgentStartOp, kAgentPatternsOp, kAgentCheckListOp};

int resultIsText(int op)
{
    for (int n : kNumberResultOps)
        if (n == op) return 0;
    return 1;
}

struct TextRead {
    const char* from;
    char text[ERROR_TEXT_MAX + 1];
};

// Byte by byte up to the zero or the limit: the agent's address may lead
// anywhere, and a read that faults stops here under the guard.
__attribute__((no_sanitize_address)) void runTextRead(void* p)
{
    TextRead* t = static_cast<TextRead*>(p);
    int n = 0;
    while (n < ERROR_TEXT_MAX && t->from[n]) {
        t->text[n] = t->from[n];
        ++n;
    }
    t->text[n] = 0;
}

} // namespace

// --- the update procedure --------------------------------------------------------------

void cl_updateModules(GameInterface* gi, int32_t rc, int32_t ra, uint32_t now)
{
    if (!gi) return;
    ModuleState& m = g_modules;
    // A container received just before is read as written.
    cl_completeUpdateTransfer();
    if (m.transfer.buffer) {
        if (cl_tickDiff(now, m.transfer.activityTick) < TRANSFER_IDLE_MS) return;
        cl_abandonUpdateTransfer();
    }
    // What was asked before is answered by now, or asked again below.
    cl_closeContainerRequest();
    g_link.hello.keyForgotten = 1;
    const int complain = g_console.security && g_console.lan != 1;

    if (ra != g_link.agentVersion && ra > 0) {
        cl_unloadAgent(gi);
        char gvag[PATH_BUFFER_SIZE];
        folderFile("gvag.dll", gvag, sizeof gvag);
        plat_makeWritable(gvag);
        plat_deleteFile(gvag);
        g_link.agentVersion = 0;
        if (FILE* still = plat_fopen(gvag, "rb")) {
            fclose(still);
            cl_print(gi, "ERROR: Cannot remove gvag%s after unloading", ".dll");
        }
        const int f = cl_updateAgent(gi, ra, 0);
        if (f == -1 && complain) {
            char message[96];
            cl_formatText(message, sizeof message, "GV Client in Distress - Cannot Authenticate with GV Server (A%d)", ra);
            distressStep(gi, now, message, "Error loading gvag");
        }
        if (f == 0) {
            sendModuleRequest(gi, 'E', ra, g_link.agentVersion, now);
            return;
        }
    }

    if (rc != kClientVersion && rc > 0) {
        const int g = cl_updateClient(gi, rc, 0);
        if (g == -1 && complain) {
            char message[96];
            cl_formatText(message, sizeof message, "GV Client in Distress - Cannot Authenticate with GV Server (C%d)", rc);
            distressStep(gi, now, message, "Error loading gvcl");
        }
        if (g == 0 && gi->moduleReplaced == 0) sendModuleRequest(gi, 'F', rc, kClientVersion, now);
    }
}

int cl_updateAgent(GameInterface* gi, int32_t version, int second)
{
    if (!gi) return -1;
    if (version < 1) {
        cl_print(gi, "Invalid Agent Version Requested: %d", version);
        return -1;
    }
    if (version == g_link.agentVersion) return 1;
    cl_unloadAgent(gi);

    ModulePaths paths;
    buildPaths('A', version, &paths);
    int32_t answer = 0;
    if (plat_fileExists(paths.module) && mayLoad(gi, entryVouches('A', version, paths.module), paths.module))
        answer = probeAgent(gi, paths.module);
    if (answer == version) {
        char gvag[PATH_BUFFER_SIZE];
        folderFile("gvag.dll", gvag, sizeof gvag);
        if (!cl_copyFile(paths.module, gvag, 0)) {
            cl_print(gi, "ERROR Copying %s to gvag%s", paths.module, ".dll");
        } else {
            g_link.agentVersion = 0;
            cl_loadAgent(gi, 0);
            if (g_link.agentVersion == version) return 1;
            cl_unloadAgent(gi);
        }
    }
    if (second) return -1;

    const int unpacked = unpackFromContainer('A', version, paths);
    if (unpacked < 0) return -1;
    return unpacked ? cl_updateAgent(gi, version, 1) : 0;
}

int cl_updateClient(GameInterface* gi, int32_t version, int second)
{
    if (!gi) return -1;
    if (version == kClientVersion) return 1;
    // No such version can exist, so no entry can vouch for it.
    if (version < 1) return -1;

    ModulePaths paths;
    buildPaths('C', version, &paths);
    char fresh[PATH_BUFFER_SIZE];
    folderFile("gvclnew.dll", fresh, sizeof fresh);
    int copied = 0;
    if (plat_fileExists(paths.module) && (!g_console.security || entryVouches('C', version, paths.module)))
        copied = cl_copyFile(paths.module, fresh, 0);
    // The copy is checked again before it is loaded: it is the file that runs.
    if (copied && mayLoad(gi, entryVouches('C', version, fresh), fresh) && probeClient(gi, fresh) == version) {
        gi->moduleReplaced = 1;
        cl_unloadAgent(gi);
        plat_deleteFile(paths.module);
        return 1;
    }
    // Only a copy made here is taken away: a gvclnew.dll prepared by an
    // earlier update stays for the game to switch to.
    if (copied) plat_deleteFile(fresh);
    if (second) return 0;

    const int unpacked = unpackFromContainer('C', version, paths);
    if (unpacked < 0) return -1;
    if (unpacked) cl_updateClient(gi, version, 1);
    return 0;
}

void cl_openContainerRequest(char role, int32_t version, uint32_t now)
{
    ContainerRequest& r = g_modules.request;
    containerName(role, version, r.name, sizeof r.name);
    // One request is open at a time: a file still coming in for an earlier
    // one is no longer asked for.
    if (g_modules.transfer.path[0] && strcmp(g_modules.transfer.path, r.name) != 0) cl_abandonUpdateTransfer();
    r.tick = now;
    r.open = 1;
}

int cl_findModuleEntry(char role, int32_t version, ModuleExpectation* out)
{
    if (!out || version < 1) return 0;
    const int list = cl_moduleListIndex(role, 'W');
    if (list < 0) return 0;
    const MasterList& masters = g_masters.list;
    for (int r = 0; r < masters.count && r < MASTER_COUNT; ++r) {
        const ModuleList& entries = masters.records[r].modules[list];
        for (int i = 0; i < entries.count && i < MODULE_ENTRY_COUNT; ++i)
            if (entries.entries[i].version == version) return expectationOf(entries.entries[i], out);
    }
    return 0;
}

int cl_copyFile(const char* source, const char* destination, uint32_t limit)
{
    if (!source || !destination) return 0;
    FILE* in = plat_fopen(source, "rb");
    if (!in) return 0;
    const int64_t length = plat_fileSize(source);
    if (length <= 0 || (limit != 0 && length >= static_cast<int64_t>(limit))) {
        fclose(in);
        return 0;
    }
    // The destination is replaced only by a whole copy: a copy cut short by
    // a full disk or a read error never leaves a truncated module behind.
    char temporary[PATH_BUFFER_SIZE + 8];
    cl_copyText(temporary, destination, PATH_BUFFER_SIZE);
    cl_appendText(temporary, ".tmp", sizeof temporary);
    FILE* out = plat_fopen(temporary, "wbc");
    if (!out) {
        fclose(in);
        return 0;
    }
    uint8_t chunk[COPY_CHUNK];
    int64_t copied = 0;
    int ok = 1;
    while (ok) {
        const size_t n = fread(chunk, 1, sizeof chunk, in);
        if (n == 0) break;
        copied += static_cast<int64_t>(n);
        // A source that grows while it is read is not the file measured.
        if (copied > length || fwrite(chunk, 1, n, out) != n) ok = 0;
    }
    if (ferror(in)) ok = 0;
    fclose(in);
    if (fflush(out) != 0) ok = 0;
    if (fclose(out) != 0) ok = 0;
    if (ok && copied == length) {
        if (plat_fileExists(destination)) plat_makeWritable(destination);
        if (plat_replaceFile(temporary, destination)) return 1;
    }
    plat_deleteFile(temporary);
    return 0;
}

// --- the agent ------------------------------------------------------------------------

void cl_loadAgent(GameInterface* gi, int start)
{
    if (!gi) return;
    if (start) g_modules.agentStartWanted = 1;
    if (g_link.agentVersion < 1) {
        loadAgentLibrary(gi);
        if (AgentEntryFn entry = loadedAgentEntry(gi))
            g_link.agentVersion = static_cast<int32_t>(callAgent(gi, entry, kAgentVersionOp, 0));
    }
    startAgent(gi);
}

void cl_unloadAgent(GameInterface* gi)
{
    ra_clear(&g_checks.patterns);
    g_modules.agentInitialised = 0;
    g_modules.agentStarted = 0;
    if (!gi || !gi->agentModule) return;
    void* library = reinterpret_cast<void*>(gi->agentModule);
    gi->agentModule = 0;
    freeGuarded(gi, library);
}

void cl_agentCommand(GameInterface* gi, int length, const uint8_t* text)
{
    if (!gi) return;
    char command[COMMAND_TEXT_SIZE];
    cl_boundedText(command, sizeof command, text, length);

    if (!loadAgentLibrary(gi)) {
        cl_print(gi, "ERROR loading gvag%s %s", ".dll", "(A)");
        reportCommandFailure(gi, "Cannot load gvag");
        return;
    }
    const int op = cl_parseDecimal(command);
    if (op == kAgentUnloadOp) {
        cl_unloadAgent(gi);
        return;
    }
    AgentEntryFn entry = loadedAgentEntry(gi);
    if (!entry) {
        cl_print(gi, "ERROR loading gvag%s %s", ".dll", "(B)");
        reportCommandFailure(gi, "Corrupt gvag");
        return;
    }
    // An agent loaded here, after an operation 78, runs like any other.
    startAgent(gi);
    entry = loadedAgentEntry(gi);
    if (!entry) return;
    if (ft_lookup(&g_checks.findings, kFindingAgentCommand) < 0) ft_record(&g_checks.findings, kFindingAgentCommand, 0);

    ModuleState& m = g_modules;
    if (!m.agentInitialised && g_link.agentVersion > kAgentListsVersion) {
        callAgent(gi, entry, kAgentCheckListOp, reinterpret_cast<intptr_t>(&g_checks.findings));
        ra_clear(&g_checks.patterns);
        callAgent(gi, entry, kAgentPatternsOp, reinterpret_cast<intptr_t>(&g_checks.patterns));
        m.agentInitialised = 1;
        // An operation above may have unloaded the library behind us.
        entry = loadedAgentEntry(gi);
        if (!entry) return;
    }

    // The rest begins after the first token and the blanks behind it.
    const char* rest = command;
    while (*rest && *rest != ' ' && *rest != '\t') ++rest;
    while (*rest == ' ' || *rest == '\t') ++rest;
    int faulted = 0;
    const intptr_t result = callAgent(gi, entry, op, reinterpret_cast<intptr_t>(rest), &faulted);
    cl_checkAgent(gi);
    if (faulted || result == 0 || !resultIsText(op)) return;

    TextRead read;
    read.from = reinterpret_cast<const char*>(result);
    read.text[0] = 0;
    if (!plat_guard(runTextRead, &read)) {
        cl_noticeFault(gi);
        return;
    }
    if (!read.text[0]) return;
    cl_print(gi, "ERROR: %s", read.text);
    reportCommandFailure(gi, read.text);
}

void cl_reportFailure(GameInterface* gi, const char* message)
{
    if (!gi) return;
    char report[1 + REPORT_TEXT_MAX + 1];
    report[0] = 'P';
    cl_copyText(report + 1, message ? message : "", REPORT_TEXT_MAX + 1);
    ModuleState& m = g_modules;
    ++m.failureReports;
    if (m.failureReports > 4) cl_sendText(gi, report);
    const uint32_t now = plat_tickCount();
    const MasterList& masters = g_masters.list;
    for (int r = 0; r < masters.count && r < MASTER_COUNT; ++r) {
        const MasterRecord& record = masters.records[r];
        if (record.id != 0 && record.id != 1) cl_sendMasterRequest(gi, &record, now);
    }
}

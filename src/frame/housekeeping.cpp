// housekeeping.cpp -- identity, game version and the change of server
//
// This runs every frame, so the common path is two tests of cached texts,
// one query and one comparison. A change of server address, a disconnection
// included, starts everything that belongs to one server afresh: the guid
// line and key-number notice of the hello, the pattern list, the finding
// statuses and the reports already sent, the rules, and the checks' progress
// over the pattern list. The registered names are read again, an import file
// merged, and a player on a real server is introduced with the identity
// report.

#include "frame/housekeeping.h"

#include <stdio.h>
#include <string.h>

#include "base/finding_table.h"
#include "base/game_query.h"
#include "base/hidden_text.h"
#include "base/shared.h"
#include "base/text.h"
#include "checks/checks.h"
#include "console/reg_names.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link/identity.h"
#include "link/link.h"
#include "link/rules.h"
#include "platform/platform.h"

namespace {

enum { QUERY_SIZE = 256, PATH_SIZE = REGNAME_PATH_SIZE, PAYLOAD_SIZE = 128 };

void reportGameVersion(GameInterface* gi)
{
    char* version = g_state.housekeeping.gameVersion;
    QueryBuffer answer;
    cl_askGame(gi, GV_QUERY_CVAR_VALUE, GV_HIDDEN("version"), answer, 0);
    cl_copyText(version, answer, GAME_VERSION_SIZE);
    if (!version[0]) cl_copyText(version, GV_HIDDEN("unknown"), GAME_VERSION_SIZE);
    cl_print(gi, "Game Version [%s]", version);
}

// The game reports no address at all while it is on no server, and a fixed
// one for a game of its own that no server watches.
int isRealServer(const char* address)
{
    return address[0] && !cl_equalsNoCase(address, GV_HIDDEN("localhost"));
}

void resetServerState()
{
    cl_resetServerLink(&g_link);
    g_checks.patterns.count = 0; // the storage stays for the agent module
    ft_resetAll(&g_checks.findings);
    cl_resetRules();
    cl_resetChecks();
    cl_resetFindingReports();
}

// The registered names are read again; an import file is merged into them
// across ca calls, and the merge saves and sends the list.
void reloadRegisteredNames(GameInterface* gi)
{
    char names[PATH_SIZE];
    cl_copyText(names, cl_path(g_console.regNameFn), sizeof names);
    char import[PATH_SIZE];
    cl_copyText(import, cl_path("regname1.dat"), sizeof import);
    if (plat_fileExists(import))
        cl_mergeRegNames(gi, names, import);
    else
        cl_loadRegNames(gi, names, 1);
}

void introducePlayer(GameInterface* gi, const char* address)
{
    IdentityState& id = g_identity;
    // The formats are the module's own, revealed at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cl_print(gi, GV_HIDDEN("GV: now watching play on %s").c_str(), address);
    cl_computeIdentity(gi);
    if (!id.first[0]) cl_copyText(id.first, id.player, IDENTITY_SIZE);
    cl_publishIdentity(gi);
    char payload[PAYLOAD_SIZE];
    snprintf(payload, sizeof payload, gv_shared::identityReportFormat().c_str(), 'B', 'M', id.player);
#pragma GCC diagnostic pop
    cl_sendServerPacket(gi, static_cast<int>(strlen(payload)) + 1, payload);
}

// What follows the names at a change of server: the line that the
// checks are idle, or the introduction to a real server.
void greetServer(GameInterface* gi, const char* address)
{
    if (!g_module.connected) {
        cl_print(gi, "%s", GV_HIDDEN("GV: not on a server, checks are idle").c_str());
        return;
    }
    introducePlayer(gi, address);
}

} // namespace

int cl_serverChangePending()
{
    return g_state.housekeeping.greetPending;
}

int cl_housekeepingIdle(GameInterface* gi)
{
    const HousekeepingState& hk = g_state.housekeeping;
    if (!gi || !gi->query || !g_identity.first[0] || !hk.gameVersion[0] || hk.greetPending) return 0;
    // What cl_askGame and strcmp would do, written out: the runtime's string
    // functions are calls into another library, a third of an idle frame's
    // cost under Wine.
    QueryBuffer address;
    address[0] = 0;
    gi->query(GV_QUERY_SERVER_ADDRESS, address);
    address[SERVER_ADDRESS_SIZE - 1] = 0;
    const char* a = address;
    const char* k = hk.serverAddress;
    while (*a && *a == *k) ++a, ++k;
    return *a == *k;
}

void cl_housekeeping(GameInterface* gi, uint32_t)
{
    if (!gi) return;
    HousekeepingState& hk = g_state.housekeeping;
    IdentityState& id = g_identity;
    // The start-up tick counts once; a second one means the module has been
    // running for a while and the game's files are in place.
    if (!id.first[0] && g_checks.backgroundTicks > 1) {
        cl_computeIdentity(gi);
        cl_copyText(id.first, id.player, IDENTITY_SIZE);
        cl_publishIdentity(gi);
    }
    if (!hk.gameVersion[0]) reportGameVersion(gi);

    // A merge of registered names sends its list before the server hears
    // anything else: the greeting waits for it, and so does the pass.
    if (hk.greetPending && !cl_regNamesMerging()) {
        hk.greetPending = 0;
        greetServer(gi, hk.serverAddress);
    }

    QueryBuffer address;
    cl_askGame(gi, GV_QUERY_SERVER_ADDRESS, "", address, 0);
    // Cut as it is kept, so a long address does not read as a new one each frame.
    address[SERVER_ADDRESS_SIZE - 1] = 0;
    if (strcmp(address, hk.serverAddress) == 0) return;

    // The last server's work ends before what belongs to it goes: a listing
    // of its rules, a merge and the greeting that waits for it.
    cl_finishRuleListing(gi);
    if (hk.greetPending) {
        cl_finishRegNames(gi);
        hk.greetPending = 0;
        greetServer(gi, hk.serverAddress);
    }
    cl_copyText(hk.serverAddress, address, SERVER_ADDRESS_SIZE);
    resetServerState();
    g_module.connected = isRealServer(address);
    reloadRegisteredNames(gi);
    if (cl_regNamesMerging()) {
        hk.greetPending = 1;
        return;
    }
    greetServer(gi, address);
}

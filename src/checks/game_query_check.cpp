// game_query_check.cpp -- the game's own verdict through query 115
//
// The game can tell the module something about itself through query 115; a
// positive answer is a finding, reported once per server for each answer.
// The question is asked every 30 s only, so a game that answers slowly costs
// a frame now and then at most.

#include <stdint.h>
#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/game_query.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"

using namespace gv_shared;

enum { kQueryIntervalMs = 30000 };

void cl_checkGameQuery(GameInterface* gi, uint32_t now)
{
    GameQueryState& q = g_checks.gameQuery;
    ft_record(&g_checks.findings, kFindingGameQuery, 0);
    if (q.heldAnswer && cl_sendFindingReport(gi, kFindingGameQuery, q.heldAnswer)) q.heldAnswer = 0;
    if (q.asked && cl_tickDiff(now, q.lastAsked) < kQueryIntervalMs) return;
    q.asked = 1;
    q.lastAsked = now;
    QueryBuffer buffer;
    intptr_t answer = cl_askGame(gi, GV_QUERY_CHECK_115, "", buffer, 0);
    if (answer <= 0) return;
    int32_t value = answer > INT32_MAX ? INT32_MAX : static_cast<int32_t>(answer);
    ft_record(&g_checks.findings, kFindingGameQuery, value);
    if (!cl_sendFindingReport(gi, kFindingGameQuery, value)) q.heldAnswer = value;
}

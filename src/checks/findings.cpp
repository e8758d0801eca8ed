// findings.cpp -- the checks' keys in the FindingTable and the 'T' report
//
// The server reads findings back by key at any time, so every key of the
// checks is kept registered, even before its check has found anything; a
// summary key lets the server learn with one question whether any did.
// Reports are bounded twice over: a report value goes to one server once,
// and a tick hands the game only TICK_SEND_BUDGET frames, so a server that
// sends patterns matching everything cannot turn one tick into a flood.

#include <stdio.h>
#include <string.h>

#include "base/finding_table.h"
#include "base/record_array.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "link/link.h"

using namespace gv_shared;

static const int32_t kCheckKeys[] = {kFindingSignature, kFindingAgent, kFindingProcess, kFindingGameQuery};

void cl_registerCheckFindings()
{
    RecordArray* table = &g_checks.findings;
    for (int32_t key : kCheckKeys) ft_record(table, key, 0);
    ft_record(table, kFindingSummary, 0);
}

void cl_keepFindings()
{
    cl_registerCheckFindings();
    RecordArray* table = &g_checks.findings;
    int32_t summary = 0;
    for (int32_t key : kCheckKeys)
        if (ft_lookup(table, key) != 0) summary |= 1 << (key - kFindingSignature);
    // Statuses only go back to 0 all together on a change of server, so a
    // summary that is 0 has nothing to clear.
    if (summary) ft_record(table, kFindingSummary, summary);
}

namespace {

uint32_t reportSlot(int32_t value)
{
    return (static_cast<uint32_t>(value) * 0x9E3779B1u) >> 21; // 11 bits: REPORTED_SLOTS
}
static_assert(REPORTED_SLOTS == 1 << 11, "reportSlot takes 11 bits");

// The slot holding value, or the free slot where it belongs.
int32_t* reportedEntry(ReportedSet& set, int32_t value)
{
    uint32_t i = reportSlot(value);
    while (set.values[i] != 0 && set.values[i] != value) i = (i + 1) & (REPORTED_SLOTS - 1);
    return &set.values[i];
}

} // namespace

void cl_resetFindingReports()
{
    memset(&g_checks.reported, 0, sizeof g_checks.reported);
    g_checks.gameQuery.heldAnswer = 0;
}

int cl_tickMaySend()
{
    return cl_tickMaySendFrames(1);
}

int cl_tickMaySendFrames(int frames)
{
    return g_link.sentInPass - g_checks.tickSentBase + frames <= TICK_SEND_BUDGET;
}

int cl_sendFindingReport(GameInterface* gi, int32_t key, int32_t detail)
{
    const int32_t value = findingReportValue(key, detail);
    ReportedSet& set = g_checks.reported;
    // The set is never filled beyond REPORTED_MAX, so a probe always ends at
    // a free slot.
    int32_t* entry = reportedEntry(set, value);
    if (*entry == value) return 1;
    if (set.count >= REPORTED_MAX) return 1;
    if (!cl_tickMaySend()) return 0;
    *entry = value;
    ++set.count;
    char text[32];
    // The format is the module's own, revealed at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, findingReportFormat().c_str(), 'T', static_cast<int>(value));
#pragma GCC diagnostic pop
    cl_sendServerPacket(gi, static_cast<int>(strlen(text)) + 1, text);
    return 1;
}

// The agent module writes into the list as well, so a record need not end
// in a zero of its own.
int cl_patternEntry(int i, char* out)
{
    const RecordArray& patterns = g_checks.patterns;
    const char* record = static_cast<const char*>(ra_record(&patterns, i));
    out[0] = 0;
    if (!record || patterns.recordSize < kPatternRecordSize) return 0;
    memcpy(out, record, kPatternRecordSize - 1);
    out[kPatternRecordSize - 1] = 0;
    return out[0] != 0;
}

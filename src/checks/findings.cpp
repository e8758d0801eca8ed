// findings.cpp -- the checks' keys in the FindingTable and the 'T' report
//
// The server reads findings back by key at any time, so every key of the
// checks is kept registered, even before its check has found anything; a
// summary key lets the server learn with one question whether any did.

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

void cl_sendFindingReport(GameInterface* gi, int32_t key, int32_t detail)
{
    char text[32];
    // The format is the module's own, revealed at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, findingReportFormat().c_str(), 'T', static_cast<int>(findingReportValue(key, detail)));
#pragma GCC diagnostic pop
    cl_sendServerPacket(gi, static_cast<int>(strlen(text)) + 1, text);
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

// merge_fuzz.cpp -- the merge rule: what a master update may add to the list
//
// The input is two master texts split at its first zero: the list, then
// the update (without a zero the whole input is the update, merged into a
// list of two masters with entries to match or contradict). Both are parsed
// as the module parses them; the update is merged twice, since each merge
// takes at most one new entry per list. After every merge:
//   - a merge that is refused (-1) leaves the list byte for byte as it was;
//   - no entry the merge added names a version that the list held, or that
//     another entry holds now, for the same role and platform with another
//     size or other digests (letter case aside, as the merge compares them).
// Contradictions the list held before the merge are its own and not looked at.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fuzz_game.h"
#include "link/masters.h"

namespace {

int contradicts(const ModuleEntry& a, const ModuleEntry& b)
{
    return a.version == b.version &&
           (a.size != b.size || strcasecmp(a.digestA, b.digestA) != 0 || strcasecmp(a.digestB, b.digestB) != 0);
}

int sameEntry(const ModuleEntry& a, const ModuleEntry& b)
{
    return a.version == b.version && a.size == b.size && strcmp(a.digestA, b.digestA) == 0 &&
           strcmp(a.digestB, b.digestB) == 0;
}

// 1 when some record of `list` holds e in its list l, exactly.
int holds(const MasterList& list, int l, const ModuleEntry& e)
{
    for (int r = 0; r < list.count; ++r)
        for (int k = 0; k < list.records[r].modules[l].count; ++k)
            if (sameEntry(list.records[r].modules[l].entries[k], e)) return 1;
    return 0;
}

// Aborts when e contradicts an entry of `list` in its list l, other than
// the one at (skipRecord, skipEntry).
void mustAgree(const MasterList& list, int l, const ModuleEntry& e, int skipRecord, int skipEntry)
{
    for (int r = 0; r < list.count; ++r)
        for (int k = 0; k < list.records[r].modules[l].count; ++k)
            if (!(r == skipRecord && k == skipEntry) && contradicts(list.records[r].modules[l].entries[k], e)) abort();
}

void checkBounds(const MasterList& list)
{
    if (list.count < 0 || list.count > MASTER_COUNT) abort();
    for (int i = 0; i < list.count; ++i)
        for (const ModuleList& m : list.records[i].modules)
            if (m.count < 0 || m.count > MODULE_ENTRY_COUNT) abort();
}

void mergeChecked(int count, const MasterRecord* updates, MasterList* list)
{
    static MasterList before;
    before = *list;
    const int result = cl_mergeMasters(count, updates, list);
    if (result < -1 || result > 1) abort();
    if (result == -1 && memcmp(&before, list, sizeof before) != 0) abort();
    checkBounds(*list);
    for (int r = 0; r < list->count; ++r)
        for (int l = 0; l < MODULE_LIST_COUNT; ++l)
            for (int k = 0; k < list->records[r].modules[l].count; ++k) {
                const ModuleEntry& e = list->records[r].modules[l].entries[k];
                if (holds(before, l, e)) continue;
                mustAgree(before, l, e, -1, -1);
                mustAgree(*list, l, e, r, k);
            }
}

// Parses text (its zero counted) into records; false when it is no master text.
bool parse(const char* text, int* count, MasterRecord* records)
{
    memset(records, 0, MASTER_COUNT * sizeof *records);
    *count = 0;
    if (cl_parseMasterText(text, static_cast<int>(strlen(text)) + 1, count, records)) return false;
    if (*count < 0 || *count > MASTER_COUNT) abort();
    return true;
}

const char kDefaultList[] =
    "<p> S 2 10.0.0.2 24305 3\r\n<p> M 10.0.0.9 1\r\n"
    "<p> F A W 7 1F40 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\r\n"
    "<p> F C W 1016 2000 CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD\r\n"
    "<p> S 3 10.0.0.3 24306 1\r\n"
    "<p> F C W 1017 2100 EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    fuzz::start();
    std::string input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    std::string listText = zero == std::string::npos ? kDefaultList : input.substr(0, zero);
    std::string updateText = zero == std::string::npos ? input : input.substr(zero + 1);
    // A second zero ends the update: master text holds none.
    updateText.resize(strnlen(updateText.c_str(), updateText.size()));

    static MasterList list;
    static MasterRecord updates[MASTER_COUNT];
    int count = 0;
    if (!parse(listText.c_str(), &list.count, list.records)) return 0;
    cl_resolveMasters(list.count, list.records);
    if (!parse(updateText.c_str(), &count, updates)) return 0;
    mergeChecked(count, updates, &list);
    mergeChecked(count, updates, &list);
    return 0;
}

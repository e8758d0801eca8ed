// finding_table.cpp -- (key, status) pairs of the background checks
//
// The link and the checks both record findings; a status only ever rises.

#include "base/finding_table.h"
#include "base/record_array.h"

static FindingEntry* ft_find(const RecordArray* table, int32_t key)
{
    if (!table)
        return nullptr;
    for (int i = 0; i < table->count; ++i) {
        FindingEntry* entry = static_cast<FindingEntry*>(ra_record(table, i));
        if (entry && entry->key == key)
            return entry;
    }
    return nullptr;
}

void ft_record(RecordArray* table, int32_t key, int32_t status)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return;
    FindingEntry* entry = ft_find(table, key);
    if (entry) {
        if (status != 0)
            entry->status = status;
        return;
    }
    FindingEntry added = {key, status};
    ra_append(table, &added);
}

int32_t ft_lookup(const RecordArray* table, int32_t key)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return -1;
    const FindingEntry* entry = ft_find(table, key);
    return entry ? entry->status : -1;
}

void ft_resetAll(RecordArray* table)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return;
    for (int i = 0; i < table->count; ++i) {
        FindingEntry* entry = static_cast<FindingEntry*>(ra_record(table, i));
        if (entry)
            entry->status = 0;
    }
}

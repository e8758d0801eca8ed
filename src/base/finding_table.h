// finding_table.h -- the FindingTable: (key, status) pairs in a RecordArray
#pragma once

#include <stdint.h>

#include "base/record_array.h"

struct FindingEntry {
    int32_t key;
    int32_t status;
};

// Adds the key with its status, or raises the status of a known key when
// status is nonzero (a zero never clears a finding).
void ft_record(RecordArray* table, int32_t key, int32_t status);
// Status of the first entry with the key, or -1 when there is none.
int32_t ft_lookup(const RecordArray* table, int32_t key);
void ft_resetAll(RecordArray* table);

// record_index.h -- a hash index over the records of a RecordArray
//
// Open addressing in a table of int16_t slots (record index + 1, 0 for a
// free slot), twice as large as the most records it indexes, so a lookup
// always ends at its record or at a free slot. The owner keeps the table
// and says what "the same record" means.
#pragma once

#include <stdint.h>

// 1 when record i is the one key stands for.
typedef int (*RecordMatchFn)(int i, const void* key);

// The slot of the record that matches key, or the free slot where it
// belongs. slotCount is a power of two; hash may be any value.
int16_t* ri_slot(int16_t* slots, int slotCount, uint32_t hash, RecordMatchFn matches, const void* key);

// record_index.cpp -- linear probing in a hash index of records

#include "base/record_index.h"

int16_t* ri_slot(int16_t* slots, int slotCount, uint32_t hash, RecordMatchFn matches, const void* key)
{
    const uint32_t mask = static_cast<uint32_t>(slotCount - 1);
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        int16_t* slot = &slots[i];
        if (*slot == 0 || matches(*slot - 1, key)) return slot;
    }
}

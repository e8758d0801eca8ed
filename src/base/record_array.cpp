// record_array.cpp -- the growable array of fixed-size records
//
// Its field layout is shared with the agent module, so the record stays as
// it is declared in the header.

#include "base/record_array.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

void ra_create(RecordArray* ra, int recordSize)
{
    if (!ra)
        return;
    ra->storage = nullptr;
    ra->count = 0;
    ra->recordSize = recordSize < 1 ? 1 : recordSize;
    ra->capacity = 0;
    ra->growth = 4;
}

void* ra_record(const RecordArray* ra, int i)
{
    if (!ra || !ra->storage || i < 0 || i >= ra->count || ra->recordSize < 1)
        return nullptr;
    return static_cast<uint8_t*>(ra->storage) +
           static_cast<size_t>(i) * static_cast<size_t>(ra->recordSize);
}

int ra_append(RecordArray* ra, const void* record)
{
    if (!ra || !record || ra->recordSize < 1 || ra->count < 0)
        return 0;
    const size_t size = static_cast<size_t>(ra->recordSize);

    if (!ra->storage && ra->count > 0)
        return 0; // records in use but nowhere: leave such an array alone

    if (!ra->storage || ra->count >= ra->capacity) {
        int32_t growth = ra->growth < 1 ? 1 : ra->growth;
        int32_t capacity = (ra->storage && ra->capacity > 0) ? ra->capacity : 0;
        int32_t newCapacity;
        if (capacity < growth)
            newCapacity = growth;
        else if (capacity > INT32_MAX / 2)
            return 0;
        else
            newCapacity = capacity * 2;
        if (newCapacity <= ra->count)
            return 0; // an inconsistent array is left as it is
        if (static_cast<size_t>(newCapacity) > SIZE_MAX / size)
            return 0;

        void* storage = plat_alloc(static_cast<size_t>(newCapacity) * size);
        if (!storage)
            return 0;
        if (ra->storage && ra->count > 0)
            memcpy(storage, ra->storage, static_cast<size_t>(ra->count) * size);
        plat_free(ra->storage);
        ra->storage = storage;
        ra->capacity = newCapacity;
    }

    memcpy(static_cast<uint8_t*>(ra->storage) + static_cast<size_t>(ra->count) * size, record,
           size);
    return ++ra->count;
}

void ra_clear(RecordArray* ra)
{
    if (ra)
        ra->count = 0;
}

void ra_destroy(RecordArray* ra)
{
    if (!ra)
        return;
    plat_free(ra->storage);
    ra->storage = nullptr;
    ra->count = 0;
    ra->capacity = 0;
}

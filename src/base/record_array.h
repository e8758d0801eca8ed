// record_array.h -- a growable array of fixed-size records
#pragma once

#include <stdint.h>

// Field order and widths are shared with the agent module: do not reorder.
struct RecordArray {
    void* storage;
    int32_t count;
    int32_t recordSize;
    int32_t capacity;
    int32_t growth;
};

void ra_create(RecordArray* ra, int recordSize);
void* ra_record(const RecordArray* ra, int i);
// Copies one record to the end; the new count, or 0 with the array unchanged.
int ra_append(RecordArray* ra, const void* record);
void ra_clear(RecordArray* ra);
void ra_destroy(RecordArray* ra);

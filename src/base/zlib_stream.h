// zlib_stream.h -- zlib with the module's memory
//
// zlib allocates for every stream; through these hooks it asks the platform
// layer like the rest of the module, so the native tests count and can fail
// its allocations too.
#pragma once

#include <stdint.h>

#include <zlib.h>

// Sets a fresh stream's zalloc and zfree to the platform's allocator.
void cl_useModuleMemory(z_stream* z);

// Inflates a whole zlib stream (as compress writes it) into out: 1 when the
// stream is complete and gives exactly outLength bytes, as uncompress would
// take it; 0 for a damaged, short or long stream, or no memory (then
// *outOfMemory, when given, is set to 1: the stream itself may be sound).
int cl_inflateExact(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength, int* outOfMemory = nullptr);

// zlib_stream.cpp -- zlib with the module's memory

#include "base/zlib_stream.h"

#include <string.h>

#include "platform/platform.h"

static voidpf zlibAlloc(voidpf, uInt items, uInt size)
{
    return plat_alloc(static_cast<size_t>(items) * size);
}

static void zlibFree(voidpf, voidpf block)
{
    plat_free(block);
}

void cl_useModuleMemory(z_stream* z)
{
    z->zalloc = zlibAlloc;
    z->zfree = zlibFree;
}

int cl_inflateExact(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength, int* outOfMemory)
{
    if (outOfMemory) *outOfMemory = 0;
    z_stream z;
    memset(&z, 0, sizeof z);
    cl_useModuleMemory(&z);
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = inLength;
    z.next_out = out;
    z.avail_out = outLength;
    const int init = inflateInit(&z);
    if (init != Z_OK) {
        if (outOfMemory) *outOfMemory = init == Z_MEM_ERROR;
        return 0;
    }
    const int result = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (outOfMemory) *outOfMemory = result == Z_MEM_ERROR;
    return result == Z_STREAM_END && produced == outLength;
}

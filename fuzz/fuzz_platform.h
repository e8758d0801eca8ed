// fuzz_platform.h -- what the fenced platform layer of the fuzz targets offers
//
// fuzz_platform.cpp is the host platform layer with files kept inside one
// scratch home and game memory kept to one buffer; these set both.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Files and folders outside this host folder (after "." and ".." are
// resolved) do not exist for the module, and cannot be made.
void fuzz_setHome(const char* home);
// The only game memory that reads: size bytes from base (none: nothing reads).
void fuzz_setGameMemory(const uint8_t* base, uint32_t size);
// The host path of a module name when it lies inside the home.
int fuzz_insideHome(const char* path, char* out, size_t capacity);

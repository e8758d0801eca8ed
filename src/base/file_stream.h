// file_stream.h -- a file that opens only when first used, and the atomic
// replace of a whole file
#pragma once

#include <stdio.h>

struct FileStream {
    char path[256];
    char mode[32];
    int linesRead;
    FILE* file;
};

// Clears the stream and stores mode and path ("/" becomes "\"); opens nothing.
void fs_open(FileStream* fs, const char* mode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Same, with a path taken as it stands (never used as a format).
void fs_openPath(FileStream* fs, const char* mode, const char* path);
int fs_exists(FileStream* fs);
// Reads one line of at most size-1 characters; strip removes trailing CR/LF.
int fs_readLine(FileStream* fs, char* buffer, int size, int strip);
int fs_printf(FileStream* fs, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes length bytes as they stand; 0 when the file cannot be opened.
int fs_write(FileStream* fs, const void* data, int length);
int fs_close(FileStream* fs);

// Replaces the file at path with length bytes: they go to a temporary file in
// the same folder, which then moves over the old one, so a failure midway
// never leaves a half-written file nor loses the old content. 1 on success.
int cl_replaceFile(const char* path, const void* data, int length);

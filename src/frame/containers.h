// containers.h -- the module's small containers and text helpers
//
// TokenList cuts a text into at most 100 tokens without copying them,
// RecordArray is a growable array of fixed-size records whose layout the agent
// module shares, FindingTable keeps (key, status) pairs of the background
// checks and FileStream is a file that opens only when first used.
#pragma once

#include <stdint.h>
#include <stdio.h>

enum { TOKEN_MAX = 100 };

struct TokenList {
    int count;
    int cut;                      // tokens are terminated in place in the source
    const char* start[TOKEN_MAX]; // inside the source text; never copied
    int length[TOKEN_MAX];
    char following[TOKEN_MAX];    // the character that followed each token
};

// Splits text into tokens (blanks, tabs, CR and LF separate; a token that
// begins with a double quote runs to the next one). With cut set, every token
// is terminated in place; tl_destroy puts the text back as it was.
void tl_split(TokenList* tl, char* text, int cut);
// Start of token i (running on to the end of the source unless cut), or "".
const char* tl_text(const TokenList* tl, int i);
// Copies token i, at most limit characters when limit > 0; always terminates.
void tl_copy(const TokenList* tl, int i, char* dest, int limit);
// Compares token i with word (length 0: whole token; else that many leading
// characters), ignoring case unless caseSensitive. False for a missing word.
int tl_equals(const TokenList* tl, const char* word, int i, int caseSensitive, int length);
// Puts back the character after token i, or after every token when i < 0.
void tl_restore(TokenList* tl, int i);
// Restores every token of a cut list and empties it.
void tl_destroy(TokenList* tl);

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

// A RecordArray of FindingEntry records.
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

// Text helpers.
const char* cl_findNoCase(const char* text, const char* needle, int caseSensitive);
int32_t cl_parseDecimal(const char* text);
uint32_t cl_parseHex(const char* text, int maxDigits);
const char* cl_hexByte(uint8_t byte);

// Copies at most capacity-1 characters of src into dest and terminates it;
// every copy into a fixed field goes through here. Returns dest.
char* cl_copyText(char* dest, const char* src, int capacity);
// Appends src to the text in dest, cut to the buffer's capacity.
char* cl_appendText(char* dest, const char* src, int capacity);
// Formats into dest, cut to capacity; never overruns. Returns dest.
char* cl_formatText(char* dest, int capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a format the module built at run time (a GV_HIDDEN text,
// never one from outside), which the compiler cannot check.
char* cl_formatRuntime(char* dest, int capacity, const char* format, ...);

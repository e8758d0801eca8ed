// text.h -- the text helpers every subsystem uses
//
// Texts are zero-terminated single-byte strings in fixed buffers; every copy
// into a field is cut to the field's capacity and always terminated.
// Comparisons are ASCII only and never depend on the runtime's locale.
#pragma once

#include <stdint.h>

// 'A'..'Z' to 'a'..'z' (and back); every other byte as it stands.
unsigned char cl_lowerAscii(unsigned char c);
unsigned char cl_upperAscii(unsigned char c);
// Lowers every letter of text in place.
void cl_lowerText(char* text);
// 1 when both texts are the same but for the case of their letters.
int cl_equalsNoCase(const char* a, const char* b);
// 1 when text begins with the whole of prefix, case ignored.
int cl_startsWithNoCase(const char* text, const char* prefix);

// Blanks and tabs (and double quotes when withQuotes) removed from both ends:
// returns the start inside text and terminates the end in place.
char* cl_trim(char* text, int withQuotes);
// Blanks and tabs removed from both ends, what remains moved to the start of
// the buffer (so the buffer stays the one its owner frees or fills).
char* cl_trimInPlace(char* text);
// Start and length of text without blanks and tabs at either end, leaving
// text as it is.
const char* cl_trimView(const char* text, int* length);
// Length of text, never looking past limit characters (a fixed field may
// lack its terminator).
int cl_boundedLength(const char* text, int limit);

// First place of needle in text (ignoring case unless caseSensitive), or none.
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

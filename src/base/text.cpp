// text.cpp -- the text helpers every subsystem uses
//
// Every text they write is cut to the capacity it is given and terminated,
// and they compare ASCII only: the module never depends on the C runtime's
// locale.

#include "base/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

unsigned char cl_lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

unsigned char cl_upperAscii(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

void cl_lowerText(char* text)
{
    for (char* p = text; p && *p; ++p) *p = static_cast<char>(cl_lowerAscii(static_cast<unsigned char>(*p)));
}

int cl_equalsNoCase(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    for (;; ++a, ++b) {
        unsigned char x = cl_lowerAscii(static_cast<unsigned char>(*a));
        if (x != cl_lowerAscii(static_cast<unsigned char>(*b))) return 0;
        if (!x) return 1;
    }
}

int cl_startsWithNoCase(const char* text, const char* prefix)
{
    if (!text || !prefix) return 0;
    for (; *prefix; ++text, ++prefix)
        if (!*text || cl_lowerAscii(static_cast<unsigned char>(*text)) != cl_lowerAscii(static_cast<unsigned char>(*prefix)))
            return 0;
    return 1;
}

static int isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char* cl_trim(char* text, int withQuotes)
{
    if (!text) return text;
    auto trimmed = [withQuotes](char c) { return isBlank(c) || (withQuotes && c == '"'); };
    while (*text && trimmed(*text)) ++text;
    size_t n = strlen(text);
    while (n > 0 && trimmed(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}

char* cl_trimInPlace(char* text)
{
    if (!text) return text;
    char* start = cl_trim(text, 0);
    if (start != text) memmove(text, start, strlen(start) + 1);
    return text;
}

const char* cl_trimView(const char* text, int* length)
{
    if (!text) text = "";
    while (isBlank(*text)) ++text;
    int n = static_cast<int>(strlen(text));
    while (n > 0 && isBlank(text[n - 1])) --n;
    if (length) *length = n;
    return text;
}

int cl_boundedLength(const char* text, int limit)
{
    int n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

const char* cl_findNoCase(const char* text, const char* needle, int caseSensitive)
{
    if (!text)
        return nullptr;
    if (!needle || needle[0] == '\0')
        return text;
    if (caseSensitive)
        return strstr(text, needle);
    for (const char* p = text; *p; ++p) {
        const char* a = p;
        const char* b = needle;
        while (*a && *b &&
               cl_lowerAscii(static_cast<unsigned char>(*a)) ==
                   cl_lowerAscii(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        if (*b == '\0')
            return p;
        if (*a == '\0')
            return nullptr; // the rest of the text is shorter than the needle
    }
    return nullptr;
}

int32_t cl_parseDecimal(const char* text)
{
    if (!text)
        return 0;
    uint32_t value = 0; // wraps: there is no overflow check
    for (const char* p = text; (*p >= '0' && *p <= '9') || *p == '-'; ++p) {
        if (*p != '-')
            value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return static_cast<int32_t>(value);
}

uint32_t cl_parseHex(const char* text, int maxDigits)
{
    if (!text)
        return 0;
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (maxDigits > 0 && digits >= maxDigits)
            break;
        int d = hexValue(*p);
        if (d < 0)
            break;
        value = value * 16u + static_cast<uint32_t>(d);
        ++digits;
    }
    return value;
}

const char* cl_hexByte(uint8_t byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    static char s_text[3];
    s_text[0] = kDigits[byte >> 4];
    s_text[1] = kDigits[byte & 0x0F];
    s_text[2] = '\0';
    return s_text;
}

char* cl_copyText(char* dest, const char* src, int capacity)
{
    if (!dest || capacity <= 0)
        return dest;
    if (!src) {
        dest[0] = '\0';
        return dest;
    }
    int n = cl_boundedLength(src, capacity - 1);
    memmove(dest, src, static_cast<size_t>(n)); // a field may be copied onto itself
    dest[n] = '\0';
    return dest;
}

char* cl_appendText(char* dest, const char* src, int capacity)
{
    if (!dest || capacity <= 0)
        return dest;
    int used = cl_boundedLength(dest, capacity - 1);
    dest[used] = '\0';
    if (!src)
        return dest;
    int n = cl_boundedLength(src, capacity - 1 - used);
    memmove(dest + used, src, static_cast<size_t>(n));
    dest[used + n] = '\0';
    return dest;
}

char* cl_formatText(char* dest, int capacity, const char* format, ...)
{
    if (!dest || capacity <= 0)
        return dest;
    if (!format) {
        dest[0] = '\0';
        return dest;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(dest, static_cast<size_t>(capacity), format, args);
    va_end(args);
    // Some runtimes leave a cut text unterminated (and report -1): the cut
    // text stands either way.
    dest[capacity - 1] = '\0';
    return dest;
}

char* cl_formatRuntime(char* dest, int capacity, const char* format, ...)
{
    if (!dest || capacity <= 0)
        return dest;
    va_list args;
    va_start(args, format);
    // The one place a format is not a literal: the module's own texts built
    // at run time, never one from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(dest, static_cast<size_t>(capacity), format ? format : "", args);
#pragma GCC diagnostic pop
    va_end(args);
    dest[capacity - 1] = '\0'; // see cl_formatText
    return dest;
}


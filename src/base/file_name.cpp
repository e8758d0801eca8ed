// file_name.cpp -- the module's one check of file names from outside text,
// and the character rule of stored texts
//
// Windows resolves a name in ways a plain look at it does not show: device
// names answer in every folder and with any extension, trailing dots and
// blanks of a part are dropped, a colon opens a drive or a stream. A name
// is taken only when none of that can apply to any of its parts.

#include "base/file_name.h"

#include <string.h>

#include "base/printer.h"
#include "base/text.h"

namespace {

int isSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The device names of Windows. COM and LPT take a digit, including the
// superscript digits 1 to 3 of the Western code page, which Windows reads as
// device numbers as well.
int isDeviceStem(const char* stem, size_t n)
{
    static const char* const kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
    char lower[8];
    if (n == 0 || n >= sizeof lower) return 0;
    for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(cl_lowerAscii(static_cast<unsigned char>(stem[i])));
    lower[n] = 0;
    for (const char* plain : kPlain)
        if (strcmp(lower, plain) == 0) return 1;
    if (n != 4 || (memcmp(lower, "com", 3) != 0 && memcmp(lower, "lpt", 3) != 0)) return 0;
    const unsigned char digit = static_cast<unsigned char>(lower[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// One part of a name, between separators.
int isSafePart(const char* part, size_t n)
{
    if (n == 0) return 0;
    if (part[n - 1] == '.' || part[n - 1] == ' ') return 0;
    // The device is what stands before the first dot, trailing blanks dropped.
    size_t stem = 0;
    while (stem < n && part[stem] != '.') ++stem;
    while (stem > 0 && part[stem - 1] == ' ') --stem;
    return !isDeviceStem(part, stem);
}

} // namespace

int cl_isSafeFileName(const char* name)
{
    if (!name || !name[0]) return 0;
    if (isSeparator(name[0]) || strchr(name, ':') || strstr(name, "..")) return 0;
    const char* part = name;
    for (;;) {
        size_t n = 0;
        while (part[n] && !isSeparator(part[n])) ++n;
        if (!isSafePart(part, n)) return 0;
        if (!part[n]) return 1;
        part += n + 1;
    }
}

int cl_checkFileName(GameInterface* gi, const char* name)
{
    if (cl_isSafeFileName(name)) return 1;
    cl_print(gi, "Invalid File Name: %s - use a plain name inside the gv folder", name ? name : "");
    return 0;
}

int cl_isStorableText(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 32 || *p == 127 || *p == '"') return 0;
    return 1;
}

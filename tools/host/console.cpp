// console.cpp -- the host's console: where lines come from and where text goes
//
// Lines come from a script file or from standard input. Both are read by one
// reader thread into a small ring, so a console that waits for typing never
// stalls the frame loop; the frame loop takes at most one line per frame.
// Everything shown goes to stdout one line at a time, flushed at once, so a
// test reading the pipe sees each line as soon as the game shows it.

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "host.h"

int g_flaggedPrints = 0;

// ---- text helpers ----

void host_copy(char* dst, size_t capacity, const char* src)
{
    if (capacity == 0) return;
    size_t n = 0;
    if (src) {
        while (n + 1 < capacity && src[n]) {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = 0;
}

size_t host_boundedLength(const char* s, size_t limit)
{
    size_t n = 0;
    if (!s) return 0;
    while (n < limit && s[n]) ++n;
    return n;
}

static int lowerChar(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int host_containsNoCase(const char* text, const char* part)
{
    if (!text || !part) return 0;
    if (!*part) return 1;
    for (const char* t = text; *t; ++t) {
        size_t i = 0;
        while (part[i] && t[i] && lowerChar((unsigned char)t[i]) == lowerChar((unsigned char)part[i]))
            ++i;
        if (!part[i]) return 1;
    }
    return 0;
}

int host_equalNoCase(const char* a, const char* b)
{
    if (!a || !b) return 0;
    while (*a && *b && lowerChar((unsigned char)*a) == lowerChar((unsigned char)*b)) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

// ---- output ----

static FILE* s_log = nullptr;
static CRITICAL_SECTION s_outLock;
static int s_outReady = 0;

static void outBegin()
{
    if (!s_outReady) {
        InitializeCriticalSection(&s_outLock);
        // Into a pipe or file, binary: a test on the Unix side reads LF line
        // ends. A console keeps text mode, which needs CR LF to start a line.
        if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR)
            _setmode(_fileno(stdout), _O_BINARY);
        s_outReady = 1;
    }
    EnterCriticalSection(&s_outLock);
}

static void outEnd()
{
    LeaveCriticalSection(&s_outLock);
}

int host_openLog(const char* path)
{
    s_log = fopen(path, "ab");
    return s_log != nullptr;
}

void host_closeLog()
{
    if (s_log) fclose(s_log);
    s_log = nullptr;
}

void host_line(const char* format, ...)
{
    char text[HOST_LINE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) host_copy(text, sizeof text, "(unprintable host line)");
    outBegin();
    fputs("[host] ", stdout);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    outEnd();
}

static void writePiece(FILE* f, const char* prefix, const char* piece, size_t length)
{
    if (prefix[0]) {
        fputs(prefix, f);
        fputc(' ', f);
    }
    fwrite(piece, 1, length, f);
    fputc('\n', f);
}

// A game's console does not go to the disk for every line, and the frame
// timing would count it against the module if this one did: module lines
// reach stdout and the log once per frame.
void host_flushConsole()
{
    outBegin();
    fflush(stdout);
    if (s_log) fflush(s_log);
    outEnd();
}

// The game shows one console line per line of the text; each gets the prefix.
void host_moduleLine(const char* prefix, const char* text)
{
    char safePrefix[sizeof(((GameInterface*)0)->msgPrefix) + 1];
    host_copy(safePrefix, sizeof safePrefix, prefix);
    if (!text) text = "";
    outBegin();
    const char* start = text;
    for (;;) {
        const char* end = strchr(start, '\n');
        size_t length = end ? (size_t)(end - start) : strlen(start);
        size_t shown = length;
        while (shown > 0 && start[shown - 1] == '\r') --shown;
        // A text that ends in a line feed has no further, empty line.
        if (end || length > 0 || start == text) {
            writePiece(stdout, safePrefix, start, shown);
            if (s_log) writePiece(s_log, safePrefix, start, shown);
        }
        if (!end || !end[1]) break;
        start = end + 1;
    }
    outEnd();
}

// ---- input ----

enum { RING_SIZE = 64 };

struct InputLine {
    char text[HOST_LINE_SIZE];
    int wasSplit;   // the source line was longer than one console line
    int hadZero;    // the source line held a zero byte, which ends the text
};

struct InputRing {
    CRITICAL_SECTION lock;
    InputLine lines[RING_SIZE];
    int head, count;
    int ended;
    HANDLE source;
};

static InputRing s_in;

static void pushLine(const char* text, size_t length, int wasSplit, int hadZero)
{
    for (;;) {
        EnterCriticalSection(&s_in.lock);
        if (s_in.count < RING_SIZE) {
            InputLine* l = &s_in.lines[(s_in.head + s_in.count) % RING_SIZE];
            memcpy(l->text, text, length);
            l->text[length] = 0;
            l->wasSplit = wasSplit;
            l->hadZero = hadZero;
            ++s_in.count;
            LeaveCriticalSection(&s_in.lock);
            return;
        }
        LeaveCriticalSection(&s_in.lock);
        // The frame loop takes one line a frame; wait for room, drop nothing.
        Sleep(5);
    }
}

static DWORD WINAPI readerThread(void*)
{
    static char line[HOST_LINE_SIZE];
    size_t length = 0;
    int hadZero = 0;
    int continued = 0;
    char chunk[1024];
    DWORD got = 0;
    while (ReadFile(s_in.source, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c == '\n') {
                while (length > 0 && line[length - 1] == '\r') --length;
                pushLine(line, length, continued, hadZero);
                length = 0;
                hadZero = 0;
                continued = 0;
                continue;
            }
            if (c == 0) hadZero = 1;
            if (length + 1 >= sizeof line) {
                pushLine(line, length, 1, hadZero);
                length = 0;
                hadZero = 0;
                continued = 1;
            }
            line[length++] = c;
        }
    }
    while (length > 0 && line[length - 1] == '\r') --length;
    if (length > 0 || continued) pushLine(line, length, continued, hadZero);
    EnterCriticalSection(&s_in.lock);
    s_in.ended = 1;
    LeaveCriticalSection(&s_in.lock);
    return 0;
}

int host_openInput(const char* scriptPath)
{
    InitializeCriticalSection(&s_in.lock);
    if (scriptPath) {
        s_in.source = CreateFileA(scriptPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (s_in.source == INVALID_HANDLE_VALUE) return 0;
    } else {
        s_in.source = GetStdHandle(STD_INPUT_HANDLE);
        if (s_in.source == nullptr || s_in.source == INVALID_HANDLE_VALUE) {
            // No standard input at all: an input that has already ended.
            s_in.ended = 1;
            return 1;
        }
    }
    HANDLE t = CreateThread(nullptr, 0, readerThread, nullptr, 0, nullptr);
    if (!t) return 0;
    CloseHandle(t);
    return 1;
}

int host_nextLine(char* out)
{
    int result = 0;
    InputLine taken;
    EnterCriticalSection(&s_in.lock);
    if (s_in.count > 0) {
        taken = s_in.lines[s_in.head];
        s_in.head = (s_in.head + 1) % RING_SIZE;
        --s_in.count;
        result = 1;
    } else if (s_in.ended) {
        result = -1;
    }
    LeaveCriticalSection(&s_in.lock);
    if (result == 1) {
        host_copy(out, HOST_LINE_SIZE, taken.text);
        if (taken.wasSplit)
            host_line("input line longer than %d characters: passed on in pieces",
                      HOST_LINE_SIZE - 1);
        if (taken.hadZero) host_line("input line holds a zero byte: the text ends there");
    }
    return result;
}

// printer.cpp -- console output, the log file and names in the module folder
//
// Every message for the player is formatted once here, shown through the
// game's print and, when gv_LogToFile is on, appended to gvcl.log with a
// time stamp. The log file is opened for each line and never held open.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/printer.h"

#include "base/text.h"
#include "base/work_budget.h"
#include "platform/platform.h"

enum { LINE_CAPACITY = 4096, FORMAT_LIMIT = 2048 };

// One append of the held lines (open, write, commit to the disk, close)
// costs 0.6 to 0.9 ms under Wine, whatever the lines: a frame that will make
// one leaves its sliced work that much less of the budget, and still has
// room for a few lines more, which the same append takes.
constexpr uint32_t kLogAppendMicros = 300;

// A format longer than 2048 characters is shown as it stands, percent signs
// included; anything else is formatted and cut to 4096 characters.
__attribute__((format(printf, 2, 0))) static void formatLine(char* line, const char* format,
                                                           va_list args)
{
    if (!format) {
        line[0] = 0;
        return;
    }
    if (strlen(format) > FORMAT_LIMIT) {
        cl_copyText(line, format, LINE_CAPACITY + 1);
        return;
    }
    vsnprintf(line, LINE_CAPACITY + 1, format, args);
}

int cl_print(GameInterface* gi, const char* format, ...)
{
    char line[LINE_CAPACITY + 1];
    va_list args;
    va_start(args, format);
    formatLine(line, format, args);
    va_end(args);
    if (gi && gi->print) gi->print(line, GV_PRINT_CHANNEL);
    if (g_output.logToFile) cl_logLine(cl_path("gvcl.log"), "%s", line);
    return 1;
}

void cl_echo(GameInterface* gi, const char* text)
{
    if (gi && gi->print) gi->print(text, GV_PRINT_CHANNEL);
}

const char* cl_path(const char* name)
{
    char* buffer = g_output.pathBuffer;
    cl_copyText(buffer, g_output.moduleFolder, sizeof g_output.pathBuffer);
    cl_appendText(buffer, name ? name : "", sizeof g_output.pathBuffer);
    return buffer;
}

// Messages carry text from outside (server payloads, console lines, the
// game's answers). In the log each stays on its one stamped line: control
// characters are written as escapes ("\r", "\n", "\t", "\x07"), so no
// text can end its line early or forge the stamp of another. Everything
// else, colour codes and backslashes of paths included, stays as it is.
// out holds at least four bytes per byte of text and a terminator.
static void escapeControls(const char* text, char* out)
{
    static const char kHex[] = "0123456789ABCDEF";
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        if (c >= 32 && c != 127) {
            *o++ = static_cast<char>(c);
            continue;
        }
        *o++ = '\\';
        switch (c) {
        case '\r': *o++ = 'r'; break;
        case '\n': *o++ = 'n'; break;
        case '\t': *o++ = 't'; break;
        default:
            *o++ = 'x';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 15];
            break;
        }
    }
    *o = 0;
}

// Appends bytes to the file at path in one open; the 'c' asks the Windows
// runtime to commit them to disk at the flush.
static void appendToFile(const char* path, const char* bytes, size_t length)
{
    FILE* file = plat_fopen(path, "abc");
    if (!file) return;
    fwrite(bytes, 1, length, file);
    fflush(file);
    fclose(file);
}

// Sends what is held and goes on holding.
static void sendHeld()
{
    OutputState& o = g_output;
    if (o.heldLength > 0) appendToFile(o.heldPath, o.held, o.heldLength);
    o.heldLength = 0;
}

void cl_logLine(const char* path, const char* format, ...)
{
    char line[LINE_CAPACITY + 1];
    va_list args;
    va_start(args, format);
    formatLine(line, format, args);
    va_end(args);
    OutputState& o = g_output;
    PlatLocalTime t;
    if (o.holdingLog && o.heldTimeValid) {
        t = o.heldTime;
    } else {
        plat_localTime(&t);
        o.heldTime = t;
        o.heldTimeValid = o.holdingLog;
    }
    // The stamp, the escaped message (four bytes for each at most) and CR LF.
    char stamped[32 + 4 * LINE_CAPACITY + 3];
    cl_formatText(stamped, 32, "[%02u.%02u.%04u %02u:%02u:%02u] ", static_cast<unsigned>(t.month),
                  static_cast<unsigned>(t.day), static_cast<unsigned>(t.year), static_cast<unsigned>(t.hour),
                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    char* message = stamped + strlen(stamped);
    escapeControls(line, message);
    memcpy(message + strlen(message), "\r\n", 3);
    const size_t length = strlen(stamped);

    if (!o.holdingLog) {
        char name[sizeof o.pathBuffer];
        cl_copyText(name, path, sizeof name);
        appendToFile(name, stamped, length);
        return;
    }
    // Held lines of one file go out together; another file, or a full
    // buffer, sends what is held first.
    if (o.heldLength > 0 && (strcmp(o.heldPath, path ? path : "") != 0 || o.heldLength + length > sizeof o.held))
        sendHeld();
    if (o.heldLength == 0) {
        cl_copyText(o.heldPath, path, sizeof o.heldPath);
        cl_workCharge(&g_work, kLogAppendMicros);
    }
    memcpy(o.held + o.heldLength, stamped, length);
    o.heldLength += length;
}

void cl_holdLog()
{
    g_output.holdingLog = 1;
    g_output.heldTimeValid = 0;
}

void cl_flushLog()
{
    sendHeld();
    g_output.holdingLog = 0;
    g_output.heldTimeValid = 0;
}

static void printNotice(void* gi)
{
    cl_print(static_cast<GameInterface*>(gi), "O/S Exception Notice");
}

void cl_noticeFault(GameInterface* gi)
{
    plat_guard(printNotice, gi);
}

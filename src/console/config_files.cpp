// config_files.cpp -- running and writing configuration files
//
// A configuration file is console lines, each run through the dispatcher,
// so files hold settings, commands and further loads alike. Loads nest at
// most a few levels deep; files that replace earlier content are written
// whole to a temporary file first, so a failure never leaves half a file.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/file_name.h"
#include "base/file_stream.h"
#include "base/module_status.h"
#include "base/printer.h"
#include "base/text.h"
#include "console/console.h"
#include "console/console_internal.h"
#include "link/masters.h"
#include "platform/platform.h"
#include "screenshot/screenshot.h"

static const char kDefaultPrefix[] = "^5Gardovar Client";
enum { MAX_LOAD_DEPTH = 5, CONFIG_LINE_SIZE = 2048, CONFIG_TEXT_SIZE = 4096 };

// Set while start-up or enable runs the player's gvcl.cfg. Its own lines
// come at depth 1, and no other load gives a line that depth: gv_Load's
// files come at 2 and deeper, console lines at 0.
static int s_runningOwnConfig;

int cl_isOwnConfigLine(int depth)
{
    return s_runningOwnConfig && depth == 1;
}

void cl_loadStartupConfig(GameInterface* gi)
{
    cl_copyText(gi->msgPrefix, kDefaultPrefix, sizeof gi->msgPrefix);
    if (!g_module.enabled) return;
    cl_loadMasterFile(cl_path("gvcl.db"));
    s_runningOwnConfig = 1;
    cl_loadConfig(gi, "gvcl.cfg", 0, 0);
    s_runningOwnConfig = 0;
    cl_loadConfig(gi, "gvsys.cfg", 0, 0);
}

void cl_loadConfig(GameInterface* gi, const char* name, int depth, int reportMissing)
{
    // Depth alone lets a file of n lines that loads itself ask for n * n
    // loads from the console and n * n * n at start-up. The outermost load
    // (start-up's, or a gv_Load typed at the console) and everything under
    // it may ask for this many, refused ones included; real set-ups load a
    // handful.
    enum { MAX_LOADS_PER_RUN = 64 };
    // Loads nest through the dispatcher, which passes on only the depth, so
    // the count of the outermost load lives here. Start-up loads at depth 0
    // and a line typed at the console at 1, while a file's own loads come
    // at 2 and deeper; the depth, not a count of open files, says which is
    // the outermost, so a load that a fault cut short leaves nothing behind.
    static struct {
        int asked;              // loads asked for since the outermost began
        int noticeShown;        // the budget's notice was printed for it
    } run;
    if (depth <= 1) {
        run.asked = 0;
        run.noticeShown = 0;
    }
    if (run.asked >= MAX_LOADS_PER_RUN) {
        // Once per outermost load: the lines that ask for more stay quiet.
        if (!run.noticeShown) cl_print(gi, "Error: Too Many Loads, %d Files at Most", MAX_LOADS_PER_RUN);
        run.noticeShown = 1;
        return;
    }
    ++run.asked;
    if (depth >= MAX_LOAD_DEPTH) {
        cl_print(gi, "Error: Too Many Nested Loads");
        return;
    }
    if (!name || !name[0]) {
        cl_print(gi, "No File Specified; Loading gvcl.cfg as Default Config");
        name = "gvcl.cfg";
    }
    if (!cl_checkFileName(gi, name)) return;
    FILE* file = plat_fopen(cl_path(name), "rb");
    if (!file) {
        if (reportMissing) cl_print(gi, "File Not Found: %s", name);
        return;
    }
    // Each line runs to completion (nested loads included) before the next
    // is read. A line longer than the buffer is not run at all: its pieces
    // would run as commands it never held. The last byte tells whether fgets
    // filled the buffer, even for a line that holds a zero.
    char line[CONFIG_LINE_SIZE];
    int tooLong = 0;
    for (;;) {
        line[sizeof line - 1] = 1;
        if (!fgets(line, sizeof line, file)) break;
        if (line[sizeof line - 1] == 0 && line[sizeof line - 2] != '\n') {
            // What is left may be the line's end alone: then it fitted.
            int onlyEnd = 1;
            for (int c = fgetc(file); c != EOF && c != '\n'; c = fgetc(file))
                if (c != '\r') onlyEnd = 0;
            if (!onlyEnd) {
                ++tooLong;
                continue;
            }
        }
        char* start = line;
        while (*start == ' ' || *start == '\t') ++start;
        if (*start == ';' || *start == '/' || *start == '\\') continue;
        size_t n = strlen(start);
        while (n > 0 && (start[n - 1] == '\r' || start[n - 1] == '\n')) start[--n] = 0;
        cl_processCommand(gi, static_cast<int>(n), start, depth + 1);
    }
    fclose(file);
    if (tooLong)
        cl_print(gi, "Error: %d Line%s of %s Longer Than %d Characters, Not Run", tooLong, tooLong == 1 ? "" : "s",
                 name, CONFIG_LINE_SIZE - 1);
}

// Appends one formatted line to a configuration text, cut to its buffer.
__attribute__((format(printf, 2, 3))) static void addLine(char* text, const char* format, ...)
{
    size_t used = strlen(text);
    if (used + 1 >= CONFIG_TEXT_SIZE) return;
    va_list args;
    va_start(args, format);
    vsnprintf(text + used, CONFIG_TEXT_SIZE - used, format, args);
    va_end(args);
}

void cl_writeConfig(GameInterface* gi, const char* argument)
{
    char given[256];
    cl_copyText(given, argument ? argument : "", sizeof given);
    char* name = cl_trim(given, 0);
    int isDefault = name[0] == 0;
    if (!isDefault && !cl_checkFileName(gi, name)) return;
    char text[CONFIG_TEXT_SIZE];

    if (isDefault) {
        text[0] = 0;
        cl_addSettingLines(gi, CONFIG_LOG, text, sizeof text);
        // A failure here is silent and does not stop the main file.
        cl_replaceFile(cl_path("gvcllog.cfg"), text, static_cast<int>(strlen(text)));
    }

    char path[sizeof g_output.pathBuffer];
    cl_copyText(path, cl_path(isDefault ? "gvcl.cfg" : name), sizeof path);
    const ScreenshotOptions& o = g_screenshots.options;
    text[0] = 0;
    addLine(text, ";Auto Generated by Gardovar Client\r\n");
    cl_addSettingLines(gi, CONFIG_MAIN, text, sizeof text);
    // The screenshot options are a command of their own, not a setting.
    addLine(text, "%s %d %d %d %d %d //%s\r\n", "gv_SsOptions", o.width, o.height, o.xPercent,
            o.yPercent, o.sampleRate, "- Set local GV screenshot options");
    if (isDefault)
        addLine(text, "gv_load gvcllog.cfg //load remote logging settings (if gvcllog.cfg exists)\r\n");
    if (!cl_replaceFile(path, text, static_cast<int>(strlen(text)))) return;
    cl_print(gi, "Config File written to %s", path);
}

void cl_writeSystemConfig()
{
    char text[CONFIG_TEXT_SIZE];
    text[0] = 0;
    cl_addSettingLines(nullptr, CONFIG_SYSTEM, text, sizeof text);
    cl_replaceFile(cl_path("gvsys.cfg"), text, static_cast<int>(strlen(text)));
}

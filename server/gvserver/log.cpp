// log.cpp -- the log's lines: UTC time to the millisecond, level, area, text.
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace gvserver {

namespace {
// One lock for the whole process, shared by all Log objects because they write to the same stderr.
std::mutex g_write;
}

void Log::write(LogLevel level, const char* area, const std::string& text)
{
    if (!enabled(level)) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Seconds and milliseconds come from one reading, so they cannot disagree: 1500 ms gives
    // second 1 and .500.
    const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    std::string line = std::string(stamp) + " " + logLevelName(level) + " " + area + ": ";
    // Line breaks become spaces, which keeps each event on one line.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // The line is complete before the lock is taken, so threads wait only for the output.
    std::lock_guard<std::mutex> lock(g_write);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string logText(const std::string& text)
{
    std::string out = "\"";
    size_t n = 0;
    for (unsigned char c : text) {
        // Counts bytes read, not written: the 161st becomes "..." and escapes may make the result
        // longer than 160.
        if (++n > 160) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // A tab comes out as \x09. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
            // readable.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace gvserver

// log.h -- gvserver's log: one line per event on stderr, with its level
//
//   2027-01-04T12:00:00.123Z info link: game server "demo" authenticated ...
//
// The level filter follows the configuration (and a reload). Lines come
// from the event loop and the store worker, so writing one takes a lock;
// a line is cut at its first line break, so a name a player chose cannot
// forge a line of its own.
#pragma once

#include <atomic>
#include <string>

#include "config.h"

namespace gvserver {

class Log {
public:
    void setLevel(LogLevel level) { level_.store(level); }
    bool enabled(LogLevel level) const { return level >= level_.load(); }
    void write(LogLevel level, const char* area, const std::string& text);

    void debug(const char* area, const std::string& text) { write(LogLevel::Debug, area, text); }
    void info(const char* area, const std::string& text) { write(LogLevel::Info, area, text); }
    void warning(const char* area, const std::string& text) { write(LogLevel::Warning, area, text); }
    void error(const char* area, const std::string& text) { write(LogLevel::Error, area, text); }

private:
    std::atomic<LogLevel> level_{LogLevel::Info};
};

// A text from outside (a player's name, a reason) as one quoted log field:
// control characters and quotes escaped, at most 160 bytes.
std::string logText(const std::string& text);

} // namespace gvserver

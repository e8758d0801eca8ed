// load_generator.h -- many game servers with many simulated players, each
// game server speaking to gvserver through the link library (gvlink)
//
// One GvlClient per game server, one SimClient per slot. The generator
// joins every player once the link is up, relays each player's module data
// both ways, breaks rules at the asked rate and counts what happened. It
// owns no thread: run() polls every link and ticks every client on the
// calling thread until the time is up, so ten thousand clients cost one
// core's loop and their memory, nothing per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_client.h"

namespace gvload {

struct ReportSent;

struct LoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                 // 0: the link's default port
    std::string serverId = "loadgen";  // with several servers: <id>-1, <id>-2, ...
    bool numberedIds = true;           // false: every game server uses serverId as it is
    std::string secret;
    int servers = 1;
    int clientsPerServer = 10;
    double violationsPerSecond = 0;    // across all players: one breaks a rule it holds
    double seconds = 10;
    int pictureWidth = 320, pictureHeight = 240;
    // Milliseconds between two pieces of one upload: the module's 500 by
    // default; less makes uploads faster than any real client's (a 640x480
    // picture of some 300 pieces takes 2.5 minutes at the module's pace).
    double pieceMs = 500;
    std::function<void(const std::string& line)> log;   // one line per event; null: none
    // Called on run()'s thread as each violation report goes out (see
    // ReportSent); null: none.
    std::function<void(const ReportSent&)> onReport;
};

// A violation report that has just been handed to the link. Every
// violation the generator causes carries its own mark in the value, so the
// row gvserver stores for it ("name=value" in the report's detail) names
// this report and no other; repeats of a rule still broken carry the same
// value (the module sends them every 10 s).
struct ReportSent {
    int server = 0;                    // from 0
    int slot = 0;
    std::string name, value;
    Ms now = 0;                        // the generator's steady clock
    std::string detail() const { return name + "=" + value; }
};

struct LoadSummary {
    int servers = 0, clients = 0;
    int linksUp = 0;                   // game servers authenticated at the end
    int scrambled = 0;                 // players that reached the scrambled channel
    uint64_t framesToServer = 0, framesFromServer = 0;
    uint64_t reports = 0;              // 'L' violation reports sent
    uint64_t answers = 0;              // answers to questions
    uint64_t screenshots = 0;          // uploads whose last piece went out
    uint64_t pieces = 0;
    uint64_t kicks = 0;
    uint64_t linkErrors = 0;           // calls refused by the link, polls failed, links dropped
    uint64_t queueFull = 0;            // of which module data the link's full queue dropped
    std::string text() const;          // the summary gvload prints
};

// What the server benchmark (bench/server_load.cpp) hooks into: called once
// a second of the run with the time since the start and the summary so far
// (gvserver's memory per idle session is measured on the daemon's side, not
// here).
using ProgressHook = std::function<void(double seconds, const LoadSummary& sofar)>;

class LoadGenerator {
public:
    explicit LoadGenerator(LoadOptions options);
    ~LoadGenerator();
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;

    // Runs for the configured time (or until stop()); throws when a game
    // server's link cannot be made.
    LoadSummary run(const ProgressHook& progress = nullptr);
    void stop() { stopping_ = true; }

    struct Server;
private:
    LoadSummary summary() const;

    LoadOptions options_;
    SimWorld world_;
    uint32_t violations_ = 0;          // the mark of the last violation caused
    std::vector<std::unique_ptr<Server>> servers_;
    volatile bool stopping_ = false;
};

// The server id of game server `index` (from 0) under the options.
std::string serverIdOf(const LoadOptions& options, int index);

} // namespace gvload

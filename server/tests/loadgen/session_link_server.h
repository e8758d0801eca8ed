// session_link_server.h -- a small gvserver for the generator's tests: it
// speaks the game-server link to any number of game servers (one
// connection each, every id with the same secret) and runs a
// gvserver::Session per joined slot, so the generator's whole path -- link,
// handshake, sessions, the simulated modules -- runs in one test without
// the daemon. It runs on a thread of its own; counts are read after stop().
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "evidence.h"
#include "policy.h"

namespace gvload::testing {

class SessionLinkServer {
public:
    SessionLinkServer(std::string secret, gvserver::PolicyPtr policy);
    ~SessionLinkServer();
    uint16_t port() const { return port_; }
    void start();
    void stop();

    // After stop(): what the sessions recorded.
    struct Counts {
        int connections = 0, authenticated = 0, refused = 0;
        std::vector<std::string> serverIds;
        int sessions = 0, scrambled = 0;
        std::map<gvserver::ReportKind, int> reports;
        int screenshots = 0;
        int kicks = 0;
    };
    const Counts& counts() const { return counts_; }

    struct Connection;
private:
    void loop();

    std::string secret_;
    gvserver::PolicyPtr policy_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::vector<std::unique_ptr<Connection>> connections_;
    Counts counts_;
};

} // namespace gvload::testing

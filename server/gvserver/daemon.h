// daemon.h -- gvserver's event loop: the game servers' link, their players'
// sessions, the store worker and the control socket, on one io_context
//
// Everything here runs on the loop's thread (main) except the store's jobs,
// which run on the store worker and come back as handlers posted to the
// loop. Nothing on the loop waits for the disk or for another peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "config.h"
#include "log.h"
#include "session.h"
#include "store_worker.h"

namespace gvserver {

// The exit codes gvserver --help lists.
enum Exit { kExitOk = 0, kExitUsage = 1, kExitConfig = 2, kExitStore = 3, kExitListen = 4 };

class LinkConnection;
class GameServer;
struct ControlConnection;

// "a.b.c.d:port" or "[v6]:port" without the port, as bans name addresses.
std::string addressWithoutPort(const std::string& address);

// Kicks per identity and per address (without port), so that a session's
// ban step can count them without asking the store (SessionHost::recentKicks
// is synchronous). Loaded from the store at start for the longest ban
// window of any policy; every kick is added as it happens.
class KickLedger {
public:
    void add(const std::string& identity, const std::string& address, int64_t at_ms);
    int count(const std::string& identity, const std::string& address, int64_t since_ms) const;
    void forgetBefore(int64_t ms);

private:
    std::map<std::string, std::deque<int64_t>> by_identity_, by_address_;
};

class Daemon {
public:
    Daemon(std::shared_ptr<ConfigHolder> config, Log& log);
    ~Daemon();
    // Opens the store, listens, and runs until stopped; returns an Exit.
    int run();

    // --- for the parts (link, game servers, control socket) ---------------------
    asio::io_context& io() { return io_; }
    Log& log() { return log_; }
    StoreWorker& store() { return *store_; }
    std::shared_ptr<const Config> config() const { return config_->current(); }
    KickLedger& kicks() { return kicks_; }
    Clock::time_point now() const { return Clock::now(); }
    static int64_t wallMs();

    // A link authenticated for server id: the game server's state takes it.
    GameServer& serverFor(const std::string& id);
    GameServer* findServer(const std::string& id);
    void linkClosed(LinkConnection* link);
    // Kicks every online player a new ban matches, and tells every game
    // server of an address ban.
    void applyBan(const BanRecord& ban);
    void stop(int code, const std::string& why);
    bool stopping() const { return stopping_; }
    const std::map<std::string, std::unique_ptr<GameServer>>& servers() const { return servers_; }

private:
    void listenLink(const Config& config);
    void acceptLink();
    void listenControl(const Config& config);
    void acceptControl();
    void handleControl(std::shared_ptr<ControlConnection> c, const std::string& line);
    void answerControl(std::shared_ptr<ControlConnection> c, const std::vector<std::string>& fields);
    void waitSignals();
    void reload();
    void tick();
    void finishStop();

    std::shared_ptr<ConfigHolder> config_;
    Log& log_;
    asio::io_context io_;
    std::unique_ptr<StoreWorker> store_;
    std::optional<asio::ssl::context> tls_;
    asio::ip::tcp::acceptor link_acceptor_{io_};
    asio::local::stream_protocol::acceptor control_acceptor_{io_};
    std::filesystem::path control_path_;
    asio::signal_set signals_{io_};
    asio::steady_timer tick_timer_{io_};
    asio::steady_timer stop_timer_{io_};
    std::set<std::shared_ptr<LinkConnection>> links_;
    std::map<std::string, std::unique_ptr<GameServer>> servers_;
    KickLedger kicks_;
    bool stopping_ = false;
    int exit_code_ = kExitOk;
};

} // namespace gvserver

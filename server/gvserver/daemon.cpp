// daemon.cpp -- the event loop: start, the link listener, signals, the
// tick, reload and stop. The control socket is in control_server.cpp.
#include "daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "game_server.h"
#include "link_server.h"

namespace gvserver {

namespace {
using namespace std::chrono_literals;
constexpr auto kTick = 100ms;
// After the last store job of a stop, the CLOSE frames get this long to leave.
constexpr auto kStopFlush = 200ms;
} // namespace

std::string addressWithoutPort(const std::string& address)
{
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        return close == std::string::npos ? address : address.substr(1, close - 1);
    }
    const size_t colon = address.rfind(':');
    return colon == std::string::npos || address.find(':') != colon ? address : address.substr(0, colon);
}

// --- the kick ledger ---------------------------------------------------------------------

void KickLedger::add(const std::string& identity, const std::string& address, int64_t at_ms)
{
    if (!identity.empty()) by_identity_[identity].push_back(at_ms);
    if (!address.empty()) by_address_[address].push_back(at_ms);
}

int KickLedger::count(const std::string& identity, const std::string& address, int64_t since_ms) const
{
    // As the session asks: by identity, or by address when the identity is not known.
    const auto& map = identity.empty() ? by_address_ : by_identity_;
    auto it = map.find(identity.empty() ? address : identity);
    if (it == map.end()) return 0;
    return static_cast<int>(std::count_if(it->second.begin(), it->second.end(), [&](int64_t t) { return t >= since_ms; }));
}

void KickLedger::forgetBefore(int64_t ms)
{
    for (auto* map : {&by_identity_, &by_address_})
        for (auto it = map->begin(); it != map->end();) {
            auto& times = it->second;
            while (!times.empty() && times.front() < ms) times.pop_front();
            it = times.empty() ? map->erase(it) : std::next(it);
        }
}

// --- the daemon ----------------------------------------------------------------------------

Daemon::Daemon(std::shared_ptr<ConfigHolder> config, Log& log) : config_(std::move(config)), log_(log) {}

Daemon::~Daemon()
{
    links_.clear();
    servers_.clear();
}

int64_t Daemon::wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

GameServer& Daemon::serverFor(const std::string& id)
{
    auto& slot = servers_[id];
    if (!slot) slot = std::make_unique<GameServer>(*this, id);
    return *slot;
}

GameServer* Daemon::findServer(const std::string& id)
{
    auto it = servers_.find(id);
    return it == servers_.end() ? nullptr : it->second.get();
}

void Daemon::linkClosed(LinkConnection* link)
{
    for (auto& [id, server] : servers_) server->detach(link);
    // The connection may be inside one of its own handlers: let go of it afterwards.
    for (auto it = links_.begin(); it != links_.end(); ++it)
        if (it->get() == link) {
            auto keep = *it;
            links_.erase(it);
            asio::post(io_, [keep] {});
            break;
        }
}

namespace {

// The longest span any policy's ban step counts kicks over.
std::chrono::seconds longestBanWindow(const Config& config)
{
    std::chrono::seconds longest{0};
    for (const auto& [name, p] : config.policies)
        longest = std::max({longest, p->on_violation.ban_window, p->on_finding.ban_window});
    return longest;
}

} // namespace

int Daemon::run()
{
    auto config = config_->current();
    log_.setLevel(config->log_level);
    log_.info("start", "gvserver starting: config " + config->file.string() + ", store " +
                           (config->data_dir / "gvserver.db").string());
    try {
        store_ = std::make_unique<StoreWorker>(io_, config->data_dir, log_, [this](const std::string& why) {
            stop(kExitStore, "the store failed: " + why);
        });
    } catch (const std::exception& e) {
        log_.error("start", std::string("the store does not open: ") + e.what());
        return kExitStore;
    }
    // Sessions a previous run left open ended with it; kicks within the
    // longest ban window count again.
    struct Loaded {
        std::vector<std::pair<std::string, std::string>> kicks; // identity, address
        std::vector<int64_t> at;
    };
    const int64_t since = wallMs() - std::chrono::milliseconds(longestBanWindow(*config)).count();
    auto loaded = std::make_shared<std::promise<Loaded>>();
    auto future = loaded->get_future();
    store_->post([since, loaded](Store& store) {
        try {
            for (const ServerRow& s : store.servers()) store.closeServerSessions(s.id, wallMs());
            Loaded l;
            std::map<int64_t, SessionRow> sessions;
            for (SessionRow& row : store.sessions(false, 1000000)) sessions[row.id] = std::move(row);
            for (const ActionRow& a : store.actions(since)) {
                if (a.kind != "kick") continue;
                auto it = sessions.find(a.session_id);
                if (it == sessions.end()) continue;
                l.kicks.push_back({it->second.identity, addressWithoutPort(it->second.address)});
                l.at.push_back(a.at_ms);
            }
            loaded->set_value(std::move(l));
        } catch (...) {
            loaded->set_exception(std::current_exception());
        }
    });
    try {
        Loaded l = future.get();
        for (size_t i = 0; i < l.at.size(); ++i) kicks_.add(l.kicks[i].first, l.kicks[i].second, l.at[i]);
    } catch (const std::exception& e) {
        log_.error("start", std::string("the store cannot be read: ") + e.what());
        return kExitStore;
    }

    try {
        listenControl(*config);
        listenLink(*config);
    } catch (const std::exception& e) {
        log_.error("start", e.what());
        store_->drain();
        return kExitListen;
    }
    waitSignals();
    tick();
    io_.run();
    store_->drain();
    asio::error_code ignored;
    control_acceptor_.close(ignored);
    ::unlink(control_path_.c_str());
    log_.info("stop", "gvserver stopped" + std::string(exit_code_ ? " with exit code " + std::to_string(exit_code_) : ""));
    return exit_code_;
}

void Daemon::listenLink(const Config& config)
{
    asio::error_code error;
    const auto address = asio::ip::make_address(config.listen_address, error);
    if (error) throw std::runtime_error("cannot listen on " + config.listen_address + ": " + error.message());
    const uint16_t port = config.listen_port ? config.listen_port : GVL_DEFAULT_PORT;
    if (!config.listen_loopback || !config.tls_cert.empty()) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        tls_->use_certificate_chain_file(config.tls_cert.string(), error);
        if (!error) tls_->use_private_key_file(config.tls_key.string(), asio::ssl::context::pem, error);
        if (error) throw std::runtime_error("cannot load the TLS certificate or key: " + error.message());
    }
    asio::ip::tcp::endpoint endpoint(address, port);
    link_acceptor_.open(endpoint.protocol(), error);
    if (!error) link_acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) link_acceptor_.bind(endpoint, error);
    if (!error) link_acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot listen on " + config.listen_address + ":" + std::to_string(port) + ": " +
                                 error.message());
    log_.info("start", "game-server link listening on " + config.listen_address + ":" + std::to_string(port) +
                           (tls_ ? " (TLS)" : " (loopback, no TLS)"));
    acceptLink();
}

void Daemon::acceptLink()
{
    link_acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || stopping_) return;
        if (!error) {
            auto link = std::make_shared<LinkConnection>(*this, std::move(socket), tls_ ? &*tls_ : nullptr);
            links_.insert(link);
            link->start();
        } else {
            log_.warning("link", "accept failed: " + error.message());
        }
        acceptLink();
    });
}

void Daemon::waitSignals()
{
    signals_.add(SIGHUP);
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (error) return;
        if (signal == SIGHUP) reload();
        else stop(kExitOk, signal == SIGTERM ? "SIGTERM" : "SIGINT");
        if (!stopping_) waitSignals();
    });
}

void Daemon::reload()
{
    std::string error;
    if (!config_->reload(&error)) {
        log_.error("reload", "the configuration did not load, the old one stays: " + error);
        return;
    }
    auto config = config_->current();
    log_.setLevel(config->log_level);
    int sessions = 0;
    for (auto& [id, server] : servers_) {
        PolicyPtr policy = config->policyFor(id);
        if (!policy) {
            log_.warning("reload", "game server " + logText(id) + " left the configuration: disconnected");
            server->endAll("the game server left the configuration");
            server->disconnect("this game server is no longer configured");
            continue;
        }
        server->setPolicy(policy);
        for (const auto& [slot, p] : server->players()) sessions += p->session ? 1 : 0;
    }
    log_.info("reload", "configuration " + config->file.string() + " reloaded: " +
                            std::to_string(config->game_servers.size()) + " game servers, " +
                            std::to_string(config->policies.size()) + " policies; " + std::to_string(sessions) +
                            " sessions follow the new policy");
}

void Daemon::tick()
{
    const auto now = Clock::now();
    for (auto& [id, server] : servers_) server->tick(now);
    tick_timer_.expires_after(kTick);
    tick_timer_.async_wait([this](const asio::error_code& error) {
        if (!error && !stopping_) tick();
    });
}

void Daemon::applyBan(const BanRecord& ban)
{
    const uint32_t minutes = ban.until_ms ? static_cast<uint32_t>((ban.until_ms - ban.from_ms) / 60000) : 0;
    for (auto& [id, server] : servers_) {
        if (!ban.address.empty()) server->send(gvlink::Ban{ban.address, minutes, ban.reason.substr(0, GVL_MAX_TEXT)});
        std::vector<uint16_t> hit;
        for (const auto& [slot, p] : server->players()) {
            const std::string identity = p->session ? p->session->player().identity : p->info.identity;
            if ((!ban.identity.empty() && identity == ban.identity) ||
                (!ban.address.empty() && addressWithoutPort(p->info.address) == ban.address))
                hit.push_back(slot);
        }
        for (uint16_t slot : hit) server->kick(slot, ban.reason, "ban " + std::to_string(ban.id));
    }
}

void Daemon::stop(int code, const std::string& why)
{
    if (stopping_) return;
    stopping_ = true;
    exit_code_ = code;
    log_.info("stop", "stopping (" + why + ")");
    asio::error_code ignored;
    link_acceptor_.close(ignored);
    signals_.cancel(ignored);
    tick_timer_.cancel();
    for (auto& link : links_) link->keepLastSequence();
    for (auto& [id, server] : servers_) {
        server->endAll("gvserver stopped", true);
        server->disconnect("gvserver is stopping");
    }
    for (auto& link : std::vector<std::shared_ptr<LinkConnection>>(links_.begin(), links_.end()))
        if (!link->authenticated()) link->close("");
    // Behind every job posted so far; then the CLOSE frames get a moment.
    store_->call<int>([](Store&) { return 0; }, [this](int) {
        stop_timer_.expires_after(kStopFlush);
        stop_timer_.async_wait([this](const asio::error_code&) { finishStop(); });
    });
    if (code == kExitStore) {
        // The worker takes no more jobs: nothing would answer the barrier.
        stop_timer_.expires_after(kStopFlush);
        stop_timer_.async_wait([this](const asio::error_code&) { finishStop(); });
    }
}

void Daemon::finishStop()
{
    asio::error_code ignored;
    control_acceptor_.close(ignored);
    io_.stop();
}

} // namespace gvserver

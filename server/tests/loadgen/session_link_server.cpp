// session_link_server.cpp -- see session_link_server.h

#include "session_link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "link_codec.hpp"
#include "session.h"

namespace gvload::testing {

using gvserver::Clock;

// One game server's connection and its players' sessions.
struct SessionLinkServer::Connection {
    // Declared ahead because the players map names it; its body comes after Connection, whose
    // send() its methods call.
    struct Host;

    SessionLinkServer* server = nullptr;
    int fd = -1;
    gvlink::FrameReader reader{GVL_FROM_GAME_SERVER};
    gvlink::Nonce nonce{};
    bool authenticated = false;
    std::string id;
    // Encoded frames wait here: send() only appends, and loop() writes them out once the socket
    // accepts them, so a session can send from within any call without blocking.
    std::vector<uint8_t> out;
    std::map<uint16_t, std::unique_ptr<Host>> players;
    // Rises with each join and is never reset, so a player leaving slot 4 and joining it again
    // gets a new session key: first {id, 1}, then {id, 2}.
    uint64_t nextSession = 1;

    void send(const gvlink::Message& m)
    {
        const auto frame = gvlink::encode(m);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    void take(const gvlink::Message& m, Clock::time_point now);
    void tick(Clock::time_point now);
};

// The session's host over this connection; what it records is counted.
struct SessionLinkServer::Connection::Host : gvserver::SessionHost {
    Connection* c = nullptr;
    uint16_t slot = 0;
    std::unique_ptr<gvserver::Session> session;

    void sendToPlayer(const gvserver::Bytes& frame) override { c->send(gvlink::ToPlayer{slot, frame}); }
    // Text is cut to GVL_MAX_TEXT bytes before it goes on the link; a shorter line passes whole.
    void say(const std::string& line) override { c->send(gvlink::Say{slot, line.substr(0, GVL_MAX_TEXT)}); }
    void kick(const std::string& reason) override
    {
        ++c->server->counts_.kicks;
        c->send(gvlink::Kick{slot, reason.substr(0, GVL_MAX_TEXT)});
    }
    // Bans and actions are dropped here: they are neither counted nor sent to the game server.
    void ban(const gvserver::BanRecord&) override {}
    void report(const gvserver::ReportEvent& e) override { ++c->server->counts_.reports[e.kind]; }
    void action(const gvserver::ActionEvent&) override {}
    void screenshot(gvserver::ScreenshotEvent&&) override { ++c->server->counts_.screenshots; }
    std::vector<gvserver::PlayerInfo> players() const override { return {}; }
    std::string kickVote(uint16_t) override { return "no votes here"; }
    void rcon(const std::string&, std::function<void(bool, const std::string&)> done) override { done(false, "none"); }
    // A fixed time, so nothing a session derives from the wall clock varies between runs.
    int64_t wallClockMs() const override { return 1767225600000; }
    int recentKicks(const std::string&, const std::string&, std::chrono::seconds) const override { return 0; }
};

void SessionLinkServer::Connection::take(const gvlink::Message& m, Clock::time_point now)
{
    // Until authenticated, the one message accepted is an Auth whose MAC matches the one computed
    // here from the shared secret, both nonces, the instance and the server id. The checks stop at
    // the first failure, so expected is compared only after gvl_auth_mac has filled it. A refusal
    // sets fd to -1, which ends the receive loop in loop().
    if (!authenticated) {
        const auto* auth = std::get_if<gvlink::Auth>(&m);
        uint8_t expected[GVL_MAC_SIZE];
        const auto* secret = reinterpret_cast<const uint8_t*>(server->secret_.data());
        if (!auth ||
            gvl_auth_mac(secret, server->secret_.size(), nonce.data(), auth->client_nonce.data(), auth->instance,
                         auth->server_id.data(), auth->server_id.size(), expected) != 0 ||
            CRYPTO_memcmp(expected, auth->mac.data(), GVL_MAC_SIZE) != 0) {
            ++server->counts_.refused;
            close(fd);
            fd = -1;
            return;
        }
        // The reply proves that this side knows the secret too. Its MAC takes the client's nonce
        // first and the server's second, the reverse of the Auth check.
        gvlink::AuthOk ok;
        gvl_ok_mac(secret, server->secret_.size(), auth->client_nonce.data(), nonce.data(), auth->server_id.data(),
                   auth->server_id.size(), ok.mac.data());
        send(ok);
        authenticated = true;
        id = auth->server_id;
        ++server->counts_.authenticated;
        server->counts_.serverIds.push_back(id);
        return;
    }
    uint64_t seq = 0;
    if (const auto* j = std::get_if<gvlink::PlayerJoin>(&m)) {
        seq = j->seq;
        auto h = std::make_unique<Host>();
        h->c = this;
        h->slot = j->slot;
        // The session is given a reference to its Host, which stays at the same heap address when
        // the pointer moves into the map below.
        h->session = std::make_unique<gvserver::Session>(*h, server->policy_,
                                                         gvserver::PlayerInfo{j->slot, j->name, j->address,
                                                                              j->player_id, ""},
                                                         gvserver::SessionKey{id, nextSession++});
        h->session->start(now);
        // A join for a slot already in use replaces the old Host and destroys its session.
        players[j->slot] = std::move(h);
        ++server->counts_.sessions;
    } else if (const auto* d = std::get_if<gvlink::ModuleData>(&m)) {
        seq = d->seq;
        auto it = players.find(d->slot);
        // Data for a slot without a session is ignored, yet still acknowledged below.
        if (it != players.end()) it->second->session->moduleData(d->data, now);
    } else if (const auto* l = std::get_if<gvlink::PlayerLeave>(&m)) {
        seq = l->seq;
        players.erase(l->slot);
    } else {
        // Other message types are only acknowledged, with their seq if they have one and 0 if not;
        // the choice is made per type at compile time.
        seq = std::visit([](const auto& x) -> uint64_t {
            if constexpr (requires { x.seq; }) return x.seq;
            else return 0;
        }, m);
    }
    send(gvlink::Ack{seq});
}

void SessionLinkServer::Connection::tick(Clock::time_point now)
{
    for (auto& [slot, h] : players) h->session->tick(now);
}

SessionLinkServer::SessionLinkServer(std::string secret, gvserver::PolicyPtr policy) :
    secret_(std::move(secret)), policy_(std::move(policy))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        throw std::runtime_error("test gvserver: cannot listen on 127.0.0.1");
    // The bind asked for port 0, so the system picked a free one and getsockname wrote it into sa.
    // The socket already listens, so port() is usable before start().
    port_ = ntohs(sa.sin_port);
}

SessionLinkServer::~SessionLinkServer()
{
    // The thread must have ended before the sockets it uses are closed.
    stop();
    for (auto& c : connections_)
        if (c->fd >= 0) close(c->fd);
    if (listener_ >= 0) close(listener_);
}

void SessionLinkServer::start()
{
    // Set before the thread exists; otherwise loop() could see false and return at once.
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void SessionLinkServer::stop()
{
    running_ = false;
    if (thread_.joinable()) thread_.join();
    // Counted after the join, when no other thread touches the sessions. Starting from zero lets
    // the destructor call stop() again without doubling the count. Closed connections stay in the
    // list and are included; players who left are not.
    counts_.scrambled = 0;
    for (auto& c : connections_)
        for (auto& [slot, h] : c->players) counts_.scrambled += h->session->stage() == gvserver::SessionStage::Scrambled;
}

void SessionLinkServer::loop()
{
    auto lastTick = Clock::now();
    while (running_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        // POLLOUT is asked for only with bytes waiting, since an idle socket is nearly always
        // writable and poll would return at once on every pass.
        for (auto& c : connections_)
            if (c->fd >= 0) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        // The 10 ms limit keeps ticks coming and lets stop() be noticed on a quiet link. The
        // results aren't examined: the sockets don't block, so each is simply tried.
        poll(fds.data(), fds.size(), 10);
        const auto now = Clock::now();
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            auto c = std::make_unique<Connection>();
            c->server = this;
            c->fd = fd;
            RAND_bytes(c->nonce.data(), static_cast<int>(c->nonce.size()));
            gvlink::Challenge challenge;
            challenge.server_nonce = c->nonce;
            // The server speaks first: the client needs this nonce to compute its Auth.
            c->send(challenge);
            connections_.push_back(std::move(c));
            ++counts_.connections;
        }
        for (auto& c : connections_) {
            uint8_t buffer[16384];
            while (c->fd >= 0) {
                const ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    try {
                        c->reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)),
                                       [&](const gvlink::Message& m) { c->take(m, now); });
                    } catch (const gvlink::CodecError&) {
                        close(c->fd);
                        c->fd = -1;
                    }
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                close(c->fd);
                c->fd = -1;
            }
            // Ticking before the write below lets frames a tick produces leave in the same pass.
            if (now - lastTick >= std::chrono::milliseconds(50)) c->tick(now);
            while (c->fd >= 0 && !c->out.empty()) {
                const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                // A write may be partial: with 10000 bytes queued and 4096 taken, the other 5904
                // stay in order for the next try.
                c->out.erase(c->out.begin(), c->out.begin() + n);
            }
        }
        // Moved on only after all connections have been visited; inside the loop, the first one's
        // tick would make the others miss theirs.
        if (now - lastTick >= std::chrono::milliseconds(50)) lastTick = now;
    }
}

} // namespace gvload::testing

// control_server.cpp -- the daemon's side of the control socket
// (control_proto.h): one request line and one answer line per connection,
// the operator's user name from SO_PEERCRED in every action's reason.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "control_proto.h"
#include "control_request.h"
#include "daemon.h"
#include "game_server.h"

namespace gvserver {

using asio::local::stream_protocol;

struct ControlConnection {
    explicit ControlConnection(stream_protocol::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    stream_protocol::socket socket;
    asio::streambuf input{control::kMaxRequest + 1};
    asio::steady_timer timer;
    std::string user;
    std::string answer;
};

namespace {

std::string userOf(stream_protocol::socket& socket)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return "unknown user";
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(cred.uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(cred.uid);
}

const char* stageName(SessionStage stage)
{
    switch (stage) {
    case SessionStage::Joining: return "joining";
    case SessionStage::Hello: return "hello";
    case SessionStage::Scrambled: return "scrambled";
    case SessionStage::Closed: return "closed";
    }
    return "closed";
}

std::vector<std::string> failure(const char* code, const std::string& message)
{
    return {control::kError, code, message};
}

} // namespace

void Daemon::listenControl(const Config& config)
{
    control_path_ = config.control_socket;
    std::error_code fs_error;
    std::filesystem::create_directories(control_path_.parent_path(), fs_error);
    // Another gvserver answering there keeps its socket: two daemons on one
    // store would each acknowledge what the other did not store.
    {
        asio::io_context probe_io;
        stream_protocol::socket probe(probe_io);
        asio::error_code error;
        probe.connect(stream_protocol::endpoint(control_path_.string()), error);
        if (!error)
            throw std::runtime_error("another gvserver answers on the control socket " + control_path_.string());
    }
    ::unlink(control_path_.c_str());
    asio::error_code error;
    stream_protocol::endpoint endpoint(control_path_.string());
    control_acceptor_.open(endpoint.protocol(), error);
    if (!error) control_acceptor_.bind(endpoint, error);
    if (!error) control_acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error || ::chmod(control_path_.c_str(), 0660) != 0)
        throw std::runtime_error("cannot listen on the control socket " + control_path_.string() + ": " +
                                 (error ? error.message() : std::string(std::strerror(errno))));
    log_.info("start", "control socket " + control_path_.string());
    acceptControl();
}

void Daemon::acceptControl()
{
    control_acceptor_.async_accept([this](const asio::error_code& error, stream_protocol::socket socket) {
        if (error == asio::error::operation_aborted || stopping_) return;
        if (!error) {
            auto c = std::make_shared<ControlConnection>(std::move(socket));
            c->user = userOf(c->socket);
            // A client that sends nothing is not waited for long.
            c->timer.expires_after(std::chrono::seconds(10));
            c->timer.async_wait([c](const asio::error_code& e) {
                if (!e) {
                    asio::error_code ignored;
                    c->socket.close(ignored);
                }
            });
            asio::async_read_until(c->socket, c->input, '\n', [this, c](const asio::error_code& e, size_t length) {
                if (e == asio::error::not_found) {
                    return answerControl(c, failure(control::kErrorBadRequest, "the request is longer than " +
                                                                                   std::to_string(control::kMaxRequest) +
                                                                                   " bytes"));
                }
                if (e) return;
                std::string line(asio::buffers_begin(c->input.data()), asio::buffers_begin(c->input.data()) + length);
                handleControl(c, line);
            });
        }
        acceptControl();
    });
}

void Daemon::answerControl(std::shared_ptr<ControlConnection> c, const std::vector<std::string>& fields)
{
    c->answer = control::encodeLine(fields);
    if (c->answer.size() > control::kMaxAnswer)
        c->answer = control::encodeLine(failure(control::kErrorFailed, "the answer would be too long"));
    asio::async_write(c->socket, asio::buffer(c->answer), [c](const asio::error_code&, size_t) {
        asio::error_code ignored;
        c->timer.cancel();
        c->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
        c->socket.close(ignored);
    });
}

void Daemon::handleControl(std::shared_ptr<ControlConnection> c, const std::string& line)
{
    control::Request r;
    std::string error;
    if (!control::parseRequest(line, &r, &error)) return answerControl(c, failure(control::kErrorBadRequest, error));
    const std::string reason = "gvctl by " + c->user;
    using C = control::Request::Command;
    if (r.command == C::Online) {
        std::vector<std::string> answer{control::kOk};
        for (const auto& [id, server] : servers_)
            for (const auto& [slot, p] : server->players()) {
                if (!p->session || p->refused) continue;
                answer.insert(answer.end(), {id, std::to_string(slot), p->info.name, p->session->player().identity,
                                             p->info.address, stageName(p->session->stage()),
                                             std::to_string(p->session_id)});
            }
        return answerControl(c, answer);
    }
    if (r.command == C::Ban) {
        BanRecord ban;
        (r.by_identity ? ban.identity : ban.address) = r.value;
        ban.from_ms = wallMs();
        ban.until_ms = r.minutes ? ban.from_ms + int64_t{r.minutes} * 60000 : 0;
        ban.reason = r.text.empty() ? "banned by an operator" : r.text;
        log_.info("action", "ban " + std::string(r.by_identity ? "identity " : "address ") + logText(r.value) + " " +
                                (r.minutes ? "for " + std::to_string(r.minutes) + " minutes" : "for good") + " (" +
                                reason + "): " + logText(ban.reason));
        store_->call<BanRecord>(
            [ban, reason](Store& store) {
                BanRecord stored = ban;
                stored.id = store.addBan(ban);
                ActionEvent e;
                e.at_ms = ban.from_ms;
                e.kind = ActionKind::Ban;
                e.reason = reason;
                e.detail = (ban.identity.empty() ? "address " + ban.address : "identity " + ban.identity) + ", ban " +
                           std::to_string(stored.id);
                store.addAction(e);
                return stored;
            },
            [this, c](BanRecord stored) {
                applyBan(stored);
                answerControl(c, {control::kOk, std::to_string(stored.id)});
            });
        return;
    }
    if (r.command == C::Unban) {
        const int64_t id = r.ban_id;
        store_->call<std::optional<BanRecord>>(
            [id, reason](Store& store) -> std::optional<BanRecord> {
                std::optional<BanRecord> ban = store.ban(id);
                if (!store.liftBan(id, wallMs())) return std::nullopt;
                ActionEvent e;
                e.at_ms = wallMs();
                e.kind = ActionKind::Unban;
                e.reason = reason;
                e.detail = "ban " + std::to_string(id);
                store.addAction(e);
                return ban ? ban : BanRecord{};
            },
            [this, c, id, reason](std::optional<BanRecord> lifted) {
                if (!lifted)
                    return answerControl(c, failure(control::kErrorNotFound, "no ban " + std::to_string(id) + " in force"));
                log_.info("action", "ban " + std::to_string(id) + " lifted (" + reason + ")");
                // The game servers were told of an address ban and keep it in their own
                // lists: they lift it too (those that never had it ignore the order).
                if (!lifted->address.empty())
                    for (auto& [server_id, server] : servers_)
                        if (server->linked()) server->send(gvlink::Unban{lifted->address});
                answerControl(c, {control::kOk});
            });
        return;
    }
    GameServer* server = findServer(r.server);
    if (!server || !server->linked())
        return answerControl(c, failure(control::kErrorNotFound, "no game server " + r.server + " is linked"));
    if (r.command == C::Say && r.all_slots) {
        server->say(GVL_ALL_SLOTS, r.text);
        log_.info("action", "say " + logText(r.server) + " to everyone (" + reason + "): " + logText(r.text));
        server->recordAction(0, ActionKind::Say, reason, r.text);
        return answerControl(c, {control::kOk});
    }
    Player* p = server->player(r.slot);
    if (!p || p->refused)
        return answerControl(c, failure(control::kErrorNotFound, "no player in slot " + std::to_string(r.slot) + " of " + r.server));
    switch (r.command) {
    case C::Kick:
        server->kick(r.slot, r.text.empty() ? "kicked by an operator" : r.text, reason);
        return answerControl(c, {control::kOk});
    case C::Say:
        server->say(r.slot, r.text);
        if (p->session) p->session->message(r.text);
        log_.info("action", "say " + logText(r.server) + " slot " + std::to_string(r.slot) + " (" + reason + "): " +
                                logText(r.text));
        server->recordAction(p->session_id, ActionKind::Say, reason, r.text);
        return answerControl(c, {control::kOk});
    case C::Screenshot:
        if (!p->session || p->session->stage() != SessionStage::Scrambled)
            return answerControl(c, failure(control::kErrorFailed, "the player's session is not up yet"));
        p->session->requestScreenshot("gvctl", now());
        log_.info("action", "screenshot asked of " + logText(r.server) + " slot " + std::to_string(r.slot) + " (" +
                                reason + ")");
        return answerControl(c, {control::kOk});
    default:
        return answerControl(c, failure(control::kErrorBadRequest, "unknown command"));
    }
}

} // namespace gvserver

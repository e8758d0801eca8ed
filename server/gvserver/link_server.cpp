// link_server.cpp -- one game server's connection: handshake, frames, ACKs.
#include "link_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

#include "daemon.h"
#include "game_server.h"

namespace gvserver {

namespace {

using namespace std::chrono_literals;

// Measured from start(), so it covers the TLS handshake, the challenge, AUTH and the store's
// answer together, not the wait for AUTH alone.
constexpr auto kAuthTimeout = 5s;
// The first handled message starts this wait and later ones join it, so a burst costs one ACK.
constexpr auto kAckInterval = 50ms;

std::string hexOf(uint64_t value)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

// A null tls means a plain link. The error_code overloads keep a peer that has already gone from
// throwing here; the first read or write reports it instead.
LinkConnection::LinkConnection(Daemon& daemon, asio::ip::tcp::socket socket, asio::ssl::context* tls)
    : daemon_(daemon), socket_(std::move(socket)), auth_timer_(daemon.io()), ack_timer_(daemon.io())
{
    asio::error_code ignored;
    const auto remote = socket_.remote_endpoint(ignored);
    // An IPv6 address contains colons itself, so it is bracketed to keep the port readable.
    peer_ = remote.address().is_v6() ? "[" + remote.address().to_string() + "]:" + std::to_string(remote.port())
                                     : remote.address().to_string() + ":" + std::to_string(remote.port());
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The TLS stream holds a reference to socket_, not the socket itself. It is declared after
    // socket_ in the class and so is destroyed before it; keep that order.
    if (tls) tls_.emplace(socket_, *tls);
}

// The plain socket and the TLS stream are different types, so f must be a generic lambda; it is
// compiled once for each.
template <class F>
void LinkConnection::withStream(F&& f)
{
    if (tls_) f(*tls_);
    else f(socket_);
}

void LinkConnection::start()
{
    // Every pending handler of the link captures a shared pointer to it, so the object outlives
    // its own callbacks even after close().
    auto self = shared_from_this();
    auth_timer_.expires_after(kAuthTimeout);
    auth_timer_.async_wait([self](const asio::error_code& error) {
        if (!error && !self->authenticated_ && !self->closed_)
            self->close("no AUTH within " + std::to_string(kAuthTimeout.count()) + " s");
    });
    if (!tls_) return sendChallenge();
    tls_->async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& error) {
        if (error) return self->close("TLS handshake failed: " + error.message());
        self->sendChallenge();
    });
}

void LinkConnection::sendChallenge()
{
    // The nonce must be fresh on each connection: it goes into the MAC that AUTH is checked
    // against, so an AUTH recorded on another link does not match here.
    if (RAND_bytes(server_nonce_.data(), static_cast<int>(server_nonce_.size())) != 1)
        return close("no random bytes for the challenge");
    send(gvlink::Challenge{GVL_PROTOCOL_VERSION, server_nonce_});
    readMore();
}

// One read is pending at a time, because onRead calls this again only after it has consumed
// buffer_. A second read in parallel would overwrite bytes still being parsed.
void LinkConnection::readMore()
{
    if (closed_) return;
    auto self = shared_from_this();
    withStream([&](auto& stream) {
        stream.async_read_some(asio::buffer(buffer_), [self](const asio::error_code& error, size_t length) {
            self->onRead(error, length);
        });
    });
}

void LinkConnection::onRead(const asio::error_code& error, size_t length)
{
    if (closed_) return;
    if (error) {
        // A peer that drops TCP without the TLS closing message gives stream_truncated, which is
        // treated like an ordinary end of the link.
        const bool eof = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
        return close(eof ? "the game server closed the link" : "read failed: " + error.message());
    }
    try {
        reader_.feed(std::span<const uint8_t>(buffer_.data(), length), [this](gvlink::Message&& m) {
            // One read can carry several frames. When one of them closes the link, the rest of
            // that read is ignored.
            if (!closed_) onMessage(std::move(m));
        });
    } catch (const gvlink::CodecError& e) {
        return close(std::string("a frame was refused: ") + e.what());
    }
    readMore();
}

void LinkConnection::onMessage(gvlink::Message&& message)
{
    if (!authenticated_) {
        // auth_seen_ is set as soon as AUTH arrives, authenticated_ only when the store has
        // answered. Any message between the two, a second AUTH included, closes the link.
        if (auto* auth = std::get_if<gvlink::Auth>(&message); auth && !auth_seen_) return onAuth(*auth);
        return close(auth_seen_ ? "a message before AUTH_OK" : "the first message is not AUTH");
    }
    if (std::holds_alternative<gvlink::Auth>(message)) return close("AUTH again on an authenticated link");
    // A message type without a seq member counts as 0, which is never above last_handled_, so the
    // test below drops it.
    const uint64_t seq = std::visit(
        [](const auto& m) -> uint64_t {
            if constexpr (requires { m.seq; }) return m.seq;
            else return 0;
        },
        message);
    if (seq <= last_handled_) {
        daemon_.log().debug("link", "game server \"" + server_id_ + "\": message " + std::to_string(seq) +
                                        " was handled before, dropped");
        return;
    }
    // Gaps are accepted: after 7, a message 9 is taken and a late 8 is then dropped.
    last_handled_ = seq;
    GameServer* server = daemon_.findServer(server_id_);
    if (server) server->onMessage(*this, message);
    // This comes after the server's own handling, so the store jobs it posted are queued ahead of
    // the rounds sendAck() makes. A message whose server is no longer found still counts as
    // handled.
    handled(seq);
}

void LinkConnection::onAuth(const gvlink::Auth& auth)
{
    auth_seen_ = true;
    auto config = daemon_.config();
    const GameServerConfig* known = config->findServer(auth.server_id);
    const std::string who = "game server " + logText(auth.server_id) + " from " + peer_;
    // The refusals log their own line, then close with an empty reason so that close() does not
    // add a second one.
    if (!known) {
        daemon_.log().warning("link", "refused " + who + ": no game server of that id in the configuration");
        return close("");
    }
    gvlink::Mac expected{};
    // The MAC covers both nonces, the instance and the id, so none of them can be changed without
    // the secret.
    if (gvl_auth_mac(reinterpret_cast<const uint8_t*>(known->secret.data()), known->secret.size(),
                     server_nonce_.data(), auth.client_nonce.data(), auth.instance, auth.server_id.data(),
                     auth.server_id.size(), expected.data()) != 0)
        return close("HMAC failed");
    // Compares in constant time, so the time taken does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(expected.data(), auth.mac.data(), expected.size()) != 0) {
        daemon_.log().warning("link", "refused " + who + ": wrong MAC (the secrets differ)");
        return close("");
    }
    server_id_ = auth.server_id;
    instance_ = auth.instance;
    gvlink::Mac ok{};
    // The answering MAC shows the game server that this side knows the secret too.
    if (gvl_ok_mac(reinterpret_cast<const uint8_t*>(known->secret.data()), known->secret.size(),
                   auth.client_nonce.data(), server_nonce_.data(), server_id_.data(), server_id_.size(),
                   ok.data()) != 0)
        return close("HMAC failed");
    // AUTH_OK waits for the store's last sequence; nothing is read meanwhile
    // but AUTH was the only message allowed before it anyway.
    auto self = shared_from_this();
    // Copied because the job runs on the store worker, which must not touch the connection's
    // members.
    const std::string id = server_id_, name = known->name;
    const uint64_t instance = instance_;
    daemon_.store().call<uint64_t>(
        [id, name, instance](Store& store) {
            store.noteServer(id, name, Daemon::wallMs());
            return store.lastSequence(id, instance);
        },
        [self, ok](uint64_t last) {
            // The link may have closed, or a stop begun, while the store worked; attaching it then
            // would hand the game server a dead link.
            if (self->closed_ || self->daemon_.stopping()) return;
            // All three counters start at the stored value. With last = 120, a repeated 120 is
            // dropped, 121 is taken, and no ACK goes out until 121 is handled.
            self->last_handled_ = self->ack_sent_ = self->ack_wanted_ = last;
            self->authenticated_ = true;
            self->auth_timer_.cancel();
            // AUTH_OK is queued before attach(), so whatever attach() sends comes after it.
            self->send(gvlink::AuthOk{ok, last});
            self->daemon_.log().info("link", "game server " + logText(self->server_id_) + " authenticated from " +
                                                 self->peer_ + " (instance " + hexOf(self->instance_) +
                                                 ", last sequence " + std::to_string(last) + ")");
            self->daemon_.serverFor(self->server_id_).attach(self);
        });
}

void LinkConnection::handled(uint64_t seq)
{
    // While the timer is armed only the target moves: 11, 12 and 13 handled within one interval
    // give a single ACK for 13.
    ack_wanted_ = seq;
    if (ack_armed_) return;
    ack_armed_ = true;
    auto self = shared_from_this();
    ack_timer_.expires_after(kAckInterval);
    ack_timer_.async_wait([self](const asio::error_code&) {
        // Cleared before sendAck(), which may call handled() to arm the timer again; the other way
        // round that call would return early and the retry would be lost.
        self->ack_armed_ = false;
        self->sendAck();
    });
}

// The ACK goes out after two rounds through the store worker: the first
// runs behind every job the messages posted; handlers those jobs posted
// back to the loop (a session opened, then fed its waiting data) ran before
// its answer, and the second round runs behind what they posted in turn.
void LinkConnection::sendAck()
{
    if (closed_ || ack_wanted_ <= ack_sent_) return;
    uint64_t seq = ack_wanted_;
    // Frames held for a session limit the ACK. With 57 wanted and a ceiling of 52, 52 is
    // acknowledged now and the timer is armed again for 57.
    if (GameServer* server = daemon_.findServer(server_id_)) seq = std::min(seq, server->ackCeiling());
    if (seq < ack_wanted_) handled(ack_wanted_); // held frames: try again later
    if (seq <= ack_sent_) return;
    const std::string id = server_id_;
    const uint64_t instance = instance_;
    // The rounds through the store do not keep the link alive. If it goes meanwhile, the sequence
    // is still stored and only the ACK is left out.
    std::weak_ptr<LinkConnection> weak = shared_from_this();
    Daemon& daemon = daemon_;
    daemon_.store().call<int>([](Store&) { return 0; }, [weak, seq, id, instance, &daemon](int) {
        daemon.store().call<int>(
            [id, instance, seq](Store& store) {
                // Stored before the ACK is sent, so the store is never behind what the game server
                // was told.
                store.setLastSequence(id, instance, seq);
                return 0;
            },
            [weak, seq](int) {
                auto self = weak.lock();
                // Checked again because another ACK may have gone out while this one was in the
                // store; the acknowledged sequence only rises.
                if (!self || self->closed_ || seq <= self->ack_sent_) return;
                self->ack_sent_ = seq;
                self->send(gvlink::Ack{seq});
            });
    });
}

// Works from last_handled_ rather than waiting for the ACK timer, and sends no ACK. The job is
// queued behind those the handled messages have already posted.
void LinkConnection::keepLastSequence()
{
    if (!authenticated_ || last_handled_ <= ack_sent_) return;
    uint64_t seq = last_handled_;
    if (GameServer* server = daemon_.findServer(server_id_)) seq = std::min(seq, server->ackCeiling());
    if (seq <= ack_sent_) return;
    const std::string id = server_id_;
    const uint64_t instance = instance_;
    daemon_.store().post([id, instance, seq](Store& store) { store.setLastSequence(id, instance, seq); });
}

void LinkConnection::send(const gvlink::Message& message)
{
    // Nothing may follow a CLOSE, so messages are dropped once closeWith() has queued one.
    if (closed_ || close_after_write_) return;
    gvlink::Bytes frame;
    try {
        frame = gvlink::encode(message);
    } catch (const gvlink::CodecError& e) {
        daemon_.log().warning("link", "game server " + logText(server_id_) + ": a message was not sent: " + e.what());
        return;
    }
    // queued_bytes_ includes the frame being written, since it is subtracted only when that write
    // completes. The limit is 4 MiB.
    if (queued_bytes_ + frame.size() > kWriteQueueLimit)
        return close("the game server does not read: its write queue is full");
    queued_bytes_ += frame.size();
    writes_.push_back(std::move(frame));
    writeMore();
}

void LinkConnection::closeWith(const std::string& reason)
{
    send(gvlink::Close{reason});
    // Set after send(), which would otherwise refuse the CLOSE itself. If no write is under way
    // there is nothing to wait for, and the link closes at once.
    close_after_write_ = true;
    if (!writing_) close("");
}

void LinkConnection::writeMore()
{
    if (writing_ || closed_) return;
    if (writes_.empty()) {
        if (close_after_write_) close("");
        return;
    }
    // One write at a time: overlapping async_write calls on a stream could mix the bytes of two
    // frames.
    writing_ = true;
    auto self = shared_from_this();
    withStream([&](auto& stream) {
        // The front frame stays in the deque until its write completes, because asio does not copy
        // the buffer. A push_back meanwhile does not move it.
        asio::async_write(stream, asio::buffer(writes_.front()), [self](const asio::error_code& error, size_t) {
            self->writing_ = false;
            if (self->closed_) return;
            if (error) return self->close("write failed: " + error.message());
            self->queued_bytes_ -= self->writes_.front().size();
            self->writes_.pop_front();
            self->writeMore();
        });
    });
}

void LinkConnection::close(const std::string& why)
{
    if (closed_) return;
    // Set first, so a nested or later call returns at once and handlers still to run see a closed
    // link.
    closed_ = true;
    asio::error_code ignored;
    auth_timer_.cancel();
    // The ACK handler runs even when cancelled, as it ignores its error; sendAck() then stops at
    // closed_.
    ack_timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    const std::string who = server_id_.empty() ? "from " + peer_ : logText(server_id_) + " from " + peer_;
    // An authenticated link logs its end even without a reason; any other logs only when there is
    // one.
    if (authenticated_) daemon_.log().info("link", "game server " + who + " down" + (why.empty() ? "" : ": " + why));
    else if (!why.empty()) daemon_.log().warning("link", "link " + who + " closed: " + why);
    daemon_.linkClosed(this);
}

} // namespace gvserver

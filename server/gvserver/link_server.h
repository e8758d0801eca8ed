// link_server.h -- one game server's connection to gvserver
//
// The handshake of link_proto.h (CHALLENGE, AUTH within a few seconds,
// AUTH_OK with the last sequence the store holds for that id and
// instance), then frames through the codec's FrameReader, each handed once
// to the game server's state (game_server.h). Sequence numbers at or below
// the last handled are dropped. ACKs are batched: every 50 ms at most, and
// only after the store worker ran everything those messages caused. The
// write queue is bounded; a game server that stops reading is cut off.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "link_codec.hpp"

namespace gvserver {

class Daemon;
class GameServer;

class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
public:
    static constexpr size_t kWriteQueueLimit = 4u << 20;

    LinkConnection(Daemon& daemon, asio::ip::tcp::socket socket, asio::ssl::context* tls);
    void start();
    // Queues one message; a message the codec refuses is logged and dropped.
    void send(const gvlink::Message& message);
    // Sends CLOSE with the reason, then closes once it is written.
    void closeWith(const std::string& reason);
    // Closes now; the reason goes to the log once.
    void close(const std::string& why);
    bool open() const { return !closed_; }
    // At a stop: the store keeps the last sequence handled (below any held
    // frame), so what the game server sends again is not handled twice.
    void keepLastSequence();
    bool authenticated() const { return authenticated_; }

    const std::string& peer() const { return peer_; }
    const std::string& serverId() const { return server_id_; }
    uint64_t instance() const { return instance_; }

private:
    template <class F> void withStream(F&& f);
    void handshake();
    void sendChallenge();
    void readMore();
    void onRead(const asio::error_code& error, size_t length);
    void onMessage(gvlink::Message&& message);
    void onAuth(const gvlink::Auth& auth);
    void handled(uint64_t seq);
    void sendAck();
    void writeMore();

    Daemon& daemon_;
    asio::ip::tcp::socket socket_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    std::string peer_;
    gvlink::FrameReader reader_{GVL_FROM_GAME_SERVER};
    std::array<uint8_t, 16384> buffer_{};
    std::deque<gvlink::Bytes> writes_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool close_after_write_ = false;
    bool closed_ = false;
    asio::steady_timer auth_timer_;
    asio::steady_timer ack_timer_;
    bool ack_armed_ = false;

    gvlink::Nonce server_nonce_{};
    bool auth_seen_ = false;
    bool authenticated_ = false;
    std::string server_id_;
    uint64_t instance_ = 0;
    uint64_t last_handled_ = 0;   // the highest sequence taken (dropped at or below)
    uint64_t ack_wanted_ = 0;     // handled, to be acknowledged
    uint64_t ack_sent_ = 0;
};

} // namespace gvserver

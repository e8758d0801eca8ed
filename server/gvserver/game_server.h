// game_server.h -- what gvserver holds of one game server: its link, its
// players by slot with their sessions, its kick votes and remote-console
// requests
//
// The state follows link_proto.h: a SERVER_HELLO starts it again; the
// joins right behind it say who is still there. A session held for the
// same instance, slot and player id goes on; every other one ends. A join
// first asks the store for a ban of its address; the player's identity,
// once the session learns it, is checked too. A ban found kicks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "link_codec.hpp"
#include "session.h"

namespace gvserver {

class Daemon;
class LinkConnection;
class GameServer;

// One player present on the game server, and the session once the store
// opened it.
struct Player {
    uint64_t generation = 0;          // tells a join from the next one in the same slot
    PlayerInfo info;
    int64_t session_id = 0;           // 0 while the store opens it
    bool confirmed = true;            // false between a SERVER_HELLO and the join that keeps it
    bool refused = false;             // kicked for a ban: its session, if any, is over
    std::vector<std::pair<uint64_t, Bytes>> waiting; // module data (with its sequence) before the session
    // Keys of this player's sessions before a restart of gvserver (from
    // <data>/session-keys/), and the frames the module scrambled with one
    // of them, held until the new session is scrambled and then handed to
    // it under its own key. Their sequence numbers hold the link's ACK back.
    std::vector<std::string> old_keys;
    struct Held {
        uint64_t seq = 0;
        Bytes payload;
    };
    std::vector<Held> held;
    Clock::time_point held_since{};
    std::string saved_key;            // the key last written for this slot
    std::unique_ptr<SessionHost> host;
    std::unique_ptr<Session> session;
};

class GameServer {
public:
    GameServer(Daemon& daemon, std::string id);
    ~GameServer();

    const std::string& id() const { return id_; }
    void attach(std::shared_ptr<LinkConnection> link);
    void detach(LinkConnection* link);
    bool linked() const { return link_ != nullptr; }
    void send(const gvlink::Message& message);
    void onMessage(LinkConnection& link, const gvlink::Message& message);
    // The highest sequence the link may acknowledge: below the first frame
    // still held for a session that is not scrambled yet.
    uint64_t ackCeiling() const;

    void tick(Clock::time_point now);
    void setPolicy(PolicyPtr policy);
    PolicyPtr policy() const { return policy_; }
    // Ends every session (stop, or the id left the configuration). A stop
    // keeps the slots' keys: the game server holds what its players sent
    // meanwhile, scrambled under them, for the next start.
    void endAll(const std::string& why, bool keep_keys = false);
    void disconnect(const std::string& reason);

    const std::map<uint16_t, std::unique_ptr<Player>>& players() const { return players_; }
    Player* player(uint16_t slot);
    std::vector<PlayerInfo> playerList() const;

    // Orders, from the sessions and from gvctl. reason is what the action
    // records ("gvctl by ana", the policy step).
    void kick(uint16_t slot, const std::string& reason, const std::string& why);
    void say(uint16_t slot, const std::string& line);
    std::string kickVote(uint16_t voter, uint16_t target);
    void rcon(const std::string& line, std::function<void(bool, const std::string&)> done);
    void recordAction(int64_t session_id, ActionKind kind, const std::string& reason, const std::string& detail);

private:
    void hello(const gvlink::ServerHello& m, uint64_t instance);
    void join(const gvlink::PlayerJoin& m);
    void leave(uint16_t slot, const std::string& why, bool keep_key = false);
    void finishReplay();
    void startSession(Player& p, int64_t session_id);
    void endSession(Player& p, const std::string& why);
    void identityLearned(Player& p, const std::string& identity);
    void moduleData(Player& p, uint64_t seq, const Bytes& frame);
    // Hands held frames on once the session is scrambled, and keeps its key.
    void afterSessionStep(Player& p);

    Daemon& daemon_;
    std::string id_;
    std::shared_ptr<LinkConnection> link_;
    uint64_t instance_ = 0;
    bool have_instance_ = false;
    PolicyPtr policy_;
    std::map<uint16_t, std::unique_ptr<Player>> players_;
    uint64_t generations_ = 0;
    bool replaying_ = false;
    asio::steady_timer replay_timer_;
    // target slot -> voter -> when
    std::map<uint16_t, std::map<std::string, Clock::time_point>> votes_;
    uint32_t next_request_ = 1;
    std::map<uint32_t, std::function<void(bool, const std::string&)>> rcon_;
    std::vector<std::unique_ptr<Player>> retired_;    // ended players, freed on the next tick

    friend class PlayerHost;
};

} // namespace gvserver

// session.h -- one player's session: the protocol with the module, driven
// by the policy
//
// A Session owns no socket and no clock: the daemon hands it what the game
// server's link delivers (module data), the time, and operator orders, and
// the session answers through its SessionHost. That keeps it testable
// against the real module in one process, and lets one event loop hold
// thousands of them.
//
// The road of a session: the join arrives -> the session sends a plain
// packet with tag 0, which every module answers with its join ('J': client
// tag and PlayerIdentity) -> hello with the policy's versions, four fresh
// key numbers and a guid -> the module's acknowledgement switches both
// sides to scrambled frames -> patterns, rules, questions, the screenshot
// schedule. Everything the client sends is bounded (the policy's per-session
// budgets) and parsed once with the protocol library; a client that breaks
// the protocol or its budget costs its own session only: it is recorded,
// and its further data is dropped until it leaves. A client over its budget,
// or one that never joins or never acknowledges the hello, is also kicked:
// a player the module does not watch is not left to play on unwatched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evidence.h"
#include "policy.h"

namespace gvserver {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct PlayerInfo {
    uint16_t slot = 0;
    std::string name;
    std::string address;              // "a.b.c.d:port"
    std::string player_id;            // the game's own
    std::string identity;             // the module's PlayerIdentity, once known
};

// What a session may do outside itself. The daemon implements it over the
// game server's link and the store; tests implement it over the module.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual void sendToPlayer(const Bytes& frame) = 0;        // one frame for the module
    virtual void say(const std::string& line) = 0;            // a line on this player's screen
    virtual void kick(const std::string& reason) = 0;
    virtual void ban(const BanRecord& ban) = 0;               // the host stores it and tells the game server
    virtual void report(const ReportEvent& event) = 0;
    virtual void action(const ActionEvent& event) = 0;
    virtual void screenshot(ScreenshotEvent&& event) = 0;
    // The players of this session's game server, for the player list and power answers.
    virtual std::vector<PlayerInfo> players() const = 0;
    // A kick vote by this session's player against a slot; the host counts
    // votes per game server (one per voter, expiring) and kicks at the
    // policy's threshold. Returns the line to answer the voter with.
    virtual std::string kickVote(uint16_t target_slot) = 0;
    // A remote-console line from an admin: the host runs it on the game
    // server and calls back with the answer.
    virtual void rcon(const std::string& line, std::function<void(bool ok, const std::string& answer)> done) = 0;
    virtual int64_t wallClockMs() const = 0;
    // Kicks the store holds for this player (by identity, or by address
    // without port when the identity is empty) within the last `window`,
    // the one about to happen not counted: the ban step of an ActionPolicy
    // counts kicks across sessions.
    virtual int recentKicks(const std::string& identity, const std::string& address,
                            std::chrono::seconds window) const = 0;
};

enum class SessionStage { Joining, Hello, Scrambled, Closed };

class Session {
public:
    Session(SessionHost& host, PolicyPtr policy, PlayerInfo player, SessionKey key);
    ~Session();

    // Starts the road: the first packet towards the module.
    void start(Clock::time_point now);
    // One sendPacket of the module, as the game server relayed it.
    void moduleData(const Bytes& frame, Clock::time_point now);
    // Timers: hello retries, the screenshot schedule, budgets.
    void tick(Clock::time_point now);
    // A new policy after a reload: rules and schedule follow it from here on.
    void setPolicy(PolicyPtr policy);
    // The operator asks for a screenshot now (gvctl).
    void requestScreenshot(const std::string& reason, Clock::time_point now);
    void rename(const std::string& name);
    // Shows a line to the player through the module's console ('A').
    void message(const std::string& text);

    SessionStage stage() const;
    const PlayerInfo& player() const;
    const SessionKey& key() const;
    // The key of the scrambled frames once the module acknowledged the
    // hello (empty before): the daemon keeps it so that frames the module
    // sent before a restart of gvserver can still be read afterwards.
    std::string packetKey() const;

    struct State;
private:
    std::unique_ptr<State> state_;
};

} // namespace gvserver

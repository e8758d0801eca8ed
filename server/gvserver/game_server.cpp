// game_server.cpp -- one game server's state, its players' sessions, and
// the SessionHost they act through.
#include "game_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gvproto/frames.h"

#include "daemon.h"
#include "link_server.h"

namespace gvserver {

namespace {

using namespace std::chrono_literals;

// How long the joins of a state replay may take after its SERVER_HELLO
// before the sessions no join kept are ended.
constexpr auto kReplayWindow = 2s;
// Module data held for a player whose session the store is still opening.
constexpr size_t kWaitingFrames = 64;

// The limit counts bytes. Callers cut only the copy that goes over the link; log lines and stored
// actions keep the full text.
std::string cut(const std::string& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

// Frames of a previous session are held this long for the new one.
constexpr auto kHoldLimit = 30s;
// Counted per player. A frame beyond this is dropped, and the ones already held stay.
constexpr size_t kHeldFrames = 256;
// Caps the key file both ways: a write puts the current key and up to three older ones in it, and
// a read takes at most four.
constexpr size_t kOldKeys = 4;

// Two lowercase digits per byte, so any id can be part of a file name or a field between spaces:
// "a1" becomes "6131", and a slash or a blank in an id cannot split anything.
std::string hexOf(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hexOf, two digits at a time. An odd last digit is ignored, and std::stoi throws when a
// pair does not start with a hex digit.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// <data>/session-keys/<hex server id>.<slot>: the player id and the keys of
// the slot's sessions, newest first, one hex field each, for the owner only.
std::filesystem::path keyFile(const std::filesystem::path& data, const std::string& server, uint16_t slot)
{
    // Server "eu1", slot 3 gives "657531.3".
    return data / "session-keys" / (hexOf(server) + "." + std::to_string(slot));
}

// Runs in a store job. The new text goes to a temporary file that is renamed over the old one, so
// a reader finds either the previous line or the complete new one. A failure throws StoreError and
// leaves the previous file in place.
void writeKeys(const std::filesystem::path& file, const std::string& player_id, const std::vector<std::string>& keys)
{
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0700);
    std::string text = hexOf(player_id);
    for (const std::string& k : keys) text += " " + hexOf(k);
    text += "\n";
    const std::string temporary = file.string() + ".tmp";
    // The mode is given at creation and survives the rename, so the keys are not readable by
    // others in between.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw StoreError("cannot write " + temporary);
    // A short write counts as a failure too, and the fsync comes before the rename so that the new
    // name does not point at data that was not yet flushed.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) throw StoreError("cannot write " + file.string());
}

// Returns no keys when the file is missing or empty, or when its first field is another player's
// id. That check keeps a player who takes over a slot from being matched with the keys of the one
// before.
std::vector<std::string> readKeys(const std::filesystem::path& file, const std::string& player_id)
{
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> keys;
    if (!std::getline(in, line)) return keys;
    std::istringstream fields(line);
    std::string field;
    if (!(fields >> field) || field != hexOf(player_id)) return keys;
    while (fields >> field && keys.size() < kOldKeys) keys.push_back(unhex(field));
    return keys;
}

} // namespace

// The daemon's side of one session.
class PlayerHost : public SessionHost {
public:
    PlayerHost(GameServer& server, Player& player) : server_(server), player_(player) {}

    void sendToPlayer(const Bytes& frame) override { server_.send(gvlink::ToPlayer{player_.info.slot, frame}); }
    void say(const std::string& line) override { server_.say(player_.info.slot, line); }
    // The player stays in the slot's entry after this; the entry goes when the game server reports
    // the leave or a new join takes the slot.
    void kick(const std::string& reason) override
    {
        // The session records the action itself; the ledger and the game server learn it here.
        server_.daemon_.kicks().add(identity(), addressWithoutPort(player_.info.address), Daemon::wallMs());
        server_.send(gvlink::Kick{player_.info.slot, cut(reason, GVL_MAX_TEXT)});
        server_.daemon_.log().info("action", "kick " + where() + ": " + logText(reason));
    }
    void ban(const BanRecord& ban) override
    {
        server_.daemon_.log().info("action", "ban " + where() + " for " +
                                                 std::to_string((ban.until_ms - ban.from_ms) / 60000) +
                                                 " minutes: " + logText(ban.reason));
        server_.daemon_.store().post([ban](Store& store) { store.addBan(ban); });
        // A ban by identity alone gives the game server nothing to match, so only the store gets
        // it. The link carries minutes: 5,400,000 ms between from and until become 90, and
        // until_ms 0, a ban for good, is sent as 0.
        if (!ban.address.empty())
            server_.send(gvlink::Ban{ban.address,
                                     static_cast<uint32_t>(ban.until_ms ? (ban.until_ms - ban.from_ms) / 60000 : 0),
                                     cut(ban.reason, GVL_MAX_TEXT)});
    }
    void report(const ReportEvent& event) override
    {
        server_.daemon_.store().post([event](Store& store) { store.addReport(event); });
        Log& log = server_.daemon_.log();
        if (event.kind == ReportKind::RuleViolation)
            log.warning("session", "violation " + where() + ": " + logText(event.subject) + " " + logText(event.detail));
        else if (event.kind == ReportKind::Finding)
            log.warning("session", "finding " + where() + ": " + logText(event.detail));
        else if (event.kind == ReportKind::Protocol)
            log.warning("session", "protocol " + where() + ": " + logText(event.subject) + " " + logText(event.detail));
        else
            log.debug("session", std::string(reportKindName(event.kind)) + " " + where() + ": " + logText(event.subject));
        // The session pointer is still null while the Session is being constructed, hence the
        // check. identityLearned copies the identity into info, so the same identity reported
        // again does not start another ban lookup.
        if (event.kind == ReportKind::Identity && player_.session) {
            const std::string& id = player_.session->player().identity;
            if (!id.empty() && id != player_.info.identity) server_.identityLearned(player_, id);
        }
    }
    void action(const ActionEvent& event) override
    {
        server_.daemon_.store().post([event](Store& store) { store.addAction(event); });
        if (event.kind == ActionKind::Say)
            server_.daemon_.log().info("action", "say " + where() + ": " + logText(event.detail));
    }
    void screenshot(ScreenshotEvent&& event) override
    {
        Daemon& daemon = server_.daemon_;
        // Built now, on the loop. The job runs later on the store worker, when this host and its
        // player may already be freed, so it captures the text and the daemon but not this.
        const std::string who = where();
        // Shared ownership keeps the lambda copyable without copying the image's bytes along with
        // it.
        auto shared = std::make_shared<ScreenshotEvent>(std::move(event));
        daemon.store().post([shared, who, &daemon](Store& store) {
            // A refused picture is an expected outcome: it ends as a warning here and does not
            // leave the job as an exception.
            try {
                const int64_t id = store.addScreenshot(*shared);
                daemon.log().info("store", "screenshot " + std::to_string(id) + " stored " + who + ": sha256 " +
                                               sha256Hex(shared->png.data(), shared->png.size()) + ", " +
                                               std::to_string(shared->png.size()) + " bytes (" + shared->reason + ")");
            } catch (const ScreenshotRefused& e) {
                daemon.log().warning("store", "screenshot " + who + " refused: " + e.what());
            }
        });
    }
    std::vector<PlayerInfo> players() const override { return server_.playerList(); }
    std::string kickVote(uint16_t target_slot) override { return server_.kickVote(player_.info.slot, target_slot); }
    void rcon(const std::string& line, std::function<void(bool ok, const std::string& answer)> done) override
    {
        server_.daemon_.log().info("action", "rcon " + where() + ": " + logText(line));
        server_.rcon(line, std::move(done));
    }
    int64_t wallClockMs() const override { return Daemon::wallMs(); }
    int recentKicks(const std::string& identity, const std::string& address, std::chrono::seconds window) const override
    {
        // The ledger wants a start time, not a length: a window of 600 seconds counts the kicks
        // since 600,000 ms before now.
        return server_.daemon_.kicks().count(identity, address,
                                             Daemon::wallMs() - std::chrono::milliseconds(window).count());
    }

private:
    // The session's identity is the newer one; info is the fallback before a session exists. Both
    // may be empty.
    std::string identity() const { return player_.session ? player_.session->player().identity : player_.info.identity; }
    std::string where() const
    {
        return logText(server_.id_) + " slot " + std::to_string(player_.info.slot) + " " + logText(player_.info.name);
    }

    GameServer& server_;
    Player& player_;
};

// policyFor reads the member id_, because the parameter has been moved from by then. This needs
// id_ to be initialised before policy_.
GameServer::GameServer(Daemon& daemon, std::string id)
    : daemon_(daemon), id_(std::move(id)), policy_(daemon.config()->policyFor(id_)), replay_timer_(daemon.io())
{
}

GameServer::~GameServer() = default;

// Makes link the current one and closes a different earlier one. Players and sessions are left
// alone; the hello on the new link decides what becomes of them.
void GameServer::attach(std::shared_ptr<LinkConnection> link)
{
    if (link_ && link_ != link) {
        // The local copy keeps the old link alive through closeWith, and link_ is empty by then,
        // so a detach coming from that close finds nothing to clear.
        auto old = link_;
        link_.reset();
        old->closeWith("replaced by a newer link of the same game server");
    }
    link_ = std::move(link);
}

void GameServer::detach(LinkConnection* link)
{
    // A replaced link may report its end late; comparing first keeps that from dropping the newer
    // link. The players stay, so that a returning link can take up their sessions.
    if (link_.get() == link) link_.reset();
}

void GameServer::send(const gvlink::Message& message)
{
    // Without an authenticated link the message is dropped, not queued. Callers get no sign of it.
    if (link_ && link_->authenticated()) link_->send(message);
}

void GameServer::disconnect(const std::string& reason)
{
    if (link_) {
        auto old = link_;
        link_.reset();
        old->closeWith(reason);
    }
}

// The pointer stays good when other slots come and go, since the map holds unique_ptrs. After a
// leave the object lives on in retired_ until the next tick, so do not keep the pointer across
// store jobs; look it up again and compare the generation.
Player* GameServer::player(uint16_t slot)
{
    auto it = players_.find(slot);
    return it == players_.end() ? nullptr : it->second.get();
}

std::vector<PlayerInfo> GameServer::playerList() const
{
    std::vector<PlayerInfo> list;
    for (const auto& [slot, p] : players_) {
        PlayerInfo info = p->info;
        // Changes the copy only; the player's own info is updated by identityLearned.
        if (p->session) info.identity = p->session->player().identity;
        list.push_back(info);
    }
    return list;
}

void GameServer::onMessage(LinkConnection& link, const gvlink::Message& message)
{
    // The joins of a replay come in one run behind the hello, so the first other message ends it.
    // After a hello and joins for slots 1 and 4, a ModuleData message makes every other slot leave
    // before it is handled.
    if (replaying_ && !std::holds_alternative<gvlink::PlayerJoin>(message)) finishReplay();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, gvlink::ServerHello>) {
                hello(m, link.instance());
            } else if constexpr (std::is_same_v<T, gvlink::PlayerJoin>) {
                join(m);
            } else if constexpr (std::is_same_v<T, gvlink::PlayerLeave>) {
                leave(m.slot, "left");
            } else if constexpr (std::is_same_v<T, gvlink::PlayerRename>) {
                Player* p = player(m.slot);
                if (!p) return;
                // Logged before the assignment below, while info still has the old name.
                daemon_.log().info("game", logText(id_) + " slot " + std::to_string(m.slot) + " " + logText(p->info.name) +
                                               " is now " + logText(m.name));
                p->info.name = m.name;
                if (p->session) {
                    p->session->rename(m.name);
                    const int64_t sid = p->session_id;
                    // Copied because the job runs later on the worker, when the message may be
                    // gone.
                    const std::string name = m.name;
                    daemon_.store().post([sid, name](Store& s) { s.renameSession(sid, name, Daemon::wallMs()); });
                }
            } else if constexpr (std::is_same_v<T, gvlink::ModuleData>) {
                Player* p = player(m.slot);
                // A refused player has been sent a kick but holds the slot until the leave
                // arrives; the frames in between are ignored.
                if (!p || p->refused) return;
                moduleData(*p, m.seq, m.data);
            } else if constexpr (std::is_same_v<T, gvlink::MapChange>) {
                daemon_.log().info("game", logText(id_) + " changed map to " + logText(m.map));
            } else if constexpr (std::is_same_v<T, gvlink::RconResult>) {
                // An answer to an unknown or already answered request is ignored. The callback is
                // moved out and its entry erased before the call, so it may start another rcon,
                // which changes this map.
                auto it = rcon_.find(m.request);
                if (it == rcon_.end()) return;
                auto done = std::move(it->second);
                rcon_.erase(it);
                done(m.ok, m.answer);
            }
        },
        message);
}

void GameServer::hello(const gvlink::ServerHello& m, uint64_t instance)
{
    daemon_.log().info("game", logText(id_) + " says hello: " + logText(m.server_name) + ", " + logText(m.game) +
                                   " on " + logText(m.map));
    // The same instance means that only the link was lost and the players may still be there.
    // Another instance, or the first hello this object sees, means no session can go on.
    const bool same = have_instance_ && instance == instance_;
    instance_ = instance;
    have_instance_ = true;
    if (!same) {
        endAll("the game server started again");
        return;
    }
    // The joins right behind say who is still there.
    for (auto& [slot, p] : players_) p->confirmed = false;
    replaying_ = true;
    replay_timer_.expires_after(kReplayWindow);
    // Cancelling the timer gives an error and ends here. The check of replaying_ covers a wait
    // that had already expired when the replay was finished another way.
    replay_timer_.async_wait([this](const asio::error_code& error) {
        if (!error && replaying_) finishReplay();
    });
}

void GameServer::finishReplay()
{
    replaying_ = false;
    replay_timer_.cancel();
    std::vector<uint16_t> gone;
    // Collected first, because leave erases from players_ and would break this loop.
    for (auto& [slot, p] : players_)
        if (!p->confirmed) gone.push_back(slot);
    for (uint16_t slot : gone) leave(slot, "not there after the link came back");
}

// Either carries on the session the slot already has, during a replay, or replaces the slot's
// player and asks the store for a session. Until the store answers, the player has no session and
// its module data waits.
void GameServer::join(const gvlink::PlayerJoin& m)
{
    if (Player* held = player(m.slot)) {
        // The session goes on only for the same player id, once per replay. A second join for a
        // confirmed slot is a new arrival, and a refused player goes through the ban check again.
        if (replaying_ && !held->confirmed && held->info.player_id == m.player_id && !held->refused) {
            held->confirmed = true;
            held->info.name = m.name;
            daemon_.log().info("game", logText(id_) + " slot " + std::to_string(m.slot) + " " + logText(m.name) +
                                           " is still there: the session goes on");
            return;
        }
        leave(m.slot, "a new join in the slot");
    }
    auto p = std::make_unique<Player>();
    p->generation = ++generations_;
    p->info.slot = m.slot;
    p->info.name = m.name;
    p->info.address = m.address;
    p->info.player_id = m.player_id;
    // The slot may change hands while the store works. If generation 7 leaves slot 3 and 8 joins,
    // the answer meant for 7 finds 8 there and must not start a session for it.
    const uint64_t generation = p->generation;
    const uint16_t slot = m.slot;
    players_[m.slot] = std::move(p);
    daemon_.log().info("game", "join " + logText(id_) + " slot " + std::to_string(m.slot) + " " + logText(m.name) +
                                   " from " + m.address + " (player id " + logText(m.player_id) + ")");

    struct Opened {
        std::optional<BanRecord> ban;
        int64_t session_id = 0;
        std::vector<std::string> old_keys;
    };
    const std::string id = id_;
    const PlayerInfo info = players_[slot]->info;
    daemon_.store().call<Opened>(
        [id, info](Store& store) {
            Opened o;
            const int64_t now = Daemon::wallMs();
            // The identity is not known at the join, so only the address is checked here;
            // identityLearned checks the other half. A banned address opens no session, and
            // session_id stays 0.
            o.ban = store.activeBanFor("", addressWithoutPort(info.address), now);
            if (!o.ban) {
                o.session_id = store.openSession(id, info.slot, info.player_id, info.address, info.name, "", now);
                o.old_keys = readKeys(keyFile(store.dataDir(), id, info.slot), info.player_id);
            }
            return o;
        },
        [this, slot, generation](Opened o) {
            Player* p = player(slot);
            if (!p || p->generation != generation) {
                // When the player left, session_id was still 0 and endSession had nothing to
                // close, so the session just opened is closed here.
                if (o.session_id)
                    daemon_.store().post([sid = o.session_id](Store& s) { s.closeSession(sid, Daemon::wallMs()); });
                return;
            }
            if (o.ban) {
                // The entry stays in the map without a session, marked so that its frames are
                // ignored until the slot is freed.
                p->refused = true;
                daemon_.log().info("action", "kick " + logText(id_) + " slot " + std::to_string(slot) + " " +
                                                 logText(p->info.name) + ": address banned (ban " +
                                                 std::to_string(o.ban->id) + "): " + logText(o.ban->reason));
                send(gvlink::Kick{slot, cut(o.ban->reason, GVL_MAX_TEXT)});
                return;
            }
            // Must come before startSession, which feeds the waiting frames through moduleData,
            // and that tries these keys.
            p->old_keys = std::move(o.old_keys);
            startSession(*p, o.session_id);
        });
}

void GameServer::startSession(Player& p, int64_t session_id)
{
    p.session_id = session_id;
    // The session keeps using this host, so it has to exist first.
    p.host = std::make_unique<PlayerHost>(*this, p);
    p.session = std::make_unique<Session>(*p.host, policy_, p.info, SessionKey{id_, static_cast<uint64_t>(session_id)});
    p.session->start(daemon_.now());
    // Taken out only once the session exists and has started; moduleData would otherwise put each
    // frame back into the queue. They go in the order they arrived.
    auto waiting = std::move(p.waiting);
    p.waiting.clear();
    for (const auto& [seq, frame] : waiting) moduleData(p, seq, frame);
}

// Sorts a frame three ways: queued while the store still opens the session, held when an old key
// reads it, and otherwise given to the session as it came.
void GameServer::moduleData(Player& p, uint64_t seq, const Bytes& frame)
{
    if (!p.session) {
        if (p.waiting.size() < kWaitingFrames) p.waiting.push_back({seq, frame});
        return;
    }
    // Old keys are tried before the session sees the frame. A frame that is not scrambled, or that
    // none of them reads, falls through to the session.
    for (const std::string& key : p.old_keys) {
        gvproto::Frame f = gvproto::readFrame(frame, key);
        if (!f.valid || !f.scrambled) continue;
        // Scrambled under the session before gvserver's restart. An upload
        // of that session ('G' announcement, 'H' pieces) cannot go on: its
        // request died with it.
        if (!f.payload.empty() && (f.payload[0] == 'G' || f.payload[0] == 'H')) {
            daemon_.log().debug("session", logText(id_) + " slot " + std::to_string(p.info.slot) +
                                               ": a piece of an upload from before the restart dropped");
            return;
        }
        // Only the first held frame sets the time, so kHoldLimit counts from the oldest one and
        // later frames do not extend it.
        if (p.held.empty()) p.held_since = daemon_.now();
        // The payload is kept unscrambled, since it has to be scrambled again under a key that may
        // not exist yet.
        if (p.held.size() < kHeldFrames) p.held.push_back({seq, std::move(f.payload)});
        afterSessionStep(p);
        return;
    }
    p.session->moduleData(frame, daemon_.now());
    afterSessionStep(p);
}

// Called after each step that may have given the session a packet key, and on each tick. Saves a
// new key for the time after a restart, then passes on or gives up the held frames.
void GameServer::afterSessionStep(Player& p)
{
    if (!p.session) return;
    const std::string key = p.session->packetKey();
    // saved_key keeps the file from being written again at every step; only a changed key leads to
    // a store job.
    if (!key.empty() && key != p.saved_key) {
        p.saved_key = key;
        // The current key goes first, then older ones without repeating it: with A current and B,
        // C, D, E old, the file gets A, B, C, D.
        std::vector<std::string> keys{key};
        for (const std::string& old : p.old_keys)
            if (keys.size() < kOldKeys && old != key) keys.push_back(old);
        const std::string id = id_, player_id = p.info.player_id;
        const uint16_t slot = p.info.slot;
        daemon_.store().post([id, slot, player_id, keys](Store& store) {
            writeKeys(keyFile(store.dataDir(), id, slot), player_id, keys);
        });
    }
    if (p.held.empty()) return;
    if (!key.empty()) {
        // Emptied before the frames are fed in, so none is delivered twice and they no longer hold
        // back ackCeiling.
        std::vector<Player::Held> held = std::move(p.held);
        p.held.clear();
        daemon_.log().info("session", logText(id_) + " slot " + std::to_string(p.info.slot) + ": " +
                                          std::to_string(held.size()) +
                                          " frames the module sent before gvserver restarted go to the new session");
        // Scrambled under the new key, the frames reach the session in the form it expects from
        // the module, in their original order.
        for (const Player::Held& h : held) p.session->moduleData(gvproto::scrambledFrame(key, h.payload), daemon_.now());
    } else if (daemon_.now() - p.held_since > kHoldLimit) {
        // Reached from tick as well, so the limit takes effect even when the module sends nothing
        // more.
        daemon_.log().warning("session", logText(id_) + " slot " + std::to_string(p.info.slot) + ": " +
                                             std::to_string(p.held.size()) +
                                             " frames of the session before the restart dropped: the new one never came up");
        p.held.clear();
    }
}

// The highest sequence number that may be acknowledged while frames are held: one below the lowest
// held. With 17 and 18 held it is 16; with none held it is UINT64_MAX, no limit. Frames numbered 0
// set no limit.
uint64_t GameServer::ackCeiling() const
{
    uint64_t ceiling = UINT64_MAX;
    for (const auto& [slot, p] : players_)
        for (const Player::Held& h : p->held)
            if (h.seq) ceiling = std::min(ceiling, h.seq - 1);
    return ceiling;
}

void GameServer::identityLearned(Player& p, const std::string& identity)
{
    p.info.identity = identity;
    const int64_t sid = p.session_id;
    const uint16_t slot = p.info.slot;
    const uint64_t generation = p.generation;
    daemon_.store().call<std::optional<BanRecord>>(
        [sid, identity](Store& store) {
            const int64_t now = Daemon::wallMs();
            // Stored before the ban lookup, in the same job, so the session's record has the
            // identity even when the player is then kicked.
            store.setSessionIdentity(sid, identity, now);
            return store.activeBanFor(identity, "", now);
        },
        [this, slot, generation](std::optional<BanRecord> ban) {
            Player* q = player(slot);
            if (!ban || !q || q->generation != generation || q->refused) return;
            daemon_.log().info("action", "kick " + logText(id_) + " slot " + std::to_string(slot) + " " +
                                             logText(q->info.name) + ": identity banned (ban " + std::to_string(ban->id) +
                                             "): " + logText(ban->reason));
            // Comes before endSession, which sets session_id to 0 and would leave the action
            // without its session.
            recordAction(q->session_id, ActionKind::Kick, "ban " + std::to_string(ban->id), ban->reason);
            send(gvlink::Kick{slot, cut(ban->reason, GVL_MAX_TEXT)});
            q->refused = true;
            endSession(*q, "banned");
        });
}

// Closes the session in the store once. session_id 0 marks it as closed, so the leave that follows
// a ban does nothing more here. The Session object itself is not freed.
void GameServer::endSession(Player& p, const std::string& why)
{
    if (p.session_id) {
        const int64_t sid = p.session_id;
        daemon_.store().post([sid](Store& s) { s.closeSession(sid, Daemon::wallMs()); });
        daemon_.log().debug("session", "session " + std::to_string(sid) + " ended: " + why);
        p.session_id = 0;
    }
}

// Ends the slot's player for good: closes the session, clears its votes and takes it out of the
// map. keep_key leaves the key file in place, so that a later join of the same player can still
// read its old frames.
void GameServer::leave(uint16_t slot, const std::string& why, bool keep_key)
{
    auto it = players_.find(slot);
    if (it == players_.end()) return;
    Player& p = *it->second;
    daemon_.log().info("game", "leave " + logText(id_) + " slot " + std::to_string(slot) + " " + logText(p.info.name) +
                                   " (" + why + ")");
    endSession(p, why);
    const std::string id = id_;
    if (!keep_key)
        daemon_.store().post([id, slot](Store& store) {
            // A slot that never got a key has no file; the error code keeps the removal from
            // throwing.
            std::error_code ignored;
            std::filesystem::remove(keyFile(store.dataDir(), id, slot), ignored);
        });
    // Votes against this slot and votes cast from it both go, or the next player in the slot would
    // inherit them. The text must match the voter key that kickVote builds.
    votes_.erase(slot);
    for (auto& [target, voters] : votes_) voters.erase("slot " + std::to_string(slot));
    // A session may be inside a call of its host right now: freed on the next tick.
    retired_.push_back(std::move(it->second));
    players_.erase(it);
}

void GameServer::endAll(const std::string& why, bool keep_keys)
{
    replaying_ = false;
    // leave erases from players_, so the slots are copied before the first one goes.
    std::vector<uint16_t> slots;
    for (auto& [slot, p] : players_) slots.push_back(slot);
    for (uint16_t slot : slots) leave(slot, why, keep_keys);
}

void GameServer::tick(Clock::time_point now)
{
    // No session call is on the stack here, so players retired by a leave since the last tick can
    // be freed.
    retired_.clear();
    for (auto& [slot, p] : players_)
        if (p->session && !p->refused) {
            p->session->tick(now);
            afterSessionStep(*p);
        }
}

void GameServer::setPolicy(PolicyPtr policy)
{
    policy_ = std::move(policy);
    for (auto& [slot, p] : players_)
        if (p->session) p->session->setPolicy(policy_);
}

// Kicks on behalf of the server, such as a passed vote. Unlike PlayerHost::kick, it records the
// action itself, since no session does so; why goes to the log and the store, reason to the
// player.
void GameServer::kick(uint16_t slot, const std::string& reason, const std::string& why)
{
    Player* p = player(slot);
    if (!p) return;
    daemon_.kicks().add(p->session ? p->session->player().identity : p->info.identity, addressWithoutPort(p->info.address),
                        Daemon::wallMs());
    daemon_.log().info("action", "kick " + logText(id_) + " slot " + std::to_string(slot) + " " + logText(p->info.name) +
                                     " (" + why + "): " + logText(reason));
    recordAction(p->session_id, ActionKind::Kick, why, reason);
    send(gvlink::Kick{slot, cut(reason, GVL_MAX_TEXT)});
}

void GameServer::say(uint16_t slot, const std::string& line)
{
    send(gvlink::Say{slot, cut(line, GVL_MAX_TEXT)});
}

// Counts one vote and returns the line that tells the voter the outcome. The checks come first, so
// a vote that is refused leaves no entry in votes_.
std::string GameServer::kickVote(uint16_t voter, uint16_t target)
{
    if (!policy_ || policy_->kick_vote_threshold <= 0) return "kick votes are off on this server";
    Player* t = player(target);
    if (!t) return "no player in slot " + std::to_string(target);
    if (target == voter) return "you cannot vote against yourself";
    const auto now = daemon_.now();
    auto& voters = votes_[target];
    // Votes expire one by one: each is dropped once older than vote_window, and one exactly that
    // old still counts.
    for (auto it = voters.begin(); it != voters.end();)
        it = now - it->second > policy_->vote_window ? voters.erase(it) : std::next(it);
    // One vote per voter: by the slot, which a player holds for the whole join.
    voters["slot " + std::to_string(voter)] = now;
    // Voting again only renews the time of the voter's entry. With a threshold of 3, two voters
    // voting twice each still make 2. Count and name are copied because erasing the target below
    // frees voters.
    const int count = static_cast<int>(voters.size());
    const std::string name = t->info.name;
    if (count >= policy_->kick_vote_threshold) {
        // Cleared with the kick, so votes that come in before the player has left start again from
        // one.
        votes_.erase(target);
        kick(target, "kicked by vote", "kick vote (" + std::to_string(count) + " votes)");
        return "the vote against " + name + " passed: kicked";
    }
    return "your vote against " + name + " counts (" + std::to_string(count) + " of " +
           std::to_string(policy_->kick_vote_threshold) + ")";
}

void GameServer::rcon(const std::string& line, std::function<void(bool, const std::string&)> done)
{
    // Without a link the callback runs at once, inside this call. Otherwise it is kept under the
    // request number until an RconResult with that number arrives.
    if (!link_) return done(false, "the game server is not linked");
    const uint32_t request = next_request_++;
    rcon_[request] = std::move(done);
    send(gvlink::Rcon{request, cut(line, GVL_MAX_TEXT)});
}

// A session_id of 0 records an action without a session, as for a player whose session is not open
// yet.
void GameServer::recordAction(int64_t session_id, ActionKind kind, const std::string& reason, const std::string& detail)
{
    ActionEvent e;
    e.session = SessionKey{id_, static_cast<uint64_t>(session_id)};
    e.at_ms = Daemon::wallMs();
    e.kind = kind;
    e.reason = reason;
    e.detail = detail;
    daemon_.store().post([e](Store& s) { s.addAction(e); });
}

} // namespace gvserver

// load_generator.cpp -- see load_generator.h

#include "load_generator.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "gvlink/gvlink.h"
#include "gvproto/frames.h"

namespace gvload {

namespace {

// Plays a set of game servers from one loop, each a link handle with its own simulated players.
// The constructor opens every link and hands it the hello and the joins, so run() only has to keep
// things moving. Frames from gvserver come in through the link's callbacks and go to the player's
// SimClient; whatever a client sends goes out through its Server, which passes it to the link.
// Clients don't name themselves when they send, so the Server's `sending` slot must be set before
// any call into a client. summary() adds up the counters that servers and clients keep.
Ms steadyMs()
{
    using namespace std::chrono;
    // The steady clock doesn't jump when the system time is changed; only differences between its
    // values mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A player's tag: nonzero and different per player, as the module's draws are.
uint32_t tagOf(int server, int slot)
{
    // The two factors differ, so swapping the arguments generally gives another number, which the
    // constructor uses to get a seed beside the tag. Both are odd, and the steps below can be
    // undone, so slots of one server don't fall together here.
    uint32_t x = static_cast<uint32_t>(server) * 0x9E3779B1u ^ static_cast<uint32_t>(slot) * 0x85EBCA77u ^ 0x5bd1e995u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x == 0 ? 1 : x;
}

} // namespace

std::string serverIdOf(const LoadOptions& options, int index)
{
    if (!options.numberedIds) return options.serverId;
    // Index 0 gives "loadgen-1"; a single server gets the suffix too.
    return options.serverId + "-" + std::to_string(index + 1);
}

// The link's callbacks hold a plain pointer to this object, so it must not move once the link is
// made; the generator keeps each one behind a unique_ptr for that.
struct LoadGenerator::Server : FrameSink {
    const LoadOptions* options = nullptr;
    int index = 0;
    std::string id;
    GvlClient* link = nullptr;
    std::vector<SimClient> clients;
    // Parallel to clients. A slot once set is never cleared: it gets no more frames, ticks or
    // violations.
    std::vector<bool> kicked;
    // The last state the link told; a drop is counted only when this was true.
    bool up = false;
    // Stamped by run() before each poll, because frames arriving in callbacks carry no time; still
    // 0 while the constructor joins the players.
    Ms now = 0;
    uint16_t sending = 0;              // the slot whose frames go out through toServer
    uint64_t linkErrors = 0, queueFull = 0, kicks = 0, framesToServer = 0, framesFromServer = 0;

    ~Server() override
    {
        // The link is null when gvl_create failed and the constructor threw.
        if (link) gvl_destroy(link);
    }
    void log(const std::string& line) const
    {
        if (options->log) options->log(id + ": " + line);
    }
    void toServer(const Bytes& frame) override
    {
        // Counted before the link answers, so refused frames are included.
        ++framesToServer;
        const int rc = gvl_module_data(link, sending, frame.data(), frame.size());
        if (rc != GVL_OK) ++linkErrors;
        if (rc == GVL_ERR_FULL) ++queueFull;
    }
    void reported(const std::string& name, const std::string& value, Ms at) override
    {
        if (options->onReport) options->onReport(ReportSent{index, sending, name, value, at});
    }
    void joinAll()
    {
        // A refused call here is counted and the joining goes on.
        if (gvl_server_hello(link, ("loadgen " + id).c_str(), "loadgen", "q3dm17") != GVL_OK) ++linkErrors;
        for (size_t slot = 0; slot < clients.size(); ++slot) {
            const std::string name = "player" + std::to_string(slot);
            // The last octet runs from 1 to 250: slot 249 ends in 0 and 250, slot 250 in 1 and 1.
            const std::string address = "10.77." + std::to_string(slot / 250) + "." + std::to_string(slot % 250 + 1) + ":27960";
            if (gvl_player_join(link, static_cast<uint16_t>(slot), name.c_str(), address.c_str(),
                                ("lg" + std::to_string(slot)).c_str()) != GVL_OK)
                ++linkErrors;
            // changeServer sends the player's identity at once, so the slot must be set first, and
            // the join must already be with the link.
            sending = static_cast<uint16_t>(slot);
            clients[slot].changeServer(now, *this);
        }
    }
};

namespace {

// The lambdas capture nothing, so they convert to C function pointers; the server reaches them
// through `user`.
GvlCallbacks callbacksFor(LoadGenerator::Server* s)
{
    GvlCallbacks cb{};
    cb.user = s;
    cb.to_player = [](void* u, uint16_t slot, const uint8_t* data, size_t length) {
        auto* s = static_cast<LoadGenerator::Server*>(u);
        // Counts every frame delivered, even one dropped below for a kicked or unknown slot.
        ++s->framesFromServer;
        if (slot >= s->clients.size() || s->kicked[slot]) return;
        // receive may answer within the call, and the answer leaves under this slot.
        s->sending = slot;
        s->clients[slot].receive(data, length, s->now, *s);
    };
    cb.kick = [](void* u, uint16_t slot, const char* reason) {
        auto* s = static_cast<LoadGenerator::Server*>(u);
        if (slot >= s->clients.size() || s->kicked[slot]) return;
        // Set before the leave is sent, so a second kick for the same slot is ignored and counts
        // once.
        s->kicked[slot] = true;
        ++s->kicks;
        s->log("player " + std::to_string(slot) + " kicked: " + reason);
        if (gvl_player_leave(s->link, slot) != GVL_OK) ++s->linkErrors;
    };
    cb.ban = [](void* u, const char* address, uint32_t minutes, const char* reason) {
        // A ban is only logged; it takes no player out of play.
        static_cast<LoadGenerator::Server*>(u)->log(std::string("ban ") + address + " for " +
                                                     std::to_string(minutes) + " min: " + reason);
    };
    cb.say = [](void*, uint16_t, const char*) {};
    cb.rcon = [](void* u, uint32_t request, const char*) {
        auto* s = static_cast<LoadGenerator::Server*>(u);
        if (gvl_rcon_result(s->link, request, 0, "no console on a load generator") != GVL_OK) ++s->linkErrors;
    };
    cb.link_state = [](void* u, int connected) {
        auto* s = static_cast<LoadGenerator::Server*>(u);
        // Repeated "not connected" reports, or one before the first connection, add nothing.
        if (!connected && s->up) {
            ++s->linkErrors;
            s->log("link dropped");
        }
        s->up = connected != 0;
    };
    cb.log = [](void* u, int level, const char* line) {
        auto* s = static_cast<LoadGenerator::Server*>(u);
        if (level >= GVL_LOG_ERROR) ++s->linkErrors;
        if (level >= GVL_LOG_WARN) s->log(line);
    };
    return cb;
}

} // namespace

LoadGenerator::LoadGenerator(LoadOptions options) : options_(std::move(options))
{
    // Checked before any link is made.
    if (options_.servers < 1 || options_.clientsPerServer < 1 ||
        options_.clientsPerServer > static_cast<int>(GVL_MAX_SLOTS))
        throw std::invalid_argument("at least one game server, and 1 to " + std::to_string(GVL_MAX_SLOTS) +
                                    " players each");
    // Written as a negated range so that NaN is refused as well.
    if (!(options_.pieceMs >= 0.001 && options_.pieceMs <= 60000))
        throw std::invalid_argument("the pace of upload pieces is 0.001 to 60000 ms");
    world_ = SimWorld::standard(options_.pictureWidth, options_.pictureHeight);
    // Milliseconds become whole microseconds: 500 gives 500000, and the lowest pace, 0.001, gives
    // 1.
    world_.pieceSpacingUs = std::max<int64_t>(1, std::llround(options_.pieceMs * 1000));
    for (int i = 0; i < options_.servers; ++i) {
        auto s = std::make_unique<Server>();
        s->options = &options_;
        s->index = i;
        s->id = serverIdOf(options_, i);
        s->clients.reserve(static_cast<size_t>(options_.clientsPerServer));
        // With unnumbered ids the same slot has the same identity on every server, though its tag
        // still differs by server. Clients keep a pointer to world_, which is declared before
        // servers_ and so outlives them.
        for (int slot = 0; slot < options_.clientsPerServer; ++slot)
            s->clients.emplace_back(world_, tagOf(i, slot),
                                    gvproto::playerIdentityOf("loadgen " + s->id + " " + std::to_string(slot)),
                                    tagOf(slot, i));
        s->kicked.assign(s->clients.size(), false);
        GvlConfig c{};
        // These pointers lead into options_ and the server's own id, which both outlive the link.
        c.host = options_.host.c_str();
        c.port = options_.port;
        c.server_id = s->id.c_str();
        c.secret = reinterpret_cast<const uint8_t*>(options_.secret.data());
        c.secret_length = options_.secret.size();
        const GvlCallbacks cb = callbacksFor(s.get());
        s->link = gvl_create(&c, &cb);
        if (!s->link) throw std::runtime_error("game server " + s->id + ": the link could not be made");
        // The game server's state goes first; the library holds it until
        // the link is up and sends it again after every reconnect.
        s->joinAll();
        servers_.push_back(std::move(s));
    }
}

// Defined here because Server is incomplete in the header and unique_ptr needs the whole type to
// delete it.
LoadGenerator::~LoadGenerator() = default;

LoadSummary LoadGenerator::summary() const
{
    LoadSummary m;
    m.servers = static_cast<int>(servers_.size());
    for (const auto& s : servers_) {
        m.linksUp += gvl_connected(s->link) ? 1 : 0;
        m.linkErrors += s->linkErrors;
        m.queueFull += s->queueFull;
        m.kicks += s->kicks;
        m.framesToServer += s->framesToServer;
        m.framesFromServer += s->framesFromServer;
        // Kicked players are still counted, with what they did before the kick.
        for (const SimClient& c : s->clients) {
            ++m.clients;
            m.scrambled += c.scrambled() ? 1 : 0;
            m.reports += c.counters().reports;
            m.answers += c.counters().answers;
            m.screenshots += c.counters().shotsUploaded;
            m.pieces += c.counters().pieces;
        }
    }
    return m;
}

LoadSummary LoadGenerator::run(const ProgressHook& progress)
{
    const Ms start = steadyMs();
    const Ms end = start + static_cast<Ms>(options_.seconds * 1000);
    // A lastTick of 0 means no tick yet: the first pass ticks at once but adds no time to the
    // violations due.
    Ms lastTick = 0, lastProgress = start;
    double violationDue = 0;
    uint32_t pick = 0x1234567u;
    // Clears an earlier stop(), so stop() works only on a run already under way.
    stopping_ = false;
    for (Ms now = start; now < end && !stopping_; now = steadyMs()) {
        for (auto& s : servers_) {
            s->now = now;
            if (gvl_poll(s->link, 0) != GVL_OK) ++s->linkErrors;
        }
        // Clients are offered a tick at most every 10 ms; each then keeps its own background
        // interval.
        if (now - lastTick >= 10) {
            // Violations at the asked rate, each by a random player who holds a rule.
            violationDue += options_.violationsPerSecond * static_cast<double>(now - (lastTick ? lastTick : now)) / 1000;
            lastTick = now;
            // Fractions carry over: at 2 a second a 10 ms pass adds 0.02, so one falls due about
            // every 50 passes, and a one-second stall brings two together.
            for (; violationDue >= 1; violationDue -= 1) {
                // The start value is fixed, so the picks repeat from run to run. The low bits of
                // such a generator cycle quickly, hence the shifts below.
                pick = pick * 1103515245u + 12345u;
                Server& s = *servers_[(pick >> 8) % servers_.size()];
                const size_t slot = (pick >> 4) % s.clients.size();
                // A kicked slot uses up no mark. A player without rules does, so marks may have
                // gaps; in either case the due violation is spent.
                if (!s.kicked[slot] && s.clients[slot].breakRule(++violations_))
                    s.log("player " + std::to_string(slot) + " breaks a rule");
            }
            for (auto& s : servers_)
                for (size_t slot = 0; slot < s->clients.size(); ++slot) {
                    if (s->kicked[slot]) continue;
                    s->sending = static_cast<uint16_t>(slot);
                    s->clients[slot].tick(now, *s);
                }
        }
        // The summary walks every client, so it is built only when a hook wants it.
        if (progress && now - lastProgress >= 1000) {
            lastProgress = now;
            progress(static_cast<double>(now - start) / 1000, summary());
        }
        // One millisecond of rest keeps the loop from spinning.
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // What was queued goes out before the summary.
    for (auto& s : servers_) gvl_poll(s->link, 0);
    return summary();
}

std::string LoadSummary::text() const
{
    return "game servers " + std::to_string(servers) + " (" + std::to_string(linksUp) + " linked), players " +
           std::to_string(clients) + "\n" + "sessions reaching the scrambled channel: " + std::to_string(scrambled) +
           "\n" + "reports sent: " + std::to_string(reports) + " (answers " + std::to_string(answers) + ")\n" +
           "screenshots sent: " + std::to_string(screenshots) + " (" + std::to_string(pieces) + " pieces)\n" +
           "frames: " + std::to_string(framesToServer) + " to gvserver, " + std::to_string(framesFromServer) +
           " from it; kicks " + std::to_string(kicks) + "\n" + "link errors: " + std::to_string(linkErrors) + " (queue full " + std::to_string(queueFull) + ")\n";
}

} // namespace gvload

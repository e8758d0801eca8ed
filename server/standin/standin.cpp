// gvstandin -- a stand-in game server for the tests and the demo
//
// It plays the part of a game server towards both of its sides: towards
// the reference host (gvhost.exe) it is the game's server, a UDP port on
// 127.0.0.1 where every datagram is one sendPacket of the module and every
// datagram back is a packet event for it; towards gvserver it is a game
// server on the link (the C library, gvlink.h). Each new source address is
// a player in the lowest free slot; a player silent for --idle-seconds
// leaves. gvserver's orders are carried out and logged one line each:
//
//     info: kick <slot> <address>: <reason>
//     info: ban <address> for <minutes> min: <reason>     ("for good" for 0)
//     info: say <slot>: <line>                             ("say all: ..." for everyone)
//     info: rcon <request>: <line>
//
// The host has no way to show a line from the server, so a say is only
// logged. A kicked address is refused for --kick-seconds, a banned one for
// the minutes of the ban. rcon runs a small console (help, status, map,
// kick). SIGTERM or SIGINT: the players leave and the program ends with 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gvlink/gvlink.h"

namespace {

// Relays packets between players on a UDP socket and gvserver's link in one loop. The options are
// parsed first, start opens the socket and creates the link with its callbacks, and run then takes
// turns reading datagrams, polling the link and expiring old entries until this flag is set. A
// datagram's source address decides its slot in players_, and the callbacks use the slot to find
// the way back. Kicks and bans leave entries in refusals_, which is asked before a datagram can
// take a slot. These tables have no lock, so the callbacks must run on the loop's thread.
volatile sig_atomic_t g_stop = 0;

// Setting a sig_atomic_t flag is allowed in a signal handler; logging or touching the link is not.
// The loop does the real work of stopping.
void onSignal(int) { g_stop = 1; }

// A steady clock, so setting the system time neither drops players nor ends bans. The values are
// only good for comparing with each other.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Set while the command line is parsed, read by the log calls for single packets and by the link's
// log callback.
bool g_verbose = false;

#if defined(__GNUC__)
// Lets the compiler check the values, from the third argument on, against the format in the
// second.
__attribute__((format(printf, 2, 3)))
#endif
void logLine(const char* level, const char* format, ...)
{
    // A longer line is cut to 2047 characters.
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Outside text stays on its line.
    for (char* p = line; *p; ++p)
        if (static_cast<unsigned char>(*p) < 32) *p = '?';
    printf("%s: %s\n", level, line);
    // Flushed line by line, because output to a pipe or file is otherwise held back and a test
    // waiting for a line would not see it in time.
    fflush(stdout);
}

const char* const kUsage =
    "usage: gvstandin --gvserver HOST[:PORT] --id ID --secret-file FILE [options]\n"
    "\n"
    "A stand-in game server: players are the sources of datagrams on a UDP port\n"
    "of 127.0.0.1 (the reference host relays the module's packets there); it\n"
    "reports them to gvserver over the game-server link and carries out\n"
    "gvserver's orders, one log line each on standard output.\n"
    "\n"
    "  --gvserver HOST[:PORT]  gvserver's link listener (port 24306 if not given;\n"
    "                          [v6]:PORT for an IPv6 address)\n"
    "  --id ID                 the server id gvserver knows this server by\n"
    "  --secret-file FILE      that id's secret (a trailing newline is not part of it)\n"
    "  --name NAME             server name (default \"Stand-in server\")\n"
    "  --game GAME             game (default \"standin\")\n"
    "  --map MAP               map (default \"dm1\")\n"
    "  --udp-port PORT         UDP port for players on 127.0.0.1 (default 8303; 0: any,\n"
    "                          the log says which)\n"
    "  --player-name NAME      every player's name (default player<slot>)\n"
    "  --max-players N         slots (default 16, at most 1024)\n"
    "  --idle-seconds N        a player silent this long leaves (default 30)\n"
    "  --kick-seconds N        a kicked address is refused this long (default 10)\n"
    "  --tls                   TLS to gvserver (needed unless it is on this machine)\n"
    "  --ca-file FILE          certificate authority of gvserver's certificate\n"
    "  --verbose               also the link's debug lines and every relayed packet\n"
    "  --help                  this text\n"
    "\n"
    "Exit: 0 after SIGTERM or SIGINT, 1 when the UDP port or the link cannot be\n"
    "set up, 2 for a bad command line or secret file.\n";

// The settings after parsing. parseOptions returns them only with host, id and secret filled in;
// the other members start with their defaults.
struct Options {
    std::string host;
    uint16_t port = GVL_DEFAULT_PORT;
    std::string id;
    // The content of the secret file, not its path.
    std::string secret;
    std::string name = "Stand-in server";
    std::string game = "standin";
    std::string map = "dm1";
    uint16_t udp_port = 8303;
    // Empty means that each player is named after the slot, such as player3.
    std::string player_name;
    int max_players = 16;
    int idle_seconds = 30;
    int kick_seconds = 10;
    bool tls = false;
    // Empty means that no file is handed to the link.
    std::string ca_file;
};

bool parseNumber(const std::string& text, long low, long high, long* out)
{
    // Nine characters are at most 999999999, so strtol cannot overflow even where long has 32
    // bits.
    if (text.empty() || text.size() > 9) return false;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Anything behind the number refuses the text: "80x" stops at the x.
    if (*end || v < low || v > high) return false;
    *out = v;
    return true;
}

// HOST, HOST:PORT or [V6]:PORT.
bool parseEndpoint(const std::string& text, std::string* host, uint16_t* port)
{
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:9000" gives host "::1" and port text "9000"; "[::1]" alone leaves the port text
        // empty.
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        // Only a single colon separates a port. With more of them the text is a bare IPv6 address,
        // so "::1" is taken whole as the host.
        if (colon != std::string::npos && text.find(':') == colon) {
            *host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            *host = text;
        }
    }
    if (host->empty()) return false;
    // Without a port text, as in "host" or "host:", the port keeps the value the caller put there,
    // here the default from Options.
    if (!portText.empty()) {
        long v;
        if (!parseNumber(portText, 1, 65535, &v)) return false;
        *port = static_cast<uint16_t>(v);
    }
    return true;
}

bool readSecret(const std::string& path, std::string* secret)
{
    // Read in binary and as a whole, so the secret may hold any bytes. Only line ends at the very
    // end are removed: "abc\r\n" gives "abc".
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *secret = all.str();
    while (!secret->empty() && (secret->back() == '\n' || secret->back() == '\r')) secret->pop_back();
    return true;
}

// The command line; nullopt after a message (exit 2) or --help (exit 0).
std::optional<Options> parseOptions(int argc, char** argv, int* exitCode)
{
    Options o;
    std::string endpoint, secretFile;
    *exitCode = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read the value as an option. An argument that starts with dashes is taken as well.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "gvstandin: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long low, long high, long* out) {
            std::string text;
            if (!value(&text)) return false;
            if (parseNumber(text, low, high, out)) return true;
            fprintf(stderr, "gvstandin: %s takes a number from %ld to %ld, not \"%s\"\n", a.c_str(), low, high, text.c_str());
            return false;
        };
        // The numeric options store n in a comma expression that ends in true. Without that, a
        // valid 0, as in --udp-port 0, would count as a failure.
        long n = 0;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            *exitCode = 0;
            return std::nullopt;
        } else if (a == "--gvserver") ok = value(&endpoint);
        else if (a == "--id") ok = value(&o.id);
        else if (a == "--secret-file") ok = value(&secretFile);
        else if (a == "--name") ok = value(&o.name);
        else if (a == "--game") ok = value(&o.game);
        else if (a == "--map") ok = value(&o.map);
        else if (a == "--player-name") ok = value(&o.player_name);
        else if (a == "--ca-file") ok = value(&o.ca_file);
        else if (a == "--tls") o.tls = true;
        else if (a == "--verbose") g_verbose = true;
        else if (a == "--udp-port") ok = number(0, 65535, &n) && (o.udp_port = static_cast<uint16_t>(n), true);
        else if (a == "--max-players") ok = number(1, GVL_MAX_SLOTS, &n) && (o.max_players = static_cast<int>(n), true);
        else if (a == "--idle-seconds") ok = number(1, 86400, &n) && (o.idle_seconds = static_cast<int>(n), true);
        else if (a == "--kick-seconds") ok = number(0, 86400, &n) && (o.kick_seconds = static_cast<int>(n), true);
        else {
            fprintf(stderr, "gvstandin: unknown option \"%s\" (see --help)\n", a.c_str());
            return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    if (endpoint.empty() || o.id.empty() || secretFile.empty()) {
        fprintf(stderr, "gvstandin: --gvserver, --id and --secret-file are needed (see --help)\n");
        return std::nullopt;
    }
    if (!parseEndpoint(endpoint, &o.host, &o.port)) {
        fprintf(stderr, "gvstandin: --gvserver \"%s\" is not HOST, HOST:PORT or [V6]:PORT\n", endpoint.c_str());
        return std::nullopt;
    }
    // A file with nothing but line ends comes back empty and is refused like one that cannot be
    // read.
    if (!readSecret(secretFile, &o.secret) || o.secret.empty()) {
        fprintf(stderr, "gvstandin: cannot read a secret from %s\n", secretFile.c_str());
        return std::nullopt;
    }
    return o;
}

std::string addressText(const sockaddr_in& a)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string ipOf(const std::string& address)
{
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

// One slot. While present is false the slot is free and the other members are leftovers of the
// last player, so check present before using them.
struct Player {
    bool present = false;
    sockaddr_in address{};
    std::string address_text;
    std::string name;
    // When the last accepted datagram came, by nowMs; the idle limit counts from here.
    int64_t last_seen_ms = 0;
};

// Owns the socket and the link and frees both when destroyed, so a start that failed halfway needs
// no clean-up by the caller. Call start once, and run only if it returned true. The link holds the
// object's address for its callbacks, so the object must not move after start.
class StandIn {
public:
    // Members are initialised in the order of their declaration: o_ comes before players_, so
    // max_players is read from o_ after the move.
    explicit StandIn(Options o) : o_(std::move(o)), players_(static_cast<size_t>(o_.max_players)) {}
    ~StandIn()
    {
        // The link goes before the socket, because its to_player callback sends through udp_.
        gvl_destroy(link_);
        if (udp_ >= 0) close(udp_);
    }

    bool start();
    void run();

private:
    static StandIn* self(void* user) { return static_cast<StandIn*>(user); }
    void receive();
    void onDatagram(const sockaddr_in& from, const uint8_t* data, size_t length);
    int playerAt(const std::string& address) const;
    void dropPlayer(int slot, const char* why);
    bool refused(const std::string& address);
    void expire();
    std::string console(const std::string& line, bool* ok);
    void kick(int slot, const std::string& reason);

    Options o_;
    // The index is the slot number. The vector never changes size after construction, so
    // references to its elements stay valid.
    std::vector<Player> players_;
    int udp_ = -1;
    GvlClient* link_ = nullptr;
    // Address (ip:port, or ip alone for a ban) -> until when (ms; -1: for good).
    std::map<std::string, int64_t> refusals_;
    // Address with port -> when its last refusal was logged.
    std::map<std::string, int64_t> refusalLogged_;
};

bool StandIn::start()
{
    // Non-blocking, so that receive can read until nothing is left without holding up the link.
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(o_.udp_port);
    socklen_t length = sizeof local;
    if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        logLine("error", "cannot use UDP port %u on 127.0.0.1: %s", static_cast<unsigned>(o_.udp_port), strerror(errno));
        return false;
    }
    // getsockname has replaced the requested port with the real one; with --udp-port 0 this line
    // is how a test learns it.
    logLine("info", "listening for players on 127.0.0.1:%u", static_cast<unsigned>(ntohs(local.sin_port)));

    // The pointers lead into strings of o_, which outlives the link and does not change these
    // members later.
    GvlConfig config{};
    config.host = o_.host.c_str();
    config.port = o_.port;
    config.server_id = o_.id.c_str();
    config.secret = reinterpret_cast<const uint8_t*>(o_.secret.data());
    config.secret_length = o_.secret.size();
    config.tls = o_.tls ? 1 : 0;
    config.tls_ca_file = o_.ca_file.empty() ? nullptr : o_.ca_file.c_str();
    GvlCallbacks cb{};
    // The callbacks are plain function pointers and capture nothing; they get back to the object
    // through this pointer.
    cb.user = this;
    cb.to_player = [](void* u, uint16_t slot, const uint8_t* data, size_t length) {
        StandIn* s = self(u);
        // A packet can still come for a slot whose player has left. It is dropped, since the
        // address kept there is out of date.
        if (slot >= s->players_.size() || !s->players_[slot].present) return;
        const Player& p = s->players_[slot];
        if (g_verbose) logLine("debug", "packet to %u: %zu bytes", static_cast<unsigned>(slot), length);
        if (sendto(s->udp_, data, length, 0, reinterpret_cast<const sockaddr*>(&p.address), sizeof p.address) < 0)
            logLine("warn", "sending %zu bytes to %s failed: %s", length, p.address_text.c_str(), strerror(errno));
    };
    cb.kick = [](void* u, uint16_t slot, const char* reason) {
        StandIn* s = self(u);
        if (slot >= s->players_.size() || !s->players_[slot].present) {
            logLine("info", "kick %u (no player): %s", static_cast<unsigned>(slot), reason);
            return;
        }
        s->kick(slot, reason);
    };
    cb.ban = [](void* u, const char* address, uint32_t minutes, const char* reason) {
        StandIn* s = self(u);
        if (minutes) logLine("info", "ban %s for %u min: %s", address, static_cast<unsigned>(minutes), reason);
        else logLine("info", "ban %s for good: %s", address, reason);
        // Stored without the port, so the ban covers every port of that address, and the loop
        // below drops all its players at once.
        std::string ip = ipOf(address);
        // The 64-bit factor matters: in 32 bits the product would wrap from 71583 minutes on.
        s->refusals_[ip] = minutes ? nowMs() + int64_t{60000} * minutes : -1;
        for (size_t slot = 0; slot < s->players_.size(); ++slot)
            if (s->players_[slot].present && ipOf(s->players_[slot].address_text) == ip)
                s->dropPlayer(static_cast<int>(slot), "banned");
    };
    cb.unban = [](void* u, const char* address) {
        // Removes only the entry of a ban. A kick is stored with its port and runs out by itself.
        const bool had = self(u)->refusals_.erase(ipOf(address)) > 0;
        logLine("info", "unban %s%s", address, had ? "" : " (not banned here)");
    };
    cb.say = [](void*, uint16_t slot, const char* line) {
        if (slot == GVL_ALL_SLOTS) logLine("info", "say all: %s", line);
        else logLine("info", "say %u: %s", static_cast<unsigned>(slot), line);
    };
    cb.rcon = [](void* u, uint32_t request, const char* line) {
        StandIn* s = self(u);
        logLine("info", "rcon %u: %s", static_cast<unsigned>(request), line);
        bool ok = false;
        std::string answer = s->console(line, &ok);
        // Failed commands are answered too, with 0 and the reason as text.
        if (gvl_rcon_result(s->link_, request, ok ? 1 : 0, answer.c_str()) != GVL_OK)
            logLine("warn", "the answer to rcon %u was not queued", static_cast<unsigned>(request));
    };
    cb.link_state = [](void*, int connected) {
        logLine("info", "link to gvserver %s", connected ? "up" : "down");
    };
    cb.log = [](void*, int level, const char* line) {
        static const char* const names[] = {"debug", "info", "warn", "error"};
        if (level == GVL_LOG_DEBUG && !g_verbose) return;
        // Levels outside the table are moved to its nearest end: -1 is logged as debug, 7 as
        // error.
        logLine(names[level < 0 ? 0 : level > 3 ? 3 : level], "link: %s", line);
    };
    link_ = gvl_create(&config, &cb);
    if (!link_) return false;
    if (gvl_server_hello(link_, o_.name.c_str(), o_.game.c_str(), o_.map.c_str()) != GVL_OK) {
        logLine("error", "the server name, game or map is over its cap of %u bytes", GVL_MAX_NAME);
        return false;
    }
    return true;
}

// Gives the slot, or -1. Free slots are passed over even if their leftover address matches.
int StandIn::playerAt(const std::string& address) const
{
    for (size_t i = 0; i < players_.size(); ++i)
        if (players_[i].present && players_[i].address_text == address) return static_cast<int>(i);
    return -1;
}

// The common way out for silence, kicks, bans and the end of the program; the slot must be
// occupied. It sets no refusal, so a player who was only silent joins again with the next
// datagram.
void StandIn::dropPlayer(int slot, const char* why)
{
    Player& p = players_[static_cast<size_t>(slot)];
    logLine("info", "leave %d %s: %s", slot, p.address_text.c_str(), why);
    p.present = false;
    gvl_player_leave(link_, static_cast<uint16_t>(slot));
}

void StandIn::kick(int slot, const std::string& reason)
{
    const std::string address = players_[static_cast<size_t>(slot)].address_text;
    logLine("info", "kick %d %s: %s", slot, address.c_str(), reason.c_str());
    dropPlayer(slot, "kicked");
    // Stored with the port, so the same host can join at once from another port. With
    // --kick-seconds 0 there is no entry and the player may return immediately.
    if (o_.kick_seconds > 0) refusals_[address] = nowMs() + int64_t{1000} * o_.kick_seconds;
}

bool StandIn::refused(const std::string& address)
{
    int64_t now = nowMs();
    // The full address is tried before the bare ip, so while both a kick and a ban hold, the log
    // says kicked.
    for (const std::string& key : {address, ipOf(address)}) {
        auto it = refusals_.find(key);
        // -1 never runs out. An entry whose time is over counts as absent here, even before expire
        // has erased it.
        if (it == refusals_.end() || (it->second >= 0 && it->second <= now)) continue;
        // One line a second per address, not one per packet.
        int64_t& logged = refusalLogged_[address];
        if (now - logged >= 1000) {
            logLine("info", "refused a packet from %s (%s)", address.c_str(), key == address ? "kicked" : "banned");
            logged = now;
        }
        return true;
    }
    return false;
}

void StandIn::onDatagram(const sockaddr_in& from, const uint8_t* data, size_t length)
{
    const std::string address = addressText(from);
    // Comes before the slot search, so a refused packet neither takes a slot nor reaches the link.
    if (refused(address)) return;
    int slot = playerAt(address);
    if (slot < 0) {
        // The condition on slot ends the search at the first free one.
        for (size_t i = 0; i < players_.size() && slot < 0; ++i)
            if (!players_[i].present) slot = static_cast<int>(i);
        if (slot < 0) {
            logLine("warn", "no free slot for %s; packet dropped", address.c_str());
            return;
        }
        Player& p = players_[static_cast<size_t>(slot)];
        p.address = from;
        p.address_text = address;
        p.name = o_.player_name.empty() ? "player" + std::to_string(slot) : o_.player_name;
        int r = gvl_player_join(link_, static_cast<uint16_t>(slot), p.name.c_str(), address.c_str(),
                                ("standin:" + address).c_str());
        if (r != GVL_OK) {
            logLine("warn", "the join of %s was refused by the link (%d)", address.c_str(), r);
            return;
        }
        // Set only once the link has taken the join. After a refused join the slot is still free,
        // and the next datagram tries again.
        p.present = true;
        logLine("info", "join %d %s as %s", slot, address.c_str(), p.name.c_str());
    }
    Player& p = players_[static_cast<size_t>(slot)];
    // Counts before the packet is handed on, so a player whose packets the link drops is still not
    // idle.
    p.last_seen_ms = nowMs();
    if (g_verbose) logLine("debug", "packet from %d: %zu bytes", slot, length);
    // The datagram that caused a join is passed on as well, after the join.
    int r = gvl_module_data(link_, static_cast<uint16_t>(slot), data, length);
    if (r == GVL_ERR_ARGUMENT) logLine("warn", "packet of %zu bytes from %d is over the link's cap; dropped", length, slot);
    else if (r == GVL_ERR_FULL) logLine("warn", "packet from %d dropped: the link's queue is full", slot);
}

void StandIn::receive()
{
    // Large enough for any UDP datagram, so none is cut; static keeps it off the stack. One buffer
    // will do because each datagram is handled before the next is read.
    static uint8_t datagram[65536];
    // At most 256 datagrams a turn, so that a steady stream cannot keep the loop from polling the
    // link and expiring players.
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(udp_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            // These errors mean that there is nothing to read now or that a signal came in
            // between; only others are worth a line.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
                logLine("warn", "UDP receive failed: %s", strerror(errno));
            return;
        }
        if (from.sin_family == AF_INET) onDatagram(from, datagram, static_cast<size_t>(n));
    }
}

void StandIn::expire()
{
    int64_t now = nowMs();
    for (size_t slot = 0; slot < players_.size(); ++slot)
        if (players_[slot].present && now - players_[slot].last_seen_ms > int64_t{1000} * o_.idle_seconds)
            dropPlayer(static_cast<int>(slot), "silent");
    // erase hands back the next entry, so the iterator advances by itself only where nothing was
    // erased.
    for (auto it = refusals_.begin(); it != refusals_.end();) {
        if (it->second >= 0 && it->second <= now) it = refusals_.erase(it);
        else ++it;
    }
    for (auto it = refusalLogged_.begin(); it != refusalLogged_.end();) {
        // Ten seconds is well over the one-second log interval, so forgetting an address here
        // cannot bring its next line early.
        if (now - it->second > 10000) it = refusalLogged_.erase(it);
        else ++it;
    }
}

// Runs one rcon line and returns the answer, with ok telling success from failure on every path.
// Words are split at white space, and words a command does not read are ignored.
std::string StandIn::console(const std::string& line, bool* ok)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    *ok = true;
    if (command == "help") return "commands: help, status, map NAME, kick SLOT [REASON]";
    if (command == "status") {
        std::string out = "map " + o_.map;
        for (size_t slot = 0; slot < players_.size(); ++slot)
            if (players_[slot].present)
                out += "\n" + std::to_string(slot) + " " + players_[slot].name + " " + players_[slot].address_text;
        // Cut to the link's cap, possibly in the middle of a player's line.
        return out.size() > GVL_MAX_RCON_ANSWER ? out.substr(0, GVL_MAX_RCON_ANSWER) : out;
    }
    if (command == "map") {
        std::string map;
        words >> map;
        // Checked here because the result of gvl_map_change is not looked at.
        if (map.empty() || map.size() > GVL_MAX_NAME) {
            *ok = false;
            return "usage: map NAME";
        }
        o_.map = map;
        gvl_map_change(link_, map.c_str());
        logLine("info", "map %s", map.c_str());
        return "map changed to " + map;
    }
    if (command == "kick") {
        long slot;
        std::string slotText, reason;
        words >> slotText;
        // Reading goes on right after the slot, so "kick 3 too loud" leaves " too loud"; the next
        // line takes off the one blank.
        std::getline(words, reason);
        if (!reason.empty() && reason[0] == ' ') reason.erase(0, 1);
        // The limits given to parseNumber make slot a valid index before players_ is touched, so
        // the order of the two tests matters.
        if (!parseNumber(slotText, 0, static_cast<long>(players_.size()) - 1, &slot) || !players_[static_cast<size_t>(slot)].present) {
            *ok = false;
            return "no player in slot " + slotText;
        }
        kick(static_cast<int>(slot), reason.empty() ? "kicked by the console" : reason);
        return "kicked " + slotText;
    }
    *ok = false;
    return "unknown command \"" + command + "\" (try help)";
}

void StandIn::run()
{
    int64_t lastExpire = nowMs();
    while (!g_stop) {
        pollfd pfd = {udp_, POLLIN, 0};
        // Waits at most 10 ms, so the link is polled about a hundred times a second even when no
        // player sends. If poll fails, revents keeps its 0 and nothing is read.
        poll(&pfd, 1, 10);
        if (pfd.revents & POLLIN) receive();
        gvl_poll(link_, 0);
        // Expiry goes through every player and refusal, so it runs about five times a second
        // instead of on every turn.
        if (nowMs() - lastExpire >= 200) {
            expire();
            lastExpire = nowMs();
        }
    }
    // The players are dropped first, then the link is polled to send their leaves. That last loop
    // ends after 300 ms, or at once when the link is down.
    logLine("info", "stopping");
    for (size_t slot = 0; slot < players_.size(); ++slot)
        if (players_[slot].present) dropPlayer(static_cast<int>(slot), "server stopping");
    // A moment for the leaves to reach gvserver.
    for (int64_t until = nowMs() + 300; gvl_connected(link_) && nowMs() < until;) gvl_poll(link_, 20);
}

} // namespace

int main(int argc, char** argv)
{
    int exitCode = 0;
    std::optional<Options> options = parseOptions(argc, argv, &exitCode);
    if (!options) return exitCode;
    // The handlers are in place before start, so a signal during set-up is remembered in g_stop
    // and run goes straight to its clean end.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Otherwise a write to a connection that the other side has closed could end the program
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    StandIn standin(std::move(*options));
    if (!standin.start()) return 1;
    standin.run();
    return 0;
}

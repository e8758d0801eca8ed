// server_load.cpp -- gvserver under load on this machine: sessions held,
// memory per idle session, report-to-store latency and screenshots stored
// per second, each beside the floor the disk sets (make bench-server)
//
//   gvserver_bench --gvserver build/bench/server/gvserver/gvserver --work build/bench/server-load
//
// Each phase starts a gvserver of its own (a configuration, a policy and a
// data folder written under --work, the link on a free loopback port) and
// plays game servers and players against it with gvload's generator in
// this process:
//   idle   players join and reach the scrambled channel, rules dealt and the
//          question answered, then nothing; gvserver's VmRSS before the
//          players and once all are held gives the memory per session.
//   busy   the same players, violations at a rate and screenshots on the
//          policy's schedule (its interval spread gives the rate), for a
//          window after the rates settled: report to row (p50/p99/max),
//          screenshots stored per second, gvserver's CPU by thread.
// Report to row: every violation's value carries a mark, the generator
// notes when each report goes out, and a reader of the store (its own
// read-only connection, polled every 2 ms) notes when its row appears
// (gvload's store_watch.h). The floor beside them, measured between the
// phases on the same disk: one bare SQLite insert and commit in WAL with
// synchronous=FULL, as the store's report; and a screenshot's file written,
// synced, renamed, the folder synced and its row committed.
//
// Nothing here is a test: the figures move with the machine's load, which
// is printed with them.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_generator.h"
#include "sim_client.h"
#include "store.h"
#include "store_watch.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: gvserver_bench --gvserver PATH --work DIR [options]\n"
    "  --players N        players of the idle and busy phases (default 10000)\n"
    "  --per-server M     players on each game server (default 1000, at most 1024)\n"
    "  --shots R          screenshots a second in the busy phase (default 20)\n"
    "  --violations R     rule violations a second in the busy phase (default 20)\n"
    "  --window S         seconds the busy phase is measured (default 40)\n"
    "  --picture WxH      the screenshot's size (default 640x480, textured)\n"
    "  --upload-seconds S how long one upload takes (default 5; the module's pace is 500 ms a piece)\n"
    "  --beyond           then a step beyond: twice the players idle, twice the rates busy\n";

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The store's rows keep gvserver's wall-clock time: reports are timed on it.
double wallMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void sleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    fs::permissions(file, mode);
}

std::string fixed(double v, int digits = 1)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// --- the daemon's process ----------------------------------------------------------------

long kibOf(pid_t pid, const char* field)
{
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// utime + stime of /proc/<pid>[/task/<tid>]/stat, in clock ticks; the
// thread's name beside it.
struct Ticks {
    std::string name;
    long long ticks = 0;
};
Ticks ticksOf(const fs::path& stat)
{
    const std::string s = readText(stat);
    Ticks t;
    const size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return t;
    t.name = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    t.ticks = utime + stime;
    return t;
}

std::map<long, Ticks> threadTicks(pid_t pid)
{
    std::map<long, Ticks> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out[std::atol(e.path().filename().c_str())] = ticksOf(e.path() / "stat");
    return out;
}

int openFds(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    ::close(fd);
    return ntohs(a.sin_port);
}

bool answers(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// gvserver in the background, its log in a file; stopped with SIGTERM (and
// killed if it does not end) when the object goes.
class Daemon {
public:
    Daemon(const fs::path& exe, const fs::path& config, const fs::path& data, const fs::path& log, uint16_t port)
    {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 2);
                ::dup2(fd, 1);
            }
            ::execl(exe.c_str(), exe.c_str(), "--config", config.c_str(), "--data", data.c_str(), nullptr);
            std::_Exit(127);
        }
        for (double start = nowMs(); !answers(port); sleepMs(20)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("gvserver ended at start; its log:\n" + readText(log));
            }
            if (nowMs() - start > 20000) throw std::runtime_error("gvserver does not listen after 20 s");
        }
    }
    ~Daemon()
    {
        try {
            stop();
        } catch (...) {
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status (or -1 when it had to be killed).
    int stop()
    {
        if (pid_ < 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (double start = nowMs(); ::waitpid(pid_, &status, WNOHANG) != pid_; sleepMs(20)) {
            if (nowMs() - start > 60000) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return status_ = -1;
            }
        }
        pid_ = -1;
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// --- the floor ---------------------------------------------------------------------------

struct Spread {
    double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Spread spreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = gvload::nearestRank(v, 0.5);
    s.p99 = gvload::nearestRank(v, 0.99);
    s.max = v.back();
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    return s;
}

void syncPath(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0640);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path.string());
    ::close(fd);
}

struct Floor {
    Spread report;                     // insert + commit, ms
    Spread shot;                       // file + row, ms
};

// What the store cannot beat on this disk: its report is one insert and
// one commit; a screenshot is a file written, synced and renamed, its
// folder synced, then its row.
Floor measureFloor(const fs::path& dir, const gvproto::Bytes& png, int reports, int shots)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    Floor f;
    gvserver::sql::Database db(dir / "floor.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
            "CREATE TABLE reports (id INTEGER PRIMARY KEY, session_id INTEGER, kind TEXT NOT NULL,"
            " subject TEXT NOT NULL, detail TEXT NOT NULL, at_ms INTEGER NOT NULL);"
            "CREATE TABLE screenshots (id INTEGER PRIMARY KEY, session_id INTEGER, file TEXT NOT NULL, size INTEGER);");
    std::vector<double> times;
    for (int i = 0; i < reports; ++i) {
        const double t0 = nowMs();
        gvserver::sql::Transaction tx(db);
        gvserver::sql::Statement insert(db, "INSERT INTO reports(session_id, kind, subject, detail, at_ms) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, int64_t{1}).bindText(2, "rule_violation").bindText(3, "rate in 8000 to 25000")
            .bindText(4, "rate=" + std::to_string(26001 + i)).bind(5, int64_t{i}).run();
        tx.commit();
        times.push_back(nowMs() - t0);
    }
    f.report = spreadOf(times);
    times.clear();
    for (int i = 0; i < shots; ++i) {
        const double t0 = nowMs();
        const fs::path temporary = dir / (".tmp-" + std::to_string(i));
        const fs::path file = dir / ("shot-" + std::to_string(i) + ".png");
        {
            std::ofstream out(temporary, std::ios::binary);
            out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        }
        syncPath(temporary, O_WRONLY);
        fs::rename(temporary, file);
        syncPath(dir, O_RDONLY | O_DIRECTORY);
        gvserver::sql::Transaction tx(db);
        gvserver::sql::Statement insert(db, "INSERT INTO screenshots(session_id, file, size) VALUES (?, ?, ?)");
        insert.bind(1, int64_t{1}).bindText(2, file.filename().string()).bind(3, static_cast<int64_t>(png.size())).run();
        tx.commit();
        times.push_back(nowMs() - t0);
    }
    f.shot = spreadOf(times);
    return f;
}

// --- one phase ---------------------------------------------------------------------------

struct Settings {
    fs::path gvserver, work;
    int players = 10000, perServer = 1000;
    double shots = 20, violations = 20, window = 40;
    int width = 640, height = 480;
    double uploadSeconds = 5;
    bool beyond = false;
};

struct Phase {
    std::string name;
    int players = 0, perServer = 1000;
    bool busy = false;
    double shots = 0, violations = 0, window = 0;
};

struct Result {
    Phase phase;
    int held = 0;                      // players on the scrambled channel
    int64_t openSessions = 0;          // sessions open in the store
    double rampSeconds = -1;           // until every player was held; -1: never
    long rssBefore = 0, rssHeld = 0, rssPeak = 0;   // KiB
    gvload::LatencyBook::Figures latency;
    double reportsPerSecond = 0, shotsPerSecond = 0, shotsSentPerSecond = 0;
    double cpuPercent = 0;
    double generatorCpuPercent = 0;    // gvload's generator: this process's thread that runs it
    std::vector<std::pair<std::string, double>> threads;   // the busiest, % of one core
    int fds = 0;
    uint64_t linkErrors = 0, queueFull = 0, kicks = 0;
    int exitStatus = 0;
    std::vector<std::string> logLines; // gvserver's warnings and errors (the first few)
    int logWarnings = 0;
    int generatorWarnings = 0;         // gvload's side: the link library's warnings, kicks
    std::vector<std::string> generatorLines;
    Floor floor;
};

std::string policyText(const Phase& p, double uploadBytes)
{
    // Two rules and a question on the simulated game's variables (which
    // keep them), as a server's policy holds; every step of the escalation
    // only recorded, so that the players stay for the whole phase.
    std::string t =
        "[policy.bench]\n"
        "required_client = 1016\n"
        "required_agent = 0\n"
        "kick_vote_threshold = 0\n"
        "session_bytes_per_minute = " + std::to_string(std::max<uint64_t>(2u << 20, static_cast<uint64_t>(uploadBytes * 4))) + "\n"
        "session_messages_per_minute = 4000\n"
        "[[policy.bench.rules]]\nname = \"rate\"\nkind = \"in\"\nlow = 8000\nhigh = 25000\n"
        "[[policy.bench.rules]]\nname = \"cg_fov\"\nkind = \"in\"\nlow = 90\nhigh = 90\n"
        "[[policy.bench.questions]]\nletter = \"A\"\nargument = \"rate\"\n"
        "[policy.bench.on_violation]\nrecord_only = true\nscreenshot = false\n"
        "[policy.bench.on_finding]\nrecord_only = true\nscreenshot = false\n"
        "[policy.bench.screenshots]\nsample_rate = 1\n";
    if (p.busy && p.shots > 0) {
        // Every session asks for its first screenshot at a time drawn evenly
        // from the interval after its channel came up, so N players give
        // N / (max - min) a second once all are up (and for max - min
        // seconds; the phase is far shorter).
        const long span = std::max(1L, std::lround(p.players / p.shots));
        t += "min_interval = 10\nmax_interval = " + std::to_string(10 + span) + "\n";
    } else {
        t += "min_interval = \"7d\"\nmax_interval = \"7d\"\n";
    }
    return t;
}

Result runPhase(const Settings& s, const Phase& p, const gvproto::Bytes& png)
{
    Result r;
    r.phase = p;
    const fs::path dir = s.work / p.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path data = dir / "data", config = dir / "gvserver.toml", log = dir / "gvserver.log";
    const std::string secret = "bench-secret-" + std::to_string(::getpid()) + "-0123456789abcdef";
    writeText(dir / "bench.secret", secret + "\n");
    const int servers = (p.players + p.perServer - 1) / p.perServer;
    const uint16_t port = freePort();
    std::string text = "[gvserver]\ndata = \"data\"\nlisten_address = \"127.0.0.1\"\nlisten_port = " +
                       std::to_string(port) + "\nlog_level = \"info\"\n";
    for (int i = 0; i < servers; ++i)
        text += "[[game_server]]\nid = \"bench-" + std::to_string(i + 1) + "\"\npolicy = \"bench\"\nsecret_file = \"bench.secret\"\n";
    text += policyText(p, static_cast<double>(png.size()));
    writeText(config, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    r.floor = measureFloor(dir / "floor", png, 200, 30);

    Daemon daemon(s.gvserver, config, data, log, port);
    sleepMs(500);
    r.rssBefore = kibOf(daemon.pid(), "VmRSS:");

    gvload::LatencyBook book;
    gvload::StoreWatch watch(data);
    std::atomic<bool> watching{true};
    std::atomic<int64_t> shotRows{0};
    std::thread watcher([&] {
        double lastCount = 0;
        while (watching) {
            watch.poll([&](const std::string& detail, int64_t at) { book.stored(detail, static_cast<double>(at), wallMs()); });
            if (nowMs() - lastCount >= 100) {
                lastCount = nowMs();
                shotRows = watch.screenshots();
            }
            sleepMs(2);
        }
    });

    gvload::LoadOptions o;
    o.port = port;
    o.serverId = "bench";
    o.secret = secret;
    o.servers = servers;
    o.clientsPerServer = p.perServer;
    o.violationsPerSecond = p.busy ? p.violations : 0;
    o.seconds = 900;
    o.pictureWidth = s.width;
    o.pictureHeight = s.height;
    const double pieces = std::ceil(static_cast<double>(png.size()) / 1024);
    o.pieceMs = std::max(0.001, s.uploadSeconds * 1000 / pieces);
    o.onReport = [&](const gvload::ReportSent& sent) { book.sent(sent.detail(), wallMs()); };
    // The link library's warnings (a full queue, a dropped link), on run()'s thread.
    o.log = [&](const std::string& line) {
        if (line.find("breaks a rule") != std::string::npos) return;
        ++r.generatorWarnings;
        if (r.generatorLines.size() < 5) r.generatorLines.push_back(line.substr(0, 240));
    };

    gvload::LoadGenerator generator(o);
    const int wanted = servers * p.perServer;
    const double rampLimit = 120, settle = p.busy ? 20 : 5;
    double heldAt = -1, windowStart = -1, windowStartMs = 0, windowStartWall = 0;
    int64_t shots0 = 0;
    uint64_t reports0 = 0, uploads0 = 0;
    long long cpu0 = 0, self0 = 0;
    std::map<long, Ticks> threads0;
    const long hz = ::sysconf(_SC_CLK_TCK);
    const gvload::LoadSummary last = generator.run([&](double t, const gvload::LoadSummary& sofar) {
        r.rssPeak = std::max(r.rssPeak, kibOf(daemon.pid(), "VmRSS:"));
        if (heldAt < 0 && sofar.scrambled >= wanted) heldAt = t;
        if (heldAt < 0) {
            if (t > rampLimit) generator.stop();
            return;
        }
        if (windowStart < 0 && t >= heldAt + settle) {
            windowStart = t;
            windowStartMs = nowMs();
            windowStartWall = wallMs();
            r.rssHeld = kibOf(daemon.pid(), "VmRSS:");
            r.held = sofar.scrambled;
            r.fds = openFds(daemon.pid());
            shots0 = shotRows;
            reports0 = sofar.reports;
            uploads0 = sofar.screenshots;
            cpu0 = ticksOf("/proc/" + std::to_string(daemon.pid()) + "/stat").ticks;
            self0 = ticksOf("/proc/thread-self/stat").ticks;
            threads0 = threadTicks(daemon.pid());
            if (!p.busy) generator.stop();
            return;
        }
        if (p.busy && windowStart >= 0 && t >= windowStart + p.window) {
            const double span = (nowMs() - windowStartMs) / 1000;
            r.held = sofar.scrambled;
            r.reportsPerSecond = static_cast<double>(sofar.reports - reports0) / span;
            r.shotsPerSecond = static_cast<double>(shotRows - shots0) / span;
            r.shotsSentPerSecond = static_cast<double>(sofar.screenshots - uploads0) / span;
            const long long cpu = ticksOf("/proc/" + std::to_string(daemon.pid()) + "/stat").ticks;
            r.cpuPercent = 100.0 * static_cast<double>(cpu - cpu0) / static_cast<double>(hz) / span;
            r.generatorCpuPercent =
                100.0 * static_cast<double>(ticksOf("/proc/thread-self/stat").ticks - self0) / static_cast<double>(hz) / span;
            for (const auto& [tid, after] : threadTicks(daemon.pid())) {
                const auto before = threads0.find(tid);
                const long long d = after.ticks - (before == threads0.end() ? 0 : before->second.ticks);
                const double pct = 100.0 * static_cast<double>(d) / static_cast<double>(hz) / span;
                // gvserver has two threads: the event loop (the process's
                // first) and the store worker.
                if (pct >= 1) r.threads.push_back({tid == daemon.pid() ? "event loop" : "store worker " + std::to_string(tid), pct});
            }
            std::sort(r.threads.begin(), r.threads.end(), [](auto& a, auto& b) { return a.second > b.second; });
            generator.stop();
        }
    });
    r.rampSeconds = heldAt;
    if (heldAt < 0) r.held = last.scrambled;
    r.linkErrors = last.linkErrors;
    r.queueFull = last.queueFull;
    r.kicks = last.kicks;
    // Rows of the last reports may still be on their way.
    sleepMs(1000);
    watching = false;
    watcher.join();
    r.latency = book.figures(windowStart < 0 ? 0 : windowStartWall);
    r.openSessions = watch.openSessions();
    r.exitStatus = daemon.stop();
    std::istringstream lines(readText(log));
    std::string line;
    while (std::getline(lines, line))
        if ((line.find(" warning ") != std::string::npos || line.find(" error ") != std::string::npos) &&
            line.find(" session: violation ") == std::string::npos) {
            ++r.logWarnings;
            if (r.logLines.size() < 5) r.logLines.push_back(line.substr(0, 240));
        }
    return r;
}

std::string loadavg()
{
    std::string l = readText("/proc/loadavg");
    while (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
}

void printResult(const Result& r)
{
    const Phase& p = r.phase;
    const double mib = 1024;
    std::string lat = "-", shots = "-", cpu = "-";
    if (p.busy) {
        lat = fixed(r.latency.total.p50, 1) + " / " + fixed(r.latency.total.p99, 1) + " / " +
              fixed(r.latency.total.max, 1) + " (" +
              std::to_string(r.latency.stored) + " of " + std::to_string(r.latency.sent) + ")";
        shots = fixed(r.shotsPerSecond, 1) + " (sent " + fixed(r.shotsSentPerSecond, 1) + ")";
        cpu = fixed(r.cpuPercent, 0) + "% (gvload " + fixed(r.generatorCpuPercent, 0) + "%)";
    }
    const double perSession = r.held > 0 ? static_cast<double>(r.rssHeld - r.rssBefore) / r.held : 0;
    std::printf("| %s | %d of %d (%s s) | %.1f -> %.1f (peak %.1f) | %.2f | %s | %s | %s | %s | %.2f / %.2f / %.1f ; %.1f / %.1f / %.1f |\n",
                p.name.c_str(), r.held, p.players, r.rampSeconds < 0 ? "never" : fixed(r.rampSeconds, 0).c_str(),
                static_cast<double>(r.rssBefore) / mib, static_cast<double>(r.rssHeld) / mib,
                static_cast<double>(r.rssPeak) / mib, perSession, p.busy ? fixed(r.reportsPerSecond, 1).c_str() : "-",
                lat.c_str(), shots.c_str(), cpu.c_str(), r.floor.report.p50, r.floor.report.p99, r.floor.report.max,
                r.floor.shot.p50, r.floor.shot.p99, r.floor.shot.max);
}

void printDetails(const Result& r)
{
    std::printf("%s: sessions open in the store %lld, gvserver fds %d, link errors %llu (of which queue full %llu), "
                "kicks %llu, exit %d, log warnings/errors beside the violations %d\n",
                r.phase.name.c_str(), static_cast<long long>(r.openSessions), r.fds,
                static_cast<unsigned long long>(r.linkErrors), static_cast<unsigned long long>(r.queueFull),
                static_cast<unsigned long long>(r.kicks), r.exitStatus, r.logWarnings);
    if (r.phase.busy)
        std::printf("  report to row, ms p50 / p99 / max: sent to gvserver's session %.0f / %.0f / %.0f, "
                    "session to row seen %.0f / %.0f / %.0f (the row's time has whole ms)\n",
                    r.latency.reach.p50, r.latency.reach.p99, r.latency.reach.max, r.latency.store.p50,
                    r.latency.store.p99, r.latency.store.max);
    if (!r.threads.empty()) {
        std::printf("  gvserver threads (%% of one core):");
        for (const auto& [name, pct] : r.threads) std::printf(" %s %.0f%%", name.c_str(), pct);
        std::printf("\n");
    }
    for (const std::string& l : r.logLines) std::printf("  log: %s\n", l.c_str());
    if (r.generatorWarnings) std::printf("  gvload: %d lines\n", r.generatorWarnings);
    for (const std::string& l : r.generatorLines) std::printf("  gvload: %s\n", l.c_str());
}

bool number(const char* text, double* out)
{
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == 0 && *out > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--beyond") {
            s.beyond = true;
            continue;
        }
        double n = 0;
        const char* v = i + 1 < argc ? argv[++i] : "";
        if (a == "--gvserver") s.gvserver = v;
        else if (a == "--work") s.work = v;
        else if (a == "--players" && number(v, &n)) s.players = static_cast<int>(n);
        else if (a == "--per-server" && number(v, &n) && n <= 1024) s.perServer = static_cast<int>(n);
        else if (a == "--shots" && number(v, &n)) s.shots = n;
        else if (a == "--violations" && number(v, &n)) s.violations = n;
        else if (a == "--window" && number(v, &n)) s.window = n;
        else if (a == "--upload-seconds" && number(v, &n)) s.uploadSeconds = n;
        else if (a == "--picture" && std::sscanf(v, "%dx%d", &s.width, &s.height) == 2 && s.width > 0 && s.height > 0) {
        } else {
            std::fprintf(stderr, "gvserver_bench: bad option or value: %s %s\n%s", a.c_str(), v, kUsage);
            return 2;
        }
    }
    if (s.gvserver.empty() || s.work.empty()) {
        std::fprintf(stderr, "gvserver_bench: --gvserver and --work are needed\n%s", kUsage);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        s.work = fs::absolute(s.work);
        s.gvserver = fs::absolute(s.gvserver);
        fs::create_directories(s.work);
        const gvproto::Bytes png = gvload::SimWorld::standard(s.width, s.height).png;
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const std::string before = loadavg();
        std::printf("gvserver under load: %ld cores (nproc), ulimit -n %llu, picture %dx%d textured PNG of %zu bytes "
                    "(%zu pieces, an upload in %.1f s)\n",
                    ::sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(files.rlim_cur), s.width, s.height,
                    png.size(), (png.size() + 1023) / 1024, s.uploadSeconds);
        std::printf("load before: %s\n", before.c_str());
        std::fflush(stdout);

        std::vector<Phase> phases = {
            {"idle", s.players, s.perServer, false, 0, 0, 0},
            {"busy", s.players, s.perServer, true, s.shots, s.violations, s.window},
        };
        if (s.beyond) {
            phases.push_back({"idle-x2", s.players * 2, s.perServer, false, 0, 0, 0});
            phases.push_back({"busy-x2", s.players, s.perServer, true, s.shots * 2, s.violations * 2, s.window * 0.75});
        }
        std::vector<Result> results;
        for (const Phase& p : phases) {
            std::printf("phase %s: %d players ...\n", p.name.c_str(), p.players);
            std::fflush(stdout);
            results.push_back(runPhase(s, p, png));
            printDetails(results.back());
            std::fflush(stdout);
        }
        std::printf("\n| phase | players held (ramp) | gvserver RSS MiB before -> held | KiB/session | reports/s | "
                    "report to row ms p50 / p99 / max (rows of reports) | screenshots stored/s | gvserver CPU (gvload's) | "
                    "floor ms p50 / p99 / max: report ; screenshot |\n");
        std::printf("|---|---|---|---:|---:|---|---|---:|---|\n");
        for (const Result& r : results) printResult(r);
        std::printf("\nload before: %s\nload after:  %s\n", before.c_str(), loadavg().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: gvserver_bench: %s\n", e.what());
        return 1;
    }
}

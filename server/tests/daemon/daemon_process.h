// daemon_process.h -- a gvserver process of a test's own, and a game server
// in the test process made of the real gvlink library
//
// DaemonProcess writes a configuration (one game server "demo", its secret,
// the policy the test gives) into a fresh folder, picks a free port, and
// runs gvserver with its log in <folder>/gvserver.log; gvctl runs against
// the same configuration. GameLink records what gvserver orders.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gvlink/gvlink.h"
#include "test_dir.h"

// POSIX leaves the declaration of environ to the program. Both posix_spawn calls below pass it on,
// so gvserver and gvctl run with the test's own environment.
extern char** environ;

namespace gvserver::testing {

using namespace std::chrono_literals;

// DaemonProcess writes this to demo.secret and GameLink takes it as its default, so the two sides
// agree unless a test passes another secret.
inline const char* kSecret = "daemon-test-secret-0123456789";

// The zeroed address leaves sin_port at 0, which asks the kernel to choose a port; getsockname
// then reads back the choice. The socket is closed before returning, so that gvserver can bind the
// number itself.
inline uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A file that cannot be opened reads as an empty string. start() leans on that at the first run,
// when there is no log yet.
inline std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DaemonProcess {
public:
    // Only prepares the files; start() runs the process. The port is chosen once, so a second
    // start() listens where the first did and a GameLink made earlier can link again.
    explicit DaemonProcess(const std::string& policy) : port_(freePort())
    {
        gvtest::writeFile(dir_ / "demo.secret", std::string(kSecret) + "\n");
        writeConfig(policy);
    }
    // Kills a child the test has not waited for, and reaps it. The members are destroyed after
    // this body, so the process has ended before dir_ goes.
    ~DaemonProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // gvserver_keys: more lines of [gvserver] (TLS).
    void writeConfig(const std::string& policy, const std::string& gvserver_keys = "")
    {
        std::ostringstream text;
        // The order matters in TOML: a key belongs to the last table header above it. So
        // gvserver_keys must stand before [[game_server]], and the policy text has to open with a
        // header of its own, as its keys would otherwise land in the game server's table.
        text << "[gvserver]\ndata = \"" << data().string() << "\"\nlisten_address = \"127.0.0.1\"\nlisten_port = "
             << port_ << "\nlog_level = \"debug\"\n" << gvserver_keys << "\n[[game_server]]\nid = \"demo\"\nsecret_file = \"demo.secret\"\n\n"
             << policy;
        gvtest::writeFile(config(), text.str(), 0644);
    }

    // Starts gvserver and waits until it listens.
    void start()
    {
        // Runs share one log file, opened for appending. Its size before the spawn marks where
        // this run begins; without it waitLog below would be satisfied at once by the listening
        // line of an earlier run.
        log_from_ = readText(logFile()).size();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const std::string configText = config().string();
        // The pointers lead into configText, which has to live until posix_spawn has returned.
        std::vector<char*> argv = {const_cast<char*>(GVSERVER_PATH), const_cast<char*>("--config"),
                                   const_cast<char*>(configText.c_str()), nullptr};
        // ASSERT leaves only this function. The failure is recorded, but a test that called
        // start() from its body goes on with its next line.
        ASSERT_EQ(posix_spawn(&pid_, GVSERVER_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(waitLog("game-server link listening", 20s)) << log();
    }
    // Needs a running child: start() sets pid_ and wait() puts it back to -1, a value to which
    // kill gives a meaning of its own.
    void signal(int number) { ::kill(pid_, number); }
    // The exit code, or 128 + the signal that ended it.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a process id that the kernel may have given to
        // another process.
        pid_ = -1;
        // An exit with 0 gives 0; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The log of this run (since the last start).
    std::string log() const { return readText(logFile()).substr(log_from_); }
    bool logHas(const std::string& part) const { return log().find(part) != std::string::npos; }
    // Sleeps between looks and does not poll any GameLink. Where the awaited line depends on a
    // link being served, use pollUntil with logHas instead.
    bool waitLog(const std::string& part, std::chrono::milliseconds limit) const
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (logHas(part)) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last look, for a line written during the final sleep.
        return logHas(part);
    }

    struct Run {
        // Stays -1 if gvctl could not be spawned, and is -1 too if a signal ended it.
        int code = -1;
        std::string out;
    };
    // Blocks until gvctl exits, with no link polled meanwhile. Output and errors go to one file,
    // truncated at each call, so out holds this call's text only.
    Run gvctl(const std::vector<std::string>& args) const
    {
        const std::filesystem::path out = dir_ / "gvctl.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order they were added: descriptor 1 is the file by now, and 2
        // becomes a copy that shares its offset.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> words = {GVCTL_PATH, "--config", config().string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken once words is complete, since a later insert could move the
        // strings.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        Run run;
        if (posix_spawn(&pid, GVCTL_PATH, &actions, nullptr, argv.data(), environ) != 0) return run;
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readText(out);
        return run;
    }

    uint16_t port() const { return port_; }
    std::filesystem::path config() const { return dir_ / "gvserver.toml"; }
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path logFile() const { return dir_ / "gvserver.log"; }
    const gvtest::TestDir& dir() const { return dir_; }

private:
    gvtest::TestDir dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    // Byte offset in the log file at which the latest start() began.
    size_t log_from_ = 0;
};

// The game server's side: the C library, polled by the test.
class GameLink {
public:
    // ca_file: TLS, checked against that certificate.
    GameLink(uint16_t port, const std::string& id = "demo", const std::string& secret = kSecret,
             const std::string& ca_file = "")
        : id_(id), secret_(secret), ca_file_(ca_file)
    {
        GvlConfig config{};
        config.host = "127.0.0.1";
        config.port = port;
        // Points into the members, not the constructor's parameters, so the text lives as long as
        // this object does.
        config.server_id = id_.c_str();
        config.secret = reinterpret_cast<const uint8_t*>(secret_.data());
        config.secret_length = secret_.size();
        config.tls = ca_file_.empty() ? 0 : 1;
        config.tls_ca_file = ca_file_.empty() ? nullptr : ca_file_.c_str();
        GvlCallbacks callbacks{};
        // The callbacks find the object by this address, so a GameLink must stay where it was
        // made: keep it on the stack or behind a pointer, and do not copy or move it.
        callbacks.user = this;
        callbacks.to_player = [](void* u, uint16_t slot, const uint8_t* data, size_t length) {
            auto* self = static_cast<GameLink*>(u);
            std::vector<uint8_t> frame(data, data + length);
            // The hook runs before the frame is moved into the record, so its reference holds the
            // bytes but toPlayer does not have this frame yet.
            if (self->onToPlayer) self->onToPlayer(slot, frame);
            self->toPlayer[slot].push_back(std::move(frame));
        };
        callbacks.kick = [](void* u, uint16_t slot, const char* reason) {
            static_cast<GameLink*>(u)->kicks.push_back({slot, reason});
        };
        callbacks.ban = [](void* u, const char* address, uint32_t, const char*) {
            static_cast<GameLink*>(u)->bans.push_back(address);
        };
        callbacks.unban = [](void* u, const char* address) {
            static_cast<GameLink*>(u)->unbans.push_back(address);
        };
        callbacks.say = [](void* u, uint16_t slot, const char* line) {
            static_cast<GameLink*>(u)->says.push_back({slot, line});
        };
        callbacks.rcon = [](void* u, uint32_t request, const char* line) {
            static_cast<GameLink*>(u)->rcons.push_back({request, line});
        };
        callbacks.link_state = [](void* u, int connected) {
            auto* self = static_cast<GameLink*>(u);
            self->connected = connected != 0;
            // Counts the reports of a link coming up, so a drop followed by a new link shows as 2
            // even if connected is true again.
            self->connects += connected ? 1 : 0;
        };
        callbacks.log = [](void* u, int, const char* line) { static_cast<GameLink*>(u)->logs += std::string(line) + "\n"; };
        client_ = gvl_create(&config, &callbacks);
        // The library links once the game server said hello.
        gvl_server_hello(client_, "Test server", "q3", "q3dm17");
    }
    // Runs before id_, secret_ and ca_file_ are destroyed, so the strings given to the library
    // outlive the client.
    ~GameLink() { gvl_destroy(client_); }
    GvlClient* client() { return client_; }
    void poll(int ms = 5) { gvl_poll(client_, ms); }
    // Looks before it polls, so a condition that already holds costs no poll. With a condition
    // that is never true it simply serves the link for the whole limit, which is how tests give
    // something unwanted time to show up.
    bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            poll(10);
        }
        return done();
    }
    bool kicked(uint16_t slot, const std::string& reason) const
    {
        for (const auto& k : kicks)
            if (k.first == slot && k.second == reason) return true;
        return false;
    }

    std::function<void(uint16_t, const std::vector<uint8_t>&)> onToPlayer;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> toPlayer;
    std::vector<std::pair<uint16_t, std::string>> kicks, says;
    std::vector<std::string> bans;
    std::vector<std::string> unbans;
    std::vector<std::pair<uint32_t, std::string>> rcons; // requests, answered by the test outside gvl_poll
    bool connected = false;
    int connects = 0;
    std::string logs;                 // the library's own lines

private:
    std::string id_, secret_, ca_file_;
    GvlClient* client_ = nullptr;
};

} // namespace gvserver::testing

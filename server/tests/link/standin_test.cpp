// standin_test.cpp -- gvstandin as a process between UDP players (sockets of
// the test, as gvhost would send) and the tests' gvserver: players join and
// their packets go both ways, orders are carried out and logged, kicked and
// banned addresses are refused, silent players leave, SIGTERM ends it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_gvserver.h"
#include "link_codec.hpp"

extern char** environ;

using namespace gvlink;
using gvtest::FakeGvserver;
using gvtest::steadyMs;

namespace {

// A UDP socket on 127.0.0.1, one player as gvhost would be.
class Player {
public:
    Player()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads
        // it back, giving the exact ip:port text expected in joins and log lines.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~Player() { close(fd_); }
    void send(uint16_t port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Never waits: an empty string means no datagram was there. A datagram is consumed by the
    // read, so a caller that polls has to keep the result.
    std::string receive() const
    {
        char buffer[2048];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    std::string address;

private:
    int fd_ = -1;
};

class StandinTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {})
    {
        server = std::make_unique<FakeGvserver>(FakeGvserver::Options{});
        const std::string secretFile = std::string(GVLINK_TEST_TMP) + "/standin.secret";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child can open it. Secret and id have to match the defaults in
        // FakeGvserver::Options.
        std::ofstream(secretFile) << "sesame\n";
        std::vector<std::string> args = {GVSTANDIN_PATH, "--gvserver", "127.0.0.1:" + std::to_string(server->port()),
                                         "--id", "ts1", "--secret-file", secretFile, "--udp-port", "0",
                                         "--map", "ctf2", "--kick-seconds", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        spawn(args);
        // Waits for both the logged port and the first link message. An ASSERT here returns only
        // from start(), not from the test that called it.
        ASSERT_TRUE(runUntil([&] { return udpPort != 0 && server->received.size() >= 1; }));
        EXPECT_EQ(std::get<ServerHello>(server->received[0]).map, "ctf2");
    }

    void spawn(const std::vector<std::string>& args)
    {
        int pipefd[2];
        // Close-on-exec keeps both pipe ends out of the child, apart from the copy that adddup2
        // places on descriptor 1. Only stdout is captured; stderr stays the test's own.
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, the child's exit gives end of file on the pipe. The
        // read end is made non-blocking so that readLines() can be called in a polling loop.
        close(pipefd[1]);
        out = pipefd[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }

    void readLines()
    {
        char buffer[4096];
        ssize_t n;
        while (out >= 0 && (n = read(out, buffer, sizeof buffer)) > 0) pending.append(buffer, static_cast<size_t>(n));
        // Only complete lines are moved out; a tail without its newline waits in pending for the
        // next read. For example, "ab\ncd" yields the line "ab" and keeps "cd".
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            lines.push_back(pending.substr(0, nl));
            const std::string marker = "listening for players on 127.0.0.1:";
            if (auto at = lines.back().find(marker); at != std::string::npos)
                udpPort = static_cast<uint16_t>(std::stoi(lines.back().substr(at + marker.size())));
        }
    }

    // Compares whole lines, so a changed prefix or any extra text counts as not logged.
    bool logged(const std::string& line) const
    {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }

    // The condition is tested after the server and the pipe have been serviced, so it sees fresh
    // data on each pass. It needs server to be set, which start() does.
    bool runUntil(const std::function<bool()>& done, int ms = 4000)
    {
        for (int64_t deadline = steadyMs() + ms; steadyMs() < deadline;) {
            server->step();
            readLines();
            if (done()) return true;
            usleep(2000);
        }
        return false;
    }

    // Sends a packet as p and waits for gvserver to have it.
    bool relayed(const Player& p, const std::string& bytes)
    {
        // Counting before the send restricts the search to newer messages, so an earlier packet
        // with the same bytes can't satisfy the wait.
        size_t before = server->received.size();
        p.send(udpPort, bytes);
        return runUntil([&] {
            for (size_t i = before; i < server->received.size(); ++i)
                if (auto* d = std::get_if<ModuleData>(&server->received[i]); d && std::string(d->data.begin(), d->data.end()) == bytes)
                    return true;
            return false;
        });
    }

    // Searches from the newest message back and gives null if there is none of type T. The pointer
    // leads into server->received, so use it before the server is stepped again: a growing vector
    // may move its elements.
    template <class T>
    const T* last() const
    {
        for (auto it = server->received.rbegin(); it != server->received.rend(); ++it)
            if (auto* m = std::get_if<T>(&*it)) return m;
        return nullptr;
    }

    // Returns the exit code, or 128 plus the signal number if a signal ended the child: an
    // unhandled SIGTERM (15) gives 143. On timeout it returns -1 and leaves pid set, so TearDown()
    // kills the process.
    int stop()
    {
        kill(pid, SIGTERM);
        int status = -1;
        for (int64_t deadline = steadyMs() + 3000; steadyMs() < deadline;) {
            readLines();
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // Picks up lines written between the previous read and the exit, such as the
                // farewell the first test looks for.
                readLines();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            server->step();
            usleep(2000);
        }
        return -1;
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (HasFailure())
            for (const std::string& l : lines) printf("gvstandin| %s\n", l.c_str());
    }

    std::unique_ptr<FakeGvserver> server;
    pid_t pid = -1;
    int out = -1;
    std::string pending;
    std::vector<std::string> lines;
    uint16_t udpPort = 0;
};

} // namespace

TEST_F(StandinTest, RelaysPlayersBothWaysAndAnswersTheConsole)
{
    start();
    Player a;
    ASSERT_TRUE(relayed(a, "packet one"));
    const auto* join = last<PlayerJoin>();
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->slot, 0);
    EXPECT_EQ(join->name, "player0");
    EXPECT_EQ(join->address, a.address);
    EXPECT_TRUE(logged("info: join 0 " + a.address + " as player0"));

    server->send(ToPlayer{0, Bytes{'b', 'a', 'c', 'k'}});
    std::string back;
    // The assignment sits inside the condition because receive() removes the datagram; a second
    // call afterwards would find nothing.
    ASSERT_TRUE(runUntil([&] { return !(back = a.receive()).empty(); }));
    EXPECT_EQ(back, "back");

    server->send(Say{0, "hello there"});
    server->send(Say{GVL_ALL_SLOTS, "to all"});
    server->send(Rcon{5, "status"});
    server->send(Rcon{6, "launch rockets"});
    // Five messages are the hello, the join, the relayed packet and the two rcon results, which is
    // why the answers are read at indexes 3 and 4.
    ASSERT_TRUE(runUntil([&] { return server->received.size() >= 5; }));
    EXPECT_TRUE(logged("info: say 0: hello there"));
    EXPECT_TRUE(logged("info: say all: to all"));
    EXPECT_TRUE(logged("info: rcon 5: status"));
    const auto& status = std::get<RconResult>(server->received[3]);
    EXPECT_EQ(status.request, 5u);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.answer, "map ctf2\n0 player0 " + a.address);
    const auto& unknown = std::get<RconResult>(server->received[4]);
    EXPECT_EQ(unknown.request, 6u);
    EXPECT_FALSE(unknown.ok);

    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(logged("info: stopping"));
}

TEST_F(StandinTest, KickedAndBannedAddressesAreDroppedAndRefused)
{
    start();
    Player a, b, c;
    ASSERT_TRUE(relayed(a, "from a"));

    server->send(Kick{0, "aimbot"});
    ASSERT_TRUE(runUntil([&] { return last<PlayerLeave>() != nullptr; }));
    EXPECT_TRUE(logged("info: kick 0 " + a.address + ": aimbot"));
    a.send(udpPort, "again");
    ASSERT_TRUE(runUntil([&] { return logged("info: refused a packet from " + a.address + " (kicked)"); }));
    // Another address takes the slot that became free.
    ASSERT_TRUE(relayed(b, "from b"));
    EXPECT_EQ(last<PlayerJoin>()->address, b.address);
    EXPECT_EQ(last<PlayerJoin>()->slot, 0);

    // Counts messages of every type. last<PlayerLeave>() would not do as the signal here, since
    // the kick has already left one behind.
    const size_t leavesBefore = server->received.size();
    server->send(Ban{"127.0.0.1", 2, "wallhack"});
    ASSERT_TRUE(runUntil([&] { return server->received.size() > leavesBefore; }));
    EXPECT_TRUE(logged("info: ban 127.0.0.1 for 2 min: wallhack"));
    EXPECT_EQ(std::get<PlayerLeave>(server->received.back()).slot, 0);
    c.send(udpPort, "from c");
    ASSERT_TRUE(runUntil([&] { return logged("info: refused a packet from " + c.address + " (banned)"); }));
    // The condition is never true, so this simply services the link for 100 ms, giving a wrongly
    // sent join time to arrive before the check that c has none.
    runUntil([] { return false; }, 100);
    for (const Message& m : server->received) EXPECT_FALSE(std::holds_alternative<PlayerJoin>(m) && std::get<PlayerJoin>(m).address == c.address);

    // Lifted, the address plays again.
    server->send(Unban{"127.0.0.1"});
    ASSERT_TRUE(runUntil([&] { return logged("info: unban 127.0.0.1"); }));
    ASSERT_TRUE(relayed(c, "c again"));
    EXPECT_EQ(last<PlayerJoin>()->address, c.address);
}

TEST_F(StandinTest, SilentPlayerLeaves)
{
    start({"--idle-seconds", "1", "--player-name", "Tee"});
    Player a;
    ASSERT_TRUE(relayed(a, "hi"));
    EXPECT_EQ(last<PlayerJoin>()->name, "Tee");
    // One packet and then silence: with an idle limit of 1 s the leave has to arrive within the 3
    // s allowed.
    ASSERT_TRUE(runUntil([&] { return last<PlayerLeave>() != nullptr; }, 3000));
    EXPECT_TRUE(logged("info: leave 0 " + a.address + ": silent"));
}

TEST_F(StandinTest, HelpAndBadCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    for (const Case& k : {Case{{"--help"}, 0}, Case{{"--id", "x"}, 2},
                          Case{{"--gvserver", "127.0.0.1:99999", "--id", "x", "--secret-file", "/dev/null"}, 2},
                          Case{{"--max-players", "0"}, 2}, Case{{"--bogus"}, 2}}) {
        std::vector<std::string> args = {GVSTANDIN_PATH};
        args.insert(args.end(), k.args.begin(), k.args.end());
        spawn(args);
        int status = -1;
        // Blocks until the child exits, and the pipe is read only afterwards, so the output of a
        // case has to fit in the pipe's buffer.
        waitpid(pid, &status, 0);
        // The child is already reaped; clearing pid stops TearDown() from signalling a number that
        // may have been reused.
        pid = -1;
        readLines();
        close(out);
        out = -1;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.exit_code) << k.args[0];
    }
    ASSERT_FALSE(lines.empty());
    // lines gathers output across all cases, so the first entry comes from --help only while that
    // case stays first.
    EXPECT_EQ(lines[0].rfind("usage: gvstandin", 0), 0u);
}

// gvctl_test.cpp -- the real gvctl binary against a store the test fills,
// and against a stand-in for the daemon's control socket; its times and
// the control protocol's lines

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "control_proto.h"
#include "store.h"
#include "store_fixture.h"
#include "test_dir.h"
#include "times.h"

namespace {

struct Ran {
    int code = -1;
    std::string output;   // stdout and stderr together
};

// Runs gvctl with the words of `arguments` (split at spaces only, so a tab
// stays inside its word), without a shell.
Ran gvctl(const std::string& arguments)
{
    std::vector<std::string> words = {GV_GVCTL};
    for (size_t at = 0; at < arguments.size();) {
        size_t end = arguments.find(' ', at);
        if (end == std::string::npos)
            end = arguments.size();
        if (end > at)
            words.push_back(arguments.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    Ran run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Two players on "alpha": Alice (online, with reports, a screenshot and a
// ban) and Bob (gone two days ago, one old finding).
class GvctlTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        const int64_t now = nowMs();
        store->noteServer("alpha", "Alpha Arena", now);
        bob = store->openSession("alpha", 4, "pid-4", "10.0.0.6:27960", "Bob", "ID-BOB", now - 2 * 86400000);
        store->closeSession(bob, now - 2 * 86400000 + 60000);
        alice = store->openSession("alpha", 3, "pid-3", "10.0.0.5:27960", "Alice", "ID-ALICE", now - 600000);
        report(bob, now - 2 * 86400000 + 1000, gvserver::ReportKind::Finding, "speedhack", "found");
        report(alice, now - 300000, gvserver::ReportKind::RuleViolation, "inp_mousesens in 50 300", "inp_mousesens=900");
        shot = gvtest::screenshot(alice, 3000, 5);
        shot.at_ms = now - 200000;
        shot_id = store->addScreenshot(shot);
        store->addBan({0, "ID-ALICE", "", now - 1000, now + 3600000, "aimbot", false});
        lifted = store->addBan({0, "", "10.0.0.7", now - 1000, 0, "lifted one", false});
        store->liftBan(lifted, now);
        data = "--data " + dir.path().string() + " ";
    }

    void report(int64_t session, int64_t at, gvserver::ReportKind kind, const std::string& subject,
                const std::string& detail)
    {
        gvserver::ReportEvent event;
        event.session = {"alpha", static_cast<uint64_t>(session)};
        event.at_ms = at;
        event.kind = kind;
        event.subject = subject;
        event.detail = detail;
        store->addReport(event);
    }

    int64_t alice = 0, bob = 0, shot_id = 0, lifted = 0;
    gvserver::ScreenshotEvent shot;
    std::string data;
};

struct Expect {
    std::string arguments;
    int code;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(GvctlTest, ReadingCommandsShowTheStore)
{
    const std::string sha = gvserver::sha256Hex(shot.png.data(), shot.png.size());
    const Expect cases[] = {
        {"servers", 0, {"alpha", "Alpha Arena", "ONLINE"}, {}},
        {"players", 0, {"ID-ALICE", "ID-BOB", "Alice", "Bob"}, {}},
        {"players --online", 0, {"ID-ALICE", "10.0.0.5:27960"}, {"ID-BOB"}},
        {"players --onlin", 1, {"unknown option --onlin"}, {}},
        {"history Alice", 0, {"player ID-ALICE", "inp_mousesens=900"}, {"speedhack", "ID-BOB"}},
        {"history ID-BOB", 0, {"player ID-BOB", "speedhack"}, {"inp_mousesens"}},
        {"history Nobody", 2, {"no player"}, {}},
        {"history", 1, {"too few arguments"}, {}},
        {"violations", 0, {"rule_violation", "finding"}, {}},
        {"violations --kind rule_violation", 0, {"inp_mousesens=900"}, {"speedhack"}},
        {"violations --since -1h", 0, {"inp_mousesens=900"}, {"speedhack"}},
        {"violations --since -3d", 0, {"inp_mousesens=900", "speedhack"}, {}},
        {"violations --since 2000-01-01T00:00", 0, {"speedhack"}, {}},
        {"violations --since 2027-13-01", 1, {"not a time"}, {}},
        {"screenshots list", 0, {sha, "violation", "Alice"}, {}},
        {"screenshots list --player ID-BOB", 0, {"SHA256"}, {sha}},
        {"screenshots list --since -1m", 0, {"SHA256"}, {sha}},
        {"screenshots export 999 " + (dir / "x.png").string(), 2, {"no screenshot 999"}, {}},
        {"screenshots show", 1, {"list or export"}, {}},
        {"bans", 0, {"ID-ALICE", "aimbot"}, {"lifted one"}},
        {"bans --all", 0, {"ID-ALICE", "lifted one", "10.0.0.7", "for good"}, {}},
        {"frobnicate", 1, {"unknown command"}, {}},
    };
    for (const Expect& expect : cases) {
        SCOPED_TRACE(expect.arguments);
        Ran run = gvctl(data + expect.arguments);
        EXPECT_EQ(run.code, expect.code) << run.output;
        for (const std::string& part : expect.present)
            EXPECT_NE(run.output.find(part), std::string::npos) << part << " missing in:\n" << run.output;
        for (const std::string& part : expect.absent)
            EXPECT_EQ(run.output.find(part), std::string::npos) << part << " present in:\n" << run.output;
    }
}

TEST_F(GvctlTest, AClientsLineBreakStaysInsideItsRow)
{
    report(alice, nowMs(), gvserver::ReportKind::Answer, "cl_predict", "first\nsecond\tthird\r");
    Ran run = gvctl(data + "violations --kind answer");
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("first\\nsecond\\tthird\\r"), std::string::npos) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 2) << run.output;
}

TEST_F(GvctlTest, ExportWritesTheScreenshotsBytes)
{
    const std::string sha = gvserver::sha256Hex(shot.png.data(), shot.png.size());
    for (const std::string& key : {std::to_string(shot_id), sha, sha.substr(0, 10)}) {
        SCOPED_TRACE(key);
        std::filesystem::path out = dir / ("export-" + key.substr(0, 4) + ".png");
        Ran run = gvctl(data + "screenshots export " + key + " " + out.string());
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(gvtest::readBytes(out), shot.png);
    }
}

TEST_F(GvctlTest, EveryCommandHasHelpAndTheStoreMustExist)
{
    for (const char* command : {"servers", "players", "history", "violations", "screenshots", "bans", "online",
                                "screenshot", "kick", "ban", "unban", "say"}) {
        SCOPED_TRACE(command);
        Ran run = gvctl(std::string(command) + " --help");
        EXPECT_EQ(run.code, 0);
        EXPECT_NE(run.output.find(std::string("Usage: gvctl [global options] ") + command), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Exit codes:"), std::string::npos);
    }
    Ran help = gvctl("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.output.find("3  gvserver is not running"), std::string::npos);
    EXPECT_EQ(gvctl("").code, 1);

    Ran missing = gvctl("--data " + (dir / "none").string() + " servers");
    EXPECT_EQ(missing.code, 4);
    EXPECT_NE(missing.output.find("no store at"), std::string::npos) << missing.output;
}

// Answers one connection on the control socket with `answer` and keeps
// the request it read.
class FakeDaemon {
public:
    FakeDaemon(const std::filesystem::path& path, std::string answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        thread_ = std::thread([this] {
            int peer = accept(fd_, nullptr, nullptr);
            if (peer < 0)
                return;
            char c;
            while (read(peer, &c, 1) == 1 && c != '\n')
                request_ += c;
            if (write(peer, answer_.data(), answer_.size()) < 0)
                ADD_FAILURE() << "cannot answer";
            close(peer);
        });
    }
    ~FakeDaemon()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    // The fields of the request gvctl sent (after the daemon answered).
    std::vector<std::string> request()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        std::vector<std::string> fields;
        EXPECT_TRUE(gvserver::control::decodeLine(request_, &fields)) << request_;
        return fields;
    }

private:
    int fd_ = -1;
    std::string answer_;
    std::string request_;
    std::thread thread_;
};

TEST_F(GvctlTest, DaemonCommandsSpeakTheControlProtocol)
{
    using gvserver::control::encodeLine;
    const std::filesystem::path socket = dir / "gvserver.sock";
    struct Case {
        std::string arguments;
        std::string answer;
        std::vector<std::string> request;   // empty: none is sent
        int code;
        std::string shown;
    } cases[] = {
        {"online", encodeLine({"ok", "alpha", "3", "Alice", "ID-ALICE", "10.0.0.5:1", "scrambled", "12",
                               "alpha", "5", "Carol", "", "10.0.0.8:1", "hello", "13"}),
         {"online"}, 0, "Carol"},
        {"online", encodeLine({"ok", "alpha", "3"}), {"online"}, 5, "malformed"},
        {"kick alpha 3 wall hack", encodeLine({"ok"}), {"kick", "alpha", "3", "wall hack"}, 0, "kicked alpha slot 3"},
        {"kick alpha 9", encodeLine({"error", "not_found", "no player in slot 9"}), {"kick", "alpha", "9", ""}, 2,
         "no player in slot 9"},
        {"screenshot alpha 3", encodeLine({"ok", "17"}), {"screenshot", "alpha", "3"}, 0, "request 17"},
        {"ban 10.0.0.9 30 spin\tbot", encodeLine({"ok", "4"}), {"ban", "address", "10.0.0.9", "30", "spin\tbot"}, 0,
         "ban 4"},
        {"ban ID-X 0", encodeLine({"ok", "5"}), {"ban", "identity", "ID-X", "0", ""}, 0, "for good"},
        {"unban 4", encodeLine({"error", "failed", "the store is busy"}), {"unban", "4"}, 5, "the store is busy"},
        {"say alpha all hello there", encodeLine({"ok"}), {"say", "alpha", "all", "hello there"}, 0, ""},
        {"say alpha 2000 hi", "", {}, 1, "between 0 and 1023"},
        {"ban ID-X soon", "", {}, 1, "must be a number"},
        {"unban", "", {}, 1, "too few"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::filesystem::remove(socket);
        if (c.request.empty()) {
            Ran run = gvctl(data + c.arguments);
            EXPECT_EQ(run.code, c.code) << run.output;
            EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
            continue;
        }
        FakeDaemon daemon(socket, c.answer);
        Ran run = gvctl(data + c.arguments);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        EXPECT_EQ(daemon.request(), c.request);
    }
    std::filesystem::remove(socket);
    Ran none = gvctl(data + "online");
    EXPECT_EQ(none.code, 3);
    EXPECT_NE(none.output.find("gvserver is not running"), std::string::npos) << none.output;
}

TEST(ControlProtocol, FieldsSurviveTheLine)
{
    const std::vector<std::string> fields = {"say", "a\tb", "line\none", "back\\slash\r", ""};
    std::string line = gvserver::control::encodeLine(fields);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    std::vector<std::string> back;
    ASSERT_TRUE(gvserver::control::decodeLine(line, &back));
    EXPECT_EQ(back, fields);
    for (const char* bad : {"ok\\", "ok\\x", "ok\rmore", "a\nb\n"})
        EXPECT_FALSE(gvserver::control::decodeLine(bad, &back)) << bad;
}

TEST(GvctlTimes, TextsBecomeTimes)
{
    const int64_t now = 1'800'000'000'000;
    struct Case {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"2027-01-04T12:00", 1'799'064'000'000},
        {"2027-01-04T12:00:30Z", 1'799'064'030'000},
        {"2027-01-04", 1'799'020'800'000},
        {"now", now},
        {"-30m", now - 1'800'000},
        {"-1h", now - 3'600'000},
        {"-2d", now - 2 * 86'400'000},
        {"-90s", now - 90'000},
        {"-1w", now - 7 * 86'400'000},
        {"2027-02-31", std::nullopt},
        {"2027-01-04T24:00", std::nullopt},
        {"2027-1-4", std::nullopt},
        {"2027-01-04 12:00", std::nullopt},
        {"-1y", std::nullopt},
        {"-h", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gvctl::parseTime(c.text, now), c.ms) << c.text;
    EXPECT_EQ(gvctl::formatTime(1'799'064'030'000), "2027-01-04T12:00:30Z");
    EXPECT_EQ(gvctl::formatTime(0), "-");
}

} // namespace

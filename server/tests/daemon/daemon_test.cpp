// daemon_test.cpp -- gvserver as a process, with the test as its game server
// (the real gvlink library) and that game server's players: the real module
// (gvcl_core with the fake game) on slot 1, codec clients beside it
//
// The module's sendPacket goes to gvserver through gvl_module_data, and
// gvserver's TO_PLAYER frames come back through the library's to_player
// callback into cl_receivePacket. The module's frames run faster than the
// wall clock (50 ms of game time per frame), which only gvserver's own
// retry timers would notice, and they are long.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec_client.h"
#include "daemon_process.h"
#include "gvcl/game_interface.h"
#include "gvproto/frames.h"
#include "link/link.h"
#include "module_player.h"
#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "store.h"
#include "support/fake_game.h"

namespace gvserver::testing {
namespace {

// The module's fixture is built with this line, and tests compute the same player's identity from
// it with playerIdentityOf, for bans and for the admins list.
const char* const kKeyLine = "daemon-test-key-line";

// Both screenshot intervals are an hour, so the shots a test sees are those of a violation or of
// gvctl. A rate of 40000 breaks the one rule, and the second breach kicks. The vote test searches
// this text for "kick_vote_threshold = 2", so keep that spelling.
const char* const kPolicy = R"(
[policy.default]
required_agent = 0
kick_vote_threshold = 2
[[policy.default.rules]]
name = "rate"
kind = "in"
low = 8000
high = 25000
[policy.default.screenshots]
min_interval = "1h"
max_interval = "1h"
max_upload_bytes = 262144
[policy.default.on_violation]
say = "broke %rule% with %value%"
kick_after = 2
kick_reason = "anti-cheat: rate"
screenshot = true
)";

// Adds one rule after kPolicy. The header gives the full path, so the rule joins the default
// policy's list although the text before it ended inside on_violation. withRule("cl_maxpackets",
// 1, 30) allows 1 to 30.
std::string withRule(const std::string& name, int low, int high)
{
    return std::string(kPolicy) + "[[policy.default.rules]]\nname = \"" + name + "\"\nkind = \"in\"\nlow = " +
           std::to_string(low) + "\nhigh = " + std::to_string(high) + "\n";
}

// An empty part is found in any text; the control request cases use that where the output does not
// matter.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- the link and the command line, without a module ------------------------------------

class DaemonLinkTest : public ::testing::Test {
protected:
    // gtest builds a fixture for each test, so each has a gvserver, folder and port of its own. If
    // start() fails fatally here, gtest skips the test's body.
    void SetUp() override { daemon_.start(); }
    DaemonProcess daemon_{kPolicy};
};

// One way to be refused: the id and secret that the link presents, and the reason expected in
// gvserver's log.
struct RefusalCase {
    const char* name;
    const char* id;
    const char* secret;
    const char* logged;
};

// gtest finds this by its name and argument type, and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DaemonRefusalTest : public DaemonLinkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DaemonRefusalTest, AGameServerThatCannotProveItsIdIsRefusedLoggedAndClosed)
{
    GameLink link(daemon_.port(), GetParam().id, GetParam().secret);
    // Waits on the log, because a refused link never reports itself connected and there is nothing
    // to wait for on this side.
    ASSERT_TRUE(link.pollUntil([&] { return daemon_.logHas(GetParam().logged); }, 10s)) << daemon_.log() << link.logs;
    // Half a second more of polling, so that a link coming up late would still be counted in
    // connects.
    link.pollUntil([] { return false; }, 500ms);
    EXPECT_EQ(link.connects, 0);
    const std::string log = daemon_.log();
    // The expected text stops at the colon, since the port after it differs from run to run.
    EXPECT_TRUE(contains(log, "warning link: refused game server \"" + std::string(GetParam().id) + "\" from 127.0.0.1:"))
        << log;
    // Looks for the configured secret, also in the case where the link presented another.
    EXPECT_FALSE(contains(log, kSecret)) << "a secret never goes to the log";
    EXPECT_FALSE(contains(log, "authenticated"));
}

// Each case has one thing wrong: the first a known id with another secret, the second the right
// secret under an unknown id. So the logged reason can have one cause only.
const RefusalCase kRefusals[] = {
    {"WrongSecret", "demo", "another-secret-of-enough-length", "wrong MAC"},
    {"UnknownId", "nobody", kSecret, "no game server of that id"},
};
// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Link, DaemonRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonLinkTest, GarbageOnTheLinkClosesThatLinkOnlyAndIsLogged)
{
    GameLink good(daemon_.port());
    ASSERT_TRUE(good.pollUntil([&] { return good.connected; }, 10s)) << daemon_.log() << good.logs;
    // A bare socket, since the library would send only well-formed frames.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(daemon_.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint8_t junk[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x41, 0x42};
    ASSERT_EQ(::write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    // waitLog is enough here: the bytes are already written to the socket, and nothing the test
    // has to poll stands between them and the log line.
    EXPECT_TRUE(daemon_.waitLog("a frame was refused: ", 10s)) << daemon_.log();
    char byte;
    // gvserver wrote its CHALLENGE, then closed: reading ends.
    while (::read(fd, &byte, 1) > 0) {}
    ::close(fd);
    // Gives the library a chance to notice a drop. The count then rules out a link that was lost
    // and quickly made again, which connected alone would not show.
    good.poll(50);
    EXPECT_TRUE(good.connected);
    EXPECT_EQ(good.connects, 1);
}

// The link over TLS, with a certificate the game server's library checks
// against the address it dials.
TEST(DaemonTlsTest, TheLinkRunsOverTlsWithTheConfiguredCertificate)
{
    // Not the fixture's daemon, because that one is started in SetUp and this configuration needs
    // the certificate's paths first.
    DaemonProcess daemon(kPolicy);
    const std::filesystem::path cert = daemon.dir() / "link.crt", key = daemon.dir() / "link.key";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " +
                             cert.string() + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ::chmod(key.c_str(), 0600);
    // Replaces the configuration that the constructor wrote. It has to happen before start(),
    // which passes the file to gvserver.
    daemon.writeConfig(kPolicy, "tls_cert = \"" + cert.string() + "\"\ntls_key = \"" + key.string() + "\"\n");
    daemon.start();
    EXPECT_TRUE(daemon.logHas("(TLS)")) << daemon.log();
    GameLink link(daemon.port(), "demo", kSecret, cert.string());
    ASSERT_TRUE(link.pollUntil([&] { return link.connected; }, 10s)) << daemon.log() << link.logs;
    gvl_player_join(link.client(), 3, "Secure", "10.9.9.3:27960", "p3");
    // Each look runs a gvctl process, and pollUntil serves the link between looks, so the join can
    // still go out while the test waits.
    ASSERT_TRUE(link.pollUntil([&] { return contains(daemon.gvctl({"online"}).out, "Secure"); }, 10s)) << daemon.log();
    // A game server without TLS gets no further than the handshake.
    GameLink plain(daemon.port());
    // One second of polling in which the link could come up, if it were going to.
    plain.pollUntil([] { return false; }, 1s);
    EXPECT_EQ(plain.connects, 0);
}

TEST_F(DaemonLinkTest, ABanByGvctlKicksWhoItMatchesAndAppliesAtTheNextJoinByAddress)
{
    GameLink link(daemon_.port());
    ASSERT_TRUE(link.pollUntil([&] { return link.connected; }, 10s));
    // Two players at different addresses: slot 5 is the one to be banned, slot 6 shows that the
    // ban reaches nobody else.
    gvl_player_join(link.client(), 5, "Present", "10.9.9.9:27960", "p5");
    gvl_player_join(link.client(), 6, "Innocent", "10.9.9.8:27960", "p6");
    ASSERT_TRUE(link.pollUntil([&] { return daemon_.logHas("join \"demo\" slot 6"); }, 10s)) << daemon_.log();

    DaemonProcess::Run ban = daemon_.gvctl({"ban", "10.9.9.9", "60", "cheating"});
    ASSERT_EQ(ban.code, 0) << ban.out;
    // The data folder is fresh, so the first ban has number 1; the unban further down relies on
    // it.
    EXPECT_TRUE(contains(ban.out, "banned address 10.9.9.9 for 60 minutes, ban 1")) << ban.out;
    ASSERT_TRUE(link.pollUntil([&] { return link.kicked(5, "cheating"); }, 10s)) << daemon_.log();
    EXPECT_EQ(link.bans, std::vector<std::string>{"10.9.9.9"}) << "the game server is told of an address ban";
    gvl_player_leave(link.client(), 5);

    // The same address from another port, 40000 instead of 27960: the ban has to match on the
    // address alone.
    gvl_player_join(link.client(), 7, "Back", "10.9.9.9:40000", "p7");
    ASSERT_TRUE(link.pollUntil([&] { return link.kicked(7, "cheating"); }, 10s)) << daemon_.log();
    // Time for a kick too many to arrive. The two expected are those of slots 5 and 7.
    link.pollUntil([] { return false; }, 300ms);
    EXPECT_EQ(link.kicks.size(), 2u) << "slot 6 is not banned";
    DaemonProcess::Run bans = daemon_.gvctl({"bans"});
    EXPECT_TRUE(contains(bans.out, "10.9.9.9")) << bans.out;

    // Lifted, the address joins again, and the game server lifts its own ban of it.
    ASSERT_EQ(daemon_.gvctl({"unban", "1"}).code, 0);
    // The same request a second time finds nothing to lift, and gvctl says so by its exit code.
    EXPECT_EQ(daemon_.gvctl({"unban", "1"}).code, 2) << "no ban 1 in force any more";
    ASSERT_TRUE(link.pollUntil([&] { return !link.unbans.empty(); }, 10s)) << daemon_.log();
    EXPECT_EQ(link.unbans, std::vector<std::string>{"10.9.9.9"});
    gvl_player_leave(link.client(), 7);
    gvl_player_join(link.client(), 8, "Forgiven", "10.9.9.9:40001", "p8");
    // Being listed as online proves that the join was handled, so the missing kick below is not
    // just one that has yet to come.
    ASSERT_TRUE(link.pollUntil([&] { return contains(daemon_.gvctl({"online"}).out, "Forgiven"); }, 10s));
    EXPECT_FALSE(link.kicked(8, "cheating"));
}

TEST_F(DaemonLinkTest, ControlRequestsAreCheckedAndAnswered)
{
    GameLink link(daemon_.port());
    ASSERT_TRUE(link.pollUntil([&] { return link.connected; }, 10s));
    gvl_player_join(link.client(), 2, "Someone", "10.9.9.2:27960", "p2");
    // The requests below name slot 2, so gvserver must have handled the join first.
    ASSERT_TRUE(link.pollUntil([&] { return daemon_.logHas("join \"demo\" slot 2"); }, 10s));
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
    };
    // Run in this order against one player. The kick that succeeds comes last, because the line
    // said to slot 2 needs the player still there.
    const Case cases[] = {
        {{"kick", "demo", "9"}, 2, "no player in slot 9"},
        {{"kick", "elsewhere", "2"}, 2, "no game server elsewhere"},
        {{"say", "demo", "all", "hello everyone"}, 0, ""},
        {{"say", "demo", "2", "hello you"}, 0, ""},
        {{"kick", "demo", "2", "go away"}, 0, "kicked demo slot 2"},
    };
    for (const Case& c : cases) {
        DaemonProcess::Run run = daemon_.gvctl(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[0] << " " << c.args[1] << ": " << run.out;
        // For the two say requests the expected text is empty and matches whatever was printed;
        // their effect is checked on the link below.
        EXPECT_TRUE(contains(run.out, c.out)) << run.out;
    }
    // The kick was ordered after both say lines on the same link, so once it has arrived they have
    // too, and says can be compared as a whole.
    ASSERT_TRUE(link.pollUntil([&] { return link.kicked(2, "go away"); }, 10s));
    // The word "all" on the command line reaches the game server as GVL_ALL_SLOTS, a slot number
    // as itself.
    EXPECT_EQ(link.says, (std::vector<std::pair<uint16_t, std::string>>{{GVL_ALL_SLOTS, "hello everyone"},
                                                                        {2, "hello you"}}));
    EXPECT_TRUE(contains(daemon_.log(), "(gvctl by ")) << daemon_.log();
    // A request longer than the protocol allows is refused, and the daemon goes on.
    DaemonProcess::Run longSay = daemon_.gvctl({"say", "demo", "all", std::string(5000, 'x')});
    EXPECT_NE(longSay.code, 0);
    // Shows that gvserver still answers on its control socket after the refused request.
    EXPECT_EQ(daemon_.gvctl({"online"}).code, 0);
}

TEST_F(DaemonLinkTest, TheCommandLineSaysWhatIsWrongWithItsExitCode)
{
    // Runs gvserver in the foreground through the shell and returns its exit code, or -1 if it did
    // not exit normally. Arguments are put in single quotes, so they must not contain any. It is
    // meant for runs that end by themselves, since it waits for them.
    auto run = [](std::vector<std::string> args, const std::filesystem::path& out) {
        std::string line = GVSERVER_PATH;
        for (const std::string& a : args) line += " '" + a + "'";
        line += " > " + out.string() + " 2>&1";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::filesystem::path out = daemon_.dir() / "run.out";
    EXPECT_EQ(run({"--help"}, out), 0);
    // The help text lists the exit codes, among them the 4 expected below.
    EXPECT_TRUE(contains(readText(out), "4  cannot listen"));
    EXPECT_EQ(run({}, out), 1);
    EXPECT_EQ(run({"--config"}, out), 1);
    // Checking a configuration works while another gvserver runs with it, so it does not depend on
    // the control socket being free.
    EXPECT_EQ(run({"--config", daemon_.config().string(), "--check-config"}, out), 0) << readText(out);
    // Another gvserver answers on the control socket: this one does not take over.
    EXPECT_EQ(run({"--config", daemon_.config().string()}, out), 4) << readText(out);
    EXPECT_TRUE(contains(readText(out), "another gvserver answers on the control socket")) << readText(out);
    ::chmod((daemon_.dir() / "demo.secret").c_str(), 0644);
    // The other gvserver still runs, yet the code is 2 and not 4: the mode of the secret file is
    // judged before the control socket is tried.
    EXPECT_EQ(run({"--config", daemon_.config().string()}, out), 2);
    // The message has to contain the very command that mends it, with the file's full path.
    EXPECT_TRUE(contains(readText(out), "chmod 600 " + (daemon_.dir() / "demo.secret").string())) << readText(out);
    // The running one was not disturbed, and stops cleanly.
    EXPECT_EQ(daemon_.gvctl({"online"}).code, 0);
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait(), 0);
    EXPECT_TRUE(daemon_.logHas("gvserver stopped"));
    // A clean stop removes the control socket from the data folder.
    EXPECT_FALSE(std::filesystem::exists(daemon_.data() / "gvserver.sock"));
}

// --- with the real module on slot 1 ---------------------------------------------------------

class DaemonModuleTest : public ModulePlayerTest {
protected:
    // The key line fixes the identity of the player on slot 1 for all these tests.
    DaemonModuleTest() : ModulePlayerTest(kKeyLine) {}

    // Ten frames run before there is a gvserver or a link. What the module sent in them is counted
    // as seen, so frame() will not forward it later.
    void SetUp() override
    {
        ModulePlayerTest::SetUp();
        for (int i = 0; i < 10; ++i) moduleFrame();
        seen_ = game().packets.size();
    }
    // The link goes first, since its hook hands frames to the module; the module's own fixture is
    // taken down last, when nothing can call into it any more.
    void TearDown() override
    {
        link_.reset();
        daemon_.reset();
        ModulePlayerTest::TearDown();
    }

    // Starts gvserver and brings the link up, but lets no player join, so a test can place a ban
    // or add another player before calling joinModule().
    void startDaemon(const std::string& policy = kPolicy)
    {
        daemon_ = std::make_unique<DaemonProcess>(policy);
        daemon_->start();
        link_ = std::make_unique<GameLink>(daemon_->port());
        link_->onToPlayer = [this](uint16_t slot, const std::vector<uint8_t>& frame) {
            // Slot 1 is the module's. Frames for other slots stay in toPlayer, where a codec
            // client can pick them up.
            if (slot != 1) return;
            // The module gets a copy of exactly the frame's size, so reading past the end leaves
            // the allocation, where a memory checker can see it. Whatever the module writes into
            // the buffer, the frame recorded in toPlayer keeps its bytes.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
            memcpy(exact.get(), frame.data(), frame.size());
            cl_receivePacket(gi(), static_cast<int>(frame.size()), exact.get());
        };
        ASSERT_TRUE(link_->pollUntil([&] { return link_->connected; }, 10s)) << daemon_->log();
    }
    void joinModule() { gvl_player_join(link_->client(), 1, "Player", "10.9.9.1:27960", "p1"); }

    // Advances the clock first, so the module's code sees the new time. It neither forwards
    // packets nor polls the link; frame() does both.
    void moduleFrame()
    {
        host_advanceTick(50);
        ca(gi(), 40);
    }
    // One game frame: the module's, its packets to gvserver, the link.
    void frame()
    {
        moduleFrame();
        // seen_ is an index into the list of all packets the fake game recorded, so each one is
        // forwarded once and in order. Forwarding goes on while the link is down, which the
        // restart test needs.
        while (seen_ < game().packets.size()) {
            const auto& p = game().packets[seen_++];
            gvl_module_data(link_->client(), 1, p.data(), p.size());
        }
        link_->poll(5);
        // Runs after the poll, outside any library callback, so it sees what has just arrived and
        // may itself call the library.
        if (beside_) beside_();
    }
    // The counterpart of pollUntil that runs whole game frames between looks. The limit is
    // wall-clock time, while each pass moves the game's time on by 50 ms.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end; frame())
            if (done()) return true;
        return done();
    }
    // The key is a C string, so a first character of 0 means that there is none yet.
    bool keyed() const { return g_link.packetKey[0] != 0; }
    // The module prints this line in answer to a hello, so the count tells whether a session was
    // kept or begun anew.
    int hellos() const { return game_->countPrintedContaining("GV Server assigned guid"); }
    std::string moduleKey() const { return std::string(g_link.packetKey); }
    std::string online() { return daemon_->gvctl({"online"}).out; }
    // A line of `gvctl online` for slot 1 says its stage.
    bool scrambledOnline()
    {
        std::istringstream in(online());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("demo", 0) == 0 && contains(line, "scrambled")) return true;
        return false;
    }
    void scrambled()
    {
        // Two separate views of the same handshake: first the module must hold a key, then
        // gvserver must report the slot as scrambled. Tests that go on need both sides there.
        ASSERT_TRUE(runUntil([&] { return keyed(); }, 30s)) << daemon_->log() << game().printedSince();
        ASSERT_TRUE(runUntil([&] { return scrambledOnline(); }, 10s)) << online();
    }
    std::string violations(const std::string& kind = "rule_violation")
    {
        return daemon_->gvctl({"violations", "--kind", kind}).out;
    }

    std::unique_ptr<DaemonProcess> daemon_;
    std::unique_ptr<GameLink> link_;
    size_t seen_ = 0;
    std::function<void()> beside_;
};

TEST_F(DaemonModuleTest, APlayersRoadFromHelloToViolationSayKickAndStoredScreenshot)
{
    startDaemon();
    joinModule();
    scrambled();
    EXPECT_EQ(hellos(), 1);
    // With the rate still in range nothing may be recorded, so the entry found later comes from
    // the change below.
    EXPECT_TRUE(violations().find("rate=") == std::string::npos);

    game().setCvar("rate", "40000");
    ASSERT_TRUE(runUntil([&] { return !link_->says.empty(); }, 30s)) << daemon_->log();
    // The say template of kPolicy filled in: %rule% became "rate in 8000 to 25000" and %value%
    // became "40000".
    EXPECT_EQ(link_->says[0], (std::pair<uint16_t, std::string>{1, "broke rate in 8000 to 25000 with 40000"}));
    // kick_after is 2, so the first breach only brings the say, and the kick needs the rule to be
    // found broken once more.
    ASSERT_TRUE(runUntil([&] { return link_->kicked(1, "anti-cheat: rate"); }, 60s)) << daemon_->log();
    // The kick callback merely records the order; the test, as the game server, has to report the
    // leave itself.
    gvl_player_leave(link_->client(), 1);
    ASSERT_TRUE(runUntil([&] { return contains(violations(), "rate=40000"); }, 10s)) << violations();
    EXPECT_TRUE(contains(violations(), "rate in 8000 to 25000"));
    EXPECT_TRUE(daemon_->logHas("warning session: violation \"demo\" slot 1 \"Player\""));
    EXPECT_TRUE(daemon_->logHas("info action: kick \"demo\" slot 1"));

    // The violation's screenshot is stored whole; the export matches its MD5.
    ASSERT_TRUE(runUntil([&] { return daemon_->logHas("stored \"demo\" slot 1"); }, 10s)) << daemon_->log();
    // Opened for reading only, as gvserver is still running and using the same data folder.
    Store store(daemon_->data(), Store::Mode::ReadOnly);
    std::vector<ScreenshotRow> shots = store.screenshots(0);
    ASSERT_FALSE(shots.empty());
    // kPolicy's intervals of an hour keep scheduled shots away, so the violation accounts for each
    // row.
    for (const ScreenshotRow& row : shots) EXPECT_EQ(row.reason, "violation");
    const std::filesystem::path exported = daemon_->dir() / "shot.png";
    DaemonProcess::Run run = daemon_->gvctl({"screenshots", "export", std::to_string(shots[0].id), exported.string()});
    ASSERT_EQ(run.code, 0) << run.out;
    const std::vector<uint8_t> png = gvtest::readBytes(exported);
    // The size is checked first, because memcmp reads eight bytes for the PNG signature.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(memcmp(png.data(), "\x89PNG\r\n\x1A\n", 8), 0);
    // Hashes the exported bytes afresh, so a file cut short or altered on its way from upload to
    // export would differ from the stored sum.
    EXPECT_EQ(md5Hex(png.data(), png.size()), shots[0].md5);
    EXPECT_TRUE(daemon_->logHas("sha256 " + shots[0].sha256));

    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0);
}

TEST_F(DaemonModuleTest, SighupKeepsTheSessionAndDealsTheNewRuleABrokenFileKeepsTheOld)
{
    // 100 breaks no rule of kPolicy, which speaks of rate alone. It becomes a violation once the
    // second configuration allows only 1 to 30.
    game().setCvar("cl_maxpackets", "100");
    startDaemon();
    joinModule();
    scrambled();
    // Kept to compare after both reloads; a new session or another stage would change the text.
    const std::string before = online();

    // A table that gvserver does not know makes the file invalid, and the reload must leave the
    // running policy in force.
    daemon_->writeConfig(std::string(kPolicy) + "[policy.default.nonsense]\n");
    daemon_->signal(SIGHUP);
    ASSERT_TRUE(runUntil([&] { return daemon_->logHas("the old one stays"); }, 10s)) << daemon_->log();

    daemon_->writeConfig(withRule("cl_maxpackets", 1, 30));
    daemon_->signal(SIGHUP);
    ASSERT_TRUE(runUntil([&] { return daemon_->logHas("1 sessions follow the new policy"); }, 10s)) << daemon_->log();
    ASSERT_TRUE(runUntil([&] { return contains(violations(), "cl_maxpackets=100"); }, 30s))
        << violations() << daemon_->log();
    EXPECT_EQ(online(), before) << "the same session, still scrambled";
    // Still the one hello from the start: the new rule was dealt within the running session.
    EXPECT_EQ(hellos(), 1);
    EXPECT_FALSE(contains(violations(), "rate="));
}

TEST_F(DaemonModuleTest, KilledOrStoppedDuringUploadsTheStoreHoldsOnlyWholeScreenshotsAndNothingSentIsLost)
{
    startDaemon();
    joinModule();
    scrambled();
    // All rounds use the same data folder, so what they store adds up and is checked together at
    // the end.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Shots asked for and on their way; gvserver dies at a different point each round.
        ASSERT_EQ(daemon_->gvctl({"screenshot", "demo", "1"}).code, 0);
        // Round 0 waits 150 ms here and 100 ms after the second request, round 1 waits 400 and
        // 250, round 2 waits 650 and 400, so the uploads have got to a different point each time.
        runUntil([] { return false; }, std::chrono::milliseconds(150 + 250 * round));
        ASSERT_EQ(daemon_->gvctl({"screenshot", "demo", "1"}).code, 0);
        runUntil([] { return false; }, std::chrono::milliseconds(100 + 150 * round));
        // The last round stops cleanly: the slot's key is kept all the same.
        const int how = round == 2 ? SIGTERM : SIGKILL;
        daemon_->signal(how);
        // SIGTERM must end in exit code 0, SIGKILL shows as 128 + 9 = 137.
        EXPECT_EQ(daemon_->wait(), how == SIGTERM ? 0 : 128 + SIGKILL);

        // While gvserver is down the player asks for the player list: the
        // library holds it, scrambled under the session that is gone.
        ASSERT_TRUE(runUntil([&] { return !link_->connected; }, 10s));
        // Counted before the command, so that the check below proves the module sent something
        // while the link was down.
        const size_t before = game().packets.size();
        command("gv_Plist");
        runUntil([] { return false; }, 100ms);
        ASSERT_GT(game().packets.size(), before);

        // Read before the restart; a different key afterwards is the proof of a new session, since
        // keyed() alone would be true of the old key as well.
        const std::string keyBefore = moduleKey();
        // The port and configuration are unchanged, so the library can reach gvserver again
        // without being told. The log starts afresh for logHas.
        daemon_->start();
        // The library links again and tells the state itself: the hello, then the player.
        ASSERT_TRUE(runUntil([&] { return link_->connected; }, 15s)) << daemon_->log();
        ASSERT_TRUE(runUntil([&] { return keyed() && moduleKey() != keyBefore; }, 30s))
            << "a fresh hello, with new keys, after the restart\n" << daemon_->log() << link_->logs;
        ASSERT_TRUE(runUntil([&] { return scrambledOnline(); }, 30s)) << online() << daemon_->log();
        ASSERT_TRUE(runUntil(
            [&] {
                // The forwards kept in the store outlive each restart. At least one per round must
                // be there: 1 after round 0, 2 after round 1, 3 after round 2. A request lost
                // while gvserver was down would leave the count short.
                const std::string forwards = violations("forward");
                size_t n = 0;
                for (size_t at = forwards.find("BD"); at != std::string::npos; at = forwards.find("BD", at + 1)) ++n;
                return n >= static_cast<size_t>(round + 1);
            },
            20s))
            << violations("forward") << daemon_->log();
    }
    // One more shot that is let finish, then a clean stop.
    ASSERT_EQ(daemon_->gvctl({"screenshot", "demo", "1"}).code, 0);
    // logHas reads only what was logged since the last start, so a shot stored in an earlier round
    // does not satisfy this.
    ASSERT_TRUE(runUntil([&] { return daemon_->logHas("stored \"demo\" slot 1"); }, 30s)) << daemon_->log();
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0);

    Store store(daemon_->data(), Store::Mode::ReadOnly);
    const std::vector<ScreenshotRow> shots = store.screenshots(0);
    EXPECT_FALSE(shots.empty());
    // Each row must have its file, and the file's bytes must give the recorded hash: a row for a
    // half-written shot would fail one or the other.
    for (const ScreenshotRow& row : shots) {
        ASSERT_TRUE(std::filesystem::exists(row.file)) << row.file;
        const std::vector<uint8_t> bytes = gvtest::readBytes(row.file);
        EXPECT_EQ(sha256Hex(bytes.data(), bytes.size()), row.sha256);
    }
    // The reverse check, from the folder's side: after the clean stop no temporary file of a
    // broken upload may be left among the shots.
    for (const auto& entry : std::filesystem::directory_iterator(daemon_->data() / "screenshots"))
        EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
}

// A ban of the player's identity applies once the session learns it.
TEST_F(DaemonModuleTest, AnIdentityBanKicksThePlayerOnceTheSessionLearnsTheIdentity)
{
    startDaemon();
    // Computed from the module's own key line, so the ban names the very player who joins below.
    const std::string identity = gvproto::playerIdentityOf(kKeyLine);
    DaemonProcess::Run ban = daemon_->gvctl({"ban", identity, "0", "banned for good"});
    ASSERT_EQ(ban.code, 0) << ban.out;
    // Joins after the ban is in place. The ban names no address, so it cannot match at the join
    // and takes effect when the handshake has given the identity.
    joinModule();
    ASSERT_TRUE(runUntil([&] { return link_->kicked(1, "banned for good"); }, 30s)) << daemon_->log();
    EXPECT_TRUE(daemon_->logHas("identity banned (ban 1)")) << daemon_->log();
    // The banned player's session must not show up as scrambled.
    EXPECT_FALSE(scrambledOnline());
}

// The player list, kick votes and the remote console, answered from what
// the game server's link says and the policy's threshold and admins.
TEST_F(DaemonModuleTest, PlayerListKickVotesAndTheRemoteConsoleFollowTheLinkAndThePolicy)
{
    const std::string admins = "admins = [\"" + gvproto::playerIdentityOf(kKeyLine) + "\"]\n";
    std::string policy = kPolicy;
    // Placed right before a key of [policy.default]. Appended at the end of the text it would
    // belong to [policy.default.on_violation], the last table there.
    policy.insert(policy.find("kick_vote_threshold"), admins);
    startDaemon(policy);
    // Slot 2 exists only as the link reports it; no client answers for it. That is enough to be
    // listed and voted against.
    gvl_player_join(link_->client(), 2, "Other", "10.9.9.2:27960", "p2");
    joinModule();
    scrambled();
    // The rcon callback only records requests. They are answered here, after the poll has
    // returned, and then cleared so that each gets one result.
    beside_ = [&] {
        for (const auto& [request, line] : link_->rcons)
            gvl_rcon_result(link_->client(), request, 1, line == "status" ? "map: q3dm17" : "unknown command");
        link_->rcons.clear();
    };
    // Types a command and waits for its answer. The mark is taken first, so an equal line printed
    // by an earlier command does not count.
    auto printedAfter = [&](const std::string& line, const std::string& part, int times) {
        const size_t from = mark();
        command(line);
        return runUntil([&] { return game().countPrintedContaining(part, from) >= times; }, 10s);
    };
    EXPECT_TRUE(printedAfter("gv_Plist", "Players: 2", 1)) << game().printedSince();
    EXPECT_TRUE(runUntil([&] { return game().countPrintedContaining("2 Other") >= 1; }, 5s)) << game().printedSince();
    // One vote per voter: the second of the same player counts once.
    EXPECT_TRUE(printedAfter("gv_Kick 2", "your vote against Other counts (1 of 2)", 1)) << game().printedSince();
    // The count must still read 1 of 2. printedAfter looks only at new output, so this is a second
    // answer and not the first one seen again.
    EXPECT_TRUE(printedAfter("gv_Kick 2", "your vote against Other counts (1 of 2)", 1)) << game().printedSince();
    EXPECT_TRUE(printedAfter("gv_Kick 1", "you cannot vote against yourself", 1)) << game().printedSince();
    EXPECT_TRUE(link_->kicks.empty());
    // Works because the module's player is in the admins list inserted above.
    EXPECT_TRUE(printedAfter("GV_RCON status", "map: q3dm17", 1)) << game().printedSince() << daemon_->log();

    // At a threshold of one, the vote kicks.
    std::string lower = policy;
    // "kick_vote_threshold = 2" is 23 characters long, so the replacement swaps the setting
    // exactly and keeps the admins line before it.
    lower.replace(lower.find("kick_vote_threshold = 2"), 23, "kick_vote_threshold = 1");
    daemon_->writeConfig(lower);
    daemon_->signal(SIGHUP);
    ASSERT_TRUE(runUntil([&] { return daemon_->logHas("reloaded"); }, 10s)) << daemon_->log();
    // A vote is needed after the reload as well; the one cast under the old threshold has not
    // kicked anybody.
    command("gv_Kick 2");
    ASSERT_TRUE(runUntil([&] { return link_->kicked(2, "kicked by vote"); }, 10s)) << daemon_->log();
}

// A codec client on slot 2 of the same game server: whatever it sends
// costs its own session, while the module's on slot 1 goes on.
TEST_F(DaemonModuleTest, AHostileClientCostsItsOwnSessionOnly)
{
    startDaemon();
    joinModule();
    scrambled();
    CodecClient hostile;
    // Index of the next frame of slot 2 to read, kept across calls because toPlayer only grows.
    // The lambda holds these locals by reference, so frame() must not run once they are gone.
    size_t read = 0;
    bool joined = false, acked = false;
    beside_ = [&] {
        auto& frames = link_->toPlayer[2];
        for (; read < frames.size(); ++read) {
            hostile.read(frames[read]);
            // The client's side of the handshake: it answers the first frame with its join and,
            // once a hello has been seen, acknowledges it. Each is sent once, however many frames
            // follow.
            if (!joined) {
                const Bytes j = hostile.join();
                gvl_module_data(link_->client(), 2, j.data(), j.size());
                joined = true;
            } else if (hostile.hello.seen && !acked) {
                const Bytes a = hostile.ack();
                gvl_module_data(link_->client(), 2, a.data(), a.size());
                acked = true;
            }
        }
    };
    gvl_player_join(link_->client(), 2, "Hostile", "10.9.9.2:27960", "p2");
    ASSERT_TRUE(runUntil([&] { return acked; }, 20s)) << daemon_->log();
    // Lets gvserver handle the acknowledgement before the junk starts.
    runUntil([] { return false; }, 300ms);
    // Garbage of every kind, then a flood over the session's budget.
    uint32_t x = 7;
    // Lengths run from 1 to 40 bytes and the generator starts from a fixed value, so each run
    // makes the same junk. Even rounds send it raw, odd ones scrambled with the session's key, so
    // that it also gets past the unscrambling.
    for (int i = 0; i < 200; ++i) {
        Bytes junk(1 + i % 40);
        for (uint8_t& b : junk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        const Bytes f = i % 2 ? hostile.scrambled(junk) : junk;
        gvl_module_data(link_->client(), 2, f.data(), f.size());
    }
    ASSERT_TRUE(runUntil([&] { return contains(violations("protocol"), "Hostile"); }, 10s)) << violations("protocol");
    // Sends until the kick arrives, 5000 frames at the most. A full frame on each hundredth pass
    // polls the link, which lets the flood out and the kick in, and keeps the module on slot 1
    // running.
    for (int i = 0; i < 5000 && !link_->kicked(2, "anti-cheat: the client sent more than its budget"); ++i) {
        const Bytes f = hostile.scrambled(std::string("BCR0"));
        gvl_module_data(link_->client(), 2, f.data(), f.size());
        if (i % 100 == 0) frame();
    }
    ASSERT_TRUE(runUntil([&] { return link_->kicked(2, "anti-cheat: the client sent more than its budget"); }, 20s))
        << daemon_->log();
    // The module's session goes on: still scrambled, and its rules still hold.
    EXPECT_TRUE(scrambledOnline());
    game().setCvar("rate", "40000");
    ASSERT_TRUE(runUntil([&] { return !link_->says.empty(); }, 30s)) << daemon_->log();
    // The first line said goes to slot 1 for its rate, so the other client's misbehaviour brought
    // no say before it.
    EXPECT_EQ(link_->says[0].first, 1);
    EXPECT_TRUE(link_->connected);
    EXPECT_EQ(link_->connects, 1) << "the link itself never dropped";
}

} // namespace
} // namespace gvserver::testing

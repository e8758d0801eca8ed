// client_test.cpp -- the C library against the tests' gvserver: the
// handshake both ways, back-off, the queue and its bounds, the state replay
// after a reconnect, what is sent again and what is not, and TLS.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_gvserver.h"
#include "gvlink/gvlink.h"
#include "link_codec.hpp"

using namespace gvlink;
using gvtest::FakeGvserver;
using gvtest::steadyMs;

namespace {

// Collects what the callbacks report, in the order they fire. Its address travels as the user
// pointer of GvlCallbacks, so it has to live as long as the client that calls back into it.
struct Recorder {
    // Set by create() once gvl_create has returned. Only the rcon callback reads it, to answer on
    // the same client.
    GvlClient* client = nullptr;
    std::vector<std::string> logs;  // "level: line"
    std::vector<std::string> orders;
    std::vector<int> link_states;

    // Matches a substring of a line. The level is read from the first character, so this works for
    // one-digit levels only; the default of -1 accepts a line of whatever level.
    bool logged(const std::string& part, int level = -1) const
    {
        for (const std::string& l : logs)
            if (l.find(part) != std::string::npos && (level < 0 || l[0] - '0' == level)) return true;
        return false;
    }
};

// The lambdas capture nothing, because only then do they convert to the plain function pointers a
// C interface takes. What they need comes in through the user pointer instead.
GvlCallbacks callbacksFor(Recorder* r)
{
    GvlCallbacks cb{};
    cb.user = r;
    // The data comes with a length and need not end in a zero byte, so the string is built from
    // both.
    cb.to_player = [](void* u, uint16_t slot, const uint8_t* data, size_t length) {
        static_cast<Recorder*>(u)->orders.push_back("to_player " + std::to_string(slot) + " " +
                                                    std::string(reinterpret_cast<const char*>(data), length));
    };
    cb.kick = [](void* u, uint16_t slot, const char* reason) {
        static_cast<Recorder*>(u)->orders.push_back("kick " + std::to_string(slot) + " " + reason);
    };
    cb.ban = [](void* u, const char* address, uint32_t minutes, const char* reason) {
        static_cast<Recorder*>(u)->orders.push_back("ban " + std::string(address) + " " + std::to_string(minutes) + " " + reason);
    };
    cb.unban = [](void* u, const char* address) {
        static_cast<Recorder*>(u)->orders.push_back("unban " + std::string(address));
    };
    cb.say = [](void* u, uint16_t slot, const char* line) {
        static_cast<Recorder*>(u)->orders.push_back("say " + std::to_string(slot) + " " + line);
    };
    // Answers from inside the callback, so the library is called again while it is still
    // delivering the order. "status" under request 77 is recorded as "rcon 77 status" and answered
    // with "ran status" under the same number.
    cb.rcon = [](void* u, uint32_t request, const char* line) {
        auto* r = static_cast<Recorder*>(u);
        r->orders.push_back("rcon " + std::to_string(request) + " " + line);
        gvl_rcon_result(r->client, request, 1, ("ran " + std::string(line)).c_str());
    };
    cb.link_state = [](void* u, int connected) { static_cast<Recorder*>(u)->link_states.push_back(connected); };
    cb.log = [](void* u, int level, const char* line) {
        static_cast<Recorder*>(u)->logs.push_back(std::to_string(level) + ": " + line);
    };
    return cb;
}

// What gvserver received, one short line per message, seq left out.
std::string describe(const Message& m)
{
    // The branches have to be if constexpr: each one reads fields that the other message types
    // lack, and a plain if would not compile. A type without a branch becomes "other", which makes
    // a comparison fail visibly instead of passing over the message.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Fields are joined by single spaces, also when one is empty: a join without a player
            // id ends in a space, and the expected strings have to carry it.
            if constexpr (std::is_same_v<T, ServerHello>) return "hello " + x.server_name + " " + x.game + " " + x.map;
            else if constexpr (std::is_same_v<T, PlayerJoin>)
                return "join " + std::to_string(x.slot) + " " + x.name + " " + x.address + " " + x.player_id;
            else if constexpr (std::is_same_v<T, PlayerLeave>) return "leave " + std::to_string(x.slot);
            else if constexpr (std::is_same_v<T, PlayerRename>) return "rename " + std::to_string(x.slot) + " " + x.name;
            else if constexpr (std::is_same_v<T, ModuleData>)
                return "data " + std::to_string(x.slot) + " " + std::string(x.data.begin(), x.data.end());
            else if constexpr (std::is_same_v<T, MapChange>) return "map " + x.map;
            else if constexpr (std::is_same_v<T, RconResult>)
                return "rcon_result " + std::to_string(x.request) + (x.ok ? " ok " : " failed ") + x.answer;
            else return "other";
        },
        m);
}

// Message types without a seq field give 0, which no numbered message has, since numbering starts
// at 1.
uint64_t seqOf(const Message& m)
{
    return std::visit([](const auto& x) -> uint64_t {
        if constexpr (requires { x.seq; }) return x.seq;
        else return 0;
    }, m);
}

// Client and server run in one thread and move only when runUntil() turns the crank. A test calls
// startServer() first, because config() asks the server for its port, then create(), and then
// queues messages and runs both sides.
class LinkClient : public ::testing::Test {
protected:
    void startServer(FakeGvserver::Options options = {}) { server = std::make_unique<FakeGvserver>(std::move(options)); }

    // The returned config points into secret_ instead of owning the bytes, so a later config()
    // call changes what an earlier config points to. TLS stays off, which the library accepts here
    // because the host is a loopback address.
    GvlConfig config(const std::string& secret = "sesame")
    {
        secret_ = secret;
        GvlConfig c{};
        c.host = "127.0.0.1";
        c.port = server->port();
        c.server_id = "ts1";
        c.secret = reinterpret_cast<const uint8_t*>(secret_.data());
        c.secret_length = secret_.size();
        return c;
    }

    GvlClient* create(const GvlConfig& c)
    {
        GvlCallbacks cb = callbacksFor(&rec);
        client = gvl_create(&c, &cb);
        rec.client = client;
        return client;
    }

    // Runs the library and the server side by side until done() or ms pass.
    bool runUntil(const std::function<bool()>& done, int ms = 4000, bool serve = true)
    {
        // done() is checked after each round, so at least one poll happens before success is
        // reported. A done() that stays false turns the call into "run for ms milliseconds", which
        // the tests use to give unwanted messages time to show up. With serve false the server is
        // not stepped and cannot complete another handshake.
        int64_t deadline = steadyMs() + ms;
        while (steadyMs() < deadline) {
            // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
            // function that returns bool. The poll's timeout of 2 ms keeps the two sides
            // alternating quickly.
            EXPECT_EQ(gvl_poll(client, 2), GVL_OK);
            if (serve) server->step();
            if (done()) return true;
        }
        return false;
    }

    // The descriptions of what the server received on connection n.
    std::vector<std::string> receivedOn(size_t n) const
    {
        // received is one list across all connections, and connection_starts holds the index at
        // which each connection begins. With starts {0, 3} and 10 messages, connection 1 is
        // messages 3 to 9. The last connection runs to the end of the list, and at() throws if
        // connection n was never made.
        std::vector<std::string> out;
        size_t begin = server->connection_starts.at(n);
        size_t end = n + 1 < server->connection_starts.size() ? server->connection_starts[n + 1] : server->received.size();
        for (size_t i = begin; i < end; ++i) out.push_back(describe(server->received[i]));
        return out;
    }

    // The hello and both joins are handed over before the first poll, so they wait in the library
    // until the handshake is done. Afterwards slots 1 and 2 are taken and the server holds exactly
    // these three messages. A failed ASSERT in here leaves only this helper, not the test that
    // called it.
    void connectWithPlayers()
    {
        ASSERT_EQ(gvl_server_hello(client, "Test server", "teeworlds", "dm1"), GVL_OK);
        ASSERT_EQ(gvl_player_join(client, 1, "alice", "127.0.0.1:4001", "id-a"), GVL_OK);
        ASSERT_EQ(gvl_player_join(client, 2, "bob", "127.0.0.1:4002", "id-b"), GVL_OK);
        ASSERT_TRUE(runUntil([&] { return gvl_connected(client) && server->received.size() >= 3; }));
    }

    void TearDown() override { gvl_destroy(client); }

    std::unique_ptr<FakeGvserver> server;
    Recorder rec;
    GvlClient* client = nullptr;
    std::string secret_;
};

} // namespace

TEST_F(LinkClient, HandshakeThenStateThenOrdersBothWays)
{
    startServer();
    ASSERT_TRUE(create(config()));
    connectWithPlayers();
    EXPECT_EQ(receivedOn(0), (std::vector<std::string>{"hello Test server teeworlds dm1",
                                                         "join 1 alice 127.0.0.1:4001 id-a",
                                                         "join 2 bob 127.0.0.1:4002 id-b"}));
    EXPECT_EQ(rec.link_states, std::vector<int>{1});
    EXPECT_NE(server->instance, 0u);
    // Queued before the server sends its orders, so it arrives ahead of the rcon answer and sits
    // at index 3.
    ASSERT_EQ(gvl_module_data(client, 1, reinterpret_cast<const uint8_t*>("pkt"), 3), GVL_OK);

    server->send(ToPlayer{1, Bytes{'h', 'i'}});
    server->send(ToPlayer{5, Bytes{'x'}}); // no player there: not handed on
    server->send(Kick{2, "aimbot"});
    server->send(Ban{"127.0.0.1", 30, "wallhack"});
    server->send(Unban{"127.0.0.1"});
    // Unlike the ToPlayer for the empty slot 5, the all-slots value is passed on as it is and
    // shows up as 65535.
    server->send(Say{GVL_ALL_SLOTS, "welcome"});
    server->send(Rcon{77, "status"});
    // Five messages: the hello, two joins, the module data and the answer to the rcon order.
    ASSERT_TRUE(runUntil([&] { return server->received.size() >= 5; }));
    EXPECT_EQ(rec.orders, (std::vector<std::string>{"to_player 1 hi", "kick 2 aimbot", "ban 127.0.0.1 30 wallhack",
                                                    "unban 127.0.0.1", "say 65535 welcome", "rcon 77 status"}));
    EXPECT_EQ(describe(server->received[3]), "data 1 pkt");
    EXPECT_EQ(describe(server->received[4]), "rcon_result 77 ok ran status");
    // Numbered from 1, one after another.
    for (size_t i = 0; i < server->received.size(); ++i) EXPECT_EQ(seqOf(server->received[i]), i + 1);

    server->send(Close{"maintenance"});
    // The server is not stepped here. Otherwise the client could reconnect and add another 1 to
    // link_states before the check below.
    ASSERT_TRUE(runUntil([&] { return !gvl_connected(client); }, 2000, false));
    EXPECT_TRUE(rec.logged("gvserver closed the link: maintenance", GVL_LOG_WARN));
    EXPECT_EQ(rec.link_states, (std::vector<int>{1, 0}));
}

TEST_F(LinkClient, WrongSecretIsLoggedAndRetriedWithGrowingBackoff)
{
    startServer();
    ASSERT_TRUE(create(config("not the secret")));
    ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
    // Three accepts are needed to measure two pauses. At their longest these take 0.6 s and 1.2 s,
    // well inside the 5 seconds.
    ASSERT_TRUE(runUntil([&] { return server->accepts().size() >= 3; }, 5000));
    EXPECT_FALSE(gvl_connected(client));
    // The third connection has only just been accepted and may not have been refused yet, so two
    // refusals are all that can be relied on.
    EXPECT_GE(server->refused(), 2);
    EXPECT_TRUE(rec.logged("during the handshake", GVL_LOG_ERROR));
    EXPECT_TRUE(rec.logged("next attempt in"));
    const auto& at = server->accepts();
    // Accepts at 0, 500 and 1500 ms give 500 and 1000. The lower bounds sit 20 ms below the
    // shortest allowed pauses of 400 and 800. A back-off that stayed at 0.5 s would reach 600 at
    // most and fail the second lower bound.
    int64_t first = at[1] - at[0], second = at[2] - at[1];
    // 0.5 s, then 1 s, each within a fifth either way; the upper bounds
    // leave room for a loaded machine.
    EXPECT_GE(first, 380);
    EXPECT_LE(first, 1000);
    EXPECT_GE(second, 780);
    EXPECT_LE(second, 2000);
    // link_state reports finished handshakes and their loss, not attempts, so a client that never
    // got through reports nothing.
    EXPECT_TRUE(rec.link_states.empty());
}

TEST_F(LinkClient, GvserverThatFailsItsProofIsRefused)
{
    FakeGvserver::Options options;
    options.bad_proof = true;
    startServer(options);
    ASSERT_TRUE(create(config()));
    ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
    // With a hello and a join waiting there is something that could leak, which gives the check
    // for an empty received list its meaning.
    ASSERT_EQ(gvl_player_join(client, 0, "alice", "127.0.0.1:4001", ""), GVL_OK);
    ASSERT_TRUE(runUntil([&] { return rec.logged("did not prove"); }));
    // Keeps both sides running after the refusal, so that anything sent late, or on a further
    // attempt, would still be caught.
    runUntil([] { return false; }, 300);
    EXPECT_FALSE(gvl_connected(client));
    EXPECT_TRUE(rec.link_states.empty());
    // Not a byte of the game server's state went to the impostor.
    EXPECT_TRUE(server->received.empty());
}

TEST_F(LinkClient, ReconnectSendsTheStateFirstThenWhatIsStillOwed)
{
    startServer();
    ASSERT_TRUE(create(config()));
    connectWithPlayers();
    server->drop();
    // The server stays unstepped so that the link is certain to be down while the changes below
    // are made.
    ASSERT_TRUE(runUntil([&] { return !gvl_connected(client); }, 2000, false));

    // While the link is down.
    auto data = [&](uint16_t slot, const char* text) {
        return gvl_module_data(client, slot, reinterpret_cast<const uint8_t*>(text), strlen(text));
    };
    ASSERT_EQ(data(1, "A"), GVL_OK);
    // Bob's data, and bob leaves on the next line. It must not be sent, least of all to dave, who
    // takes over slot 2 further down.
    ASSERT_EQ(data(2, "B"), GVL_OK);
    ASSERT_EQ(gvl_player_leave(client, 2), GVL_OK);
    ASSERT_EQ(gvl_player_rename(client, 1, "alice2"), GVL_OK);
    ASSERT_EQ(gvl_player_join(client, 3, "carol", "127.0.0.1:4003", "id-c"), GVL_OK);
    ASSERT_EQ(data(3, "C"), GVL_OK);
    // Slot 2 again: a new player, whose data is not the old one's.
    ASSERT_EQ(gvl_player_join(client, 2, "dave", "127.0.0.1:4004", "id-d"), GVL_OK);
    ASSERT_EQ(gvl_map_change(client, "dm2"), GVL_OK);
    ASSERT_EQ(gvl_rcon_result(client, 7, 0, "no such map"), GVL_OK);

    // Three messages from the first link plus seven from the second: a hello, three joins, two
    // pieces of data and one rcon result.
    ASSERT_TRUE(runUntil([&] { return server->connection_starts.size() == 2 && server->received.size() >= 3 + 7; }));
    runUntil([] { return false; }, 200); // nothing more may come
    // The leave, the rename and the map change do not appear as messages of their own. They are
    // folded into the replayed state: the hello names dm2, slot 1 joins as alice2 and bob is gone.
    // The joins come in slot order, so dave precedes carol although he joined later. What is still
    // owed follows only after the state it refers to.
    EXPECT_EQ(receivedOn(1), (std::vector<std::string>{"hello Test server teeworlds dm2",
                                                         "join 1 alice2 127.0.0.1:4001 id-a",
                                                         "join 2 dave 127.0.0.1:4004 id-d",
                                                         "join 3 carol 127.0.0.1:4003 id-c",
                                                         "data 1 A", "data 3 C",
                                                         "rcon_result 7 failed no such map"}));
    // Replayed state gets new numbers instead of its old ones, so the sequence keeps rising across
    // the reconnect.
    for (size_t i = 1; i < server->received.size(); ++i)
        EXPECT_GT(seqOf(server->received[i]), seqOf(server->received[i - 1])) << i;
    EXPECT_EQ(rec.link_states, (std::vector<int>{1, 0, 1}));
}

// One way the first link can end. In each case the hello and the join are numbers 1 and 2, "A" is
// 3 and "B" is 4; the two numbers below decide which of the data is owed on the next link.
struct ResendCase {
    const char* what;
    uint64_t acked;     // ACK sent before the link drops
    uint64_t last_seq;  // AUTH_OK of the next link
    // Expected after the replayed hello and join, which are sent in every case.
    std::vector<std::string> resent;
};

// LinkClient is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in Test a second time.
class LinkResend : public LinkClient, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(LinkResend, OnlyWhatGvserverHasNotHandledIsSentAgain)
{
    const ResendCase& c = GetParam();
    FakeGvserver::Options options;
    // Without automatic ACKs the only one the client sees is the one sent by hand below.
    options.auto_ack = false;
    startServer(options);
    ASSERT_TRUE(create(config()));
    ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
    ASSERT_EQ(gvl_player_join(client, 1, "alice", "127.0.0.1:4001", "id-a"), GVL_OK);
    ASSERT_EQ(gvl_module_data(client, 1, reinterpret_cast<const uint8_t*>("A"), 1), GVL_OK); // seq 3
    ASSERT_EQ(gvl_module_data(client, 1, reinterpret_cast<const uint8_t*>("B"), 1), GVL_OK); // seq 4
    ASSERT_TRUE(runUntil([&] { return server->received.size() == 4; }));
    ASSERT_EQ(seqOf(server->received[2]), 3u);
    // An ACK covers everything up to its number. An ACK of 3 settles the hello, the join and "A"
    // and leaves "B"; an ACK of 2 leaves both, unless the next AUTH_OK reports more.
    server->send(Ack{c.acked});
    // Gives the client time to read the ACK before the connection goes away.
    runUntil([] { return false; }, 100);
    server->drop();
    // Takes effect with the next handshake. In the second case the ACK stopped at 2 but this says
    // 3, so "A" counts as handled and only "B" goes out again. With 100, beyond everything sent,
    // nothing is left to resend.
    server->options().last_seq = c.last_seq;
    ASSERT_TRUE(runUntil([&] { return server->connection_starts.size() == 2 && server->received.size() >= 4 + 2 + c.resent.size(); }));
    // The wait above is satisfied by the expected count. This extra time lets a message that was
    // wrongly sent again arrive and fail the comparison.
    runUntil([] { return false; }, 200);
    std::vector<std::string> expected = {"hello s g m", "join 1 alice 127.0.0.1:4001 id-a"};
    expected.insert(expected.end(), c.resent.begin(), c.resent.end());
    EXPECT_EQ(receivedOn(1), expected);
    // Numbers go on past what gvserver has seen, so nothing new is taken
    // for something it already handled.
    EXPECT_GT(seqOf(server->received[4]), std::max<uint64_t>(4, c.last_seq));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkResend,
    ::testing::Values(ResendCase{"A acknowledged by ACK", 3, 0, {"data 1 B"}},
                      ResendCase{"A handled, its ACK lost", 2, 3, {"data 1 B"}},
                      ResendCase{"neither handled", 2, 2, {"data 1 A", "data 1 B"}},
                      ResendCase{"gvserver handled more than it acknowledged", 2, 100, {}}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in these names, so "A handled, its ACK
        // lost" becomes "A_handled__its_ACK_lost". Case texts must stay distinct after this
        // replacement.
        std::string name = info.param.what;
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(LinkClient, QueueBoundsTotalAndPerPlayer)
{
    startServer();
    GvlConfig c = config();
    // Module data of 1000 bytes makes a frame of 1018.
    c.queue_limit = 4000;
    // Nothing is polled before the limits are hit, so each accepted frame stays queued. Two
    // packets for player 0 make 2036 and a third would make 3054, over 3000. One for player 1
    // brings the total to 3054, and another would make 4072, over 4000. The hello and the joins
    // are too small to change any of these outcomes.
    c.player_queue_limit = 3000;
    ASSERT_TRUE(create(c));
    ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
    ASSERT_EQ(gvl_player_join(client, 0, "a", "127.0.0.1:1", ""), GVL_OK);
    ASSERT_EQ(gvl_player_join(client, 1, "b", "127.0.0.1:2", ""), GVL_OK);
    std::vector<uint8_t> packet(1000, 'x');
    EXPECT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
    EXPECT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
    EXPECT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_ERR_FULL); // its share
    EXPECT_EQ(gvl_module_data(client, 1, packet.data(), packet.size()), GVL_OK);       // another player's room
    EXPECT_EQ(gvl_module_data(client, 1, packet.data(), packet.size()), GVL_ERR_FULL); // all of it
    EXPECT_EQ(gvl_rcon_result(client, 1, 1, std::string(1000, 'r').c_str()), GVL_ERR_FULL);
    // A refusal for lack of room depends on the size of the message: this one still fits where the
    // 1000-byte answer did not.
    EXPECT_EQ(gvl_rcon_result(client, 1, 1, "short"), GVL_OK);
    EXPECT_TRUE(rec.logged("queue full", GVL_LOG_WARN));
    // Acknowledged messages leave the queue and make room again.
    ASSERT_TRUE(runUntil([&] { return server->received.size() == 3 + 4; }));
    // The messages have reached the server by now, but room is freed only when its ACKs have come
    // back, which takes a few more rounds.
    runUntil([] { return false; }, 100);
    // Two more packets fit player 0's share only if the first two have left it; with even one
    // still counted, the second would make 3054 and be refused.
    EXPECT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
    EXPECT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
}

TEST_F(LinkClient, AStateChangeWithoutRoomRestartsTheLinkInsteadOfBeingLost)
{
    FakeGvserver::Options options;
    options.auto_ack = false; // gvserver acknowledges nothing
    startServer(options);
    GvlConfig c = config();
    // The hello (23 bytes), the join (34) and two packets (1018 each) fit;
    // another join (34) does not.
    c.queue_limit = 2100;
    ASSERT_TRUE(create(c));
    ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
    ASSERT_EQ(gvl_player_join(client, 0, "a", "127.0.0.1:1", ""), GVL_OK);
    // Both messages have been sent but not acknowledged, so they still take up room: 23 + 34
    // bytes, and with the two packets 2093 of 2100. The second join would make 2127.
    ASSERT_TRUE(runUntil([&] { return server->received.size() == 2; }));
    std::vector<uint8_t> packet(1000, 'x');
    ASSERT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
    ASSERT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_OK);
    ASSERT_EQ(gvl_module_data(client, 0, packet.data(), packet.size()), GVL_ERR_FULL);
    // The join still counts: it reaches gvserver with the next link's state.
    EXPECT_EQ(gvl_player_join(client, 1, "b", "127.0.0.1:2", ""), GVL_OK);
    EXPECT_TRUE(rec.logged("link restarted to send the state again", GVL_LOG_WARN));
    // Callbacks other than log come from inside gvl_poll only.
    EXPECT_EQ(rec.link_states, std::vector<int>{1});
    // Two messages from the first link and five from the second: the hello, two joins and the two
    // packets, which were never acknowledged and are therefore still owed.
    ASSERT_TRUE(runUntil([&] { return server->connection_starts.size() == 2 && server->received.size() >= 2 + 5; }));
    EXPECT_EQ(receivedOn(1), (std::vector<std::string>{"hello s g m", "join 0 a 127.0.0.1:1 ", "join 1 b 127.0.0.1:2 ",
                                                         "data 0 " + std::string(1000, 'x'), "data 0 " + std::string(1000, 'x')}));
    EXPECT_EQ(rec.link_states, (std::vector<int>{1, 0, 1}));
}

TEST_F(LinkClient, TextsOverTheirCapsAndBadSlotsAreRefused)
{
    startServer();
    ASSERT_TRUE(create(config()));
    const std::string name(GVL_MAX_NAME, 'n'), longName(GVL_MAX_NAME + 1, 'n');
    const std::string address(GVL_MAX_ADDRESS, '1'), longAddress(GVL_MAX_ADDRESS + 1, '1');
    const std::string id(GVL_MAX_PLAYER_ID, 'i'), longId(GVL_MAX_PLAYER_ID + 1, 'i');
    const std::string answer(GVL_MAX_RCON_ANSWER, 'a'), longAnswer(GVL_MAX_RCON_ANSWER + 1, 'a');
    // One byte longer than allowed. The case at the cap passes size() - 1 from the same buffer.
    std::vector<uint8_t> packet(GVL_MAX_MODULE_DATA + 1);
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    GvlClient* c = client;
    // The order matters, because the cases share one client. The join at its caps takes the last
    // slot, and the taken-slot, rename and module data cases after it need that player there. Slot
    // 3 is never joined and serves as the empty slot.
    const std::vector<Case> cases = {
        {"hello at its caps", [&] { return gvl_server_hello(c, name.c_str(), name.c_str(), name.c_str()); }, GVL_OK},
        {"hello with a long map", [&] { return gvl_server_hello(c, "s", "g", longName.c_str()); }, GVL_ERR_ARGUMENT},
        {"hello without a game", [&] { return gvl_server_hello(c, "s", nullptr, "m"); }, GVL_ERR_ARGUMENT},
        {"join with a long name", [&] { return gvl_player_join(c, 0, longName.c_str(), "a", ""); }, GVL_ERR_ARGUMENT},
        {"join with a long address", [&] { return gvl_player_join(c, 0, "n", longAddress.c_str(), ""); }, GVL_ERR_ARGUMENT},
        {"join with a long id", [&] { return gvl_player_join(c, 0, "n", "a", longId.c_str()); }, GVL_ERR_ARGUMENT},
        {"join past the last slot", [&] { return gvl_player_join(c, GVL_MAX_SLOTS, "n", "a", ""); }, GVL_ERR_ARGUMENT},
        {"join at its caps", [&] { return gvl_player_join(c, GVL_MAX_SLOTS - 1, name.c_str(), address.c_str(), id.c_str()); }, GVL_OK},
        {"join of a taken slot", [&] { return gvl_player_join(c, GVL_MAX_SLOTS - 1, "n", "a", ""); }, GVL_ERR_ARGUMENT},
        {"rename to a long name", [&] { return gvl_player_rename(c, GVL_MAX_SLOTS - 1, longName.c_str()); }, GVL_ERR_ARGUMENT},
        {"rename of an empty slot", [&] { return gvl_player_rename(c, 3, "n"); }, GVL_ERR_ARGUMENT},
        {"leave of an empty slot", [&] { return gvl_player_leave(c, 3); }, GVL_ERR_ARGUMENT},
        {"module data over its cap", [&] { return gvl_module_data(c, GVL_MAX_SLOTS - 1, packet.data(), packet.size()); }, GVL_ERR_ARGUMENT},
        {"module data at its cap", [&] { return gvl_module_data(c, GVL_MAX_SLOTS - 1, packet.data(), packet.size() - 1); }, GVL_OK},
        {"module data of an empty slot", [&] { return gvl_module_data(c, 3, packet.data(), 1); }, GVL_ERR_ARGUMENT},
        {"map change to a long name", [&] { return gvl_map_change(c, longName.c_str()); }, GVL_ERR_ARGUMENT},
        {"rcon answer over its cap", [&] { return gvl_rcon_result(c, 1, 1, longAnswer.c_str()); }, GVL_ERR_ARGUMENT},
        {"rcon answer at its cap", [&] { return gvl_rcon_result(c, 1, 1, answer.c_str()); }, GVL_OK},
    };
    for (const Case& k : cases) EXPECT_EQ(k.call(), k.expected) << k.what;
    // What was refused was not cut and sent either.
    ASSERT_TRUE(runUntil([&] { return server->received.size() >= 4; }));
    runUntil([] { return false; }, 200);
    EXPECT_EQ(server->received.size(), 4u); // hello, join, module data, rcon result
    // The refused hellos came after the accepted one. Had one of them been applied even in part,
    // the server name here would be "s".
    EXPECT_EQ(describe(server->received[0]), "hello " + name + " " + name + " " + name);
}

TEST_F(LinkClient, WhatGvserverMayNotSendEndsTheLink)
{
    struct Case {
        const char* what;
        Bytes frame;
        // Null marks the case whose frame and expected line are filled in inside the loop.
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"an unknown type", {0, 0, 0, 2, 0x80, 0x42}, "refused a frame from gvserver: unknown message type"},
        {"a type of the game server's", encode(MapChange{1, "x"}), "message type the other side sends"},
        {"a text over its cap", encode(Close{"x"}), nullptr}, // patched below
        {"an ACK beyond what was sent", encode(Ack{1000}), "beyond the last message sent"},
        {"a second CHALLENGE", encode(Challenge{}), "sent CHALLENGE after the handshake"},
    };
    startServer();
    ASSERT_TRUE(create(config()));
    connectWithPlayers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes frame = c.frame;
        const char* expected = c.logged;
        // The frame is built by hand: a length of 4, the two-byte type 0x8009 and the count
        // 0x0401, which is 1025. No text follows, so the expected line shows that the count is
        // judged against the cap before the missing bytes matter.
        if (!expected) {
            // CLOSE whose reason claims 1025 bytes: refused on its count.
            frame = {0, 0, 0, 4, 0x80, 0x09, 0x04, 0x01};
            expected = "text or blob over its cap";
        }
        // Taken before the frame is sent, so that a higher count afterwards proves a new
        // connection and not the old one still standing.
        size_t connections = server->accepts().size();
        // Otherwise a line from an earlier case could satisfy the check for this one.
        rec.logs.clear();
        server->sendRaw(frame);
        // The condition is tested after every single poll, so the gap before the reconnect is seen
        // even though the server keeps serving.
        ASSERT_TRUE(runUntil([&] { return !gvl_connected(client); }, 2000));
        EXPECT_TRUE(rec.logged(expected, GVL_LOG_ERROR));
        // And comes back.
        ASSERT_TRUE(runUntil([&] { return gvl_connected(client) && server->accepts().size() > connections; }));
    }
}

TEST(LinkClientConfig, PlainTextToAnotherMachineIsRefusedAtCreate)
{
    Recorder rec;
    GvlCallbacks cb = callbacksFor(&rec);
    // The array also holds the terminating zero; secret_length is given as 1 to leave it out.
    const uint8_t secret[] = "s";
    // An IPv4 address, a host name and an IPv6 address, none of them loopback. "::2" differs from
    // the accepted "::1" in its last digit only, so a check on the prefix would not do.
    for (const char* host : {"192.0.2.1", "gvserver.example", "::2"}) {
        GvlConfig c{};
        c.host = host;
        c.server_id = "ts1";
        c.secret = secret;
        c.secret_length = 1;
        EXPECT_EQ(gvl_create(&c, &cb), nullptr) << host;
    }
    EXPECT_TRUE(rec.logged("TLS is required", GVL_LOG_ERROR));
    for (const char* host : {"127.0.0.1", "127.3.4.5", "::1", "localhost"}) {
        GvlConfig c{};
        c.host = host;
        c.server_id = "ts1";
        c.secret = secret;
        c.secret_length = 1;
        GvlClient* client = gvl_create(&c, &cb);
        EXPECT_NE(client, nullptr) << host;
        gvl_destroy(client);
    }
}

// Adds a TLS context to the fixture. The fixture owns it and the server gets only the pointer, so
// the context is released after the server.
class LinkTls : public LinkClient {
protected:
    // gvserver with a certificate of its own for the given address.
    void serveWith(const gvtest::TestCertificate& served)
    {
        ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, served.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, served.key_file.c_str(), SSL_FILETYPE_PEM), 1);
        FakeGvserver::Options options;
        options.tls = ctx;
        startServer(options);
    }
    // Calls config(), which needs the port, so serveWith() has to come first. The CA path points
    // into the caller's certificate object, which must outlive the use of this config.
    GvlConfig tlsConfig(const gvtest::TestCertificate& authority)
    {
        GvlConfig c = config();
        c.tls = 1;
        c.tls_ca_file = authority.cert_file.c_str();
        return c;
    }
    // Client first, then the server, then the context the server was given. SSL_CTX_free accepts
    // null, so this also works after a test has already released the context itself.
    void TearDown() override
    {
        LinkClient::TearDown();
        server.reset();
        SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = nullptr;
};

TEST_F(LinkTls, HandshakeOverTlsWithTheRightAuthority)
{
    auto cert = gvtest::makeCertificate(GVLINK_TEST_TMP, "gvserver", "127.0.0.1");
    serveWith(cert);
    // The served certificate is its own authority: the client is told to trust the very
    // certificate it will be shown.
    ASSERT_TRUE(create(tlsConfig(cert)));
    connectWithPlayers();
    EXPECT_EQ(receivedOn(0).at(0), "hello Test server teeworlds dm1");
    server->send(Say{1, "over tls"});
    ASSERT_TRUE(runUntil([&] { return !rec.orders.empty(); }));
    EXPECT_EQ(rec.orders.at(0), "say 1 over tls");
    // Far more than the library's output buffer, through partial TLS writes.
    std::vector<uint8_t> packet(GVL_MAX_MODULE_DATA);
    for (int i = 0; i < 400; ++i) {
        // The first byte marks the packet's place in the sequence, a to z and round again, so the
        // loop at the end can detect packets that were swapped or mixed up.
        packet[0] = static_cast<uint8_t>('a' + i % 26);
        ASSERT_EQ(gvl_module_data(client, 1, packet.data(), packet.size()), GVL_OK) << i;
        // Bursts of 50 (some 70 KB), each acknowledged before the next, so
        // the player's share of the queue (256 KiB) is never reached.
        if (i % 50 == 49) {
            ASSERT_TRUE(runUntil([&] { return server->received.size() == 3 + i + 1u; })) << i;
        }
    }
    // The hello and the joins hold indexes 0 to 2 and numbers 1 to 3, so packet 0 is at index 3
    // with number 4. Unbroken numbers over all 400 show that nothing was lost or sent twice.
    // std::get throws if some other message sits in between.
    for (int i = 0; i < 400; ++i) {
        const auto& d = std::get<ModuleData>(server->received[3 + i]);
        ASSERT_EQ(d.data.size(), packet.size());
        EXPECT_EQ(d.data[0], 'a' + i % 26) << i;
        EXPECT_EQ(d.seq, 3u + i + 1);
    }
}

TEST_F(LinkTls, CertificateOfAnotherAuthorityOrAnotherAddressIsRefused)
{
    struct Case {
        const char* what;
        bool own_authority; // the served certificate is the one trusted
        const char* names;  // the address the served certificate is for
        const char* reason;
    };
    for (const Case& k : {Case{"another authority", false, "127.0.0.1", "self-signed"},
                          Case{"another address", true, "127.0.0.2", "IP address mismatch"}}) {
        SCOPED_TRACE(k.what);
        auto served = gvtest::makeCertificate(GVLINK_TEST_TMP, "served", k.names);
        auto other = gvtest::makeCertificate(GVLINK_TEST_TMP, "other", "127.0.0.1");
        serveWith(served);
        // Clears the log of the previous case, whose "certificate not accepted" line would
        // otherwise end the wait below at once.
        rec = Recorder{};
        ASSERT_TRUE(create(tlsConfig(k.own_authority ? served : other)));
        ASSERT_EQ(gvl_server_hello(client, "s", "g", "m"), GVL_OK);
        EXPECT_TRUE(runUntil([&] { return rec.logged("certificate not accepted", GVL_LOG_ERROR); }));
        EXPECT_TRUE(rec.logged(k.reason, GVL_LOG_ERROR));
        runUntil([] { return false; }, 200);
        EXPECT_FALSE(gvl_connected(client));
        EXPECT_FALSE(server->authenticated());
        EXPECT_TRUE(server->received.empty());
        // Each case builds its own client, server and context, so they are released here in the
        // same order as in TearDown(). The pointers are set to null so that TearDown() does not
        // release them a second time.
        gvl_destroy(client);
        client = nullptr;
        server.reset();
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

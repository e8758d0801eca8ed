// sim_client.h -- a simulated client module for the load generator
//
// One SimClient stands for one player's module: it reads the server's
// frames with the protocol library and answers them the way the module
// does -- the join for a packet with a foreign tag, the acknowledgement and
// the packet key for a hello whose versions it runs, plain frames before the
// key and scrambled ones after it (joins always plain), the rule exchange
// with its progress reports and the 'L' reports of a broken rule, value
// lines and lists from a small table of console variables, finding status
// and identity reports, and screenshots uploaded in 'G'/'H' pieces at the
// module's pace with its restarts ('O'). Where the module's behaviour is
// long (the rule engine, the background checks) it keeps to what a server
// observes.
//
// Ten thousand of them live in one process, so a client holds only what
// differs between players: its tag, key, rules, a few overridden variables
// and its screenshot slots. The game's tables and the picture every client
// uploads live in one SimWorld they all share. A client owns no socket and
// no clock: the caller hands it the server's frames and the time (ms of a
// steady clock), and it answers through a FrameSink.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "gvproto/frames.h"
#include "gvproto/rules.h"

namespace gvload {

using Bytes = gvproto::Bytes;
using Ms = int64_t;

// Where a client's frames go: the game's sendPacket.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void toServer(const Bytes& frame) = 0;
    // A violation report ('L') of a broken rule has just gone out through
    // toServer: the rule's variable and the value it carried. The server
    // records it as "name=value"; the benchmark times it from here.
    virtual void reported(const std::string& name, const std::string& value, Ms now)
    {
        (void)name;
        (void)value;
        (void)now;
    }
};

struct SimCvar {
    std::string name, value, defaultValue;
    int flags = 0;                    // the game's flag word: 0x80 set and 0x51 clear is a user's own
};

struct SimBinding {
    int number = 0;                   // the game's key number; the table is kept in this order
    std::string key, binding;
};

// What every client shares: the game as the module sees it, the picture it
// uploads and the module's pace.
struct SimWorld {
    std::vector<SimCvar> cvars;
    std::vector<SimBinding> bindings;
    Bytes png;                        // the screenshot every client uploads, made once
    Ms backgroundTickMs = 120;        // the module's background tick: every other paced pass of 60 ms
    // Microseconds between two pieces of an upload: the module's 500 ms
    // (kUploadPieceSpacingMs) by default. Below the background tick a pass
    // sends every piece that fell due since the last one, so a load can ask
    // for uploads faster than the module's own pace (one piece a pass).
    static constexpr int64_t kModulePieceSpacingUs = 500000;
    int64_t pieceSpacingUs = kModulePieceSpacingUs;
    int32_t agentVersion = 0;         // the agent the clients run; 0: none
    // gv_Security as the module starts with it: on, a version no master
    // entry vouches for (and the clients know no masters) is not asked for.
    bool security = true;

    // A game's usual variables (rate, name, sensitivity, a user's own and a
    // changed one), a few bindings and a textured picture of the given size.
    static SimWorld standard(int pictureWidth = 320, int pictureHeight = 240);
};

// A PNG of a picture with the texture of a game's scene -- gradients, tiles
// and noise, so it compresses as a real screenshot does, not as a flat
// colour. The same seed gives the same bytes.
Bytes texturedPng(int width, int height, uint32_t seed);

// What a client has seen and done; for the generator's summary.
struct SimCounters {
    uint32_t joins = 0;               // join payloads sent
    uint32_t hellosAccepted = 0;      // hellos acknowledged
    uint32_t hellosRefused = 0;       // hellos answered with a module request
    uint32_t messages = 0;            // 'A' messages shown
    uint32_t patterns = 0;            // 'S' entries taken
    uint32_t answers = 0;             // answers to 'B' requests
    uint32_t reports = 0;             // 'L' violation reports
    uint32_t shotsRequested = 0;      // 'I' requests taken into a slot
    uint32_t shotsUploaded = 0;       // uploads whose last piece went out
    uint32_t pieces = 0;              // 'H' pieces sent, restarts included
    uint32_t restarts = 0;            // 'O' restarts honoured
    uint32_t dropped = 0;             // frames not for this client: bad checksum, length, unknown kind
};

class SimClient {
public:
    // `identity` is the PlayerIdentity the client reports (the digest of
    // its key file's first line); `seed` draws its screenshot delays.
    SimClient(const SimWorld& world, uint32_t tag, std::string identity, uint32_t seed);

    // One packet of the server, as the game delivers it.
    void receive(const uint8_t* data, size_t length, Ms now, FrameSink& out);
    void receive(const Bytes& frame, Ms now, FrameSink& out) { receive(frame.data(), frame.size(), now, out); }
    // The module's frame: the background tick (screenshots, then one rule
    // check) when its interval has passed.
    void tick(Ms now, FrameSink& out);
    // The player connected to a server: per-server state is forgotten and
    // the client introduces itself with its identity.
    void changeServer(Ms now, FrameSink& out);

    // The player sets a console variable (to break a rule, say).
    void setCvar(const std::string& name, const std::string& value);
    // The player sets the variable of the first rule it holds to a value
    // that breaks it; false when it holds none. A nonzero mark goes into the
    // value of an "in" or "include" rule, so that each violation's report
    // differs from every other and its row in the store can be told apart;
    // an "out" rule's value is its middle and an "exclude" rule's its text
    // either way (only a part of that text breaks it).
    bool breakRule(uint32_t mark = 0);
    std::string cvar(const std::string& name) const;

    bool scrambled() const { return keyLength_ > 0; }
    uint32_t tag() const { return tag_; }
    const std::string& identity() const { return identity_; }
    std::string packetKey() const { return std::string(key_.data(), keyLength_); }
    size_t ruleCount() const { return rules_.size(); }
    bool rulesComplete() const { return ruleSync_ == -1; }
    int uploadsInProgress() const;
    const SimCounters& counters() const { return counters_; }
    // Bytes this client holds on the heap and in itself, the shared world
    // left out: the hook for measuring a simulated player's cost.
    size_t footprint() const;

private:
    struct Rule {
        gvproto::RuleSpec spec;
        Ms lastReport = 0;            // 0: never reported
    };
    struct Slot {
        int stage = 0;                // 0 free, 1 capture, 2 encoding, 3 upload
        Ms start = 0, delay = 0;
        std::string request;          // the request text after its delay token
        int32_t number = 0;
        char letter = 0;
        uint32_t piecesSent = 0;
        Ms lastPiece = 0;             // 0: no piece sent yet
        int restarts = 0;
    };
    struct Finding {
        int32_t key = 0, status = 0;
    };

    void send(const Bytes& payload, FrameSink& out);
    void sendText(const std::string& text, FrameSink& out);
    void dispatch(const uint8_t* payload, size_t length, Ms now, FrameSink& out);
    void hello(const std::string& text, Ms now, FrameSink& out);
    void request(const std::string& text, FrameSink& out);
    void valueLine(char letter, const std::string& name, FrameSink& out);
    void ruleSpec(const std::string& spec, Ms now);
    int addRule(const std::string& spec);
    void evaluateRules(Ms now, FrameSink& out);
    void screenshotRequest(const std::string& text, Ms now);
    void restart(const std::string& text);
    void screenshotTick(Ms now, FrameSink& out);
    bool uploadStep(Slot& slot, Ms now, FrameSink& out);
    void recordFinding(int32_t key, int32_t status);
    const SimCvar* findCvar(const std::string& name) const;
    uint32_t draw();

    const SimWorld* world_;
    uint32_t tag_;
    std::string identity_;
    uint32_t random_;
    std::array<char, 32> key_{};
    uint8_t keyLength_ = 0;
    int32_t helloKeys_[4] = {0, 0, 0, 0};
    bool haveFirstKey_ = false;
    int32_t lastFirstKey_ = 0;
    Ms lastBackground_ = 0;
    bool backgroundRan_ = false;
    std::vector<SimCvar> overrides_;  // what the player changed; the world holds the rest
    std::vector<Rule> rules_;
    int32_t ruleSync_ = 0;            // -1 complete; else rules taken in this exchange
    bool everAdded_ = false;
    bool reportAtOnce_ = true;        // the next evaluation reports progress without waiting
    bool ruleReports_ = false;        // an 'L' request armed the violation reports
    Ms lastRuleAdded_ = 0, lastProgress_ = 0;
    size_t ruleCursor_ = 0;
    std::vector<Finding> findings_;
    std::vector<Slot> slots_;         // at most five, as the module's
    int uploadLetters_ = 0;
    SimCounters counters_;
};

} // namespace gvload

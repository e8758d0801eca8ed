// sim_differential_test.cpp -- the simulated client held against the real
// module on the same server requests
//
// Every case is a short script of server frames and game frames; it runs
// against the module (gvcl_core in the fake game, whose console variables
// and bindings are the simulated world's) and against a SimClient with the
// module's tag and identity, side by side on one clock. What each sends is
// read with the protocol library (after unscrambling) into one line per
// payload and compared line by line. Uploads are compared by their shape,
// not their bytes (the pictures differ): the announcement's letter and
// name, the runs of pieces, each piece's size against the announced size,
// and whether the file put together matches its MD5.
//
// Then both are driven by the server's own gvserver::Session, and the
// reports it records for each must agree.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/shared.h"
#include "client_ends.h"
#include "gvproto/client_payloads.h"
#include "gvproto/server_payloads.h"
#include "gvproto/uploads.h"
#include "recording_host.h"
#include "session.h"

namespace gvload::testing {
namespace {

using namespace std::chrono_literals;

const char* const kKeyLine = "loadgen-differential-key-line";
const int32_t kHelloKeys[4] = {1103, 220, 33, 44};

// --- what a client sent, as lines ------------------------------------------------------------

class Transcript {
public:
    Transcript() = default;
    void setKey(const std::string& key) { key_ = key; }

    void take(const Bytes& frame)
    {
        const gvproto::Frame f = gvproto::readFrame(frame, key_);
        if (!f.valid) return add("unreadable frame: " + f.error);
        const std::string how = f.scrambled ? "E " : "P ";
        const Bytes& p = f.payload;
        if (p.empty()) return add(how + "empty");
        gvproto::UploadHeader header;
        gvproto::UploadPiece piece;
        if (p[0] == 'G' && gvproto::readUploadHeader(p, &header)) {
            uploads_.take(p);
            sizes_[header.letter - 'A'] = header.size;
            return add(how + "G " + header.letter + " " + header.name);
        }
        if (p[0] == 'H' && gvproto::readUploadPiece(p, &piece) && piece.letter >= 'A' && piece.letter <= 'Z') {
            uploads_.take(p);
            const unsigned long size = sizes_[piece.letter - 'A'];
            const unsigned long at = static_cast<unsigned long>(piece.number) * 1024;
            const unsigned long expected = at < size ? std::min<unsigned long>(1024, size - at) : 0;
            if (piece.data.size() != expected)
                return add(how + "H piece " + std::to_string(piece.number) + " of " +
                           std::to_string(piece.data.size()) + " bytes, announced " + std::to_string(size));
            // Runs of pieces: "H 0..last", with the final piece named as such.
            const bool last = at + expected >= size;
            const std::string n = last ? "last" : std::to_string(piece.number);
            if (run_ && piece.letter == runLetter_ && piece.number == runNext_) {
                lines_.back() = runStart_ + ".." + n;
            } else {
                runStart_ = how + "H " + piece.letter + " " + (last ? "last" : std::to_string(piece.number));
                add(runStart_);
                runLetter_ = piece.letter;
            }
            run_ = true;
            runNext_ = piece.number + 1;
            return;
        }
        std::string text = gvproto::textOf(p);
        if (p.back() != 0) text += " (no zero)";
        // Progress reports go on the module's own 8 s clock, which the two
        // clients started at other times: they are compared among
        // themselves, and only a change is a line.
        if (text.compare(0, 2, "BC") == 0) {
            if (progress_.empty() || progress_.back() != how + text) progress_.push_back(how + text);
            return;
        }
        add(how + text);
    }

    // Lines, then one verdict per upload.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out = lines_;
        for (const std::string& p : progress_) out.push_back("progress " + p);
        for (const auto& u : uploads_.uploads()) {
            Bytes file;
            std::string error;
            out.push_back(std::string("upload ") + u.header.letter +
                          (uploads_.complete(u.header.letter, &file, &error) ? " complete" : " incomplete: " + error));
        }
        return out;
    }

private:
    void add(const std::string& line)
    {
        run_ = false;
        // A progress report or announcement sent again at the module's pace is one line.
        if (!lines_.empty() && lines_.back() == line) return;
        lines_.push_back(line);
    }

    std::string key_;
    std::vector<std::string> lines_;
    gvproto::UploadAssembler uploads_;
    unsigned long sizes_[26] = {};
    bool run_ = false;
    char runLetter_ = 0;
    int runNext_ = 0;
    std::string runStart_;
    std::vector<std::string> progress_;
};

std::string describe(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines) all += "    " + l + "\n";
    return all;
}

// --- the fixture ------------------------------------------------------------------------------

class SimDifferential : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        host_setTick(kStartTick);
        mkdir((home() + "/base").c_str(), 0755);
        ASSERT_TRUE(writeFile(home() + "/base/gvkey.dat", std::string(kKeyLine) + "\r\n"));
        world_ = SimWorld::standard(96, 64);
        world_.backgroundTickMs = 40; // gv_Sleep 20: a background tick every other pass
        for (const SimCvar& c : world_.cvars) game().setCvarDefault(c.name, c.value, c.defaultValue, c.flags);
        for (const SimBinding& b : world_.bindings) game().bindKey(b.number, b.key, b.binding);
        game().setServerAddress("10.1.2.3:27960");
        game().setScreen(96, 64);
        PlatWindowPlacement front = {1, 0, 0, 95, 63};
        host_setForegroundWindow(&front);
        host_setPrimarySurface(nullptr);
        startModule();
        command("gv_Sleep 20");
        // The module settles its identity and introduces itself to a server
        // nobody plays yet; that is before either transcript begins.
        module_ = std::make_unique<ModuleEnd>(game(), gi());
        for (int i = 0; i < 10; ++i) module_->frame(50ms);
        module_->take();
        sim_ = std::make_unique<SimEnd>(world_, g_link.clientTag, gvproto::playerIdentityOf(kKeyLine));
        for (int i = 0; i < 10; ++i) sim_->frame(50ms);
        sim_->take();
    }
    void TearDown() override
    {
        host_setForegroundWindow(nullptr);
        FakeGameTest::TearDown();
    }

    ClientEnd& end(int i) { return i == 0 ? static_cast<ClientEnd&>(*module_) : *sim_; }

    SimWorld world_;
    std::unique_ptr<ModuleEnd> module_;
    std::unique_ptr<SimEnd> sim_;
};

// A script plays the server's side against both clients at once.
class Script {
public:
    Script(ClientEnd& module, ClientEnd& sim, uint32_t tag) : ends_{&module, &sim}, tag_(tag) {}

    void plain(const Bytes& payload, uint32_t tag) { each([&](ClientEnd& e) { e.deliver(gvproto::plainFrame(tag, payload)); }); }
    void plain(const Bytes& payload) { plain(payload, tag_); }
    void scrambled(const Bytes& payload) { each([&](ClientEnd& e) { e.deliver(gvproto::scrambledFrame(key_, payload)); }); }
    void raw(const Bytes& frame) { each([&](ClientEnd& e) { e.deliver(frame); }); }
    void set(const std::string& name, const std::string& value) { each([&](ClientEnd& e) { e.setCvar(name, value); }); }
    void run(std::chrono::milliseconds span, std::chrono::milliseconds step = 50ms)
    {
        for (auto t = 0ms; t < span; t += step) each([&](ClientEnd& e) { e.frame(step); });
        collect();
    }
    // The road to scrambled frames: a packet for no client, then the hello.
    void handshake(const gvproto::Hello& h = defaultHello())
    {
        plain(gvproto::messagePayload("for no client"), 0);
        run(100ms);
        key_ = gvproto::deriveKey(h.keys[0], h.keys[1], h.keys[2], h.keys[3]);
        for (Transcript& t : out_) t.setKey(key_);
        plain(gvproto::helloPayload(h));
        run(100ms);
    }
    // Game frames until both transcripts hold `count` lines containing `part`.
    bool runUntil(const std::string& part, size_t count, std::chrono::milliseconds limit)
    {
        auto seen = [&](int i) {
            size_t n = 0;
            for (const std::string& l : out_[i].lines()) n += l.find(part) != std::string::npos;
            return n >= count;
        };
        for (auto t = 0ms; t < limit; t += 50ms) {
            if (seen(0) && seen(1)) return true;
            run(50ms);
        }
        ADD_FAILURE() << "no " << count << " lines with \"" << part << "\" from both within the time";
        return false;
    }
    static gvproto::Hello defaultHello()
    {
        gvproto::Hello h;
        h.requiredAgent = 0;
        for (int i = 0; i < 4; ++i) h.keys[i] = kHelloKeys[i];
        h.guid = "0123456789abcdef0123456789abcdef";
        return h;
    }
    std::string key() const { return key_; }
    std::vector<std::string> lines(int i) const { return out_[i].lines(); }

private:
    void each(const std::function<void(ClientEnd&)>& f)
    {
        for (ClientEnd* e : ends_) f(*e);
        collect();
    }
    void collect()
    {
        for (int i = 0; i < 2; ++i)
            for (const Bytes& b : ends_[i]->take()) out_[i].take(b);
    }

    ClientEnd* ends_[2];
    uint32_t tag_;
    std::string key_;
    Transcript out_[2];
};

std::string shotKey(int32_t number, bool bad = false)
{
    return std::to_string(gvproto::requestKey(kHelloKeys[2], number, bad));
}

struct DiffCase {
    const char* name;
    std::function<void(Script&)> play;
};

const DiffCase kCases[] = {
    {"Handshake", [](Script& s) { s.handshake(); }},
    {"PlainRequestBeforeTheKey",
     [](Script& s) {
         s.plain(gvproto::messagePayload("nudge"), 0);
         s.plain(gvproto::requestPayload('A', "rate"));
         s.run(100ms);
     }},
    {"ValueRequests",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::requestPayload('A', "rate"));
         s.scrambled(gvproto::requestPayload('A', "SENSITIVITY"));
         s.scrambled(gvproto::requestPayload('A', "no_such_var"));
         s.scrambled(gvproto::requestPayload('A', "sv_PassWord"));
         s.scrambled(gvproto::requestPayload('B', "cg_fov"));
         s.run(100ms);
     }},
    {"Lists",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::requestPayload('E', "move"));
         s.scrambled(gvproto::requestPayload('E', "+attack"));
         s.scrambled(gvproto::requestPayload('E', "nothing bound"));
         s.scrambled(gvproto::requestPayload('F', "r"));
         s.scrambled(gvproto::requestPayload('F', "password"));
         s.scrambled(gvproto::requestPayload('G'));
         s.scrambled(gvproto::requestPayload('H'));
         s.run(100ms);
     }},
    // With gv_Security on and no master entry vouching for agent 5, the
    // module asks the server for nothing, however often the hello comes.
    {"AHelloForAnAgentNobodyVouchesFor",
     [](Script& s) {
         gvproto::Hello h = Script::defaultHello();
         h.requiredAgent = 5;
         s.plain(gvproto::messagePayload("nudge"), 0);
         s.run(100ms);
         s.plain(gvproto::helloPayload(h));
         s.run(100ms);
         s.plain(gvproto::helloPayload(h));
         s.run(100ms);
     }},
    {"FindingStatusAndIdentity",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::requestPayload('K', "1"));
         s.scrambled(gvproto::requestPayload('N', "7777"));
         s.scrambled(gvproto::requestPayload('Q'));
         s.scrambled(gvproto::requestPayload('U'));
         s.run(100ms);
     }},
    {"RequestsWithoutAnswer",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::requestPayload('I'));       // no registered names
         s.scrambled(gvproto::requestPayload('X', "x"));  // unknown letter
         s.scrambled(gvproto::messagePayload("hello player"));
         s.scrambled(gvproto::patternPayload({"cheat.exe", "aimbot.dll"}));
         s.scrambled(gvproto::bytesOf("Zunknown kind"));
         s.scrambled(gvproto::restartPayloadText("not a restart"));
         s.run(2s);
     }},
    {"BadFramesAreDropped",
     [](Script& s) {
         s.handshake();
         Bytes bad = gvproto::scrambledFrame(s.key(), gvproto::requestPayload('A', "rate"));
         gvproto::breakChecksum(&bad);
         s.raw(bad);
         Bytes shortLength = gvproto::scrambledFrame(s.key(), gvproto::requestPayload('A', "rate"));
         gvproto::setLengthField(&shortLength, 3);
         s.raw(shortLength);
         s.raw(gvproto::bytesOf("GV_", false));
         s.run(100ms);
     }},
    {"RulesAndAViolation",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::rulePayload(1, "rate", "in", "8000", "25000"));
         s.scrambled(gvproto::rulePayload(2, "cg_fov", "in", "90"));
         s.scrambled(gvproto::rulePayload(3, "rate", "in", "8000", "25000")); // a duplicate
         s.scrambled(gvproto::rulePayload(4, "name", "bogus", "x"));          // refused
         s.run(1s);
         s.scrambled(gvproto::ruleCountPayload(2));
         s.scrambled(gvproto::requestPayload('B', "rate"));
         s.run(9s);
         s.set("rate", "40000");
         s.run(12s);
         s.set("rate", "20000");
         s.run(12s);
     }},
    {"RuleCountAboveWhatIsHeld",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::rulePayload(1, "rate", "in", "8000", "25000"));
         s.run(500ms);
         s.scrambled(gvproto::ruleCountPayload(3));
         s.run(9s);
     }},
    {"ScreenshotAndRestarts",
     [](Script& s) {
         s.handshake();
         s.scrambled(gvproto::screenshotRequestPayload("0", shotKey(45), 45, "96 64 50 50 1"));
         s.scrambled(gvproto::screenshotRequestPayload("0", shotKey(46, true), 46, "96 64 50 50 1"));
         // Each restart within the window the upload stays open after its last piece.
         s.runUntil("..last", 1, 60s);
         s.run(2s);
         s.scrambled(gvproto::restartPayload('A', 1));
         s.runUntil("..last", 2, 60s);
         s.run(2s);
         s.scrambled(gvproto::restartPayload('A', -1));
         s.runUntil("..last", 3, 60s);
         s.run(12s);
     }},
};

class SimAgainstModule : public SimDifferential, public ::testing::WithParamInterface<DiffCase> {};

TEST_P(SimAgainstModule, AnswersAsTheModuleDoes)
{
    Script script(*module_, *sim_, g_link.clientTag);
    GetParam().play(script);
    const std::vector<std::string> module = script.lines(0), sim = script.lines(1);
    for (size_t i = 0; i < std::max(module.size(), sim.size()); ++i) {
        const std::string m = i < module.size() ? module[i] : "(nothing)";
        const std::string c = i < sim.size() ? sim[i] : "(nothing)";
        if (m != c) {
            ADD_FAILURE() << GetParam().name << ": payload " << i << " differs\n  module:    " << m
                          << "\n  simulated: " << c << "\nmodule sent:\n" << describe(module)
                          << "simulated client sent:\n" << describe(sim);
            break;
        }
    }
    EXPECT_FALSE(module.empty()) << "every case begins with a packet the module answers";
}

INSTANTIATE_TEST_SUITE_P(Requests, SimAgainstModule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// --- the same through the server's session ------------------------------------------------------

using gvserver::Clock;
using gvserver::ReportEvent;
using gvserver::ReportKind;
using gvserver::Session;

gvserver::PolicyPtr sessionPolicy()
{
    auto p = std::make_shared<gvserver::Policy>();
    p->name = "differential";
    p->required_agent = 0;
    p->rules = {{"rate", "in", 8000, 25000, ""}, {"cg_fov", "in", 90, 90, ""}, {"name", "exclude", 0, 0, "ADMIN"}};
    p->questions = {{'A', "rate"}, {'E', "move"}, {'G', ""}, {'H', ""}, {'Q', ""}};
    p->patterns = {"cheat.exe"};
    p->screenshots.min_interval = 3600s;
    p->screenshots.max_interval = 3600s;
    p->on_violation.say = "broke %rule% with %value%";
    p->on_violation.screenshot = true;
    return p;
}

// One session against one client end; frames both ways until quiet.
struct SessionRun {
    SessionRun(ClientEnd& e) :
        end(e), session(host, sessionPolicy(), gvserver::PlayerInfo{1, "Player", "10.9.9.1:27960", "p1", ""},
                        gvserver::SessionKey{"srv", 1})
    {
    }
    void pump()
    {
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            while (delivered < host.sent.size()) {
                end.deliver(host.sent[delivered++]);
                moved = true;
            }
            for (const Bytes& f : end.take()) {
                session.moduleData(f, now);
                moved = true;
            }
            if (!moved) return;
        }
    }
    void frame(std::chrono::milliseconds step)
    {
        now += step;
        end.frame(step);
        pump();
        session.tick(now);
        pump();
    }
    // The session's record, one line per report; the identity is the same
    // on both sides, so it needs no mask.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        for (const ReportEvent& e : host.reports)
            out.push_back(std::string(gvserver::reportKindName(e.kind)) + " | " + e.subject + " | " + e.detail);
        return out;
    }

    ClientEnd& end;
    gvserver::testing::RecordingHost host;
    Session session;
    Clock::time_point now{std::chrono::hours(10)};
    size_t delivered = 0;
};

TEST_F(SimDifferential, TheServersSessionRecordsTheSameForBoth)
{
    SessionRun module(*module_), sim(*sim_);
    SessionRun* runs[2] = {&module, &sim};
    for (SessionRun* r : runs) r->session.start(r->now);
    auto run = [&](std::chrono::milliseconds span) {
        for (auto t = 0ms; t < span; t += 50ms)
            for (SessionRun* r : runs) r->frame(50ms);
    };
    run(12s);
    for (SessionRun* r : runs) {
        ASSERT_EQ(r->session.stage(), gvserver::SessionStage::Scrambled) << (r == &module ? "module" : "simulated");
        r->end.setCvar("rate", "40000");
        r->end.setCvar("name", "Admin");
    }
    // Both violations reported, their screenshot taken and uploaded whole.
    run(70s);
    const std::vector<std::string> m = module.reports(), s = sim.reports();
    EXPECT_EQ(m, s) << "module:\n" << describe(m) << "simulated:\n" << describe(s);
    for (SessionRun* r : runs) {
        // Both rules broken, each reported again at the module's pace; the
        // first screenshot of the violation came in whole. How many more
        // followed depends on the picture's size, which differs.
        std::set<std::string> broken;
        for (const ReportEvent& e : r->host.reportsOf(ReportKind::RuleViolation)) broken.insert(e.subject);
        EXPECT_EQ(broken, (std::set<std::string>{"rate in 8000 to 25000", "name exclude \"ADMIN\""}));
        ASSERT_FALSE(r->host.screenshots.empty());
        EXPECT_EQ(r->host.screenshots[0].reason, "violation");
        EXPECT_TRUE(r->host.reportsOf(ReportKind::Protocol).empty()) << describe(r->reports());
    }
}

} // namespace
} // namespace gvload::testing

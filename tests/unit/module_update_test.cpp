// module_update_test.cpp -- module updates and the agent module, with the
// test as the server and the masters
//
// Module files are real files in the module folder (their bytes are what
// the master entries vouch for); what runs when one is loaded is a fake
// library of the host seams: an agent whose export 'a' answers as the test
// says, and a client module whose cb answers event 17. Hellos and payload N
// come from the reference peer's codec, and so do the master entries and the
// reading of the 'E', 'F' and 'P' payloads the module sends back.

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/finding_table.h"
#include "base/printer.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "console/console.h"
#include "frame/main_state.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/container_text.h"

using gvpeer::Bytes;

namespace {

// The one line the console must show when the agent faults inside a call, or when the address it
// answers cannot be read as text. Both cases below compare the whole printed output with it, so an
// additional line fails them.
const char kNotice[] = "O/S Exception Notice";
// Masters a failure report asks: every one but master 1 (see setMasters).
constexpr int kAskedMasters = 2;

// --- the fake modules ------------------------------------------------------------------

// What the fake agent answers and what it was asked. Operations 77 and 1
// answer the version unless `answers` says otherwise.
struct FakeAgent {
    // The default matches the agent 5 that most hellos here ask for. The module compares the
    // answer with the version it wanted, so a test using another version has to set this before
    // the load.
    int32_t version = 5;
    // Looked up before the version fallback, so a test can make even the version and start
    // operations answer something else. The value is pointer-sized because an answer may be a
    // plain number or the address of an error text.
    std::map<int, intptr_t> answers;
    // No test sends operation -1, so the default means no fault.
    int faultOn = -1;                   // operation that raises a fault
    std::vector<std::pair<int, std::string>> calls; // operation, argument text (operations with a text)
    std::vector<int> ops;               // every operation, in order
};
// The export is a plain function without an object, so it reaches the running test's agent through
// this pointer. The fixtures set it in SetUp and clear it in TearDown; a call outside that span
// would dereference null.
FakeAgent* s_agent = nullptr;

// Stands in for the agent's single export. It notes the operation before doing anything else, so
// an operation that faults still appears in ops, and its argument is recorded only if the fault
// did not happen.
intptr_t GV_CDECL fakeAgentEntry(GameInterface*, int op, int zero, intptr_t argument)
{
    FakeAgent& a = *s_agent;
    EXPECT_EQ(zero, 0);
    a.ops.push_back(op);
    // A real signal rather than a special return value, so the module's own containment has to
    // catch it. The tests then look for the notice and for a next operation that still runs.
    if (op == a.faultOn) raise(SIGSEGV);
    // These two operations receive a list, not a text. Reading their argument as a C string would
    // record garbage or run past its end, so they show up in ops alone.
    const bool listArgument = op == gv_shared::kAgentPatternsOp || op == gv_shared::kAgentCheckListOp;
    if (!listArgument && argument) a.calls.emplace_back(op, reinterpret_cast<const char*>(argument));
    auto answer = a.answers.find(op);
    if (answer != a.answers.end()) return answer->second;
    // The start operation answers a version as well, and the module keeps that answer: the
    // start-up test lets it answer 8 where the version operation said 7, and 8 is what stays.
    // Answering 0 here would spoil the version in tests that set no answer for it.
    if (op == gv_shared::kAgentVersionOp || op == gv_shared::kAgentStartOp) return a.version;
    return 0;
}

// File scope because the entry is a plain function. SetUp puts it back to 1017, so a case that
// lets the client answer 1016 does not affect the next test.
int32_t s_clientVersion = 1017;
int s_clientAsked = 0;

// Counts every call and not just event 17, so a test that expects exactly one call also proves
// that a probed client module is sent no other event.
intptr_t GV_CDECL fakeClientEntry(GameInterface*, int type, int, void*, int)
{
    ++s_clientAsked;
    return type == GV_EVENT_VERSION ? s_clientVersion : 0;
}

const HostProc kAgentProcs[] = {{"a", reinterpret_cast<void*>(&fakeAgentEntry)}};
const HostProc kClientProcs[] = {{"cb", reinterpret_cast<void*>(&fakeClientEntry)}};
// A library that loads but lacks the export 'a'. It separates the failure to find the entry point,
// message (B), from the failure to load at all, message (A).
const HostProc kNoProcs[] = {{"b", reinterpret_cast<void*>(&fakeClientEntry)}};

// The bytes of a module file: what the masters vouch for, not what runs.
Bytes moduleBytes(const std::string& tag)
{
    // The length depends only on the tag's length: "agent5" starts with 17 bytes and gains 6 at a
    // time, 2999 is still too short, so it ends at 3005. "forged" has six letters too and also
    // gives 3005 bytes, which makes a file of the vouched size with a different digest.
    std::string text = "MZ module " + tag + " ";
    while (text.size() < 3000) text += tag;
    return Bytes(text.begin(), text.end());
}

std::string textOf(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// --- the fixture -----------------------------------------------------------------------

class ModuleUpdateTest : public LinkTest {
protected:
    // The base class goes first because it sets up the fake game and the folder the rest relies
    // on. Registering a library says what runs under a name but creates no file; each test puts
    // the files it wants, so file and code can be present or absent independently.
    void SetUp() override
    {
        LinkTest::SetUp();
        s_agent = &agent_;
        s_clientVersion = 1017;
        s_clientAsked = 0;
        // Every file the agent may be loaded from runs the same fake.
        host_registerLibrary("gvag.dll", kAgentProcs, 1);
        host_registerLibrary("dll\\wa000005.dll", kAgentProcs, 1);
        host_registerLibrary("gvclnew.dll", kClientProcs, 1);
        // Tests write into these two folders by name, dll for bare modules and htm for containers,
        // and writing a file there needs the folder to exist.
        mkdir(moduleFile("dll").c_str(), 0777);
        mkdir(moduleFile("htm").c_str(), 0777);
        setMasters({});
    }
    // The pointer is cleared after the base class is done, so an agent call made while the game
    // shuts down still finds its FakeAgent.
    void TearDown() override
    {
        LinkTest::TearDown();
        s_agent = nullptr;
    }

    // The master list: masters 2 and 3 (both asked on a failure) and 1 (never
    // asked), the first holding the given entry lines.
    void setMasters(const std::vector<std::string>& entries)
    {
        // The entry lines directly follow master 2's line and therefore belong to that master. A
        // second call replaces the list instead of adding to it, which the count of 3 confirms
        // when a test calls this after SetUp already has.
        std::string text = "<p> S 2 mastertwo 24305 0\r\n";
        for (const std::string& e : entries) text += "<p> " + e + "\r\n";
        text += "<p> S 3 masterthree 24305 0\r\n<p> S 1 masterone 24305 0\r\n";
        MasterList& list = g_masters.list;
        // The length passed includes the terminating zero, hence the + 1. The parser answers null
        // on success.
        ASSERT_EQ(cl_parseMasterText(text.c_str(), static_cast<int>(text.size()) + 1, &list.count, list.records), nullptr);
        ASSERT_EQ(list.count, 3);
    }

    void put(const std::string& name, const Bytes& bytes) { ASSERT_TRUE(writeFile(moduleFile(name), textOf(bytes))); }
    std::string read(const std::string& name) const
    {
        std::string t;
        // A text no module file here contains, so a comparison tells a missing file from an empty
        // one.
        return readFile(moduleFile(name), &t) ? t : std::string("<missing>");
    }
    // The module's own spelling of a file in its folder, as it names them.
    std::string modulePath(const std::string& name) const { return moduleFolderText() + name; }

    // The running client is 1016, so 1016 asks for no client change, and agent 0 asks for no
    // agent. A test varies one or both: (1016, 5) exercises the agent path alone, (1017, 0) the
    // client path alone.
    void sendHello(int32_t client, int32_t agent)
    {
        gvpeer::Hello h;
        h.requiredClient = client;
        h.requiredAgent = agent;
        ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
    }
    void sendCommand(int op, const std::string& rest = "") { ASSERT_EQ(sendPlain(gvpeer::agentCommandPayload(op, rest)), 1); }

    // gvag.dll of the given bytes, loaded as the agent of its version.
    void loadAgent(const Bytes& bytes, int32_t version)
    {
        // The fake must know its version before the load, because the module asks for it then.
        // With security on, the bytes also need a master entry, so setMasters comes before this
        // call.
        agent_.version = version;
        put("gvag.dll", bytes);
        // Zero means unknown. Without this reset the assertion below could pass on a version left
        // from before, and the load would not need to ask the agent.
        g_link.agentVersion = 0;
        cl_loadAgent(gi(), 0);
        ASSERT_EQ(g_link.agentVersion, version) << game().printedSince();
        // Drops the operations the load itself caused, so a test's expected list starts with its
        // own actions.
        agent_.ops.clear();
    }

    // The one payload sent since `from`: none when kind is 0, else the module
    // request of that kind for platform 'w' with the two versions.
    void expectModuleRequest(size_t from, char kind, int32_t required, int32_t current)
    {
        // Taking the single payload also guards against extras: a request followed by a second
        // payload does not pass as one request.
        const Bytes sent = onePayloadSince(from);
        if (!kind) {
            EXPECT_TRUE(sent.empty()) << gvpeer::textOf(sent);
            return;
        }
        gvpeer::ModuleRequest request;
        ASSERT_TRUE(gvpeer::readModuleRequest(sent, &request)) << gvpeer::textOf(sent);
        EXPECT_EQ(request.kind, kind);
        EXPECT_EQ(request.platform, 'w');
        EXPECT_EQ(request.required, required);
        EXPECT_EQ(request.current, current);
    }
    size_t datagramMark() const { return game_->datagrams.size(); }
    int warningsNaming(const std::string& path, size_t from) const
    {
        // A line counts once and must hold both the warning text and the path, so a warning about
        // another file or a plain mention of the path adds nothing.
        int n = 0;
        for (const std::string& line : game_->printedTexts(from))
            if (line.find("GV Warning") != std::string::npos && line.find(path) != std::string::npos) ++n;
        return n;
    }
    // Frames that do not decode, and payloads of another kind such as a module request, are
    // skipped. An empty result therefore says that no failure report went to the server, not that
    // nothing was sent.
    std::vector<std::string> failureReportsSince(size_t from) const
    {
        std::vector<std::string> out;
        for (const gvpeer::Frame& f : framesSince(from)) {
            std::string message;
            if (f.valid && gvpeer::readFailureReport(f.payload, &message)) out.push_back(message);
        }
        return out;
    }

    // Lives in the fixture, so each test starts with an agent that has the default version, no
    // prepared answers and no recorded calls.
    FakeAgent agent_;
};

// --- agent versions by hello -------------------------------------------------------------

// How the module folder and the settings stand when a hello asks for agent 5.
struct AgentCase {
    // One row holds a starting state and what must come of it. The expectations are spelled out
    // per row instead of being worked out in the test body, because the outcome depends on
    // security, LAN, entry, file and the origin of the settings together.
    const char* name;
    int security;
    int lan;
    const char* entry;          // "vouching", "other digest" or "" (none)
    bool dllFile;               // dll\wa000005.dll present
    // What follows.
    bool probed;
    bool loaded;                // gvag.dll holds the file and agent 5 runs
    int warnings;               // lines naming a file no entry vouches for
    bool asks;                  // 'E' goes out
    int datagrams;              // failure reports to the masters
    // The two settings come from a console line, which a server can run
    // too, rather than from the player's gvcl.cfg.
    bool byConsole = false;
};
// GoogleTest picks this up when it prints a parameter, so a failing case shows its name instead of
// the raw bytes of the struct.
void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

class AgentHelloTest : public ModuleUpdateTest, public ::testing::WithParamInterface<AgentCase> {};

TEST_P(AgentHelloTest, TheRequiredAgentIsFoundVouchedForOrAskedFor)
{
    const AgentCase& c = GetParam();
    const Bytes file = moduleBytes("agent5");
    const std::string entry = c.entry;
    if (entry == "vouching") setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file)});
    // An entry for version 5 exists, but its digest is that of other bytes. The master knows the
    // version while the file on disk is not the one it means.
    if (entry == "other digest") setMasters({gvpeer::moduleEntryLine('A', 'W', 5, moduleBytes("another"))});
    if (c.dllFile) put("dll/wa000005.dll", file);
    if (c.byConsole) {
        // Lines run through command() count as console input, while the direct assignments in the
        // other branch stand for the player's own gvcl.cfg. The same values must weaken the check
        // only in the second way.
        command(std::string("gv_Security ") + (c.security ? "1" : "0"));
        command(std::string("GV_LAN ") + (c.lan ? "1" : "0"));
    } else {
        g_console.security = c.security;
        g_console.lan = c.lan;
    }
    // Taken after the settings and files are in place, so whatever the console lines print or send
    // is not counted as the hello's doing.
    const size_t p = mark(), m = packetMark(), d = datagramMark();

    sendHello(1016, 5);

    EXPECT_EQ(host_libraryLoads("dll\\wa000005.dll"), c.probed ? 1 : 0);
    EXPECT_EQ(g_link.agentVersion, c.loaded ? 5 : 0);
    EXPECT_EQ(gi()->agentModule != 0, c.loaded);
    if (c.loaded) EXPECT_EQ(read("gvag.dll"), textOf(file));
    if (!c.loaded) EXPECT_FALSE(fileExists(moduleFile("gvag.dll")));
    // The two loads are counted together. With security off and no entry, the probe of
    // dll\wa000005.dll warns once and the load of the gvag.dll copy once more, which gives the 2
    // in that row.
    EXPECT_EQ(warningsNaming(modulePath("dll\\wa000005.dll"), p) + warningsNaming(modulePath("gvag.dll"), p), c.warnings)
        << game().printedSince(p);
    // The first failure after a start goes to the masters alone, silently.
    EXPECT_EQ(game().countPrintedContaining("Distress", p), 0);
    EXPECT_EQ(game().datagrams.size() - d, static_cast<size_t>(c.datagrams));

    expectModuleRequest(m, c.asks ? 'E' : 0, 5, 0);
}

// Two kinds of failure are kept apart. If an entry for version 5 exists but no usable file does,
// the server is asked with 'E' and the masters hear nothing. If security is on and no entry
// exists, a request could bring nothing acceptable, so both asked masters get a report instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentHelloTest,
    ::testing::Values(
        // name, security, lan, entry, dll file | probed, loaded, warnings, asks, datagrams
        AgentCase{"VouchedFileIsCopiedAndLoaded", 1, 0, "vouching", true, true, true, 0, false, 0},
        AgentCase{"NothingThereAsksForTheContainer", 1, 0, "vouching", false, false, false, 0, true, 0},
        AgentCase{"UnvouchedFileIsNeverProbed", 1, 0, "", true, false, false, 0, false, kAskedMasters},
        AgentCase{"FileOfAnotherDigestIsNeverProbed", 1, 0, "other digest", true, false, false, 0, true, 0},
        AgentCase{"LanRefusesQuietly", 1, 1, "", true, false, false, 0, false, 0},
        AgentCase{"SecurityOffLoadsWithAWarningPerLoad", 0, 0, "", true, true, true, 2, false, 0},
        AgentCase{"SecurityOffVouchedLoadsWithoutWarning", 0, 0, "vouching", true, true, true, 0, false, 0},
        AgentCase{"SecurityOffNothingThereAsks", 0, 0, "", false, false, false, 0, true, 0},
        // A console line cannot weaken the check: as with security on.
        AgentCase{"SecurityOffByAConsoleLineIsRefused", 0, 0, "", true, false, false, 0, false, kAskedMasters, true},
        AgentCase{"LanByAConsoleLineIsRefused", 1, 1, "", true, false, false, 0, false, kAskedMasters, true}),
    [](const ::testing::TestParamInfo<AgentCase>& info) { return info.param.name; });

TEST_F(ModuleUpdateTest, AHelloAsksForTheAgentWithTheVersionRunningAndRemovesTheOldOne)
{
    const Bytes old = moduleBytes("agent3");
    // The old agent needs an entry as well, otherwise loadAgent could not load it while security
    // is on.
    setMasters({gvpeer::moduleEntryLine('A', 'W', 3, old), gvpeer::moduleEntryLine('A', 'W', 5, moduleBytes("agent5"))});
    loadAgent(old, 3);
    const size_t m = packetMark();

    sendHello(1016, 5);

    // The old agent is gone while the update is under way: current version 0.
    expectModuleRequest(m, 'E', 5, 0);
    EXPECT_FALSE(fileExists(moduleFile("gvag.dll")));
    EXPECT_EQ(gi()->agentModule, 0u);
    EXPECT_EQ(host_openLibraries(), 0);
}

TEST_F(ModuleUpdateTest, AVouchedContainerIsUnpackedAndItsAgentLoadedWithoutAskingTheServer)
{
    const Bytes file = moduleBytes("agent5");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file)});
    // No dll\wa000005.dll is written, so the agent can come from nowhere but the container, and
    // gvag.dll holding exactly these bytes proves that it was unpacked whole.
    put("htm/wa000005.htm", gvpeer::bytesOf(containerOf(file).text(), false));
    const size_t m = packetMark();

    sendHello(1016, 5);

    EXPECT_EQ(g_link.agentVersion, 5) << game().printedSince();
    EXPECT_EQ(read("gvag.dll"), textOf(file));
    EXPECT_TRUE(framesSince(m).empty());
}

TEST_F(ModuleUpdateTest, AContainerWhoseModuleNoEntryVouchesForIsNotLoaded)
{
    // "agent5" and "forged" give files of the same 3005 bytes, so the size matches the entry and
    // the digest alone gives the container away.
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, moduleBytes("agent5"))});
    put("htm/wa000005.htm", gvpeer::bytesOf(containerOf(moduleBytes("forged")).text(), false));
    const size_t m = packetMark();

    sendHello(1016, 5);

    // The unpacked module must be turned down before it is loaded, because loading it would
    // already run its code.
    EXPECT_EQ(host_libraryLoads("wa000005.dll"), 0);
    EXPECT_EQ(g_link.agentVersion, 0);
    expectModuleRequest(m, 'E', 5, 0);
}

TEST_F(ModuleUpdateTest, WhileATransferIsUnderWayAHelloChangesNothingUntilItIsIdleFor20Seconds)
{
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, moduleBytes("agent5"))});
    sendHello(1016, 5);
    // Opens a transfer that is left without a single piece, so its idle time runs from this
    // announcement.
    ASSERT_EQ(sendPlain(gvpeer::updateAnnouncePayload(4000, std::string(32, 'A'), "wa000005.htm")), 1);
    ASSERT_NE(g_modules.transfer.buffer, nullptr);
    size_t m = packetMark();
    // At 19999 ms the transfer still holds and the hello sends nothing. One more millisecond makes
    // 20000 and the next hello drops the buffer and asks again. The hello in between must not
    // count as activity, or the transfer would not be idle yet.
    host_advanceTick(19999);
    sendHello(1016, 5);
    EXPECT_TRUE(framesSince(m).empty());

    host_advanceTick(1);
    m = packetMark();
    sendHello(1016, 5);
    EXPECT_EQ(g_modules.transfer.buffer, nullptr);
    expectModuleRequest(m, 'E', 5, 0);
}

// The first hello finds neither an entry nor a file for agent 5, so its update fails, yet the key
// is forgotten all the same. The second hello carries the same keys and would pass for a repeat;
// the new notice and the non-zero packet key show that it was handled in full.
TEST_F(ModuleUpdateTest, AnUpdateMakesTheNextHelloWithTheSameKeysANewOne)
{
    sendHello(1016, 5);
    EXPECT_EQ(g_link.hello.keyForgotten, 1);
    host_advanceTick(120001); // past the spacing of the server-version notice
    const size_t p = mark();
    sendHello(1016, 0);
    EXPECT_EQ(g_link.hello.keyForgotten, 0);
    EXPECT_EQ(game().countPrintedContaining("detected", p), 1) << game().printedSince(p);
    EXPECT_NE(g_link.packetKey[0], 0);
}

// The version is unknown, so the module loads gvag.dll, asks its version and starts it, and no
// update is needed because the answer is already 5.
TEST_F(ModuleUpdateTest, AHelloLoadsAnAgentUnknownAtStartUpAndStartsItOnce)
{
    const Bytes file = moduleBytes("agent5");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file)});
    put("gvag.dll", file);
    const size_t m = packetMark();

    sendHello(1016, 5);

    EXPECT_EQ(g_link.agentVersion, 5);
    EXPECT_EQ(agent_.ops, (std::vector<int>{gv_shared::kAgentVersionOp, gv_shared::kAgentStartOp}));
    // The acknowledgement is encrypted with the session key, so the test must derive the same key
    // on the peer's side before it can read that payload.
    peerKey_ = gvpeer::deriveKey(1, 2, 3, 4);
    gvpeer::HelloAck ack;
    EXPECT_TRUE(gvpeer::readHelloAck(onePayloadSince(m), &ack));
    EXPECT_NE(g_link.packetKey[0], 0);

    sendHello(1016, 5);
    EXPECT_EQ(agent_.ops.size(), 2u) << "started twice";
}

TEST_F(ModuleUpdateTest, EveryAgentLoadedLaterIsStartedOnceBeforeItsFirstOperation)
{
    const Bytes old = moduleBytes("agent3"), file = moduleBytes("agent5");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 3, old), gvpeer::moduleEntryLine('A', 'W', 5, file)});
    loadAgent(old, 3);
    put("dll/wa000005.dll", file);
    // loadAgent left the fake answering 3. Both the probe and the load of gvag.dll ask the same
    // fake, so it has to say 5 before the hello arrives.
    agent_.version = 5;
    const int v = gv_shared::kAgentVersionOp, start = gv_shared::kAgentStartOp;

    // The update: the probe of dll\wa000005.dll, then gvag.dll loaded.
    sendHello(1016, 5);
    ASSERT_EQ(g_link.agentVersion, 5) << game().printedSince();
    // The first version question goes to the probed file in dll, the second to the gvag.dll copy.
    // The start follows once, for the copy alone.
    EXPECT_EQ(agent_.ops, (std::vector<int>{v, v, start}));

    // Unloaded by operation 78, loaded again by the next payload N.
    agent_.ops.clear();
    // Unloading keeps the version known, so the reload by operation 40 starts the agent without
    // asking its version again. Operation 41 finds it loaded and running and adds nothing before
    // itself.
    sendCommand(78);
    sendCommand(40);
    sendCommand(41);
    EXPECT_EQ(agent_.ops, (std::vector<int>{start, 40, 41}));
}

TEST_F(ModuleUpdateTest, AFailedContainerIsReadOnceHoweverManyHellosAskForItsVersion)
{
    const Bytes file = moduleBytes("agent5");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file)});
    // A container of the entry's size whose module is not the one vouched for.
    put("htm/wa000005.htm", gvpeer::bytesOf(containerOf(moduleBytes("forged")).text(), false));
    sendHello(1016, 5);
    for (int hello = 2; hello <= 5; ++hello) {
        SCOPED_TRACE(hello);
        // Reading a container needs memory, so an unchanged allocation count shows that the failed
        // file was not opened and decoded again. The request must still go out for each hello.
        const long allocations = host_allocations();
        const size_t m = packetMark();
        sendHello(1016, 5);
        EXPECT_EQ(host_allocations(), allocations) << "the container was read again";
        expectModuleRequest(m, 'E', 5, 0);
    }
    // The server answers the request: the container it sends is unpacked at
    // the next hello.
    const std::string text = containerOf(file).text();
    const Bytes genuine(text.begin(), text.end());
    // Size and digest describe the container text that is sent, not the module inside it; the
    // module is checked against its master entry once it is unpacked.
    ASSERT_EQ(sendPlain(gvpeer::updateAnnouncePayload(static_cast<uint32_t>(genuine.size()), gvpeer::md5Hex(genuine),
                                                      "wa000005.htm")),
              1);
    // Piece k starts at k times kPieceSize. The min cuts the last piece at the end of the text, so
    // a length that is no multiple of the piece size does not read past it.
    for (size_t at = 0, k = 0; at < genuine.size(); at += gv_shared::kPieceSize, ++k)
        ASSERT_EQ(sendPlain(gvpeer::updatePiecePayload(
                      static_cast<uint32_t>(k),
                      Bytes(genuine.begin() + static_cast<long>(at),
                            genuine.begin() + static_cast<long>(std::min(genuine.size(), at + gv_shared::kPieceSize))))),
                  1);
    // Marked after the last piece, so only the hello's own traffic is judged: it must load the new
    // container without a further request.
    const size_t m = packetMark();
    sendHello(1016, 5);
    EXPECT_EQ(g_link.agentVersion, 5) << game().printedSince();
    EXPECT_EQ(read("gvag.dll"), textOf(file));
    EXPECT_TRUE(framesSince(m).empty());
}

// --- versions and names ----------------------------------------------------------------------

TEST_F(ModuleUpdateTest, AgentVersionsBelowOneAreRefusedAndLargeOnesNamedInFull)
{
    // The update calls answer -1 for a version they refuse outright, 1 when the agent is in place,
    // and 0 when the attempt failed, as in the copy test further down. The refusal comes before
    // any file is touched.
    EXPECT_EQ(cl_updateAgent(gi(), 0, 0), -1);
    EXPECT_EQ(cl_updateAgent(gi(), -7, 0), -1);
    EXPECT_EQ(game().countPrinted("Invalid Agent Version Requested: 0"), 1);
    EXPECT_EQ(game().countPrinted("Invalid Agent Version Requested: -7"), 1);
    EXPECT_EQ(cl_updateClient(gi(), -7, 0), -1);

    struct Case {
        int32_t version;
        const char* name;
    };
    // The number is padded to six digits and not cut when longer: 1 becomes 000001, while 1234567
    // keeps its seven digits and the largest 32-bit value its ten.
    const Case cases[] = {{1, "dll/wa000001.dll"}, {1234567, "dll/wa1234567.dll"}, {2147483647, "dll/wa2147483647.dll"}};
    // None of these versions has a master entry, so with security on the files would be refused
    // before the name could matter.
    g_console.security = 0; // as the player's gvcl.cfg sets it at start
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent_.version = c.version;
        host_registerLibrary(c.name, kAgentProcs, 1);
        put(c.name, moduleBytes("v"));
        EXPECT_EQ(cl_updateAgent(gi(), c.version, 0), 1) << game().printedSince();
        EXPECT_EQ(host_libraryLoads(c.name), 1);
        EXPECT_EQ(g_link.agentVersion, c.version);
    }
    // A version far above the running one goes out in full.
    const size_t m = packetMark();
    // The last round left 2147483647 running, so this asks for one less. The update goes ahead for
    // a differing version even when it is lower, and the request names 0 as current because the
    // old agent is already gone.
    sendHello(1016, 2147483646);
    expectModuleRequest(m, 'E', 2147483646, 0);
}

// --- client versions by hello -------------------------------------------------------------------

struct ClientCase {
    // A row gives the file, its entry, the version the module claims and the flag before the
    // hello, followed by the result. Having an entry is separate from the claimed version because
    // a module can pass the digest check and still answer the wrong number.
    const char* name;
    bool vouched;               // a C W 1017 entry for the file
    bool dllFile;               // dll\wc001017.dll present
    int32_t answer;             // what gvclnew.dll says it is
    int replacedBefore;
    // What follows.
    bool replaced;
    bool probed;
    bool keepsDllFile;
    bool asks;
    int datagrams;
};
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientHelloTest : public ModuleUpdateTest, public ::testing::WithParamInterface<ClientCase> {};

// The vouched file is copied to gvclnew.dll, and that copy is loaded to ask its version with event
// 17 and closed again. If the answer is the required one, the copy stays, the source in dll goes
// and moduleReplaced becomes 1; otherwise the copy goes and the source stays.
TEST_P(ClientHelloTest, TheRequiredClientIsPreparedOrAskedFor)
{
    const ClientCase& c = GetParam();
    const Bytes file = moduleBytes("client1017");
    if (c.vouched) setMasters({gvpeer::moduleEntryLine('C', 'W', 1017, file)});
    if (c.dllFile) put("dll/wc001017.dll", file);
    s_clientVersion = c.answer;
    gi()->moduleReplaced = c.replacedBefore;
    agent_.version = 0;
    const size_t m = packetMark(), d = datagramMark();

    sendHello(1017, 0);

    // Without a replacement the flag must keep its earlier value, so the row that starts at 1
    // still expects 1 although nothing was prepared by this hello.
    EXPECT_EQ(gi()->moduleReplaced, c.replaced ? 1 : c.replacedBefore);
    EXPECT_EQ(s_clientAsked, c.probed ? 1 : 0);
    EXPECT_EQ(host_openLibraries(), 0);
    if (c.replaced) EXPECT_EQ(read("gvclnew.dll"), textOf(file));
    // A copy that failed its probe must not stay behind under the name of a prepared client.
    if (!c.replaced) EXPECT_FALSE(fileExists(moduleFile("gvclnew.dll")));
    if (c.dllFile) EXPECT_EQ(fileExists(moduleFile("dll/wc001017.dll")), c.keepsDllFile);
    EXPECT_EQ(game().datagrams.size() - d, static_cast<size_t>(c.datagrams));

    expectModuleRequest(m, c.asks ? 'F' : 0, 1017, 1016);
}

// In the wrong-answer row the file passes the digest check and is asked once, but says 1016
// instead of 1017, so the client is requested with 'F'. Once a client has been replaced, a missing
// file leads to neither a request nor a report.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHelloTest,
    ::testing::Values(
        // name, vouched, dll file, answer, replaced before | replaced, probed, keeps dll file, asks, datagrams
        ClientCase{"VouchedFileAnsweringTheVersionIsPrepared", true, true, 1017, 0, true, true, false, false, 0},
        ClientCase{"NothingThereAsks", true, false, 1017, 0, false, false, false, true, 0},
        ClientCase{"AWrongAnswerKeepsTheFileAndAsks", true, true, 1016, 0, false, true, true, true, 0},
        ClientCase{"NoRequestOnceReplaced", true, false, 1017, 1, false, false, false, false, 0},
        ClientCase{"UnvouchedFileIsNeitherCopiedNorProbed", false, true, 1017, 0, false, false, true, false,
                   kAskedMasters}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// Everything belonging to the old client's agent must be let go: the module handle, the pattern
// list and the library. The pattern is added first so that there is something to clear, and an
// open count of 0 also covers the probed client.
TEST_F(ModuleUpdateTest, APreparedClientReleasesTheAgent)
{
    const Bytes agentFile = moduleBytes("agent5"), clientFile = moduleBytes("client1017");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, agentFile), gvpeer::moduleEntryLine('C', 'W', 1017, clientFile)});
    loadAgent(agentFile, 5);
    char entry[64] = "cheat.exe";
    ra_append(&g_checks.patterns, entry);
    put("dll/wc001017.dll", clientFile);

    sendHello(1017, 5);

    EXPECT_EQ(gi()->moduleReplaced, 1);
    EXPECT_EQ(gi()->agentModule, 0u);
    EXPECT_EQ(g_checks.patterns.count, 0);
    EXPECT_EQ(host_openLibraries(), 0);
}

TEST_F(ModuleUpdateTest, WithSecurityOffAnUnvouchedClientIsPreparedWithAWarning)
{
    g_console.security = 0; // as the player's gvcl.cfg sets it at start
    put("dll/wc001017.dll", moduleBytes("client1017"));
    const size_t p = mark();
    sendHello(1017, 0);
    EXPECT_EQ(gi()->moduleReplaced, 1);
    // One warning and not two as for the agent, because the file in dll is copied without being
    // loaded; the load of gvclnew.dll is the one that warns.
    EXPECT_EQ(warningsNaming(modulePath("gvclnew.dll"), p), 1) << game().printedSince(p);
}

// --- distress and failure reports ------------------------------------------------------------------

struct DistressCase {
    const char* name;
    int32_t client, agent;      // the hello's required versions
    const char* message;
    const char* report;
};
void PrintTo(const DistressCase& c, std::ostream* os) { *os << c.name; }

class DistressTest : public ModuleUpdateTest, public ::testing::WithParamInterface<DistressCase> {};

// SetUp's master list holds no entries, so with security on each hello fails for both roles.
// Failures are spaced and counted: the first tells only the masters, later ones also tell the
// player, and the fifth also reaches the server.
TEST_P(DistressTest, TheFirstFailureIsSilentThenThePlayerHearsAndTheFifthReportReachesTheServer)
{
    const DistressCase& c = GetParam();
    struct Step {
        uint32_t after;         // ms since the last hello
        bool distress;          // a distress step happens
        bool printed;
        bool toServer;
    };
    // The spacing runs from the last report and not from the last hello. The second hello comes
    // exactly 30000 ms after report 1 and is ignored; the third comes 1 ms later, 30001 ms after
    // it, and counts. If the ignored hello restarted the clock, report 2 would not happen there.
    const Step steps[] = {
        {0, true, false, false},     // report 1: masters only, nothing said
        {30000, false, false, false}, // 30 s exactly: too soon
        {1, true, true, false},      // report 2
        {30001, true, true, false},  // report 3
        {30001, true, true, false},  // report 4
        {30001, true, true, true},   // report 5 also goes to the server
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++n);
        host_advanceTick(s.after);
        const size_t p = mark(), m = packetMark(), d = datagramMark();
        sendHello(c.client, c.agent);
        EXPECT_EQ(game().countPrinted(c.message, p), s.printed ? 1 : 0) << game().printedSince(p);
        EXPECT_EQ(game().datagrams.size() - d, s.distress ? static_cast<size_t>(kAskedMasters) : 0u);
        EXPECT_EQ(failureReportsSince(m), s.toServer ? std::vector<std::string>{c.report} : std::vector<std::string>{});
    }
    // Checks the datagrams of all the steps together: each must read as a request to a master and
    // go to the port given in the setMasters lines.
    for (size_t i = 0; i < game().datagrams.size(); ++i) {
        gvpeer::MasterRequest request;
        EXPECT_TRUE(gvpeer::readMasterRequest(game().datagrams[i].bytes, &request));
        EXPECT_EQ(game().datagrams[i].port, 24305);
    }

    // A hello that finds the versions in order starts the count again.
    sendHello(1016, 0);
    EXPECT_EQ(g_modules.failureReports, 0);
    // Moves past the spacing, so the silence that follows comes from the restarted count, with
    // this failure being a first one again, and not from the 30 second limit.
    host_advanceTick(30001);
    const size_t p = mark(), m = packetMark();
    sendHello(c.client, c.agent);
    EXPECT_EQ(game().countPrinted(c.message, p), 0);
    EXPECT_TRUE(failureReportsSince(m).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Roles, DistressTest,
    ::testing::Values(DistressCase{"Agent", 1016, 5, "GV Client in Distress - Cannot Authenticate with GV Server (A5)",
                                   "Error loading gvag"},
                      DistressCase{"Client", 1017, 0, "GV Client in Distress - Cannot Authenticate with GV Server (C1017)",
                                   "Error loading gvcl"}),
    [](const ::testing::TestParamInfo<DistressCase>& info) { return info.param.name; });

TEST_F(ModuleUpdateTest, AFailureReportIsCutTo1000Characters)
{
    // Four reports are taken as made, so the next one is the fifth and goes to the server, where
    // its text can be read back.
    g_modules.failureReports = 4;
    const size_t m = packetMark();
    cl_reportFailure(gi(), std::string(1500, 'x').c_str());
    EXPECT_EQ(failureReportsSince(m), std::vector<std::string>{std::string(1000, 'x')});
}

// --- copying -------------------------------------------------------------------------------------

TEST_F(ModuleUpdateTest, ACopyReplacesTheDestinationOnlyWithTheWholeSource)
{
    // The source text is 15 bytes long. A limit of 16 lets it through and a limit of 15 does not,
    // so the limit itself is excluded, and 0 means no limit. An empty source counts as a failure,
    // or it would wipe out a working agent.
    struct Case {
        const char* name;
        const char* source;     // nullptr: missing
        uint32_t limit;
        bool copied;
    };
    const Case cases[] = {
        {"Whole", "new agent bytes", 0, true},
        {"BelowTheLimit", "new agent bytes", 16, true},
        {"AtTheLimit", "new agent bytes", 15, false},
        {"Empty", "", 0, false},
        {"Missing", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(moduleFile("gvag.dll"), "old agent"));
        // A source left by the previous round would make the missing case copy that file.
        plat_deleteFile(modulePath("source.dll").c_str());
        if (c.source) ASSERT_TRUE(writeFile(moduleFile("source.dll"), c.source));
        EXPECT_EQ(cl_copyFile(modulePath("source.dll").c_str(), modulePath("gvag.dll").c_str(), c.limit), c.copied ? 1 : 0);
        EXPECT_EQ(read("gvag.dll"), c.copied ? std::string(c.source) : std::string("old agent"));
        // The copy is written beside the destination under this name and takes its place when
        // complete, so the temporary file must be gone after success and failure alike.
        EXPECT_FALSE(fileExists(moduleFile("gvag.dll.tmp")));
    }
}

TEST_F(ModuleUpdateTest, ACopyThatCannotBeWrittenKeepsTheOldAgentAndSaysSo)
{
    const Bytes file = moduleBytes("agent5");
    setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file)});
    put("dll/wa000005.dll", file);
    ASSERT_TRUE(writeFile(moduleFile("gvag.dll"), "old agent"));
    // Where the copy would be written stands a folder.
    ASSERT_EQ(mkdir(moduleFile("gvag.dll.tmp").c_str(), 0777), 0);
    const size_t p = mark();

    // The probe in dll succeeds here and the failure comes at the copy. The answer is 0, and the
    // version the probe reported must not be kept, because that agent is not the one in gvag.dll.
    EXPECT_EQ(cl_updateAgent(gi(), 5, 0), 0);

    EXPECT_EQ(game().countPrinted("ERROR Copying " + modulePath("dll\\wa000005.dll") + " to gvag.dll", p), 1)
        << game().printedSince(p);
    EXPECT_EQ(read("gvag.dll"), "old agent");
    EXPECT_EQ(g_link.agentVersion, 0);
}

TEST_F(ModuleUpdateTest, AGvagThatCannotBeRemovedIsReported)
{
    // A folder of that name can be neither deleted as a file nor loaded,
    // but it can be opened for reading.
    ASSERT_EQ(mkdir(moduleFile("gvag.dll").c_str(), 0777), 0);
    const size_t p = mark();
    sendHello(1016, 5);
    EXPECT_EQ(game().countPrinted("ERROR: Cannot remove gvag.dll after unloading", p), 1) << game().printedSince(p);
}

// --- payload N ---------------------------------------------------------------------------------

class AgentCommandTest : public ModuleUpdateTest {
protected:
    // The two versions lie on either side of 1284, above which an agent is handed the lists. Both
    // have entries, so the tests can load them with security on.
    void SetUp() override
    {
        ModuleUpdateTest::SetUp();
        file_ = moduleBytes("agent5");
        setMasters({gvpeer::moduleEntryLine('A', 'W', 5, file_), gvpeer::moduleEntryLine('A', 'W', 1300, moduleBytes("agent1300"))});
    }
    Bytes file_;
};

TEST_F(AgentCommandTest, Operation78UnloadsWithoutCallingTheAgent)
{
    loadAgent(file_, 5);
    char entry[64] = "cheat.exe";
    ra_append(&g_checks.patterns, entry);
    // Set by hand because agent 5 is not new enough to receive the lists and set the flag itself.
    // Unloading has to clear it, or a freshly loaded newer agent would go without its lists.
    g_modules.agentInitialised = 1;

    sendCommand(78, "ignored");

    EXPECT_TRUE(agent_.ops.empty());
    EXPECT_EQ(gi()->agentModule, 0u);
    EXPECT_EQ(g_checks.patterns.count, 0);
    EXPECT_EQ(g_modules.agentInitialised, 0);
    EXPECT_EQ(host_openLibraries(), 0);
    EXPECT_EQ(g_link.agentVersion, 5) << "the version stays known";
}

// The two spaces in the first argument show that the rest of the payload is passed on unchanged
// rather than split into words. Operation 5 answers 0, which means no error, so only the text of
// operation 12 is printed and reported.
TEST_F(AgentCommandTest, AnOperationGetsTheRestOfThePayloadAndAnErrorTextIsPrintedAndReported)
{
    loadAgent(file_, 5);
    static const char kError[] = "scan failed";
    agent_.answers[12] = reinterpret_cast<intptr_t>(kError);
    const size_t p = mark(), d = datagramMark();

    sendCommand(5, "first  second");
    sendCommand(12, "x");

    ASSERT_EQ(agent_.calls.size(), 2u);
    EXPECT_EQ(agent_.calls[0], std::make_pair(5, std::string("first  second")));
    EXPECT_EQ(agent_.calls[1], std::make_pair(12, std::string("x")));
    EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{"ERROR: scan failed"});
    EXPECT_EQ(game().datagrams.size() - d, static_cast<size_t>(kAskedMasters));
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingAgentCommand), 0);
    // The agent version is not above 1284: it never gets the lists.
    EXPECT_EQ(agent_.ops, (std::vector<int>{5, 12}));
}

TEST_F(AgentCommandTest, OperationsThatAnswerANumberAreNeverReadAsText)
{
    loadAgent(file_, 5);
    const int ops[] = {gv_shared::kAgentVersionOp, gv_shared::kAgentStartOp, gv_shared::kAgentPatternsOp,
                       gv_shared::kAgentCheckListOp};
    // Reading from this address would fault and print the notice, and text found there would print
    // an error line. An empty console therefore proves that the answers were taken as numbers.
    for (int op : ops) agent_.answers[op] = 0x10; // not an address anyone may read
    const size_t p = mark();
    for (int op : ops) sendCommand(op);
    EXPECT_TRUE(game().printedTexts(p).empty()) << game().printedSince(p);
}

TEST_F(AgentCommandTest, AnErrorTextIsReadAtMost1000CharactersAndAWildOneIsContained)
{
    loadAgent(file_, 5);
    static std::string longText;
    // Of the 5000 characters 1000 must appear. The string is static, so the address handed out
    // stays valid for as long as the module may read it.
    longText.assign(5000, 'e');
    agent_.answers[20] = reinterpret_cast<intptr_t>(longText.c_str());
    agent_.answers[21] = 0x10;
    const size_t p = mark();

    sendCommand(20);
    EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{"ERROR: " + std::string(1000, 'e')});

    const size_t q = mark();
    sendCommand(21);
    EXPECT_EQ(game().printedTexts(q), std::vector<std::string>{kNotice});
}

// The fault must neither end the process nor leave the agent unusable. Operation 31 has to reach
// the same loaded agent, and one notice is the only trace in the console.
TEST_F(AgentCommandTest, AFaultingAgentIsContainedAndTheNextOperationRuns)
{
    loadAgent(file_, 5);
    agent_.faultOn = 30;
    const size_t p = mark();
    sendCommand(30);
    EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{kNotice});
    sendCommand(31);
    EXPECT_EQ(agent_.ops.back(), 31);
}

// Version 1300 is above 1284, so the check list and then the patterns go out ahead of operation
// 40. The flag keeps operation 41 from sending them again, and the pattern list is emptied once it
// has been handed over.
TEST_F(AgentCommandTest, ANewerAgentGetsBothListsOnceBeforeItsFirstOperation)
{
    loadAgent(moduleBytes("agent1300"), 1300);
    char entry[64] = "cheat.exe";
    ra_append(&g_checks.patterns, entry);
    sendCommand(40);
    sendCommand(41);
    EXPECT_EQ(agent_.ops, (std::vector<int>{gv_shared::kAgentCheckListOp, gv_shared::kAgentPatternsOp, 40, 41}));
    EXPECT_EQ(g_modules.agentInitialised, 1);
    EXPECT_EQ(g_checks.patterns.count, 0);
}

// loadAgent is left out on purpose: the file is merely present, and the operation that needs the
// agent loads it and is then carried out with its argument intact.
TEST_F(AgentCommandTest, AMissingAgentIsLoadedOnDemand)
{
    put("gvag.dll", file_);
    sendCommand(50, "go");
    EXPECT_NE(gi()->agentModule, 0u);
    EXPECT_EQ(agent_.calls, (std::vector<std::pair<int, std::string>>{{50, "go"}}));
}

struct LoadFailureCase {
    // (A) in the message stands for a library that could not be loaded, whether missing or
    // refused, and (B) for one that loaded without the export 'a'. The report to the masters and
    // the server makes the same distinction in words.
    const char* name;
    const char* gvag;           // "vouched", "unvouched", "no entry point" or "" (missing)
    const char* message;
    const char* report;
};
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class AgentLoadFailureTest : public AgentCommandTest, public ::testing::WithParamInterface<LoadFailureCase> {};

// Printing and reporting follow different rules: each failed operation prints its line, while
// reports keep the 30 second spacing. The operation itself is dropped and does not reach an agent
// later.
TEST_P(AgentLoadFailureTest, IsPrintedEveryTimeAndReportedAtMostEvery30Seconds)
{
    const LoadFailureCase& c = GetParam();
    const std::string gvag = c.gvag;
    if (gvag == "unvouched") put("gvag.dll", moduleBytes("forged"));
    if (gvag == "no entry point") {
        put("gvag.dll", file_);
        // Registering the same name again replaces the fake from SetUp, so the vouched file loads
        // but its entry point is not found.
        host_registerLibrary("gvag.dll", kNoProcs, 1);
    }
    g_modules.failureReports = 4; // the next report reaches the server too
    struct Step {
        uint32_t after;
        bool reported;
    };
    // The times add up to 0, 10000, 30000 and 30001 ms after the first report. Exactly 30000 is
    // still too soon. The two reports made are the fifth and sixth, and both reach the server, so
    // the fifth is where that begins and not the single one.
    const Step steps[] = {{0, true}, {10000, false}, {20000, false}, {1, true}};
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++n);
        host_advanceTick(s.after);
        const size_t p = mark(), m = packetMark(), d = datagramMark();
        sendCommand(60, "x");
        EXPECT_EQ(game().printedTexts(p), std::vector<std::string>{c.message});
        EXPECT_EQ(game().datagrams.size() - d, s.reported ? static_cast<size_t>(kAskedMasters) : 0u);
        EXPECT_EQ(failureReportsSince(m), s.reported ? std::vector<std::string>{c.report} : std::vector<std::string>{});
    }
    EXPECT_TRUE(agent_.ops.empty());
    // A refused file must not be loaded even briefly, since loading already runs its code.
    if (gvag == "unvouched") EXPECT_EQ(host_libraryLoads("gvag.dll"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentLoadFailureTest,
    ::testing::Values(LoadFailureCase{"Missing", "", "ERROR loading gvag.dll (A)", "Cannot load gvag"},
                      LoadFailureCase{"Unvouched", "unvouched", "ERROR loading gvag.dll (A)", "Cannot load gvag"},
                      LoadFailureCase{"NoEntryPoint", "no entry point", "ERROR loading gvag.dll (B)", "Corrupt gvag"}),
    [](const ::testing::TestParamInfo<LoadFailureCase>& info) { return info.param.name; });

// Two errors at the same moment print two lines but make one report, which is one datagram to each
// of the two asked masters. After 30001 ms the same error is reported again.
TEST_F(AgentCommandTest, ErrorTextsAreReportedAtMostEvery30Seconds)
{
    loadAgent(file_, 5);
    static const char kError[] = "broken";
    agent_.answers[70] = reinterpret_cast<intptr_t>(kError);
    size_t d = datagramMark();
    sendCommand(70);
    sendCommand(70);
    EXPECT_EQ(game().datagrams.size() - d, static_cast<size_t>(kAskedMasters));
    EXPECT_EQ(game().countPrinted("ERROR: broken"), 2);
    host_advanceTick(30001);
    d = datagramMark();
    sendCommand(70);
    EXPECT_EQ(game().datagrams.size() - d, static_cast<size_t>(kAskedMasters));
}

// --- start-up ------------------------------------------------------------------------------------

class AgentStartupTest : public FakeGameTest {
protected:
    // Builds on the plain game fixture because these tests start the module themselves. Everything
    // read at start-up, the master file, the agent and gvcl.cfg, has to be on disk before that, so
    // the folder is created here.
    void SetUp() override
    {
        FakeGameTest::SetUp();
        s_agent = &agent_;
        host_registerLibrary("gvag.dll", kAgentProcs, 1);
        mkdir((home() + "/gv").c_str(), 0777);
    }
    void TearDown() override
    {
        FakeGameTest::TearDown();
        s_agent = nullptr;
    }
    // Writes the master list as the file the module reads by itself, unlike setMasters, which
    // fills the list in memory. The bytes given are the ones vouched for as agent 7, and they need
    // not be those in gvag.dll.
    void writeMasterFile(const Bytes& vouched)
    {
        ASSERT_TRUE(writeFile(moduleFile("gvcl.db"),
                              "<p> S 2 mastertwo 24305 0\r\n<p> " + gvpeer::moduleEntryLine('A', 'W', 7, vouched) + "\r\n"));
    }
    FakeAgent agent_;
};

// A disabled start has no master list, so the agent cannot be vouched for and stays unloaded.
// After the enable the hello is the first to need it, and it must then be both asked for its
// version and started, since start-up did neither.
TEST_F(AgentStartupTest, AnAgentFirstLoadedByAHelloAfterAStartSwitchedOffIsStarted)
{
    const Bytes file = moduleBytes("agent7");
    writeMasterFile(file);
    ASSERT_TRUE(writeFile(moduleFile("gvag.dll"), textOf(file)));
    agent_.version = 7;
    startDisabled();
    ASSERT_EQ(host_libraryLoads("gvag.dll"), 0);
    // The master list comes in with the enable.
    command("gv_cl_Enable");
    gvpeer::Hello h;
    h.requiredAgent = 7;
    Bytes frame = gvpeer::plainFrame(g_link.clientTag, gvpeer::helloPayload(h));
    ASSERT_EQ(cl_receivePacket(gi(), static_cast<int>(frame.size()), frame.data()), 1);
    EXPECT_EQ(agent_.ops, (std::vector<int>{gv_shared::kAgentVersionOp, gv_shared::kAgentStartOp}));
    EXPECT_EQ(g_link.agentVersion, 7);
}

TEST_F(AgentStartupTest, AVouchedAgentIsLoadedAndStarted)
{
    const Bytes file = moduleBytes("agent7");
    writeMasterFile(file);
    ASSERT_TRUE(writeFile(moduleFile("gvag.dll"), textOf(file)));
    agent_.version = 7;
    // The version operation says 7 and the start says 8. The later answer wins, so 8 is kept and
    // shown as A8 in the banner.
    agent_.answers[gv_shared::kAgentStartOp] = 8;
    startModule();
    EXPECT_EQ(agent_.ops, (std::vector<int>{gv_shared::kAgentVersionOp, gv_shared::kAgentStartOp}));
    EXPECT_EQ(g_link.agentVersion, 8);
    EXPECT_EQ(game().countPrinted("Gardovar Client (v1.016 | A8) Enabled"), 1) << game().printedSince();
}

// The settings are given as gvcl.cfg text because they must take effect through the file read at
// start, the way in which the player is allowed to switch security off.
struct StartupCase {
    const char* name;
    bool enabled;
    const char* config;         // gvcl.cfg
    bool vouched;
    bool loaded;
    bool warned;
};
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class AgentStartupCaseTest : public AgentStartupTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(AgentStartupCaseTest, OnlyAVouchedAgentIsLoadedWhileSecurityIsOn)
{
    const StartupCase& c = GetParam();
    const Bytes file = moduleBytes("agent7");
    // When not vouched, the list still has an entry for version 7, but with the digest of other
    // bytes, so the refusal rests on the digest and not on a missing version.
    writeMasterFile(c.vouched ? file : moduleBytes("another"));
    ASSERT_TRUE(writeFile(moduleFile("gvag.dll"), textOf(file)));
    ASSERT_TRUE(writeFile(moduleFile("gvcl.cfg"), c.config));
    agent_.version = 7;
    if (c.enabled)
        startModule();
    else
        startDisabled();
    EXPECT_EQ(host_libraryLoads("gvag.dll"), c.loaded ? 1 : 0);
    EXPECT_EQ(g_link.agentVersion, c.loaded ? 7 : 0);
    EXPECT_EQ(game().countPrintedContaining("GV Warning", 0) > 0, c.warned) << game().printedSince();
    // One load gives one warning. At start-up there is no probe of a file in dll, so the two
    // warnings of the hello path do not arise here.
    if (c.warned) EXPECT_EQ(game().countPrintedContaining(moduleFolderText() + "gvag.dll", 0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentStartupCaseTest,
    ::testing::Values(
        // name, enabled, gvcl.cfg, vouched | loaded, warned
        StartupCase{"Vouched", true, "", true, true, false},
        StartupCase{"UnknownDigest", true, "", false, false, false},
        StartupCase{"UnknownDigestSecurityOff", true, "gv_Security 0\r\n", false, true, true},
        StartupCase{"UnknownDigestLan", true, "GV_LAN 1\r\n", false, false, false},
        // Switched off, the master list was never loaded: nothing vouches.
        StartupCase{"NoMasterListYet", false, "", true, false, false}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

} // namespace

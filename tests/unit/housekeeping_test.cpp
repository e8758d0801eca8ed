// housekeeping_test.cpp -- the per-frame housekeeping: game version, player
// identity and the change of server
//
// The test plays game and server: it changes the address the game reports,
// lets the housekeeping run as ca would, and reads what went to the server
// with the reference peer's codec.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/finding_table.h"
#include "base/shared.h"
#include "console/reg_names.h"
#include "frame/housekeeping.h"
#include "frame/main_state.h"
#include "link/rules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

namespace {

using gvpeer::Bytes;
using namespace gv_shared;

const char kRegHeader[] = "GV_REGNAMES\r\n\x1a";

class HousekeepingTest : public LinkTest {
protected:
    void housekeep() { cl_housekeeping(gi(), plat_tickCount()); }
    void joinServer(const std::string& address)
    {
        game().setServerAddress(address);
        housekeep();
    }
    void writeIdentityFile(const std::string& line)
    {
        mkdir((home() + "/base").c_str(), 0755);
        ASSERT_TRUE(writeFile(home() + "/base/gvkey.dat", line + "\r\n"));
    }
    // The identity reports sent since `from`, read as the server reads them.
    std::vector<gvpeer::IdentityReport> identityReportsSince(size_t from) const
    {
        std::vector<gvpeer::IdentityReport> reports;
        for (const gvpeer::Frame& f : framesSince(from)) {
            gvpeer::IdentityReport r;
            if (f.valid && gvpeer::readIdentityReport(f.payload, &r)) reports.push_back(r);
        }
        return reports;
    }
    // Everything one server leaves behind: finding statuses, patterns, a
    // rule, the guid line of its hello.
    void fillServerState()
    {
        ft_record(&g_checks.findings, kFindingCounters, 'Q');
        ft_record(&g_checks.findings, kFindingProcess, 3);
        ASSERT_EQ(sendPlain(gvpeer::patternPayload({"cheat.exe", "#90909090"})), 1);
        ASSERT_EQ(g_checks.patterns.count, 2);
        ASSERT_EQ(sendPlain(gvpeer::rulePayload(0, "r_picmip", "in", "0", "3")), 1);
        ASSERT_EQ(g_rules.rules.count, 1);
        handshake();
    }
};

struct VersionCase {
    const char* name;
    bool gameHasVersion;
    const char* expectedLine;
};

TEST_F(HousekeepingTest, TheGameVersionIsPrintedOnceOnTheFirstCaCall)
{
    const VersionCase cases[] = {
        {"the game's version variable", true, "Game Version [Q3 1.32c linux-i386]"},
        {"no such variable: the default text", false, "Game Version [unknown]"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_state.housekeeping.gameVersion[0] = 0; // as loaded
        if (c.gameHasVersion)
            game().setCvar("version", "Q3 1.32c linux-i386");
        else
            game().removeCvar("version");
        size_t m = mark();
        for (int call = 0; call < 5; ++call) {
            host_advanceTick(100);
            ASSERT_EQ(ca(gi(), 0), 0);
            if (call == 0) EXPECT_EQ(game().countPrinted(c.expectedLine, m), 1) << game().printedSince(m);
        }
        EXPECT_EQ(game().countPrintedContaining("Game Version [", m), 1) << game().printedSince(m);
    }
}

TEST_F(HousekeepingTest, EveryChangeOfServerResetsWhatBelongsToTheLastOne)
{
    const char* const servers[] = {"10.0.0.1:27960", "10.0.0.2:27960", "10.0.0.1:27960"};
    for (const char* address : servers) {
        SCOPED_TRACE(address);
        fillServerState();
        ASSERT_FALSE(HasFatalFailure());
        size_t p = packetMark();
        joinServer(address);

        EXPECT_EQ(g_module.connected, 1);
        EXPECT_EQ(g_checks.patterns.count, 0);
        EXPECT_GE(g_checks.patterns.capacity, 1024) << "the storage stays for the agent";
        EXPECT_EQ(g_rules.rules.count, 0);
        EXPECT_EQ(g_rules.sync, 0);
        const int32_t keys[] = {kFindingCounters, kFindingProcess, kFindingSignature, kFindingAgent,
                                kFindingGameQuery, kFindingSummary};
        for (int32_t key : keys) EXPECT_EQ(ft_lookup(&g_checks.findings, key), 0) << "key " << key;
        EXPECT_EQ(identityReportsSince(p).size(), 1u) << "the player is introduced";

        size_t m = mark();
        handshake();
        EXPECT_EQ(game().countPrintedContaining("GV Server assigned guid = ", m), 1) << game().printedSince(m);
    }
}

TEST_F(HousekeepingTest, TheSameAddressAgainChangesNothing)
{
    joinServer("10.0.0.1:27960");
    fillServerState();
    ASSERT_FALSE(HasFatalFailure());
    size_t p = packetMark();
    size_t m = mark();
    for (int frame = 0; frame < 3; ++frame) housekeep();
    EXPECT_EQ(g_checks.patterns.count, 2);
    EXPECT_EQ(ft_lookup(&g_checks.findings, kFindingProcess), 3);
    EXPECT_EQ(game().packets.size(), p);
    EXPECT_EQ(mark(), m);

    // Case counts: another spelling is another server.
    joinServer("HOST.example:27960");
    joinServer("host.example:27960");
    EXPECT_EQ(identityReportsSince(p).size(), 2u);
}

// Between the passes a frame with nothing to do takes a short way through
// ca; it still notices every change of server, and reads the address cut
// as the long way keeps it (255 characters).
TEST_F(HousekeepingTest, FramesBetweenPassesNoticeAChangeOfServerAsTheLongWayDoes)
{
    joinServer("10.0.0.1:27960");
    for (int i = 0; i < 4; ++i) {
        host_advanceTick(1000);
        ASSERT_EQ(ca(gi(), 0), 0);
    }
    ASSERT_TRUE(g_identity.first[0]) << "settled: the short way needs the identity reported";
    const std::string cut(SERVER_ADDRESS_SIZE - 1, 'h');
    const struct {
        const char* name;
        std::string address;
        size_t reports;
    } steps[] = {
        {"the same address", "10.0.0.1:27960", 0},
        {"another server", "10.0.0.2:27960", 1},
        {"the same again", "10.0.0.2:27960", 0},
        {"a longer address that begins alike", "10.0.0.2:279601", 1},
        {"an address beyond the cut", cut + "1", 1},
        {"the same up to the cut", cut + "2", 0},
        {"back to the first", "10.0.0.1:27960", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        game().setServerAddress(step.address);
        const size_t p = packetMark();
        ASSERT_EQ(ca(gi(), 0), 0); // within gv_Sleep of the last pass
        EXPECT_EQ(identityReportsSince(p).size(), step.reports);
        EXPECT_EQ(std::string(g_state.housekeeping.serverAddress), step.address.substr(0, SERVER_ADDRESS_SIZE - 1));
    }
}

TEST_F(HousekeepingTest, AddressesOfNoRealServerClearTheConnectedFlag)
{
    const char* const addresses[] = {"localhost", "LocalHost", ""};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        joinServer("10.0.0.9:27960");
        ASSERT_EQ(g_module.connected, 1);
        ft_record(&g_checks.findings, kFindingProcess, 3);
        size_t p = packetMark();
        size_t m = mark();
        joinServer(address);
        EXPECT_EQ(g_module.connected, 0);
        EXPECT_EQ(ft_lookup(&g_checks.findings, kFindingProcess), 0) << "still a change of server";
        EXPECT_EQ(game().packets.size(), p) << "nobody to introduce the player to";
        EXPECT_EQ(mark(), m + 1) << "one notice: " << game().printedSince(m);
    }
}

TEST_F(HousekeepingTest, TheIdentityIsDerivedOnceTheTickHasRunTwice)
{
    writeIdentityFile("player-key-1");
    ASSERT_EQ(g_checks.backgroundTicks, 1u) << "start-up runs one tick";
    housekeep();
    EXPECT_EQ(g_identity.first[0], 0) << "too early";
    EXPECT_TRUE(game().extCalls.empty());

    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    housekeep();
    EXPECT_EQ(std::string(g_identity.first), gvpeer::playerIdentityOf("player-key-1"));
    ASSERT_EQ(game().extCalls.size(), 1u) << "published";

    // Derived once: a new file changes neither the first identity nor the
    // frames that follow.
    writeIdentityFile("player-key-2");
    ASSERT_EQ(cl_backgroundTick(gi()), 1);
    housekeep();
    EXPECT_EQ(std::string(g_identity.first), gvpeer::playerIdentityOf("player-key-1"));
    EXPECT_EQ(game().extCalls.size(), 1u);
}

TEST_F(HousekeepingTest, AChangeToARealServerSendsTheIdentityReport)
{
    struct Case {
        const char* name;
        bool withFile;
    } const cases[] = {{"identity file", true}, {"no identity file: the fallback", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withFile)
            writeIdentityFile("Player-Key-42");
        else
            remove((home() + "/base/gvkey.dat").c_str());
        const std::string expected = c.withFile ? gvpeer::playerIdentityOf("Player-Key-42")
                                                : std::string(identityFallback());
        size_t p = packetMark();
        size_t e = game().extCalls.size();
        joinServer(c.withFile ? "10.1.1.1:27960" : "10.2.2.2:27960");
        std::vector<gvpeer::IdentityReport> reports = identityReportsSince(p);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].identity, expected);
        EXPECT_FALSE(reports[0].hasFirst) << "the first identity goes only with answers to a request";
        EXPECT_EQ(game().extCalls.size(), e + 1) << "published as well";
    }
    EXPECT_EQ(std::string(g_identity.first), gvpeer::playerIdentityOf("Player-Key-42"))
        << "the first identity is the first one computed";
}

// The merge of an import file runs across ca calls: the names file is
// loaded, the import appended, the list written back and sent, the import
// deleted. Whether it takes dozens of ca calls or a few, the file holds the
// same bytes, the server gets the same list before the identity report, and
// the console shows the same lines in the same order, a line typed while it
// runs after the greeting. The next change reads the merged file again.
TEST_F(HousekeepingTest, AnImportFileIsMergedAcrossFramesWithTheSameFileListAndLines)
{
    const int kStored = 300, kImported = 1200;
    std::string stored = kRegHeader, imported = kRegHeader;
    for (int i = 0; i < kStored; ++i)
        stored += "\"Stored" + std::to_string(i) + "\" \"pw" + std::to_string(i) + "\" Full\r\n";
    for (int i = 0; i < kImported; ++i)
        imported += "\"Imported" + std::to_string(i) + "\" \"ip" + std::to_string(i) + "\" Partial\r\n";
    const std::string merged = stored + imported.substr(sizeof kRegHeader - 1);

    const struct {
        const char* name;
        uint32_t clockStep;
        const char* server;
    } cases[] = {
        {"a slice a ca", 600, "10.0.0.1:27960"},
        {"time to spare", 1, "10.0.0.2:27960"},
    };
    std::vector<std::string> linesOf[2];
    Bytes listOf[2];
    ASSERT_EQ(ca(gi(), 0), 0); // the game version line
    for (int k = 0; k < 2; ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(moduleFile("regname.dat"), stored));
        ASSERT_TRUE(writeFile(moduleFile("regname1.dat"), imported));
        game().setServerAddress(c.server);
        host_setMicroClock(0, c.clockStep);
        const size_t m = mark();
        const size_t p = packetMark();
        int calls = 0, mergeCalls = 0;
        char typed[] = "gv_CvarList";
        do {
            host_advanceTick(20);
            ASSERT_EQ(ca(gi(), 0), 0);
            ++calls;
            if (fileExists(moduleFile("regname1.dat"))) ++mergeCalls;
            if (calls == 1)
                ASSERT_EQ(cb(gi(), GV_EVENT_CONSOLE, static_cast<int>(strlen(typed)), typed, 0), 0);
        } while (game().countPrinted("0 Current Cvar Violations", m) == 0 && calls < 10000);
        host_useRealMicroClock();
        // With time to spare a ca takes every slice but those that open,
        // flush, close or move a file, which take one each.
        if (c.clockStep == 1)
            EXPECT_LE(mergeCalls, 8);
        else
            EXPECT_GT(mergeCalls, 20);

        EXPECT_FALSE(fileExists(moduleFile("regname1.dat")));
        std::string file;
        ASSERT_TRUE(readFile(moduleFile("regname.dat"), &file));
        EXPECT_EQ(file, merged);

        // The list, then the identity report.
        int listAt = -1, reportAt = -1;
        std::vector<gvpeer::Frame> frames = framesSince(p);
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<gvpeer::RegNameEntry> sent;
            gvpeer::IdentityReport r;
            if (!frames[i].valid) continue;
            if (listAt < 0 && gvpeer::readRegNameList(frames[i].payload, &sent)) {
                listAt = static_cast<int>(i);
                listOf[k] = frames[i].payload;
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(sent[0].match, "Stored0");
            }
            if (reportAt < 0 && gvpeer::readIdentityReport(frames[i].payload, &r)) reportAt = static_cast<int>(i);
        }
        ASSERT_GE(listAt, 0);
        EXPECT_GT(reportAt, listAt);

        for (std::string line : printedSince(m)) {
            const size_t at = line.find(c.server);
            if (at != std::string::npos) line.replace(at, strlen(c.server), "SERVER");
            linesOf[k].push_back(line);
        }
        ASSERT_GE(linesOf[k].size(), 3u);
        const size_t n = linesOf[k].size();
        EXPECT_NE(linesOf[k][n - 3].find("1500 Registered Name Records written to"), std::string::npos)
            << linesOf[k][n - 3];
        EXPECT_EQ(linesOf[k][n - 2], "GV: now watching play on SERVER");
        EXPECT_EQ(linesOf[k][n - 1], "0 Current Cvar Violations");
        EXPECT_EQ(game().countPrintedContaining("Added Registered Name Record", m), 2 * REGNAME_SHOWN);
    }
    EXPECT_EQ(linesOf[0], linesOf[1]);
    EXPECT_EQ(listOf[0], listOf[1]);

    joinServer("10.0.0.3:27960");
    while (cl_regNamesLoading()) cl_continueRegNames(gi());
    EXPECT_EQ(g_regNames.list.count, kStored + kImported);
}

} // namespace

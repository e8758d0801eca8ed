// link_requests_test.cpp -- the answers to server requests, read back with
// the reference peer's codec
//
// Every request arrives as a real 'B' payload in a plain packet and every
// answer is read from the frame the module sent, so the tests cover the
// whole road from packet to answer.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/finding_table.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "frame/main_state.h"
#include "link/identity.h"
#include "link/link.h"
#include "link_fixture.h"
#include "peer_codec.h"

using gvpeer::Bytes;

namespace {

// Sends each request letter through the packet channel, reads the one frame that comes back and
// checks both the parsed answer and the state the request left in the module. Nearly every test
// goes through ask, which notes the packet count, delivers the request and returns the new
// payload; the list helpers add the parsing and the 1024 byte limit on top. State that outlives a
// request, such as the findings, the check parameters and the rule-report flag, is set or read
// directly in the module's globals. The memory tests further down extend this fixture with mapped
// pages of known content and protection.
class LinkRequestTest : public LinkTest {
protected:
    // Sends request `letter` with its argument; returns what came back.
    Bytes ask(char letter, const std::string& argument = "")
    {
        // The answer is sent while the request is being delivered, so the mark has to be taken
        // first; a later one would already lie behind the answer.
        size_t m = packetMark();
        EXPECT_EQ(sendPlain(gvpeer::requestPayload(letter, argument)), 1);
        return onePayloadSince(m);
    }
    gvpeer::CvarList cvarList(char letter, const std::string& argument = "")
    {
        gvpeer::CvarList list;
        Bytes answer = ask(letter, argument);
        // The raw text is added to the failure message, since a list that does not parse tells
        // nothing by itself.
        EXPECT_TRUE(gvpeer::readCvarList(answer, &list)) << gvpeer::textOf(answer);
        EXPECT_LE(answer.size(), 1024u);
        return list;
    }
    gvpeer::BindingList bindingList(const std::string& search)
    {
        gvpeer::BindingList list;
        Bytes answer = ask('E', search);
        EXPECT_TRUE(gvpeer::readBindingList(answer, &list)) << gvpeer::textOf(answer);
        EXPECT_LE(answer.size(), 1024u);
        return list;
    }
    // The test that uses this writes the file twice while the module runs, so the folder may
    // already exist and the result of mkdir is ignored.
    void writeIdentityFile(const std::string& content)
    {
        mkdir((home() + "/base").c_str(), 0755);
        ASSERT_TRUE(writeFile(home() + "/base/gvkey.dat", content));
    }
};

// --- value lines ------------------------------------------------------------------------

TEST_F(LinkRequestTest, ValueRequestsAnswerWithTheGamesValue)
{
    game().setCvar("rate", "25000");
    gvpeer::ValueLine line;
    ASSERT_TRUE(gvpeer::readValueLine(ask('A', "rate"), &line));
    EXPECT_EQ(line.letter, 'M');
    EXPECT_EQ(line.name, "rate");
    EXPECT_EQ(line.value, "25000");
    // Has to be checked before the first 'B' request below, because that one sets the flag.
    EXPECT_EQ(g_rules.ruleReport, 0);

    ASSERT_TRUE(gvpeer::readValueLine(ask('A', "no_such_var"), &line));
    EXPECT_EQ(line.name, "no_such_var");
    EXPECT_EQ(line.value, "") << "an unknown variable answers with empty quotes";

    // The answer letter differs from the request letter: 'A' is answered with 'M' and 'B' with
    // 'L', both carrying the same value.
    ASSERT_TRUE(gvpeer::readValueLine(ask('B', "rate"), &line));
    EXPECT_EQ(line.letter, 'L');
    EXPECT_EQ(line.value, "25000");
    EXPECT_EQ(g_rules.ruleReport, 1) << "an 'L' answer sets the rule-report flag";
}

TEST_F(LinkRequestTest, PasswordVariablesAreNeverAnswered)
{
    // The names cover mixed case, upper case, and the word in the middle of a longer name, so
    // neither an exact nor a case-sensitive comparison would pass.
    for (const char* name : {"password", "sv_PassWord", "RCONPASSWORD", "g_passwordx"}) {
        game().setCvar(name, "secret");
        for (char letter : {'A', 'B'}) {
            SCOPED_TRACE(std::string(name) + " " + letter);
            size_t m = packetMark();
            ASSERT_EQ(sendPlain(gvpeer::requestPayload(letter, name)), 1);
            // Refusal is silence: the packet is handled and returns 1, but not even an empty value
            // goes out, unlike the answer for an unknown variable.
            EXPECT_EQ(game().packets.size(), m);
        }
    }
}

TEST_F(LinkRequestTest, ANameLongerThanTheQueryBufferIsCut)
{
    const std::string name(1000, 'n');
    gvpeer::ValueLine line;
    Bytes answer = ask('A', name);
    ASSERT_TRUE(gvpeer::readValueLine(answer, &line)) << gvpeer::textOf(answer);
    // 255 characters remain of the 1000, and the answer names the cut variable, not the one that
    // was asked for.
    EXPECT_EQ(line.name, std::string(255, 'n'));
    EXPECT_LE(answer.size(), 528u);
}

// --- binding list -----------------------------------------------------------------------

TEST_F(LinkRequestTest, BindingListsCountTheirMatchesWithTheRightEnding)
{
    game().bindKey(32, "SPACE", "+moveup");
    game().bindKey(70, "F", "weapon 5; +attack");
    game().bindKey(71, "G", "+attack");

    gvpeer::BindingList list = bindingList("moveup");
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].key, "SPACE");
    EXPECT_EQ(list.entries[0].binding, "+moveup");
    EXPECT_EQ(list.closing, "[1 key binding match found]");

    // The search looks inside the whole binding text, so "attack" also finds "weapon 5; +attack".
    // The closing line uses the singular for exactly one match; zero takes the plural.
    list = bindingList("attack");
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].binding, "weapon 5; +attack");
    EXPECT_EQ(list.entries[1].key, "G");
    EXPECT_EQ(list.closing, "[2 key binding matches found]");

    list = bindingList("nothing");
    EXPECT_TRUE(list.entries.empty());
    EXPECT_EQ(list.closing, "[0 key binding matches found]");
}

TEST_F(LinkRequestTest, ABindingListFillsItsBufferAndCountsEveryMatch)
{
    // Entries of 108 and 109 bytes: nine fit behind the kind letter.
    for (int k = 0; k < 20; ++k) game().bindKey(k, "K" + std::to_string(k), std::string(100, 'x'));
    gvpeer::BindingList list = bindingList("xx");
    // The kind letter and nine entries of 108 bytes make 973 bytes, and a tenth would pass 1024.
    // The closing line of 30 characters still fits behind them, and it counts all 20 matches, not
    // the nine listed.
    EXPECT_EQ(list.entries.size(), 9u);
    EXPECT_EQ(list.count, 20);
    EXPECT_EQ(list.closing, "[20 key binding matches found]");
}

TEST_F(LinkRequestTest, AClosingCountThatDoesNotFitIsLeftOutWhole)
{
    // Entries of 111 bytes: nine fill the answer to 1000 bytes, and the
    // closing count of 30 characters and the zero would not fit behind them.
    for (int k = 1; k <= 10; ++k) game().bindKey(k, "K" + std::to_string(k), std::string(103, 'y'));
    gvpeer::BindingList list = bindingList("yy");
    EXPECT_EQ(list.entries.size(), 9u);
    // 1000 bytes plus 30 characters plus the zero would be 1031, over the 1024 limit. The count
    // then reads as -1, which keeps a missing closing line apart from a real count of 0.
    EXPECT_EQ(list.count, -1) << list.closing;
    EXPECT_EQ(list.closing, "");
}

// --- variable lists ------------------------------------------------------------------------

TEST_F(LinkRequestTest, ANameSearchSkipsPasswordsAndListsTheRest)
{
    game().setCvar("net_maxfps", "125");
    game().setCvar("net_password", "secret");
    game().setCvar("NET_PassWordHint", "x");
    game().setCvar("net_run", "1");
    gvpeer::CvarList list = cvarList('F', "net_");
    EXPECT_EQ(list.kind, gvpeer::CVAR_MATCHES);
    EXPECT_EQ(list.names, (std::vector<std::string>{"net_maxfps", "net_run"}));
    // Passwords are missing from the count as well as from the list, so the answer does not reveal
    // that such a variable exists.
    EXPECT_EQ(list.closing, "[2 cvar matches found]");

    list = cvarList('F', "maxfps");
    EXPECT_EQ(list.closing, "[1 cvar match found]");
    list = cvarList('F', "none at all");
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.closing, "[0 cvar matches found]");
}

TEST_F(LinkRequestTest, ANameSearchOver300VariablesListsUpTo990BytesAndCountsAll)
{
    // Names of 28 characters take 31 bytes each in quotes with their blank.
    // After 31 names the answer holds 1 + 31 * 31 = 962 bytes; the 32nd name
    // would bring it to exactly 990, which is not below the limit.
    auto name = [](int i) { return "match_var_" + std::string(14, 'x') + std::to_string(1000 + i); };
    // Numbering from 1000 keeps four digits up to 1299, so all names have the same length and the
    // byte sums above hold.
    for (int i = 0; i < 300; ++i) game().setCvar(name(i), "0");
    gvpeer::CvarList list = cvarList('F', "match_var");
    EXPECT_EQ(list.count, 300);
    // The search goes on counting after the list is full. The closing line takes 24 characters,
    // and 962 + 24 = 986 stays within the answer.
    EXPECT_EQ(list.closing, "[300 cvar matches found]");
    ASSERT_EQ(list.names.size(), 31u);
    for (size_t i = 0; i < list.names.size(); ++i) EXPECT_EQ(list.names[i], name(static_cast<int>(i)));
}

TEST_F(LinkRequestTest, UserVariablesAreThoseWithFlag0x80AndNoneOf0x51)
{
    struct {
        const char* name;
        int flags;
    } vars[] = {{"u_plain", 0x80}, {"u_with2", 0x82}, {"u_with1", 0x81}, {"u_with10", 0x90},
                {"u_with40", 0xC0}, {"game_var", 0x00}};
    for (const auto& v : vars) game().setCvar(v.name, "1", v.flags);
    gvpeer::CvarList list = cvarList('G');
    EXPECT_EQ(list.kind, gvpeer::USER_CVARS);
    // 0x82 passes because it shares no bit with 0x51. 0x81, 0x90 and 0xC0 have flag 0x80 too but
    // fail on 0x01, 0x10 and 0x40, and 0x00 fails for want of 0x80.
    EXPECT_EQ(list.names, (std::vector<std::string>{"u_plain", "u_with2"}));
    EXPECT_EQ(list.closing, "[2 user cvars found]");

    game().removeCvar("u_with2");
    EXPECT_EQ(cvarList('G').closing, "[1 user cvar found]");
}

TEST_F(LinkRequestTest, ChangedVariablesSkipEmptyValues)
{
    game().setCvarDefault("sensitivity", "7", "5", 0);
    // This variable also differs from its default "1", but its current value is empty, so it is
    // neither listed nor counted.
    game().setCvarDefault("r_picmip", "", "1", 0);
    gvpeer::CvarList list = cvarList('H');
    EXPECT_EQ(list.kind, gvpeer::CHANGED_CVARS);
    EXPECT_EQ(list.names, std::vector<std::string>{"sensitivity"});
    EXPECT_EQ(list.closing, "[1 changed cvar found]");

    game().setCvarDefault("fov", "110", "90", 0);
    EXPECT_EQ(cvarList('H').closing, "[2 changed cvars found]");
}

// --- findings, checks and identity --------------------------------------------------------

TEST_F(LinkRequestTest, FindingStatusComesFromTheTable)
{
    ft_record(&g_checks.findings, 12, 7);
    // A recorded status of 0 must stay distinct from the -1 that answers a key without a record.
    // An empty argument and one that is no number give -1 as well.
    ft_record(&g_checks.findings, 13, 0);
    struct {
        char letter;
        const char* argument;
        int32_t status;
    } cases[] = {{'K', "12", 7}, {'N', "12", 7}, {'K', "13", 0}, {'K', "99", -1}, {'N', "", -1}, {'K', "x", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + c.argument);
        gvpeer::FindingStatus status;
        ASSERT_TRUE(gvpeer::readFindingStatus(ask(c.letter, c.argument), &status));
        EXPECT_EQ(status.letter, c.letter);
        EXPECT_EQ(status.status, c.status);
    }
}

// The agent check runs before a request is looked at, so the status the
// server asks for is the one of the moment; a flood of requests runs it at
// most once in each interval.
TEST_F(LinkRequestTest, TheAgentCheckRunsBeforeARequestAtMostOncePerInterval)
{
    const std::string key = std::to_string(gv_shared::kFindingAgent);
    // Asking is itself what can trigger the check, so each call of this helper counts against the
    // interval.
    auto agentStatus = [&]() {
        gvpeer::FindingStatus status;
        EXPECT_TRUE(gvpeer::readFindingStatus(ask('K', key), &status));
        return status.status;
    };
    void* library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    // A full interval has to pass first, so that the next request surely runs the check and the
    // interval measured below starts at this tick.
    host_advanceTick(REQUEST_CHECK_INTERVAL_MS);
    EXPECT_EQ(agentStatus(), 0);
    // A library without the agent's entry, put in behind the module's back.
    gi()->agentModule = reinterpret_cast<uintptr_t>(library);
    // One tick short of the interval the old status 0 is still answered; one tick more makes
    // exactly the interval, and the same request that runs the check already reports its result.
    host_advanceTick(REQUEST_CHECK_INTERVAL_MS - 1);
    EXPECT_EQ(agentStatus(), 0) << "checked again within the interval";
    host_advanceTick(1);
    EXPECT_EQ(agentStatus(), gv_shared::kAgentNoEntry);
    // The module must let go of the handle before the library is closed, or it would be left
    // pointing at an image that may be unloaded.
    gi()->agentModule = 0;
    dlclose(library);
}

TEST_F(LinkRequestTest, CheckParametersAreKeptAndAcknowledged)
{
    struct {
        char letter;
        const char* argument;
        int tokens;
        const char* kept[3];
    } cases[] = {
        {'L', "10 20 abc", 3, {"10", "20", "abc"}},
        {'O', "7", 1, {"7", "", ""}},
        {'L', "", 0, {"", "", ""}},
        {'O', "a b c d e", 3, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        gvpeer::CheckAck ack;
        ASSERT_TRUE(gvpeer::readCheckAck(ask(c.letter, c.argument), &ack));
        EXPECT_EQ(ack.letter, c.letter);
        EXPECT_EQ(ack.tokens, c.tokens);
        // 'L' and 'O' keep their parameters in separate slots, 0 and 1. The third case sends 'L'
        // without an argument after "10 20 abc" and expects three empty tokens, so a new request
        // replaces the old set completely. Five tokens are kept and acknowledged as three.
        const CheckParams& params = g_link.checkParams[c.letter == 'L' ? 0 : 1];
        EXPECT_EQ(params.tokenCount, c.tokens);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(params.token[i]), c.kept[i]);
    }
    // A token longer than its field is cut.
    gvpeer::CheckAck ack;
    ASSERT_TRUE(gvpeer::readCheckAck(ask('L', std::string(100, 't')), &ack));
    EXPECT_EQ(ack.tokens, 1);
    // The last byte of the field is left for the terminating zero.
    EXPECT_EQ(std::string(g_link.checkParams[0].token[0]), std::string(CHECK_TOKEN_SIZE - 1, 't'));
}

TEST_F(LinkRequestTest, TheIdentityReportCarriesTheCurrentAndTheFirstIdentity)
{
    writeIdentityFile("KEY-ONE\r\n");
    gvpeer::IdentityReport report;
    // No identity is computed by the test itself: the request makes the module read the file,
    // which is why the answers below follow the replaced file without any further call.
    ASSERT_TRUE(gvpeer::readIdentityReport(ask('Q'), &report));
    ASSERT_TRUE(report.hasFirst);
    EXPECT_EQ(report.identity.size(), 32u);
    EXPECT_EQ(report.first, report.identity);
    const std::string first = report.identity;

    // The file changes while the game runs: the identity follows it, the
    // first identity stays.
    writeIdentityFile("KEY-TWO\r\n");
    for (char letter : {'U', 'Z', 'e'}) {
        SCOPED_TRACE(letter);
        ASSERT_TRUE(gvpeer::readIdentityReport(ask(letter), &report));
        EXPECT_NE(report.identity, first);
        EXPECT_EQ(report.first, first);
    }
}

TEST_F(LinkRequestTest, TheCounterCheckFindsPayloadsThatBypassedTheChannel)
{
    for (char letter : {'Q', 'U', 'Z', 'e'}) ask(letter);
    // Four requests that arrived as packets leave the finding at 0, which shows that the identity
    // requests do not raise it by themselves.
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingCounters), 0);

    // A payload handed straight to the dispatch, as code injected into the
    // game could do, has no packet behind it.
    Bytes message = gvpeer::messagePayload("injected");
    cl_dispatchPayload(gi(), static_cast<int>(message.size()), message.data());
    // The direct dispatch only upsets the counters; it takes the next identity request to compare
    // them. The finding's status is the letter of the request that noticed, here 'Q'.
    ask('Q');
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingCounters), 'Q');
}

// --- memory queries ----------------------------------------------------------------------

class LinkMemoryTest : public LinkRequestTest {
protected:
    // The order matters: the module is started first, the tick is then moved to an unused memory
    // window, and the bytes are written before mprotect takes the write access away. The pattern i
    // * 31 + 7 repeats only every 256 bytes, so a digest from a slightly wrong offset does not
    // match by chance.
    void SetUp() override
    {
        LinkRequestTest::SetUp();
        startFreshMemoryWindow();
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Two pages of read-only "code" of another image, then one that
        // cannot be read.
        void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < 2 * page_; ++i) base_[i] = static_cast<uint8_t>(i * 31 + 7);
        ASSERT_EQ(mprotect(base_, 2 * page_, PROT_READ), 0);
        ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
        // The unreadable third page is declared along with the others, so only its protection sets
        // it apart from them.
        host_declareCodeRange(base_, 3 * page_);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and base_ is still null if
        // the mapping was what failed.
        if (base_) munmap(base_, 3 * page_);
        LinkRequestTest::TearDown();
    }
    // For queries that must be answered in a readable form; a refused range still gives an answer,
    // with length 0 and the digest "-".
    gvpeer::MemoryAnswer query(char letter, uint64_t address, uint32_t length)
    {
        gvpeer::MemoryAnswer answer;
        Bytes payload = ask(letter, gvpeer::memoryQueryArgument(address, length));
        EXPECT_TRUE(gvpeer::readMemoryAnswer(payload, &answer)) << gvpeer::textOf(payload);
        return answer;
    }
    // The expected digest is computed from the test's own view of the bytes, with the seed for
    // memory queries.
    static std::string digestOf(const uint8_t* data, size_t length)
    {
        return gvpeer::seededDigestHex(data, length, gv_shared::kSeedMemoryQuery);
    }

    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_F(LinkMemoryTest, AReadableRangeAnswersWithItsDigest)
{
    uint64_t address = reinterpret_cast<uintptr_t>(base_) + 100;
    // All four letters must give the same digest for the same range, and each is echoed in its
    // answer.
    for (char letter : {'P', 'T', 'Y', 'd'}) {
        SCOPED_TRACE(letter);
        gvpeer::MemoryAnswer a = query(letter, address, 256);
        EXPECT_EQ(a.letter, letter);
        EXPECT_EQ(a.address, address);
        EXPECT_EQ(a.length, 256u);
        EXPECT_EQ(a.digest, digestOf(base_ + 100, 256));
    }
}

TEST_F(LinkMemoryTest, ARangeThatRunsIntoUnreadableMemoryIsNotDigestedAtAll)
{
    // The length of a readable run would map the address space.
    uint64_t start = reinterpret_cast<uintptr_t>(base_) + page_ + 16;
    // With pages of 4096 bytes, 4080 readable bytes come before the unreadable page. The answer
    // must say 0 and not 4080, since a partial length would show where the readable memory ends.
    gvpeer::MemoryAnswer a = query('P', start, static_cast<uint32_t>(2 * page_));
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.digest, "-");

    a = query('P', reinterpret_cast<uintptr_t>(base_) + 2 * page_, 64);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.digest, "-");
    a = query('T', 0, 64);
    EXPECT_EQ(a.digest, "-");
    // The end of this range wraps around: UINT64_MAX - 8 + 64 comes out as 55, so a plain
    // comparison of end and limit would take it for a small address.
    a = query('T', UINT64_MAX - 8, 64);
    EXPECT_EQ(a.digest, "-");
}

TEST_F(LinkMemoryTest, TheLengthIsCutTo64KiB)
{
    // 192 KiB, three times the most that one query may digest, and all of it readable, so only the
    // limit can shorten the answer.
    const size_t size = 0x30000;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    uint8_t* big = static_cast<uint8_t*>(p);
    memset(big, 0xAB, size);
    ASSERT_EQ(mprotect(big, size, PROT_READ), 0);
    host_declareCodeRange(big, size);
    gvpeer::MemoryAnswer a = query('Y', reinterpret_cast<uintptr_t>(big), static_cast<uint32_t>(size));
    EXPECT_EQ(a.length, gv_shared::kMemoryQueryMax);
    // The digest covers exactly the shortened length that the answer reports, so the server can
    // check it against the same number of bytes.
    EXPECT_EQ(a.digest, digestOf(big, gv_shared::kMemoryQueryMax));
    // Released here because TearDown only knows the pages of the fixture.
    munmap(big, size);
}

TEST_F(LinkMemoryTest, AQueryWithMissingTokensReadsNothing)
{
    // No argument, no hex digits, and a prefix without digits: each still gets a well-formed
    // answer, with nothing read.
    for (const char* argument : {"", "zz", "0x"}) {
        SCOPED_TRACE(argument);
        gvpeer::MemoryAnswer a;
        ASSERT_TRUE(gvpeer::readMemoryAnswer(ask('d', argument), &a));
        EXPECT_EQ(a.length, 0u);
        EXPECT_EQ(a.digest, "-");
    }
    // An address without a length digests nothing either.
    gvpeer::MemoryAnswer a;
    ASSERT_TRUE(gvpeer::readMemoryAnswer(ask('d', gvpeer::memoryQueryArgument(reinterpret_cast<uintptr_t>(base_), 0)), &a));
    EXPECT_EQ(a.length, 0u);
}

// --- requests without an answer ----------------------------------------------------------

TEST_F(LinkRequestTest, UnknownAndEmptyRequestsSendNothing)
{
    size_t m = packetMark();
    // For the empty text the letter is the zero byte itself, and the condition keeps the argument
    // from starting behind the end of the string.
    for (const char* text : {"", "X", "z1 2", "I"}) ASSERT_EQ(sendPlain(gvpeer::requestPayload(text[0], text[0] ? text + 1 : "")), 1);
    // Here even the request letter is absent: the payload is the single byte 'B'. It is still
    // accepted with 1 and stays unanswered.
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("B", false)), 1);
    EXPECT_EQ(game().packets.size(), m);
}

TEST_F(LinkRequestTest, ARequestWithoutItsZeroEndsWithThePacket)
{
    game().setCvar("rate", "9000");
    size_t m = packetMark();
    // The payload is the kind 'B', the letter 'A' and the four letters of the name, with no zero
    // behind them, so the packet's length alone has to end the name.
    ASSERT_EQ(sendPlain(gvpeer::bytesOf("BArate", false)), 1);
    gvpeer::ValueLine line;
    ASSERT_TRUE(gvpeer::readValueLine(onePayloadSince(m), &line));
    EXPECT_EQ(line.name, "rate");
    EXPECT_EQ(line.value, "9000");
}

TEST_F(LinkRequestTest, ASearchTextLongerThanTheQueryBufferIsCut)
{
    // The variable's name has exactly the 255 characters that remain of the search text. A longer
    // search text could not be found in it, so the count of 1 proves the cut.
    game().setCvar(std::string(255, 's'), "1");
    gvpeer::CvarList list = cvarList('F', std::string(3000, 's'));
    EXPECT_EQ(list.count, 1);
    gvpeer::BindingList bindings = bindingList(std::string(3000, 'b'));
    EXPECT_EQ(bindings.count, 0);
}

} // namespace

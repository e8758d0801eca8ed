// masters_test.cpp -- the master list: master text, gvcl.db, merges, the
// contact rotation, master answers and the update file
//
// Master answers come as a master would send them, through the reference
// peer's codec (scrambled with the client's MasterKey); requests are read
// back from the datagrams the module handed the game.

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/finding_table.h"
#include "base/name_lookup.h"
#include "base/printer.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "console/console.h"
#include "frame/main_state.h"
#include "link/masters.h"
#include "link/modules.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/master_key_draw.h"

namespace {

const std::string kDigestA(32, 'A');
const std::string kDigestB(32, 'B');
const std::string kDigestC(32, 'C');

const char kHeader[] = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n";
const char kBuiltInFile[] =
    "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n"
    "<p> S 2 MASTER1.GVNET.INVALID 24305 0\r\n"
    "<p> S 3 MASTER2.GVNET.INVALID 24305 0\r\n"
    "<p> S 4 MASTER3.GVNET.INVALID 24305 0\r\n"
    "<p> S 5 MASTER4.GVNET.INVALID 24305 0\r\n";

const char kDiscrepancy[] = "Security Discrepancy in Master file";
const char kCorrupted[] = "ERROR: Corrupted Data Buffer";

// The records as one line of text: ids, hosts, ports, contacts, host
// entries (host, address, value) and module entries (list, version, size in
// hex, digests), records separated by " | ".
std::string describe(int count, const MasterRecord* records)
{
    static const char kPairs[MODULE_LIST_COUNT][3] = {"CW", "CL", "CM", "SW", "SL", "SM", "AW", "AL", "AM"};
    std::string out;
    for (int i = 0; i < count; ++i) {
        const MasterRecord& r = records[i];
        char line[512];
        snprintf(line, sizeof line, "%sS%d %s %d %d", i ? " | " : "", r.id, r.host, r.port, r.contacts);
        out += line;
        for (int k = 0; k < r.hostCount; ++k) {
            snprintf(line, sizeof line, " M%s@%s=%u", r.hosts[k].host, r.hosts[k].address, r.hosts[k].value);
            out += line;
        }
        for (int l = 0; l < MODULE_LIST_COUNT; ++l)
            for (int k = 0; k < r.modules[l].count; ++k) {
                const ModuleEntry& e = r.modules[l].entries[k];
                snprintf(line, sizeof line, " F%s%d:%X:%s:%s", kPairs[l], e.version, e.size, e.digestA, e.digestB);
                out += line;
            }
    }
    return out;
}

std::string describe(const MasterList& list)
{
    return describe(list.count, list.records);
}

struct Parsed {
    const char* error = nullptr;
    MasterList list = {};
};

// Parses a text as the module's callers hand it over: length counts the zero.
Parsed parse(const std::string& text)
{
    Parsed p;
    memset(&p.list, 0, sizeof p.list);
    p.error = cl_parseMasterText(text.c_str(), static_cast<int>(text.size()) + 1, &p.list.count, p.list.records);
    return p;
}

std::string fLine(const char* listAndVersion, const std::string& a = kDigestA, const std::string& b = kDigestB)
{
    return std::string("<p> F ") + listAndVersion + " " + a + " " + b + "\r\n";
}

// --- parsing ------------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    std::string expected; // describe() of the records
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class MasterTextTest : public FakeGameTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(MasterTextTest, ParsesAsMastersWriteIt)
{
    const ParseCase& c = GetParam();
    const std::string before = c.text;
    Parsed p = parse(c.text);
    EXPECT_EQ(p.error, nullptr);
    EXPECT_EQ(describe(p.list), c.expected);
    EXPECT_EQ(c.text, before) << "the caller's text is left as it was";
}

// The same text fed to the reader in pieces, as a file is read: a record
// that straddles two pieces reads as it does in one.
TEST_P(MasterTextTest, ReadsTheSameInPiecesOfAnySize)
{
    const ParseCase& c = GetParam();
    for (int piece : {1, 2, 3, 7, 64, static_cast<int>(MASTER_READ_CHUNK)}) {
        SCOPED_TRACE(piece);
        MasterList list;
        memset(&list, 0, sizeof list);
        MasterTextReader reader;
        cl_startMasterReader(&reader, &list.count, list.records);
        for (size_t at = 0; at < c.text.size(); at += piece)
            cl_feedMasterReader(&reader, c.text.data() + at, static_cast<int>(std::min<size_t>(piece, c.text.size() - at)));
        cl_endMasterReader(&reader);
        EXPECT_EQ(describe(list), c.expected);
    }
}

const std::string k127(127, 'H');

INSTANTIATE_TEST_SUITE_P(
    Cases, MasterTextTest,
    ::testing::Values(
        ParseCase{"SizeIsHexadecimal", "<p> S 2 m.example 24305 0\r\n" + fLine("A W 7 1F40"),
                  "S2 M.EXAMPLE 24305 0 FAW7:1F40:" + kDigestA + ":" + kDigestB},
        ParseCase{"AListedVersionKeepsItsFirstEntry",
                  "<p> S 2 m.example 24305 0\r\n" + fLine("A W 7 1F40") + fLine("A W 7 99", kDigestC, kDigestC),
                  "S2 M.EXAMPLE 24305 0 FAW7:1F40:" + kDigestA + ":" + kDigestB},
        ParseCase{"AFifthServerIsIgnoredWithItsLines",
                  "<p> S 2 a.x 1 0 <p> S 3 b.x 1 0 <p> S 4 c.x 1 0 <p> S 5 d.x 1 0\r\n"
                  "<p> S 6 e.x 1 0\r\n<p> M f.x 9\r\n" + fLine("C W 1 10"),
                  "S2 A.X 1 0 | S3 B.X 1 0 | S4 C.X 1 0 | S5 D.X 1 0"},
        ParseCase{"ANinthEntryOfAListIsIgnored",
                  "<p> S 2 a.x 1 0\r\n" + fLine("S L 1 1") + fLine("S L 2 2") + fLine("S L 3 3") + fLine("S L 4 4") +
                      fLine("S L 5 5") + fLine("S L 6 6") + fLine("S L 7 7") + fLine("S L 8 8") + fLine("S L 9 9"),
                  "S2 A.X 1 0 FSL1:1:" + kDigestA + ":" + kDigestB + " FSL2:2:" + kDigestA + ":" + kDigestB +
                      " FSL3:3:" + kDigestA + ":" + kDigestB + " FSL4:4:" + kDigestA + ":" + kDigestB + " FSL5:5:" +
                      kDigestA + ":" + kDigestB + " FSL6:6:" + kDigestA + ":" + kDigestB + " FSL7:7:" + kDigestA + ":" +
                      kDigestB + " FSL8:8:" + kDigestA + ":" + kDigestB},
        ParseCase{"AFourthHostEntryIsIgnored",
                  "<p> S 2 a.x 1 0\r\n<p> M 10.0.0.1 1\r\n<p> M 10.0.0.2 2\r\n<p> M local 3\r\n<p> M 10.0.0.4 4\r\n",
                  "S2 A.X 1 0 M10.0.0.1@10.0.0.1=1 M10.0.0.2@10.0.0.2=2 MLOCAL@127.0.0.1=3"},
        ParseCase{"LetterCaseIsIgnored", "<P> s 2 m.example 24305 3\r\n<p> f c m 12 ab " + std::string(32, 'd') + " e\r\n",
                  "S2 M.EXAMPLE 24305 3 FCM12:AB:" + std::string(32, 'D') + ":E"},
        ParseCase{"TextBeforeTheFirstParagraphIsIgnored", "S 9 x.x 1 0\r\n<p> F A W 1 1 a b\r\n<p> S 2 a.x 1 0\r\n",
                  "S2 A.X 1 0"},
        ParseCase{"AKnownIdSelectsItsRecordUnchanged",
                  "<p> S 2 a.x 1 0 <p> S 3 b.x 1 0 <p> S 2 other.x 9 9 <p> M 10.0.0.7 7\r\n",
                  "S2 A.X 1 0 M10.0.0.7@10.0.0.7=7 | S3 B.X 1 0"},
        ParseCase{"IdZeroKeepsNoHost", "<p> S 0 some.host 5 5\r\n", "S0  0 0"},
        ParseCase{"NumbersReadAsTheRuntimeReadsThem", "<p> S abc x.x 1 1 <p> S 7 y.y 24x305 q <p> S -3 z.z -1\r\n",
                  "S0  0 0 | S7 Y.Y 24 0 | S-3 Z.Z -1 0"},
        ParseCase{"LongHostsAndDigestsAreCut",
                  "<p> S 2 " + std::string(300, 'h') + " 1 0\r\n<p> M " + std::string(200, 'm') + " 1\r\n" +
                      fLine("A W 1 1", std::string(40, 'a'), std::string(33, 'b')),
                  "S2 " + k127 + " 1 0 M" + std::string(127, 'M') + "@127.0.0.1=1 FAW1:1:" + std::string(32, 'A') + ":" +
                      std::string(32, 'B')},
        ParseCase{"OtherLettersAndLinesAreIgnored",
                  "<p> S 2 a.x 1 0\r\n<p> F X W 1 1 a b\r\n<p> F A Q 1 1 a b\r\n<p> Z what\r\n<p>\r\n<p> \t F S M 4 A c d\r\n",
                  "S2 A.X 1 0 FSM4:A:C:D"},
        ParseCase{"AParagraphRunsToTheNextMarker", "<p> S 2 a.x 1 0\r\nF A W 1 1 a b\r\n", "S2 A.X 1 0"},
        ParseCase{"ModuleLinesWithoutAServerAreIgnored", fLine("A W 1 1") + "<p> M 10.0.0.1 1\r\n", ""},
        // Tokens are cut as the module's token lists cut any text.
        ParseCase{"AQuotedTokenRunsToTheNextQuote", "<p> S 2 \"my host\"77 \"  12\"\t\r\n",
                  "S2 MY HOST 77 12"},
        ParseCase{"AnUnclosedQuoteRunsToTheParagraphsEndWithoutItsLineBreak",
                  "<p> S 2 \"a.b 5 0 \r\n<p> S 3 c.x 1 \"\"\r\n", "S2 A.B 5 0  0 0 | S3 C.X 1 0"},
        ParseCase{"AnEmptyQuotedLetterPicksNoList", "<p> S 2 a.x 1 0\r\n<p> F \"\" W 1 1 a b\r\n<p>\tF\tA\tW\t2\t\"1F\"\ta\tb\r\n",
                  "S2 A.X 1 0 FAW2:1F:A:B"},
        ParseCase{"ALineBreakBeforeTheKindIgnoresTheLine", "<p> S 2 a.x 1 0 <p>\r\nS 3 b.x 1 0\r\n", "S2 A.X 1 0"},
        ParseCase{"AMarkRightAfterABrokenOneCounts", "<p> S 2 a.x 1 0 <P<p> S 3 b.x 1 0 <p<P>S 4 c.x 1 0",
                  "S2 A.X 1 0 | S3 B.X 1 0 | S4 C.X 1 0"},
        ParseCase{"NumbersWrapAsTheyOverflow", "<p> S 4294967298 a.x 4294967297 -4294967295\r\n" + fLine("C W -1 1FFFFFFFF"),
                  "S2 A.X 1 1 FCW-1:FFFFFFFF:" + kDigestA + ":" + kDigestB},
        ParseCase{"ATextThatEndsInsideAModuleLineKeepsWhatItGot", "<p> S 2 a.x 1 0\r\n<p> F C W 5 1A ab",
                  "S2 A.X 1 0 FCW5:1A:AB:"},
        ParseCase{"ATextThatEndsInsideAServerLineKeepsWhatItGot", "<p> S 2 a.x 1 0\r\n<p> S 3 b.x 2",
                  "S2 A.X 1 0 | S3 B.X 2 0"},
        ParseCase{"ATextThatEndsInsideAMarkEndsItsParagraph", "<p> S 2 a.x 1 0 <p", "S2 A.X 1 0"},
        ParseCase{"ATextThatEndsInsideAQuoteDropsOnlyItsLastLineBreaks",
                  "<p> S 2 \"a.x\r\nb\r\n\r\n", "S2 A.X\r\nB 0 0"},
        ParseCase{"LineBreaksInsideAQuoteAreKept", "<p> S 2 \"a\r\n\nb\" 7 0\r\n", "S2 A\r\n\nB 7 0"},
        ParseCase{"ALongParagraphIsReadForItsFirstTokens",
                  "<p> S 2 a.x 1 0 " + std::string(100000, 'w') + " 7 7 7 7 7\r\n<p> S 3 b.x 1 0",
                  "S2 A.X 1 0 | S3 B.X 1 0"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

using MasterTextEdgeTest = FakeGameTest;

TEST_F(MasterTextEdgeTest, AModuleLineStoresItsSizeReadAsHexadecimal)
{
    Parsed p = parse("<p> S 2 m.example 24305 0\r\n" + fLine("A W 7 1F40"));
    ASSERT_EQ(p.list.count, 1);
    const ModuleList& aw = p.list.records[0].modules[cl_moduleListIndex('A', 'W')];
    ASSERT_EQ(aw.count, 1);
    EXPECT_EQ(aw.entries[0].version, 7);
    EXPECT_EQ(aw.entries[0].size, 8000u);
    EXPECT_EQ(cl_moduleListIndex('A', 'W'), 6) << "the lists are stored C W, C L, C M, S W, S L, S M, A W, A L, A M";
    EXPECT_EQ(cl_moduleListIndex('C', 'W'), 0);
    EXPECT_EQ(cl_moduleListIndex('S', 'M'), 5);
    EXPECT_EQ(cl_moduleListIndex('X', 'W'), -1);
    EXPECT_EQ(cl_moduleListIndex('A', 0), -1);
}

TEST_F(MasterTextEdgeTest, MasterTextWhoseLengthMissesItsZeroIsCorrupted)
{
    const std::string inner("<p> S 2 a.x 1 0\0<p> S 3 b.x 1 0\r\n", 33);
    MasterList list;
    memset(&list, 0, sizeof list);
    list.count = 3;
    EXPECT_STREQ(cl_parseMasterText(inner.data(), static_cast<int>(inner.size()) + 1, &list.count, list.records),
                 kCorrupted);
    EXPECT_EQ(list.count, 3) << "nothing was parsed";
    const char text[] = "<p> S 2 a.x 1 0";
    EXPECT_STREQ(cl_parseMasterText(text, static_cast<int>(sizeof text) - 1, &list.count, list.records), kCorrupted);
    EXPECT_STREQ(cl_parseMasterText(text, static_cast<int>(sizeof text) + 1, &list.count, list.records), kCorrupted)
        << "the length must not send the check past the zero";
    EXPECT_STREQ(cl_parseMasterText(text, 0, &list.count, list.records), kCorrupted);
    EXPECT_EQ(cl_parseMasterText(text, static_cast<int>(sizeof text), &list.count, list.records), nullptr);
    EXPECT_EQ(list.count, 1);
}

// --- the master file ------------------------------------------------------------------------

class MasterFileTest : public FakeGameTest {
protected:
    std::string dbPath() const { return moduleFile("gvcl.db"); }
    std::string db() const
    {
        std::string text;
        EXPECT_TRUE(readFile(dbPath(), &text));
        return text;
    }
    void placeModuleFile(const std::string& name, const std::string& content)
    {
        mkdir((home() + "/gv").c_str(), 0755);
        ASSERT_TRUE(writeFile(moduleFile(name), content));
    }
};

TEST_F(MasterFileTest, WithoutAFileEnableWritesTheBuiltInList)
{
    startModule();
    EXPECT_EQ(db(), kBuiltInFile);
    EXPECT_EQ(describe(g_masters.list),
              "S2 MASTER1.GVNET.INVALID 24305 0 | S3 MASTER2.GVNET.INVALID 24305 0 | "
              "S4 MASTER3.GVNET.INVALID 24305 0 | S5 MASTER4.GVNET.INVALID 24305 0");
    EXPECT_FALSE(fileExists(dbPath() + ".bad"));
}

TEST_F(MasterFileTest, TheFileReplacesTheBuiltInListAndIsLeftAlone)
{
    const std::string file = "<p> S 7 10.0.0.7 4000 3\r\n<p> S 8 localhost 4001 0\r\n" + fLine("C W 1016 2A");
    placeModuleFile("gvcl.db", file);
    startModule();
    EXPECT_EQ(describe(g_masters.list), "S7 10.0.0.7 4000 3 | S8 LOCALHOST 4001 0 FCW1016:2A:" + kDigestA + ":" + kDigestB);
    EXPECT_STREQ(g_masters.list.records[0].address, "10.0.0.7");
    EXPECT_STREQ(g_masters.list.records[1].address, "127.0.0.1");
    EXPECT_EQ(db(), file) << "a file that reads is not written at enable";
}

// Start-up parses gvcl.db as it reads it, through one small buffer: one
// opening and no memory for the file or the parse, however many lines it
// holds (fresh memory for a whole file costs more than its parse).
TEST_F(MasterFileTest, TheFileIsParsedAsItIsReadWithoutMemoryOfItsOwn)
{
    std::string file = "<p> S 7 10.0.0.7 4000 3\r\n";
    for (int i = 0; i < 2000; ++i) file += fLine(("C W " + std::to_string(1000 + i % 8) + " 2A").c_str());
    placeModuleFile("gvcl.db", file);
    const std::string path = moduleFolderText() + "gvcl.db";
    const long allocations = host_allocations();
    const int opens = host_fileOpens();
    cl_loadMasterFile(path.c_str());
    EXPECT_EQ(host_allocations() - allocations, 0);
    EXPECT_EQ(host_fileOpens() - opens, 1);
    EXPECT_EQ(describe(g_masters.list), describe(parse(file).list));
    EXPECT_EQ(g_masters.list.records[0].modules[cl_moduleListIndex('C', 'W')].count, 8);
}

// The built-in list serves only when the file does not: its hosts are not
// looked up (each look-up starts a worker) when the file's list replaces it.
TEST_F(MasterFileTest, AFileThatReadsLooksUpNoBuiltInHost)
{
    host_holdResolver(1);
    placeModuleFile("gvcl.db", "<p> S 7 10.0.0.7 4000 3\r\n");
    const int pending = cl_pendingLookUps();
    cl_loadMasterFile((moduleFolderText() + "gvcl.db").c_str());
    EXPECT_EQ(describe(g_masters.list), "S7 10.0.0.7 4000 3");
    EXPECT_EQ(cl_pendingLookUps(), pending);
    host_holdResolver(0);
    host_resetResolver();
}

// A file read in several pieces gives the list its text gives in one:
// marks, tokens, quotes and line breaks cut at every place of a read's end.
TEST_F(MasterFileTest, RecordsThatStraddleTwoReadsReadAsInOnePiece)
{
    const std::string records = "<p> S 2 a.x 24305 7\r\n<p> M 10.0.0.1 5\r\n<p> S 3 \"b.x\r\n\" 1 0\r\n" +
                                fLine("C W 12 1F") + fLine("S L 4294967301 ABC", kDigestC) + "<p> S 4 c.x 9 -2";
    placeModuleFile("probe", "");
    const std::string path = moduleFolderText() + "gvcl.db";
    // The first read ends at every place of the records, and some reads later.
    for (size_t cut = 0; cut <= records.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string text = std::string(MASTER_READ_CHUNK - cut, ' ') + records;
        while (text.size() < 3 * MASTER_READ_CHUNK + 100) text += " " + records;
        ASSERT_TRUE(writeFile(dbPath(), text));
        MasterList list;
        memset(&list, 0, sizeof list);
        ASSERT_EQ(cl_parseMasterFile(path.c_str(), &list.count, list.records), nullptr);
        EXPECT_EQ(describe(list), describe(parse(text).list));
        EXPECT_EQ(list.count, 3) << "S 2, S 3 and S 4, each again in every round";
    }
}

// A zero anywhere makes the file no master text, even behind the first read,
// and what was read before it asks for no look-up of a host name.
TEST_F(MasterFileTest, AZeroInALaterReadMakesTheFileBadAndLooksNothingUp)
{
    host_holdResolver(1);
    const std::string head =
        "<p> S 7 a.x 1 0\r\n<p> M some.master.invalid 1\r\n" + std::string(2 * MASTER_READ_CHUNK, ' ');
    placeModuleFile("gvcl.db", head + std::string("\0", 1) + "<p> S 8 b.x 1 0\r\n");
    const std::string path = moduleFolderText() + "gvcl.db";
    MasterList list;
    memset(&list, 0, sizeof list);
    const int pending = cl_pendingLookUps();
    EXPECT_STREQ(cl_parseMasterFile(path.c_str(), &list.count, list.records), kCorrupted);
    EXPECT_EQ(cl_pendingLookUps(), pending);
    // The same file without its zero: the host entry is looked up.
    ASSERT_TRUE(writeFile(dbPath(), head));
    EXPECT_EQ(cl_parseMasterFile(path.c_str(), &list.count, list.records), nullptr);
    EXPECT_EQ(cl_pendingLookUps(), pending + 1);
    EXPECT_EQ(describe(list), "S7 A.X 1 0 MSOME.MASTER.INVALID@SOME.MASTER.INVALID=1");
    host_holdResolver(0);
    host_resetResolver();
}

TEST_F(MasterFileTest, TheWriterKeepsItsLayoutAndListOrder)
{
    const std::string text = "<p> S 9 h.example 24305 2\r\n<p> M 10.0.0.1 4000000000\r\n" + fLine("S M 3 10") +
                             fLine("C W 1016 FF") + fLine("A L 2 1") + fLine("A W 5 1F40") + "<p> S 0\r\n";
    Parsed p = parse(text);
    ASSERT_EQ(p.error, nullptr);
    ASSERT_EQ(mkdir((home() + "/gv").c_str(), 0755), 0);
    cl_writeMasterFile(moduleFile("written.db").c_str(), p.list.count, p.list.records);
    std::string written;
    ASSERT_TRUE(readFile(moduleFile("written.db"), &written));
    const std::string ab = " " + kDigestA + " " + kDigestB + "\r\n";
    EXPECT_EQ(written, std::string(kHeader) + "<p> S 9 H.EXAMPLE 24305 2\r\n<p> M 10.0.0.1 4000000000\r\n" +
                           "<p> F A W 5 1F40" + ab + "<p> F A L 2 1" + ab + "<p> F C W 1016 FF" + ab +
                           "<p> F S M 3 10" + ab + "<p> S 0  0 0\r\n");
    EXPECT_EQ(describe(parse(written).list), describe(p.list)) << "what is written reads back the same";
    EXPECT_FALSE(fileExists(moduleFile("written.db.tmp"))) << "written through the atomic replace";
}

struct BadFileCase {
    const char* name;
    std::string content;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadMasterFileTest : public MasterFileTest, public ::testing::WithParamInterface<BadFileCase> {};

// Whatever cannot serve as the list is kept aside (over an older backup)
// before the built-in list takes the file's name.
TEST_P(BadMasterFileTest, IsKeptAsBackupBeforeTheBuiltInListIsWritten)
{
    placeModuleFile("gvcl.db.bad", "an older backup");
    placeModuleFile("gvcl.db", GetParam().content);
    startModule();
    EXPECT_EQ(db(), kBuiltInFile);
    std::string backup;
    ASSERT_TRUE(readFile(dbPath() + ".bad", &backup));
    EXPECT_EQ(backup, GetParam().content);
    EXPECT_EQ(g_masters.list.count, 4);
}

INSTANTIATE_TEST_SUITE_P(Contents, BadMasterFileTest,
                         ::testing::Values(BadFileCase{"ZeroByteInside", std::string("<p> S 7 a.x 1 0\0garbage\xff", 24)},
                                           BadFileCase{"NoMasterInIt", "just some words\r\n"},
                                           BadFileCase{"Empty", ""},
                                           BadFileCase{"TooLargeToRead", "<p> S 7 10.0.0.7 1 0\r\n" + std::string(1 << 20, ' ')}),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

// When even the backup cannot be made, the file stays as it was and only
// the list in memory is the built-in one.
TEST_F(MasterFileTest, AFileThatCannotBeKeptAsideIsNotOverwritten)
{
    const std::string garbage("<p> S 7\0", 9);
    placeModuleFile("gvcl.db", garbage);
    ASSERT_EQ(mkdir((dbPath() + ".bad").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dbPath() + ".bad/in the way", "x"));
    startModule();
    EXPECT_EQ(db(), garbage);
    EXPECT_EQ(g_masters.list.count, 4);
}

// --- merging ---------------------------------------------------------------------------------

struct MergeCase {
    const char* name;
    std::string list;
    std::string update;
    int result;
    std::string expected; // describe() of the list afterwards
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTest : public FakeGameTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, FollowsTheMergeRules)
{
    const MergeCase& c = GetParam();
    Parsed list = parse(c.list);
    Parsed update = parse(c.update);
    ASSERT_EQ(list.error, nullptr);
    ASSERT_EQ(update.error, nullptr);
    EXPECT_EQ(cl_mergeMasters(update.list.count, update.list.records, &list.list), c.result);
    EXPECT_EQ(describe(list.list), c.expected);
}

const std::string kTwo = "<p> S 2 10.0.0.2 1 5\r\n" + fLine("A W 7 1F40") + "<p> S 3 10.0.0.3 1 4\r\n";
const std::string kTwoAfter = "S2 10.0.0.2 1 5 FAW7:1F40:" + kDigestA + ":" + kDigestB + " | S3 10.0.0.3 1 4";
const std::string kAB = ":" + kDigestA + ":" + kDigestB;

INSTANTIATE_TEST_SUITE_P(
    Rules, MergeTest,
    ::testing::Values(
        MergeCase{"ANewVersionIsAddedAndContactsStartAgain", kTwo, "<p> S 2 x.x 1 0\r\n" + fLine("A W 8 10"), 1,
                  "S2 10.0.0.2 1 0 FAW7:1F40" + kAB + " FAW8:10" + kAB + " | S3 10.0.0.3 1 0"},
        MergeCase{"AContradictionIsRefusedWholeContactsIncluded", kTwo,
                  "<p> S 3 x.x 1 0\r\n" + fLine("C W 1 1") + "<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F41") +
                      "<p> S 9 n.x 1 0\r\n",
                  -1, kTwoAfter},
        MergeCase{"OtherDigestsForAListedVersionContradict", kTwo,
                  "<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F40", kDigestA, kDigestC), -1, kTwoAfter},
        MergeCase{"AContradictionBehindANewEntryIsRefused", kTwo,
                  "<p> S 2 x.x 1 0\r\n" + fLine("A W 8 10") + fLine("A W 7 1F40", kDigestC, kDigestB), -1, kTwoAfter},
        MergeCase{"AContradictionInANewRecordIsRefused", kTwo,
                  "<p> S 6 10.0.0.6 7 0\r\n" + fLine("A W 8 10") + fLine("A W 7 1F40", kDigestA, kDigestC), -1,
                  kTwoAfter},
        MergeCase{"UpdateRecordsThatContradictEachOtherAreRefused", kTwo,
                  "<p> S 3 x.x 1 0\r\n" + fLine("C W 8 8") + fLine("C W 9 9") + "<p> S 2 x.x 1 0\r\n" +
                      fLine("C W 9 9", kDigestC, kDigestC),
                  -1, kTwoAfter},
        MergeCase{"AnEntryOfAnotherRecordContradictsToo", kTwo, "<p> S 3 x.x 1 0\r\n" + fLine("A W 7 1"), -1,
                  kTwoAfter},
        MergeCase{"AListedEntryIsNothingNew", "<p> S 2 10.0.0.2 1 0\r\n<p> F A W 7 1F40 abc def\r\n",
                  "<p> S 2 x.x 1 0\r\n<p> F A W 7 1F40 ABC DEF\r\n", 0, "S2 10.0.0.2 1 0 FAW7:1F40:ABC:DEF"},
        MergeCase{"OnlyTheFirstNewVersionOfAListIsTaken", "<p> S 2 10.0.0.2 1 0\r\n",
                  "<p> S 2 x.x 1 0\r\n" + fLine("C L 1 1") + fLine("C L 2 2") + fLine("S W 3 3"), 1,
                  "S2 10.0.0.2 1 0 FCL1:1" + kAB + " FSW3:3" + kAB},
        MergeCase{"ANewIdFindsNoRoomBesideFour", "<p> S 2 10.0.0.2 1 0 <p> S 3 a.x 1 0 <p> S 4 b.x 1 0 <p> S 5 c.x 1 0",
                  "<p> S 6 10.0.0.6 1 0\r\n", 0,
                  "S2 10.0.0.2 1 0 | S3 A.X 1 0 | S4 B.X 1 0 | S5 C.X 1 0"},
        MergeCase{"ANewIdIsAppendedWhenThereIsRoom", "<p> S 2 10.0.0.2 1 0\r\n",
                  "<p> S 6 10.0.0.6 7 0\r\n" + fLine("A M 1 1"), 1, "S2 10.0.0.2 1 0 | S6 10.0.0.6 7 0 FAM1:1" + kAB},
        MergeCase{"AFullListLosesItsLowestVersion",
                  "<p> S 2 10.0.0.2 1 0\r\n" + fLine("A W 5 5") + fLine("A W 2 2") + fLine("A W 9 9") + fLine("A W 3 3") +
                      fLine("A W 4 4") + fLine("A W 6 6") + fLine("A W 7 7") + fLine("A W 8 8"),
                  "<p> S 2 x.x 1 0\r\n" + fLine("A W 10 A"), 1,
                  "S2 10.0.0.2 1 0 FAW5:5" + kAB + " FAW10:A" + kAB + " FAW9:9" + kAB + " FAW3:3" + kAB + " FAW4:4" + kAB +
                      " FAW6:6" + kAB + " FAW7:7" + kAB + " FAW8:8" + kAB},
        MergeCase{"AHostEntryComesWithAChange", "<p> S 2 10.0.0.2 1 0\r\n<p> M 10.0.0.8 1\r\n",
                  "<p> S 2 x.x 1 0\r\n<p> M 10.0.0.8 2\r\n<p> M 10.0.0.9 3\r\n" + fLine("S M 1 1"), 1,
                  "S2 10.0.0.2 1 0 M10.0.0.8@10.0.0.8=1 M10.0.0.9@10.0.0.9=3 FSM1:1" + kAB},
        MergeCase{"AHostEntryAloneIsNoChange", "<p> S 2 10.0.0.2 1 0\r\n", "<p> S 2 x.x 1 0\r\n<p> M 10.0.0.9 3\r\n", 0,
                  "S2 10.0.0.2 1 0"},
        MergeCase{"TwoHostEntriesTakeNoMore",
                  "<p> S 2 10.0.0.2 1 0\r\n<p> M 10.0.0.8 1\r\n<p> M 10.0.0.9 1\r\n",
                  "<p> S 2 x.x 1 0\r\n<p> M 10.0.0.10 3\r\n" + fLine("S M 1 1"), 1,
                  "S2 10.0.0.2 1 0 M10.0.0.8@10.0.0.8=1 M10.0.0.9@10.0.0.9=1 FSM1:1" + kAB},
        MergeCase{"ContactsStartAgainWhenNothingElseIsNew", "<p> S 2 10.0.0.2 1 3\r\n", "<p> S 2 x.x 1 0\r\n", 1,
                  "S2 10.0.0.2 1 0"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

using MergeAgainTest = FakeGameTest;

TEST_F(MergeAgainTest, TheSecondNewVersionComesWithTheNextMerge)
{
    Parsed list = parse("<p> S 2 10.0.0.2 1 0\r\n");
    Parsed update = parse("<p> S 2 x.x 1 0\r\n" + fLine("C W 1 1") + fLine("C W 2 2"));
    EXPECT_EQ(cl_mergeMasters(update.list.count, update.list.records, &list.list), 1);
    EXPECT_EQ(describe(list.list), "S2 10.0.0.2 1 0 FCW1:1" + kAB);
    EXPECT_EQ(cl_mergeMasters(update.list.count, update.list.records, &list.list), 1);
    EXPECT_EQ(describe(list.list), "S2 10.0.0.2 1 0 FCW1:1" + kAB + " FCW2:2" + kAB);
    EXPECT_EQ(cl_mergeMasters(update.list.count, update.list.records, &list.list), 0);
}

// Lists that others fill may hold lower-case digests; a listed entry still
// matches its upper-case copy.
TEST_F(MergeAgainTest, DigestsCompareWithoutLetterCase)
{
    Parsed list = parse("<p> S 2 10.0.0.2 1 0\r\n" + fLine("A W 7 1F40", std::string(32, 'e'), std::string(32, 'f')));
    ModuleEntry& e = list.list.records[0].modules[cl_moduleListIndex('A', 'W')].entries[0];
    for (char& ch : e.digestA) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    Parsed update = parse("<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F40", std::string(32, 'E'), std::string(32, 'F')));
    EXPECT_EQ(cl_mergeMasters(update.list.count, update.list.records, &list.list), 0);
    Parsed other = parse("<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F40", std::string(32, 'E'), std::string(32, 'A')));
    EXPECT_EQ(cl_mergeMasters(other.list.count, other.list.records, &list.list), -1);
}

// --- contact ------------------------------------------------------------------------------------

class MasterContactTest : public LinkTest {
protected:
    void setList(const std::string& text)
    {
        MasterList& l = g_masters.list;
        ASSERT_EQ(cl_parseMasterText(text.c_str(), static_cast<int>(text.size()) + 1, &l.count, l.records), nullptr);
        cl_resolveMasters(l.count, l.records);
    }
    // The next contact is due now (the console word, as the server sends it).
    uint32_t contactNow()
    {
        command("GV_NEXTMASTER");
        const uint32_t now = plat_tickCount();
        cl_contactMaster(gi(), now);
        return now;
    }
    std::string masterKey() const { return g_link.masterKey; }
};

TEST_F(MasterContactTest, TheRotationSkipsPlacesBeyondTheList)
{
    setList("<p> S 2 10.0.0.2 24305 0 <p> S 3 10.0.0.3 24306 0 <p> S 4 localhost 24307 6");
    g_link.masterPosition = 2;
    const uint32_t t = 1800000u + 5;
    host_setTick(t);
    const size_t p = mark();
    const int sent = g_link.sentInPass;

    cl_contactMaster(gi(), t);
    EXPECT_EQ(g_link.masterPosition, 3);
    EXPECT_TRUE(game().datagrams.empty()) << "index 3 lies beyond the three records";

    cl_contactMaster(gi(), t + 1799999);
    EXPECT_EQ(g_link.masterPosition, 3) << "thirty minutes have not passed";

    cl_contactMaster(gi(), t + 1800000);
    EXPECT_EQ(g_link.masterPosition, 0);
    ASSERT_EQ(game().datagrams.size(), 1u);
    EXPECT_EQ(game().datagrams[0].address, "10.0.0.2");
    EXPECT_EQ(game().datagrams[0].port, 24305);
    gvpeer::MasterRequest request;
    ASSERT_TRUE(gvpeer::readMasterRequest(game().datagrams[0].bytes, &request));
    EXPECT_EQ(request.key, masterKey());
    EXPECT_EQ(request.role, 'C');
    EXPECT_EQ(g_link.sentInPass, sent + 1);
    EXPECT_EQ(g_masters.list.records[0].contacts, 1);
    EXPECT_EQ(game().countPrintedContaining("10.0.0.2", p), 1) << game().printedSince(p);
    std::string db;
    ASSERT_TRUE(readFile(moduleFile("gvcl.db"), &db));
    EXPECT_NE(db.find("<p> S 2 10.0.0.2 24305 1\r\n"), std::string::npos) << db;
    EXPECT_NE(db.find("<p> S 4 LOCALHOST 24307 6\r\n"), std::string::npos) << db;
}

TEST_F(MasterContactTest, MastersOneAndZeroAreNotAsked)
{
    setList("<p> S 1 10.0.0.1 1 0 <p> S 0 <p> S 3 10.0.0.3 3 0");
    g_link.masterPosition = 3;
    contactNow();
    EXPECT_TRUE(game().datagrams.empty()) << "master 1 is never contacted";
    const size_t vars = game().setVars.size();
    contactNow();
    EXPECT_TRUE(game().datagrams.empty());
    ASSERT_EQ(game().setVars.size(), vars + 1) << "master 0 runs the game's command";
    EXPECT_FALSE(game().setVars.back().name.empty());
    EXPECT_EQ(game().setVars.back().text, "");
    contactNow();
    ASSERT_EQ(game().datagrams.size(), 1u);
    EXPECT_EQ(game().datagrams[0].address, "10.0.0.3");
    EXPECT_EQ(g_masters.list.records[0].contacts, 0);
    EXPECT_EQ(g_masters.list.records[1].contacts, 0);
}

TEST_F(MasterContactTest, GvLanStopsTheContact)
{
    setList("<p> S 2 10.0.0.2 1 0");
    g_link.masterPosition = 3;
    g_console.lan = 1; // as the player's gvcl.cfg sets it at start
    contactNow();
    EXPECT_TRUE(game().datagrams.empty());
    EXPECT_EQ(g_link.masterPosition, 3);
    command("GV_LAN 0");
    contactNow();
    EXPECT_EQ(game().datagrams.size(), 1u);
}

TEST_F(MasterContactTest, TheBackgroundTickContactsOnlyWhenDue)
{
    setList("<p> S 2 10.0.0.2 1 0");
    g_link.masterPosition = 3;
    g_module.connected = 1;
    cl_backgroundTick(gi());
    EXPECT_TRUE(game().datagrams.empty()) << "the first contact waits for thirty minutes of ticks";
    command("GV_NEXTMASTER");
    cl_backgroundTick(gi());
    EXPECT_EQ(game().datagrams.size(), 1u);
    cl_backgroundTick(gi());
    EXPECT_EQ(game().datagrams.size(), 1u);
}

TEST_F(MasterContactTest, ANameIsLookedUpOffTheGamesThreadAndTakenWhenItAnswers)
{
    const uint8_t address[4] = {10, 9, 8, 7};
    host_setResolver("MASTER.EXAMPLE", address);
    host_holdResolver(1);
    setList("<p> S 2 master.example 24305 0");
    EXPECT_STREQ(g_masters.list.records[0].address, "MASTER.EXAMPLE") << "the host text stands in meanwhile";
    g_link.masterPosition = 3;
    contactNow();
    ASSERT_EQ(game().datagrams.size(), 1u);
    EXPECT_EQ(game().datagrams[0].address, "MASTER.EXAMPLE");
    host_holdResolver(0);
    ASSERT_TRUE(waitForNameLookUps());
    g_link.masterPosition = 3;
    contactNow();
    ASSERT_EQ(game().datagrams.size(), 2u);
    EXPECT_EQ(game().datagrams[1].address, "10.9.8.7");
}

// --- master answers ------------------------------------------------------------------------------

class MasterAnswerTest : public MasterContactTest {
protected:
    void SetUp() override
    {
        MasterContactTest::SetUp();
        setList("<p> S 2 10.0.0.2 24305 0\r\n" + fLine("A W 7 1F40"));
    }
    // A contact of master 2 opens the answer window.
    void ask()
    {
        g_link.masterPosition = 3;
        const size_t before = game().datagrams.size();
        contactNow();
        ASSERT_EQ(game().datagrams.size(), before + 1);
    }
    int answer(const std::string& text) { return deliver(gvpeer::masterListFrame(masterKey(), text)); }
    std::string db() const
    {
        std::string text;
        EXPECT_TRUE(readFile(moduleFile("gvcl.db"), &text));
        return text;
    }
};

TEST_F(MasterAnswerTest, AnAnswerIsUnscrambledMergedAndWritten)
{
    ask();
    const size_t p = mark();
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingMasterList), -1);
    EXPECT_EQ(answer("<p> S 2 x.x 1 0\r\n" + fLine("C W 1016 FF") + "<p> S 6 10.0.0.6 7 0\r\n"), 1);
    EXPECT_EQ(describe(g_masters.list),
              "S2 10.0.0.2 24305 0 FCW1016:FF" + kAB + " FAW7:1F40" + kAB + " | S6 10.0.0.6 7 0");
    EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingMasterList), 0);
    EXPECT_EQ(printedSince(p).size(), 1u) << "the master-list notice, once" << game().printedSince(p);
    EXPECT_NE(db().find("<p> F C W 1016 FF"), std::string::npos);
    EXPECT_NE(db().find("<p> S 6 10.0.0.6 7 0"), std::string::npos);
}

TEST_F(MasterAnswerTest, AContradictionIsRefusedAndSaid)
{
    ask();
    const std::string before = describe(g_masters.list);
    const std::string fileBefore = db();
    const size_t p = mark();
    answer("<p> S 6 10.0.0.6 7 0\r\n<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F41"));
    EXPECT_EQ(game().countPrinted(kDiscrepancy, p), 1) << game().printedSince(p);
    EXPECT_EQ(describe(g_masters.list), before) << "nothing of that answer is merged";
    EXPECT_EQ(g_masters.list.records[0].contacts, 1) << "the contact count is that of the list before";
    EXPECT_EQ(db(), fileBefore);
}

// Every contradiction is refused; its notice shows at most once in 10 s.
TEST_F(MasterAnswerTest, ManyContradictionsShowOneNoticeInTenSeconds)
{
    ask();
    const std::string before = describe(g_masters.list);
    const std::string contradiction = "<p> S 2 x.x 1 0\r\n" + fLine("A W 7 1F41");
    const size_t p = mark();
    for (int i = 0; i < 1000; ++i) answer(contradiction);
    EXPECT_EQ(game().countPrinted(kDiscrepancy, p), 1);
    EXPECT_EQ(describe(g_masters.list), before);
    host_advanceTick(9999);
    answer(contradiction);
    EXPECT_EQ(game().countPrinted(kDiscrepancy, p), 1);
    host_advanceTick(1);
    answer(contradiction);
    EXPECT_EQ(game().countPrinted(kDiscrepancy, p), 2);
    answer("<p> S 2 x.x 1 0\r\n" + fLine("A W 8 10") + fLine("A W 7 1F40", kDigestC, kDigestB));
    EXPECT_EQ(describe(g_masters.list), before) << "refused while its notice is held back";
}

TEST_F(MasterAnswerTest, OnlyAnswersToARequestAreRead)
{
    const std::string update = "<p> S 6 10.0.0.6 7 0\r\n";
    const size_t p = mark();
    EXPECT_EQ(answer(update), 1) << "handled, without effect";
    EXPECT_EQ(g_masters.list.count, 1) << "no request went out yet";
    ask();
    const std::string before = describe(g_masters.list);
    host_advanceTick(gv_shared::kMasterAnswerWindowMs);
    EXPECT_EQ(answer(update), 1);
    EXPECT_EQ(describe(g_masters.list), before) << "the window has closed";
    EXPECT_EQ(game().countPrintedContaining("10.0.0.6", p), 0);
    ask();
    host_advanceTick(gv_shared::kMasterAnswerWindowMs - 1);
    answer(update);
    EXPECT_EQ(g_masters.list.count, 2);
}

// The key a request carried, as the master reads it from the datagram.
std::string lastRequestKey(FakeGame& game)
{
    gvpeer::MasterRequest request;
    if (game.datagrams.empty() || !gvpeer::readMasterRequest(game.datagrams.back().bytes, &request)) return "";
    return request.key;
}

TEST_F(MasterAnswerTest, EveryRequestCarriesAKeyOfItsOwn)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        ask();
        keys.push_back(lastRequestKey(game()));
        ASSERT_GE(keys.back().size(), 8u);
        EXPECT_EQ(keys.back(), masterKey());
        for (size_t k = 0; k + 1 < keys.size(); ++k) EXPECT_NE(keys[k], keys.back()) << "requests " << k << " and " << i;
    }
    // A failure report asks every master, each under a key of its own.
    setList("<p> S 2 10.0.0.2 24305 0 <p> S 3 10.0.0.3 24305 0 <p> S 4 10.0.0.4 24305 0");
    const size_t from = game().datagrams.size();
    cl_reportFailure(gi(), "test");
    ASSERT_EQ(game().datagrams.size(), from + 3);
    for (size_t d = from; d < from + 3; ++d) {
        gvpeer::MasterRequest request;
        ASSERT_TRUE(gvpeer::readMasterRequest(game().datagrams[d].bytes, &request));
        for (const std::string& k : keys) EXPECT_NE(request.key, k);
        keys.push_back(request.key);
    }
    EXPECT_NE(keys[keys.size() - 1], keys[keys.size() - 2]);
    EXPECT_NE(keys[keys.size() - 2], keys[keys.size() - 3]);
}

// A request's key has the start-up key's shape and comes from the same
// generator: without the cryptographic source, exactly the draws predicted.
TEST_F(MasterAnswerTest, ARequestsKeyIsDrawnAsTheStartUpKeyIs)
{
    ask();
    host_failSecureRandom(1);
    for (uint32_t seed : {1u, 77u, 2654435761u, 0xFFFFFFFFu}) {
        plat_srand(seed);
        ask();
        EXPECT_EQ(lastRequestKey(game()), expectedMasterKey(seed).key) << "seed " << seed;
    }
    host_failSecureRandom(0);
}

// Each request opens the window for its own key only: a key seen once
// is worth nothing once its minute is over, whatever later requests do.
TEST_F(MasterAnswerTest, AnAnswerIsTakenOnlyUnderTheKeyOfARequestInsideItsWindow)
{
    ask();
    const std::string first = masterKey();
    host_advanceTick(gv_shared::kMasterAnswerWindowMs / 2);
    ask();
    const std::string second = masterKey();
    auto answerUnder = [&](const std::string& key, const std::string& text) {
        deliver(gvpeer::masterListFrame(key, text));
    };
    answerUnder(first, "<p> S 6 10.0.0.6 7 0\r\n");
    EXPECT_EQ(g_masters.list.count, 2) << "both windows are open";
    answerUnder(second, "<p> S 7 10.0.0.7 7 0\r\n");
    EXPECT_EQ(g_masters.list.count, 3);

    host_advanceTick(gv_shared::kMasterAnswerWindowMs / 2);
    const std::string before = describe(g_masters.list);
    answerUnder(first, "<p> S 8 10.0.0.8 7 0\r\n");
    EXPECT_EQ(describe(g_masters.list), before) << "the first request's window has closed";
    answerUnder("notAnyKey!", "<p> S 8 10.0.0.8 7 0\r\n");
    EXPECT_EQ(describe(g_masters.list), before);
    answerUnder(second, "<p> S 8 10.0.0.8 7 0\r\n");
    EXPECT_EQ(g_masters.list.count, 4) << "the second one's is open still";
}

// A server that makes the module report failures again and again opens new
// windows, but every one for a key that only the masters were sent.
TEST_F(MasterAnswerTest, ReportsKeepNoWindowOpenForTheKeyOfAnEarlierRequest)
{
    ask();
    const std::string seen = masterKey();
    for (int i = 1; i <= 4; ++i) {
        host_advanceTick(30000);
        cl_reportFailure(gi(), "Error loading gvag");
        ASSERT_TRUE(cl_masterAnswersOpen(plat_tickCount()));
        const int count = g_masters.list.count;
        deliver(gvpeer::masterListFrame(seen, "<p> S " + std::to_string(10 + i) + " 10.0.0.9 7 0\r\n"));
        const bool inWindow = static_cast<uint32_t>(i) * 30000 < gv_shared::kMasterAnswerWindowMs;
        EXPECT_EQ(g_masters.list.count, count + (inWindow ? 1 : 0)) << i * 30 << " s after the request";
    }
}

// What does not read as master text under the key cannot be told from an
// answer under another key: it is dropped, without a word.
TEST_F(MasterAnswerTest, WhatDoesNotReadAsMasterTextIsDroppedSilently)
{
    struct Case {
        const char* what;
        std::string plain;
    };
    const Case cases[] = {
        {"a zero inside", std::string("<p> S 6 10.0.0.6 7 0\0<p> S 7 10.0.0.7 7 0\0", 42)},
        {"no zero at the end", "<p> S 6 10.0.0.6 7 0"},
        {"no paragraph", std::string("S 6 10.0.0.6 7 0\0", 17)},
        {"only the zero", std::string(1, '\0')},
    };
    ask();
    const std::string before = describe(g_masters.list);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t p = mark();
        deliver(gvpeer::masterListFrameOf(masterKey(), gvpeer::Bytes(c.plain.begin(), c.plain.end())));
        EXPECT_TRUE(printedSince(p).empty()) << game().printedSince(p);
        EXPECT_EQ(describe(g_masters.list), before);
        EXPECT_EQ(ft_lookup(&g_checks.findings, gv_shared::kFindingMasterList), -1);
    }
    answer("<p> S 6 10.0.0.6 7 0");
    EXPECT_EQ(g_masters.list.count, 2) << "the same text with its zero reads";
}

TEST_F(MasterAnswerTest, TextBeyondTheFirst1400BytesIsNotRead)
{
    ask();
    std::string text = "<p> S 6 10.0.0.6 7 0\r\n<p> Z " + std::string(1400, 'z');
    text.resize(1400 - 22);
    text += "<p> S 7 10.0.0.7 7 0\r\n<p> S 8 10.0.0.8 7 0\r\n";
    ASSERT_GT(text.size(), 1400u);
    answer(text);
    EXPECT_EQ(describe(g_masters.list), "S2 10.0.0.2 24305 0 FAW7:1F40" + kAB + " | S6 10.0.0.6 7 0 | S7 10.0.0.7 7 0")
        << "the eighth record began past the cut";
}

TEST_F(MasterAnswerTest, TheNoticeShowsAtMostOncePerTenSeconds)
{
    ask();
    const size_t p = mark();
    answer("<p> S 6 10.0.0.6 7 0\r\n");
    answer("<p> S 7 10.0.0.7 7 0\r\n");
    EXPECT_EQ(printedSince(p).size(), 1u) << game().printedSince(p);
    host_advanceTick(10001);
    answer("<p> S 7 10.0.0.7 7 0\r\n");
    EXPECT_EQ(printedSince(p).size(), 2u) << "an answer shows the notice, new or not";
}

// --- the update file ---------------------------------------------------------------------------------

class UpdateFileTest : public MasterAnswerTest {};

TEST_F(UpdateFileTest, IsMergedAndRemovedOncePerModuleLife)
{
    g_module.connected = 1;
    ASSERT_TRUE(writeFile(moduleFile("gvcl.upd"), "<p> S 6 10.0.0.6 7 0\r\n" + fLine("S W 1 1")));
    const size_t p = mark();
    cl_backgroundTick(gi());
    EXPECT_FALSE(fileExists(moduleFile("gvcl.upd")));
    EXPECT_EQ(g_masters.list.count, 2);
    EXPECT_NE(db().find("<p> S 6 10.0.0.6 7 0\r\n<p> F S W 1 1"), std::string::npos) << db();
    EXPECT_EQ(printedSince(p).size(), 1u) << "the master-list notice";

    ASSERT_TRUE(writeFile(moduleFile("gvcl.upd"), "<p> S 7 10.0.0.7 7 0\r\n"));
    cl_backgroundTick(gi());
    EXPECT_TRUE(fileExists(moduleFile("gvcl.upd"))) << "looked for once only";
    EXPECT_EQ(g_masters.list.count, 2);
}

struct UpdatePlace {
    const char* name;
    const char* folder; // under the module folder, or ""
    const char* file;
};

void PrintTo(const UpdatePlace& c, std::ostream* os) { *os << c.name; }

class UpdatePlaceTest : public UpdateFileTest, public ::testing::WithParamInterface<UpdatePlace> {};

TEST_P(UpdatePlaceTest, IsFoundThere)
{
    const UpdatePlace& c = GetParam();
    std::string path = moduleFile(c.folder);
    if (c.folder[0]) ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    path += c.file;
    ASSERT_TRUE(writeFile(path, "<p> S 6 10.0.0.6 7 0\r\n"));
    cl_checkUpdateFile(gi(), plat_tickCount());
    EXPECT_EQ(g_masters.list.count, 2);
    EXPECT_FALSE(fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Places, UpdatePlaceTest,
                         ::testing::Values(UpdatePlace{"ModuleFolder", "", "gvcl.upd"},
                                           UpdatePlace{"SubFolder", "update/", "gvcl.upd"},
                                           UpdatePlace{"NameWithoutItsLastCharacter", "", "gvcl.up"}),
                         [](const ::testing::TestParamInfo<UpdatePlace>& info) { return info.param.name; });

TEST_F(UpdateFileTest, AContradictingFileIsRefusedAndSaid)
{
    ASSERT_TRUE(writeFile(moduleFile("gvcl.upd"), "<p> S 6 10.0.0.6 7 0\r\n<p> S 2 x.x 1 0\r\n" + fLine("A W 7 0")));
    const std::string before = describe(g_masters.list);
    const size_t p = mark();
    cl_checkUpdateFile(gi(), plat_tickCount());
    EXPECT_EQ(describe(g_masters.list), before);
    EXPECT_EQ(printedSince(p).size(), 1u) << "the update file's discrepancy notice";
    EXPECT_EQ(game().countPrinted(kDiscrepancy, p), 0) << "its own notice, not the answers' one";
    EXPECT_FALSE(fileExists(moduleFile("gvcl.upd")));
}

TEST_F(UpdateFileTest, WaitsWhileGvLanIsOn)
{
    ASSERT_TRUE(writeFile(moduleFile("gvcl.upd"), "<p> S 6 10.0.0.6 7 0\r\n"));
    g_console.lan = 1; // as the player's gvcl.cfg sets it at start
    cl_checkUpdateFile(gi(), plat_tickCount());
    EXPECT_TRUE(fileExists(moduleFile("gvcl.upd")));
    command("GV_LAN 0");
    cl_checkUpdateFile(gi(), plat_tickCount());
    EXPECT_FALSE(fileExists(moduleFile("gvcl.upd")));
    EXPECT_EQ(g_masters.list.count, 2);
}

} // namespace

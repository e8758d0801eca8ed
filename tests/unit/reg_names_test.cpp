// reg_names_test.cpp -- registered names: commands, the file in both forms,
// the list payload and the rule that a save never loses stored records
//
// Expected files are built here from the file format with the reference
// peer's MD5 (OpenSSL's), and the 'R' payload is read with its codec, so
// neither side is checked against the module's own code.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/record_array.h"
#include "base/shared.h"
#include "console/reg_names.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "link_fixture.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

using gvpeer::Bytes;
using gvpeer::RegNameEntry;

namespace {

using Lines = std::vector<std::string>;

const std::string kHeader("GV_REGNAMES\r\n\x1A", 14);

struct Rec {
    std::string match, password, kind; // kind as the file writes it
};

std::string recordLines(const std::vector<Rec>& records)
{
    std::string s;
    for (const Rec& r : records) s += "\"" + r.match + "\" \"" + r.password + "\" " + r.kind + "\r\n";
    return s;
}

// A file as the module writes it: the header and the lines without a key;
// the key's MD5 hex and the lines, every byte combined with the key, with one.
std::string regNameFile(const std::string& key, const std::string& body)
{
    if (key.empty()) return kHeader + body;
    std::string s = gvpeer::md5Hex(gvpeer::bytesOf(key, false)) + body;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[i % key.size()]);
    return s;
}

std::string regNameFile(const std::string& key, const std::vector<Rec>& records)
{
    return regNameFile(key, recordLines(records));
}

class RegNameTest : public LinkTest {
protected:
    Lines run(const std::string& line)
    {
        size_t m = mark();
        command(line);
        return printedSince(m);
    }
    // The path the module prints for a file of its folder.
    std::string shown(const std::string& name) const { return moduleFolderText() + name; }
    std::string written(int count, const std::string& name = "regname.dat") const
    {
        return std::to_string(count) + " Registered Name Record" + (count == 1 ? "" : "s") + " written to " +
               shown(name);
    }
    void write(const std::string& name, const std::string& content)
    {
        mkdir((home() + "/gv").c_str(), 0755);
        ASSERT_TRUE(writeFile(moduleFile(name), content)) << name;
    }
    std::string read(const std::string& name = "regname.dat") const
    {
        std::string text;
        return readFile(moduleFile(name), &text) ? text : std::string("<missing " + name + ">");
    }
    // The list as the module holds it, one "match|password|kind" per slot.
    Lines slots() const
    {
        Lines out;
        const RecordArray& list = g_regNames.list;
        for (int i = 0; i < list.count; ++i) {
            const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&list, i));
            out.push_back(std::string(r->match) + "|" + r->password + "|" + std::to_string(r->kind));
        }
        return out;
    }
    // The one 'R' payload sent since `from`, read as the server reads it.
    std::vector<RegNameEntry> listSince(size_t from, Bytes* raw = nullptr)
    {
        Bytes payload = onePayloadSince(from);
        std::vector<RegNameEntry> entries;
        EXPECT_TRUE(gvpeer::readRegNameList(payload, &entries)) << gvpeer::textOf(payload);
        if (raw) *raw = payload;
        return entries;
    }
    void expectEntries(const std::vector<RegNameEntry>& got, const std::vector<Rec>& want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].match, want[i].match) << i;
            EXPECT_EQ(got[i].digest, gvpeer::seededDigestHex(want[i].password, gv_shared::kSeedRegName)) << i;
            EXPECT_EQ(got[i].kind, want[i].kind == "Full" ? 1 : 2) << i;
        }
    }
};

// --- adding and the file ------------------------------------------------------------------

TEST_F(RegNameTest, AFullRegistrationWritesTheFileAndSendsTheList)
{
    size_t p = packetMark();
    EXPECT_EQ(run("gv_RegNameFull Alice pw1"), Lines{written(1)});
    EXPECT_EQ(read(), kHeader + "\"Alice\" \"pw1\" Full\r\n");
    expectEntries(listSince(p), {{"Alice", "pw1", "Full"}});

    p = packetMark();
    EXPECT_EQ(run("gv_RegNamePartial \" Bob \" \"two words\""), Lines{written(2)});
    EXPECT_EQ(read(), regNameFile("", {{"Alice", "pw1", "Full"}, {"Bob", "two words", "Partial"}}));
    expectEntries(listSince(p), {{"Alice", "pw1", "Full"}, {"Bob", "two words", "Partial"}});
}

TEST_F(RegNameTest, LongTextsAreCutTo32Characters)
{
    const std::string match(40, 'm'), password = std::string(32, 'p') + "EXTRA!!!";
    size_t p = packetMark();
    command("gv_RegNameFull " + match + " " + password);
    const Rec stored = {match.substr(0, 32), password.substr(0, 32), "Full"};
    EXPECT_EQ(slots(), Lines{stored.match + "|" + stored.password + "|1"});
    EXPECT_EQ(read(), regNameFile("", {stored}));
    expectEntries(listSince(p), {stored});
}

// A cut that ends inside blanks keeps none of them: the file could not give
// them back, and the record read again would not be the one stored.
TEST_F(RegNameTest, ACutEndingInBlanksDropsThem)
{
    const std::string match = std::string(30, 'm') + "   tail", password = std::string(31, 'p') + " x";
    size_t p = packetMark();
    command("gv_RegNameFull \"" + match + "\" \"" + password + "\"");
    const Rec stored = {std::string(30, 'm'), std::string(31, 'p'), "Full"};
    EXPECT_EQ(slots(), Lines{stored.match + "|" + stored.password + "|1"});
    EXPECT_EQ(read(), regNameFile("", {stored}));
    expectEntries(listSince(p), {stored});
}

TEST_F(RegNameTest, TheSameMatchAddedTwiceTakesTwoSlots)
{
    command("gv_RegNameFull Alice one");
    command("gv_RegNameFull Alice two");
    EXPECT_EQ(slots(), (Lines{"Alice|one|1", "Alice|two|1"}));
    EXPECT_EQ(read(), regNameFile("", {{"Alice", "one", "Full"}, {"Alice", "two", "Full"}}));
}

TEST_F(RegNameTest, BlankMatchOrPasswordIsRefused)
{
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"gv_RegNameFull", "Invalid / Blank Match Text () and/or Password ()"},
        {"gv_RegNameFull Alice", "Invalid / Blank Match Text (Alice) and/or Password ()"},
        {"gv_RegNameFull \"\" secret", "Invalid / Blank Match Text () and/or Password (********)"},
        {"gv_RegNamePartial \" \t \" secret", "Invalid / Blank Match Text () and/or Password (********)"},
        {"gv_RegNamePartial \"  Bob \" \"  \"", "Invalid / Blank Match Text (Bob) and/or Password ()"},
    };
    for (const Case& c : cases) {
        size_t p = packetMark();
        EXPECT_EQ(run(c.line), Lines{c.message}) << c.line;
        EXPECT_EQ(packetMark(), p) << c.line;
    }
    EXPECT_TRUE(slots().empty());
    EXPECT_FALSE(fileExists(moduleFile("regname.dat")));
}

TEST_F(RegNameTest, OnlyFullInAnyCaseMakesAFullRecord)
{
    cl_addRegName(gi(), "a", "p", "FULL", 0);
    cl_addRegName(gi(), "b", "p", "full", 0);
    cl_addRegName(gi(), "c", "p", "Fullx", 0);
    cl_addRegName(gi(), "d", "p", "", 0);
    cl_addRegName(gi(), "e", "p", nullptr, 0);
    EXPECT_EQ(slots(), (Lines{"a|p|1", "b|p|1", "c|p|2", "d|p|2", "e|p|2"}));
}

// --- both file forms ------------------------------------------------------------------------

struct FormCase {
    const char* name;
    std::string key;
    std::vector<Rec> records;
    bool holdsZero; // scrambling turns a byte into 0
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class RegNameFormTest : public RegNameTest, public ::testing::WithParamInterface<FormCase> {};

// With the key "k3y" the first record line starts at file position 32, so
// its first match character sits at 33, where the key byte is 'k': a match
// beginning with 'k' is written as a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, RegNameFormTest,
    ::testing::Values(
        FormCase{"WithoutAKey", "", {{"Alice", "pw1", "Full"}, {"Bob", "two words", "Partial"}}, false},
        FormCase{"WithAKey", "k3y", {{"kate", "y3k", "Full"}, {"Bob", "two words", "Partial"}}, true},
        FormCase{"WithALongKey", std::string(31, 'Z'), {{"Alice", "ZZZ", "Partial"}}, true}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_P(RegNameFormTest, AFileReadsBackAsItWasWritten)
{
    const FormCase& c = GetParam();
    if (!c.key.empty()) command("gv_RegNamePw " + c.key);
    for (const Rec& r : c.records)
        command(std::string(r.kind == "Full" ? "gv_RegNameFull" : "gv_RegNamePartial") + " \"" + r.match + "\" \"" +
                r.password + "\"");
    const std::string expected = regNameFile(c.key, c.records);
    const std::string file = read();
    EXPECT_EQ(file, expected);
    EXPECT_EQ(file.find('\0') != std::string::npos, c.holdsZero);

    // A mere query of the file name reloads the list from the file.
    const Lines before = slots();
    Lines added = {"gv_RegNameFn = regname.dat"};
    for (const Rec& r : c.records) added.push_back("Added Registered Name Record: " + r.match);
    EXPECT_EQ(run("gv_RegNameFn"), added);
    EXPECT_EQ(slots(), before);
}

TEST_F(RegNameTest, TheFileNameSettingLoadsAnotherFileInPlaceOfTheList)
{
    command("gv_RegNameFull Alice pw1");
    write("other.dat", regNameFile("", {{"Zed", "zz", "Partial"}}));
    EXPECT_EQ(run("gv_RegNameFn other.dat"),
              (Lines{"gv_RegNameFn = other.dat", "Added Registered Name Record: Zed"}));
    EXPECT_EQ(slots(), Lines{"Zed|zz|2"});
    // A file that is not there leaves the list empty, silently.
    EXPECT_EQ(run("gv_RegNameFn none.dat"), Lines{"gv_RegNameFn = none.dat"});
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(read(), regNameFile("", {{"Alice", "pw1", "Full"}}));
}

// --- reading bad and odd files -------------------------------------------------------------------

TEST_F(RegNameTest, TriplesRunOnAcrossLinesSoAMissingWordShiftsTheRest)
{
    write("regname.dat", kHeader + "\"a\" \"p1\" full\r\n\"b\" \"p2\"\r\n\"c\" \"p3\" Full\r\n");
    EXPECT_EQ(run("gv_RegNameFn"),
              (Lines{"gv_RegNameFn = regname.dat", "Added Registered Name Record: a",
                     "Added Registered Name Record: b", "Added Registered Name Record: p3"}));
    // b takes "c" as its kind word; p3 takes "Full" as its password and has no kind word.
    EXPECT_EQ(slots(), (Lines{"a|p1|1", "b|p2|2", "p3|Full|2"}));
}

TEST_F(RegNameTest, AWordMissingAtTheEndIsReportedAsBlank)
{
    write("regname.dat", kHeader + "\"a\" \"p1\" Full\r\n\"b\"\r\n");
    EXPECT_EQ(run("gv_RegNameFn"), (Lines{"gv_RegNameFn = regname.dat", "Added Registered Name Record: a",
                                          "Invalid / Blank Match Text (b) and/or Password ()"}));
    EXPECT_EQ(slots(), Lines{"a|p1|1"});
}

TEST_F(RegNameTest, AFileOfManyRecordsIsReadInBatchesWithoutLosingAWord)
{
    // Word 100 (the first of the second batch) is a quoted match with a blank:
    // the second batch must start at its opening quote.
    std::vector<Rec> records;
    for (int i = 0; i < 40; ++i)
        records.push_back({i == 33 ? "big name" : "n" + std::to_string(i), "p" + std::to_string(i),
                           i % 2 ? "Full" : "Partial"});
    write("regname.dat", regNameFile("", records));
    command("gv_RegNameFn");
    Lines expected;
    for (int i = 0; i < 40; ++i)
        expected.push_back(records[i].match + "|" + records[i].password + "|" + (i % 2 ? "1" : "2"));
    EXPECT_EQ(slots(), expected);
}

struct BadFileCase {
    const char* name;
    std::string key;     // in force when the file is read
    std::string content;
    const char* failure; // nullptr: silence
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class RegNameBadFileTest : public RegNameTest, public ::testing::WithParamInterface<BadFileCase> {};

const std::vector<Rec> kStored = {{"Alice", "pw1", "Full"}, {"Bob", "pw2", "Partial"}};
const std::string kBinary("\x00\xff\x10GV_REG\x00\x1a\r\n\x00\x00\x7f", 16);

INSTANTIATE_TEST_SUITE_P(
    Files, RegNameBadFileTest,
    ::testing::Values(
        BadFileCase{"KeyedFileReadWithAnotherKey", "other", regNameFile("secret", kStored), "Invalid RegNamePw"},
        BadFileCase{"KeyedFileReadWithoutAKey", "", regNameFile("secret", kStored), "Header Missing"},
        BadFileCase{"PlainFileReadWithAKey", "secret", regNameFile("", kStored), "Invalid RegNamePw"},
        BadFileCase{"KeyedFileCutInsideItsDigest", "secret", regNameFile("secret", kStored).substr(0, 20),
                    "Invalid RegNamePw"},
        BadFileCase{"PlainFileCutInsideItsHeader", "", kHeader.substr(0, 10), "Header Missing"},
        BadFileCase{"HeaderWithoutItsLastByte", "", kHeader.substr(0, 13) + recordLines(kStored), "Header Missing"},
        BadFileCase{"TextWithoutAHeader", "", recordLines(kStored), "Header Missing"},
        BadFileCase{"BinaryBytes", "", kBinary, "Header Missing"},
        BadFileCase{"BinaryBytesWithAKey", "secret", kBinary, "Invalid RegNamePw"},
        BadFileCase{"EmptyFile", "", "", nullptr},
        BadFileCase{"EmptyFileWithAKey", "secret", "", nullptr}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

TEST_P(RegNameBadFileTest, IsRefusedWithItsMessageAndNeverOverwritten)
{
    const BadFileCase& c = GetParam();
    if (!c.key.empty()) command("gv_RegNamePw " + c.key);
    command("gv_RegNameFull Old pw");
    write("regname.dat", c.content);

    Lines expected = {"gv_RegNameFn = regname.dat"};
    const std::string refusal = c.failure ? "Cannot load " + shown("regname.dat") + " - " + c.failure : "";
    if (c.failure) expected.push_back(refusal);
    EXPECT_EQ(run("gv_RegNameFn"), expected);
    EXPECT_TRUE(slots().empty()) << "a cleared list stays empty";

    // An add keeps its record in the list but may not replace records it
    // could not read.
    size_t p = packetMark();
    Lines lines = run("gv_RegNameFull New pw");
    if (c.failure) {
        EXPECT_EQ(lines, Lines{refusal});
        EXPECT_EQ(read(), c.content);
    } else {
        EXPECT_EQ(lines, Lines{written(1)});
        EXPECT_EQ(read(), regNameFile(c.key, {{"New", "pw", "Full"}}));
    }
    EXPECT_EQ(slots(), Lines{"New|pw|1"});
    expectEntries(listSince(p), {{"New", "pw", "Full"}});
}

TEST_F(RegNameTest, AMissingFileIsSilent)
{
    EXPECT_EQ(cl_loadRegNames(gi(), cl_path("nothing.dat"), 1), 1);
    EXPECT_EQ(run("gv_RegNameFn"), Lines{"gv_RegNameFn = regname.dat"});
    EXPECT_TRUE(slots().empty());
}

// --- deleting and listing -------------------------------------------------------------------------

TEST_F(RegNameTest, ADeletedSlotKeepsItsNumberUntilTheNextLoad)
{
    command("gv_RegNameFull a pa");
    command("gv_RegNamePartial b pb");
    command("gv_RegNamePartial c pc");
    size_t p = packetMark();
    EXPECT_EQ(run("gv_RegNameDel 2"), (Lines{"Deleting Registered Name \"b\"", written(2)}));
    EXPECT_EQ(read(), regNameFile("", {{"a", "pa", "Full"}, {"c", "pc", "Partial"}}));
    expectEntries(listSince(p), {{"a", "pa", "Full"}, {"c", "pc", "Partial"}});

    EXPECT_EQ(run("gv_RegNameList"), (Lines{"1  : \"a\" Full", "2  : Deleted", "3  : \"c\" Partial",
                                            "End of Registered Name List (3 Records)"}));
    // Deleting it again shows the empty text.
    EXPECT_EQ(run("gv_RegNameDel 2")[0], "Deleting Registered Name \"\"");

    command("gv_RegNameFn");
    EXPECT_EQ(run("gv_RegNameList"),
              (Lines{"1  : \"a\" Full", "2  : \"c\" Partial", "End of Registered Name List (2 Records)"}));
}

TEST_F(RegNameTest, SlotsOutsideTheListAreRefused)
{
    command("gv_RegNameFull a pa");
    const std::string before = read();
    for (const char* line : {"gv_RegNameDel 0", "gv_RegNameDel -1", "gv_RegNameDel 2", "gv_RegNameDel",
                             "gv_RegNameDel abc", "gv_RegNameDel 99999999999"}) {
        size_t p = packetMark();
        EXPECT_EQ(run(line), Lines{"Invalid Slot # Specified"}) << line;
        EXPECT_EQ(packetMark(), p) << line;
    }
    EXPECT_EQ(read(), before);
    EXPECT_EQ(slots(), Lines{"a|pa|1"});
}

TEST_F(RegNameTest, TheListCountsItsRecordsWithTheRightEnding)
{
    EXPECT_EQ(run("gv_RegNameList"), Lines{"End of Registered Name List (0 Records)"});
    command("gv_RegNameFull a pa");
    EXPECT_EQ(run("gv_RegNameList"), (Lines{"1  : \"a\" Full", "End of Registered Name List (1 Record)"}));
    EXPECT_EQ(run("gv_RegNameDel 1"), (Lines{"Deleting Registered Name \"a\"", written(0)}));
    EXPECT_EQ(read(), kHeader);
    EXPECT_EQ(run("gv_RegNameList"), (Lines{"1  : Deleted", "End of Registered Name List (1 Record)"}));
}

// --- the list payload -----------------------------------------------------------------------------

TEST_F(RegNameTest, TheServersRequestIsAnsweredWithTheList)
{
    size_t p = packetMark();
    EXPECT_EQ(sendPlain(gvpeer::requestPayload('I')), 1);
    EXPECT_EQ(packetMark(), p) << "an empty list is not sent";

    command("gv_RegNameFull a pa");
    command("gv_RegNamePartial b pb");
    command("gv_RegNameDel 1");
    p = packetMark();
    EXPECT_EQ(sendPlain(gvpeer::requestPayload('I')), 1);
    expectEntries(listSince(p), {{"b", "pb", "Partial"}});

    command("gv_RegNameDel 2");
    p = packetMark();
    EXPECT_EQ(sendPlain(gvpeer::requestPayload('I')), 1);
    EXPECT_EQ(packetMark(), p) << "a list of deleted slots only is not sent";
}

TEST_F(RegNameTest, EntriesStayBelow1024CharactersAndShorterOnesAreStillTried)
{
    // Each entry takes its match, 32 digest digits and 8 more characters; an
    // entry goes in while text + match + 32 + 6 stays below 1024.
    std::vector<Rec> records;
    auto add = [&](const std::string& match) {
        records.push_back({match, "pw", "Full"});
        cl_addRegName(gi(), match.c_str(), "pw", "Full", 0);
    };
    for (int i = 0; i < 13; ++i) add(std::string(31, static_cast<char>('a' + i)) + "x"); // 1 + 13 * 72 = 937
    add("qqq");                 // 980
    add(std::string(6, 's'));   // 980 + 6 + 32 + 6 = 1024: left out
    add(std::string(32, 't'));  // left out
    add(std::string(5, 'u'));   // 1023: goes in, the text is now 1025 characters
    add("v");                   // left out

    size_t p = packetMark();
    cl_sendRegNames(gi());
    Bytes raw;
    std::vector<RegNameEntry> entries = listSince(p, &raw);
    EXPECT_EQ(raw.size(), 1026u) << "1025 characters and the zero";
    std::vector<Rec> expected(records.begin(), records.begin() + 14);
    expected.push_back(records[16]);
    expectEntries(entries, expected);
}

// --- stored records are never lost ---------------------------------------------------------------

TEST_F(RegNameTest, AKeyBeforeAnyLoadReadsTheFileWithTheOldKeyAndWritesItWithTheNew)
{
    write("regname.dat", regNameFile("", kStored));
    size_t p = packetMark();
    EXPECT_EQ(run("gv_RegNamePw secret"),
              (Lines{"gv_RegNamePw = ********", "Added Registered Name Record: Alice",
                     "Added Registered Name Record: Bob", written(2)}));
    EXPECT_EQ(read(), regNameFile("secret", kStored));
    expectEntries(listSince(p), kStored);

    // And once more to another key: the list is the file's now, nothing is read.
    EXPECT_EQ(run("gv_RegNamePw other"), (Lines{"gv_RegNamePw = ********", written(2)}));
    EXPECT_EQ(read(), regNameFile("other", kStored));
    // No key at all writes the plain form.
    command("gv_RegNamePw \"\"");
    EXPECT_EQ(read(), regNameFile("", kStored));
}

TEST_F(RegNameTest, AConfigurationThatSetsTheFilesOwnKeyKeepsItsRecords)
{
    // As gvcl.cfg at start-up: the key is set before anything was loaded,
    // and the file already has that key.
    write("regname.dat", regNameFile("secret", kStored));
    write("keys.cfg", "gv_RegNamePw secret\r\n");
    command("gv_Load keys.cfg");
    EXPECT_EQ(read(), regNameFile("secret", kStored));
    EXPECT_EQ(slots(), (Lines{"Alice|pw1|1", "Bob|pw2|2"}));
}

TEST_F(RegNameTest, AnAddBeforeAnyLoadKeepsTheStoredRecordsFirst)
{
    write("regname.dat", regNameFile("", kStored));
    size_t p = packetMark();
    EXPECT_EQ(run("gv_RegNameFull Carol pw3"), (Lines{"Added Registered Name Record: Alice",
                                                      "Added Registered Name Record: Bob", written(3)}));
    const std::vector<Rec> all = {kStored[0], kStored[1], {"Carol", "pw3", "Full"}};
    EXPECT_EQ(read(), regNameFile("", all));
    expectEntries(listSince(p), all);
    // Now tied to the file: the next add reads nothing again.
    EXPECT_EQ(run("gv_RegNamePartial Dan pw4"), Lines{written(4)});
}

TEST_F(RegNameTest, ADeleteBeforeAnyLoadKeepsTheStoredRecords)
{
    write("regname.dat", regNameFile("", kStored));
    cl_addRegName(gi(), "Temp", "pw", "Full", 0);
    command("gv_RegNameDel 1");
    EXPECT_EQ(read(), regNameFile("", kStored));
}

TEST_F(RegNameTest, AChangedKeyRewritesTheLoadedFile)
{
    command("gv_RegNamePw one");
    command("gv_RegNameFull a pa");
    command("gv_RegNamePartial b pb");
    const std::vector<Rec> both = {{"a", "pa", "Full"}, {"b", "pb", "Partial"}};
    EXPECT_EQ(read(), regNameFile("one", both));
    command("gv_RegNameFn");
    EXPECT_EQ(run("gv_RegNamePw two"), (Lines{"gv_RegNamePw = ********", written(2)}));
    EXPECT_EQ(read(), regNameFile("two", both));
    command("gv_RegNameFn");
    EXPECT_EQ(slots(), (Lines{"a|pa|1", "b|pb|2"}));
}

TEST_F(RegNameTest, AnAppendedFileJoinsTheListOnceWhenSaved)
{
    // The import at a change of server: the main file with clearing, the
    // import file appended, the merged list written back.
    write("regname.dat", regNameFile("", kStored));
    write("regname1.dat", regNameFile("", {{"Imp", "pi", "Partial"}}));
    char main[REGNAME_PATH_SIZE];
    snprintf(main, sizeof main, "%s", cl_path("regname.dat"));
    EXPECT_EQ(cl_loadRegNames(gi(), main, 1), 1);
    EXPECT_EQ(cl_loadRegNames(gi(), cl_path("regname1.dat"), 0), 1);
    EXPECT_EQ(cl_saveRegNames(gi(), main), 1);
    EXPECT_EQ(read(), regNameFile("", {kStored[0], kStored[1], {"Imp", "pi", "Partial"}}));
}

struct WriteFailure {
    const char* name;
    enum { TEMPORARY_IS_A_FOLDER, DISK_FULL_MIDWAY } kind;
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class RegNameWriteFailureTest : public RegNameTest, public ::testing::WithParamInterface<WriteFailure> {};

INSTANTIATE_TEST_SUITE_P(Failures, RegNameWriteFailureTest,
                         ::testing::Values(WriteFailure{"TemporaryFileCannotBeMade", WriteFailure::TEMPORARY_IS_A_FOLDER},
                                           WriteFailure{"DiskFillsMidway", WriteFailure::DISK_FULL_MIDWAY}),
                         [](const ::testing::TestParamInfo<WriteFailure>& info) { return info.param.name; });

TEST_P(RegNameWriteFailureTest, KeepsTheOldFileAndStillCountsAndSends)
{
    write("regname.dat", regNameFile("k", kStored));
    command("gv_RegNamePw k");
    const std::string old = read();
    const Lines before = folderEntries(home() + "/gv");

    size_t m = mark(), p = packetMark();
    if (GetParam().kind == WriteFailure::TEMPORARY_IS_A_FOLDER) {
        ASSERT_EQ(mkdir((moduleFile("regname.dat") + ".tmp").c_str(), 0755), 0);
        command("gv_RegNameFull Carol pw3");
        rmdir((moduleFile("regname.dat") + ".tmp").c_str());
    } else {
        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 40;
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        command("gv_RegNameFull Carol pw3");
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
    const std::vector<Rec> all = {kStored[0], kStored[1], {"Carol", "pw3", "Full"}};
    EXPECT_EQ(printedSince(m), Lines{written(3)});
    EXPECT_EQ(read(), old);
    EXPECT_EQ(folderEntries(home() + "/gv"), before) << "no temporary file is left behind";
    expectEntries(listSince(p), all);

    // The file still holds the old records under the old key; the list still
    // holds them all, so the next save writes each record once.
    command("gv_RegNameFull Dan pw4");
    EXPECT_EQ(read(), regNameFile("k", {kStored[0], kStored[1], {"Carol", "pw3", "Full"}, {"Dan", "pw4", "Full"}}));
}

TEST_F(RegNameTest, AKeyChangeReadsTheFileWithTheKeyInForceBeforeIt)
{
    // The file cannot be read at the first change; then it is put back,
    // scrambled with the key of that change, before the next one.
    write("regname.dat", "damaged");
    EXPECT_EQ(run("gv_RegNamePw two"),
              (Lines{"gv_RegNamePw = ********", "Cannot load " + shown("regname.dat") + " - Invalid RegNamePw"}));
    write("regname.dat", regNameFile("two", kStored));
    EXPECT_EQ(run("gv_RegNamePw three"),
              (Lines{"gv_RegNamePw = ********", "Added Registered Name Record: Alice",
                     "Added Registered Name Record: Bob", written(2)}));
    EXPECT_EQ(read(), regNameFile("three", kStored));
}

TEST_F(RegNameTest, AKeyThatReadsNothingLeavesTheFileAlone)
{
    write("regname.dat", regNameFile("first", kStored));
    EXPECT_EQ(run("gv_RegNamePw second"),
              (Lines{"gv_RegNamePw = ********", "Cannot load " + shown("regname.dat") + " - Invalid RegNamePw"}));
    EXPECT_EQ(read(), regNameFile("first", kStored));
    // The right key reads it, and the file takes that key again.
    EXPECT_EQ(run("gv_RegNamePw first"),
              (Lines{"gv_RegNamePw = ********", "Added Registered Name Record: Alice",
                     "Added Registered Name Record: Bob", written(2)}));
    EXPECT_EQ(read(), regNameFile("first", kStored));
}

// --- a change of server with many names -----------------------------------------------------

// The change of server reloads the names. A keyed file of thousands of them
// is read and taken in across ca calls (each does a slice, more while its
// work budget lasts), prints the first few and one line for the rest, and
// leaves the same list whether it took one ca or dozens. A request for the
// list while the load goes on is answered from the whole file.
TEST_F(RegNameTest, AServerChangeLoadsManyNamesAcrossFramesWithOneLineForTheRest)
{
    const int kNames = 3000;
    const std::string key = "k3y";
    command("gv_RegNamePw " + key);
    std::vector<Rec> records;
    Lines expectedSlots;
    for (int i = 0; i < kNames; ++i) {
        records.push_back({"name" + std::to_string(i), "pw" + std::to_string(i), i % 3 ? "Full" : "Partial"});
        expectedSlots.push_back(records.back().match + "|" + records.back().password + "|" + (i % 3 ? "1" : "2"));
    }
    write("regname.dat", regNameFile(key, records));
    ASSERT_GT(read().size(), 64u * 1024) << "more than one chunk of the file";
    Lines expectedLines;
    for (int i = 0; i < REGNAME_SHOWN; ++i) expectedLines.push_back("Added Registered Name Record: " + records[i].match);
    expectedLines.push_back("GV: " + std::to_string(kNames - REGNAME_SHOWN) +
                            " more Registered Name Records added from " + shown("regname.dat"));

    const struct {
        const char* name;
        uint32_t clockStep;
        const char* server;
        bool request;   // the server asks for the list after the first ca
    } cases[] = {
        {"a slice a ca", 600, "10.0.0.1:27960", false},
        {"the rest of the load in one ca", 1, "10.0.0.2:27960", false},
        {"a request while it loads", 600, "10.0.0.3:27960", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        game().setServerAddress(c.server);
        host_setMicroClock(0, c.clockStep);
        const size_t m = mark();
        int calls = 0, mostInOneCa = 0;
        size_t p = 0;
        do {
            const int before = g_regNames.list.count;
            ca(gi(), 0);
            mostInOneCa = std::max(mostInOneCa, g_regNames.list.count - before);
            ++calls;
            if (c.request && calls == 1) {
                ASSERT_TRUE(g_regNames.load.active);
                p = packetMark();
                EXPECT_EQ(sendPlain(gvpeer::requestPayload('I')), 1);
            }
        } while (g_regNames.load.active && calls < 10000);
        host_useRealMicroClock();
        EXPECT_EQ(slots(), expectedSlots);
        Lines names;
        for (const std::string& line : printedSince(m))
            if (line.find("Registered Name") != std::string::npos) names.push_back(line);
        EXPECT_EQ(names, expectedLines);
        if (c.clockStep == 1) {
            // The change does the first slice, the next ca all the rest.
            EXPECT_EQ(calls, 2);
        } else if (!c.request) {
            EXPECT_GT(calls, 10);
            EXPECT_LE(mostInOneCa, 2 * 33) << "a slice (two batches of words) a ca";
        }
        if (c.request) {
            const std::vector<RegNameEntry> sent = listSince(p);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0].match, "name0");
            EXPECT_EQ(sent.back().match, records[sent.size() - 1].match);
        }
    }
}

} // namespace

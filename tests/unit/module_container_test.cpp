// module_container_test.cpp -- unpacking module containers: the format, every
// way a container can be damaged, reads cut at every place, and the checks
// against a master list's entry
//
// Containers are written by tests/support/container_text.h from the shared
// contract with real zlib and OpenSSL's MD5; the module file is compared
// with what zlib's own uncompress makes of the container's data.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/printer.h"
#include "base/shared.h"
#include "link/modules.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/container_text.h"
#include "support/test_bytes.h"
#include "support/fake_game.h"

using gvpeer::Bytes;

namespace {

// Bytes with some repetition in them, so they compress but not to nothing,
// and a byte out of place shows.
Bytes moduleBytes(size_t n, uint32_t seed = 7)
{
    return sequenceBytes(n, seed, 24);
}

Bytes bytesOfText(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

ModuleExpectation expectationOf(const Bytes& module)
{
    ModuleExpectation e;
    e.size = static_cast<uint32_t>(module.size());
    Bytes a = gvpeer::seededDigest(module.data(), module.size(), 0);
    Bytes b = gvpeer::seededDigest(module.data(), module.size(), gv_shared::kSeedModule);
    memcpy(e.digestA, a.data(), 16);
    memcpy(e.digestB, b.data(), 16);
    return e;
}

std::string lowerText(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

class ContainerTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
        module_ = moduleBytes(40000);
        parts_ = containerOf(module_);
        ASSERT_GE(parts_.paragraphs.size(), 3u) << "the module should fill several paragraphs";
    }
    void TearDown() override
    {
        host_failAllocation(0);
        FakeGameTest::TearDown();
    }

    // Paths as the update procedure names them: the module folder's text
    // and backslashes.
    std::string containerPath() const { return moduleFolderText() + "htm\\wc001017.htm"; }
    std::string modulePath() const { return moduleFolderText() + "dll\\wc001017.dll"; }
    std::string moduleHostFile() const { return moduleFile("dll/wc001017.dll"); }

    int unpack(const std::string& text, const ModuleExpectation* expected = nullptr)
    {
        mkdir(moduleFile("htm").c_str(), 0777);
        EXPECT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), text));
        return cl_unpackModule(containerPath().c_str(), modulePath().c_str(), expected);
    }
    Bytes written() const
    {
        std::string s;
        if (!readFile(moduleHostFile(), &s)) return {};
        return bytesOfText(s);
    }

    Bytes module_;
    ContainerParts parts_;
};

// --- the format ------------------------------------------------------------------------

TEST_F(ContainerTest, AContainerUnpacksToTheModuleThatZlibsUncompressGivesAndMakesTheFolder)
{
    ASSERT_FALSE(folderExists(moduleFile("dll")));
    ASSERT_EQ(unpack(parts_.text()), 1);
    EXPECT_EQ(written(), module_);

    // The same bytes through zlib's own uncompress of the data.
    const Bytes data = zlibCompressed(module_);
    Bytes plain(module_.size() + 16);
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &length, data.data(), data.size()), Z_OK);
    plain.resize(length);
    EXPECT_EQ(written(), plain);
    EXPECT_FALSE(fileExists(moduleFile("dll/wc001017.dll.tmp")));
}

TEST_F(ContainerTest, TextAroundParagraphsLowerCaseLettersAndLineBreaksInsideThemAreIgnored)
{
    ContainerParts p = parts_;
    p.prologue = "<!doctype html>\r\n<HTML><head><title>S1 2 x</title></head><body>\r\n";
    p.header = "\t" + parts_.header + " \r\n";
    p.paragraphClose = "</P>\r\n<br>\r\n";
    for (std::string& para : p.paragraphs) para = "\r\n  abcdef xyz " + para + " fedcba\r\n";
    p.epilogue = "<p>this tail is ignored</p></body></html>";
    // Upper-case "<P>" opens a paragraph as well.
    std::string text = p.text();
    const size_t second = text.find("<p>", text.find("<p>") + 1);
    text[second + 1] = 'P';
    ASSERT_EQ(unpack(text), 1);
    EXPECT_EQ(written(), module_);
}

TEST_F(ContainerTest, LowerCaseHexIsNotData)
{
    // One data paragraph written in lower case adds nothing: C bytes are
    // never reached.
    ContainerParts p = parts_;
    p.paragraphs[1] = lowerText(p.paragraphs[1]);
    EXPECT_EQ(unpack(p.text()), 0);
    EXPECT_FALSE(fileExists(moduleHostFile()));
}

// --- damaged containers ------------------------------------------------------------------

struct Damage {
    const char* name;
    std::function<std::string(const ContainerParts&, const Bytes& module)> make;
};

std::string withHeader(ContainerParts p, const std::string& header)
{
    p.header = header;
    return p.text();
}

std::string headerWith(const ContainerParts& p, int field, const std::string& value)
{
    std::vector<std::string> f;
    size_t at = 0;
    while (at < p.header.size()) {
        size_t blank = p.header.find(' ', at);
        if (blank == std::string::npos) blank = p.header.size();
        f.push_back(p.header.substr(at, blank - at));
        at = blank + 1;
    }
    f[static_cast<size_t>(field)] = value;
    std::string h;
    for (size_t i = 0; i < f.size(); ++i) h += (i ? " " : "") + f[i];
    return h;
}

std::string hexOf(size_t v)
{
    char t[20];
    snprintf(t, sizeof t, "%zX", v);
    return t;
}

const Damage kDamages[] = {
    {"empty file", [](const ContainerParts&, const Bytes&) { return std::string(); }},
    {"truncated to half", [](const ContainerParts& p, const Bytes&) { std::string t = p.text(); return t.substr(0, t.size() / 2); }},
    {"truncated in the header", [](const ContainerParts& p, const Bytes&) { return p.text().substr(0, p.prologue.size() + 20); }},
    {"last data paragraph without a closing '<'",
     [](const ContainerParts& p, const Bytes&) {
         std::string t = p.prologue + "<p>" + p.header + p.headerClose;
         for (const std::string& para : p.paragraphs) t += "<p>" + para + (&para == &p.paragraphs.back() ? "\r\n" : p.paragraphClose);
         return t;
     }},
    {"a data paragraph missing", [](ContainerParts p, const Bytes&) { p.paragraphs.erase(p.paragraphs.begin() + 1); return p.text(); }},
    {"header without S", [](const ContainerParts& p, const Bytes&) { return withHeader(p, p.header.substr(1)); }},
    {"header with s", [](const ContainerParts& p, const Bytes&) { return withHeader(p, "s" + p.header.substr(1)); }},
    {"header with a letter before S", [](const ContainerParts& p, const Bytes&) { return withHeader(p, "XS" + p.header.substr(1)); }},
    {"header without D2", [](const ContainerParts& p, const Bytes&) { return withHeader(p, p.header.substr(0, p.header.rfind(' '))); }},
    {"header with only C", [](const ContainerParts& p, const Bytes&) { return withHeader(p, p.header.substr(0, p.header.find(' '))); }},
    {"header with a fifth field", [](const ContainerParts& p, const Bytes&) { return withHeader(p, p.header + " 0"); }},
    {"no data paragraphs", [](ContainerParts p, const Bytes&) { p.paragraphs.clear(); return p.text(); }},
    {"no header at all", [](ContainerParts p, const Bytes&) { p.header = p.paragraphs[0]; p.paragraphs.erase(p.paragraphs.begin()); return p.text(); }},
    {"D1 of 31 characters", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 2, gvpeer::seededDigestHex("x", 0).substr(1))); }},
    {"D1 of 33 characters", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 2, gvpeer::seededDigestHex("x", 0) + "0")); }},
    {"D2 of 31 characters", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 3, gvpeer::seededDigestHex("x", 0).substr(1))); }},
    {"D2 of 33 characters", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 3, gvpeer::seededDigestHex("x", 0) + "0")); }},
    {"D1 not hexadecimal", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 2, std::string(32, 'G'))); }},
    {"D1 of other data",
     [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 2, gvpeer::seededDigestHex("other", 0))); }},
    {"D2 over the data with seed 0",
     [](const ContainerParts& p, const Bytes& m) {
         Bytes d = zlibCompressed(m);
         return withHeader(p, headerWith(p, 3, gvpeer::seededDigestHex(d.data(), d.size(), 0)));
     }},
    {"C one too large",
     [](const ContainerParts& p, const Bytes& m) { return withHeader(p, headerWith(p, 0, "S" + hexOf(zlibCompressed(m).size() + 1))); }},
    {"C one too small",
     [](const ContainerParts& p, const Bytes& m) { return withHeader(p, headerWith(p, 0, "S" + hexOf(zlibCompressed(m).size() - 1))); }},
    {"C not hexadecimal", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 0, "S12G4")); }},
    {"C zero", [](const ContainerParts& p, const Bytes&) { return withHeader(p, headerWith(p, 0, "S0")); }},
    {"U one too large", [](const ContainerParts& p, const Bytes& m) { return withHeader(p, headerWith(p, 1, hexOf(m.size() + 1))); }},
    {"U one too small", [](const ContainerParts& p, const Bytes& m) { return withHeader(p, headerWith(p, 1, hexOf(m.size() - 1))); }},
    {"U of nine digits", [](const ContainerParts& p, const Bytes& m) { return withHeader(p, headerWith(p, 1, "0" + hexOf(m.size()) + "0")); }},
    {"data beyond C", [](ContainerParts p, const Bytes&) { p.paragraphs.back() += "00"; return p.text(); }},
    {"a paragraph of data beyond C", [](ContainerParts p, const Bytes&) { p.paragraphs.push_back("0102"); return p.text(); }},
    {"an odd digit at a paragraph's end", [](ContainerParts p, const Bytes&) { p.paragraphs.back() += "0"; return p.text(); }},
    {"one data byte changed",
     [](ContainerParts p, const Bytes&) {
         char& c = p.paragraphs[1][10];
         c = c == '0' ? '1' : '0';
         return p.text();
     }},
};

TEST_F(ContainerTest, DamagedContainersFailAndLeaveTheOlderModuleFileAsItWas)
{
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        mkdir(moduleFile("dll").c_str(), 0777);
        ASSERT_TRUE(writeFile(moduleFile("dll/wc001017.dll"), "older module"));
        EXPECT_EQ(unpack(d.make(parts_, module_)), 0);
        EXPECT_EQ(written(), bytesOfText("older module"));
        EXPECT_FALSE(fileExists(moduleFile("dll/wc001017.dll.tmp")));
    }
}

TEST_F(ContainerTest, AMissingContainerFails)
{
    EXPECT_EQ(cl_unpackModule(containerPath().c_str(), modulePath().c_str(), nullptr), 0);
    EXPECT_FALSE(fileExists(moduleHostFile()));
}

// --- sizes from the header ------------------------------------------------------------------

TEST_F(ContainerTest, SizesAboveTheCapAreRefusedBeforeAnythingIsAllocated)
{
    const std::string d = gvpeer::seededDigestHex("x", 0);
    const std::string cap = hexOf(gv_shared::kModuleSizeCap);
    const std::string above = hexOf(gv_shared::kModuleSizeCap + 1);
    const struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"C above the cap", "S" + above + " 10 " + d + " " + d},
        {"U above the cap", "S10 " + above + " " + d + " " + d},
        {"C and U the largest eight digits", "SFFFFFFFF FFFFFFFF " + d + " " + d},
        {"U at the cap from 16 bytes", "S10 " + cap + " " + d + " " + d},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerParts p = parts_;
        p.header = c.header;
        p.paragraphs = {"000102030405060708090A0B0C0D0E0F"};
        mkdir(moduleFile("htm").c_str(), 0777);
        ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), p.text()));
        const long before = host_allocations();
        EXPECT_EQ(cl_unpackModule(containerPath().c_str(), modulePath().c_str(), nullptr), 0);
        EXPECT_EQ(host_allocations(), before) << "a refused header took memory";
    }
}

TEST_F(ContainerTest, SizesNoGenuineContainerHasAreRefusedBeforeItsDataAreRead)
{
    const ModuleExpectation right = expectationOf(module_);
    const uint32_t c = static_cast<uint32_t>(zlibCompressed(module_).size());
    // 100 bytes of module claimed from more data than compress makes of them.
    ContainerParts inflated = parts_;
    const Bytes tooMuch = sequenceBytes(compressBound(100) + 1, 3);
    inflated.header = containerHeader(tooMuch.size(), 100, gvpeer::seededDigestHex(tooMuch.data(), tooMuch.size(), 0),
                                      gvpeer::seededDigestHex(tooMuch.data(), tooMuch.size(), gv_shared::kSeedContainer));
    inflated.paragraphs = dataParagraphs(tooMuch, 900);
    ContainerParts cut = parts_;
    cut.paragraphs.resize(1);
    ContainerParts padded = parts_;
    padded.epilogue += std::string(static_cast<size_t>(c) * 16 + 4096, ' ');
    const struct {
        const char* name;
        std::string text;
        const ModuleExpectation* expected;
    } cases[] = {
        {"U not the size of the entry", withHeader(parts_, headerWith(parts_, 1, hexOf(module_.size() + 1))), &right},
        {"C more than compress makes of U", inflated.text(), nullptr},
        {"a file too short for C", cut.text(), nullptr},
        {"a file far longer than C bytes written out", padded.text(), nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const long before = host_allocations();
        EXPECT_EQ(unpack(k.text, k.expected), 0);
        EXPECT_EQ(host_allocations(), before) << "the data of a refused container were read";
        EXPECT_FALSE(fileExists(moduleHostFile()));
    }
}

TEST_F(ContainerTest, AContainerThatFailedIsNotReadAgainUntilItChanges)
{
    // A damaged container and the genuine one are of the same length; the
    // change stamp tells them apart.
    const std::string damaged = withHeader(parts_, headerWith(parts_, 2, gvpeer::seededDigestHex("x", 0)));
    ASSERT_EQ(damaged.size(), parts_.text().size());
    auto stamp = [&](time_t seconds) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, moduleFile("htm/wc001017.htm").c_str(), times, 0), 0);
    };
    auto opensOfAnUnpacking = [&](const ModuleExpectation* expected) {
        const int before = host_fileOpens();
        EXPECT_EQ(cl_unpackModule(containerPath().c_str(), modulePath().c_str(), expected), 0);
        return host_fileOpens() - before;
    };
    EXPECT_EQ(unpack(damaged), 0);
    stamp(100000);
    EXPECT_EQ(opensOfAnUnpacking(nullptr), 1) << "a touched file is read again";
    const long allocations = host_allocations();
    EXPECT_EQ(opensOfAnUnpacking(nullptr), 0);
    EXPECT_EQ(host_allocations(), allocations);
    // Against an entry it is a question not asked before; then one asked.
    const ModuleExpectation right = expectationOf(module_);
    EXPECT_EQ(opensOfAnUnpacking(&right), 1);
    EXPECT_EQ(opensOfAnUnpacking(&right), 0);
    // A new container written there is read.
    cl_forgetContainerFailure(containerPath().c_str());
    EXPECT_EQ(opensOfAnUnpacking(nullptr), 1);

    ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), parts_.text()));
    stamp(100001);
    EXPECT_EQ(cl_unpackModule(containerPath().c_str(), modulePath().c_str(), nullptr), 1);
    EXPECT_EQ(written(), module_);
}

TEST_F(ContainerTest, AZlibBombFailsCleanly)
{
    // 16 MiB of zeros compress to some 16 KB. Told as one byte less than it
    // gives, the stream overflows U; told as the cap, it fits the cap and
    // unpacks, which shows the refusal is about the stream, not the ratio.
    const Bytes zeros(gv_shared::kModuleSizeCap, 0);
    ContainerParts bomb = containerOf(zeros);
    ContainerParts p = bomb;
    p.header = headerWith(bomb, 1, hexOf(zeros.size() - 1));
    EXPECT_EQ(unpack(p.text()), 0);
    EXPECT_FALSE(fileExists(moduleHostFile()));
    ASSERT_EQ(unpack(bomb.text()), 1);
    EXPECT_EQ(written().size(), zeros.size());
}

// --- paragraphs and reads ----------------------------------------------------------------------

TEST_F(ContainerTest, AParagraphMayHave2048CharactersButNot2049)
{
    // The first data paragraph padded with blanks to an exact length,
    // counted from its '<' up to the next '<'.
    for (size_t length : {size_t(2047), size_t(2048), size_t(2049), size_t(5000)}) {
        SCOPED_TRACE(length);
        ContainerParts p = parts_;
        const size_t now = 3 + p.paragraphs[0].size();
        ASSERT_LT(now, length);
        p.paragraphs[0] += std::string(length - now, ' ');
        const std::string text = p.text();
        const size_t start = text.find("<p>", text.find("<p>") + 1);
        ASSERT_EQ(text.find('<', start + 1) - start, length);
        remove(moduleHostFile().c_str());
        EXPECT_EQ(unpack(text), length <= 2048 ? 1 : 0);
        EXPECT_EQ(fileExists(moduleHostFile()), length <= 2048);
    }
}

TEST_F(ContainerTest, TheHeaderMayNotRunPast2048CharactersEither)
{
    ContainerParts p = parts_;
    p.header += std::string(2049, ' ');
    EXPECT_EQ(unpack(p.text()), 0);
}

TEST_F(ContainerTest, ReadsCutTheContainerAtEveryPlace)
{
    // A prologue of every length from 0 to a whole read moves each '<',
    // "<p>", digit pair and paragraph end of the container across the
    // boundary between two reads of 2048 characters.
    const Bytes small = moduleBytes(6000, 3);
    ContainerParts p = containerOf(small, 700);
    ASSERT_GE(p.paragraphs.size(), 2u);
    p.prologue = "";
    p.headerClose = "<";
    p.paragraphClose = "<";
    p.epilogue = "";
    const std::string body = p.text();
    int failures = 0;
    for (size_t shift = 0; shift <= 2049 && failures < 5; ++shift) {
        std::string text = std::string(shift, shift % 7 == 0 ? '<' : 'x') + body;
        if (shift % 7 == 0 && shift) text[shift - 1] = '>'; // "<<<..>" opens no paragraph
        remove(moduleHostFile().c_str());
        if (unpack(text) != 1 || written() != small) {
            ADD_FAILURE() << "a prologue of " << shift << " characters broke the unpacking";
            ++failures;
        }
    }
}

// --- expectations of a master list entry ---------------------------------------------------------

TEST_F(ContainerTest, TheUnpackedModuleMustMatchTheEntryThatVouchesForIt)
{
    const ModuleExpectation right = expectationOf(module_);
    ModuleExpectation noSize = right;
    noSize.size = 0;
    ModuleExpectation otherSize = right;
    otherSize.size += 1;
    ModuleExpectation otherA = right;
    otherA.digestA[3] ^= 1;
    ModuleExpectation otherB = right;
    otherB.digestB[15] ^= 0x80;
    // Digest B is the module seed's, not the container's.
    ModuleExpectation containerSeed = right;
    Bytes wrongSeed = gvpeer::seededDigest(module_.data(), module_.size(), gv_shared::kSeedContainer);
    memcpy(containerSeed.digestB, wrongSeed.data(), 16);
    const struct {
        const char* name;
        const ModuleExpectation* expected;
        int result;
    } cases[] = {
        {"no entry", nullptr, 1},     {"the right entry", &right, 1},   {"size 0 is not checked", &noSize, 1},
        {"another size", &otherSize, 0}, {"another digest A", &otherA, 0}, {"another digest B", &otherB, 0},
        {"digest B with the container seed", &containerSeed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(moduleHostFile().c_str());
        EXPECT_EQ(unpack(parts_.text(), c.expected), c.result);
        EXPECT_EQ(fileExists(moduleHostFile()), c.result == 1);
        EXPECT_EQ(cl_moduleMatches(module_.data(), static_cast<uint32_t>(module_.size()), c.expected), c.result);
    }
}

TEST_F(ContainerTest, AModuleFileIsCheckedAgainstTheEntryAsWell)
{
    const ModuleExpectation right = expectationOf(module_);
    ModuleExpectation otherA = right;
    otherA.digestA[0] ^= 1;
    mkdir(moduleFile("dll").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleHostFile(), std::string(module_.begin(), module_.end())));
    EXPECT_EQ(cl_moduleFileMatches(modulePath().c_str(), &right), 1);
    EXPECT_EQ(cl_moduleFileMatches(modulePath().c_str(), &otherA), 0);
    ASSERT_TRUE(writeFile(moduleHostFile(), std::string(module_.begin(), module_.end()) + "x"));
    EXPECT_EQ(cl_moduleFileMatches(modulePath().c_str(), &right), 0);
    remove(moduleHostFile().c_str());
    EXPECT_EQ(cl_moduleFileMatches(modulePath().c_str(), &right), 0);
}

// --- failures on the way out -----------------------------------------------------------------------

TEST_F(ContainerTest, AWriteThatFailsKeepsTheOlderModuleFile)
{
    mkdir(moduleFile("dll").c_str(), 0777);
    ASSERT_TRUE(writeFile(moduleHostFile(), "older module"));
    // The temporary file cannot be made where a folder of its name stands.
    ASSERT_EQ(mkdir(moduleFile("dll/wc001017.dll.tmp").c_str(), 0777), 0);
    EXPECT_EQ(unpack(parts_.text()), 0);
    EXPECT_EQ(written(), bytesOfText("older module"));
    rmdir(moduleFile("dll/wc001017.dll.tmp").c_str());
    EXPECT_EQ(unpack(parts_.text()), 1);
    EXPECT_EQ(written(), module_);
}

TEST_F(ContainerTest, EveryAllocationThatFailsFailsTheUnpackingAndNothingLeaks)
{
    // Fail the first, second, ... allocation until one unpacking gets every
    // allocation it asks for; each that did not must have failed whole.
    int result = 0;
    long countdown = 1;
    for (; countdown < 64 && result == 0; ++countdown) {
        SCOPED_TRACE(countdown);
        remove(moduleHostFile().c_str());
        mkdir(moduleFile("htm").c_str(), 0777);
        ASSERT_TRUE(writeFile(moduleFile("htm/wc001017.htm"), parts_.text()));
        host_failAllocation(countdown);
        result = cl_unpackModule(containerPath().c_str(), modulePath().c_str(), nullptr);
        host_failAllocation(0);
        if (result == 0) EXPECT_FALSE(fileExists(moduleHostFile()));
    }
    EXPECT_EQ(result, 1);
    EXPECT_GT(countdown, 3) << "the data, the module and zlib's state each take memory";
    EXPECT_EQ(written(), module_);
}

} // namespace

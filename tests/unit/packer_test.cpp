// packer_test.cpp -- gvpacker's containers and F lines, taken by the module
//
// What the packer writes is only right if a client takes it: each container
// is unpacked by the module's own reader, vouched for by the module's own
// parse of the packer's F line, and the module file it gives must be the
// packed file byte for byte.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "container_pack.h"
#include "link/masters.h"
#include "link/modules.h"
#include "support/fake_game.h"
#include "support/test_bytes.h"

using gvpacker::Bytes;

namespace {

// Bytes of a limited alphabet: they compress, but not to nothing.
Bytes varied(size_t n, uint32_t seed)
{
    return sequenceBytes(n, seed, 24);
}

// Bytes that deflate cannot shrink: the container grows past the module.
Bytes noisy(size_t n)
{
    Bytes b(n);
    uint32_t s = 99;
    for (size_t i = 0; i < n; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b[i] = static_cast<uint8_t>(s);
    }
    return b;
}

struct PackCase {
    const char* name;
    Bytes module;
    size_t pairs;
};

class PackerTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }

    // The master list as a master's text with the packer's line holds it.
    void vouchWith(const std::string& line)
    {
        const std::string text = "<p> S 2 127.0.0.1 24305 0\r\n<p> " + line + "\r\n";
        MasterList& list = g_masters.list;
        ASSERT_EQ(cl_parseMasterText(text.c_str(), static_cast<int>(text.size()) + 1, &list.count, list.records), nullptr);
    }

    // The container laid where the update procedure looks for it, unpacked
    // with what the master list says of version 1300.
    int unpackVouched(const std::string& container)
    {
        mkdir(moduleFile("htm").c_str(), 0777);
        EXPECT_TRUE(writeFile(moduleFile("htm/wa001300.htm"), container));
        ModuleExpectation expected;
        if (!cl_findModuleEntry('A', 1300, &expected)) return -1;
        return cl_unpackModule((moduleFolderText() + "htm\\wa001300.htm").c_str(),
                               (moduleFolderText() + "dll\\wa001300.dll").c_str(), &expected);
    }

    Bytes unpacked() const
    {
        std::string s;
        if (!readFile(moduleFile("dll/wa001300.dll"), &s)) return {};
        return Bytes(s.begin(), s.end());
    }
};

TEST_F(PackerTest, TheModuleUnpacksWhatThePackerWroteAsTheFileItsEntryVouchesFor)
{
    const PackCase cases[] = {
        {"one byte", Bytes(1, 0x4D), gvpacker::kDefaultParagraphPairs},
        {"a module over many paragraphs", varied(40000, 7), gvpacker::kDefaultParagraphPairs},
        {"widest paragraphs a reader takes", varied(30000, 8), gvpacker::kMaxParagraphPairs},
        {"one pair per paragraph", varied(3000, 9), 1},
        // The most text a packer writes for its data, and more data than module.
        {"one pair per paragraph of data larger than the module", noisy(5000), 1},
        {"data larger than the module", noisy(9000), gvpacker::kDefaultParagraphPairs},
        {"a module that shrinks to little", Bytes(300000, 0), gvpacker::kDefaultParagraphPairs},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.name);
        gvpacker::PackedModule packed;
        std::string line, why;
        ASSERT_TRUE(gvpacker::packModule(c.module, c.pairs, &packed, &why)) << why;
        ASSERT_TRUE(gvpacker::moduleEntryLine('A', 1300, c.module, &line, &why)) << why;
        EXPECT_EQ(packed.moduleSize, c.module.size());
        vouchWith(line);
        EXPECT_EQ(unpackVouched(packed.container), 1);
        EXPECT_EQ(unpacked(), c.module);
        remove(moduleFile("dll/wa001300.dll").c_str());
    }
}

TEST_F(PackerTest, AnEntryOfAnotherFileDoesNotVouchForTheContainer)
{
    const Bytes module = varied(20000, 3);
    Bytes other = module;
    other[12345] ^= 1;
    gvpacker::PackedModule packed;
    std::string line, why;
    ASSERT_TRUE(gvpacker::packModule(module, gvpacker::kDefaultParagraphPairs, &packed, &why)) << why;
    ASSERT_TRUE(gvpacker::moduleEntryLine('A', 1300, other, &line, &why)) << why;
    vouchWith(line);
    EXPECT_EQ(unpackVouched(packed.container), 0);
    EXPECT_FALSE(fileExists(moduleFile("dll/wa001300.dll")));
}

TEST(PackerInput, WhatNoClientWouldTakeIsRefusedWithItsReason)
{
    gvpacker::PackedModule packed;
    std::string line, why;
    const Bytes module(100, 1);
    EXPECT_FALSE(gvpacker::packModule(Bytes(), gvpacker::kDefaultParagraphPairs, &packed, &why));
    EXPECT_NE(why.find("empty"), std::string::npos) << why;
    EXPECT_FALSE(gvpacker::packModule(module, 0, &packed, &why));
    EXPECT_FALSE(gvpacker::packModule(module, gvpacker::kMaxParagraphPairs + 1, &packed, &why));
    EXPECT_NE(why.find("pairs"), std::string::npos) << why;
    EXPECT_FALSE(gvpacker::moduleEntryLine('S', 5, module, &line, &why));
    EXPECT_FALSE(gvpacker::moduleEntryLine('A', 0, module, &line, &why));
    EXPECT_FALSE(gvpacker::moduleEntryLine('C', 1017, Bytes(), &line, &why));
    EXPECT_TRUE(line.empty());
}

} // namespace

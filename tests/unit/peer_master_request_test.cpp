// peer_master_request_test.cpp -- how the reference peer reads a master request
//
// A master answers only what reads as a request, and scrambles its answers
// with the key it read: a key taken one character short or with its quote
// would make every answer unreadable to the client, so the edges of the key
// are what these cases hold.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "base/shared.h"
#include "peer_codec.h"

using gvpeer::Bytes;

namespace {

// The request as a client fills the shared format, with its zero.
Bytes requestOf(const std::string& key, char role)
{
    char text[64];
    snprintf(text, sizeof text, gv_shared::masterRequestFormat().c_str(), key.c_str(), role);
    return gvpeer::bytesOf(text);
}

TEST(PeerMasterRequest, KeysAtTheEdgesOfLengthAndRangeAreRead)
{
    struct Case {
        const char* what;
        std::string key;
    };
    const Case cases[] = {
        {"8 characters", "abcdefgh"},
        {"15 characters", "abcdefghijklmno"},
        {"the lowest character", std::string(8, '!')},
        {"the highest character", std::string(8, static_cast<char>(132))},
        {"punctuation, and the X a client puts for a quote", "!#$%&'XX"},
    };
    for (const Case& c : cases) {
        gvpeer::MasterRequest r;
        ASSERT_TRUE(gvpeer::readMasterRequest(requestOf(c.key, 'C'), &r)) << c.what;
        EXPECT_EQ(r.key, c.key) << c.what;
        EXPECT_EQ(r.role, 'C') << c.what;
    }
}

TEST(PeerMasterRequest, AnythingElseIsRefused)
{
    const Bytes good = requestOf("abcdefgh", 'C');
    Bytes noZero = good;
    noZero.pop_back();
    Bytes twoZeros = good;
    twoZeros.push_back(0);
    Bytes zeroInside = good;
    zeroInside[zeroInside.size() - 3] = 0;
    std::string noRole = gvpeer::textOf(good);
    noRole.pop_back();
    struct Case {
        const char* what;
        Bytes datagram;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"no terminating zero", noZero},
        {"a second zero", twoZeros},
        {"a zero inside", zeroInside},
        {"a key of 7 characters", requestOf("abcdefg", 'C')},
        {"a key of 16 characters", requestOf("abcdefghijklmnop", 'C')},
        {"an empty key", requestOf("", 'C')},
        {"a blank in the key", requestOf("abcd efgh", 'C')},
        {"a character above 132", requestOf("abcdefg" + std::string(1, static_cast<char>(133)), 'C')},
        {"a control character", requestOf("abcdefg\t", 'C')},
        {"a quote in the key", requestOf("abcd\"efgh", 'C')},
        {"no role letter", gvpeer::bytesOf(noRole)},
        {"more after the role letter", gvpeer::bytesOf(gvpeer::textOf(good) + "C")},
        {"another text", gvpeer::bytesOf("GV_PKT abcdefgh C")},
    };
    for (const Case& c : cases) {
        gvpeer::MasterRequest r;
        EXPECT_FALSE(gvpeer::readMasterRequest(c.datagram, &r)) << c.what;
    }
}

} // namespace

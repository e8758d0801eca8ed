// link_fixture.h -- a started module, the fake game and the server's side of
// the packet channel, for the tests of the server link
//
// The test plays the server: it builds payloads and frames with the reference
// peer's codec, hands them to the module as the game would (in a buffer of
// exactly the packet's length, so reading past it is caught), and reads what
// the module sent with the codec again.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/main_state.h"
#include "link/link.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"
#include "support/fake_game.h"

// Memory queries have a budget per window of ticks, and it is the process's,
// not one module's: a test that counts on the whole budget moves the tick
// far from every tick an earlier test used.
inline void startFreshMemoryWindow()
{
    static uint32_t tests = 0;
    host_setTick(FakeGameTest::kStartTick + ++tests * 3600000u);
}

class LinkTest : public FakeGameTest {
protected:
    void SetUp() override
    {
        FakeGameTest::SetUp();
        startModule();
    }

    uint32_t tag() const { return g_link.clientTag; }

    // One packet event's data, exactly as long as the packet.
    int deliver(const gvpeer::Bytes& frame)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        if (!frame.empty()) memcpy(exact.get(), frame.data(), frame.size());
        return cl_receivePacket(gi(), static_cast<int>(frame.size()), exact.get());
    }
    int sendPlain(const gvpeer::Bytes& payload) { return deliver(gvpeer::plainFrame(tag(), payload)); }
    int sendScrambled(const gvpeer::Bytes& payload) { return deliver(gvpeer::scrambledFrame(peerKey_, payload)); }

    // A hello the module accepts: it derives the key and acknowledges.
    void handshake(int32_t k1 = 11, int32_t k2 = 22, int32_t k3 = 33, int32_t k4 = 44)
    {
        gvpeer::Hello h;
        h.requiredAgent = g_link.agentVersion;
        h.keys[0] = k1;
        h.keys[1] = k2;
        h.keys[2] = k3;
        h.keys[3] = k4;
        h.guid = "0123456789abcdef0123456789abcdef";
        ASSERT_EQ(sendPlain(gvpeer::helloPayload(h)), 1);
        peerKey_ = gvpeer::deriveKey(k1, k2, k3, k4);
    }

    size_t packetMark() const { return game_->packets.size(); }
    // Every frame the module sent from index `from` on, read with the key the
    // server holds.
    std::vector<gvpeer::Frame> framesSince(size_t from) const
    {
        std::vector<gvpeer::Frame> frames;
        for (size_t i = from; i < game_->packets.size(); ++i) frames.push_back(gvpeer::readFrame(game_->packets[i], peerKey_));
        return frames;
    }
    // The one payload the module sent since `from`; empty when it sent none,
    // a test failure when it sent more or a frame that does not read.
    gvpeer::Bytes onePayloadSince(size_t from) const
    {
        std::vector<gvpeer::Frame> frames = framesSince(from);
        if (frames.empty()) return {};
        EXPECT_EQ(frames.size(), 1u) << "the module sent more than one frame";
        EXPECT_TRUE(frames[0].valid) << frames[0].error;
        return frames[0].payload;
    }

    std::string peerKey_; // empty until a handshake
};

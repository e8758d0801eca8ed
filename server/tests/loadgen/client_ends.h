// client_ends.h -- the two clients the differential tests hold against each
// other: the real module (gvcl_core in the fake game of tests/support) and
// the load generator's simulated client, behind one face
//
// Both take a server frame as the game delivers it, run one game frame of
// a given length, and hand back what they sent since they were last asked.
// The module's frames go in through cl_receivePacket in a buffer of exactly
// the frame's length, as the session tests deliver them; its time is the
// host tick, moved together with the simulated client's.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "gvcl/game_interface.h"
#include "link/link.h"
#include "platform/host/host_seams.h"
#include "sim_client.h"
#include "support/fake_game.h"

namespace gvload::testing {

using Bytes = gvproto::Bytes;

class ClientEnd {
public:
    virtual ~ClientEnd() = default;
    virtual void deliver(const Bytes& frame) = 0;
    virtual void frame(std::chrono::milliseconds step) = 0;
    virtual std::vector<Bytes> take() = 0;
    virtual void setCvar(const std::string& name, const std::string& value) = 0;
};

class ModuleEnd : public ClientEnd {
public:
    ModuleEnd(FakeGame& game, GameInterface* gi) : game_(game), gi_(gi), seen_(game.packets.size()) {}
    void deliver(const Bytes& frame) override
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        memcpy(exact.get(), frame.data(), frame.size());
        cl_receivePacket(gi_, static_cast<int>(frame.size()), exact.get());
    }
    void frame(std::chrono::milliseconds step) override
    {
        host_advanceTick(static_cast<uint32_t>(step.count()));
        ca(gi_, 40);
    }
    std::vector<Bytes> take() override
    {
        std::vector<Bytes> out(game_.packets.begin() + static_cast<std::ptrdiff_t>(seen_), game_.packets.end());
        seen_ = game_.packets.size();
        return out;
    }
    void setCvar(const std::string& name, const std::string& value) override { game_.setCvar(name, value); }

private:
    FakeGame& game_;
    GameInterface* gi_;
    size_t seen_;
};

class SimEnd : public ClientEnd, private FrameSink {
public:
    SimEnd(const SimWorld& world, uint32_t tag, const std::string& identity) : client(world, tag, identity, 7) {}
    void deliver(const Bytes& frame) override { client.receive(frame, now_, *this); }
    void frame(std::chrono::milliseconds step) override
    {
        now_ += step.count();
        client.tick(now_, *this);
    }
    std::vector<Bytes> take() override
    {
        std::vector<Bytes> out;
        out.swap(sent_);
        return out;
    }
    void setCvar(const std::string& name, const std::string& value) override { client.setCvar(name, value); }

    SimClient client;

private:
    void toServer(const Bytes& frame) override { sent_.push_back(frame); }
    Ms now_ = 1000000;
    std::vector<Bytes> sent_;
};

} // namespace gvload::testing

// codec_client.h -- a client made of the protocol codec alone
//
// It plays the module's side of the road as the codec reads it, without a
// module: a join for the session's tag-0 packet, the acknowledgement of the
// hello with the key its numbers make, and then whatever frames a test (or
// the fuzzer) wants a client to send, well formed or not. It is the hostile
// client of the tests; the real module is in session_module_test.cpp.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/shared.h"
#include "peer_codec.h"
#include "session.h"

namespace gvserver::testing {

class CodecClient {
public:
    explicit CodecClient(uint32_t tag = 0x1234ABCD, std::string identity = "CODECCLIENT") :
        tag_(tag), identity_(std::move(identity))
    {
    }

    // The hello's numbers, read from its text: "x <server> <client> <agent> <k1..k4> <guid>".
    struct HelloSeen {
        bool seen = false;
        int32_t requiredClient = 0, requiredAgent = 0;
        int32_t keys[4] = {0, 0, 0, 0};
        std::string guid;
    };

    // Reads one frame from the session; the hello sets the key.
    gvpeer::Frame read(const Bytes& frame)
    {
        gvpeer::Frame f = gvpeer::readFrame(frame, key_);
        if (f.valid && !f.scrambled && !f.payload.empty() && f.payload[0] == 'C') {
            std::istringstream in(gvpeer::textOf(f.payload, 1));
            std::string first;
            int32_t server = 0;
            in >> first >> server >> hello.requiredClient >> hello.requiredAgent >> hello.keys[0] >> hello.keys[1] >>
                hello.keys[2] >> hello.keys[3] >> hello.guid;
            hello.seen = !in.fail();
            key_ = gvpeer::deriveKey(hello.keys[0], hello.keys[1], hello.keys[2], hello.keys[3]);
        }
        return f;
    }

    Bytes join() const
    {
        Bytes p = {'J', static_cast<uint8_t>(tag_), static_cast<uint8_t>(tag_ >> 8), static_cast<uint8_t>(tag_ >> 16),
                   static_cast<uint8_t>(tag_ >> 24)};
        Bytes id = gvpeer::bytesOf(identity_);
        p.insert(p.end(), id.begin(), id.end());
        return gvpeer::plainFrame(tag_, p);
    }
    Bytes scrambled(const Bytes& payload) const { return gvpeer::scrambledFrame(key_, payload); }
    Bytes scrambled(const std::string& text) const { return scrambled(gvpeer::bytesOf(text)); }
    Bytes plain(const Bytes& payload) const { return gvpeer::plainFrame(tag_, payload); }
    // The acknowledgement as the module builds it.
    Bytes ack() const
    {
        char text[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(text, sizeof text, gv_shared::helloAckFormat().c_str(), 'D', 'w');
#pragma GCC diagnostic pop
        return scrambled(std::string(text));
    }

    const std::string& key() const { return key_; }
    uint32_t tag() const { return tag_; }
    const std::string& identity() const { return identity_; }

    HelloSeen hello;

private:
    uint32_t tag_;
    std::string identity_;
    std::string key_;
};

// Walks a session with a codec client to scrambled frames: the nudge, the
// join, the hello and its acknowledgement. Frames the session sends are
// read from host.sent from `from` on.
template <class Host>
void handshake(Session& session, Host& host, CodecClient& client, Clock::time_point now)
{
    session.start(now);
    session.moduleData(client.join(), now);
    for (const Bytes& f : host.sent) client.read(f);
    session.moduleData(client.ack(), now);
}

} // namespace gvserver::testing

// fake_gvserver.h -- gvserver's side of the game-server link, small enough
// to read, for the tests of the C library and the stand-in game server.
//
// It listens on 127.0.0.1 (a port of its own), sends CHALLENGE, checks AUTH
// with OpenSSL's HMAC directly (not through the library's code), answers
// AUTH_OK, records what the game server sends and sends orders. Plain
// non-blocking sockets, optionally TLS; step() does a little work and
// returns, so a test runs it on one thread beside gvl_poll.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link_codec.hpp"

namespace gvtest {

class FakeGvserver {
public:
    struct Options {
        std::string server_id = "ts1";
        std::string secret = "sesame";
        uint64_t last_seq = 0;     // sent in AUTH_OK
        bool bad_proof = false;    // AUTH_OK with a wrong MAC
        bool auto_ack = true;      // ACK every message as it comes
        SSL_CTX* tls = nullptr;    // set: TLS on every connection (not owned)
    };

    explicit FakeGvserver(Options options);
    ~FakeGvserver();
    FakeGvserver(const FakeGvserver&) = delete;
    FakeGvserver& operator=(const FakeGvserver&) = delete;

    uint16_t port() const { return port_; }
    Options& options() { return options_; }

    // Accepts, reads and writes what it can without waiting.
    void step();
    // Ends the present connection as a crash of gvserver would.
    void drop();
    void send(const gvlink::Message& m);
    void sendRaw(const std::vector<uint8_t>& bytes);

    bool authenticated() const { return authenticated_; }
    // Connections accepted, and when (ms of a steady clock).
    const std::vector<int64_t>& accepts() const { return accepts_; }
    // AUTH frames refused for a wrong MAC or id.
    int refused() const { return refused_; }
    // What came after AUTH, on every connection, in order; and where each
    // connection's share begins.
    std::vector<gvlink::Message> received;
    std::vector<size_t> connection_starts;
    uint64_t instance = 0; // of the last AUTH

private:
    void onMessage(const gvlink::Message& m);
    void closeConnection();
    bool writeOut();

    Options options_;
    int listener_ = -1;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool tls_done_ = false;
    uint16_t port_ = 0;
    bool authenticated_ = false;
    int refused_ = 0;
    std::vector<int64_t> accepts_;
    gvlink::Nonce nonce_{};
    std::unique_ptr<gvlink::FrameReader> reader_;
    std::vector<uint8_t> out_;
};

int64_t steadyMs();

// HMAC-SHA256 with OpenSSL's one-shot call over the pieces, joined.
std::vector<uint8_t> hmac(const std::string& key, const std::vector<uint8_t>& message);

// A key and a self-signed certificate for one IP address (subjectAltName),
// made with OpenSSL; written as PEM files under dir.
struct TestCertificate {
    std::string cert_file;
    std::string key_file;
};
TestCertificate makeCertificate(const std::string& dir, const std::string& name, const std::string& ip);

} // namespace gvtest

// fake_gvserver.cpp -- see fake_gvserver.h
#include "fake_gvserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gvtest {

// Milliseconds on a clock that never goes back, so differences stay right when the system time is
// set. The value is not a time of day.
int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// HMAC-SHA256 of message. The buffer starts at the largest digest size and is cut to the length
// actually written, 32 bytes.
std::vector<uint8_t> hmac(const std::string& key, const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &length);
    mac.resize(length);
    return mac;
}

namespace {

void add(std::vector<uint8_t>& v, const void* p, size_t n)
{
    auto b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
}

// Appends the characters alone, with no count and no terminator, unlike a text in a frame.
void addText(std::vector<uint8_t>& v, const std::string& s) { add(v, s.data(), s.size()); }

} // namespace

// Listens on loopback with port 0, so the kernel picks a free port and getsockname reads it back
// into port_. The listener is non-blocking, which lets step() return when nobody is connecting.
FakeGvserver::FakeGvserver(Options options) : options_(std::move(options))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        throw std::runtime_error("fake gvserver: cannot listen on 127.0.0.1");
    port_ = ntohs(sa.sin_port);
}

FakeGvserver::~FakeGvserver()
{
    closeConnection();
    if (listener_ >= 0) close(listener_);
}

// Ends the current connection and resets its state; the listener stays open, so a later step() can
// accept again. Calling it twice is harmless because each handle is checked first. SSL_set_fd
// leaves the descriptor to its owner, hence the separate close().
void FakeGvserver::closeConnection()
{
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    authenticated_ = false;
    tls_done_ = false;
    out_.clear();
    reader_.reset();
}

void FakeGvserver::drop() { closeConnection(); }

void FakeGvserver::send(const gvlink::Message& m) { sendRaw(gvlink::encode(m)); }

// Queues bytes without encoding or checking them, so a test can send malformed frames too.
// Whatever is queued while nobody is connected is replaced by the challenge at the next accept.
void FakeGvserver::sendRaw(const std::vector<uint8_t>& bytes)
{
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    writeOut();
}

// Returns false only when the connection was closed here. True can still leave bytes in out_,
// either because the socket is full or because the TLS handshake is not finished; a later call
// carries on.
bool FakeGvserver::writeOut()
{
    while (fd_ >= 0 && !out_.empty() && (!ssl_ || tls_done_)) {
        long n = ssl_ ? SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()))
                      : ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (!ssl_ && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE) return true;
            closeConnection();
            return false;
        }
        // A write may take only part: of 100 queued bytes, 60 sent leaves 40 at the front.
        out_.erase(out_.begin(), out_.begin() + n);
    }
    return true;
}

// One round of work without waiting, to be called repeatedly: accept, handshake, write, read, then
// write the replies. It serves one connection at a time; others wait in the listen queue.
void FakeGvserver::step()
{
    if (fd_ < 0) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        fd_ = fd;
        accepts_.push_back(steadyMs());
        // A new reader per connection keeps half a frame from the last one out of this stream. The
        // nonce is new as well, so an old proof does not fit.
        reader_ = std::make_unique<gvlink::FrameReader>(GVL_FROM_GAME_SERVER);
        RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size()));
        if (options_.tls) {
            ssl_ = SSL_new(options_.tls);
            SSL_set_fd(ssl_, fd_);
        }
        gvlink::Challenge challenge;
        challenge.server_nonce = nonce_;
        auto frame = gvlink::encode(challenge);
        out_.assign(frame.begin(), frame.end());
    }
    // The handshake usually takes several steps. WANT_READ and WANT_WRITE mean try again later;
    // other errors end the connection.
    if (ssl_ && !tls_done_) {
        int r = SSL_accept(ssl_);
        if (r != 1) {
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closeConnection();
            return;
        }
        tls_done_ = true;
    }
    if (!writeOut()) return;
    uint8_t buffer[16384];
    // Reads until the socket has nothing more. End of stream and real errors fall through to
    // closeConnection().
    for (;;) {
        long n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            try {
                reader_->feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)),
                              [this](const gvlink::Message& m) { onMessage(m); });
            } catch (const gvlink::CodecError&) {
                closeConnection();
                return;
            }
            // onMessage() may have closed the connection, for instance over a wrong proof.
            if (fd_ < 0) return;
            continue;
        }
        if (n < 0 && !ssl_ && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) break;
        closeConnection();
        return;
    }
    writeOut();
}

// The first message must be an Auth with a valid proof; after that, messages are recorded. Replies
// are only queued here, and step() writes them once reading is done.
void FakeGvserver::onMessage(const gvlink::Message& m)
{
    if (!authenticated_) {
        const auto* auth = std::get_if<gvlink::Auth>(&m);
        if (!auth) {
            closeConnection();
            return;
        }
        std::vector<uint8_t> proof;
        addText(proof, GVL_AUTH_LABEL);
        add(proof, nonce_.data(), nonce_.size());
        add(proof, auth->client_nonce.data(), auth->client_nonce.size());
        // The instance goes in as eight big-endian bytes: 0x0102 becomes six zeros, 1, 2. Both
        // sides must build the same bytes or the MACs differ.
        for (int i = 7; i >= 0; --i) proof.push_back(static_cast<uint8_t>(auth->instance >> (8 * i)));
        addText(proof, auth->server_id);
        auto expected = hmac(options_.secret, proof);
        if (auth->server_id != options_.server_id ||
            std::memcmp(expected.data(), auth->mac.data(), auth->mac.size()) != 0) {
            ++refused_;
            closeConnection();
            return;
        }
        instance = auth->instance;
        // The answering proof has its own label, puts the client's nonce first and omits the
        // instance, so it is not the client's proof repeated.
        std::vector<uint8_t> ok;
        addText(ok, GVL_OK_LABEL);
        add(ok, auth->client_nonce.data(), auth->client_nonce.size());
        add(ok, nonce_.data(), nonce_.size());
        addText(ok, auth->server_id);
        // With bad_proof the MAC is made with a different key, so a client that checks it must
        // reject this server.
        auto okMac = hmac(options_.bad_proof ? options_.secret + "x" : options_.secret, ok);
        gvlink::AuthOk answer;
        std::memcpy(answer.mac.data(), okMac.data(), answer.mac.size());
        answer.last_seq = options_.last_seq;
        auto frame = gvlink::encode(answer);
        out_.insert(out_.end(), frame.begin(), frame.end());
        authenticated_ = true;
        // Index in received of this connection's first message. received is kept across
        // connections: after five messages, the next one starts at 5.
        connection_starts.push_back(received.size());
        return;
    }
    received.push_back(m);
    if (options_.auto_ack) {
        // Picks seq at compile time for types that have it; the others are acknowledged with 0.
        uint64_t seq = std::visit([](const auto& x) -> uint64_t {
            if constexpr (requires { x.seq; }) return x.seq;
            else return 0;
        }, m);
        auto frame = gvlink::encode(gvlink::Ack{seq});
        out_.insert(out_.end(), frame.begin(), frame.end());
    }
}

// Writes a self-signed certificate and its unencrypted key as PEM files into dir, which must
// exist. It is valid from a minute ago to an hour ahead.
TestCertificate makeCertificate(const std::string& dir, const std::string& name, const std::string& ip)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied, so it has to be filled in
    // first.
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const std::string& text : {"subjectAltName=IP:" + ip, std::string("basicConstraints=critical,CA:TRUE")}) {
        // Splits at the first '=', giving "basicConstraints" and "critical,CA:TRUE" for the second
        // text.
        auto eq = text.find('=');
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
        X509_add_ext(cert, e, -1);
        X509_EXTENSION_free(e);
    }
    // The signature covers the fields and extensions set above, so it comes after them.
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    FILE* f = fopen(out.cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    f = fopen(out.key_file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace gvtest

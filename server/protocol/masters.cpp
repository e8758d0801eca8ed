// masters.cpp -- master lists, master requests, file transfers, test packets

#include "gvproto/masters.h"

#include <vector>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Builds master lists and file-transfer packets and reads the clients' master requests. A list
// frame keeps its four id bytes plain and combines the rest with the repeating master key by XOR,
// so applying the same key again restores the text; an empty key leaves it plain. Transfer blocks
// are first laid out as a body with big-endian numbers, then one helper puts the packet id in
// front and scrambles everything after the transfer id. Nothing is kept between calls.
Bytes masterListFrameOf(const std::string& masterKey, const Bytes& plain)
{
    Bytes f = {'G', 'V', '_', '1'};
    for (size_t i = 0; i < plain.size(); ++i) {
        uint8_t b = plain[i];
        if (!masterKey.empty()) b = static_cast<uint8_t>(b ^ static_cast<uint8_t>(masterKey[i % masterKey.size()]));
        f.push_back(b);
    }
    return f;
}

Bytes masterListFrame(const std::string& masterKey, const std::string& text)
{
    return masterListFrameOf(masterKey, bytesOf(text));
}

bool readMasterRequest(const Bytes& datagram, MasterRequest* out)
{
    std::string text;
    std::vector<std::string> f;
    if (!payloadText(datagram, &text) || !scan(gv_shared::masterRequestFormat(), text, &f)) return false;
    if (f.size() != 2 || f[1].size() != 1) return false;
    // A key the client could not have made: answers scrambled with it would
    // reach no client.
    const std::string& key = f[0];
    if (key.size() < 8 || key.size() > 15) return false;
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 132 || c == '"') return false;
    }
    // Written only after all the checks, so a refused datagram leaves the caller's struct
    // untouched.
    out->key = f[0];
    out->role = f[1][0];
    return true;
}

namespace {

void putBig32(Bytes* out, uint32_t value)
{
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// "GV_C", then the body with every byte after the id combined with key
// character (i + 8) mod key length.
Bytes transferPacket(const Bytes& body, const std::string& key)
{
    Bytes p = {'G', 'V', '_', 'C'};
    for (size_t i = 0; i < body.size(); ++i) {
        uint8_t c = body[i];
        // Body bytes 0 to 3, the transfer id, stay readable. The first scrambled byte, i = 4,
        // takes key character 12 mod key length: character 2 of a 10-character key.
        if (!key.empty() && i >= 4) c ^= static_cast<uint8_t>(key[(i + 8) % key.size()]);
        p.push_back(c);
    }
    return p;
}

} // namespace

Bytes transferHeaderBlock(uint32_t id, uint32_t plainSize, uint32_t sentSize, const Bytes& digest,
                          const std::string& name, const std::string& key)
{
    Bytes body;
    putBig32(&body, id);
    body.insert(body.end(), {'R', 'X', 'F', 'H'});
    putBig32(&body, plainSize);
    putBig32(&body, sentSize);
    // The digest field has 16 bytes whatever is passed: a short digest is filled up with zeros and
    // a long one cut, so the name starts at body offset 32.
    for (size_t i = 0; i < 16; ++i) body.push_back(i < digest.size() ? digest[i] : 0);
    Bytes n = bytesOf(name);
    body.insert(body.end(), n.begin(), n.end());
    return transferPacket(body, key);
}

Bytes transferDataBlock(uint32_t id, uint32_t block, const Bytes& data, const std::string& key)
{
    Bytes body;
    putBig32(&body, id);
    body.insert(body.end(), {'R', 'X', 'F', 'B'});
    putBig32(&body, block);
    body.insert(body.end(), data.begin(), data.end());
    return transferPacket(body, key);
}

Bytes masterTestPacket()
{
    Bytes p = {'G', 'V', '_', 'M'};
    const Bytes body = bytesOf("gvpeer master test");
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

} // namespace gvproto

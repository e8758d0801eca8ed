// uploads.cpp -- screenshot uploads and the signature datagram

#include "gvproto/uploads.h"

// OpenSSL 3 marks the one-call MD5 deprecated but keeps it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <stdlib.h>
#include <string.h>

#include "base/shared.h"
#include "payload_text.h"

namespace gvproto {

using namespace detail;

// Takes apart the screenshot payloads of a client and puts the files together again. take tries a
// payload as a header, then as a piece, and stores pieces with the upload of their letter;
// complete later joins them in number order and checks lengths and digest against the header.
// There is one upload per letter, so a new header discards the pieces gathered under it before.
// readSignature stands apart: it unscrambles a single datagram with the log password and checks
// the user name inside.
std::string md5Hex(const Bytes& data)
{
    uint8_t out[MD5_DIGEST_LENGTH];
    MD5(data.data(), data.size(), out);
    return hexUpper(out, sizeof out);
}

bool readUploadHeader(const Bytes& payload, UploadHeader* out)
{
    // "G<size> <32 hex> <letter><name>" and its zero.
    if (payload.size() < 2 || payload[0] != 'G' || payload.back() != 0) return false;
    const std::string text = textOf(payload, 1);
    // The kind letter and the final zero are the two bytes beside the text; any other difference
    // in length is refused.
    if (text.size() + 2 != payload.size()) return false;
    size_t p = 0;
    while (p < text.size() && isDigit(text[p])) ++p;
    // One to ten digits, then a blank that must really be there.
    if (p == 0 || p > 10 || p >= text.size() || text[p] != ' ') return false;
    const unsigned long size = strtoul(text.substr(0, p).c_str(), nullptr, 10);
    ++p;
    // From p on, 32 digest digits, a blank and the letter make 34 characters; this check lets the
    // lines below index them.
    if (p + 34 > text.size()) return false;
    for (size_t i = 0; i < 32; ++i)
        if (!isHex(text[p + i]) || (text[p + i] >= 'a' && text[p + i] <= 'f')) return false;
    if (text[p + 32] != ' ') return false;
    const char letter = text[p + 33];
    if (letter < 'A' || letter > 'Z') return false;
    out->size = size;
    out->digest = text.substr(p, 32);
    out->letter = letter;
    out->name = text.substr(p + 34);
    // An empty name fails only here, after the fields were filled, so they count only when the
    // result is true.
    return !out->name.empty();
}

bool readUploadPiece(const Bytes& payload, UploadPiece* out)
{
    const size_t head = gv_shared::kUploadPieceHeader;
    if (payload.size() < head || payload[0] != 'H') return false;
    // Only the upper limit is tested here. Whether a shorter piece is right depends on its place
    // in the file, which complete knows.
    if (payload.size() - head > static_cast<size_t>(gv_shared::kUploadPieceSize)) return false;
    if (payload[3] < 'A' || payload[3] > 'Z') return false;
    // High byte first: bytes 1 and 2 mean piece 258.
    out->number = payload[1] * 256 + payload[2];
    out->letter = static_cast<char>(payload[3]);
    out->data.assign(payload.begin() + static_cast<long>(head), payload.end());
    return true;
}

bool UploadAssembler::take(const Bytes& payload)
{
    UploadHeader h;
    if (readUploadHeader(payload, &h)) {
        for (Upload& u : uploads_) {
            if (u.header.letter != h.letter) continue;
            // The count of announcements is the one thing that survives the reset; pieces and
            // arrival order start afresh.
            const int headers = u.headers;
            u = Upload();
            u.header = h;
            u.headers = headers + 1;
            return true;
        }
        Upload u;
        u.header = h;
        u.headers = 1;
        uploads_.push_back(u);
        return true;
    }
    UploadPiece piece;
    if (!readUploadPiece(payload, &piece)) return false;
    for (Upload& u : uploads_) {
        if (u.header.letter != piece.letter) continue;
        const size_t n = static_cast<size_t>(piece.number);
        // Pieces may come in any order. If piece 5 is the first, room is made for 0 to 5 and
        // havePiece marks 0 to 4 as missing, which an empty Bytes alone could not tell from an
        // empty piece.
        if (u.pieces.size() <= n) {
            u.pieces.resize(n + 1);
            u.havePiece.resize(n + 1, false);
        }
        u.pieces[n] = piece.data;
        u.havePiece[n] = true;
        // A repeated piece is noted again, so this list can be longer than the number of pieces
        // held.
        u.pieceOrder.push_back(piece.number);
        return true;
    }
    return false;
}

// The pointer leads into uploads_. The next take may move or reset what it points to, so don't
// keep it across calls.
const UploadAssembler::Upload* UploadAssembler::find(char letter) const
{
    for (const Upload& u : uploads_)
        if (u.header.letter == letter) return &u;
    return nullptr;
}

bool UploadAssembler::complete(char letter, Bytes* file, std::string* error) const
{
    const Upload* u = find(letter);
    if (!u) {
        *error = "no announcement for this letter";
        return false;
    }
    const size_t size = u->header.size;
    const size_t piece = gv_shared::kUploadPieceSize;
    // Rounded up. With pieces of 1000 bytes, a size of 2500 needs 3 pieces, the last of exactly
    // 500; a size of 0 needs none.
    const size_t count = (size + piece - 1) / piece;
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        if (i >= u->havePiece.size() || !u->havePiece[i]) {
            *error = "piece " + std::to_string(i) + " missing";
            return false;
        }
        const size_t want = i + 1 < count ? piece : size - piece * i;
        if (u->pieces[i].size() != want) {
            *error = "piece " + std::to_string(i) + " has " + std::to_string(u->pieces[i].size()) +
                     " bytes, not " + std::to_string(want);
            return false;
        }
        out.insert(out.end(), u->pieces[i].begin(), u->pieces[i].end());
    }
    // A piece numbered past the end is an error even when all the needed ones are there.
    if (u->pieces.size() > count) {
        *error = "pieces beyond the announced size";
        return false;
    }
    if (md5Hex(out) != u->header.digest) {
        *error = "MD5 digest differs from the announcement";
        return false;
    }
    *file = out;
    return true;
}

bool readSignature(const Bytes& datagram, const std::string& password, Signature* out)
{
    if (password.empty()) return false;
    // u becomes the length of the user name in front, which is sent in the clear and ends with a
    // zero.
    size_t u = 0;
    while (u < datagram.size() && datagram[u]) ++u;
    const size_t tag = gv_shared::kSignatureTagLength;
    // Needs a name, its zero, the tag and at least one byte behind the tag.
    if (u == 0 || u + 1 + tag >= datagram.size()) return false;
    if (memcmp(datagram.data() + u + 1, gv_shared::kSignatureTag, tag) != 0) return false;

    const Bytes key = seededDigest(password.data(), password.size(), gv_shared::kSeedLogPassword);
    Bytes plain(datagram);
    const size_t p = password.size();
    // k counts from the first byte after the tag. The index wraps at the password length and then
    // at 16: with a 20-character password, k = 17 takes key[1] and k = 20 starts over at key[0].
    for (size_t k = 0; u + 1 + tag + k < plain.size(); ++k) plain[u + 1 + tag + k] ^= key[(k % p) % 16];

    // The second user name, its zero, then the rest of the line and a final zero.
    const size_t second = u + 1 + tag;
    if (plain.back() != 0 || second + u >= plain.size() - 1) return false;
    // The name inside must repeat the one in front; with a wrong password it normally comes out
    // different.
    if (memcmp(plain.data(), plain.data() + second, u) != 0 || plain[second + u] != 0) return false;
    plain[u] = ' ';
    plain[second + u] = ' ';
    // Besides the two zeros just turned into blanks, only the final one may exist, so the line is
    // one unbroken text.
    for (size_t i = 0; i + 1 < plain.size(); ++i)
        if (plain[i] == 0) return false;
    out->user.assign(reinterpret_cast<const char*>(datagram.data()), u);
    out->line.assign(reinterpret_cast<const char*>(plain.data()), plain.size() - 1);
    return true;
}

} // namespace gvproto

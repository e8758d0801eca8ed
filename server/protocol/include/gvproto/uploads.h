// uploads.h -- screenshot uploads as the server receives them
//
// A client sends each screenshot as an announcement ('G') and pieces ('H')
// under one letter; the assembler puts them together as the server does and
// checks the result against the announced size and MD5 digest. The
// signature datagram for the remote screenshot log is read here too.
#pragma once

#include <string>
#include <vector>

#include "gvproto/frames.h"

namespace gvproto {

// 'G': the announcement of one upload.
struct UploadHeader {
    unsigned long size = 0;
    std::string digest;         // 32 upper-case hex digits: MD5 of the file
    char letter = 0;            // 'A'..'Z'
    std::string name;           // "gv%06d.png"
};
bool readUploadHeader(const Bytes& payload, UploadHeader* out);

// 'H': one piece of an upload.
struct UploadPiece {
    int number = -1;
    char letter = 0;
    Bytes data;
};
bool readUploadPiece(const Bytes& payload, UploadPiece* out);

// Upper-case hex of the plain MD5 digest of data.
std::string md5Hex(const Bytes& data);

// Puts uploads together by letter as the server does: a header opens (or
// reopens, after a restart from the start) the upload of its letter, pieces
// fill it. A piece that arrives again replaces the earlier one.
class UploadAssembler {
public:
    struct Upload {
        UploadHeader header;
        int headers = 0;                    // announcements seen
        std::vector<int> pieceOrder;        // piece numbers in arrival order
        std::vector<Bytes> pieces;          // by number; empty where none came
        std::vector<bool> havePiece;
    };
    // One client payload: true when it was a well-formed 'G', or an 'H' of
    // an announced letter.
    bool take(const Bytes& payload);
    const Upload* find(char letter) const;
    // The file when every piece is there, the sizes add up and the MD5
    // digest matches the announcement; else false with the reason.
    bool complete(char letter, Bytes* file, std::string* error) const;
    // Every upload announced so far, first announced first.
    const std::vector<Upload>& uploads() const { return uploads_; }

private:
    std::vector<Upload> uploads_;
};

// The signature datagram for the remote screenshot log, read with the log
// password: the user name in front, then the unscrambled line.
struct Signature {
    std::string user;
    std::string line;           // the signature line as the client built it
};
// False when the datagram does not have the layout, the tag is missing, or
// the password does not unscramble it to a line with the user's name twice.
bool readSignature(const Bytes& datagram, const std::string& password, Signature* out);

} // namespace gvproto

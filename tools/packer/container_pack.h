// container_pack.h -- module files made into module containers, and the
// master-list entry that vouches for a module file
//
// What the service does before it offers a module: it packs the file into
// the text container a client unpacks from htm\ (or receives in pieces),
// and publishes the file's size and digests in an F line of its master
// text. Both follow the contract in base/shared.h; the digests are the
// module's own seeded digest (base/digest.cpp, linked, not copied).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gvpacker {

typedef std::vector<uint8_t> Bytes;

// Data pairs per paragraph: 512 pairs with their line breaks keep a
// paragraph at about 1100 characters, well inside the 2048 a reader takes.
enum { kDefaultParagraphPairs = 512, kMaxParagraphPairs = 960, kPairsPerLine = 32 };

struct PackedModule {
    std::string container;      // the container's text
    uint32_t dataSize = 0;      // C: the compressed bytes
    uint32_t moduleSize = 0;    // U
    std::string d1, d2;         // the container's digest texts
    size_t paragraphs = 0;      // data paragraphs written
};

// The container of a module file's bytes: false with `why` for a file no
// client would take (empty, larger than the size cap) or a paragraph width
// outside 1 to kMaxParagraphPairs.
bool packModule(const Bytes& module, size_t paragraphPairs, PackedModule* out, std::string* why);

// The master text's F line for the module file (without "<p>" or a line
// end): "F <role> W <version> <size hex> <digest A> <digest B>". False with
// `why` for a role other than 'A' or 'C', a version below 1 or an empty file.
bool moduleEntryLine(char role, int32_t version, const Bytes& module, std::string* line, std::string* why);

} // namespace gvpacker

// container_pack.cpp -- writing module containers and module entries
//
// The container is laid out for readers that take it 2048 characters at a
// time: the header paragraph, then data paragraphs of whole byte pairs (a
// pair never straddles two paragraphs), each closed by "</p>" so that the
// last one, too, is followed by the '<' a reader needs to see its end.

#include "container_pack.h"

#include <stdio.h>

#include <zlib.h>

#include "base/digest.h"
#include "base/shared.h"

namespace gvpacker {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
// Master lists name the platform in upper case; only Windows modules exist.
const char kEntryPlatform = 'W';

std::string digestHex(const Bytes& bytes, int32_t seed)
{
    SeededDigest sd;
    digest(&sd, bytes.data(), static_cast<uint32_t>(bytes.size()), seed);
    return sd_hex(&sd);
}

bool sizeAllowed(const Bytes& bytes, const char* what, std::string* why)
{
    if (bytes.empty()) {
        *why = std::string(what) + " is empty: no client takes a module of 0 bytes";
        return false;
    }
    if (bytes.size() > gv_shared::kModuleSizeCap) {
        *why = std::string(what) + " is larger than the " + std::to_string(gv_shared::kModuleSizeCap) +
               " bytes a client takes";
        return false;
    }
    return true;
}

} // namespace

bool packModule(const Bytes& module, size_t paragraphPairs, PackedModule* out, std::string* why)
{
    if (!sizeAllowed(module, "the module file", why)) return false;
    if (paragraphPairs < 1 || paragraphPairs > kMaxParagraphPairs) {
        *why = "a paragraph holds 1 to " + std::to_string(kMaxParagraphPairs) + " byte pairs";
        return false;
    }
    uLongf length = compressBound(static_cast<uLong>(module.size()));
    Bytes data(length);
    if (compress(data.data(), &length, module.data(), static_cast<uLong>(module.size())) != Z_OK) {
        *why = "zlib could not compress the module file";
        return false;
    }
    data.resize(length);
    if (!sizeAllowed(data, "the compressed module", why)) return false;

    PackedModule p;
    p.dataSize = static_cast<uint32_t>(data.size());
    p.moduleSize = static_cast<uint32_t>(module.size());
    p.d1 = digestHex(data, 0);
    p.d2 = digestHex(data, gv_shared::kSeedContainer);

    char sizes[32];
    snprintf(sizes, sizeof sizes, "S%X %X ", p.dataSize, p.moduleSize);
    std::string& t = p.container;
    t = "<html><body>\r\n<p>";
    t += sizes + p.d1 + " " + p.d2 + "</p>\r\n";
    for (size_t at = 0; at < data.size(); at += paragraphPairs) {
        t += "<p>";
        for (size_t i = at; i < data.size() && i < at + paragraphPairs; ++i) {
            if (i > at && (i - at) % kPairsPerLine == 0) t += "\r\n";
            t += kHexDigits[data[i] >> 4];
            t += kHexDigits[data[i] & 15];
        }
        t += "</p>\r\n";
        ++p.paragraphs;
    }
    t += "</body></html>\r\n";
    *out = p;
    return true;
}

bool moduleEntryLine(char role, int32_t version, const Bytes& module, std::string* line, std::string* why)
{
    if (role != 'A' && role != 'C') {
        *why = "the role is A (agent module) or C (client module)";
        return false;
    }
    if (version < 1) {
        *why = "a module version is a number from 1";
        return false;
    }
    if (!sizeAllowed(module, "the module file", why)) return false;
    char head[64];
    snprintf(head, sizeof head, "F %c %c %d %X ", role, kEntryPlatform, version,
             static_cast<uint32_t>(module.size()));
    *line = head + digestHex(module, 0) + " " + digestHex(module, gv_shared::kSeedModule);
    return true;
}

} // namespace gvpacker

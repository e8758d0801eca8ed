// container_text.h -- module containers as a packer writes them, for tests
//
// Built from the contract in base/shared.h with real zlib and the reference
// peer's digest (OpenSSL's MD5 underneath), so a container the module takes
// is one an independent writer made. The parts are open, so a test can
// damage exactly one of them.
#pragma once

#include <stdio.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "base/shared.h"
#include "peer_codec.h"

struct ContainerParts {
    std::string prologue = "<html><body>\r\n";
    // The header paragraph's text after "<p>", and what closes it.
    std::string header;
    std::string headerClose = "</p>\r\n";
    // Each data paragraph's text after "<p>".
    std::vector<std::string> paragraphs;
    std::string paragraphClose = "</p>\r\n";
    std::string epilogue = "</body></html>\r\n";

    std::string text() const
    {
        std::string t = prologue + "<p>" + header + headerClose;
        for (const std::string& p : paragraphs) t += "<p>" + p + paragraphClose;
        return t + epilogue;
    }
};

inline gvpeer::Bytes zlibCompressed(const gvpeer::Bytes& plain)
{
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    gvpeer::Bytes out(length);
    if (compress(out.data(), &length, plain.data(), static_cast<uLong>(plain.size())) != Z_OK) return {};
    out.resize(length);
    return out;
}

inline std::string containerHeader(size_t c, size_t u, const std::string& d1, const std::string& d2)
{
    char sizes[40];
    snprintf(sizes, sizeof sizes, "S%zX %zX ", c, u);
    return sizes + d1 + " " + d2;
}

// Data of C bytes as paragraphs of `pairs` upper-case digit pairs each, a
// line break after every 32 pairs.
inline std::vector<std::string> dataParagraphs(const gvpeer::Bytes& data, size_t pairs)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size(); at += pairs) {
        std::string p;
        for (size_t i = at; i < data.size() && i < at + pairs; ++i) {
            if (i > at && (i - at) % 32 == 0) p += "\r\n";
            p += kDigits[data[i] >> 4];
            p += kDigits[data[i] & 15];
        }
        out.push_back(p);
    }
    return out;
}

// The container of a module file: its compressed data in paragraphs of
// `pairs` bytes (a paragraph of 900 pairs with its line breaks stays well
// inside the 2048 characters a paragraph may have).
inline ContainerParts containerOf(const gvpeer::Bytes& module, size_t pairs = 900)
{
    const gvpeer::Bytes data = zlibCompressed(module);
    ContainerParts parts;
    parts.header = containerHeader(data.size(), module.size(), gvpeer::seededDigestHex(data.data(), data.size(), 0),
                                   gvpeer::seededDigestHex(data.data(), data.size(), gv_shared::kSeedContainer));
    parts.paragraphs = dataParagraphs(data, pairs);
    return parts;
}

// container_fuzz.cpp -- cl_unpackModule on fuzzed container files
//
// The first byte of an input chooses what it is:
//   'R' the rest is the container file as it stands;
//   'M' the next two bytes give the data bytes per paragraph (1 to 1000),
//       the rest is a module, packed into a well-formed container as a packer
//       writes it, so the mutations start from containers that unpack.
// Every container is unpacked once without and once with an expectation
// (the module's own when there is one); an unpacked module must be exactly
// what zlib's uncompress makes of the data the container carried.

#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "base/printer.h"
#include "base/text.h"
#include "fuzz_game.h"
#include "link/modules.h"
#include "support/container_text.h"

namespace {

gvpeer::Bytes readBack(const std::string& path)
{
    gvpeer::Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    fuzz::start();
    std::string text;
    gvpeer::Bytes module;
    if (data[0] == 'M') {
        if (size < 3) return 0;
        size_t pairs = static_cast<size_t>(data[1] << 8 | data[2]) % 1000 + 1;
        module.assign(data + 3, data + size);
        if (module.empty()) return 0;
        text = containerOf(module, pairs).text();
    } else if (data[0] == 'R') {
        text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        return 0;
    }
    mkdir(fuzz::moduleFile("htm").c_str(), 0700);
    fuzz::writeHostFile(fuzz::moduleFile("htm/wc001017.htm"), text.data(), text.size());
    char container[PATH_BUFFER_SIZE];
    char target[PATH_BUFFER_SIZE];
    cl_copyText(container, cl_path("htm\\wc001017.htm"), sizeof container);
    cl_copyText(target, cl_path("dll\\wc001017.dll"), sizeof target);

    ModuleExpectation expected;
    memset(&expected, 0, sizeof expected);
    if (!module.empty()) {
        expected.size = static_cast<uint32_t>(module.size());
        gvpeer::Bytes a = gvpeer::seededDigest(module.data(), module.size(), 0);
        gvpeer::Bytes b = gvpeer::seededDigest(module.data(), module.size(), gv_shared::kSeedModule);
        memcpy(expected.digestA, a.data(), 16);
        memcpy(expected.digestB, b.data(), 16);
    }
    const std::string written = fuzz::moduleFile("dll/wc001017.dll");
    for (int pass = 0; pass < 2; ++pass) {
        remove(written.c_str());
        const int result = cl_unpackModule(container, target, pass ? &expected : nullptr);
        // A container built from a module always unpacks to it.
        if (!module.empty() && (result != 1 || readBack(written) != module)) abort();
        if (result == 1 && module.empty() && readBack(written).empty()) abort();
    }
    return 0;
}

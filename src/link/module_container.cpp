// module_container.cpp -- unpacking a module container into a module file,
// and the checks a module file must pass
//
// A container is a text file that anyone on the way may have touched: it is
// read in pieces of at most 2048 characters, so its size never decides how
// much is held; its two sizes are held against each other, against the file's
// length and against the entry that vouches for the module before anything
// is allocated; its data must decode to exactly the announced count and pass
// both container digests before zlib sees it; and the module it gives is
// written through a temporary file, so a failure never destroys an older
// copy. A container that failed is not read again until the file changes:
// every hello that needs its version would otherwise pay for it again.

#include <string.h>


#include "base/digest.h"
#include "base/file_stream.h"
#include "base/shared.h"
#include "base/text.h"
#include "base/zlib_stream.h"
#include "link/modules.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

enum {
    PIECE_CHARS = 2048,          // one read of the container
    PARAGRAPH_MAX = kContainerParagraphMax, // from its '<' up to the next '<'
    // One paragraph and the '<' that ends it; a read fills what is left.
    WINDOW_SIZE = PARAGRAPH_MAX + 1,
    DIGEST_TEXT = 32,
    // Deflate gives at most some 1032 bytes per byte of its stream: a U
    // beyond what C bytes can ever give is refused before the buffer for it
    // is taken (a container that claims 16 MiB from 20 bytes).
    INFLATE_RATIO = 1040,
    INFLATE_SLACK = 1024,
    // The file's length for C bytes of data: two digits a byte at least; at
    // most a paragraph of its own for every byte ("<p>XX</p>" and a line
    // break take 11 characters) with room to spare, and the page around it.
    CHARS_PER_BYTE_MAX = 16,
    PAGE_SLACK = 4096,
};

int hexDigit(char c, int upperOnly)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 32 hexadecimal digits (either case) as 16 bytes; 0 for anything else.
int digestBytes(const char* text, int length, uint8_t out[16])
{
    if (length != DIGEST_TEXT) return 0;
    for (int i = 0; i < 16; ++i) {
        const int hi = hexDigit(text[2 * i], 0);
        const int lo = hexDigit(text[2 * i + 1], 0);
        if (hi < 0 || lo < 0) return 0;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return 1;
}

int isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Unpacking {
    int64_t fileLength;
    const ModuleExpectation* expected;
    int haveHeader;
    uint32_t dataSize;          // C
    uint32_t moduleSize;        // U
    uint8_t d1[16];
    uint8_t d2[16];
    uint8_t* data;              // C bytes once the header is in
    uint32_t decoded;
    int failed;
    int outOfMemory;            // a failure of the moment, not of the container
};

// Sizes a genuine container always has: U that of the entry vouching for the
// module (when one does), C no more than zlib's compress can make of U bytes,
// and a file about as long as C bytes written out. A junk file claiming
// anything else is refused before its data are read.
int sizesPlausible(const Unpacking* u)
{
    const uint32_t c = u->dataSize, m = u->moduleSize;
    if (c == 0 || m == 0 || c > kModuleSizeCap || m > kModuleSizeCap) return 0;
    if (m > static_cast<uint64_t>(c) * INFLATE_RATIO + INFLATE_SLACK) return 0;
    if (c > compressBound(m)) return 0;
    if (u->expected && u->expected->size > 0 && m != u->expected->size) return 0;
    const int64_t least = 2 * static_cast<int64_t>(c);
    const int64_t most = static_cast<int64_t>(c) * CHARS_PER_BYTE_MAX + PAGE_SLACK;
    return u->fileLength >= least && u->fileLength <= most;
}

// The header paragraph's text after "<p>": "S<C> <U> <D1> <D2>", blanks
// around the fields, nothing after them.
int readHeader(Unpacking* u, const char* text, int length)
{
    const char* field[4];
    int fieldLength[4];
    int fields = 0;
    int i = 0;
    for (;;) {
        while (i < length && isBlank(text[i])) ++i;
        if (i >= length) break;
        if (fields == 4) return 0;
        field[fields] = text + i;
        while (i < length && !isBlank(text[i])) ++i;
        fieldLength[fields] = static_cast<int>(text + i - field[fields]);
        ++fields;
    }
    if (fields != 4 || field[0][0] != 'S') return 0;
    uint32_t size[2];
    const char* number[2] = {field[0] + 1, field[1]};
    const int numberLength[2] = {fieldLength[0] - 1, fieldLength[1]};
    for (int n = 0; n < 2; ++n) {
        if (numberLength[n] < 1 || numberLength[n] > 8) return 0;
        size[n] = 0;
        for (int k = 0; k < numberLength[n]; ++k) {
            const int d = hexDigit(number[n][k], 0);
            if (d < 0) return 0;
            size[n] = size[n] * 16u + static_cast<uint32_t>(d);
        }
    }
    if (!digestBytes(field[2], fieldLength[2], u->d1) || !digestBytes(field[3], fieldLength[3], u->d2)) return 0;
    u->dataSize = size[0];
    u->moduleSize = size[1];
    if (!sizesPlausible(u)) return 0;
    u->data = static_cast<uint8_t*>(plat_alloc(u->dataSize));
    if (!u->data) {
        u->outOfMemory = 1;
        return 0;
    }
    u->haveHeader = 1;
    return 1;
}

// A data paragraph's text after "<p>": upper-case digit pairs, everything
// else ignored. The digits pair up inside their paragraph.
int readData(Unpacking* u, const char* text, int length)
{
    int pending = -1;
    for (int i = 0; i < length; ++i) {
        const int d = hexDigit(text[i], 1);
        if (d < 0) continue;
        if (pending < 0) {
            pending = d;
            continue;
        }
        if (u->decoded >= u->dataSize) return 0;
        u->data[u->decoded++] = static_cast<uint8_t>(pending * 16 + d);
        pending = -1;
    }
    return pending < 0;
}

// One paragraph from its '<' to just before the next '<'.
void takeParagraph(Unpacking* u, const char* p, int length)
{
    if (length < 3 || (p[1] != 'p' && p[1] != 'P') || p[2] != '>') return;
    const int ok = u->haveHeader ? readData(u, p + 3, length - 3) : readHeader(u, p + 3, length - 3);
    if (!ok) u->failed = 1;
}

int isParagraphStart(const char* p, int available)
{
    return (available < 2 || p[1] == 'p' || p[1] == 'P') && (available < 3 || p[2] == '>');
}

// Walks the container's paragraphs through a window of one paragraph: what
// a read cut off is moved to the front and completed by the next one.
void walkContainer(Unpacking* u, FILE* f)
{
    char window[WINDOW_SIZE];
    int held = 0;
    int atEnd = 0;
    while (!u->failed && !atEnd) {
        int room = WINDOW_SIZE - held;
        if (room > PIECE_CHARS) room = PIECE_CHARS;
        const size_t got = fread(window + held, 1, static_cast<size_t>(room), f);
        if (got < static_cast<size_t>(room)) atEnd = 1;
        held += static_cast<int>(got);

        int at = 0;
        const char* open = static_cast<const char*>(memchr(window, '<', static_cast<size_t>(held)));
        at = open ? static_cast<int>(open - window) : held;
        while (at < held && !u->failed) {
            const char* next = static_cast<const char*>(memchr(window + at + 1, '<', static_cast<size_t>(held - at - 1)));
            if (!next) break;
            const int end = static_cast<int>(next - window);
            takeParagraph(u, window + at, end - at);
            at = end;
        }
        // What is left begins at a '<' whose paragraph has not ended yet (or
        // is nothing). Only a "<p>" paragraph is worth keeping; one that
        // already fills the window is longer than any may be.
        if (at < held && !isParagraphStart(window + at, held - at)) at = held;
        if (held - at >= WINDOW_SIZE) {
            u->failed = 1;
            break;
        }
        memmove(window, window + at, static_cast<size_t>(held - at));
        held -= at;
    }
    // A paragraph the file ends in has no closing '<': it is never taken.
}

int sameDigest(const void* bytes, uint32_t length, int32_t seed, const uint8_t expected[16])
{
    SeededDigest sd;
    digest(&sd, bytes, length, seed);
    return memcmp(sd.digest, expected, 16) == 0;
}

// The folder a file path lies in is made when it is missing (the module's
// dll\ and htm\ folders are made only when a file first goes there).
void makeFolderOf(const char* path)
{
    char folder[UPDATE_PATH_SIZE * 2];
    cl_copyText(folder, path, sizeof folder);
    char* last = strrchr(folder, '\\');
    if (!last || last == folder) return;
    *last = 0;
    plat_createFolder(folder);
}

// What tells whether the container at path is the one that failed before.
void identify(const char* path, const ModuleExpectation* expected, ContainerFailure* out)
{
    memset(out, 0, sizeof *out);
    cl_copyText(out->path, path, sizeof out->path);
    out->length = plat_fileSize(path);
    out->stamp = plat_fileStamp(path);
    out->expected = expected != nullptr;
    if (expected) out->expectation = *expected;
}

int sameFailure(const ContainerFailure& a, const ContainerFailure& b)
{
    return a.path[0] && strcmp(a.path, b.path) == 0 && a.length == b.length && a.stamp == b.stamp &&
           a.expected == b.expected && memcmp(&a.expectation, &b.expectation, sizeof a.expectation) == 0;
}

int failedBefore(const ContainerFailure& seen)
{
    for (const ContainerFailure& f : g_modules.failures)
        if (sameFailure(f, seen)) return 1;
    return 0;
}

void rememberFailure(const ContainerFailure& seen)
{
    ModuleState& m = g_modules;
    const int slot = m.nextFailure % CONTAINER_FAILURES;
    m.failures[slot] = seen;
    m.nextFailure = (slot + 1) % CONTAINER_FAILURES;
}

} // namespace

void cl_forgetContainerFailure(const char* path)
{
    if (!path) return;
    for (ContainerFailure& f : g_modules.failures)
        if (strcmp(f.path, path) == 0) f.path[0] = 0;
}

int cl_moduleMatches(const uint8_t* bytes, uint32_t length, const ModuleExpectation* expected)
{
    if (!expected) return 1;
    if (!bytes && length > 0) return 0;
    if (expected->size > 0 && expected->size != length) return 0;
    return sameDigest(bytes, length, 0, expected->digestA) && sameDigest(bytes, length, kSeedModule, expected->digestB);
}

int cl_moduleFileMatches(const char* path, const ModuleExpectation* expected)
{
    if (!path) return 0;
    FILE* f = plat_fopen(path, "rb");
    if (!f) return 0;
    int matches = 0;
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    if (length >= 0 && static_cast<unsigned long>(length) <= kModuleSizeCap && fseek(f, 0, SEEK_SET) == 0) {
        const uint32_t n = static_cast<uint32_t>(length);
        uint8_t* bytes = static_cast<uint8_t*>(plat_alloc(n ? n : 1));
        if (bytes && fread(bytes, 1, n, f) == n) matches = cl_moduleMatches(bytes, n, expected);
        plat_free(bytes);
    }
    fclose(f);
    return matches;
}

int cl_unpackModule(const char* containerPath, const char* modulePath, const ModuleExpectation* expected)
{
    if (!containerPath || !modulePath || !modulePath[0]) return 0;
    // A container still being written from its pieces is read once whole.
    cl_completeUpdateTransfer();
    ContainerFailure seen;
    identify(containerPath, expected, &seen);
    if (seen.length < 0 || failedBefore(seen)) return 0;
    FILE* f = plat_fopen(containerPath, "rb");
    if (!f) return 0;
    Unpacking u;
    memset(&u, 0, sizeof u);
    u.fileLength = seen.length;
    u.expected = expected;
    walkContainer(&u, f);
    // A read that went wrong says nothing of the container.
    const int unread = ferror(f);
    fclose(f);

    int written = 0;
    int faulty = !unread && !u.outOfMemory;
    if (!unread && !u.failed && u.haveHeader && u.decoded == u.dataSize && sameDigest(u.data, u.dataSize, 0, u.d1) &&
        sameDigest(u.data, u.dataSize, kSeedContainer, u.d2)) {
        uint8_t* module = static_cast<uint8_t*>(plat_alloc(u.moduleSize));
        int outOfMemory = module == nullptr;
        if (module && cl_inflateExact(u.data, u.dataSize, module, u.moduleSize, &outOfMemory) &&
            cl_moduleMatches(module, u.moduleSize, expected)) {
            makeFolderOf(modulePath);
            written = cl_replaceFile(modulePath, module, static_cast<int>(u.moduleSize));
            // The container was sound; the disk was not.
            faulty = 0;
        }
        if (outOfMemory) faulty = 0;
        plat_free(module);
    }
    plat_free(u.data);
    if (!written && faulty) rememberFailure(seen);
    return written;
}

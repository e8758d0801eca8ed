// memory_signature.cpp -- byte signatures looked for in the program images
//
// The server names byte signatures in the pattern list. A pass walks every
// program image of the game's process; it is split into slices of at most
// kSliceBytes, each run by one step of the tick, so a pass over a game's
// images takes some seconds and no frame pays for more than a slice. Memory
// is read only as far as it is readable and under the fault guard, since an
// image may be unloaded between the listing and the reading.

#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

const uint32_t kSliceBytes = 64 * 1024;
const uint32_t kPassIntervalMs = 30000;
const int kUnreadableProbes = 16; // unreadable pages skipped per step at most

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "#<hex bytes>" into sig; 0 for an entry that is no signature.
int compileEntry(const char* entry, CompiledSignature* sig)
{
    if (entry[0] != kSignatureMarker) return 0;
    const char* p = entry + 1;
    int n = 0;
    while (*p) {
        int hi = hexDigit(p[0]);
        int lo = hi < 0 ? -1 : hexDigit(p[1]);
        if (lo < 0 || n == kSignatureMaxBytes) return 0;
        sig->inverted[n++] = static_cast<uint8_t>(~(hi << 4 | lo));
        p += 2;
    }
    sig->length = static_cast<uint8_t>(n);
    return n > 0;
}

void compileSignatures(SignatureScanState& s)
{
    const int count = g_checks.patterns.count;
    s.compiled = 1;
    s.compiledCount = count;
    s.signatureCount = 0;
    s.longest = 0;
    s.foundMask = 0;
    memset(s.firstByte, 0, sizeof s.firstByte);
    char entry[kPatternRecordSize];
    for (int i = 0; i < count && s.signatureCount < kSignatureMax; ++i) {
        if (!cl_patternEntry(i, entry)) continue;
        CompiledSignature& sig = s.signatures[s.signatureCount];
        if (!compileEntry(entry, &sig)) continue;
        sig.patternIndex = i;
        s.firstByte[static_cast<uint8_t>(~sig.inverted[0])] |= 1u << s.signatureCount;
        if (sig.length > s.longest) s.longest = sig.length;
        ++s.signatureCount;
    }
}

void refreshSignatures(SignatureScanState& s)
{
    if (!s.compiled || s.compiledCount != g_checks.patterns.count) compileSignatures(s);
}

struct Slice {
    SignatureScanState* scan;
    const uint8_t* start;
    uint32_t positions;         // signatures may begin at start + 0 .. positions - 1
    uint32_t readable;          // and must end within start + readable
};

// Reads memory that is not the module's own, so the address checker of a
// sanitized build must not look at these loads.
__attribute__((no_sanitize_address)) void scanSlice(void* context)
{
    Slice* slice = static_cast<Slice*>(context);
    SignatureScanState& s = *slice->scan;
    const uint8_t* at = slice->start;
    for (uint32_t p = 0; p < slice->positions; ++p) {
        uint32_t candidates = s.firstByte[at[p]] & ~s.foundMask;
        while (candidates) {
            int i = __builtin_ctz(candidates);
            candidates &= candidates - 1;
            const CompiledSignature& sig = s.signatures[i];
            if (p + sig.length > slice->readable) continue;
            int k = 1;
            while (k < sig.length && static_cast<uint8_t>(~at[p + k]) == sig.inverted[k]) ++k;
            if (k < sig.length) continue;
            s.foundMask |= 1u << i;
            ft_record(&g_checks.findings, kFindingSignature, sig.patternIndex + 1);
        }
    }
}

void nextImage(SignatureScanState& s)
{
    ++s.image;
    s.offset = 0;
}

} // namespace

void cl_signatureStep(GameInterface*)
{
    SignatureScanState& s = g_checks.signature;
    ft_record(&g_checks.findings, kFindingSignature, 0);
    refreshSignatures(s);
    if (s.signatureCount == 0) return;
    const uint32_t page = g_checks.system.pageSize ? g_checks.system.pageSize : 4096;
    for (int probe = 0; probe < kUnreadableProbes && s.image < s.imageCount; ++probe) {
        const PlatImage& im = s.images[s.image];
        if (s.offset >= im.size) {
            nextImage(s);
            continue;
        }
        uintptr_t at = im.base + s.offset;
        uint32_t remaining = im.size - s.offset;
        uint32_t want = remaining < kSliceBytes ? remaining : kSliceBytes;
        // A signature may begin near the end of the slice and run on into
        // the next one.
        uint32_t tail = remaining - want;
        if (tail > static_cast<uint32_t>(s.longest - 1)) tail = static_cast<uint32_t>(s.longest - 1);
        uint32_t readable = plat_readableLength(at, want + tail);
        if (readable == 0) {
            s.offset += page - static_cast<uint32_t>(at % page);
            continue;
        }
        Slice slice = {&s, reinterpret_cast<const uint8_t*>(at), readable < want ? readable : want, readable};
        if (!plat_guard(scanSlice, &slice)) {
            nextImage(s);
            return;
        }
        s.offset += slice.positions;
        s.bytesScanned += slice.positions;
        if (s.offset >= im.size) nextImage(s);
        return;
    }
}

void cl_signaturePeriodic(GameInterface*, uint32_t now)
{
    SignatureScanState& s = g_checks.signature;
    ft_record(&g_checks.findings, kFindingSignature, 0);
    refreshSignatures(s);
    if (s.signatureCount == 0) return;
    if (s.passes > 0 && (s.image < s.imageCount || cl_tickDiff(now, s.passStart) < kPassIntervalMs)) return;
    s.imageCount = plat_listImages(g_checks.checkProcs, s.images, CHECK_IMAGE_MAX);
    s.image = 0;
    s.offset = 0;
    s.passStart = now;
    s.foundMask = 0;
    ++s.passes;
}

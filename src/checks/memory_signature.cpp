// memory_signature.cpp -- byte signatures looked for in the program images
//
// The server names byte signatures in the pattern list. A pass walks every
// program image of the game's process; it is split into slices of at most
// kSliceBytes, each run by one step of the tick, so a pass over a game's
// images takes some seconds and no frame pays for more than a few slices.
// Memory is read only as far as it is readable and under the fault guard,
// since an image may be unloaded between the listing and the reading.
//
// A slice costs what it reads, whatever the signatures are: they are
// compiled into one automaton, so memory full of a prefix that every
// signature shares (zero padding and 32 signatures of zeros ending in other
// bytes) costs one table step per byte, not a compare of every signature at
// every byte. Bytes no signature begins with are skipped by a first-byte
// test while the automaton is at its start. What a slice finds is recorded
// in the order a plain compare at every position would meet it: by where
// the signature begins, then by its place in the list.
//
// The list of images comes from a module snapshot, which under Wine takes
// some 15 ms: a thread of its own takes it, touching nothing but the job
// below, and the pass begins at the tick that finds the list ready.

#include <atomic>

#include <string.h>

#include "base/clock.h"
#include "base/finding_table.h"
#include "base/shared.h"
#include "checks/checks.h"
#include "checks/checks_internal.h"
#include "platform/platform.h"

using namespace gv_shared;

namespace {

const uint32_t kSliceBytes = SIGNATURE_SLICE_BYTES;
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

const uint16_t kNoState = 0xFFFF;

// Adds a state with no transitions yet; its index.
int addState(SignatureScanState& s, int* states)
{
    const int state = (*states)++;
    for (int b = 0; b < 256; ++b) s.transitions[state * 256 + b] = kNoState;
    s.endsHere[state] = 0;
    return state;
}

// The trie of the signatures, then, breadth first, every missing transition
// filled with the one its longest proper suffix state takes, and every
// state's signatures joined by those of that suffix state. The bytes are
// uninverted one at a time: the tables hold no signature as a run of bytes.
void buildAutomaton(SignatureScanState& s)
{
    int states = 0;
    addState(s, &states);
    memset(s.startsSignature, 0, sizeof s.startsSignature);
    for (int i = 0; i < s.signatureCount; ++i) {
        const CompiledSignature& sig = s.signatures[i];
        int state = 0;
        for (int k = 0; k < sig.length; ++k) {
            const uint8_t b = static_cast<uint8_t>(~sig.inverted[k]);
            if (k == 0) s.startsSignature[b] = 1;
            uint16_t* edge = &s.transitions[state * 256 + b];
            if (*edge == kNoState) *edge = static_cast<uint16_t>(addState(s, &states));
            state = *edge;
        }
        s.endsHere[state] |= 1u << i;
    }
    uint16_t suffix[SIGNATURE_STATES_MAX];
    uint16_t queue[SIGNATURE_STATES_MAX];
    int head = 0, tail = 0;
    for (int b = 0; b < 256; ++b) {
        uint16_t& edge = s.transitions[b];
        if (edge == kNoState) {
            edge = 0;
        } else {
            suffix[edge] = 0;
            queue[tail++] = edge;
        }
    }
    while (head < tail) {
        const int state = queue[head++];
        s.endsHere[state] |= s.endsHere[suffix[state]];
        const uint16_t* via = &s.transitions[suffix[state] * 256];
        uint16_t* row = &s.transitions[state * 256];
        for (int b = 0; b < 256; ++b) {
            if (row[b] == kNoState) {
                row[b] = via[b];
            } else {
                suffix[row[b]] = via[b];
                queue[tail++] = row[b];
            }
        }
    }
}

void compileSignatures(SignatureScanState& s)
{
    // The automaton depends on the signatures alone: entries that are no
    // signature (process names, which come by the hundred) leave it as it
    // was built.
    CompiledSignature built[kSignatureMax];
    const int builtCount = s.automatonBuilt ? s.signatureCount : -1;
    if (builtCount > 0) memcpy(built, s.signatures, static_cast<size_t>(builtCount) * sizeof built[0]);
    const int count = g_checks.patterns.count;
    s.compiled = 1;
    s.compiledCount = count;
    s.signatureCount = 0;
    s.longest = 0;
    s.foundMask = 0;
    char entry[kPatternRecordSize];
    for (int i = 0; i < count && s.signatureCount < kSignatureMax; ++i) {
        if (!cl_patternEntry(i, entry)) continue;
        CompiledSignature& sig = s.signatures[s.signatureCount];
        if (!compileEntry(entry, &sig)) continue;
        sig.patternIndex = i;
        if (sig.length > s.longest) s.longest = sig.length;
        ++s.signatureCount;
    }
    if (s.signatureCount == builtCount &&
        memcmp(built, s.signatures, static_cast<size_t>(builtCount) * sizeof built[0]) == 0)
        return;
    buildAutomaton(s);
    s.automatonBuilt = 1;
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
    const uint32_t end = slice->readable;
    uint32_t seen = s.foundMask; // found before, or begun already in this slice
    uint32_t beginsAt[kSignatureMax];
    uint32_t state = 0;
    for (uint32_t j = 0; j < end; ++j) {
        if (state == 0) {
            while (j < end && !s.startsSignature[at[j]]) ++j;
            if (j == end) break;
        }
        state = s.transitions[state * 256 + at[j]];
        uint32_t ending = s.endsHere[state] & ~seen;
        while (ending) {
            const int i = __builtin_ctz(ending);
            ending &= ending - 1;
            // A signature that begins in the tail is the next slice's.
            const uint32_t begin = j + 1 - s.signatures[i].length;
            if (begin >= slice->positions) continue;
            beginsAt[i] = begin;
            seen |= 1u << i;
        }
    }
    uint32_t found = seen & ~s.foundMask;
    while (found) {
        int first = __builtin_ctz(found);
        for (uint32_t rest = found & (found - 1); rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            if (beginsAt[i] < beginsAt[first]) first = i;
        }
        found &= ~(1u << first);
        s.foundMask |= 1u << first;
        ft_record(&g_checks.findings, kFindingSignature, s.signatures[first].patternIndex + 1);
    }
}

void nextImage(SignatureScanState& s)
{
    ++s.image;
    s.offset = 0;
}

// Lives outside the module-wide state, so that nothing the game thread does
// to that state can reach the thread's data while it runs.
struct ImageListJob {
    std::atomic<int> state;
    void* procs[PLAT_CHECK_PROC_COUNT];
    int count;
    PlatImage list[CHECK_IMAGE_MAX];
};

ImageListJob s_imageJob;

void listImages(void*)
{
    s_imageJob.count = plat_listImages(s_imageJob.procs, s_imageJob.list, CHECK_IMAGE_MAX);
}

void gatherImages(void*)
{
    cl_runListJob(listImages, &s_imageJob.state, &s_imageJob.count);
}

// Begins a pass over the images the job listed.
void takeListedImages(SignatureScanState& s, uint32_t now)
{
    s.imageCount = s_imageJob.count;
    memcpy(s.images, s_imageJob.list, static_cast<size_t>(s.imageCount) * sizeof(PlatImage));
    s_imageJob.state.store(LIST_IDLE, std::memory_order_release);
    cl_beginSignaturePass(now);
}

} // namespace

int cl_signatureStep(GameInterface*)
{
    SignatureScanState& s = g_checks.signature;
    ft_record(&g_checks.findings, kFindingSignature, 0);
    refreshSignatures(s);
    if (s.signatureCount == 0) return 0;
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
            break;
        }
        s.offset += slice.positions;
        s.bytesScanned += slice.positions;
        if (s.offset >= im.size) nextImage(s);
        break;
    }
    return s.image < s.imageCount;
}

int cl_signaturePeriodic(GameInterface*, uint32_t now)
{
    SignatureScanState& s = g_checks.signature;
    ft_record(&g_checks.findings, kFindingSignature, 0);
    refreshSignatures(s);
    if (s.signatureCount == 0) return 1;
    if (s.passes > 0 && (s.image < s.imageCount || cl_tickDiff(now, s.passStart) < kPassIntervalMs)) return 1;
    switch (s_imageJob.state.load(std::memory_order_acquire)) {
    case LIST_IDLE:
        memcpy(s_imageJob.procs, g_checks.checkProcs, sizeof s_imageJob.procs);
        s_imageJob.count = 0;
        s_imageJob.state.store(LIST_RUNNING, std::memory_order_release);
        if (plat_startThread(gatherImages, nullptr)) return 1;
        // No thread to be had: the list is taken here, as slow as it is.
        gatherImages(nullptr);
        if (s_imageJob.state.load(std::memory_order_acquire) != LIST_READY) break;
        takeListedImages(s, now);
        return 1;
    case LIST_READY:
        takeListedImages(s, now);
        return 1;
    case LIST_FAULTED:
        break;
    default: // still at work
        return 1;
    }
    s_imageJob.state.store(LIST_IDLE, std::memory_order_release);
    return 0;
}

void cl_beginSignaturePass(uint32_t now)
{
    SignatureScanState& s = g_checks.signature;
    s.image = 0;
    s.offset = 0;
    s.passStart = now;
    s.foundMask = 0;
    ++s.passes;
}

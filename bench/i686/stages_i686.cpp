// stages_i686.cpp -- the module's stages in the form it ships in, beside their floors
//
// gvcl.dll is a 32-bit Windows module, and what its stages cost there is
// not what they cost in a native x86-64 build: fewer registers, other
// vector units, Wine's runtime. This program is built for i686 with the
// DLL's toolchain, flags and sources (the win32 platform layer and the
// static zlib) and runs under Wine. Google Benchmark is not built for
// mingw here, so it carries its own small harness:
//
//   - every case is one whole piece of work (a picture converted, a PNG
//     stream made, a file saved or finished, a scan), timed call by call
//     with the performance counter as ca would call the stage;
//   - a run is ROUNDS rounds, and each round runs every case once in an
//     order shuffled for the round, so a machine that gets busier or calmer
//     moves every case alike instead of the ones that happened to run then;
//   - the table gives for each case the median and worst of its rounds, the
//     calls a piece takes and its median and worst call, and the ratio of
//     its median to the median of its floor, which ran in the same rounds.
//
// The input is gvhost's textured picture (the texels the timed sessions
// show), not flat bars: zlib's cost depends on what the frame holds.
// Sliced cases run three ways where the stage is cut by time: a slice a
// call (no budget left, as outside ca: the most calls, so the most
// overhead), the frame's default budget a call, and the whole work in one
// call. The sum of the slices is held against the one-piece work.
//
// Usage: gvstages_i686.exe [--rounds N] [--work FOLDER] [--only TEXT]
//   --rounds N      rounds (default 10)
//   --work FOLDER   a folder for the files the stages write (default
//                   gvbench-work beside the current directory's files)
//   --only TEXT     only the cases whose group contains TEXT

#include <windows.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file_stream.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "base/zlib_stream.h"
#include "checks/checks.h"
#include "frame/main_state.h"
#include "link/masters.h"
#include "platform/platform.h"
#include "screenshot/capture.h"
#include "screenshot/pixel_convert.h"
#include "screenshot/png_writer.h"
#include "screenshot/upload.h"
#include "textured_picture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- timing -------------------------------------------------------------------------

double g_ticksPerMicro = 0;

int64_t counterNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double microsSince(int64_t start)
{
    return (double)(counterNow() - start) / g_ticksPerMicro;
}

// What one piece of a case's work took: its calls, each in microseconds.
struct Piece {
    std::vector<double> calls;
    void add(double us) { calls.push_back(us); }
    double total() const
    {
        double t = 0;
        for (double c : calls) t += c;
        return t;
    }
};

// How a sliced stage is called.
enum Mode { ONE_SLICE, CA_BUDGET, ONE_PIECE };
const char* const kModeNames[] = {"slice a call", "budget a call", "one piece"};

void startCall(Mode mode)
{
    if (mode == ONE_SLICE)
        g_work.limit = 0;
    else
        cl_workStart(&g_work, mode == CA_BUDGET ? kWorkBudgetMicros : 0xFFFFFFFFu);
}

// Times stage() call by call while more() holds, each call with mode's
// budget, into piece.
template <typename More, typename Stage>
void callUntilDone(Mode mode, Piece* piece, More more, Stage stage)
{
    while (more()) {
        startCall(mode);
        const int64_t t0 = counterNow();
        stage();
        piece->add(microsSince(t0));
    }
    g_work.limit = 0;
}

// Times a floor (work done in one call) into piece.
template <typename Work>
void once(Piece* piece, Work work)
{
    const int64_t t0 = counterNow();
    work();
    piece->add(microsSince(t0));
}

// ---- the same bytes whatever the slices --------------------------------------------------

// Every way of running a stage must give the bytes of every other: the
// first run of a kind of output keeps its digest, each later one is held
// against it. A difference is named and fails the program.
struct Outcome {
    std::string kind;
    uint8_t digest[16];
};

std::vector<Outcome> g_outcomes;
int g_faults = 0;

void checkSame(const std::string& kind, const std::string& how, const uint8_t* bytes, size_t size)
{
    SeededDigest sd;
    digest(&sd, bytes, (uint32_t)size, 0);
    for (const Outcome& o : g_outcomes)
        if (o.kind == kind) {
            if (memcmp(o.digest, sd.digest, 16) != 0) {
                fprintf(stderr, "gvstages: %s, %s: not the bytes of the first run\n", kind.c_str(), how.c_str());
                ++g_faults;
            }
            return;
        }
    Outcome o;
    o.kind = kind;
    memcpy(o.digest, sd.digest, 16);
    g_outcomes.push_back(o);
}

// ---- the cases ----------------------------------------------------------------------

struct Case {
    std::string group;  // the stage and its input, shared with its floor
    std::string name;
    int isFloor;        // the floor of its group (one per group)
    void (*prepare)(const Case&); // untimed, before every run
    void (*run)(const Case&, Piece*);
    int a, b;           // the case's own arguments
    std::vector<double> totals; // us, a round each
    std::vector<double> calls;  // us, every call of every round
    int callsPerPiece;
};

std::vector<Case> g_cases;
std::string g_work_folder; // Windows path ending in a backslash

void noPrepare(const Case&) {}

void addCase(const std::string& group, const std::string& name, int isFloor, void (*prepare)(const Case&),
             void (*run)(const Case&, Piece*), int a = 0, int b = 0)
{
    Case c;
    c.group = group;
    c.name = name;
    c.isFloor = isFloor;
    c.prepare = prepare ? prepare : noPrepare;
    c.run = run;
    c.a = a;
    c.b = b;
    c.callsPerPiece = 0;
    g_cases.push_back(c);
}

// ---- inputs -------------------------------------------------------------------------

// gvhost's textured picture of a w x h window, seed 1, as the 32-bit
// surface a game shows it in (blue, green, red, unused).
struct Surface {
    int width, height;
    Bytes bgrx;
};

const Surface& surface(int w, int h)
{
    static std::vector<Surface*> made;
    for (Surface* s : made)
        if (s->width == w && s->height == h) return *s;
    Surface* s = new Surface;
    s->width = w;
    s->height = h;
    Bytes rgb((size_t)w * h * 3);
    if (!host_makeTexturedTexels(rgb.data(), w, h, 1)) {
        fprintf(stderr, "gvstages: no memory for a %dx%d picture\n", w, h);
        exit(2);
    }
    s->bgrx.resize((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        s->bgrx[i * 4] = rgb[i * 3 + 2];
        s->bgrx[i * 4 + 1] = rgb[i * 3 + 1];
        s->bgrx[i * 4 + 2] = rgb[i * 3];
        s->bgrx[i * 4 + 3] = 0xFF;
    }
    made.push_back(s);
    return *s;
}

int heightOf(int width)
{
    return width == 640 ? 480 : width == 1920 ? 1080 : 2160;
}

// The stamped picture of a w x h screen at rate 1 as the PNG stage takes
// it: the picture converted by the module, inside the stamp's black
// margins of 10 (the stamp's text left out).
struct Stamped {
    int screenWidth;
    Bytes bytes;
};

const Stamped& stamped(int w)
{
    static Stamped made[2];
    Stamped& s = made[w == 1920 ? 0 : 1];
    if (!s.bytes.empty()) return s;
    const int h = heightOf(w);
    const Surface& from = surface(w, h);
    Bytes block((size_t)cl_sampledSize(w, h, 1));
    cl_convertSurface(from.bgrx.data(), w * 4, w, h, 32, nullptr, 1, block.data());
    const size_t row = 1 + 3 * (size_t)(w + 20), blockRow = 1 + 3 * (size_t)w;
    s.screenWidth = w;
    s.bytes.assign(row * (h + 20), 0);
    for (int y = 0; y < h; ++y)
        memcpy(&s.bytes[(y + 10) * row + 1 + 30], &block[y * blockRow + 1], blockRow - 1);
    return s;
}

GameInterface* quietGame()
{
    static GameInterface gi;
    return &gi;
}

// ---- capture: the conversion of the surface -------------------------------------------

Bytes g_convertOut;
Bytes g_copyOut;

// a: width, b: rate. Whole: the one call the capture made before it was cut
// into bands.
void runConvertWhole(const Case& c, Piece* piece)
{
    const Surface& s = surface(c.a, heightOf(c.a));
    g_convertOut.resize((size_t)cl_sampledSize(s.width, s.height, c.b));
    once(piece, [&] {
        cl_convertSurface(s.bgrx.data(), 4 * s.width, s.width, s.height, 32, nullptr, c.b, g_convertOut.data());
    });
    checkSame(c.group + ", rate " + std::to_string(c.b), c.name, g_convertOut.data(), g_convertOut.size());
}

// The same conversion in the bands the capture stage cuts it into (its
// slice bytes over the bytes a sampled row reads and writes), one band a
// call.
void runConvertBands(const Case& c, Piece* piece)
{
    const Surface& s = surface(c.a, heightOf(c.a));
    const int rate = c.b, rows = s.height / rate, columns = s.width / rate;
    g_convertOut.resize((size_t)cl_sampledSize(s.width, s.height, rate));
    const int64_t cost = (int64_t)s.width * 4 + 1 + 3 * (int64_t)columns;
    const int band = (int)std::max<int64_t>(1, CAPTURE_SLICE_BYTES / cost);
    uint32_t first = cl_surfaceFirstPixel(s.bgrx.data(), 32, nullptr);
    uint32_t diff = 0;
    int next = 0;
    while (next < rows) {
        const int end = std::min(rows, next + band);
        const int64_t t0 = counterNow();
        diff |= cl_convertSurfaceRows(s.bgrx.data(), 4 * s.width, s.width, 32, nullptr, rate, first, next, end,
                                      g_convertOut.data());
        piece->add(microsSince(t0));
        next = end;
    }
    if (!diff) {
        fprintf(stderr, "gvstages: the textured picture converted as uniform\n");
        ++g_faults;
    }
    checkSame(c.group + ", rate " + std::to_string(rate), c.name, g_convertOut.data(), g_convertOut.size());
}

void runSurfaceMemcpy(const Case& c, Piece* piece)
{
    const Surface& s = surface(c.a, heightOf(c.a));
    g_copyOut.resize(s.bgrx.size());
    once(piece, [&] { memcpy(g_copyOut.data(), s.bgrx.data(), s.bgrx.size()); });
}

// ---- the PNG stage --------------------------------------------------------------------

ScreenshotSlot g_pngSlot;

// Lays the stamped picture into the slot's buffer for the PNG stage.
void layPicture(ScreenshotSlot* slot, const Stamped& pic)
{
    CaptureBuffer* cb = slot->capture;
    if (cb->rawCapacity < (int32_t)pic.bytes.size()) {
        plat_free(cb->raw);
        cb->raw = (uint8_t*)plat_alloc(pic.bytes.size());
        cb->rawCapacity = (int32_t)pic.bytes.size();
    }
    memcpy(cb->raw, pic.bytes.data(), pic.bytes.size());
    cb->imageSize = (int32_t)pic.bytes.size();
    cb->resultWidth = (uint16_t)pic.screenWidth;
    cb->resultHeight = (uint16_t)heightOf(pic.screenWidth);
    cb->leftMargin = cb->rightMargin = cb->topMargin = cb->bottomMargin = 10;
    slot->stage = STAGE_PNG;
}

void preparePng(const Case& c)
{
    if (!g_pngSlot.capture) cl_newSlotCapture(&g_pngSlot);
    layPicture(&g_pngSlot, stamped(c.a));
}

// a: width, b: the mode.
void runPng(const Case& c, Piece* piece)
{
    callUntilDone((Mode)c.b, piece, [] { return g_pngSlot.stage == STAGE_PNG; },
                  [] { cl_convertToPng(quietGame(), &g_pngSlot); });
    if (g_pngSlot.stage != STAGE_UPLOAD) {
        fprintf(stderr, "gvstages: %s, %s: the PNG stage failed\n", c.group.c_str(), c.name.c_str());
        ++g_faults;
        return;
    }
    checkSame(c.group, c.name, g_pngSlot.capture->raw, (size_t)g_pngSlot.capture->pngSize);
}

Bytes g_compressed;

void runCompressFloor(const Case& c, Piece* piece)
{
    const Stamped& pic = stamped(c.a);
    g_compressed.resize(compressBound((uLong)pic.bytes.size()));
    once(piece, [&] {
        uLongf n = (uLongf)g_compressed.size();
        compress(g_compressed.data(), &n, pic.bytes.data(), (uLong)pic.bytes.size());
    });
}

// ---- the save stage -------------------------------------------------------------------

// The PNG file of the stamped picture, made once by the module.
const Bytes& pngFile(int w)
{
    static Bytes made[2];
    Bytes& f = made[w == 1920 ? 0 : 1];
    if (!f.empty()) return f;
    preparePng(Case{std::string(), std::string(), 0, nullptr, nullptr, w, 0, {}, {}, 0});
    startCall(ONE_PIECE);
    while (g_pngSlot.stage == STAGE_PNG) cl_convertToPng(quietGame(), &g_pngSlot);
    g_work.limit = 0;
    f.assign(g_pngSlot.capture->raw, g_pngSlot.capture->raw + g_pngSlot.capture->pngSize);
    return f;
}

ScreenshotSlot g_saveSlot;

void deleteWindowsFile(const char* path)
{
    if (path[0]) DeleteFileA(path);
}

void prepareSave(const Case& c)
{
    const Bytes& file = pngFile(c.a);
    CaptureBuffer* cb = g_saveSlot.capture ? g_saveSlot.capture : cl_newSlotCapture(&g_saveSlot);
    if (cb->rawCapacity < (int32_t)file.size()) {
        plat_free(cb->raw);
        cb->raw = (uint8_t*)plat_alloc(file.size());
        cb->rawCapacity = (int32_t)file.size();
    }
    memcpy(cb->raw, file.data(), file.size());
    cb->pngSize = (int32_t)file.size();
    // A fresh name each run, as the counter gives one: moving over an old
    // picture would time the release of its pages.
    deleteWindowsFile(cb->savePath);
    g_screenshots.fileCounter = 0;
    g_saveSlot.stage = STAGE_SAVE;
}

void runSave(const Case& c, Piece* piece)
{
    callUntilDone((Mode)c.b, piece, [] { return g_saveSlot.stage == STAGE_SAVE; },
                  [] { cl_saveScreenshot(quietGame(), &g_saveSlot); });
}

// One fwrite of the whole file under a temporary name and the move to its
// name: the save in one piece, less its log line and page.
void runWriteFloor(const Case& c, Piece* piece)
{
    const Bytes& file = pngFile(c.a);
    const std::string temp = g_work_folder + "floor.tmp", final = g_work_folder + "floor.png";
    DeleteFileA(final.c_str());
    once(piece, [&] {
        FILE* f = fopen(temp.c_str(), "wb");
        if (!f) return;
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
        MoveFileExA(temp.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING);
    });
}

// ---- finishing a transfer -------------------------------------------------------------

// 16 MiB of text lines, deflated (to some 2.9 MiB), as a master sends a
// large file: digest, inflate and write are all in the finish.
struct Sent {
    Bytes deflated;
    uint32_t plainSize;
};

const Sent& sentFile()
{
    static Sent s;
    if (!s.deflated.empty()) return s;
    Bytes text;
    char line[96];
    for (int i = 0; text.size() < (16u << 20); ++i) {
        const int k = snprintf(line, sizeof line, "line %d of a text that compresses %x\r\n", i, i * 2654435761u);
        text.insert(text.end(), line, line + k);
    }
    text.resize(16u << 20);
    uLongf n = compressBound((uLong)text.size());
    s.deflated.resize(n);
    compress(s.deflated.data(), &n, text.data(), (uLong)text.size());
    s.deflated.resize(n);
    s.plainSize = (uint32_t)text.size();
    return s;
}

uint32_t g_transferId = 1;

// An element with all its blocks in, as the event drain leaves it.
void prepareTransfer(const Case&)
{
    const Sent& f = sentFile();
    deleteWindowsFile((g_work_folder + "bench.dat").c_str());
    FileTransfer t;
    memset(&t, 0, sizeof t);
    t.id = g_transferId++;
    t.plainSize = f.plainSize;
    t.sentSize = (uint32_t)f.deflated.size();
    t.blocks = (t.sentSize + 1023) / 1024;
    t.received = t.blocks;
    t.state = 1;
    t.startTick = plat_tickCount();
    SeededDigest sd;
    digest(&sd, f.deflated.data(), t.sentSize, 0);
    memcpy(t.digest, sd.digest, 16);
    cl_copyText(t.name, "bench.dat", sizeof t.name);
    t.buffer = (uint8_t*)plat_alloc(t.sentSize + 1);
    memcpy(t.buffer, f.deflated.data(), t.sentSize);
    t.seen = (uint8_t*)plat_allocZero(t.blocks);
    ra_append(&g_masters.transfers, &t);
}

int liveTransfers()
{
    int n = 0;
    for (int i = 0; i < g_masters.transfers.count; ++i)
        if (((FileTransfer*)ra_record(&g_masters.transfers, i))->id) ++n;
    return n;
}

void runTransfer(const Case& c, Piece* piece)
{
    callUntilDone((Mode)c.b, piece, [] { return liveTransfers() > 0; },
                  [] { cl_finishTransfers(quietGame(), plat_tickCount()); });
}

Bytes g_inflated;

// What the finish did in one call before it was sliced: digest, one
// inflate, one write of the whole file through a temporary name.
void runTransferFloor(const Case&, Piece* piece)
{
    const Sent& f = sentFile();
    g_inflated.resize(f.plainSize + 1);
    const std::string path = g_work_folder + "floor.dat";
    once(piece, [&] {
        SeededDigest sd;
        digest(&sd, f.deflated.data(), (uint32_t)f.deflated.size(), 0);
        cl_inflateExact(f.deflated.data(), (uint32_t)f.deflated.size(), g_inflated.data(), f.plainSize);
        cl_replaceFile(path.c_str(), g_inflated.data(), (int)f.plainSize);
    });
}

// ---- the signature scan ---------------------------------------------------------------

const size_t kScanBytes = 4u << 20;
Bytes g_scanImage[2]; // ordinary, adversarial

std::string hexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "#";
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The module with PATTERN_MAX signatures over an image of kScanBytes:
// ordinary noise with signatures of noise, or zeros with signatures of
// thirty zeros and one other byte, which a byte by byte compare walks deep
// into everywhere. a: 1 for the adversarial kind.
int g_scanKind = -1;

void prepareScan(const Case& c)
{
    SignatureScanState& s = g_checks.signature;
    if (g_scanKind != c.a) {
        g_scanKind = c.a;
        Bytes& image = g_scanImage[c.a];
        if (image.empty()) {
            image.assign(kScanBytes, 0);
            uint32_t noise = 12345;
            if (!c.a)
                for (uint8_t& b : image) {
                    noise = noise * 1103515245u + 12345u;
                    b = (uint8_t)(noise >> 24);
                }
        }
        g_checks.patterns.count = 0;
        uint32_t noise = 777;
        for (int i = 0; i < PATTERN_MAX; ++i) {
            Bytes sig;
            if (c.a) {
                sig.assign(30, 0);
                sig.push_back((uint8_t)(0x80 + i % 127));
            } else {
                for (int k = 0; k < 31; ++k) {
                    noise = noise * 1103515245u + 12345u;
                    sig.push_back((uint8_t)(noise >> 24));
                }
            }
            char record[64] = {0};
            const std::string entry = hexOf(sig);
            memcpy(record, entry.data(), std::min<size_t>(entry.size(), 63));
            ra_append(&g_checks.patterns, record);
        }
        s.compiled = 0;
        s.imageCount = 0;
        cl_signatureStep(nullptr); // compiles the signatures
    }
    s.imageCount = 1;
    s.images[0].base = (uintptr_t)g_scanImage[c.a].data();
    s.images[0].size = (uint32_t)g_scanImage[c.a].size();
    cl_beginSignaturePass(plat_tickCount());
}

// The pass over the image, a slice a call.
void runScan(const Case&, Piece* piece)
{
    int more = 1;
    while (more) {
        const int64_t t0 = counterNow();
        more = cl_signatureStep(nullptr);
        piece->add(microsSince(t0));
        if (g_checks.signature.image >= g_checks.signature.imageCount) more = 0;
    }
}

volatile uint32_t g_sink;

// A loop that reads every byte and depends on the one before, as the
// automaton's steps do.
void runByteLoopFloor(const Case& c, Piece* piece)
{
    const Bytes& image = g_scanImage[c.a].empty() ? g_scanImage[0] : g_scanImage[c.a];
    once(piece, [&] {
        uint32_t h = 0;
        for (size_t i = 0; i < image.size(); ++i) h = (h * 31 + image[i]) & 0xFFFF;
        g_sink = h;
    });
}

void prepareByteLoop(const Case& c)
{
    if (g_scanImage[c.a].empty()) prepareScan(c);
}

// ---- the digest -----------------------------------------------------------------------

// The seeded digest (MD5 with seed 0) that finishing a transfer and an
// upload compute, over a 1920x1080 surface's bytes, beside a memcpy of them.
void runDigest(const Case&, Piece* piece)
{
    const Surface& s = surface(1920, 1080);
    once(piece, [&] {
        SeededDigest sd;
        digest(&sd, s.bgrx.data(), (uint32_t)s.bgrx.size(), 0);
        g_sink = sd.digest[0];
    });
}

// ---- the table ------------------------------------------------------------------------

double medianOf(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worstOf(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void printTable(int rounds)
{
    printf("\n%-26s %-22s %10s %10s %7s %10s %10s %7s\n", "stage (input)", "case", "median ms", "worst ms",
           "calls", "call med", "call worst", "x floor");
    printf("%-26s %-22s %10s %10s %7s %10s %10s %7s\n", "", "", "", "", "a piece", "us", "us", "");
    std::string group;
    for (const Case& c : g_cases) {
        if (c.group != group) {
            group = c.group;
            printf("\n");
        }
        double floor = 0;
        for (const Case& f : g_cases)
            if (f.group == c.group && f.isFloor) floor = medianOf(f.totals);
        const double median = medianOf(c.totals);
        char ratio[16] = "";
        if (c.isFloor)
            snprintf(ratio, sizeof ratio, "floor");
        else if (floor > 0)
            snprintf(ratio, sizeof ratio, "%.2f", median / floor);
        printf("%-26s %-22s %10.3f %10.3f %7d %10.1f %10.1f %7s\n", c.group.c_str(), c.name.c_str(), median / 1000,
               worstOf(c.totals) / 1000, c.callsPerPiece, medianOf(c.calls), worstOf(c.calls), ratio);
    }
    printf("\n%d rounds, each running every case once in a shuffled order; medians and worsts are over the "
           "rounds, the calls' over every call of every round; x floor is the median against the floor's "
           "median of the same rounds.\n",
           rounds);
}

void defineCases()
{
    char group[64];
    for (int w : {1920, 3840}) {
        snprintf(group, sizeof group, "convert %dx%d", w, heightOf(w));
        addCase(group, "memcpy of the surface", 1, nullptr, runSurfaceMemcpy, w);
        for (int rate : {1, 2, 4}) {
            char name[32];
            snprintf(name, sizeof name, "rate %d, bands", rate);
            addCase(group, name, 0, nullptr, runConvertBands, w, rate);
            snprintf(name, sizeof name, "rate %d, one call", rate);
            addCase(group, name, 0, nullptr, runConvertWhole, w, rate);
        }
    }
    for (int w : {1920, 3840}) {
        snprintf(group, sizeof group, "png %dx%d", w, heightOf(w));
        addCase(group, "compress(), level 6", 1, nullptr, runCompressFloor, w);
        for (int mode : {ONE_SLICE, CA_BUDGET, ONE_PIECE}) addCase(group, kModeNames[mode], 0, preparePng, runPng, w, mode);
    }
    for (int w : {1920, 3840}) {
        snprintf(group, sizeof group, "save %dx%d", w, heightOf(w));
        addCase(group, "fwrite and move", 1, nullptr, runWriteFloor, w);
        for (int mode : {ONE_SLICE, CA_BUDGET, ONE_PIECE})
            addCase(group, kModeNames[mode], 0, prepareSave, runSave, w, mode);
    }
    addCase("transfer 16 MiB deflated", "digest+inflate+write", 1, nullptr, runTransferFloor);
    for (int mode : {ONE_SLICE, CA_BUDGET, ONE_PIECE})
        addCase("transfer 16 MiB deflated", kModeNames[mode], 0, prepareTransfer, runTransfer, 0, mode);
    addCase("digest 1920x1080 surface", "memcpy", 1, nullptr, runSurfaceMemcpy, 1920);
    addCase("digest 1920x1080 surface", "the module's digest", 0, nullptr, runDigest);
    addCase("scan 4 MiB, ordinary", "bare byte loop", 1, prepareByteLoop, runByteLoopFloor, 0);
    addCase("scan 4 MiB, ordinary", "slice a call", 0, prepareScan, runScan, 0);
    addCase("scan 4 MiB, adversarial", "bare byte loop", 1, prepareByteLoop, runByteLoopFloor, 1);
    addCase("scan 4 MiB, adversarial", "slice a call", 0, prepareScan, runScan, 1);
}

int makeFolder(const std::string& path)
{
    return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 10;
    const char* only = nullptr;
    g_work_folder = "gvbench-work";
    for (int i = 1; i < argc; ++i) {
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--rounds") == 0 && v) {
            rounds = atoi(v);
            ++i;
        } else if (strcmp(argv[i], "--work") == 0 && v) {
            g_work_folder = v;
            ++i;
        } else if (strcmp(argv[i], "--only") == 0 && v) {
            only = v;
            ++i;
        } else {
            fprintf(stderr, "usage: gvstages_i686.exe [--rounds N] [--work FOLDER] [--only TEXT]\n");
            return 1;
        }
    }
    if (rounds < 1) {
        fprintf(stderr, "gvstages: --rounds wants a number from 1\n");
        return 1;
    }
    if (g_work_folder.empty() || g_work_folder.back() != '\\') g_work_folder += '\\';
    if (!makeFolder(g_work_folder) || !makeFolder(g_work_folder + "scrnshot")) {
        fprintf(stderr, "gvstages: cannot make the folder %s\n", g_work_folder.c_str());
        return 2;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ticksPerMicro = (double)frequency.QuadPart / 1e6;

    cl_initState();
    cl_copyText(g_output.moduleFolder, g_work_folder.c_str(), MODULE_FOLDER_SIZE);
    defineCases();
    if (only) {
        std::vector<Case> kept;
        for (const Case& c : g_cases)
            if (c.group.find(only) != std::string::npos) kept.push_back(c);
        g_cases.swap(kept);
    }
    // Inputs are made before the first round: no round pays for them.
    for (const Case& c : g_cases) {
        if (c.group.find("png") == 0 || c.group.find("save") == 0) pngFile(c.a);
        if (c.group.find("transfer") == 0 || c.group.find("digest") == 0) sentFile();
    }
    printf("gvstages_i686: %d case(s), %d round(s), performance counter at %.0f Hz\n", (int)g_cases.size(), rounds,
           (double)frequency.QuadPart);
    for (const Case& c : g_cases) {
        if (c.isFloor && c.group.find("png") == 0)
            printf("  %s: stamped picture %lu bytes, PNG file %lu bytes\n", c.group.c_str(),
                   (unsigned long)stamped(c.a).bytes.size(), (unsigned long)pngFile(c.a).size());
        if (c.isFloor && c.group.find("transfer") == 0)
            printf("  %s: %lu bytes sent, %lu plain\n", c.group.c_str(), (unsigned long)sentFile().deflated.size(),
                   (unsigned long)sentFile().plainSize);
    }
    fflush(stdout);

    std::vector<size_t> order(g_cases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    uint32_t state = 20;
    for (int round = 0; round < rounds; ++round) {
        // Fisher-Yates with the runtime's generator: the same orders every run.
        for (size_t i = order.size(); i > 1; --i) {
            state = state * 214013u + 2531011u;
            std::swap(order[i - 1], order[((state >> 16) & 0x7FFF) % i]);
        }
        for (size_t k : order) {
            Case& c = g_cases[k];
            c.prepare(c);
            Piece piece;
            c.run(c, &piece);
            c.totals.push_back(piece.total());
            c.calls.insert(c.calls.end(), piece.calls.begin(), piece.calls.end());
            c.callsPerPiece = (int)piece.calls.size();
        }
        fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }
    printTable(rounds);
    cl_releaseState();
    if (g_faults) {
        printf("%d run(s) did not give the bytes they should (see above)\n", g_faults);
        return 1;
    }
    printf("every way of running a stage gave the same bytes\n");
    return 0;
}

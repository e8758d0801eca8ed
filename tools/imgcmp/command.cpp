// command.cpp -- gvimgcmp: does a screenshot show the frame an X dump shows?
//
//   gvimgcmp SHOT.png CAPTURE.xwd --window X,Y,W,H
//            [--request W H XPOS YPOS RATE | --player] [--frame L,T,R,B]
//            [--max-diff N] [--diff-out FILE.ppm]
//
// SHOT.png is a screenshot as the module sends it; CAPTURE.xwd an xwd dump
// of the game taken at the same still moment. --window is where the game's
// client area (W x H, the module's screen) lies on the dump: 0,0,W,H for a
// dump of the window itself, the window's position for one of the root.
// The request is the server's five numbers after its request number, or
// the player's own screenshot with the options it starts with (640 480 50
// 50 1). The stamp names the capture method. The read-back reads the client
// area. DirectDraw reads the screen from the window's rectangle, frame
// included, and counts that rectangle's right and bottom edges in, so its
// screen is a pixel wider and higher than the window: --frame is the
// window's rectangle relative to the client area's corner as Windows gives
// it (what AdjustWindowRect makes of 0,0,W,H for the window's style;
// tests/e2e's peer_screenshot_frame.exe prints it for gvhost's). The
// default, 0,0,W,H, is a window without a frame.
//
// The picture area is sampled from the dump as the module samples the
// screen, and compared channel by channel. Exit code 0 when every channel's
// mean absolute difference is at most --max-diff (default 8), 1 when one is
// above it or the stamp says the module captured nothing, 2 for bad
// arguments, an unreadable file, or a stamp that does not fit the request.
// --diff-out writes the absolute differences as a PPM picture.

#include "command.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "image_read.h"
#include "picture_compare.h"
#include "screenshot/screenshot.h"
#include "shot_layout.h"

namespace gvimgcmp {

namespace {

// No dump or screenshot comes near this; a larger file is not one.
const size_t kMaxFileBytes = size_t(1) << 30;
const long kMaxCoordinate = 1000000;

struct Options {
    const char* shot = nullptr;
    const char* dump = nullptr;
    bool haveWindow = false, haveFrame = false, haveRequest = false, player = false;
    Rect window;
    Frame frame;
    Request request;
    double maxDiff = 8;
    const char* diffOut = nullptr;
};

int usage(FILE* err)
{
    fprintf(err,
            "usage: gvimgcmp SHOT.png CAPTURE.xwd --window X,Y,W,H\n"
            "                [--request W H XPOS YPOS RATE | --player] [--frame L,T,R,B]\n"
            "                [--max-diff N] [--diff-out FILE.ppm]\n");
    return kExitBadInput;
}

int complain(FILE* err, const std::string& text)
{
    fprintf(err, "imgcmp: %s\n", text.c_str());
    return kExitBadInput;
}

// Four signed decimal numbers separated by commas, nothing else.
bool fourNumbers(const char* text, int32_t out[4])
{
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != ',') return false;
        if (!(*p == '-' || (*p >= '0' && *p <= '9'))) return false;
        char* end = nullptr;
        errno = 0;
        const long v = strtol(p, &end, 10);
        if (errno != 0 || end == p || v < -kMaxCoordinate || v > kMaxCoordinate) return false;
        out[i] = static_cast<int32_t>(v);
        p = end;
    }
    return *p == 0;
}

bool windowOf(const char* text, Rect* out)
{
    int32_t v[4];
    if (!fourNumbers(text, v) || v[2] < 1 || v[3] < 1) return false;
    *out = Rect{v[0], v[1], v[2], v[3]};
    return true;
}

bool frameOf(const char* text, Frame* out)
{
    int32_t v[4];
    if (!fourNumbers(text, v) || v[2] <= v[0] || v[3] <= v[1]) return false;
    *out = Frame{v[0], v[1], v[2], v[3]};
    return true;
}

bool limitOf(const char* text, double* out)
{
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || *end != 0 || !isfinite(v) || v < 0 || v > 255) return false;
    *out = v;
    return true;
}

// 0 when the arguments make a comparison, else the usage's exit code.
int parseArguments(int argc, const char* const* argv, Options* o, FILE* err)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool valued = i + 1 < argc;
        if (strcmp(a, "--window") == 0 && valued) {
            if (!windowOf(argv[++i], &o->window)) return complain(err, "--window takes X,Y,W,H with W and H at least 1");
            o->haveWindow = true;
        } else if (strcmp(a, "--frame") == 0 && valued) {
            if (!frameOf(argv[++i], &o->frame)) return complain(err, "--frame takes LEFT,TOP,RIGHT,BOTTOM");
            o->haveFrame = true;
        } else if (strcmp(a, "--request") == 0 && i + 5 < argc) {
            Request& r = o->request;
            r.server = true;
            std::string* fields[] = {&r.width, &r.height, &r.xPos, &r.yPos, &r.rate};
            for (std::string* f : fields) *f = argv[++i];
            o->haveRequest = true;
        } else if (strcmp(a, "--player") == 0) {
            o->player = true;
        } else if (strcmp(a, "--max-diff") == 0 && valued) {
            if (!limitOf(argv[++i], &o->maxDiff)) return complain(err, "--max-diff takes a number from 0 to 255");
        } else if (strcmp(a, "--diff-out") == 0 && valued) {
            o->diffOut = argv[++i];
        } else if (a[0] == '-' || o->dump) {
            return usage(err);
        } else {
            (o->shot ? o->dump : o->shot) = a;
        }
    }
    if (!o->dump || !o->haveWindow) return usage(err);
    if (o->haveRequest == o->player) return complain(err, "say which screenshot it is: --request W H XPOS YPOS RATE or --player");
    if (o->player) o->request = playerDefaults();
    if (!o->haveFrame) {
        o->frame.right = o->window.width;
        o->frame.bottom = o->window.height;
    }
    return 0;
}

bool readWhole(const char* path, Bytes* out, std::string* why)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        *why = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && out->size() <= kMaxFileBytes)
        out->insert(out->end(), chunk, chunk + n);
    const bool good = !ferror(f) && out->size() <= kMaxFileBytes;
    fclose(f);
    if (!good) *why = std::string("cannot read ") + path + (out->size() > kMaxFileBytes ? ": larger than 1 GiB" : "");
    return good;
}

bool loadImage(const char* path, bool png, Image* out, std::string* why)
{
    Bytes file;
    if (!readWhole(path, &file, why)) return false;
    std::string reason;
    if (png ? readPng(file, out, &reason) : readXwd(file, out, &reason)) return true;
    *why = std::string(path) + ": " + reason;
    return false;
}

// The stamp's own account of the capture must be the one the request gives
// on this screen: otherwise the comparison would be of the wrong rectangle.
bool stampAgrees(const std::string lines[STAMP_LINES], Method method, const Asked& asked, const Sampling& s,
                 std::string* why)
{
    char expected[128];
    snprintf(expected, sizeof expected, "Resulting: w=%d X h=%d sample=%d", s.columns, s.rows, s.rate);
    const std::string& line5 = lines[4];
    if (line5.compare(0, strlen(expected), expected) != 0) {
        *why = "the stamp says \"" + line5 + "\", the request on this window gives \"" + expected + "\"";
        return false;
    }
    // The read-back leaves line 4 empty; DirectDraw's names what was asked.
    if (method != kMethodDirectDraw) return true;
    snprintf(expected, sizeof expected, "Attempted: w=%d X h=%d at (x=%d%%,y=%d%%)", asked.width, asked.height,
             asked.xPercent, asked.yPercent);
    if (lines[3] != expected) {
        *why = "the stamp says \"" + lines[3] + "\", the request gives \"" + expected + "\"";
        return false;
    }
    return true;
}

} // namespace

int run(int argc, const char* const* argv, FILE* out, FILE* err)
{
    Options o;
    if (const int bad = parseArguments(argc, argv, &o, err)) return bad;
    Image shot, dump;
    std::string why;
    if (!loadImage(o.shot, true, &shot, &why) || !loadImage(o.dump, false, &dump, &why)) return complain(err, why);

    uint32_t rows = 0;
    if (!pictureRows(shot, &rows, &why)) return complain(err, std::string(o.shot) + ": " + why);
    std::string lines[STAMP_LINES];
    for (int k = 0; k < STAMP_LINES; ++k) lines[k] = stampLine(shot, rows, k);
    Method method = kMethodNone;
    int code = 0;
    if (!methodOf(lines[0], &method, &code))
        return complain(err, std::string(o.shot) + ": the stamp's first line names no capture method: \"" + lines[0] + "\"");
    if (method == kMethodNone) {
        fprintf(out, "imgcmp: %s: the module captured nothing: \"%s\" \"%s\"\n", o.shot, lines[3].c_str(), lines[4].c_str());
        return kExitDifferent;
    }

    Asked asked;
    Sampling sampling;
    Area area;
    if (!askedOf(o.request, &asked, &why)) return complain(err, why);
    const Rect screen = moduleScreen(method, o.window, o.frame);
    if (!samplingOf(asked, method, screen, &sampling, &why)) return complain(err, why);
    if (!stampAgrees(lines, method, asked, sampling, &why)) return complain(err, std::string(o.shot) + ": " + why);
    if (!pictureArea(shot, uint32_t(sampling.columns), uint32_t(sampling.rows), &area, &why))
        return complain(err, std::string(o.shot) + ": " + why);

    Difference d;
    if (!comparePicture(shot, area, dump, sampling, &d, &why)) return complain(err, std::string(o.dump) + ": " + why);
    if (o.diffOut && !writePpm(o.diffOut, d.diff)) return complain(err, std::string("cannot write ") + o.diffOut);

    const Rect& r = sampling.read;
    fprintf(out, "imgcmp: read by %s: %dx%d from %d,%d of the dump, sample rate %d; picture at %u,%u of the %ux%u shot\n",
            methodName(method), r.width, r.height, r.left, r.top, sampling.rate, area.left, area.top, shot.width,
            shot.height);
    fprintf(out, "imgcmp: worst pixel difference R %d G %d B %d\n", d.worst[0], d.worst[1], d.worst[2]);
    const bool same = d.mean[0] <= o.maxDiff && d.mean[1] <= o.maxDiff && d.mean[2] <= o.maxDiff;
    fprintf(out, "imgcmp: %ux%u picture, mean abs diff R %.2f G %.2f B %.2f (max %g): %s\n", area.columns, area.rows,
            d.mean[0], d.mean[1], d.mean[2], o.maxDiff, same ? "ok" : "too different");
    return same ? kExitSame : kExitDifferent;
}

} // namespace gvimgcmp

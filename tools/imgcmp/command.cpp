// command.cpp -- gvimgcmp: does a picture of the game show the frame an X dump shows?
//
//   gvimgcmp SHOT.png CAPTURE.xwd --window X,Y,W,H
//            [--request W H XPOS YPOS RATE | --player] [--frame L,T,R,B]
//            [--max-diff N] [--pixel-tolerance N [--controls]] [--diff-out FILE.ppm]
//   gvimgcmp --readback PICTURE.ppm CAPTURE.xwd --window X,Y,W,H --rect X,Y,W,H
//            [--clipped] [--max-diff N] [--pixel-tolerance N [--controls]] [--diff-out FILE.ppm]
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
// default, 0,0,W,H, is a window without a frame. The picture area is
// sampled from the dump as the module samples the screen.
//
// With --readback, PICTURE.ppm is what the game's read-back test
// (gvglue_readback_test) wrote for the rectangle --rect, x and y from the
// window's bottom left as the read-back was asked: its part inside the
// window is compared with the dump. --clipped says the rectangle reaches
// beyond the window, and every pixel of it outside the window must be black.
//
// The comparison is channel by channel. Exit code 0 when every channel's
// mean absolute difference is at most --max-diff (default 8), with
// --pixel-tolerance N every pixel's every channel within N, and with
// --controls the picture has detail enough for the comparison to mean
// something: taken one row off, one column off, or upside down, it would
// differ by more than N in at least 1000 pixels. 1 when a check fails or
// the stamp says the module captured nothing, 2 for bad arguments, an
// unreadable file, a stamp that does not fit the request, or a rectangle
// that misses the window. --diff-out writes the absolute differences as a
// PPM picture.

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
// A wrong read (a row or a column off, upside down) must show in at least
// this many pixels: fewer could be the few the scene changed between the
// read and the dump, and then a right read would look no different.
const uint64_t kControlPixels = 1000;

struct Options {
    const char* shot = nullptr; // the screenshot, or with --readback the test's picture
    const char* dump = nullptr;
    bool readBack = false;
    bool haveWindow = false, haveFrame = false, haveRequest = false, player = false, haveRect = false;
    bool clipped = false, controls = false;
    Rect window;
    Frame frame;
    Request request;
    ReadBackRect rect;
    double maxDiff = 8;
    int tolerance = -1; // none asked
    const char* diffOut = nullptr;
};

int usage(FILE* err)
{
    fprintf(err,
            "usage: gvimgcmp SHOT.png CAPTURE.xwd --window X,Y,W,H\n"
            "                [--request W H XPOS YPOS RATE | --player] [--frame L,T,R,B]\n"
            "                [--max-diff N] [--pixel-tolerance N [--controls]] [--diff-out FILE.ppm]\n"
            "       gvimgcmp --readback PICTURE.ppm CAPTURE.xwd --window X,Y,W,H --rect X,Y,W,H\n"
            "                [--clipped] [--max-diff N] [--pixel-tolerance N [--controls]] [--diff-out FILE.ppm]\n");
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

// The same four numbers as a window's, counted from the bottom left.
bool rectOf(const char* text, ReadBackRect* out)
{
    Rect r;
    if (!windowOf(text, &r)) return false;
    *out = ReadBackRect{r.left, r.top, r.width, r.height};
    return true;
}

bool frameOf(const char* text, Frame* out)
{
    int32_t v[4];
    if (!fourNumbers(text, v) || v[2] <= v[0] || v[3] <= v[1]) return false;
    *out = Frame{v[0], v[1], v[2], v[3]};
    return true;
}

// A level: a whole number from 0 to 255.
bool levelOf(const char* text, int* out)
{
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != 0 || v > 255) return false;
    *out = static_cast<int>(v);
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
        } else if (strcmp(a, "--readback") == 0) {
            o->readBack = true;
        } else if (strcmp(a, "--rect") == 0 && valued) {
            if (!rectOf(argv[++i], &o->rect)) return complain(err, "--rect takes X,Y,W,H with W and H at least 1");
            o->haveRect = true;
        } else if (strcmp(a, "--clipped") == 0) {
            o->clipped = true;
        } else if (strcmp(a, "--pixel-tolerance") == 0 && valued) {
            if (!levelOf(argv[++i], &o->tolerance)) return complain(err, "--pixel-tolerance takes a whole number from 0 to 255");
        } else if (strcmp(a, "--controls") == 0) {
            o->controls = true;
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
    // The controls count the pixels a wrong read would put out of tolerance.
    if (o->controls && o->tolerance < 0) return complain(err, "--controls counts pixels out of --pixel-tolerance: give one");
    if (o->readBack) {
        if (!o->haveRect) return complain(err, "--readback needs the rectangle the read-back was asked for: --rect X,Y,W,H");
        if (o->haveRequest || o->player || o->haveFrame)
            return complain(err, "--request, --player and --frame are the module's screenshot's, not the read-back test's");
        return 0;
    }
    if (o->haveRect || o->clipped) return complain(err, "--rect and --clipped go with --readback");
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

typedef bool (*Reader)(const Bytes& file, Image* out, std::string* why);

bool loadImage(const char* path, Reader reader, Image* out, std::string* why)
{
    Bytes file;
    if (!readWhole(path, &file, why)) return false;
    std::string reason;
    if (reader(file, out, &reason)) return true;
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

struct Control {
    Pick pick;
    const char* name;
};
const Control kControls[] = {
    {kPickNextRow, "one row off"},
    {kPickNextColumn, "one column off"},
    {kPickUpsideDown, "upside down"},
};

// The comparison of the picture's area with the dump's sampled pixels, a
// line for each finding on `out`: the means, with a tolerance every pixel,
// with the controls each wrong pick. Returns the exit code.
int judge(const Options& o, const Image& picture, const Area& area, const Image& dump, const Sampling& sampling,
          FILE* out, FILE* err)
{
    const int tolerance = o.tolerance < 0 ? 255 : o.tolerance;
    Difference d;
    std::string why;
    if (!comparePicture(picture, area, dump, sampling, kPickAsRead, tolerance, &d, &why))
        return complain(err, std::string(o.dump) + ": " + why);
    if (o.diffOut && !writePpm(o.diffOut, d.diff)) return complain(err, std::string("cannot write ") + o.diffOut);

    fprintf(out, "imgcmp: worst pixel difference R %d G %d B %d\n", d.worst[0], d.worst[1], d.worst[2]);
    bool same = d.mean[0] <= o.maxDiff && d.mean[1] <= o.maxDiff && d.mean[2] <= o.maxDiff;
    fprintf(out, "imgcmp: %ux%u picture, mean abs diff R %.2f G %.2f B %.2f (max %g): %s\n", area.columns, area.rows,
            d.mean[0], d.mean[1], d.mean[2], o.maxDiff, same ? "ok" : "too different");
    if (o.tolerance >= 0) {
        if (d.over == 0) {
            fprintf(out, "imgcmp: every pixel within %d of the dump\n", o.tolerance);
        } else {
            fprintf(out, "imgcmp: %llu of the %llu pixels differ from the dump by more than %d\n",
                    (unsigned long long)d.over, (unsigned long long)d.pixels, o.tolerance);
            same = false;
        }
    }
    if (!o.controls) return same ? kExitSame : kExitDifferent;
    for (const Control& c : kControls) {
        Difference wrong;
        if (!comparePicture(picture, area, dump, sampling, c.pick, tolerance, &wrong, &why))
            return complain(err, std::string(o.dump) + ": " + why);
        const bool tells = wrong.over >= kControlPixels;
        fprintf(out, "imgcmp: %s, the picture would differ in %llu pixels%s\n", c.name, (unsigned long long)wrong.over,
                tells ? "" : ": too plain to tell a wrong read from a right one");
        if (!tells) same = false;
    }
    return same ? kExitSame : kExitDifferent;
}

// The module's screenshot: the stamp says how it was captured, the request
// what; the picture area is found between the stamp's margins.
int compareShot(const Options& o, FILE* out, FILE* err)
{
    Image shot, dump;
    std::string why;
    if (!loadImage(o.shot, readPng, &shot, &why) || !loadImage(o.dump, readXwd, &dump, &why)) return complain(err, why);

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

    const Rect& r = sampling.read;
    fprintf(out, "imgcmp: read by %s: %dx%d from %d,%d of the dump, sample rate %d; picture at %u,%u of the %ux%u shot\n",
            methodName(method), r.width, r.height, r.left, r.top, sampling.rate, area.left, area.top, shot.width,
            shot.height);
    return judge(o, shot, area, dump, sampling, out, err);
}

// The read-back test's picture: the rectangle as asked, its part in the
// window against the dump, and with --clipped the rest black.
int compareReadBack(const Options& o, FILE* out, FILE* err)
{
    Image picture, dump;
    std::string why;
    if (!loadImage(o.shot, readPpm, &picture, &why) || !loadImage(o.dump, readXwd, &dump, &why))
        return complain(err, why);
    const ReadBackRect& asked = o.rect;
    if (picture.width != uint32_t(asked.width) || picture.height != uint32_t(asked.height))
        return complain(err, std::string(o.shot) + ": a picture of " + std::to_string(picture.width) + " x " +
                                 std::to_string(picture.height) + ", not of the " + std::to_string(asked.width) + " x " +
                                 std::to_string(asked.height) + " asked for");
    const Rect& w = o.window;
    if (w.left < 0 || w.top < 0 || int64_t(w.left) + w.width > dump.width || int64_t(w.top) + w.height > dump.height)
        return complain(err, std::string(o.dump) + ": the " + std::to_string(w.width) + " x " + std::to_string(w.height) +
                                 " window at " + std::to_string(w.left) + "," + std::to_string(w.top) +
                                 " is not inside the dump's " + std::to_string(dump.width) + " x " +
                                 std::to_string(dump.height));
    Area inside;
    Sampling sampling;
    if (!readBackTestPlacement(w, asked, &inside, &sampling, &why)) return complain(err, why);
    fprintf(out, "imgcmp: read back %dx%d at %d,%d from the window's bottom left; %ux%u of it at %u,%u is the dump's from %d,%d\n",
            asked.width, asked.height, asked.x, asked.y, inside.columns, inside.rows, inside.left, inside.top,
            sampling.firstX, sampling.firstY);

    bool clippedOk = true;
    if (o.clipped) {
        uint64_t outside = 0, lit = 0;
        outsideArea(picture, inside, &outside, &lit);
        if (outside == 0)
            return complain(err, "--clipped, but the rectangle lies inside the window: nothing would show the clipping");
        if (lit == 0) {
            fprintf(out, "imgcmp: all %llu pixels outside the window are black\n", (unsigned long long)outside);
        } else {
            fprintf(out, "imgcmp: %llu of the %llu pixels outside the window are not black\n", (unsigned long long)lit,
                    (unsigned long long)outside);
            clippedOk = false;
        }
    }
    const int verdict = judge(o, picture, inside, dump, sampling, out, err);
    return verdict == kExitSame && !clippedOk ? kExitDifferent : verdict;
}

} // namespace

int run(int argc, const char* const* argv, FILE* out, FILE* err)
{
    Options o;
    if (const int bad = parseArguments(argc, argv, &o, err)) return bad;
    return o.readBack ? compareReadBack(o, out, err) : compareShot(o, out, err);
}

} // namespace gvimgcmp

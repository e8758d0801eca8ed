// png_probe.cpp -- reads a screenshot PNG and reports what the end-to-end tests check
//
//   png_probe FILE size
//       "size W H": the picture's size
//   png_probe FILE pixel X Y
//       "pixel X Y R G B"
//   png_probe FILE cell X Y ROWS
//       ROWS lines of 7 characters, the glyph cell at column X, row Y: 'X' for
//       white ink (255 255 255), '.' for black (0 0 0), '?' for anything else
//   png_probe FILE area LEFT TOP RW RH SCREEN_W SCREEN_H X0 Y0 RATE
//       compares the RW x RH block at LEFT, TOP with the host's picture on a
//       SCREEN_W x SCREEN_H window sampled every RATE pixels from the screen
//       pixel X0, Y0 (counted from the top left): pixel (c, r) of the block
//       must be the host's colour of (X0 + c * RATE, Y0 + r * RATE). Prints
//       "area: N pixels, M differ" and the first differences; exit code 0
//       only when none differs
//   png_probe FILE fill LEFT TOP RW RH R G B
//       the RW x RH block at LEFT, TOP must be all of the colour R G B: prints
//       "fill: N pixels, M differ" and the first differences; exit code 0
//       only when none differs
//
// Exit codes: 0 as above, 1 a difference, 2 bad arguments or an unreadable file.
// The host's picture is recomputed here from its own definition (the host
// draws it with scissored clears: eight colour bars in the upper half, a grey
// ramp of 16 steps, then a ramp of 16 steps from green to red over blue 128).

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;    // 3 bytes a pixel, top row first
};

bool readPicture(const char* path, Picture* out)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        fprintf(stderr, "png_probe: %s: %s\n", path, image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        fprintf(stderr, "png_probe: %s: a picture of %u x %u\n", path, image.width, image.height);
        png_image_free(&image);
        return false;
    }
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr)) {
        fprintf(stderr, "png_probe: %s: %s\n", path, image.message);
        png_image_free(&image);
        return false;
    }
    return true;
}

const unsigned char kBars[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

// The host's colour of screen pixel (x, y), y counted from the top.
void hostColour(int x, int y, int width, int height, unsigned char rgb[3])
{
    if (y < height / 2) {
        memcpy(rgb, kBars[x * 8 / width], 3);
        return;
    }
    const int step = x * 16 / width;
    if (y < 3 * height / 4) {
        rgb[0] = rgb[1] = rgb[2] = static_cast<unsigned char>(17 * step);
        return;
    }
    rgb[0] = static_cast<unsigned char>(17 * step);
    rgb[1] = static_cast<unsigned char>(255 - 17 * step);
    rgb[2] = 128;
}

bool number(const char* text, int* out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 100000) return false;
    *out = static_cast<int>(v);
    return true;
}

const unsigned char* at(const Picture& p, int x, int y)
{
    return &p.rgb[(static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 3];
}

int usage()
{
    fprintf(stderr, "usage: png_probe FILE size | pixel X Y | cell X Y ROWS |\n"
                    "       area LEFT TOP RW RH SCREEN_W SCREEN_H X0 Y0 RATE |\n"
                    "       fill LEFT TOP RW RH R G B\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return usage();
    const char* what = argv[2];
    int v[9] = {0};
    const int want = !strcmp(what, "size") ? 0 : !strcmp(what, "pixel") ? 2 : !strcmp(what, "cell") ? 3
                   : !strcmp(what, "area") ? 9 : !strcmp(what, "fill") ? 7 : -1;
    if (want < 0 || argc != 3 + want) return usage();
    for (int i = 0; i < want; ++i)
        if (!number(argv[3 + i], &v[i])) return usage();
    Picture p;
    if (!readPicture(argv[1], &p)) return 2;

    if (!strcmp(what, "size")) {
        printf("size %d %d\n", p.width, p.height);
        return 0;
    }
    if (!strcmp(what, "pixel")) {
        if (v[0] >= p.width || v[1] >= p.height) {
            fprintf(stderr, "png_probe: %d,%d is outside the %d x %d picture\n", v[0], v[1], p.width, p.height);
            return 2;
        }
        const unsigned char* c = at(p, v[0], v[1]);
        printf("pixel %d %d %u %u %u\n", v[0], v[1], c[0], c[1], c[2]);
        return 0;
    }
    if (!strcmp(what, "cell")) {
        if (v[0] + 7 > p.width || v[1] + v[2] > p.height) {
            fprintf(stderr, "png_probe: the cell is outside the %d x %d picture\n", p.width, p.height);
            return 2;
        }
        for (int r = 0; r < v[2]; ++r) {
            char row[8];
            for (int c = 0; c < 7; ++c) {
                const unsigned char* px = at(p, v[0] + c, v[1] + r);
                const bool white = px[0] == 255 && px[1] == 255 && px[2] == 255;
                const bool black = px[0] == 0 && px[1] == 0 && px[2] == 0;
                row[c] = white ? 'X' : black ? '.' : '?';
            }
            row[7] = 0;
            printf("%s\n", row);
        }
        return 0;
    }

    if (!strcmp(what, "fill")) {
        const int left = v[0], top = v[1], rw = v[2], rh = v[3];
        if (rw < 1 || rh < 1 || left + rw > p.width || top + rh > p.height || v[4] > 255 || v[5] > 255 ||
            v[6] > 255) {
            fprintf(stderr, "png_probe: the block does not fit the %d x %d picture\n", p.width, p.height);
            return 2;
        }
        const unsigned char expected[3] = {static_cast<unsigned char>(v[4]), static_cast<unsigned char>(v[5]),
                                           static_cast<unsigned char>(v[6])};
        int differ = 0, shown = 0;
        for (int r = 0; r < rh; ++r)
            for (int c = 0; c < rw; ++c) {
                const unsigned char* got = at(p, left + c, top + r);
                if (memcmp(got, expected, 3) == 0) continue;
                ++differ;
                if (shown < 5) {
                    ++shown;
                    printf("fill: at %d,%d %u %u %u, not %u %u %u\n", c, r, got[0], got[1], got[2], expected[0],
                           expected[1], expected[2]);
                }
            }
        printf("fill: %d pixels, %d differ\n", rw * rh, differ);
        return differ ? 1 : 0;
    }

    const int left = v[0], top = v[1], rw = v[2], rh = v[3], sw = v[4], sh = v[5], x0 = v[6], y0 = v[7], rate = v[8];
    if (rw < 1 || rh < 1 || sw < 1 || sh < 1 || rate < 1 || left + rw > p.width || top + rh > p.height ||
        x0 + (rw - 1) * rate >= sw || y0 + (rh - 1) * rate >= sh) {
        fprintf(stderr, "png_probe: the area does not fit the %d x %d picture or the screen\n", p.width, p.height);
        return 2;
    }
    int differ = 0, shown = 0;
    for (int r = 0; r < rh; ++r)
        for (int c = 0; c < rw; ++c) {
            unsigned char expected[3];
            hostColour(x0 + c * rate, y0 + r * rate, sw, sh, expected);
            const unsigned char* got = at(p, left + c, top + r);
            if (memcmp(got, expected, 3) == 0) continue;
            ++differ;
            if (shown < 5) {
                ++shown;
                printf("area: at %d,%d (screen %d,%d) %u %u %u, the host drew %u %u %u\n", c, r, x0 + c * rate,
                       y0 + r * rate, got[0], got[1], got[2], expected[0], expected[1], expected[2]);
            }
        }
    printf("area: %d pixels, %d differ\n", rw * rh, differ);
    return differ ? 1 : 0;
}

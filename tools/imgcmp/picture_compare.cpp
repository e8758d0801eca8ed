// picture_compare.cpp -- differences between the picture and the dump

#include "picture_compare.h"

#include <stdio.h>

namespace gvimgcmp {

namespace {

// Sets the reason and returns false, so a check can report and leave in one return statement.
bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

// Checked once for the corners: every sampled pixel lies between them.
bool insideDump(const Image& dump, const Sampling& s, std::string* why)
{
    // Widened to 64 bits before multiplying, so a far-off corner cannot wrap back into range. With
    // firstX 10, 5 columns and rate 2, lastX is 18.
    const int64_t lastX = int64_t(s.firstX) + int64_t(s.columns - 1) * s.rate;
    const int64_t lastY = int64_t(s.firstY) + int64_t(s.rows - 1) * s.rate;
    // The tests for negative starts also make the later casts of firstX and firstY to uint32_t
    // valid.
    if (s.firstX >= 0 && s.firstY >= 0 && lastX < dump.width && lastY < dump.height) return true;
    return fail(why, "the capture samples the dump's pixels " + std::to_string(s.firstX) + "," + std::to_string(s.firstY) +
                         " to " + std::to_string(lastX) + "," + std::to_string(lastY) + ", outside its " +
                         std::to_string(dump.width) + " x " + std::to_string(dump.height) +
                         " (a dump of the root window holds what lies around the game's window)");
}

// The shot's pixel that `pick` holds against sample (c, r) of the area, or
// false where it has none (past the area's last row or column).
bool picked(const Area& area, Pick pick, uint32_t c, uint32_t r, uint32_t* x, uint32_t* y)
{
    switch (pick) {
    case kPickNextRow:
        // r is a local copy, so stepping it leaves the caller's loop alone. In an area of 480
        // rows, row 479 has no next row and is skipped.
        if (++r >= area.rows) return false;
        break;
    case kPickNextColumn:
        if (++c >= area.columns) return false;
        break;
    case kPickUpsideDown: r = area.rows - 1 - r; break;
    case kPickAsRead: break;
    }
    *x = area.left + c;
    *y = area.top + r;
    return true;
}

} // namespace

// Counts and worst values add to what `out` already holds, while the sums start at zero, so pass a
// fresh Difference. The area must lie within the shot, because pixel() indexes without a bounds
// check.
bool comparePicture(const Image& shot, const Area& area, const Image& dump, const Sampling& sampling, Pick pick,
                    int tolerance, Difference* out, std::string* why)
{
    if (area.columns != uint32_t(sampling.columns) || area.rows != uint32_t(sampling.rows))
        return fail(why, "the picture area and the sampling differ in size");
    if (!insideDump(dump, sampling, why)) return false;
    Image& diff = out->diff;
    diff.width = area.columns;
    diff.height = area.rows;
    diff.rgb.assign(3 * size_t(area.columns) * area.rows, 0);
    uint64_t sum[3] = {0, 0, 0};
    uint8_t* d = diff.rgb.data();
    for (uint32_t r = 0; r < area.rows; ++r) {
        const uint32_t y = uint32_t(sampling.firstY) + r * uint32_t(sampling.rate);
        // d advances in the loop header, so a pixel skipped by continue still takes up its black
        // place in the difference picture.
        for (uint32_t c = 0; c < area.columns; ++c, d += 3) {
            uint32_t shotX = 0, shotY = 0;
            if (!picked(area, pick, c, r, &shotX, &shotY)) continue;
            const uint8_t* a = shot.pixel(shotX, shotY);
            const uint8_t* b = dump.pixel(uint32_t(sampling.firstX) + c * uint32_t(sampling.rate), y);
            int pixelWorst = 0;
            for (int k = 0; k < 3; ++k) {
                const int delta = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
                d[k] = static_cast<uint8_t>(delta);
                sum[k] += uint64_t(delta);
                if (delta > out->worst[k]) out->worst[k] = delta;
                if (delta > pixelWorst) pixelWorst = delta;
            }
            ++out->pixels;
            // Judged by the worst channel, so a pixel counts once: differences 3, 9 and 12 at
            // tolerance 8 add one.
            if (pixelWorst > tolerance) ++out->over;
        }
    }
    // No pixel is compared when, say, kPickNextRow meets a one-row area; the mean is then 0
    // instead of a division by zero.
    for (int k = 0; k < 3; ++k) out->mean[k] = out->pixels ? double(sum[k]) / double(out->pixels) : 0;
    return true;
}

void outsideArea(const Image& picture, const Area& inside, uint64_t* outside, uint64_t* lit)
{
    *outside = *lit = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            // Each >= test guards the unsigned subtraction after it from wrapping. With left 10
            // and 5 columns, x 14 is inside and x 15 outside.
            if (x >= inside.left && x - inside.left < inside.columns && y >= inside.top && y - inside.top < inside.rows)
                continue;
            ++*outside;
            const uint8_t* p = picture.pixel(x, y);
            if (p[0] != 0 || p[1] != 0 || p[2] != 0) ++*lit;
        }
}

bool writePpm(const std::string& path, const Image& picture)
{
    // Binary mode keeps Windows from expanding sample bytes of value 10 into two bytes.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool good = fprintf(f, "P6\n%u %u\n255\n", picture.width, picture.height) > 0;
    good = good && fwrite(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
    // Closing flushes buffered data, so a full disk may show only here; the file is closed even
    // after a failed write, before it is removed.
    if (fclose(f) != 0) good = false;
    if (!good) remove(path.c_str());
    return good;
}

} // namespace gvimgcmp

// picture_compare.cpp -- differences between the picture and the dump

#include "picture_compare.h"

#include <stdio.h>

namespace gvimgcmp {

namespace {

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

// Checked once for the corners: every sampled pixel lies between them.
bool insideDump(const Image& dump, const Sampling& s, std::string* why)
{
    const int64_t lastX = int64_t(s.firstX) + int64_t(s.columns - 1) * s.rate;
    const int64_t lastY = int64_t(s.firstY) + int64_t(s.rows - 1) * s.rate;
    if (s.firstX >= 0 && s.firstY >= 0 && lastX < dump.width && lastY < dump.height) return true;
    return fail(why, "the capture samples the dump's pixels " + std::to_string(s.firstX) + "," + std::to_string(s.firstY) +
                         " to " + std::to_string(lastX) + "," + std::to_string(lastY) + ", outside its " +
                         std::to_string(dump.width) + " x " + std::to_string(dump.height) +
                         " (a dump of the root window holds what lies around the game's window)");
}

} // namespace

bool comparePicture(const Image& shot, const Area& area, const Image& dump, const Sampling& sampling,
                    Difference* out, std::string* why)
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
        for (uint32_t c = 0; c < area.columns; ++c, d += 3) {
            const uint8_t* a = shot.pixel(area.left + c, area.top + r);
            const uint8_t* b = dump.pixel(uint32_t(sampling.firstX) + c * uint32_t(sampling.rate), y);
            for (int k = 0; k < 3; ++k) {
                const int delta = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
                d[k] = static_cast<uint8_t>(delta);
                sum[k] += uint64_t(delta);
                if (delta > out->worst[k]) out->worst[k] = delta;
            }
        }
    }
    const double pixels = double(area.columns) * area.rows;
    for (int k = 0; k < 3; ++k) out->mean[k] = double(sum[k]) / pixels;
    return true;
}

bool writePpm(const std::string& path, const Image& picture)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool good = fprintf(f, "P6\n%u %u\n255\n", picture.width, picture.height) > 0;
    good = good && fwrite(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
    if (fclose(f) != 0) good = false;
    if (!good) remove(path.c_str());
    return good;
}

} // namespace gvimgcmp

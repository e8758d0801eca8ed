// sim_world.cpp -- what every simulated client shares: the game's tables and
// the picture they upload, encoded once with libpng

#include <png.h>

#include <algorithm>
#include <stdexcept>

#include "sim_client.h"

namespace gvload {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

} // namespace

Bytes texturedPng(int width, int height, uint32_t seed)
{
    if (width < 1 || height < 1 || width > 4096 || height > 4096)
        throw std::invalid_argument("a picture of 1 to 4096 pixels each way");
    // A scene's texture: a sky gradient over a floor of tiles, stripes of
    // wall, and sensor noise on everything, so the file is of a real
    // screenshot's size for its pixels.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint32_t r = seed | 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            const int noise = static_cast<int>(r % 24) - 12;
            int c[3];
            if (y < height / 3) {
                c[0] = 60 + y * 90 / height;
                c[1] = 90 + y * 120 / height;
                c[2] = 200 - y * 40 / height;
            } else if ((x / 24) % 5 == 0) {
                c[0] = 120 + (y % 16) * 4;
                c[1] = 100;
                c[2] = 80;
            } else {
                const bool dark = ((x / 16) + (y / 16)) % 2 == 0;
                c[0] = dark ? 70 : 150;
                c[1] = dark ? 60 : 130 + (x % 7) * 3;
                c[2] = dark ? 50 : 100;
            }
            uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(std::clamp(c[i] + noise, 0, 255));
        }

    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng: out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng: the picture could not be encoded");
    }
    png_set_write_fn(png, &file, appendBytes, noFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, &rgb[static_cast<size_t>(y) * static_cast<size_t>(width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

SimWorld SimWorld::standard(int pictureWidth, int pictureHeight)
{
    SimWorld w;
    // name, value, default, flags: a user's own variable has 0x80; the
    // sensitivity is changed from its default.
    w.cvars = {
        {"name", "Player", "Player", 0},
        {"rate", "25000", "25000", 0},
        {"snaps", "20", "20", 0},
        {"cl_maxpackets", "30", "30", 0},
        {"sensitivity", "7", "5", 0},
        {"cg_fov", "90", "90", 0},
        {"com_maxfps", "125", "85", 0},
        {"r_picmip", "1", "1", 0},
        {"mybind_speed", "1", "1", 0x80},
        {"sv_password", "secret", "", 0},
    };
    w.bindings = {
        {17, "w", "+forward"},
        {30, "a", "+moveleft"},
        {31, "s", "+back"},
        {32, "d", "+moveright"},
        {57, "space", "+moveup"},
        {178, "mouse1", "+attack"},
    };
    w.png = texturedPng(pictureWidth, pictureHeight, 0x5EED1234u);
    return w;
}

} // namespace gvload

// window_gl.cpp -- the host's window and the pictures it draws with OpenGL
//
// Two pictures. The bars (the default) are fixed so that a screenshot taken
// by the module can be compared pixel by pixel with what was drawn. For a
// client area of w x h pixels, with x counted from the left and y from the
// top row, and every division an integer one:
//
//   y <  h/2           eight colour bars, bar = x*8/w:
//                        0 white (255,255,255)   4 magenta (255,0,255)
//                        1 yellow (255,255,0)    5 red     (255,0,0)
//                        2 cyan   (0,255,255)    6 blue    (0,0,255)
//                        3 green  (0,255,0)      7 black   (0,0,0)
//   h/2 <= y < 3*h/4   grey ramp, step = x*16/w, colour (17*step, 17*step, 17*step)
//   y >= 3*h/4         colour ramp, step = x*16/w, colour (17*step, 255-17*step, 128)
//
// host_pictureColour computes the same thing for a test. Every area is
// filled by a scissored clear, which writes exact colours on any
// implementation (no rasterisation or interpolation rules to agree on).
//
// The textured picture is for timing: flat bars compress to nothing, and a
// module's screenshot cost depends on what the frame holds. It is a texture
// of the window's size made once from a seed (a colour gradient, a checker
// of 32-pixel cells, and noise of nine levels in every channel over squares
// of 2 x 2 pixels), drawn each frame moved on by (7, 3) pixels, wrapping.
// zlib keeps about a third of such a frame, much as a textured game's
// screenshot keeps a third to a half of its raw size. The same seed gives
// the same frame N in every run, and no two frames in a row are alike.

#include <windows.h>

#include <GL/gl.h>
#include <stdio.h>
#include <stdlib.h>

#include "host.h"
#include "textured_picture.h"

struct WindowState {
    HWND window;
    HDC dc;
    HGLRC context;
    int closed;
};

static WindowState s_win;
static int s_presentSolid;

struct TexturedPicture {
    int on;
    uint32_t seed;
    GLuint texture;
    int width, height; // of the texture made; 0 before the first
    unsigned frame;    // frames drawn, which sets the picture's offset
};

static TexturedPicture s_tex;

enum {
    TEX_MOVE_X = 7,
    TEX_MOVE_Y = 3
};

const uint8_t kHostSolidColour[3] = {32, 96, 160};

static const uint8_t kBars[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

void host_pictureColour(int x, int y, int width, int height, uint8_t rgb[3])
{
    if (y < height / 2) {
        const uint8_t* c = kBars[x * 8 / width];
        rgb[0] = c[0];
        rgb[1] = c[1];
        rgb[2] = c[2];
        return;
    }
    int step = x * 16 / width;
    if (y < 3 * height / 4) {
        rgb[0] = rgb[1] = rgb[2] = (uint8_t)(17 * step);
        return;
    }
    rgb[0] = (uint8_t)(17 * step);
    rgb[1] = (uint8_t)(255 - 17 * step);
    rgb[2] = 128;
}

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        s_win.closed = 1;
        return 0;
    case WM_ERASEBKGND:
        return 1; // GL paints every pixel each frame
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(window, &ps);
        EndPaint(window, &ps);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

int host_openWindow(int width, int height)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = "gvhost";
    if (!RegisterClassA(&wc)) return 0;

    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT r = {0, 0, width, height};
    AdjustWindowRect(&r, style, FALSE);
    // At the screen's corner, so a screenshot of the whole display finds it.
    s_win.window = CreateWindowA("gvhost", "gvhost", style, 0, 0, r.right - r.left,
                                 r.bottom - r.top, nullptr, nullptr, instance, nullptr);
    if (!s_win.window) return 0;
    s_win.dc = GetDC(s_win.window);

    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cAlphaBits = 8;
    pfd.cDepthBits = 24;
    pfd.iLayerType = PFD_MAIN_PLANE;
    int format = ChoosePixelFormat(s_win.dc, &pfd);
    if (!format || !SetPixelFormat(s_win.dc, format, &pfd)) return 0;
    s_win.context = wglCreateContext(s_win.dc);
    if (!s_win.context || !wglMakeCurrent(s_win.dc, s_win.context)) return 0;

    // The module reads back three bytes a pixel and expects rows without
    // gaps; the default alignment of 4 would pad rows of odd widths.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);

    ShowWindow(s_win.window, SW_SHOW);
    UpdateWindow(s_win.window);
    SetForegroundWindow(s_win.window);
    return 1;
}

void host_closeWindow()
{
    if (s_win.context) {
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(s_win.context);
    }
    if (s_win.window) {
        ReleaseDC(s_win.window, s_win.dc);
        DestroyWindow(s_win.window);
    }
    s_win = WindowState{};
}

int host_pumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return !s_win.closed;
}

// Smallest x with x * parts / size >= part: where the part-th band starts.
static int bandStart(int part, int parts, int size)
{
    return (part * size + parts - 1) / parts;
}

// Fills columns [x0, x1) of rows [top, bottom) (rows counted from the top).
static void fill(int x0, int x1, int top, int bottom, int height, const uint8_t rgb[3])
{
    if (x1 <= x0 || bottom <= top) return;
    glScissor(x0, height - bottom, x1 - x0, bottom - top);
    glClearColor(rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void host_setTexturedPicture(uint32_t seed)
{
    s_tex.on = 1;
    s_tex.seed = seed;
}

// The texture for a w x h client area, one texel a pixel; 0 without memory.
static int makeTexture(int w, int h)
{
    uint8_t* texels = (uint8_t*)malloc((size_t)w * (size_t)h * 3);
    if (!texels) return 0;
    if (!host_makeTexturedTexels(texels, w, h, s_tex.seed)) {
        free(texels);
        return 0;
    }
    if (!s_tex.texture) glGenTextures(1, &s_tex.texture);
    glBindTexture(GL_TEXTURE_2D, s_tex.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Nearest texels and no mipmaps: every pixel shows one texel as made.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, texels);
    free(texels);
    s_tex.width = w;
    s_tex.height = h;
    return 1;
}

// The texture over the whole client area, moved on by one step a frame.
static void drawTextured(int w, int h)
{
    if ((s_tex.width != w || s_tex.height != h) && !makeTexture(w, h)) {
        host_line("no memory for a %dx%d texture: the bars are drawn instead", w, h);
        s_tex.on = 0;
        return;
    }
    unsigned dx = (s_tex.frame * TEX_MOVE_X) % (unsigned)w;
    unsigned dy = (s_tex.frame * TEX_MOVE_Y) % (unsigned)h;
    ++s_tex.frame;
    float s0 = (float)dx / (float)w, t0 = (float)dy / (float)h;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, s_tex.texture);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_QUADS);
    glTexCoord2f(s0, t0);
    glVertex2i(0, 0);
    glTexCoord2f(s0 + 1.0f, t0);
    glVertex2i(w, 0);
    glTexCoord2f(s0 + 1.0f, t0 + 1.0f);
    glVertex2i(w, h);
    glTexCoord2f(s0, t0 + 1.0f);
    glVertex2i(0, h);
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

int host_grabPicture(const char* path)
{
    int w = host_clientWidth(), h = host_clientHeight();
    if (w < 1 || h < 1) return 0;
    size_t row = (size_t)w * 3;
    uint8_t* pixels = (uint8_t*)malloc(row * (size_t)h);
    if (!pixels) return 0;
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    FILE* f = fopen(path, "wb");
    int ok = f != nullptr;
    if (f) {
        fprintf(f, "P6\n%d %d\n255\n", w, h);
        // GL counts rows from the bottom; the file from the top.
        for (int y = h - 1; y >= 0 && ok; --y) ok = fwrite(pixels + row * (size_t)y, 1, row, f) == row;
        if (fclose(f) != 0) ok = 0;
    }
    free(pixels);
    return ok;
}

void host_setPresentSolid(int solid)
{
    s_presentSolid = solid;
}

void host_setFocus(int focus)
{
    HWND target = focus ? s_win.window : GetDesktopWindow();
    BOOL done = SetForegroundWindow(target);
    HWND now = GetForegroundWindow();
    DWORD pid = 0;
    if (now) GetWindowThreadProcessId(now, &pid);
    host_line("%s: SetForegroundWindow %s; the foreground window is %s", focus ? "focus" : "unfocus",
              done ? "done" : "refused",
              !now ? "none" : pid == GetCurrentProcessId() ? "of this process" : "of another process");
}

void host_drawPicture()
{
    int w = host_clientWidth(), h = host_clientHeight();
    if (w < 1 || h < 1) return;
    glViewport(0, 0, w, h);
    glEnable(GL_SCISSOR_TEST);
    if (s_presentSolid) {
        // The solid colour goes to the screen; the picture drawn after it
        // stays in the back buffer, where the read-back finds it (a double
        // buffered context reads GL_BACK), and is never shown.
        fill(0, w, 0, h, h, kHostSolidColour);
        glFinish();
        SwapBuffers(s_win.dc);
        glReadBuffer(GL_BACK);
    }
    if (s_tex.on) {
        glDisable(GL_SCISSOR_TEST);
        drawTextured(w, h);
        glFinish();
        return;
    }
    for (int bar = 0; bar < 8; ++bar)
        fill(bandStart(bar, 8, w), bandStart(bar + 1, 8, w), 0, h / 2, h, kBars[bar]);
    for (int step = 0; step < 16; ++step) {
        int x0 = bandStart(step, 16, w), x1 = bandStart(step + 1, 16, w);
        uint8_t grey[3] = {(uint8_t)(17 * step), (uint8_t)(17 * step), (uint8_t)(17 * step)};
        uint8_t ramp[3] = {(uint8_t)(17 * step), (uint8_t)(255 - 17 * step), 128};
        fill(x0, x1, h / 2, 3 * h / 4, h, grey);
        fill(x0, x1, 3 * h / 4, h, h, ramp);
    }
    glDisable(GL_SCISSOR_TEST);
    glFinish();
}

void host_swapBuffers()
{
    if (s_presentSolid) return;
    SwapBuffers(s_win.dc);
}

int host_clientWidth()
{
    RECT r;
    if (!s_win.window || !GetClientRect(s_win.window, &r)) return 0;
    return r.right - r.left;
}

int host_clientHeight()
{
    RECT r;
    if (!s_win.window || !GetClientRect(s_win.window, &r)) return 0;
    return r.bottom - r.top;
}

intptr_t host_readPixelsAddress()
{
    HMODULE gl = GetModuleHandleA("opengl32.dll");
    return gl ? (intptr_t)GetProcAddress(gl, "glReadPixels") : 0;
}

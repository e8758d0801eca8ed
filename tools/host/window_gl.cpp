// window_gl.cpp -- the host's window and the picture it draws with OpenGL
//
// The picture is fixed so that a screenshot taken by the module can be
// compared pixel by pixel with what was drawn. For a client area of w x h
// pixels, with x counted from the left and y from the top row, and every
// division an integer one:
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

#include <windows.h>

#include <GL/gl.h>

#include "host.h"

struct WindowState {
    HWND window;
    HDC dc;
    HGLRC context;
    int closed;
};

static WindowState s_win;
static int s_presentSolid;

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

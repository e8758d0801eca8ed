// peer_screenshot_frame.cpp -- prints the frame Wine puts around the host's window
//
// The host makes its window of style WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU
// | WS_MINIMIZEBOX at the screen's corner, sized so that the client area is
// the picture. A DirectDraw capture is placed on the whole window, frame
// included, so the screenshot test needs the frame to know where the picture
// lies on the screen. Prints "frame LEFT TOP RIGHT BOTTOM", the rectangle of
// the window around a client area of W x H at 0, 0 (default 640 x 480).

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv)
{
    const int width = argc > 2 ? atoi(argv[1]) : 640;
    const int height = argc > 2 ? atoi(argv[2]) : 480;
    RECT r = {0, 0, width, height};
    if (!AdjustWindowRect(&r, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE)) {
        printf("frame unknown\n");
        return 1;
    }
    printf("frame %ld %ld %ld %ld\n", static_cast<long>(r.left), static_cast<long>(r.top), static_cast<long>(r.right),
           static_cast<long>(r.bottom));
    return 0;
}

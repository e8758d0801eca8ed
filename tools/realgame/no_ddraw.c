/* no_ddraw.c -- a ddraw.dll whose DirectDrawCreate always fails
 *
 * The smoke run puts it beside the game, so that the module finds no
 * DirectDraw (as on a machine where it cannot be set up) and takes its
 * screenshot through the game's read-back instead. gvcl.dll imports nothing
 * else from ddraw.dll. Built with -Wl,--kill-at: the export is named
 * DirectDrawCreate, as Windows' own.
 */
#include <windows.h>

HRESULT WINAPI DirectDrawCreate(GUID *guid, void **directDraw, IUnknown *outer)
{
    (void)guid;
    (void)outer;
    if (directDraw) *directDraw = NULL;
    return E_FAIL;
}

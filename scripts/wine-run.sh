#!/bin/sh
# wine-run.sh -- runs a Windows program under Wine, on Xvfb when no display is set
#
# The project keeps its own 32-bit Wine prefix inside the build folder, so it
# never depends on or changes the user's own Wine set-up. Usage:
#   scripts/wine-run.sh program.exe [arguments...]
set -e

here=$(cd "$(dirname "$0")" && pwd)
: "${GV_WINEPREFIX:=$here/../build/wineprefix}"
mkdir -p "$(dirname "$GV_WINEPREFIX")"
WINEPREFIX=$(cd "$(dirname "$GV_WINEPREFIX")" && pwd)/$(basename "$GV_WINEPREFIX")
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# First use makes the prefix; concurrent runs wait for the one that makes it.
if [ ! -f "$WINEPREFIX/.gv-ready" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.gv-ready" ]; then
            wineboot -i >/dev/null 2>&1 || true
            wineserver -w || true
            touch "$WINEPREFIX/.gv-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

if [ -n "$DISPLAY" ] && [ -z "$GV_FORCE_XVFB" ]; then
    exec wine "$@"
fi
# The Xvfb ends with the program, and Wine's own processes of the prefix
# die with it; a wineserver still winding down from that resets the next
# program that connects ("recvmsg: Connection reset by peer"). So the run
# is over only once the prefix's wineserver is gone, and the next run
# starts a server of its own.
rc=0
xvfb-run -a -s "-screen 0 1024x768x24 +extension GLX" wine "$@" || rc=$?
wineserver -w 2>/dev/null || true
exit $rc

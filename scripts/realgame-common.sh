# realgame-common.sh -- what the real-game runs share; sourced, not run
#
# Wine for the 32-bit game, quiet, without the installers a new prefix
# would offer, and a free X display.

export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Makes the Wine prefix PREFIX once (without a display), and ends what a
# run stopped hard may have left in it, bound to a display that is gone.
prefix_ready() { # PREFIX
    if [ ! -f "$1/.gv-ready" ]; then
        WINEPREFIX=$1 DISPLAY= wineboot -i >/dev/null 2>&1 || true
        WINEPREFIX=$1 wineserver -w || true
        touch "$1/.gv-ready"
    fi
    WINEPREFIX=$1 wineserver -k 2>/dev/null
}

# Prints the first X display from :FROM on that nobody holds; nothing when none.
free_display() { # FROM
    for n in $(seq "$1" 160); do
        if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo ":$n"; return; fi
    done
}

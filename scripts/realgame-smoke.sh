#!/bin/sh
# realgame-smoke.sh -- starts the Windows Teeworlds client with gvcl.dll under Wine
#
# Runs the game of build/realgame/run on Xvfb in a Wine prefix of its own
# (build/realgame/wine-client), from build/realgame/smoke-run: the same
# programs beside a ddraw.dll whose DirectDrawCreate fails
# (tools/realgame/no_ddraw.c), so that the module's screenshot goes through
# the glue's read-back, not DirectDraw. A config exec'd from the command line
# types gv_Ver and a binding search, binds two keys for that search and
# function keys for the rest. Once the module has answered, xdotool plays the
# player: it opens the local console, has Tab list and complete the module's
# commands and the game's, reads a rectangle of a frame through the glue's
# read-back, takes the module's screenshot in a timing phase of its own
# (xwd captures the screen after each of the two reads), asks for the timing
# summary and quits. Every wait is bounded (SMOKE_SECONDS for the module's
# start, STEP_SECONDS for each step); what did not come then fails its check
# below. Passes when every check does.
#
# Usage: realgame-smoke.sh ROOT [NATIVE_DIR]
#   ROOT        the project (build/realgame/run holds the game, make realgame)
#   NATIVE_DIR  the native build with tools/imgcmp/gvimgcmp, which holds both
#               reads against the screen (default ROOT/build/native)
set -e

if [ "$1" = "--on-display" ]; then
    ON_DISPLAY=1
    shift
fi
ROOT=$(cd "${1:-.}" && pwd)
NATIVE=${2:-$ROOT/build/native}
IMGCMP=$NATIVE/tools/imgcmp/gvimgcmp
RG=$ROOT/build/realgame
RUN=$RG/run
SMOKE_RUN=$RG/smoke-run
SECONDS_MAX=${SMOKE_SECONDS:-60}
STEP_MAX=${STEP_SECONDS:-15}
BANNER="Gardovar Client (v1.016"

export WINEPREFIX=$RG/wine-client
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;ddraw=n"

# The game's save path in this prefix; the log file goes to its dumps folder.
SAVE=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Teeworlds
LOG=$SAVE/dumps/gv_smoke.log.txt
SCREEN=$RG/smoke-screen.xwd
SCREEN_SHOT=$RG/smoke-screen-shot.xwd
WINDOW=$RG/smoke-window.txt
# the read-back rectangle, from the window's bottom left: 40 and 30 pixels
# beyond each edge of the 800x600 window
RECT="-40 -30 880 660"

# in_log TEXT: how many lines of the game's log hold TEXT
in_log() {
    if [ -f "$LOG" ]; then grep -cF -- "$1" "$LOG" || true; else echo 0; fi
}

# --- inside xvfb-run: the game and the player
if [ -n "$ON_DISPLAY" ]; then
    # a step that goes wrong fails its check afterwards, not the steps after it
    set +e
    cd "$SMOKE_RUN"
    wine teeworlds.exe "gfx_fullscreen 0" "gfx_screen_width 800" "gfx_screen_height 600" "snd_enable 0" \
        "cl_show_menu_map 0" "logfile gv_smoke.log" "exec gv_smoke.cfg" > "$RG/smoke.out" 2>&1 &
    game=$!

    # wait_log TEXT COUNT SECONDS: until TEXT is in the log COUNT times or the game is gone
    wait_log() {
        wl_end=$(($(date +%s) + $3))
        while [ "$(in_log "$1")" -lt "$2" ] && [ "$(date +%s)" -lt "$wl_end" ]; do
            kill -0 $game 2>/dev/null || return 1
            sleep 0.2
        done
        [ "$(in_log "$1")" -ge "$2" ]
    }
    step() {
        echo "realgame-smoke: $*"
    }
    # the config's gv_Ver answered: the module is up (the binding search
    # comes in the same pass of ca or the next)
    if ! wait_log "$BANNER" 2 "$SECONDS_MAX"; then
        step "the module did not answer the config's gv_Ver; no input played"
        wineserver -k 2>/dev/null || true
        exit 0
    fi
    wait_log 'key binding' 1 "$STEP_MAX"
    win=$(xdotool search --name '^Teeworlds$' | head -1)
    if [ -z "$win" ]; then
        step "no Teeworlds window on the display; no input played"
        wineserver -k 2>/dev/null || true
        exit 0
    fi
    xdotool getwindowgeometry --shell "$win" > "$WINDOW"
    xdotool mousemove --window "$win" 400 300
    xdotool windowfocus "$win"
    sleep 0.5

    step "console: Tab after gv_Reg, after inds, after gv_Ve"
    xdotool key F1
    sleep 1
    xdotool type --delay 60 'gv_Reg'
    xdotool key Tab
    wait_log 'gv_RegNameList - List Registered Names' 1 "$STEP_MAX" || true
    xdotool key BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
    # the game completes a word to the first of its commands that holds it: binds
    xdotool type --delay 60 'inds'
    xdotool key Tab Return
    wait_log '[binds]: ctrl+k (' 1 "$STEP_MAX" || true
    xdotool type --delay 60 'gv_Ve'
    xdotool key Tab Return
    wait_log "$BANNER" 3 "$STEP_MAX" || true
    xdotool key F1
    # the console slides away in a tenth of a second: the frame is the menu's again
    sleep 1

    step "read-back of a frame, then the screen"
    xdotool key F6
    if wait_log 'gvglue_readback_test: 880x660' 1 "$STEP_MAX"; then
        xwd -root -silent > "$SCREEN"
    fi

    step "the module's screenshot in a timing phase of its own"
    xdotool key F7
    if wait_log 'Screenshot saved to' 1 "$STEP_MAX"; then
        xwd -root -silent > "$SCREEN_SHOT"
    fi
    xdotool key F8
    sleep 0.5
    xdotool key F9
    wait_log 'ca timing: after_screenshot:' 1 "$STEP_MAX" || true

    step "quit"
    xdotool key F11
    end=$(($(date +%s) + STEP_MAX))
    while kill -0 $game 2>/dev/null && [ "$(date +%s)" -lt "$end" ]; do sleep 0.2; done
    wineserver -k 2>/dev/null || true
    wait $game 2>/dev/null || true
    exit 0
fi

# --- the run
[ -f "$RUN/teeworlds.exe" ] && [ -f "$RUN/gvcl.dll" ] || {
    echo "realgame-smoke: $RUN lacks teeworlds.exe or gvcl.dll (make realgame)" >&2; exit 1; }
[ -x "$IMGCMP" ] || { echo "realgame-smoke: $IMGCMP is missing (make native)" >&2; exit 1; }

# the player's tools, the screen capture and the compiler of the ddraw.dll that fails
sh "$ROOT/scripts/install-deps.sh" xdotool x11-apps gcc-mingw-w64-i686

# the game's folder again, with the DirectDraw that fails
rm -rf "$SMOKE_RUN"
mkdir -p "$SMOKE_RUN"
cp -f "$RUN"/*.exe "$RUN"/*.dll "$SMOKE_RUN/"
ln -s ../run/data "$SMOKE_RUN/data"
i686-w64-mingw32-gcc -O2 -Wall -shared -static-libgcc -Wl,--kill-at -o "$SMOKE_RUN/ddraw.dll" \
    "$ROOT/tools/realgame/no_ddraw.c"

if [ ! -f "$WINEPREFIX/.gv-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
    touch "$WINEPREFIX/.gv-ready"
fi

# Each run starts from the game's defaults: the quit at the end saves the
# settings (with this run's binds), and the first start shows the same menu.
rm -rf "$SAVE/gv" "$LOG" "$SAVE/settings07.cfg" "$SAVE/gv_readback.ppm" \
    "$SAVE/gv_smoke_timing.txt" "$SCREEN" "$SCREEN_SHOT" "$WINDOW"
mkdir -p "$SAVE"
# Run by the console before the module is loaded: the glue keeps the gv_
# lines for it; a word that is not the module's stays the game's console's to
# report. The function keys work in the menu and in the console alike.
cat > "$SAVE/gv_smoke.cfg" <<EOF
gv_Ver
smoke_unknown
bind k "echo gvsmoke plain"
bind ctrl+k "echo gvsmoke with ctrl"
gv_BindSrch gvsmoke
gvglue_phase menu
gvglue_timing_file gv_smoke_timing.txt
bind f6 "gvglue_readback_test $RECT gv_readback.ppm"
bind f7 "gvglue_phase screenshot; gv_GetSs"
bind f8 "gvglue_phase after_screenshot"
bind f9 "gvglue_timing"
bind f11 "quit"
EOF

xvfb-run -a -s "-screen 0 1024x768x24 +extension GLX" sh "$0" --on-display "$ROOT" ||
    echo "realgame-smoke: the run on Xvfb ended with an error (game output: $RG/smoke.out)" >&2
wineserver -k 2>/dev/null || true

ok=1
pass() {
    echo "realgame-smoke: $*"
}
fail() {
    echo "realgame-smoke: FAIL: $*" >&2
    ok=0
}
count=$(in_log "$BANNER")
if [ "$count" -ge 1 ]; then
    pass "banner in the game's log: $(grep -F "$BANNER" "$LOG" | head -1)"
else
    fail "no banner in $LOG (game output: $RG/smoke.out)"
fi
if [ "$count" -ge 2 ]; then
    pass "gv_Ver answered: the version line is in the log $count times"
else
    fail "gv_Ver not answered: the version line is in $LOG $count times, not 2"
fi
# the config runs before the log file opens: its console lines are on stdout
if grep -aqF "No such command: gv_Ver" "$RG/smoke.out"; then
    fail "the game's console took gv_Ver for unknown"
fi
if grep -aqF "No such command: smoke_unknown." "$RG/smoke.out"; then
    pass "other unknown words still reported by the game's console"
else
    fail "smoke_unknown not reported by the game's console ($RG/smoke.out)"
fi
if [ -d "$SAVE/gv" ] && [ -d "$SAVE/gv/scrnshot" ]; then
    pass "module folder made: $SAVE/gv"
else
    fail "no gv folder under $SAVE"
fi

# key bindings: the config's two keys, one of them with a modifier
for line in '^5Gardovar Client]: k = echo gvsmoke plain' '^5Gardovar Client]: ctrl+k = echo gvsmoke with ctrl' \
    '"gvsmoke" found in 2 key bindings'; do
    if [ "$(in_log "$line")" -ge 1 ]; then pass "gv_BindSrch: $line"; else fail "gv_BindSrch: no line $line"; fi
done

# completion: several matches listed, one completed in place, the game's own for its words
if [ "$(in_log 'gv_RegNameFull [match] [password] - Add Registered Name')" -ge 1 ] &&
    [ "$(in_log 'gv_RegNamePw [Encryption Key for RegName Files]')" -ge 1 ]; then
    pass "Tab after gv_Reg listed the module's candidates"
else
    fail "Tab after gv_Reg: no list of the module's candidates in the log"
fi
if [ "$count" -ge 3 ] && [ "$(in_log 'Unknown Command/Setting: gv_Ve')" -eq 0 ]; then
    pass "Tab completed gv_Ve to gv_Ver: the version line came a third time"
else
    fail "Tab did not complete gv_Ve (version lines: $count, not 3)"
fi
# binds lists "ctrl+k (107) = ..."; the config's bind said "bound ctrl+k (107) = ..." on stdout
if [ "$(in_log '[binds]: ctrl+k (')" -ge 1 ]; then
    pass "Tab after inds kept the game's completion: binds listed the bindings"
else
    fail "Tab after inds: the game's own completion did not give binds"
fi

# compare WHAT PICTURE SCREEN [OPTION...]: gvimgcmp holds a picture read from
# the game against the screen, with the window where xdotool found it. Every
# pixel must be within 16 levels of the screen (and each channel's mean
# within 8): the capture comes a few frames after the read, and the menu's
# background scrolls by a fraction of a pixel in that time, which moves its
# soft shades by a few levels and nothing else. The controls: the same
# comparison with the picture one row off, one column off or upside down
# must find at least 1000 pixels out, or the scene could not tell a wrong
# read from a right one.
compare() {
    cmp_what=$1 cmp_picture=$2 cmp_screen=$3
    shift 3
    if [ ! -f "$cmp_picture" ] || [ ! -f "$cmp_screen" ] || [ ! -f "$WINDOW" ]; then
        fail "$cmp_what: missing $cmp_picture, $cmp_screen or $WINDOW"
        return
    fi
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' "$WINDOW")"
    if "$IMGCMP" "$cmp_picture" "$cmp_screen" --window "$X,$Y,$WIDTH,$HEIGHT" --pixel-tolerance 16 --controls \
        "$@" > "$RG/smoke-compare.txt" 2>&1; then
        pass "$cmp_what matches the screen: $(tr '\n' ';' < "$RG/smoke-compare.txt")"
    else
        fail "$cmp_what against the screen: $(tr '\n' ';' < "$RG/smoke-compare.txt")"
    fi
}
# the rectangle as it was asked, from the window's bottom left; outside the
# window it must be black
compare "gvglue_readback_test" "$SAVE/gv_readback.ppm" "$SCREEN" --readback --rect "$(echo "$RECT" | tr ' ' ',')" \
    --clipped

# the module's screenshot of the player's request (640x480 at 50%,50%):
# gvimgcmp finds its picture from the stamp and the request, and the stamp
# must name the read-back, as DirectDraw could not start
shot=$(ls "$SAVE/gv/scrnshot/"*.png 2>/dev/null | head -1)
if [ "$(in_log 'Screenshot saved to')" -ge 1 ] && [ -n "$shot" ]; then
    pass "gv_GetSs saved the module's screenshot: $shot"
    rm -f "$RG/smoke-compare.txt"
    compare "the module's screenshot" "$shot" "$SCREEN_SHOT" --player
    if [ -f "$RG/smoke-compare.txt" ] && ! grep -qF "read by the game's read-back" "$RG/smoke-compare.txt"; then
        fail "the module's screenshot was not taken through the read-back"
    fi
else
    fail "gv_GetSs: no screenshot saved under $SAVE/gv/scrnshot"
fi

# the timing summary with its phases
summaries=$(in_log 'ca timing: run: ')
if [ "$summaries" -ge 2 ]; then
    pass "ca timing summed up on gvglue_timing and at the end: $(grep -F 'ca timing: run: ' "$LOG" | tail -1 | sed 's/.*ca timing/ca timing/')"
else
    fail "ca timing: $summaries summaries of the run in the log, not 2 (gvglue_timing and the end)"
fi
TIMING=$SAVE/gv_smoke_timing.txt
if [ -f "$TIMING" ] && awk '
    $1 == "first" && $2 == "start-up" && $3 == 1 { a = 1 }
    $1 == "run" && $2 == "run" && $3 > 1 { b = 1 }
    $1 == "phase" && $2 == "menu" && $3 > 0 { c = 1 }
    $1 == "phase" && $2 == "screenshot" && $3 > 0 { d = 1 }
    $1 == "phase" && $2 == "after_screenshot" && $3 > 0 { e = 1 }
    $1 == "phase" && $2 == "screenshot(own)" && $3 > 0 { f = 1 }
    END { exit !(a && b && c && d && e && f) }' "$TIMING"; then
    pass "timing table written: $(grep -E '^phase +screenshot' "$TIMING" | tr -s ' ' | paste -sd ';' -)"
else
    fail "timing table $TIMING lacks start-up, run, one of the phases menu, screenshot, after_screenshot, or the module's own part of the screenshot's calls (screenshot(own): the read-back not timed apart)"
fi
[ $ok -eq 1 ] && echo "realgame-smoke: passed" || exit 1

#!/bin/sh
# peer_screenshot_states_session.sh -- server screenshots of a game that cannot be seen
#
# Usage: peer_screenshot_states_session.sh GVPEER DLL_DIR WORK PNG_PROBE
#
# Two games of gvhost.exe with the real gvcl.dll under Wine, each asked by
# gvpeer for screenshots:
#   solid     the host shows one solid colour on the screen (/present solid)
#             while its back buffer holds the picture: DirectDraw reads a
#             solid surface and the client reads the picture back with the
#             game's glReadPixels in the same run. Each screenshot must name
#             the read-back (method code 178, B2) and hold the host's picture
#             at the requested position and sample rate, pixel for pixel
#             (peer_screenshot_solid_requests.txt).
#   inactive  the desktop window, of another process, is in front (/unfocus):
#             after its last run the client sends a black picture. The
#             screenshot must name no method (176, B0), its picture area
#             must be black, and stamp lines 4 and 5 must read "Application
#             Not Active" and "Screen Capture Failed"
#             (peer_screenshot_inactive_requests.txt).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 4 "GVPEER DLL_DIR WORK PNG_PROBE" "$@"
peer=$1
dll_dir=$2
work=$3
probe=$4

work=$(session_fresh "$work")

glyph() {
    awk -v d="// $1" '/kDigitFontText/ { on = 1 } on && $0 ~ d"$" { n = 5; next }
        n > 0 { gsub(/[ ",]/, ""); print; n-- }' "$here/../../src/screenshot/fonts.cpp"
}

# The 11 rows of the text glyph of one character, as fonts.cpp spells them.
text_glyph() {
    if [ "$1" = " " ]; then want='// blank'; else want="// '$1'"; fi
    awk -v want="$want" '/kTextFontText\[/ { on = 1 } /kDigitFontText\[/ { on = 0 }
        on && n == 0 { t = $0; sub(/^ +/, "", t); if (t == want) { n = 11; next } }
        n > 0 { gsub(/[ ",]/, ""); print; n-- }' "$here/../../src/screenshot/fonts.cpp"
}

# check_text SHOT ROW TEXT: TEXT drawn from column 15 at ROW, a character
# every 8 pixels, white on black.
check_text() {
    i=0
    rest=$3
    while [ -n "$rest" ]; do
        ch=$(printf '%s' "$rest" | cut -c1)
        rest=$(printf '%s' "$rest" | cut -c2-)
        expected=$(text_glyph "$ch")
        drawn=$("$probe" "$1" cell $((15 + 8 * i)) "$2" 11)
        if [ -z "$expected" ] || [ "$drawn" != "$expected" ]; then
            fail "$(basename "$1"): character $i of \"$3\" at row $2 is not '$ch': $(printf '%s' "$drawn" | tr '\n' ' ')"
            return
        fi
        i=$((i + 1))
    done
}

# run_game NAME FIRST_HOST_WORD: one game in WORK/NAME, the host word given
# before it connects, so every request finds the game in that state.
run_game() {
    game="$work/$1"
    mkdir -p "$game/home/base" "$game/shots"
    {
        echo "/echo screenshot session: $1"
        echo "$2"
        echo "/serverinfo sv_hostname ShotServer"
        echo "/serverinfo mapname shotmap"
        echo "/connect 127.0.0.1:@PORT@"
    } > "$game/console.txt"
    session_run "$peer" "$dll_dir" "$game" \
        "$here/peer_screenshot_$1_requests.txt" "$game/console.txt" \
        --timeout 100000 --answer-wait 10000 --shots "$game/shots" || fail "$1: the session could not be run"
    session_ran "$game" "$1"
}

# check_shot GAME NUMBER W H X Y RATE METHOD: the received screenshot, its
# method code as the stamp draws it, and its picture area: the host's
# picture as the read-back sees it (178) or black (176).
check_shot() {
    game="$work/$1" n=$2 w=$3 h=$4 x=$5 y=$6 rate=$7 method=$8
    name=$(printf 'gv%06d.png' "$n")
    shot="$game/shots/$name"
    received=$(grep "^peer: screenshot $n received: " "$game/peer.out")
    if [ -z "$received" ] || [ ! -f "$shot" ]; then
        fail "$1: screenshot $n was not received as $shot: ${received:-nothing}"
        return
    fi
    rw=$((w / rate))
    rh=$((h / rate))
    set -- $("$probe" "$shot" size)
    width=${2:-0}
    height=${3:-0}
    [ "$height" -eq $((rh + 106)) ] || fail "$name is $height rows high, not $((rh + 106))"
    margin=$(( (width - rw) / 2 ))
    [ $((width - rw)) -eq $((2 * margin)) ] && [ "$margin" -ge 10 ] ||
        fail "$name is $width wide: no equal margins of at least 10 around $rw columns"

    # The method code: two stacked hex digits in the cell after
    # "Gardovar Screenshot (" (21 characters) of the first text line.
    cell=$("$probe" "$shot" cell $((15 + 8 * 21)) $((10 + rh + 21)) 11)
    upper=$(printf '%s\n' "$cell" | sed -n 1,5p)
    lower=$(printf '%s\n' "$cell" | sed -n 7,11p)
    digit=$((method % 16))
    [ -n "$(glyph B)" ] && [ "$upper" = "$(glyph B)" ] || fail "$name: the method code's upper digit is not B: $upper"
    [ -n "$(glyph $digit)" ] && [ "$lower" = "$(glyph $digit)" ] ||
        fail "$name: the method code's lower digit is not $digit (method $method): $lower"

    if [ "$method" = 178 ]; then
        # The read-back counts from the picture's bottom row up.
        x0=$(( (640 - w) * x / 100 ))
        y0=$(( 479 - (480 - h) * y / 100 - (rh - 1) * rate ))
        echo "$name: the block from $x0,$y0 of the picture"
        area=$("$probe" "$shot" area "$margin" 10 "$rw" "$rh" 640 480 "$x0" "$y0" "$rate") ||
            fail "$name: the picture area is not the host's picture: $area"
    else
        area=$("$probe" "$shot" fill "$margin" 10 "$rw" "$rh" 0 0 0) ||
            fail "$name: the picture area is not black: $area"
        # Stamp lines 4 and 5 say why, and nothing follows.
        check_text "$shot" $((10 + rh + 21 + 13 * 3)) "Application Not Active "
        check_text "$shot" $((10 + rh + 21 + 13 * 4)) "Screen Capture Failed "
    fi
    printf '%s\n' "$area"
}

run_game solid "/present solid"
grep -q '^\[host\] present: solid colour on the screen' "$work/solid/host.out" ||
    fail "solid: the host did not switch to the solid colour"
check_shot solid 51 320 240 25 75 2 178
check_shot solid 52 200 100 50 50 1 178

run_game inactive "/unfocus"
grep -q '^\[host\] unfocus: SetForegroundWindow done; the foreground window is \(none\|of another process\)$' \
    "$work/inactive/host.out" || fail "inactive: the host's window stayed in front"
check_shot inactive 53 200 100 50 50 1 176

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the sessions are in $work (peer.out, host.out, console.log)"
    for g in solid inactive; do
        echo "---- $g/peer.out"
        cat "$work/$g/peer.out" 2>/dev/null
    done
    exit 1
fi
echo "peer screenshot states session: all checks passed ($work)"

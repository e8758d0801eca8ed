#!/bin/sh
# realgame-smoke.sh -- starts the Windows Teeworlds client with gvcl.dll under Wine
#
# Runs build/realgame/run/teeworlds.exe on Xvfb in a Wine prefix of its own
# (build/realgame/wine-client) until the module's banner reaches the game's
# log file, at most SMOKE_SECONDS, then ends the prefix's programs. A config
# exec'd from the command line types gv_Ver, which the console hands to the
# module. Passes when the banner is in the log, the version line is there a
# second time (gv_Ver's answer) and the module made gv\ under the save path.
# Usage: realgame-smoke.sh ROOT
set -e

ROOT=$(cd "${1:-.}" && pwd)
RG=$ROOT/build/realgame
RUN=$RG/run
SECONDS_MAX=${SMOKE_SECONDS:-60}
BANNER="Gardovar Client (v1.016"

export WINEPREFIX=$RG/wine-client
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

[ -f "$RUN/teeworlds.exe" ] && [ -f "$RUN/gvcl.dll" ] || {
    echo "realgame-smoke: $RUN lacks teeworlds.exe or gvcl.dll (make realgame)" >&2; exit 1; }
if [ ! -f "$WINEPREFIX/.gv-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
    touch "$WINEPREFIX/.gv-ready"
fi

# The game's save path in this prefix; the log file goes to its dumps folder.
SAVE=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Teeworlds
LOG=$SAVE/dumps/gv_smoke.log.txt
rm -rf "$SAVE/gv" "$LOG"
# run by the console before the module is loaded: the glue keeps gv_Ver for
# it; a word that is not the module's stays the game's console's to report
mkdir -p "$SAVE"
printf 'gv_Ver\nsmoke_unknown\n' > "$SAVE/gv_smoke.cfg"

cd "$RUN"
xvfb-run -a -s "-screen 0 1024x768x24 +extension GLX" wine teeworlds.exe \
    "gfx_fullscreen 0" "gfx_screen_width 800" "gfx_screen_height 600" "snd_enable 0" \
    "logfile gv_smoke.log" "exec gv_smoke.cfg" > "$RG/smoke.out" 2>&1 &
game=$!

waited=0
while [ $waited -lt "$SECONDS_MAX" ]; do
    if [ -f "$LOG" ] && [ "$(grep -cF "$BANNER" "$LOG")" -ge 2 ]; then break; fi
    kill -0 $game 2>/dev/null || break
    sleep 1; waited=$((waited + 1))
done
# let the module run a few more frames, then end this prefix's programs
sleep 3
wineserver -k 2>/dev/null || true
wait $game 2>/dev/null || true

ok=1
if [ -f "$LOG" ] && grep -qF "$BANNER" "$LOG"; then
    echo "realgame-smoke: banner in the game's log: $(grep -F "$BANNER" "$LOG" | head -1)"
else
    echo "realgame-smoke: FAIL: no banner in $LOG (game output: $RG/smoke.out)" >&2; ok=0
fi
count=0
[ -f "$LOG" ] && count=$(grep -cF "$BANNER" "$LOG")
if [ "$count" -ge 2 ]; then
    echo "realgame-smoke: gv_Ver answered: the version line is in the log $count times"
else
    echo "realgame-smoke: FAIL: gv_Ver not answered: the version line is in $LOG $count times, not 2" >&2; ok=0
fi
# the config runs before the log file opens: its console lines are on stdout
if grep -aqF "No such command: gv_Ver" "$RG/smoke.out"; then
    echo "realgame-smoke: FAIL: the game's console took gv_Ver for unknown" >&2; ok=0
fi
if grep -aqF "No such command: smoke_unknown." "$RG/smoke.out"; then
    echo "realgame-smoke: other unknown words still reported by the game's console"
else
    echo "realgame-smoke: FAIL: smoke_unknown not reported by the game's console ($RG/smoke.out)" >&2; ok=0
fi
if [ -d "$SAVE/gv" ] && [ -d "$SAVE/gv/scrnshot" ]; then
    echo "realgame-smoke: module folder made: $SAVE/gv"
else
    echo "realgame-smoke: FAIL: no gv folder under $SAVE" >&2; ok=0
fi
[ $ok -eq 1 ] && echo "realgame-smoke: passed" || exit 1

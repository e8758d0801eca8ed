#!/bin/sh
# realgame-peer-demo.sh -- a scripted match of the real game with gvcl.dll under Wine, against gvpeer
#
# Usage: realgame-peer-demo.sh ROOT [NATIVE_DIR]
#   ROOT        the project (build/realgame/run holds the game, make realgame)
#   NATIVE_DIR  the native build with tools/peer/gvpeer and tools/imgcmp/gvimgcmp
#               (default ROOT/build/native)
#
# Everything stays on 127.0.0.1: gvpeer plays the service's server side on a
# free port; teeworlds_srv.exe (in a Wine prefix of its own, without a
# display) runs dm1 in tournament mode, so a player who joins watches as a
# spectator and the picture holds still, and relays the module's messages to
# gvpeer (sv_gvpeer); teeworlds.exe (its own prefix, on an Xvfb screen the
# size of its window) connects to it. gvpeer sends the hello, value
# requests, a question about the game's key bindings, a burst of 36 KiB of
# messages (more than a connection's resend buffer: the server relay paces
# it), and rules on the game's mouse sensitivity and prediction; the player
# opens the game's console (F1, typed with xdotool, as a player would), has
# both relay ends sent malformed messages (each drops them and goes on) and
# sets the sensitivity out of range; the violation comes back; gvpeer asks
# for a screenshot, and at that moment the script takes an X screenshot of
# the screen (xwd); the PNG that gvpeer receives is compared with it after
# the module's sampling (gvimgcmp: mean absolute difference per channel at
# most 8 of 255), and its signed summary comes to gvpeer's log port. Then
# the player types gv_GetSs, which the module saves in gv\scrnshot beside
# the server's, and GV_NEXTMASTER, whose datagram reaches gvpeer's master
# port. From there gvpeer spoofs the game server: a console message in a
# scrambled frame (with the key the module holds) and in a plain one (with
# its tag), and it sends a master's test packet through the game server's
# relay; the client relay must drop all three and say so, so neither the
# message nor the test packet's line reaches the console. Then the master's
# genuine test answer comes back to the module. The game's
# per-frame timing of ca, in phases the player's console opens, is in the
# report.
#
# Environment: GV_REALGAME_SIZE, the window (and X screen), WxH (default
#              800x600); GV_REALGAME_READBACK=1, the player's game runs
#              beside a ddraw.dll that fails (tools/realgame/no_ddraw.c), so
#              the module's screenshots go through the game's read-back, and
#              the timing shows the module's part of those calls apart.
#
# Exit 0 when every check passed; the work folder is build/realgame/peer-demo.
set -u

ROOT=$(cd "${1:-.}" && pwd)
NATIVE=$(cd "${2:-$ROOT/build/native}" && pwd) || exit 2
RG=$ROOT/build/realgame
RUN=$RG/run
DEMO=$RG/peer-demo
PEER=$NATIVE/tools/peer/gvpeer
IMGCMP=$NATIVE/tools/imgcmp/gvimgcmp
size=${GV_REALGAME_SIZE:-800x600}
W=${size%x*}
H=${size#*x}
case "$W:$H" in
    *[!0-9:]*|:*|*:) echo "realgame-peer-demo: GV_REALGAME_SIZE wants WxH, not '$size'" >&2; exit 2 ;;
esac
[ "$W" -ge 320 ] && [ "$W" -le 3840 ] && [ "$H" -ge 240 ] && [ "$H" -le 2160 ] ||
    { echo "realgame-peer-demo: GV_REALGAME_SIZE $size: from 320x240 to 3840x2160" >&2; exit 2; }
readback=${GV_REALGAME_READBACK:-0}
BANNER="Gardovar Client (v1.016"
# fresh for every run: the screenshot log's password and the server's rcon password
LOG_PASSWORD=log$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
RCON_PASSWORD=rcon$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

for f in "$RUN/teeworlds.exe" "$RUN/teeworlds_srv.exe" "$RUN/gvcl.dll"; do
    [ -f "$f" ] || { echo "realgame-peer-demo: $f is missing (make realgame)" >&2; exit 2; }
done
for f in "$PEER" "$IMGCMP"; do
    [ -x "$f" ] || { echo "realgame-peer-demo: $f is missing (make native)" >&2; exit 2; }
done

# the player's hands and the X screenshot: xdotool and xwd, from Debian when missing
sh "$ROOT/scripts/install-deps.sh" xdotool x11-apps xvfb xauth || exit 2
[ "$readback" = 1 ] && { sh "$ROOT/scripts/install-deps.sh" gcc-mingw-w64-i686 || exit 2; }

rm -rf "$DEMO"
mkdir -p "$DEMO/shots"
load_start=$(cat /proc/loadavg 2>/dev/null)
failures=0
fail() { printf 'realgame-peer-demo: FAIL: %s\n' "$*"; failures=$((failures + 1)); }

. "$ROOT/scripts/realgame-common.sh"
CLIENT_PREFIX=$RG/wine-demo-client
SERVER_PREFIX=$RG/wine-server
prefix_ready "$CLIENT_PREFIX"
prefix_ready "$SERVER_PREFIX"

# ---- the X screen, exactly the window's size: the window fills it at 0,0
display=$(free_display 90)
[ -n "$display" ] || { echo "realgame-peer-demo: no free X display" >&2; exit 2; }
Xvfb "$display" -screen 0 ${W}x${H}x24 +extension GLX -nolisten tcp > "$DEMO/xvfb.out" 2>&1 &
xvfb=$!
pids="$xvfb"
cleanup() {
    WINEPREFIX=$CLIENT_PREFIX wineserver -k 2>/dev/null
    WINEPREFIX=$SERVER_PREFIX wineserver -k 2>/dev/null
    for p in $pids; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT INT TERM
sleep 1

# ---- the service's side
cat > "$DEMO/peer.txt" <<'LINES'
# the client introduces itself when it comes to a server; a plain packet
# for no client's tag asks it for its join
join
hello x 1016 1016 0 4242 17 99 1234 realgame-demo-0001
request A inp_mousesens
request A player_name
# a value request: broken rules come back with their values
request B inp_mousesens
# the game's key bindings that fire, and the variables the player changed
request E +fire
request H
@BURST@
rule inp_mousesens in 50 300
rule cl_predict in 1 1
rule-exchange within 20000
# the player sets the sensitivity to 500 in the game's console
expect-violation inp_mousesens 500 within 60000
# the player's console opens a timing phase for the screenshot first
wait 4000
# the whole window every second pixel (the module makes it smaller to fit)
@SHOT@
expect-screenshot 46 within 30000
# its summary, signed, as a datagram to the screenshot log (gv_LogAddr)
expect-signature within 30000
# the player asks the next master (GV_NEXTMASTER): the request is a datagram
# to the peer's master port; the test answer comes back the same way
expect-master-request within 30000
# the game server's frames from the master's address, which the module would
# take (the key it holds, its tag), and a master's answer inside the game
# server's relay message: the client relay drops all three
spoof master scrambled SPOOFED scrambled frame from a master's address
spoof master plain SPOOFED plain frame from a master's address
spoof game master-test
wait 2000
master-test
wait 2000
LINES
# a burst of 40 messages of 900 characters, some 36 KiB at once: more than a
# connection's resend buffer holds, so the server relay must pace them
burst_text=$(printf '%0900d' 0 | tr 0 x)
burst=$(for n in $(seq -w 1 40); do printf 'message ^2burst %s %s\\n' "$n" "$burst_text"; done)
awk -v b="$burst" -v shot="screenshot 0 46 $W $H 50 50 2" \
    '{ if ($0 == "@BURST@") printf "%s", b; else if ($0 == "@SHOT@") print shot; else print }' \
    "$DEMO/peer.txt" > "$DEMO/peer.tmp" &&
    mv "$DEMO/peer.tmp" "$DEMO/peer.txt"
"$PEER" --port 0 --port-file "$DEMO/peer.port" --script "$DEMO/peer.txt" --shots "$DEMO/shots" \
    --timeout 240000 --answer-wait 20000 --log-port 0 --log-port-file "$DEMO/peer.logport" \
    --log-password "$LOG_PASSWORD" --master-port 0 --master-port-file "$DEMO/peer.masterport" \
    > "$DEMO/peer.out" 2>&1 &
peer=$!
pids="$pids $peer"
for i in $(seq 50); do [ -s "$DEMO/peer.port" ] && break; sleep 0.1; done
peer_port=$(cat "$DEMO/peer.port" 2>/dev/null)
[ -n "$peer_port" ] || { echo "realgame-peer-demo: gvpeer did not start" >&2; cat "$DEMO/peer.out" >&2; exit 2; }

# ---- the game server
server_port=$((20000 + $$ % 20000))
cd "$RUN"
WINEPREFIX=$SERVER_PREFIX DISPLAY= wine teeworlds_srv.exe "sv_port $server_port" "sv_map dm1" \
    "sv_name gvcl realgame demo" "sv_tournament_mode 1" "sv_gvpeer 127.0.0.1:$peer_port" "sv_rcon_password $RCON_PASSWORD" \
    > "$DEMO/server.out" 2>&1 &
pids="$pids $!"
for i in $(seq 300); do grep -aq "server name is" "$DEMO/server.out" && break; sleep 0.1; done
grep -aq "server name is" "$DEMO/server.out" || fail "the game server did not start ($DEMO/server.out)"

# ---- the player
SAVE=$CLIENT_PREFIX/drive_c/users/$(id -un)/AppData/Roaming/Teeworlds
rm -rf "$SAVE/gv" "$SAVE/dumps/gv_demo.log.txt"
mkdir -p "$SAVE"
# the screenshot log at the peer's log port; the server's screenshot saved locally too
cat > "$SAVE/gv_demo.cfg" <<CFG
gvglue_timing_file gv_demo_timing.txt
gv_SsSave 1
gv_LogUser demo
gv_LogPw $LOG_PASSWORD
gv_LogAddr 127.0.0.1
gv_LogPort $(cat "$DEMO/peer.logport")
CFG
# the masters the module finds at its start: all of them the peer's master port
master_port=$(cat "$DEMO/peer.masterport")
mkdir -p "$SAVE/gv"
{
    printf '<p> S 2 127.0.0.1 %s 0\r\n' "$master_port"
    for id in 3 4 5; do printf '<p> S %s 127.0.0.1 %s 0\r\n' "$id" "$master_port"; done
} > "$SAVE/gv/gvcl.db"
LOG=$SAVE/dumps/gv_demo.log.txt
# the player's game from its own folder: the run folder, or with
# GV_REALGAME_READBACK=1 a copy of it beside a ddraw.dll that fails
CLIENT_RUN=$RUN
client_overrides=$WINEDLLOVERRIDES
if [ "$readback" = 1 ]; then
    CLIENT_RUN=$DEMO/client-run
    mkdir -p "$CLIENT_RUN"
    cp -f "$RUN"/*.exe "$RUN"/*.dll "$CLIENT_RUN/"
    ln -s "$RUN/data" "$CLIENT_RUN/data"
    i686-w64-mingw32-gcc -O2 -Wall -shared -static-libgcc -Wl,--kill-at -o "$CLIENT_RUN/ddraw.dll" \
        "$ROOT/tools/realgame/no_ddraw.c" || { echo "realgame-peer-demo: no_ddraw.dll did not build" >&2; exit 2; }
    client_overrides="$WINEDLLOVERRIDES;ddraw=n"
fi
cd "$CLIENT_RUN"
DISPLAY=$display WINEPREFIX=$CLIENT_PREFIX WINEDLLOVERRIDES=$client_overrides wine teeworlds.exe \
    "gfx_fullscreen 0" "gfx_borderless 1" "gfx_screen_width $W" "gfx_screen_height $H" "snd_enable 0" \
    "player_name GvDemo" "logfile gv_demo.log" "exec gv_demo.cfg" "connect 127.0.0.1:$server_port" \
    > "$DEMO/client.out" 2>&1 &
client=$!
pids="$pids $client"

# waits until FILE holds TEXT, at most SECONDS; 1 when it never did
await() { # FILE TEXT SECONDS
    i=0
    while [ $i -lt $(($3 * 10)) ]; do
        grep -aqF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 $peer 2>/dev/null || { grep -aqF -- "$2" "$1" 2>/dev/null; return; }
        sleep 0.1; i=$((i + 1))
    done
    return 1
}
# the player types LINE into the game's local console (F1 opens and closes it)
type_line() { # LINE
    DISPLAY=$display xdotool key F1
    sleep 0.6
    DISPLAY=$display xdotool type --delay 30 "$1"
    DISPLAY=$display xdotool key Return
    sleep 0.4
    DISPLAY=$display xdotool key F1
    sleep 1 # the console slides away before the next key
}

await "$DEMO/peer.out" "peer: rule exchange complete" 90 || fail "no rule exchange ($DEMO/peer.out)"
sleep 1
type_line "gvglue_phase match"
# both ends of the relay get messages that break its format: each drops
# them and says so once, and the match goes on
type_line "gvglue_relay_malformed"
type_line "rcon_auth $RCON_PASSWORD"
type_line "rcon gvrelay_malformed"
sleep 1
type_line "inp_mousesens 500"
await "$DEMO/peer.out" "peer: violation report of inp_mousesens" 60 || fail "no violation report"
type_line "gvglue_phase server_screenshot"
await "$DEMO/peer.out" "peer> screenshot" 90 || fail "the screenshot request never went out"
sleep 0.2
DISPLAY=$display xwd -root -silent -out "$DEMO/screen.xwd" || fail "xwd did not capture the screen"
await "$DEMO/peer.out" "peer: screenshot 46 received" 60 || fail "the screenshot never arrived at gvpeer"
type_line "gvglue_phase player_screenshot"
type_line "gv_GetSs"
await "$DEMO/peer.out" "peer> expect-master-request" 60 || fail "the peer never came to the masters"
sleep 0.5
type_line "GV_NEXTMASTER"
wait $peer
peer_rc=$?
# the server's screenshot and the player's, both saved by the module
i=0
while [ $i -lt 300 ] && [ "$(grep -acF "Screenshot saved to" "$LOG" 2>/dev/null)" -lt 2 ]; do sleep 0.1; i=$((i + 1)); done
type_line "gvglue_phase after_screenshots"
sleep 5
type_line "gvglue_timing"
sleep 1
cleanup
trap - EXIT INT TERM

echo "== realgame peer demo"
echo "-- the game's console (the module's lines)"
grep -a "Gardovar\|GV \|gvcl\|MASTER\|Screenshot" "$LOG" 2>/dev/null | sed 's/^/  /' | head -60
echo "-- the game server's relay"
grep -a "gvcl\|rcon" "$DEMO/server.out" | sed 's/^/  /' | head -20
echo "-- the cost of ca in the game's frames, timed by the glue (ms); load at the start: $load_start, at the end: $(cat /proc/loadavg 2>/dev/null)"
if [ -f "$SAVE/gv_demo_timing.txt" ]; then
    sed 's/^/  /' "$SAVE/gv_demo_timing.txt"
else
    fail "no timing file $SAVE/gv_demo_timing.txt"
fi
echo "-- gvpeer"
sed 's/^/  /' "$DEMO/peer.out"

for end in "server:$DEMO/server.out:client 0: malformed module message dropped" \
           "client:$LOG:malformed module message from the server: dropped"; do
    who=${end%%:*}; rest=${end#*:}; file=${rest%%:*}; text=${rest#*:}
    n=$(grep -acF "$text" "$file" 2>/dev/null)
    [ "$n" = 1 ] && echo "-- relay, $who end: malformed messages dropped and said once" ||
        fail "the $who end said \"$text\" $n time(s), not once"
done
[ "$peer_rc" -eq 0 ] || fail "gvpeer's exchange did not complete (exit $peer_rc)"
grep -aqF "$BANNER" "$LOG" 2>/dev/null || fail "no banner in the game's log $LOG"
# the signed summary names the server by the game's answers: its address
# (query 105) and its name from the server info (query 104)
grep -aqF "Server=127.0.0.1:$server_port gvcl realgame demo" "$DEMO/peer.out" ||
    fail "the screenshot's summary does not name the game's server and its name"
n=$(grep -ac "burst [0-4][0-9] xxxx" "$LOG" 2>/dev/null)
[ "$n" = 40 ] && echo "-- relay: a burst of 40 messages (36 KiB) arrived whole, paced by the server" ||
    fail "of the burst of 40 messages $n reached the game's console"
grep -aq "^ *mouse1 = +fire" "$DEMO/peer.out" ||
    fail "the key-binding answer does not hold the game's own binding mouse1 = +fire"
# one test answer came from the master port, one through the game server
n=$(grep -acF "MASTER PACKET HERE" "$LOG" 2>/dev/null)
[ "$n" = 1 ] || fail "\"MASTER PACKET HERE\" is on the game's console $n time(s): the master's test answer must print it once, the one inside the game server's relay message never"
for spoof in "datagram that is no master answer: dropped (header kind 'E')" \
             "master answer inside a module message from the server: dropped (header kind 'M')"; do
    n=$(grep -acF "$spoof" "$LOG" 2>/dev/null)
    [ "$n" = 1 ] && echo "-- relay, client end: said once: $spoof" ||
        fail "the client relay said \"$spoof\" $n time(s), not once"
done
n=$(grep -acF "SPOOFED" "$LOG" 2>/dev/null)
[ "$n" = 0 ] || fail "$n spoofed console message(s) from the master's address reached the game's console"
shot=$(sed -n 's/^peer: screenshot 46 received: \([^,]*\),.*$/\1/p' "$DEMO/peer.out")
if [ -n "$shot" ] && [ -f "$shot" ]; then
    echo "-- the screenshot gvpeer received, against the X screenshot"
    if "$IMGCMP" "$shot" "$DEMO/screen.xwd" --window 0,0,$W,$H --request $W $H 50 50 2 \
            --diff-out "$DEMO/diff.ppm" > "$DEMO/imgcmp.out" 2>&1; then
        sed 's/^/  /' "$DEMO/imgcmp.out"
    else
        sed 's/^/  /' "$DEMO/imgcmp.out"
        fail "the screenshot does not show the game's frame"
    fi
else
    fail "no screenshot file from gvpeer"
fi
n=$(ls "$SAVE/gv/scrnshot" 2>/dev/null | wc -l)
echo "-- gv\\scrnshot: $n file(s)"
ls -l "$SAVE/gv/scrnshot" 2>/dev/null | sed 's/^/  /'
[ "$n" -ge 2 ] || fail "the module saved fewer than two screenshots (the server's and gv_GetSs)"

if [ $failures -eq 0 ]; then echo "realgame-peer-demo: passed"; exit 0; fi
echo "realgame-peer-demo: $failures check(s) failed"
exit 1

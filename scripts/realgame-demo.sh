#!/bin/sh
# realgame-demo.sh -- the service in the real game: gvserver behind the
# Teeworlds server, two players with gvcl.dll under Wine
#
# Usage: realgame-demo.sh ROOT [NATIVE_DIR]
#   ROOT        the project (build/realgame/run holds the game, make realgame)
#   NATIVE_DIR  the native build with server/gvserver/gvserver,
#               server/gvctl/gvctl and tools/imgcmp/gvimgcmp (default
#               ROOT/build/native)
#
# Everything stays on 127.0.0.1. gvserver runs the sample configuration
# (server/config/gvserver.sample.toml: its policy "default" as it stands,
# only the port and the data folder are the run's own). The game server is
# the Linux build (teeworlds_srv, with the link library), on dm1 in
# tournament mode (a player who joins spectates: the picture holds still),
# linked to gvserver as game server "demo". Two players, GvDemoA and
# GvDemoB, each teeworlds.exe in a Wine prefix of its own (its own save
# path, so its own key file and identity) on an Xvfb screen the size of its
# window; their keys are typed with xdotool into the game's local console
# (F1), as a player would.
#
# The run: both sessions reach the scrambled channel (gvctl online);
# GvDemoA's gv_Plist lists both players, from what the game server's link
# told gvserver; gvserver is killed (-9) and started again, the game
# server's link comes back by itself and both sessions start again with a
# fresh hello, without either game noticing. GvDemoA is made an admin (the
# policy's admins, reloaded on SIGHUP): its GV_RCON status runs on the game
# server's console and the output comes back; GvDemoB's is refused. Then GvDemoA sets
# inp_mousesens 500 (the policy wants 50 to 300): the violation's line
# reaches GvDemoA's screen (the game's broadcast and chat) and no one
# else's, a screenshot is taken at the violation, and an X screenshot of
# GvDemoA's screen is taken beside it; then cl_predict 0, the third
# violation, and gvserver has the game server kick GvDemoA with the policy's
# reason, which GvDemoA's game shows. GvDemoB plays on. gvctl shows the
# evidence; the violation's screenshot is exported from the store and held
# against the X screenshot (gvimgcmp: mean difference per channel at most 8
# of 255).
#
# Exit 0 when every check passed; the work folder is build/realgame/demo.
set -u

ROOT=$(cd "${1:-.}" && pwd)
NATIVE=$(cd "${2:-$ROOT/build/native}" && pwd) || exit 2
RG=$ROOT/build/realgame
RUN=$RG/run
DEMO=$RG/demo
GVSERVER=$NATIVE/server/gvserver/gvserver
GVCTL=$NATIVE/server/gvctl/gvctl
IMGCMP=$NATIVE/tools/imgcmp/gvimgcmp
W=800
H=600
BANNER="Gardovar Client (v1.016"
KICK_REASON="anti-cheat: rule violation"
RCON_PASSWORD=rcon$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

for f in "$RUN/teeworlds.exe" "$RUN/teeworlds_srv" "$RUN/gvcl.dll"; do
    [ -f "$f" ] || { echo "realgame-demo: $f is missing (make realgame)" >&2; exit 2; }
done
for f in "$GVSERVER" "$GVCTL" "$IMGCMP"; do
    [ -x "$f" ] || { echo "realgame-demo: $f is missing (make native)" >&2; exit 2; }
done

sh "$ROOT/scripts/install-deps.sh" xdotool x11-apps xvfb xauth || exit 2

rm -rf "$DEMO"
mkdir -p "$DEMO/data"
load_start=$(cat /proc/loadavg 2>/dev/null)
failures=0
fail() { printf 'realgame-demo: FAIL: %s\n' "$*"; failures=$((failures + 1)); }

. "$ROOT/scripts/realgame-common.sh"
PREFIX_A=$RG/wine-demo-client
PREFIX_B=$RG/wine-demo-client2
prefix_ready "$PREFIX_A"
prefix_ready "$PREFIX_B"

# ---- two X screens, each exactly a window's size
pids=""
server_pid=""
gvserver_pid=""
cleanup() {
    WINEPREFIX=$PREFIX_A wineserver -k 2>/dev/null
    WINEPREFIX=$PREFIX_B wineserver -k 2>/dev/null
    for p in $pids $server_pid $gvserver_pid; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT INT TERM
DISPLAY_A=$(free_display 90)
[ -n "$DISPLAY_A" ] || { echo "realgame-demo: no free X display" >&2; exit 2; }
Xvfb "$DISPLAY_A" -screen 0 ${W}x${H}x24 +extension GLX -nolisten tcp > "$DEMO/xvfb-a.out" 2>&1 &
pids="$pids $!"
sleep 0.5
DISPLAY_B=$(free_display $((${DISPLAY_A#:} + 1)))
[ -n "$DISPLAY_B" ] || { echo "realgame-demo: no second free X display" >&2; exit 2; }
Xvfb "$DISPLAY_B" -screen 0 ${W}x${H}x24 +extension GLX -nolisten tcp > "$DEMO/xvfb-b.out" 2>&1 &
pids="$pids $!"
sleep 1

# waits until FILE holds TEXT, at most SECONDS; 1 when it never did
await() { # FILE TEXT SECONDS
    i=0
    while [ $i -lt $(($3 * 10)) ]; do
        grep -aqF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1; i=$((i + 1))
    done
    return 1
}
count() { # FILE TEXT
    grep -acF -- "$2" "$1" 2>/dev/null || true
}

# ---- gvserver, from the sample configuration
CONFIG=$DEMO/gvserver.toml
SECRET=$DEMO/demo.secret
cp "$ROOT/server/config/demo.secret" "$SECRET"
chmod 600 "$SECRET"
ctl() { "$GVCTL" --config "$CONFIG" "$@"; }
start_gvserver() { # LOG
    "$GVSERVER" --config "$CONFIG" > "$DEMO/gvserver.out" 2>> "$1" &
    gvserver_pid=$!
    await "$1" "game-server link listening" 15
}
gv_port=$((24306 + $$ % 2000))
started=""
for attempt in 1 2 3 4 5 6; do
    sed -e "s|^listen_port = .*|listen_port = $gv_port|" \
        -e "s|^secret_file = .*|secret_file = \"$SECRET\"|" \
        -e "s|^data = .*|data = \"$DEMO/data\"|" \
        "$ROOT/server/config/gvserver.sample.toml" > "$CONFIG"
    : > "$DEMO/gvserver.log"
    if start_gvserver "$DEMO/gvserver.log"; then started=1; break; fi
    wait "$gvserver_pid" 2>/dev/null
    gvserver_pid=""
    gv_port=$((gv_port + 11 + attempt))
done
[ -n "$started" ] || { echo "realgame-demo: gvserver did not start:" >&2; cat "$DEMO/gvserver.log" >&2; exit 2; }
echo "== gvserver on 127.0.0.1:$gv_port, store: $(sed -n 's/.*store \(.*\.db\).*/\1/p' "$DEMO/gvserver.log" | head -1)"

# ---- the game server (Linux), linked to gvserver
server_port=$((20000 + $$ % 20000))
cd "$RUN"
./teeworlds_srv "sv_port $server_port" "sv_map dm1" "sv_name gvcl realgame demo" "sv_tournament_mode 1" \
    "sv_rcon_password $RCON_PASSWORD" "sv_gvserver 127.0.0.1:$gv_port" "sv_gvserver_id demo" \
    "sv_gvserver_secret_file $SECRET" > "$DEMO/server.out" 2>&1 &
server_pid=$!
await "$DEMO/server.out" "connected to gvserver" 20 || fail "the game server's link to gvserver did not come up ($DEMO/server.out)"

# ---- the players
save_of() { echo "$1/drive_c/users/$(id -un)/AppData/Roaming/Teeworlds"; }
start_player() { # PREFIX DISPLAY NAME KEY
    save=$(save_of "$1")
    rm -rf "$save/gv" "$save/dumps/gv_demo.log.txt"
    mkdir -p "$save/base"
    # the player's key file: the module names the player by its digest
    printf '%s\r\n' "$4" > "$save/base/gvkey.dat"
    printf 'gvglue_timing_file gv_demo_timing.txt\ngv_SsSave 1\n' > "$save/gv_demo.cfg"
    DISPLAY=$2 WINEPREFIX=$1 wine teeworlds.exe \
        "gfx_fullscreen 0" "gfx_borderless 1" "gfx_screen_width $W" "gfx_screen_height $H" "snd_enable 0" \
        "player_name $3" "logfile gv_demo.log" "exec gv_demo.cfg" "connect 127.0.0.1:$server_port" \
        > "$DEMO/client-$3.out" 2>&1 &
    pids="$pids $!"
}
start_player "$PREFIX_A" "$DISPLAY_A" GvDemoA "Realgame Demo Key A"
sleep 2
start_player "$PREFIX_B" "$DISPLAY_B" GvDemoB "Realgame Demo Key B"
LOG_A=$(save_of "$PREFIX_A")/dumps/gv_demo.log.txt
LOG_B=$(save_of "$PREFIX_B")/dumps/gv_demo.log.txt

# the player on DISPLAY types LINE into the game's local console (F1 opens and closes it)
type_line() { # DISPLAY LINE
    DISPLAY=$1 xdotool key F1
    sleep 0.6
    DISPLAY=$1 xdotool type --delay 30 "$2"
    DISPLAY=$1 xdotool key Return
    sleep 0.4
    DISPLAY=$1 xdotool key F1
    sleep 1 # the console slides away before the next key
}
# until gvctl online lists at least N sessions on the scrambled channel
await_scrambled() { # N SECONDS
    i=0
    while [ $i -lt $(($2 * 5)) ]; do
        [ "$(ctl online 2>/dev/null | grep -c scrambled)" -ge "$1" ] && return 0
        sleep 0.2; i=$((i + 1))
    done
    return 1
}

await_scrambled 2 120 || fail "the two players' sessions did not reach the scrambled channel"
DISPLAY=$DISPLAY_A xwd -root -silent -out "$DEMO/joined-a.xwd"
DISPLAY=$DISPLAY_B xwd -root -silent -out "$DEMO/joined-b.xwd"
echo "== gvctl online"
ctl online 2>&1 | sed 's/^/  /'

# ---- the player list, from the game server's link
type_line "$DISPLAY_A" "gv_Plist"
await "$LOG_A" "Players: 2" 20 || fail "gv_Plist did not list two players"
for name in GvDemoA GvDemoB; do
    await "$LOG_A" "]: 0 $name" 5 || await "$LOG_A" "]: 1 $name" 1 || fail "gv_Plist did not list $name"
done

# ---- gvserver killed mid-match and started again
kill -9 "$gvserver_pid" 2>/dev/null
wait "$gvserver_pid" 2>/dev/null
gvserver_pid=""
sleep 2
echo "-- gvserver started again after kill -9" >> "$DEMO/gvserver.log"
start_gvserver "$DEMO/gvserver.log" || fail "gvserver did not start again after kill -9"
i=0
while [ $i -lt 600 ] && [ "$(count "$DEMO/server.out" "connected to gvserver")" -lt 2 ]; do sleep 0.1; i=$((i + 1)); done
[ "$(count "$DEMO/server.out" "connected to gvserver")" -ge 2 ] ||
    fail "the game server's link did not come back after gvserver's restart"
await_scrambled 2 90 || fail "the players' sessions did not start again after gvserver's restart"
[ "$(count "$LOG_A" "offline error=")$(count "$LOG_B" "offline error=")" = 00 ] ||
    fail "a player left the game server during gvserver's restart"
echo "== gvctl online, after gvserver's restart"
ctl online 2>&1 | sed 's/^/  /'

# ---- GvDemoA made an admin by identity (the policy reloaded on SIGHUP, the
# sessions stay): its remote-console line runs on the game server's console
# and the output comes back; GvDemoB's is refused
id_a=$(ctl online 2>/dev/null | awk '$3 == "GvDemoA" { print $4 }')
sed -i "s|^admins = .*|admins = [\"$id_a\"]|" "$CONFIG"
kill -HUP "$gvserver_pid"
await "$DEMO/gvserver.log" "sessions follow the new policy" 10 || fail "gvserver did not reload its configuration on SIGHUP"
type_line "$DISPLAY_A" "GV_RCON status"
await "$LOG_A" "name='GvDemoB'" 20 || fail "GvDemoA's remote-console line did not bring back the game server's status"
type_line "$DISPLAY_B" "GV_RCON status"
await "$LOG_B" "Remote console: not allowed" 20 || fail "GvDemoB's remote-console line was not refused"
await_scrambled 2 1 || fail "a session ended at the reload"

# ---- GvDemoA breaks the policy's rules
type_line "$DISPLAY_A" "gvglue_phase violation"
type_line "$DISPLAY_A" "inp_mousesens 500"
await "$LOG_A" "anti-cheat: inp_mousesens in 50 to 300 is not allowed (500)" 60 ||
    fail "the violation's line did not reach GvDemoA's screen"
# the screenshot at the violation is taken within the module's two seconds;
# the spectator's picture holds still meanwhile
sleep 1
DISPLAY=$DISPLAY_A xwd -root -silent -out "$DEMO/screen-a.xwd" || fail "xwd did not capture GvDemoA's screen"
i=0
while [ $i -lt 600 ] && [ "$(count "$DEMO/gvserver.log" " violation ")" -lt 2 ]; do sleep 0.1; i=$((i + 1)); done
type_line "$DISPLAY_A" "cl_predict 0"
await "$LOG_A" "offline error=" 60 || fail "GvDemoA was not kicked"
sleep 1
DISPLAY=$DISPLAY_A xwd -root -silent -out "$DEMO/kicked-a.xwd" 2>/dev/null
kick_line=$(grep -a "offline error=" "$LOG_A" 2>/dev/null | head -1)
case $kick_line in
*"$KICK_REASON"*) ;;
*) fail "GvDemoA's game does not show the kick's reason: $kick_line" ;;
esac
# GvDemoB plays on
sleep 3
[ "$(count "$LOG_B" "offline error=")" = 0 ] || fail "GvDemoB left the game server"
ctl online 2>/dev/null | grep scrambled | grep -q GvDemoB || fail "GvDemoB's session is no longer on the scrambled channel"
ctl online 2>/dev/null | grep -q GvDemoA && fail "GvDemoA is still online after the kick"
grep -aqF "anti-cheat:" "$LOG_B" 2>/dev/null && fail "GvDemoA's violation line reached GvDemoB's screen"
type_line "$DISPLAY_B" "gvglue_timing"
await "$LOG_B" "ca timing: run:" 10 || fail "GvDemoB's game no longer answers its console"
type_line "$DISPLAY_A" "gvglue_timing"

# ---- the evidence
echo "== gvctl violations --kind rule_violation"
ctl violations --kind rule_violation > "$DEMO/violations.txt" 2>&1 ||
    fail "gvctl violations failed: $(cat "$DEMO/violations.txt")"
sed 's/^/  /' "$DEMO/violations.txt"
for rule in inp_mousesens cl_predict; do
    grep -q "$rule" "$DEMO/violations.txt" || fail "gvctl shows no violation of $rule"
done
echo "== gvctl history GvDemoA (its actions)"
ctl history GvDemoA > "$DEMO/history.txt" 2>&1 || fail "gvctl history failed: $(cat "$DEMO/history.txt")"
sed -n '/^actions:/,$p' "$DEMO/history.txt" | sed 's/^/  /'
for action in say kick screenshot; do
    sed -n '/^actions:/,$p' "$DEMO/history.txt" | grep -qw "$action" || fail "gvctl history shows no $action"
done
echo "== gvctl screenshots list --player GvDemoA"
i=0
while :; do
    ctl screenshots list --player GvDemoA > "$DEMO/screenshots.txt" 2>&1
    [ "$(wc -l < "$DEMO/screenshots.txt")" -ge 2 ] && break
    i=$((i + 1)); [ $i -lt 100 ] || break
    sleep 0.2
done
sed 's/^/  /' "$DEMO/screenshots.txt"
# the first one: the violation's, taken while the X screenshot was
shot=$(awk 'NR > 1 { print $1 }' "$DEMO/screenshots.txt" | sort -n | head -1)
if [ -z "$shot" ]; then
    fail "the store holds no screenshot of GvDemoA"
else
    ctl screenshots export "$shot" "$DEMO/violation.png" > "$DEMO/export.txt" 2>&1 ||
        fail "gvctl screenshots export $shot failed: $(cat "$DEMO/export.txt")"
    echo "-- the violation's screenshot from the store ($shot), against the X screenshot"
    if "$IMGCMP" "$DEMO/violation.png" "$DEMO/screen-a.xwd" --window 0,0,$W,$H --request 1920 1200 50 50 1 \
            --diff-out "$DEMO/diff.ppm" > "$DEMO/imgcmp.out" 2>&1; then
        sed 's/^/  /' "$DEMO/imgcmp.out"
    else
        sed 's/^/  /' "$DEMO/imgcmp.out"
        fail "the violation's screenshot does not show GvDemoA's frame"
    fi
fi
cleanup
trap - EXIT INT TERM

echo "== the players' consoles (the module's and the service's lines)"
for who in A B; do
    eval log=\$LOG_$who
    echo "-- GvDemo$who"
    grep -a "Gardovar\|GV \|anti-cheat\|Players:\|[0-9] GvDemo\|id=[0-9] addr\|Remote console\|offline error" "$log" 2>/dev/null | sed 's/^/  /' | head -30
done
echo "== the game server's link"
grep -a "gvlink\|kick\|ban" "$DEMO/server.out" | sed 's/^/  /' | head -30
echo "== gvserver's log (events)"
grep -E " (info|warning|error) (link|game|session|action|store):|started again" "$DEMO/gvserver.log" | head -60 | sed 's/^/  /'
echo "-- the cost of ca in GvDemoA's frames, timed by the glue (ms); load at the start: $load_start, at the end: $(cat /proc/loadavg 2>/dev/null)"
sed 's/^/  /' "$(save_of "$PREFIX_A")/gv_demo_timing.txt" 2>/dev/null
grep -aqF "$BANNER" "$LOG_A" 2>/dev/null || fail "no banner in GvDemoA's log $LOG_A"
grep -aqF "$BANNER" "$LOG_B" 2>/dev/null || fail "no banner in GvDemoB's log $LOG_B"

if [ $failures -eq 0 ]; then echo "realgame-demo: passed; everything is in $DEMO"; exit 0; fi
echo "realgame-demo: $failures check(s) failed; everything is in $DEMO"
exit 1

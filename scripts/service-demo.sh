#!/bin/sh
# service-demo.sh -- the whole service on loopback: gvserver with the sample
# policy on SQLite, the stand-in game server, and gvhost.exe with the real
# module under Wine as the player
#
# Usage: scripts/service-demo.sh DLL_DIR NATIVE_DIR [WORK]
#   DLL_DIR     the cross build: gvcl.dll and gvhost.exe
#   NATIVE_DIR  the native build: server/gvserver/gvserver, server/gvctl/gvctl,
#               server/standin/gvstandin
#   WORK        where the run keeps everything (default build/service-demo)
#
# gvserver starts from server/config/gvserver.sample.toml (its policy
# "default" as it stands; only the port and the data folder are the run's
# own) and prints where its store is. gvstandin connects to it as game
# server "demo" and takes players on a UDP port of 127.0.0.1, where gvhost
# connects. The module joins, gets gvserver's hello and the channel goes
# scrambled (gvctl online shows the player so). The player then breaks the
# sample's rules: inp_mousesens 500, which the module reports again while
# it stays broken, then cl_predict 0. Each violation is recorded, its line
# ("anti-cheat: ...") reaches the player's console and the game server's
# screen, a screenshot is taken at the violation, and the third one kicks
# the player. Afterwards gvctl
# shows the evidence from the store: the violations, the actions, the
# screenshot, which it exports and which must be a PNG with the digest the
# store keeps. Exit 0 only when every step held; each fault is one FAIL
# line. Nothing leaves 127.0.0.1.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/scripts/session-common.sh"
session_args 2+ "DLL_DIR NATIVE_DIR [WORK]" "$@"
dll_dir=$(cd "$1" && pwd)
native_dir=$(cd "$2" && pwd)
work_arg=${3:-$root/build/service-demo}

gvserver="$native_dir/server/gvserver/gvserver"
gvctl="$native_dir/server/gvctl/gvctl"
standin="$native_dir/server/standin/gvstandin"
for f in "$dll_dir/gvcl.dll" "$dll_dir/gvhost.exe" "$gvserver" "$gvctl" "$standin"; do
    if [ ! -f "$f" ]; then
        echo "service-demo: $f is missing (make dll native)" >&2
        exit 2
    fi
done

work=$(session_fresh "$work_arg" home/base data)
# The player's key file, beside the module folder: the module names the
# player by its digest (the identity gvctl shows).
printf '%s\r\n' "Demo Player Key 0001" > "$work/home/base/gvkey.dat"
config="$work/gvserver.toml"
secret="$work/demo.secret"
# git does not keep file modes: the run's copy of the demo secret is the
# owner's alone, as gvserver wants it.
cp "$root/server/config/demo.secret" "$secret"
chmod 600 "$secret"

server_pid=
standin_pid=
stop_all() {
    [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    standin_pid=
    server_pid=
}
trap stop_all EXIT INT TERM

# await FILE TEXT [SECONDS]: until FILE holds a line with TEXT; 1 when not
# within SECONDS (default 60).
await() {
    aw_tries=$(( ${3:-60} * 10 ))
    while [ $aw_tries -gt 0 ]; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        aw_tries=$((aw_tries - 1))
    done
    return 1
}

# count FILE TEXT: lines of FILE holding TEXT.
count() {
    grep -cF -- "$2" "$1" 2>/dev/null || true
}

ctl() {
    "$gvctl" --config "$config" --data "$work/data" "$@"
}

# ---- gvserver, on a port of its own --------------------------------------

# The sample's own port, unless something holds it: then the next ones.
port=24306
started=
for attempt in 1 2 3 4 5 6 7 8; do
    sed -e "s|^listen_port = .*|listen_port = $port|" \
        -e "s|^secret_file = .*|secret_file = \"$secret\"|" \
        -e "s|^data = .*|data = \"$work/data\"|" \
        "$root/server/config/gvserver.sample.toml" > "$config"
    "$gvserver" --config "$config" > "$work/gvserver.out" 2> "$work/gvserver.log" &
    server_pid=$!
    if await "$work/gvserver.log" "game-server link listening" 10; then
        started=1
        break
    fi
    wait "$server_pid" 2>/dev/null
    code=$?
    server_pid=
    [ "$code" = 4 ] || break    # 4: cannot listen; anything else will not get better
    port=$((port + 7 + attempt))
done
if [ -z "$started" ]; then
    echo "service-demo: gvserver did not start:" >&2
    cat "$work/gvserver.log" >&2
    exit 1
fi
echo "== gvserver"
grep -F "store" "$work/gvserver.log" "$work/gvserver.out" | head -3 | sed 's/^[^:]*:/  /'

# ---- the stand-in game server --------------------------------------------

"$standin" --gvserver "127.0.0.1:$port" --id demo --secret-file "$secret" --name "Demo server" \
    --udp-port 0 --player-name "Demo Player" --idle-seconds 120 > "$work/standin.log" 2>&1 &
standin_pid=$!
await "$work/standin.log" "listening for players on" 10 || fail "gvstandin did not take its UDP port"
udp=$(sed -n 's/.*listening for players on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/standin.log" | head -1)
await "$work/standin.log" "link to gvserver up" 20 || fail "gvstandin's link to gvserver did not come up"
echo "== gvstandin: players on 127.0.0.1:${udp:-?}, link to gvserver on port $port"

# ---- the player ----------------------------------------------------------

# The console, fed line by line; "@await WHAT" holds it until the run has
# seen WHAT (see below), so the player acts once the service is ready.
cat > "$work/console.txt" <<LINES
/echo the service demo: the player joins the stand-in game server
gv_Sleep 20
gv_LogToFile 1
/set inp_mousesens 100
/set cl_predict 1
/connect 127.0.0.1:$udp
@await scrambled
/echo the player breaks a rule: inp_mousesens 500 (the policy wants 50 to 300)
/set inp_mousesens 500
@await violation 1
/wait 10000
/echo and another: cl_predict 0 (the policy wants 1); the third violation kicks
/set cl_predict 0
@await kick
/wait 3000
LINES

feed() {
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
        '@await scrambled')
            tries=600
            until ctl online 2>/dev/null | grep -q "scrambled"; do
                tries=$((tries - 1))
                [ $tries -gt 0 ] || { echo "/echo [demo] gave up waiting: scrambled"; break; }
                sleep 0.1
            done
            echo "/echo [demo] gvctl online: $(ctl online 2>/dev/null | head -1)"
            ;;
        '@await violation '*)
            n=${line#@await violation }
            tries=600
            until [ "$(count "$work/gvserver.log" " violation ")" -ge "$n" ]; do
                tries=$((tries - 1))
                [ $tries -gt 0 ] || { echo "/echo [demo] gave up waiting: violation $n"; break; }
                sleep 0.1
            done
            ;;
        '@await kick')
            await "$work/standin.log" "info: kick" 90 || echo "/echo [demo] gave up waiting: kick"
            ;;
        *) printf '%s\n' "$line" ;;
        esac
    done < "$work/console.txt"
    echo "/quit"
}
echo "== the player: gvhost.exe with the real module under Wine"
feed | "$root/scripts/wine-run.sh" "$dll_dir/gvhost.exe" \
    --dll "$(winpath "$dll_dir/gvcl.dll")" \
    --home "$(winpath "$work/home")" \
    --log "$(winpath "$work/console.log")" \
    --timeout 240000 > "$work/host.out" 2> "$work/host.err"
host_rc=$?
[ "$host_rc" = 0 ] || fail "gvhost exited with $host_rc"
grep -q "gave up waiting" "$work/host.out" && fail "the run waited in vain: $(grep -h 'gave up waiting' "$work/host.out" | head -3)"

# ---- what happened -------------------------------------------------------

sleep 1
n=$(count "$work/gvserver.log" " violation ")
[ "$n" -ge 3 ] || fail "gvserver logged $n violation(s), not 3"
grep -q "anti-cheat: inp_mousesens" "$work/host.out" ||
    fail "the violation's line did not reach the player's console"
grep -q "info: say [0-9]*: anti-cheat:" "$work/standin.log" ||
    fail "the violation's line did not reach the game server's screen"
grep -q "info: kick [0-9]* 127\.0\.0\.1:[0-9]*: anti-cheat: rule violation" "$work/standin.log" ||
    fail "the game server did not kick the player with the policy's reason"

echo "== gvctl violations --kind rule_violation"
ctl violations --kind rule_violation > "$work/violations.txt" 2>&1 ||
    fail "gvctl violations failed: $(cat "$work/violations.txt")"
sed 's/^/  /' "$work/violations.txt"
for rule in inp_mousesens cl_predict; do
    grep -q "$rule" "$work/violations.txt" || fail "gvctl shows no violation of $rule"
done
echo "== gvctl history \"Demo Player\" (its actions)"
ctl history "Demo Player" > "$work/history.txt" 2>&1 || fail "gvctl history failed: $(cat "$work/history.txt")"
sed -n '/^actions:/,$p' "$work/history.txt" | sed 's/^/  /'
for action in say kick screenshot; do
    sed -n '/^actions:/,$p' "$work/history.txt" | grep -qw "$action" || fail "gvctl history shows no $action"
done

echo "== gvctl screenshots list"
# The screenshot taken at a violation may still be coming in when the kick
# waits for it; the store holds it once gvserver has it whole.
tries=100
while :; do
    ctl screenshots list > "$work/screenshots.txt" 2>&1
    [ "$(wc -l < "$work/screenshots.txt")" -ge 2 ] && break
    tries=$((tries - 1))
    [ $tries -gt 0 ] || break
    sleep 0.2
done
sed 's/^/  /' "$work/screenshots.txt"
shot=$(awk 'NR == 2 { print $1 }' "$work/screenshots.txt")
if [ -z "$shot" ]; then
    fail "the store holds no screenshot"
else
    ctl screenshots export "$shot" "$work/violation.png" > "$work/export.txt" 2>&1 ||
        fail "gvctl screenshots export $shot failed: $(cat "$work/export.txt")"
    sig=$(od -An -tx1 -N8 "$work/violation.png" 2>/dev/null | tr -d ' \n')
    [ "$sig" = 89504e470d0a1a0a ] || fail "the exported screenshot is not a PNG"
    sha=$(sha256sum "$work/violation.png" | cut -d' ' -f1)
    grep -q "$sha" "$work/screenshots.txt" "$work/gvserver.log" ||
        fail "the exported screenshot's SHA-256 $sha is not the one the store keeps"
    echo "  exported $shot to $work/violation.png ($(wc -c < "$work/violation.png") bytes, sha256 $sha)"
fi

echo "== gvctl players"
ctl players 2>&1 | sed 's/^/  /'

stop_all
echo "== gvserver's log (events)"
grep -E " (info|warning|error) (link|game|session|action|store):" "$work/gvserver.log" | head -40 | sed 's/^/  /'

if [ "$failures" -gt 0 ]; then
    echo "service-demo: $failures fault(s); everything is in $work"
    exit 1
fi
echo "service-demo: passed; everything is in $work"

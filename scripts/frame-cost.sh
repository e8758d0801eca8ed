#!/bin/sh
# frame-cost.sh -- what the module costs the game per frame, under Wine
#
# Usage: scripts/frame-cost.sh DLL_DIR [NATIVE_DIR]
#   DLL_DIR     the cross build: gvcl.dll and gvhost.exe
#   NATIVE_DIR  a native build with the reference peer, tools/peer/gvpeer
#               (default: build/native)
#
# Plays scripted sessions in gvhost.exe --time-frames, each with a home
# folder of its own under build/frame-cost, and prints one table: for each
# phase the number of ca calls and the worst, 99th-percentile and median
# call in ms, and the machine's load (/proc/loadavg) before and after.
#   start-up     the first ca with a window (the module starts), then idle
#                frames
#   player-640   gv_GetSs in a 640x480 window, until gv\scrnshot has the file
#   player-1024  the same in a 1024x768 window
#   server-320   gvpeer asks for a 320x240 picture of a 640x480 window, until
#                the upload has reached it
#   rules-1000   gvpeer deals 1000 rules; gv_CvarList lists them with
#                gv_LogToFile 1
#   name-lookup  gvcllog.cfg names a remote log host that never answers
#                (under .invalid); the first ca, then the frames after it
# The figures are one run's on a machine that may be busy; the load shows how
# busy. A session that did not get through is named; the exit code is then 1.
# Nothing in it leaves 127.0.0.1 but the look-up of the .invalid name.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# One X server for every session, larger than the 1024x768 window with its
# frame: the screen of wine-run.sh's own Xvfb is 1024x768, into which the
# window would be shrunk.
if [ -z "${DISPLAY:-}" ] || [ -n "${GV_FORCE_XVFB:-}" ]; then
    exec env -u GV_FORCE_XVFB xvfb-run -a -s "-screen 0 1280x1024x24 +extension GLX" \
        sh "$here/frame-cost.sh" "$@"
fi
. "$root/scripts/session-common.sh"
session_args 1+ "DLL_DIR [NATIVE_DIR]" "$@"
dll_dir=$(cd "$1" && pwd)
for f in gvcl.dll gvhost.exe; do
    if [ ! -f "$dll_dir/$f" ]; then
        echo "frame-cost: $dll_dir/$f is missing (run make dll)" >&2
        exit 1
    fi
done
native_dir=${2:-$root/build/native}
peer="$native_dir/tools/peer/gvpeer"
if [ ! -x "$peer" ]; then
    echo "frame-cost: $peer is missing (build the native tree's gvpeer)" >&2
    exit 1
fi
base="$root/build/frame-cost"
mkdir -p "$base"
# Wine's desktop takes the size of the first X screen a prefix's server met:
# a wineserver still up from a run on wine-run.sh's smaller screen would cut
# the 1024x768 window down. Wait for it to go first.
WINEPREFIX=${GV_WINEPREFIX:-$root/build/wineprefix} wineserver -w 2>/dev/null || true

# host_alone WORK HOST_SCRIPT [gvhost options...]: gvhost.exe without a
# server, its console fed from HOST_SCRIPT the way session_run feeds it. A
# line "@await-file PATTERN" holds the console until a file matching
# PATTERN (inside WORK/home) exists, at most 90 s. After the last line the
# host quits.
host_alone() (
    set +e
    work=$1
    host_script=$2
    shift 2
    {
        while IFS= read -r line || [ -n "$line" ]; do
            case $line in
            '@await-file '*)
                pattern=${line#@await-file }
                tries=0
                found=
                while [ $tries -lt 900 ]; do
                    for f in "$work/home/"$pattern; do
                        [ -e "$f" ] && found=$f && break
                    done
                    [ -n "$found" ] && break
                    sleep 0.1
                    tries=$((tries + 1))
                done
                if [ -n "$found" ]; then
                    echo "/echo [frame-cost] found ${found#"$work"/home/}"
                else
                    echo "/echo [frame-cost] gave up waiting for $pattern"
                fi
                ;;
            *) printf '%s\n' "$line" ;;
            esac
        done < "$host_script"
        echo "/quit"
    } | "$root/scripts/wine-run.sh" "$dll_dir/gvhost.exe" \
        --dll "$(winpath "$dll_dir/gvcl.dll")" \
        --home "$(winpath "$work/home")" \
        --log "$(winpath "$work/console.log")" \
        --timeout 120000 "$@" \
        > "$work/host.out" 2> "$work/host.err"
    echo $? > "$work/host.rc"
)

# Rows of the table, gathered as the sessions end: SESSION PHASE FIGURES.
rows=
broken=0
# collect WORK SESSION WHAT...: the figures of WHAT ("first" or a phase
# name) from WORK/timing.txt, or the session named as failed.
collect() {
    work=$1
    session=$2
    shift 2
    why=
    [ "$(cat "$work/host.rc" 2>/dev/null)" = 0 ] || why="gvhost exited with $(cat "$work/host.rc" 2>/dev/null)"
    if [ -f "$work/peer.rc" ] && [ "$(cat "$work/peer.rc")" != 0 ]; then
        why="gvpeer exited with $(cat "$work/peer.rc"): the exchange did not complete"
    fi
    if [ -n "${want_window:-}" ] && ! grep -q "^\[host\] gvhost: .*, window $want_window\$" "$work/host.out"; then
        why="the window is not $want_window: $(grep -m 1 '^\[host\] gvhost: ' "$work/host.out" | sed 's/^.*, window //')"
    fi
    if grep -q 'gave up waiting' "$work/host.out" 2>/dev/null; then
        why="$(grep -m 1 'gave up waiting' "$work/host.out" | sed 's/^\[host\] //')"
    fi
    for what in "$@"; do
        if [ "$what" = first ]; then
            line=$(awk '$1 == "first" { print "first-ca", $3, $6, $5, $4 }' "$work/timing.txt" 2>/dev/null)
        else
            line=$(awk -v p="$what" '$1 == "phase" && $2 == p { print $2, $3, $6, $5, $4 }' "$work/timing.txt" 2>/dev/null)
        fi
        [ -n "$line" ] || why=${why:-"no figures for $what in $work/timing.txt"}
        if [ -n "$why" ]; then
            rows="$rows$session $what failed: $why (see $work)
"
            broken=$((broken + 1))
            return
        fi
        rows="$rows$session $line
"
    done
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== frame cost: every ca timed in gvhost.exe under Wine (sessions in $base)"
echo "load at the start (1, 5, 15 min): $load_start on $(nproc) cores"

# -- start-up with a window: the first ca starts the module; idle frames after.
# The first console line is a host word: a line for the module would go in
# through cb, which would start the module outside the timed calls.
work=$(session_fresh "$base/startup" home)
cat > "$work/console.txt" <<'LINES'
/wait 1000
/phase idle
/wait 3000
/phase end
LINES
echo "start-up..."
host_alone "$work" "$work/console.txt" --time-frames "$(winpath "$work/timing.txt")"
collect "$work" start-up first idle

# -- the player's screenshot at two window sizes, until the file is saved.
for size in 640x480 1024x768; do
    name=player-${size%x*}
    work=$(session_fresh "$base/$name" home)
    # The whole window, every pixel.
    cat > "$work/console.txt" <<LINES
gv_SsOptions ${size%x*} ${size#*x} 50 50 1
/wait 2000
/phase $name
gv_GetSs
@await-file gv/scrnshot/*.png
/phase end
LINES
    echo "$name..."
    host_alone "$work" "$work/console.txt" --size "$size" --time-frames "$(winpath "$work/timing.txt")"
    want_window=$size
    collect "$work" "$name" "$name"
    want_window=
done

# -- the server's screenshot: 320x240 of the 640x480 window at every pixel.
# The phase opens while the peer waits before its request and closes when
# the peer has the whole upload.
work=$(session_fresh "$base/server-320" home shots)
cat > "$work/peer.txt" <<'LINES'
join
hello x 1016 1016 0 4242 17 99 1234 frame-cost-guid-0001
wait 2000
screenshot 0 45 320 240 50 50 1
expect-screenshot 45 within 60000
wait 1000
LINES
cat > "$work/console.txt" <<'LINES'
/connect 127.0.0.1:@PORT@
@await-peer peer> wait 2000
/phase server-320
@await-peer peer: screenshot 45 received
/phase end
LINES
echo "server-320..."
session_host_options="--time-frames $(winpath "$work/timing.txt")"
session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" \
    --timeout 100000 --answer-wait 10000 --shots "$work/shots"
unset session_host_options
collect "$work" server-320 server-320

# -- 1000 rules, listed with the log file on. The peer deals them 10 at a
# time: a burst of 1000 datagrams would overflow the socket's buffer.
work=$(session_fresh "$base/rules-1000" home)
{
    echo "join"
    echo "hello x 1016 1016 0 31337 5 12 99 frame-cost-rules-guid"
    i=1
    while [ $i -le 1000 ]; do
        # Variables the game does not have read as empty, which is 0: kept.
        printf 'rule gvfc_rule_%04d in 0 100\n' $i
        [ $((i % 10)) -eq 0 ] && echo "wait 100"
        i=$((i + 1))
    done
    echo "rule-exchange within 60000"
    echo "wait 8000"
} > "$work/peer.txt"
cat > "$work/console.txt" <<'LINES'
gv_LogToFile 1
/connect 127.0.0.1:@PORT@
@await-peer peer: rule exchange complete
/wait 3000
/phase rules-1000
gv_CvarList
/wait 3000
/phase end
LINES
echo "rules-1000..."
session_host_options="--time-frames $(winpath "$work/timing.txt")"
session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" \
    --timeout 110000 --answer-wait 10000
unset session_host_options
collect "$work" rules-1000 rules-1000

# -- a remote log host that never answers: named by gvcllog.cfg, which
# gvcl.cfg loads at start-up, so the first ca meets it.
work=$(session_fresh "$base/name-lookup" home/gv)
printf 'gv_load gvcllog.cfg\r\n' > "$work/home/gv/gvcl.cfg"
printf 'gv_LogAddr logs.example.invalid\r\ngv_LogPort 27900\r\n' > "$work/home/gv/gvcllog.cfg"
# The host takes one line a frame, before that frame's ca: the phase opens
# on the second frame, behind the first ca. Both lines are host words, so
# the first ca is the one that starts the module (see start-up).
cat > "$work/console.txt" <<'LINES'
/echo name-lookup
/phase after-first
/wait 5000
/phase end
LINES
echo "name-lookup..."
host_alone "$work" "$work/console.txt" --time-frames "$(winpath "$work/timing.txt")"
collect "$work" name-lookup first after-first

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "ca per frame, in ms (worst, 99th percentile, median of the phase's calls)"
printf '%-12s %-12s %7s %10s %10s %10s\n' session phase calls worst p99 median
printf '%s' "$rows" | while read -r session what rest; do
    case $rest in
    failed:*) printf '%-12s %-12s %s\n' "$session" "$what" "$rest" ;;
    *)
        set -- $rest
        printf '%-12s %-12s %7s %10s %10s %10s\n' "$session" "$what" "$1" "$2" "$3" "$4"
        ;;
    esac
done
echo "load at the start: $load_start; at the end: $load_end (1, 5, 15 min; $(nproc) cores)"
if [ "$broken" -ne 0 ]; then
    echo "== $broken session(s) did not get through; their folders are named above"
    exit 1
fi

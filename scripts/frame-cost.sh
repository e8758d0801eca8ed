#!/bin/sh
# frame-cost.sh -- what the module costs the game per frame, under Wine
#
# Usage: scripts/frame-cost.sh DLL_DIR [NATIVE_DIR]
#   DLL_DIR     the cross build: gvcl.dll and gvhost.exe
#   NATIVE_DIR  a native build with the reference peer, tools/peer/gvpeer
#               (default: build/native)
# Environment: GV_FRAME_COST_RUNS, the runs of every session (default 3);
#              GV_FRAME_COST_ONLY, the sessions to play (names as below,
#              blank-separated; default all).
#
# Plays scripted sessions in gvhost.exe --time-frames, every one RUNS times,
# each run with a home folder of its own under build/frame-cost/SESSION/runN,
# and prints one table: for each phase the ca calls of all runs, the worst
# call of all runs, the highest 99.9th percentile of a run, and the calls of
# all runs above 1 ms and above 4 ms; and the machine's load
# (/proc/loadavg) before and after. The window shows gvhost's textured
# picture (gradient, checker and noise, moving every frame, seed 1), which
# compresses about as a game's frame does; the PNG of a 1920x1080 capture is
# set beside zlib's size of the raw frame below the table.
#   start-up      the first ca with a window (the module starts), then idle
#                 frames
#   player-W      a 640, 1920 or 3840 wide window (x480, x1080, x2160):
#                 gv_GetSs of the whole window at sample rates 1, 2 and 4.
#                 player-rN from the command until the file is there
#                 (capture and PNG: nothing the game sees tells them apart),
#                 player-rN-save from the call after which the file exists
#   server-W-rN   in the same windows, gvpeer asks for the whole window at
#                 rate N (the module shrinks it to its bound of sampled
#                 pixels): server-rN from the request to the first packet
#                 of the upload (capture and PNG), server-rN-upload from
#                 that packet for UPLOAD_SPAN ms (a piece every 500 ms; the
#                 rest of the upload is not waited for)
#   rules-1000    gvpeer deals 1000 rules; gv_CvarList lists them with
#                 gv_LogToFile 1
#   regnames      a server change with 10,000 registered names to merge from
#                 regname1.dat (the server is a loopback port nobody serves)
#   server-load   gvpeer floods the client with 600 payloads at once (300
#                 console messages and 300 requests of an unknown letter,
#                 which the client answers; gvpeer calls those answers
#                 faults, the one kind of fault this session allows), asks
#                 for 16 screenshots at once (the client takes what its
#                 slots hold; the rest are dropped), then deals 1024 pattern
#                 entries (32 byte signatures of 31 bytes built to nearly
#                 match runs of zero bytes, and 992 process names of 63
#                 characters) and times the ticks that scan with them
#   name-lookup   gvcllog.cfg names a remote log host that never answers
#                 (under .invalid); the first ca, then the frames after it
#   masters-16m   gvpeer as the master sends, one after the other, a file
#                 of 16 MiB (the cap) over an older one of that size, one
#                 that inflates to 16 MiB from 16 KiB, and three of 4 MiB
#                 together: NAME-pieces from the peer's first block until
#                 the file's temporary copy appears (the blocks, the digest,
#                 the inflate), NAME-finish from there (the write, the move
#                 into place, the older copy freed) until the next file
#                 comes (fc4m: the three, from the first one's temporary
#                 copy on)
#   updates-16m   gvpeer's module role sends a container of 16 MiB that the
#                 module asked for, over an older one of that size in htm\;
#                 phases as for the master files
# The figures are those of runs on a machine that may be busy; the load shows
# how busy. A run that did not get through is named; the exit code is then 1.
# Nothing in it leaves 127.0.0.1 but the look-up of the .invalid name.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# One X server for every session, as large as the largest window with its
# frame: Wine shrinks a window that does not fit the screen, and the
# screen of wine-run.sh's own Xvfb is 1024x768.
if [ -z "${DISPLAY:-}" ] || [ -n "${GV_FORCE_XVFB:-}" ]; then
    exec env -u GV_FORCE_XVFB xvfb-run -a -s "-screen 0 3900x2250x24 +extension GLX" \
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
runs=${GV_FRAME_COST_RUNS:-3}
case $runs in
'' | *[!0-9]* | 0)
    echo "frame-cost: GV_FRAME_COST_RUNS wants a number of runs from 1, not '$runs'" >&2
    exit 2
    ;;
esac
only=${GV_FRAME_COST_ONLY:-}
UPLOAD_SPAN=4000
base="$root/build/frame-cost"
mkdir -p "$base"
rows_file="$base/rows.txt"
: > "$rows_file"
# Wine's desktop takes the size of the first X screen a prefix's server met:
# a wineserver still up from a run on wine-run.sh's smaller screen would cut
# the windows down. Wait for it to go first.
WINEPREFIX=${GV_WINEPREFIX:-$root/build/wineprefix} wineserver -w 2>/dev/null || true

# The picture every session's window shows.
picture_options="--picture textured --seed 1"

# wanted NAME: 0 when NAME is to be played.
wanted() {
    [ -z "$only" ] && return 0
    for o in $only; do
        [ "$o" = "$1" ] && return 0
    done
    return 1
}

# host_alone WORK HOST_SCRIPT [gvhost options...]: gvhost.exe without a
# server, its console fed from HOST_SCRIPT the way session_run feeds it. A
# line "@await-file PATTERN" holds the console until a file matching
# PATTERN (inside WORK/home) exists, at most 120 s. After the last line the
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
                while [ $tries -lt 1200 ]; do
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
        --timeout 180000 $picture_options "$@" \
        > "$work/host.out" 2> "$work/host.err"
    echo $? > "$work/host.rc"
)

# peer_session WORK PEER_SCRIPT HOST_SCRIPT [gvhost options]: one session
# against gvpeer with the frames timed into WORK/timing.txt; peer_options,
# when set, are more options for gvpeer (split at blanks).
peer_session() {
    ps_work=$1
    ps_peer=$2
    ps_host=$3
    shift 3
    session_host_options="--time-frames $(winpath "$ps_work/timing.txt") $picture_options $*"
    session_run "$peer" "$dll_dir" "$ps_work" "$ps_peer" "$ps_host" \
        --timeout 170000 --answer-wait 10000 --shots "$ps_work/shots" ${peer_options:-}
    unset session_host_options
}

broken=0
# collect WORK SESSION RUN WHAT...: the figures of WHAT ("first" or a phase
# name) from WORK/timing.txt into the rows, or the run named as failed.
# want_window, when set, is the client area the host must have had;
# run_why, when set, a fault the session itself found;
# peer_fault_allowed, when set, the one fault gvpeer may report (and then
# exit 1 for) without failing the run: a flood's answers, which no request
# waits for.
collect() {
    work=$1
    session=$2
    run=$3
    shift 3
    why=
    [ "$(cat "$work/host.rc" 2>/dev/null)" = 0 ] || why="gvhost exited with $(cat "$work/host.rc" 2>/dev/null)"
    if [ -f "$work/peer.rc" ] && [ "$(cat "$work/peer.rc")" != 0 ]; then
        other=$(grep 'FAULT' "$work/peer.out" | grep -v -F -- "${peer_fault_allowed:-no fault is allowed}" | head -n 1)
        if [ -z "${peer_fault_allowed:-}" ] || [ -n "$other" ] || [ "$(cat "$work/peer.rc")" != 1 ] ||
            ! grep -q '^peer:   faults  *0 missing' "$work/peer.out"; then
            why="gvpeer exited with $(cat "$work/peer.rc"): the exchange did not complete${other:+ ($other)}"
        fi
    fi
    if [ -n "${want_window:-}" ] && ! grep -q "^\[host\] gvhost: .*, window $want_window\$" "$work/host.out"; then
        why="the window is not $want_window: $(grep -m 1 '^\[host\] gvhost: ' "$work/host.out" | sed 's/^.*, window //')"
    fi
    if grep -q 'gave up waiting' "$work/host.out" 2>/dev/null; then
        why="$(grep -m 1 'gave up waiting' "$work/host.out" | sed 's/^\[host\] //')"
    fi
    [ -n "${run_why:-}" ] && why=$run_why
    for what in "$@"; do
        if [ "$what" = first ]; then
            line=$(awk '$1 == "first" { print "first-ca", $3, $6, $7, $8, $9 }' "$work/timing.txt" 2>/dev/null)
        else
            line=$(awk -v p="$what" '$1 == "phase" && $2 == p { print $2, $3, $6, $7, $8, $9 }' "$work/timing.txt" 2>/dev/null)
        fi
        [ -n "$line" ] || why=${why:-"no figures for $what in $work/timing.txt"}
        if [ -n "$why" ]; then
            echo "$session $what $run failed: $why (see $work)" >> "$rows_file"
            broken=$((broken + 1))
            return
        fi
        echo "$session $line $run" >> "$rows_file"
    done
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
echo "== frame cost: every ca timed in gvhost.exe under Wine, $runs run(s) of each session (in $base)"
echo "load at the start (1, 5, 15 min): $load_start on $(nproc) cores"

# -- start-up with a window: the first ca starts the module; idle frames after.
# The first console line is a host word: a line for the module would go in
# through cb, which would start the module outside the timed calls.
play_startup() {
    work=$(session_fresh "$base/start-up/run$1" home)
    cat > "$work/console.txt" <<'LINES'
/wait 1000
/phase idle
/wait 3000
/phase end
LINES
    host_alone "$work" "$work/console.txt" --time-frames "$(winpath "$work/timing.txt")"
    collect "$work" start-up "$1" first idle
}

# -- the player's screenshots: the whole window at rates 1, 2 and 4, one
# after the other, each until its file is saved. The files are numbered in
# the order they are saved (_000, _001, _002). The first run of the
# 1920x1080 window also keeps a frame as drawn (frame.ppm).
play_player() {
    size=$1
    run=$2
    w=${size%x*}
    h=${size#*x}
    work=$(session_fresh "$base/player-$w/run$run" home)
    {
        # printf: a Windows path keeps its backslashes.
        [ "$size" = 1920x1080 ] && [ "$run" = 1 ] && printf '/grab %s\n' "$(winpath "$work/frame.ppm")"
        n=0
        for rate in 1 2 4; do
            echo "gv_SsOptions $w $h 50 50 $rate"
            echo "/wait 700"
            echo "/phase player-r$rate"
            echo "gv_GetSs"
            echo "/phase-on file gv/scrnshot/*_00$n.png player-r$rate-save"
            echo "@await-file gv/scrnshot/*_00$n.png"
            echo "/wait 500"
            echo "/phase between"
            n=$((n + 1))
        done
        echo "/phase end"
    } > "$work/console.txt"
    host_alone "$work" "$work/console.txt" --size "$size" --time-frames "$(winpath "$work/timing.txt")"
    want_window=$size
    collect "$work" "player-$w" "$run" player-r1 player-r1-save player-r2 player-r2-save player-r4 player-r4-save
    want_window=
}

# -- the server's screenshot of the whole window at one rate: capture and
# PNG until the first packet of the upload, then UPLOAD_SPAN ms of it.
play_server() {
    size=$1
    rate=$2
    run=$3
    w=${size%x*}
    h=${size#*x}
    work=$(session_fresh "$base/server-$w-r$rate/run$run" home shots)
    cat > "$work/peer.txt" <<LINES
join
hello x 1016 1016 0 4242 17 99 1234 frame-cost-guid-0001
wait 1000
screenshot 0 45 $w $h 50 50 $rate
wait $((UPLOAD_SPAN + 2500))
LINES
    cat > "$work/console.txt" <<LINES
/connect 127.0.0.1:@PORT@
@await-peer peer> wait 1000
/phase server-r$rate
/phase-on send server-r$rate-upload
@await-peer upload announced
/wait $UPLOAD_SPAN
/phase end
LINES
    peer_session "$work" "$work/peer.txt" "$work/console.txt" --size "$size"
    want_window=$size
    collect "$work" "server-$w-r$rate" "$run" "server-r$rate" "server-r$rate-upload"
    want_window=
}

# -- 1000 rules, listed with the log file on. The peer deals them 20 at a
# time: a burst of 1000 datagrams would overflow the socket's buffer.
play_rules() {
    work=$(session_fresh "$base/rules-1000/run$1" home)
    {
        echo "join"
        echo "hello x 1016 1016 0 31337 5 12 99 frame-cost-rules-guid"
        i=1
        while [ $i -le 1000 ]; do
            # Variables the game does not have read as empty, which is 0: kept.
            printf 'rule gvfc_rule_%04d in 0 100\n' $i
            [ $((i % 20)) -eq 0 ] && echo "wait 100"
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
    peer_session "$work" "$work/peer.txt" "$work/console.txt"
    collect "$work" rules-1000 "$1" rules-1000
}

# -- a server change that merges 10,000 registered names from regname1.dat
# (its plain form: the header, then one line a name). The game connects
# to a loopback port nobody serves; the list the module sends there is lost.
play_regnames() {
    work=$(session_fresh "$base/regnames/run$1" home/gv)
    awk 'BEGIN {
        printf "GV_REGNAMES\r\n%c", 26
        for (i = 1; i <= 10000; i++)
            printf "\"frame-cost-player-%05d\" \"pw%05d\" %s\r\n", i, i, (i % 2 ? "Full" : "Partial")
    }' > "$work/home/gv/regname1.dat"
    cat > "$work/console.txt" <<'LINES'
/wait 1500
/phase regnames
/connect 127.0.0.1:9
/wait 4000
/phase end
LINES
    host_alone "$work" "$work/console.txt" --time-frames "$(winpath "$work/timing.txt")"
    # The merge deletes the import file: still there, nothing was timed.
    [ -e "$work/home/gv/regname1.dat" ] && run_why="regname1.dat is still there: the names were not merged"
    collect "$work" regnames "$1" regnames
    run_why=
}

# -- what a busy server asks: a flood, 16 screenshots at once, 1024 pattern
# entries. Phases open while the peer waits just before each part.
play_load() {
    work=$(session_fresh "$base/server-load/run$1" home shots)
    {
        echo "join"
        echo "hello x 1016 1016 0 5150 21 37 73 frame-cost-load-guid"
        echo "wait 1500"
        i=1
        while [ $i -le 300 ]; do
            printf 'message frame-cost flood line %03d: the server says what it has to say, at some length\n' $i
            printf 'payload BZflood%03d\n' $i
            i=$((i + 1))
        done
        echo "wait 3000"
        echo "wait 1501"
        i=1
        while [ $i -le 16 ]; do
            echo "screenshot 0 $((100 + i)) 320 240 50 50 1"
            i=$((i + 1))
        done
        echo "wait 10000"
        echo "wait 1502"
        # 32 signatures, each 30 zero bytes and one that differs: a scan
        # that compares byte by byte walks far into every run of zeros.
        zeros=$(printf '%060d' 0)
        i=1
        line=
        while [ $i -le 1024 ]; do
            if [ $i -le 32 ]; then
                entry=$(printf '#%s%02X' "$zeros" $i)
            else
                entry=$(printf 'frame-cost-process-name-that-is-long-enough-to-fill-%010d' $i)
            fi
            line=${line:+$line|}$entry
            if [ $((i % 14)) -eq 0 ] || [ $i -eq 1024 ]; then
                echo "patterns $line"
                line=
            fi
            i=$((i + 1))
        done
        echo "wait 8000"
    } > "$work/peer.txt"
    cat > "$work/console.txt" <<'LINES'
/connect 127.0.0.1:@PORT@
@await-peer peer> wait 1500
/phase flood-600
@await-peer peer> wait 1501
/phase uploads-16
@await-peer peer> wait 1502
/phase signatures-1024
@await-peer peer> wait 8000
/wait 7000
/phase end
LINES
    peer_session "$work" "$work/peer.txt" "$work/console.txt"
    peer_fault_allowed="an answer that no request waits for"
    collect "$work" server-load "$1" flood-600 uploads-16 signatures-1024
    peer_fault_allowed=
}

# -- a remote log host that never answers: named by gvcllog.cfg, which
# gvcl.cfg loads at start-up, so the first ca meets it.
play_lookup() {
    work=$(session_fresh "$base/name-lookup/run$1" home/gv)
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
    host_alone "$work" "$work/console.txt" --time-frames "$(winpath "$work/timing.txt")"
    collect "$work" name-lookup "$1" first after-first
}

# -- big files: the game takes some 32 datagrams a frame and the module
# 256 events a drain, so the peer sends 64 blocks every 50 ms (1280 a
# second) and none is lost on the way.
pace_line="pace 64 50"

# random_file FILE BYTES: BYTES that zlib cannot shrink.
random_file() {
    head -c "$2" /dev/urandom > "$1"
}

# older_file FILE BYTES: random_file as an older copy the module finds on
# disk, as one from an earlier day would be, not in the system's cache of
# writes still to be made (Wine cuts such a file far more slowly).
older_file() {
    random_file "$@"
    sync "$1"
}

# same_file WHAT FILE SENT: run_why set unless FILE holds SENT's bytes and
# nothing of the write is left beside it.
same_file() {
    if ! cmp -s "$2" "$3"; then
        run_why=${run_why:-"$1 is not the file sent"}
    fi
    for left in "$2".*; do
        [ -e "$left" ] && run_why=${run_why:-"$left is left beside $1"}
    done
}

# The master list the module finds at its start: two masters at the peer.
lay_masters() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv"
    printf '<p> S 7 127.0.0.1 %s 0\r\n<p> S 8 127.0.0.1 %s 0\r\n' "$3" "$3" > "$1/home/gv/gvcl.db"
}

# -- master files up to the cap: each file's blocks, then its finish.
play_masters() {
    work=$(session_fresh "$base/masters-16m/run$1" home/gv files)
    mib=1048576
    random_file "$work/files/fc16m.dat" $((16 * mib))
    # The older copy the first file replaces, of the same size.
    older_file "$work/home/gv/fc16m.dat" $((16 * mib))
    head -c $((16 * mib)) /dev/zero > "$work/files/fczero16m.dat"
    for n in 1 2 3; do random_file "$work/files/fc4m-$n.dat" $((4 * mib)); done
    # The files answer three requests: the module takes a file's blocks
    # only within a minute of the request its header answered. The waits
    # hold the next file back until the finish of the one before it (16 MiB:
    # digest and write in 64 KiB slices, a few every background tick) is
    # over; the three of 4 MiB go one after the other, and the finish of
    # one overlaps the blocks of the next.
    cat > "$work/peer.txt" <<LINES
join
hello x 1016 1016 0 4242 17 99 1234 frame-cost-masters-guid
# A request of the first background ticks is not one awaited.
wait 2000
$pace_line
expect-master-request within 20000
master-file fc16m.dat files/fc16m.dat
wait 28000
expect-master-request within 20000
master-file fczero16m.dat files/fczero16m.dat compressed
wait 25000
expect-master-request within 20000
master-file fc4m-1.dat files/fc4m-1.dat
master-file fc4m-2.dat files/fc4m-2.dat
master-file fc4m-3.dat files/fc4m-3.dat
wait 18000
LINES
    # The rotation skips the places beyond the two masters: the third step
    # reaches one of them at the latest.
    {
        echo "/connect 127.0.0.1:@PORT@"
        echo "/phase idle"
        for name in fc16m fczero16m fc4m-1; do
            echo "@await-peer peer> expect-master-request"
            for i in 1 2 3; do
                echo "GV_NEXTMASTER"
                echo "/wait 300"
            done
            echo "@await-peer peer> master-file $name.dat"
            echo "/phase ${name%-1}-pieces"
            echo "/phase-on file gv/$name.dat.tmp ${name%-1}-finish"
        done
        echo "@await-peer peer> wait 18000"
        echo "/wait 17000"
        echo "/phase end"
    } > "$work/console.txt"
    session_before_host=lay_masters peer_options="--master-port 0 --master-port-file $work/peer.masterport" \
        peer_session "$work" "$work/peer.txt" "$work/console.txt"
    for name in fc16m fczero16m fc4m-1 fc4m-2 fc4m-3; do
        same_file "$name.dat" "$work/home/gv/$name.dat" "$work/files/$name.dat"
    done
    collect "$work" masters-16m "$1" fc16m-pieces fc16m-finish fczero16m-pieces fczero16m-finish fc4m-pieces \
        fc4m-finish
    run_why=
}

# -- a module container of 16 MiB, asked for by the module (agent 1300 is
# nowhere in its folders) and sent over an older container of that size.
play_updates() {
    work=$(session_fresh "$base/updates-16m/run$1" home/gv/htm files)
    random_file "$work/files/wa001300.htm" $((16 * 1048576))
    older_file "$work/home/gv/htm/wa001300.htm" $((16 * 1048576))
    # Without gv_Security no master entry need vouch for the container; it
    # is lowered only by gvcl.cfg at the start.
    printf 'gv_Security 0\r\n' > "$work/home/gv/gvcl.cfg"
    cat > "$work/peer.txt" <<LINES
join
update-hello x 1016 1016 1300 1 2 3 4
expect-module-request E 1300 0 within 20000
$pace_line
container wa001300.htm files/wa001300.htm
wait 30000
LINES
    cat > "$work/console.txt" <<'LINES'
/connect 127.0.0.1:@PORT@
@await-peer peer: container wa001300.htm
/phase wa001300-pieces
/phase-on file gv/htm/wa001300.htm.tmp wa001300-finish
@await-peer peer> wait 30000
/wait 28000
/phase end
LINES
    peer_session "$work" "$work/peer.txt" "$work/console.txt"
    same_file "htm\\wa001300.htm" "$work/home/gv/htm/wa001300.htm" "$work/files/wa001300.htm"
    collect "$work" updates-16m "$1" wa001300-pieces wa001300-finish
    run_why=
}

run=1
while [ $run -le "$runs" ]; do
    echo "run $run of $runs ($(($(date +%s) - started)) s so far; load $(cut -d' ' -f1 /proc/loadavg))"
    wanted start-up && play_startup $run
    for size in 640x480 1920x1080 3840x2160; do
        wanted "player-${size%x*}" && play_player $size $run
        for rate in 1 2 4; do
            wanted "server-${size%x*}-r$rate" && play_server $size $rate $run
        done
    done
    wanted rules-1000 && play_rules $run
    wanted regnames && play_regnames $run
    wanted server-load && play_load $run
    wanted name-lookup && play_lookup $run
    wanted masters-16m && play_masters $run
    wanted updates-16m && play_updates $run
    run=$((run + 1))
done

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "ca per frame, in ms, over $runs run(s): the calls of all runs, the worst call of all runs,"
echo "the highest 99.9th percentile of one run, and the calls of all runs above 1 ms and above 4 ms"
printf '%-14s %-19s %5s %8s %9s %9s %6s %6s\n' session phase runs calls worst p99.9 '>1ms' '>4ms'
# Rows: SESSION PHASE CALLS P999 WORST OVER1 OVER4 RUN, or SESSION PHASE
# RUN failed: WHY. Phases keep the order they came in.
awk '
$4 == "failed:" {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    failed[key] = failed[key] sprintf("\n    run %s %s", $3, substr($0, index($0, "failed:")))
    next
}
{
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    runs[key]++
    calls[key] += $3
    if ($5 + 0 > worst[key] + 0) worst[key] = $5
    if ($4 + 0 > p999[key] + 0) p999[key] = $4
    over1[key] += $6
    over4[key] += $7
}
END {
    for (i = 1; i <= n; i++) {
        k = order[i]
        split(k, part, " ")
        if (runs[k] > 0)
            printf "%-14s %-19s %5d %8d %9.3f %9.3f %6d %6d\n", part[1], part[2], runs[k], calls[k], worst[k], p999[k], over1[k], over4[k]
        if (k in failed) printf "%-14s %-19s failed:%s\n", part[1], part[2], failed[k]
    }
}' "$rows_file"
echo "load at the start: $load_start; at the end: $load_end (1, 5, 15 min; $(nproc) cores); $(($(date +%s) - started)) s in all"

# How the picture compresses: the PNG the module saved of the 1920x1080
# window at rate 1 (stamp included) beside zlib (level 6) of the raw frame.
frame="$base/player-1920/run1/frame.ppm"
shot=$(ls "$base/player-1920/run1/home/gv/scrnshot/"*_000.png 2>/dev/null | head -n 1)
if [ -f "$frame" ] && [ -n "$shot" ]; then
    raw=$(($(wc -c < "$frame") - $(head -c 32 "$frame" | awk 'NR <= 3 { n += length($0) + 1 } END { print n }')))
    if command -v python3 > /dev/null 2>&1; then
        packed=$(python3 -c 'import sys, zlib
d = open(sys.argv[1], "rb").read()
print(len(zlib.compress(d[len(d) - int(sys.argv[2]):], 6)))' "$frame" "$raw")
        how="zlib level 6"
    else
        packed=$(tail -c "$raw" "$frame" | gzip -6 -c | wc -c)
        how="gzip -6 (zlib's deflate)"
    fi
    echo "the 1920x1080 picture: raw frame $raw bytes, $how $packed bytes ($((packed * 100 / raw)) %);" \
        "the module's PNG of it $(wc -c < "$shot") bytes"
    # A picture that compresses to next to nothing makes the PNG stage look
    # cheaper than any game's frame would.
    if [ $((packed * 100 / raw)) -lt 20 ]; then
        echo "== the picture compresses to $((packed * 100 / raw)) % of its raw size: the screenshot figures flatter the module"
        broken=$((broken + 1))
    fi
else
    wanted player-1920 && echo "== no frame or PNG of the 1920x1080 window to hold against each other" && broken=$((broken + 1))
fi
if [ -f "$base/server-load/run1/peer.out" ]; then
    echo "uploads-16 (run 1): the client announced $(grep -c 'upload announced' "$base/server-load/run1/peer.out") of the 16 screenshots asked for"
fi
if [ "$broken" -ne 0 ]; then
    echo "== $broken session run(s) did not get through; their folders are named above"
    exit 1
fi

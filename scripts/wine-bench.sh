#!/bin/sh
# wine-bench.sh -- the idle frame against the bare game query, and the time
# from a player's screenshot command to its saved file, in gvhost under Wine
#
# Usage: scripts/wine-bench.sh DLL_DIR
#   DLL_DIR     the cross build: gvcl.dll and gvhost.exe
# Environment: GV_WINE_BENCH_RUNS, the runs of every session (default 3);
#              GV_WINE_BENCH_ONLY, the sessions to play (blank-separated
#              names as below; default all).
#
# Sessions, every one RUNS times, each run with a home folder of its own
# under build/wine-bench/SESSION/runN:
#   idle        the module started and idle; gvhost's /idle-ratio times,
#               in the same frames, batches of idle ca calls and batches of
#               bare calls of the one game query an idle ca makes (the
#               server address), interleaved; the ratio of the medians is
#               what the module adds around that query
#   save-1920   gvhost at 100 frames a second (--fps 100) with its
#   save-3840   textured picture in a 1920x1080 or 3840x2160 window: the
#               whole window at rate 1 (gv_SsOptions W H 50 50 1), then
#               gv_GetSs; the time from the frame before the command to
#               the ca after which the PNG file exists (the span of the
#               timing phase "request"), with the module's default budget
# Prints a table with the median and worst of the runs and every run's
# figure, and the machine's load (/proc/loadavg) before and after. A run
# that did not get through is named; the exit code is then 1.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# One X server for every session, as large as the largest window with its
# frame: Wine shrinks a window that does not fit the screen.
if [ -z "${DISPLAY:-}" ] || [ -n "${GV_FORCE_XVFB:-}" ]; then
    exec env -u GV_FORCE_XVFB xvfb-run -a -s "-screen 0 3900x2250x24 +extension GLX" \
        sh "$here/wine-bench.sh" "$@"
fi
. "$root/scripts/session-common.sh"
session_args 1 "DLL_DIR" "$@"
dll_dir=$(cd "$1" && pwd)
for f in gvcl.dll gvhost.exe; do
    if [ ! -f "$dll_dir/$f" ]; then
        echo "wine-bench: $dll_dir/$f is missing (run make dll)" >&2
        exit 1
    fi
done
runs=${GV_WINE_BENCH_RUNS:-3}
case $runs in
'' | *[!0-9]* | 0)
    echo "wine-bench: GV_WINE_BENCH_RUNS wants a number of runs from 1, not '$runs'" >&2
    exit 2
    ;;
esac
only=${GV_WINE_BENCH_ONLY:-}
base="$root/build/wine-bench"
mkdir -p "$base"
rows="$base/rows.txt"
: > "$rows"
# Wine's desktop takes the size of the first X screen a prefix's server met:
# a wineserver still up from a run on a smaller screen would cut the
# windows down. Wait for it to go first.
WINEPREFIX=${GV_WINEPREFIX:-$root/build/wineprefix} wineserver -w 2>/dev/null || true

wanted() {
    [ -z "$only" ] && return 0
    for o in $only; do
        [ "$o" = "$1" ] && return 0
    done
    return 1
}

# run_host WORK [gvhost options...]: gvhost.exe on WORK/console.txt, frames
# timed into WORK/timing.txt.
run_host() {
    work=$1
    shift
    "$root/scripts/wine-run.sh" "$dll_dir/gvhost.exe" \
        --dll "$(winpath "$dll_dir/gvcl.dll")" \
        --home "$(winpath "$work/home")" \
        --script "$(winpath "$work/console.txt")" \
        --time-frames "$(winpath "$work/timing.txt")" \
        --timeout 180000 --picture textured --seed 1 "$@" \
        > "$work/host.out" 2> "$work/host.err"
    echo $? > "$work/host.rc"
}

broken=0
# row SESSION RUN VALUE WHY: VALUE into the rows, or the run named as
# failed when WHY is not empty.
row() {
    if [ -n "$4" ]; then
        echo "$1 $2 failed: $4" >> "$rows"
        broken=$((broken + 1))
    else
        echo "$1 $2 $3" >> "$rows"
    fi
}

# Why a run of WORK failed, or nothing.
host_fault() {
    rc=$(cat "$1/host.rc" 2>/dev/null)
    [ "$rc" = 0 ] || echo "gvhost exited with $rc (see $1)"
}

play_idle() {
    work=$(session_fresh "$base/idle/run$1" home)
    cat > "$work/console.txt" <<'LINES'
/wait 1500
/phase idle
/idle-ratio 300
/wait 6000
/phase end
/quit
LINES
    run_host "$work"
    why=$(host_fault "$work")
    line=$(grep -m 1 'idle ratio: .* rounds of' "$work/host.out")
    ratio=$(printf '%s\n' "$line" | sed -n 's/.*; ratio \([0-9.]*\).*/\1/p')
    [ -z "$why" ] && [ -z "$ratio" ] && why="no idle ratio in $work/host.out"
    case $line in *'not all were idle'*) why=${why:-"some ca calls were not idle: $line"} ;; esac
    row idle "$1" "$ratio" "$why"
    [ -n "$line" ] && printf '  idle run %s:%s\n' "$1" "${line#*idle ratio:}"
}

play_save() {
    size=$1
    run=$2
    w=${size%x*}
    h=${size#*x}
    work=$(session_fresh "$base/save-$w/run$run" home)
    cat > "$work/console.txt" <<LINES
gv_SsOptions $w $h 50 50 1
/wait 1500
/phase request
gv_GetSs
/phase-on file gv/scrnshot/*.png saved
/await-file gv/scrnshot/*.png 150000
/wait 200
/phase end
/quit
LINES
    run_host "$work" --fps 100 --size "$size"
    why=$(host_fault "$work")
    if [ -z "$why" ] && ! grep -q "^\[host\] gvhost: .*, window $size\$" "$work/host.out"; then
        why="the window is not $size: $(grep -m 1 '^\[host\] gvhost: ' "$work/host.out" | sed 's/^.*, window //')"
    fi
    if [ -z "$why" ] && ! awk '$1 == "phase" && $2 == "saved" { found = 1 } END { exit !found }' "$work/timing.txt"; then
        why="no saved file: $(grep -m 1 'await-file' "$work/host.out" | sed 's/^\[host\] //')"
    fi
    ms=$(awk '$1 == "span" && $2 == "request" { print $3 }' "$work/timing.txt" 2>/dev/null)
    [ -z "$why" ] && [ -z "$ms" ] && why="no span of the request in $work/timing.txt"
    row "save-$w" "$run" "$ms" "$why"
    frames=$(awk '$1 == "phase" && $2 == "request" { print $3 }' "$work/timing.txt" 2>/dev/null)
    [ -n "$ms" ] && [ -n "$frames" ] &&
        echo "  save-$w run $run: $ms ms, $frames frames ($(awk -v f="$frames" -v ms="$ms" 'BEGIN { printf "%.0f", f * 1000 / ms }') a second)"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
echo "== under Wine: the idle ca against the bare game query, the time from gv_GetSs to the saved file; $runs run(s) each (in $base)"
echo "load at the start (1, 5, 15 min): $load_start on $(nproc) cores"
run=1
while [ "$run" -le "$runs" ]; do
    echo "run $run of $runs ($(($(date +%s) - started)) s so far; load $(cut -d' ' -f1 /proc/loadavg))"
    wanted idle && play_idle "$run"
    wanted save-1920 && play_save 1920x1080 "$run"
    wanted save-3840 && play_save 3840x2160 "$run"
    run=$((run + 1))
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "idle: ratio of an idle ca to a bare call of its game query (medians of batches of 1000 calls);"
echo "save-W: ms from the frame before gv_GetSs to the ca after which the PNG file exists, 100 frames a second"
printf '%-10s %5s %10s %10s  %s\n' session runs median worst "every run"
awk '
$3 == "failed:" {
    if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
    failed[$1] = failed[$1] sprintf("\n    run %s %s", $2, substr($0, index($0, "failed:")))
    next
}
{
    if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
    count[$1]++
    value[$1, count[$1]] = $3 + 0
    all[$1] = all[$1] " " $3
}
END {
    for (i = 1; i <= n; i++) {
        k = order[i]
        c = count[k]
        if (c > 0) {
            # Insertion sort of the few runs for the median and the worst.
            for (a = 1; a <= c; a++) v[a] = value[k, a]
            for (a = 2; a <= c; a++)
                for (b = a; b > 1 && v[b - 1] > v[b]; b--) { t = v[b]; v[b] = v[b - 1]; v[b - 1] = t }
            printf "%-10s %5d %10.2f %10.2f %s\n", k, c, v[int((c + 1) / 2)], v[c], all[k]
        }
        if (k in failed) printf "%-10s failed:%s\n", k, failed[k]
    }
}' "$rows"
echo "load at the start: $load_start; at the end: $load_end (1, 5, 15 min; $(nproc) cores); $(($(date +%s) - started)) s in all"
if [ "$broken" -ne 0 ]; then
    echo "== $broken session run(s) did not get through; their folders are named above"
    exit 1
fi

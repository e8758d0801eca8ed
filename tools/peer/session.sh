#!/bin/sh
# session.sh -- one game connection on loopback: gvpeer and gvhost.exe under Wine
#
# Usage: tools/peer/session.sh GVPEER DLL_DIR WORK PEER_SCRIPT HOST_SCRIPT [gvpeer options...]
#
# Starts GVPEER on a free port of 127.0.0.1 with PEER_SCRIPT, then runs
# gvhost.exe from DLL_DIR with its gvcl.dll under Wine, WORK/home being the
# game's home folder (made if missing; callers may fill it first). The host
# takes HOST_SCRIPT's lines as its console input, @PORT@ replaced by the
# peer's port, and keeps its console open until the peer has finished: then
# it quits. So a session lasts as long as its exchange, and both sides end
# by themselves (the peer within its --timeout, default here 60000 ms).
# When the gvpeer options include --log-port-file WORK/peer.logport, @LOGPORT@
# in HOST_SCRIPT is replaced by the peer's screenshot log port as well.
#
# A host script line "@await-peer TEXT" is not for the host: the lines after
# it wait until the peer's report has a line holding TEXT, after the line
# that the previous @await-peer found (at most 90 s, and not past the
# peer's end). The host then shows "[session] the peer: " and that line, or
# "[session] gave up waiting for the peer: TEXT". So the game can act on
# what the peer has done, the peer on what the game has done, and neither
# side's timing rests on guesses about the other's.
#
# Results in WORK: peer.out and peer.rc (the peer's report and exit code),
# host.out, host.err, host.rc and console.log (the host's output, exit code
# and the module's console lines). The host runs with --trace, so host.out
# has a line for every packet. The exit code of this script is 0 when both
# programs could be run, whatever the exchange gave: callers judge it.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -lt 5 ]; then
    echo "usage: $0 GVPEER DLL_DIR WORK PEER_SCRIPT HOST_SCRIPT [gvpeer options...]" >&2
    exit 2
fi
peer=$1
dll_dir=$2
work=$3
peer_script=$4
host_script=$5
shift 5
for f in "$peer" "$dll_dir/gvhost.exe" "$dll_dir/gvcl.dll" "$peer_script" "$host_script"; do
    if [ ! -f "$f" ]; then
        echo "session: $f is missing" >&2
        exit 2
    fi
done

mkdir -p "$work/home"
work=$(cd "$work" && pwd)
rm -f "$work/peer.port" "$work/peer.logport" "$work/peer.out" "$work/peer.rc" "$work/host.out" "$work/host.err" \
    "$work/host.rc" "$work/console.log"

# Wine maps Z: onto the Unix root; the host and the module work with Windows paths.
winpath() {
    printf 'Z:%s' "$1" | tr '/' '\\'
}

# The left side of the pipe owns the peer, so it can wait for it; the pipe
# closing is the end of the host's console input. A host that dies early
# changes nothing on this side: the peer still ends by its own timeout.
{
    "$peer" --port 0 --port-file "$work/peer.port" --script "$peer_script" --timeout 60000 "$@" \
        < /dev/null > "$work/peer.out" 2>&1 &
    peer_pid=$!
    tries=0
    while [ ! -s "$work/peer.port" ] && [ $tries -lt 100 ] && kill -0 "$peer_pid" 2>/dev/null; do
        sleep 0.1
        tries=$((tries + 1))
    done
    port=$(cat "$work/peer.port" 2>/dev/null || echo 0)
    # The peer writes its log port before its port.
    log_port=$(cat "$work/peer.logport" 2>/dev/null || echo 0)
    seen=0
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
        '@await-peer '*)
            text=${line#@await-peer }
            tries=0
            found=
            while :; do
                found=$(tail -n "+$((seen + 1))" "$work/peer.out" 2>/dev/null | grep -n -m 1 -F -- "$text" | cut -d: -f1)
                [ -n "$found" ] && break
                # One last look once the peer has ended: it may have said it just before.
                [ $tries -lt 900 ] && kill -0 "$peer_pid" 2>/dev/null || {
                    found=$(tail -n "+$((seen + 1))" "$work/peer.out" 2>/dev/null | grep -n -m 1 -F -- "$text" | cut -d: -f1)
                    break
                }
                sleep 0.1
                tries=$((tries + 1))
            done
            if [ -n "$found" ]; then
                seen=$((seen + found))
                echo "/echo [session] the peer: $(sed -n "${seen}p" "$work/peer.out")"
            else
                echo "/echo [session] gave up waiting for the peer: $text"
            fi
            ;;
        *)
            printf '%s\n' "$line" | sed -e "s/@PORT@/$port/g" -e "s/@LOGPORT@/$log_port/g"
            ;;
        esac
    done < "$host_script"
    wait "$peer_pid"
    echo $? > "$work/peer.rc"
    echo "/echo the peer has finished"
    echo "/quit"
} | "$root/scripts/wine-run.sh" "$dll_dir/gvhost.exe" \
    --dll "$(winpath "$(cd "$dll_dir" && pwd)/gvcl.dll")" \
    --home "$(winpath "$work/home")" \
    --log "$(winpath "$work/console.log")" \
    --trace --timeout 120000 \
    > "$work/host.out" 2> "$work/host.err"
echo $? > "$work/host.rc"
exit 0

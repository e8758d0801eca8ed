# session-common.sh -- what the scripts that play a game session share (POSIX sh)
#
# Sourced, never run: tools/peer/session.sh, the end-to-end session tests in
# tests/e2e and scripts/demo.sh. The caller sets root to the top of the tree
# first:
#     root=$(cd "$(dirname "$0")/../.." && pwd)
#     . "$root/scripts/session-common.sh"
# Wine itself (its prefix, the display or Xvfb) is scripts/wine-run.sh's.

# session_args COUNT USAGE ARGS...: the usage line and exit 2 unless there
# are COUNT arguments (COUNT+ for at least COUNT).
session_args() {
    sc_want=$1
    sc_usage=$2
    shift 2
    case $sc_want in
    *+) [ $# -ge "${sc_want%+}" ] && return 0 ;;
    *) [ $# -eq "$sc_want" ] && return 0 ;;
    esac
    echo "usage: $0 $sc_usage" >&2
    exit 2
}

# session_fresh WORK [FOLDER...]: WORK emptied and made again with the
# folders inside it; prints its absolute path (call it as work=$(...)).
session_fresh() (
    rm -rf "$1"
    mkdir -p "$1"
    dir=$(cd "$1" && pwd)
    shift
    for folder in "$@"; do
        mkdir -p "$dir/$folder"
    done
    printf '%s\n' "$dir"
)

# Checks count their failures and go on, so one run shows every fault.
failures=0
fail() {
    # printf, not echo: a Windows path in a message keeps its backslashes.
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

# Wine maps Z: onto the Unix root; the host and the module work with Windows paths.
winpath() {
    printf 'Z:%s' "$1" | tr '/' '\\'
}

# session_run GVPEER DLL_DIR WORK PEER_SCRIPT HOST_SCRIPT [gvpeer options...]:
# one game connection on loopback, as tools/peer/session.sh describes. Runs
# in a subshell of its own, without -e: both programs are always waited for.
# session_host_options, when set, takes the place of gvhost's --trace (split
# at blanks): the frame timing runs without the packet lines, which the
# module's own calls would pay for. session_before_host, when set, names a
# function that runs once the peer's ports are known and before the host
# starts (the host waits for it), with WORK, the port and the master port
# (0 without --master-port-file WORK/peer.masterport): it lays the files
# into WORK/home that the module must find at its start and that name
# those ports.
session_run() (
    set +e -u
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
    rm -f "$work/peer.port" "$work/peer.logport" "$work/peer.masterport" "$work/peer.out" "$work/peer.rc" \
        "$work/host.out" "$work/host.err" "$work/host.rc" "$work/console.log" "$work/host.go"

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
        # The peer writes its log and master ports before its port.
        log_port=$(cat "$work/peer.logport" 2>/dev/null || echo 0)
        master_port=$(cat "$work/peer.masterport" 2>/dev/null || echo 0)
        if [ -n "${session_before_host-}" ]; then
            "$session_before_host" "$work" "$port" "$master_port"
            : > "$work/host.go"
        fi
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
                printf '%s\n' "$line" | sed -e "s/@PORT@/$port/g" -e "s/@LOGPORT@/$log_port/g" \
                    -e "s/@MASTERPORT@/$master_port/g"
                ;;
            esac
        done < "$host_script"
        wait "$peer_pid"
        echo $? > "$work/peer.rc"
        echo "/echo the peer has finished"
        echo "/quit"
    } | {
        # At most as long as the peer may take to show its port.
        tries=0
        while [ -n "${session_before_host-}" ] && [ ! -e "$work/host.go" ] && [ $tries -lt 150 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        "$root/scripts/wine-run.sh" "$dll_dir/gvhost.exe" \
            --dll "$(winpath "$(cd "$dll_dir" && pwd)/gvcl.dll")" \
            --home "$(winpath "$work/home")" \
            --log "$(winpath "$work/console.log")" \
            ${session_host_options---trace} --timeout 120000
    } > "$work/host.out" 2> "$work/host.err"
    echo $? > "$work/host.rc"
    exit 0
)

# session_ran WORK [LABEL]: a session that went through: every result file
# written, both programs ended with 0, the peer ran its whole script, and no
# console line waited for the peer in vain. Failures name LABEL first.
session_ran() {
    sc_label=${2:+$2: }
    for sc_file in "$1/peer.out" "$1/host.out" "$1/console.log"; do
        [ -f "$sc_file" ] || fail "$sc_label$sc_file was not written"
    done
    [ "$(cat "$1/peer.rc" 2>/dev/null)" = 0 ] || fail "${sc_label}gvpeer exited with $(cat "$1/peer.rc" 2>/dev/null)"
    [ "$(cat "$1/host.rc" 2>/dev/null)" = 0 ] || fail "${sc_label}gvhost exited with $(cat "$1/host.rc" 2>/dev/null)"
    grep -qx 'peer: exchange complete' "$1/peer.out" || fail "${sc_label}the peer does not report the exchange complete"
    if grep -q 'gave up waiting for the peer' "$1/host.out" 2>/dev/null; then
        fail "${sc_label}the game waited in vain: $(grep 'gave up waiting' "$1/host.out")"
    fi
    return 0
}

# block STEP [NTH]: the peer's report ($out) from the NTH run (default: the
# first) of its script line STEP up to the next script line.
block() {
    awk -v step="peer> $1" -v nth="${2:-1}" '$0 == step { on = ++seen == nth; next } /^peer> / { on = 0 } on' "$out"
}

#!/bin/sh
# peer_module_session.sh -- module updates between the real module and gvpeer:
# modules found, asked for, received in pieces, unpacked, installed and
# driven, and the failures that are reported
#
# Usage: peer_module_session.sh GVPEER GVPACKER DLL_DIR WORK
#
# Two games, each with a home folder of its own in WORK, behind gvhost.exe
# under Wine with the real gvcl.dll and the test modules of the cross build
# (DLL_DIR/testmodules); gv_Security stays on, so every module the client
# loads is vouched for by an F line that gvpacker made for it in gvcl.db:
#   road      agent 5 found in dll\ and copied to gvag.dll, loaded and
#             started; payload N with 78 unloads it without calling it, the
#             next one loads and starts it again, other operations reach it
#             (one answers an error text, one faults); agent 1300, of which
#             htm\ holds only a container of another module, asked for
#             with 'E', its container sent with a piece lost (asked for once
#             and sent again), checked, unpacked, installed, started and shown
#             by gv_Ver; client 1017 asked for with 'F', its container sent
#             first with a wrong digest (it lands in crptfile.dat), then, asked
#             for again, out of order, and the candidate answering 1017 sets
#             moduleReplaced; a container nobody asked for is ignored
#   distress  an agent without `a` in gvag.dll, a client candidate answering
#             the wrong version, and a required agent no master vouches for:
#             the first failure is reported to the masters alone, the player
#             hears of it from the second distress step on, and the fifth
#             report goes to the server as 'P'. Distress steps are 30 s apart,
#             so this game takes some 70 s.
# Every call of the test agents is logged to agentops.txt in the module folder.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 4 "GVPEER GVPACKER DLL_DIR WORK" "$@"
peer=$1
packer=$2
dll_dir=$3
base=$4
modules="$dll_dir/testmodules"
for m in agent5 agent1300 agent_no_entry client1017 client_wrong; do
    [ -f "$modules/$m.dll" ] || { echo "session: $modules/$m.dll is missing" >&2; exit 2; }
done

mkdir -p "$base"
base=$(cd "$base" && pwd)
cr=$(printf '\r')

# entry ROLE VERSION MODULE: the F line that vouches for MODULE.
entry() {
    "$packer" --entry "$1" "$2" "$3" || fail "gvpacker refused $3"
}

# pack ROLE VERSION MODULE CONTAINER: the container of MODULE; prints its F line.
pack() {
    "$packer" --role "$1" --version "$2" "$3" "$4" 2> /dev/null || fail "gvpacker could not pack $3"
}

# The module's console lines (the trace lines of the host left out).
console_of() {
    grep -av '^\[host\] packet ' "$1/host.out"
}

# count TEXT FILE: lines of FILE holding TEXT.
count() {
    grep -acF -- "$1" "$2"
}

# ---- road: found, asked for, received, installed ------------------------------

work=$(session_fresh "$base/road" home)
line_a5=$(entry A 5 "$modules/agent5.dll")
line_a1300=$(pack A 1300 "$modules/agent1300.dll" "$work/wa001300.htm")
line_c1017=$(pack C 1017 "$modules/client1017.dll" "$work/wc001017.htm")
pack A 5 "$modules/agent5.dll" "$work/wa000005.htm" > /dev/null
# What lies in htm\ for agent 1300 at first: a container of another module,
# which no entry vouches for; the one the server sends replaces it.
pack A 1300 "$modules/agent5.dll" "$work/stale1300.htm" > /dev/null

lay_road() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv/dll" "$1/home/gv/htm"
    cp "$modules/agent5.dll" "$1/home/gv/dll/wa000005.dll"
    cp "$work/stale1300.htm" "$1/home/gv/htm/wa001300.htm"
    printf '<p> S 2 127.0.0.1 %s 0\r\n<p> %s\r\n<p> %s\r\n<p> %s\r\n' "$3" "$line_a5" "$line_a1300" "$line_c1017" \
        > "$1/home/gv/gvcl.db"
}
cat > "$work/peer.txt" <<'LINES'
join
# Agent 5 is in dll\: copied to gvag.dll and loaded, nothing is asked for.
update-hello x 1016 1016 5 1 2 3 4
expect-no-module-request within 3000
hello x 1016 1016 5 1 2 3 4
agent-op 78
agent-op 70 first call
agent-op 65 refuse
agent-op 66 fault
wait 1500
# Agent 1300 is nowhere but in a container of another module: asked for,
# sent with piece 3 lost on the way.
update-hello x 1016 1016 1300 1 2 3 4
expect-module-request E 1300 0
container wa001300.htm wa001300.htm lose 3
expect-piece-request A 3
wait 4000
# The next hello unpacks the container and installs the agent.
update-hello x 1016 1016 1300 1 2 3 4
expect-no-module-request within 3000
hello x 1016 1016 1300 1 2 3 4
agent-op 70 second call
wait 2500
# Client 1017: asked for, sent with piece 3 ahead of piece 2.
# Client 1017: asked for, sent with a wrong digest (kept in crptfile.dat),
# asked for again and sent with piece 3 ahead of piece 2.
update-hello x 1016 1017 1300 1 2 3 4
expect-module-request F 1017 1016
container wc001017.htm wc001017.htm bad-digest
wait 3000
update-hello x 1016 1017 1300 1 2 3 4
expect-module-request F 1017 1016
container wc001017.htm wc001017.htm swap 2
expect-piece-request C 2
wait 4000
update-hello x 1016 1017 1300 1 2 3 4
expect-no-module-request within 3000
# Nobody asked for this one: it is not written, not even to crptfile.dat.
container wa000005.htm wa000005.htm bad-digest
wait 3000
LINES
cat > "$work/console.txt" <<'LINES'
/echo module session (road)
gv_Sleep 20
/connect 127.0.0.1:@PORT@
@await-peer peer> agent-op 70 second call
/wait 1000
gv_Ver
@await-peer peer> container wa000005.htm wa000005.htm bad-digest
/wait 2000
LINES
session_before_host=lay_road session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" \
    --timeout 100000 --master-port 0 --master-port-file "$work/peer.masterport" || exit 1
session_ran "$work" road
out="$work/peer.out"
gv="$work/home/gv"
console_of "$work" > "$work/console.only"
con="$work/console.only"

# Every call that reached the agents, in order: the probe and the load of
# each version (77), the start (1) of every agent loaded, the one payload N
# loads again after 78 as well, none of 78, the lists of 81 and 79 handed
# only to the agent above 1284 before its first other operation.
sed "s/\$/$cr/" > "$work/agentops.want" <<'LINES'
5 77 none
5 77 none
5 1 none
5 1 none
5 70 "first call"
5 65 "refuse"
5 66 "fault"
1300 77 none
1300 77 none
1300 1 none
1300 81 list
1300 79 list
1300 70 "second call"
LINES
cmp -s "$gv/agentops.txt" "$work/agentops.want" ||
    fail "road: the agents' calls are not as expected; got:
$(cat "$gv/agentops.txt" 2>/dev/null)"
grep -aqF 'ERROR: test agent refuses operation 65' "$con" || fail "road: the agent's error text was not shown"
grep -aqF 'O/S Exception Notice' "$con" || fail "road: the agent's fault was not noticed"

[ "$(count 'module request: E w 1300 0 (agent container)' "$out")" = 1 ] ||
    fail "road: the agent request did not come once as E w 1300 0"
[ "$(grep -ac '^client: .* piece request: role A, from piece 3$' "$out")" = 1 ] ||
    fail "road: the lost piece 3 was not asked for exactly once: $(grep -a 'piece request' "$out")"
[ "$(grep -ac '^client: .* piece request: role C, from piece 2$' "$out")" = 1 ] ||
    fail "road: piece 2, sent after piece 3, was not asked for exactly once"
grep -ac 'piece request: role' "$out" | grep -qx 2 || fail "road: piece requests beyond the two: $(grep -a 'piece request' "$out")"
cmp -s "$gv/htm/wa001300.htm" "$work/wa001300.htm" || fail "road: htm\\wa001300.htm is not the container sent"
cmp -s "$gv/dll/wa001300.dll" "$modules/agent1300.dll" || fail "road: dll\\wa001300.dll is not agent 1300"
cmp -s "$gv/gvag.dll" "$modules/agent1300.dll" || fail "road: gvag.dll is not agent 1300"
grep -aqF 'Gardovar Client (v1.016 | A1300)' "$con" || fail "road: gv_Ver does not show agent 1300: $(grep -a 'Gardovar Client (v' "$con")"

[ "$(count 'module request: F w 1017 1016 (client container)' "$out")" = 2 ] ||
    fail "road: the client request did not come twice as F w 1017 1016"
cmp -s "$gv/htm/wc001017.htm" "$work/wc001017.htm" || fail "road: htm\\wc001017.htm is not the container sent"
cmp -s "$gv/gvclnew.dll" "$modules/client1017.dll" || fail "road: gvclnew.dll is not client 1017"
[ -e "$gv/dll/wc001017.dll" ] && fail "road: dll\\wc001017.dll is still there after it became gvclnew.dll"
grep -aqx '\[host\] moduleReplaced = 1: a new client module waits in gvclnew.dll' "$con" ||
    fail "road: the game was not told of the new client module"
grep -aq '^\[host\] agentModule = 0' "$con" || fail "road: the agent was not released for the new client module"

cmp -s "$gv/crptfile.dat" "$work/wc001017.htm" || fail "road: crptfile.dat does not hold the client container with the wrong digest"
[ "$(count 'Corrupted File Received: htm\wc001017.htm' "$con")" = 1 ] ||
    fail "road: no single \"Corrupted File Received\" for htm\\wc001017.htm"
[ -e "$gv/htm/wa000005.htm" ] && fail "road: the container nobody asked for was written"
grep -aqF 'Corrupted File Received: htm\wa000005.htm' "$con" && fail "road: the container nobody asked for was taken"
grep -q '^peer:   modules        3 module request(s), 0 failure report(s), 0 module fault(s); 4 container(s) sent in [0-9]* piece(s), 2 piece request(s), 2 sent again; 5 agent operation(s)$' "$out" ||
    fail "road: the peer's module summary: $(grep '^peer:   modules' "$out")"

# ---- distress: what fails, and how it is reported -------------------------------

work=$(session_fresh "$base/distress" home)
line_none=$(entry A 9 "$modules/agent_no_entry.dll")
line_wrong=$(entry C 1017 "$modules/client_wrong.dll")
lay_distress() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv/dll"
    cp "$modules/agent_no_entry.dll" "$1/home/gv/gvag.dll"
    cp "$modules/client_wrong.dll" "$1/home/gv/dll/wc001017.dll"
    printf '<p> S 2 127.0.0.1 %s 0\r\n<p> %s\r\n<p> %s\r\n<p> S 3 127.0.0.1 %s 0\r\n' "$3" "$line_none" "$line_wrong" "$3" \
        > "$1/home/gv/gvcl.db"
}
cat > "$work/peer.txt" <<'LINES'
join
# gvag.dll has no a: a report, to both masters.
agent-op 70 no entry
expect-master-request 2 within 5000
# Versions in order: the count of reports starts from 0 again.
hello x 1016 1016 0 1 2 3 4
# No master vouches for agent 7: the first distress step reports silently;
# the candidate for 1017 answers 1018, so the client asks for 1017.
update-hello x 1016 1017 7 5 6 7 8
expect-master-request 2 within 5000
expect-module-request F 1017 1016
wait 31000
update-hello x 1016 1016 7 5 6 7 8
expect-master-request 2 within 5000
agent-op 70 after the second step
expect-master-request 2 within 5000
wait 31000
update-hello x 1016 1016 7 5 6 7 8
expect-master-request 2 within 5000
agent-op 70 after the third step
expect-failure-report Cannot load gvag within 5000
LINES
cat > "$work/console.txt" <<'LINES'
/echo module session (distress)
gv_Sleep 20
/connect 127.0.0.1:@PORT@
LINES
session_before_host=lay_distress session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" \
    --timeout 110000 --master-port 0 --master-port-file "$work/peer.masterport" || exit 1
session_ran "$work" distress
out="$work/peer.out"
gv="$work/home/gv"
console_of "$work" > "$work/console.only"
con="$work/console.only"
distress='GV Client in Distress - Cannot Authenticate with GV Server (A7)'

grep -aqF 'ERROR loading gvag.dll (B)' "$con" || fail "distress: an agent without a was not refused with (B)"
[ "$(count 'ERROR loading gvag.dll (A)' "$con")" = 2 ] || fail "distress: gvag.dll, removed, was not refused twice with (A)"
[ "$(count "$distress" "$con")" = 2 ] ||
    fail "distress: the distress message came $(count "$distress" "$con") time(s), not at the second and third steps alone"
# The first step is silent: before the first (A), which follows the
# second step, the message has come once.
before=$(awk -v text="$distress" 'index($0, "ERROR loading gvag.dll (A)") { exit } index($0, text) { n++ } END { print n + 0 }' "$con")
[ "$before" = 1 ] || fail "distress: the message came $before time(s) up to the second step, not once"
grep -aq 'client: .* failure report: "Cannot load gvag"$' "$out" || fail "distress: the fifth report did not reach the server"
grep -q '^peer:   modules        1 module request(s), 1 failure report(s), 0 module fault(s); 0 container(s) sent in 0 piece(s), 0 piece request(s), 0 sent again; 3 agent operation(s)$' "$out" ||
    fail "distress: the peer's module summary (one 'P' only, from the fifth report): $(grep '^peer:   modules' "$out")"
[ -e "$gv/gvclnew.dll" ] && fail "distress: the candidate answering 1018 was left as gvclnew.dll"
grep -aq '^\[host\] moduleReplaced = 1' "$con" && fail "distress: moduleReplaced was set for the wrong version"
block_requests=$(grep -ac '^peer: master request from ' "$out")
[ "$block_requests" -ge 12 ] || fail "distress: $block_requests master request(s); six reports to two masters make 12"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the sessions are in $base (road, distress)"
    for s in road distress; do
        echo "---- $s: peer.out"
        cat "$base/$s/peer.out"
        echo "---- $s: host.out (without packets)"
        grep -av '^\[host\] packet ' "$base/$s/host.out"
    done
    exit 1
fi
echo "peer module session: all checks passed ($base)"

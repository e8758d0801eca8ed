#!/bin/sh
# peer_rules_session.sh -- console-variable rules enforced by the real module
#
# Usage: peer_rules_session.sh GVPEER DLL_DIR WORK
#
# gvpeer deals the rules of peer_rules_requests.txt to the real gvcl.dll
# behind gvhost.exe under Wine. The game's console below waits for the peer
# where it must: it lists the rules once the exchange is complete, breaks
# one rule of each kind, lists them again, leaves the server and comes back.
# Passes only when both ends show the same story: the progress reports reach
# the count, the list holds every rule with (OK), each broken rule gives the
# module's notice on the console and a value report with the new value at
# the peer, and after the change of server no rule is left.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 3 "GVPEER DLL_DIR WORK" "$@"
peer=$1
dll_dir=$2
work=$3

work=$(session_fresh "$work" home)

cat > "$work/console.txt" <<'LINES'
/echo rules session: the game connects
gv_Sleep 20
/connect 127.0.0.1:@PORT@
@await-peer peer: rule exchange complete
/echo [test] list after the exchange
gv_CvarList
/echo [test] the game breaks the rules
/set rate 50000
/set snaps 5
/set my_team green
/set my_crosshair invisible
@await-peer peer: violation report of my_crosshair
/echo [test] list of the broken rules
gv_CvarList
/echo [test] leaving the server
/disconnect
/wait 300
gv_CvarList
/wait 300
/echo [test] back on the server
/connect 127.0.0.1:@PORT@
gv_CvarList
@await-peer peer: violation report of rate = "50000" as expected
/echo [test] list of the rule dealt again
gv_CvarList
/echo [test] end
LINES

session_run "$peer" "$dll_dir" "$work" \
    "$here/peer_rules_requests.txt" "$work/console.txt" \
    --timeout 90000 --answer-wait 10000 || exit 1

out="$work/peer.out"
host="$work/host.out"
session_ran "$work"

# The module's lines of one section of the game's console, without its
# prefix; a section runs from its "[test]" line to the next one.
section() {
    awk -v mark="[host] [test] $1" '$0 == mark { on = 1; next } /^\[host\] \[test\] / { on = 0 } on' "$host" |
        grep -v '^\[host\]' | sed 's/^\^5Gardovar Client //'
}
# The last rule list of a section: its rule lines and its closing count.
# The module also lists the rules when an exchange completes, which may
# land in the section before the list the console asked for.
last_list() {
    section "$1" | awk '/ : must / { list = list $0 "\n"; next }
        /^[0-9]+ Current Cvar Violations?$/ { last = list $0; list = "" }
        END { print last }'
}
expect_lines() { # what, text; then the lines the text must be, exactly
    want=$(cat)
    [ "$2" = "$want" ] || fail "$1: want the lines
$want
got
$2"
}

# The exchange: every rule taken but the duplicate and the bad one, the
# progress reports up to 5, and the announcement of 5 that completes it.
block 'rule-spec 9 rate between 1 2' | grep -qx 'peer: the client must refuse "9 rate between 1 2"' ||
    fail "the peer did not take the bad specification as refused"
block 'rule RATE in 8000 25000' | grep -qx 'peer: the client holds RATE in 8000 to 25000 already' ||
    fail "the peer did not take the duplicate as held"
exchange=$(block 'rule-exchange within 20000')
# The peer reads nothing while it sends the rules: the reports come in here.
printf '%s\n' "$exchange" | grep -qx 'client: scrambled rule progress: 5 taken' || fail "no progress report of 5 rules taken"
printf '%s\n' "$exchange" | grep -qx 'peer: rule exchange complete: the client holds 5 rule(s), 5 announced; it checks them from now on' ||
    fail "the peer did not complete the exchange with 5: $exchange"
grep -q 'progress: [6-9] taken' "$out" && fail "the client counted more than 5 rules"

console=$(grep -v '^\[host\]' "$host" | sed 's/^\^5Gardovar Client //')
printf '%s\n' "$console" | grep -qxF 'Unable to Add Cvar Check - Invalid Specification: 9 rate between 1 2' ||
    fail "the module did not refuse the bad specification on the console"

# The list on the console, after the exchange: every rule kept.
expect_lines "the list after the exchange" "$(last_list 'list after the exchange')" <<'LINES'
rate = "25000" : must be INSIDE 8000 to 25000 (OK)
cg_fov = "100" : must be INSIDE 80 to 110 (OK)
snaps = "20" : must be OUTSIDE 0 to 10 (OK)
my_team = "red" : must INCLUDE "RED BLUE" (OK)
my_crosshair = "blue" : must NOT INCLUDE "INVISIBLE" (OK)
0 Current Cvar Violations
LINES

# Each broken rule: the module's notice on the console (an announcement for
# a numeric "inside" rule, a plain line for the others) and the value report
# with the game's new value at the peer.
broken=$(section 'the game breaks the rules')
while IFS='|' read -r notice report; do
    [ -n "$notice" ] || continue
    printf '%s\n' "$broken" "$console" | grep -qxF -- "$notice" || fail "no console line \"$notice\""
    grep -qxF -- "$report" "$out" || fail "no peer line \"$report\""
done <<'VIOLATIONS'
^3GV Announcement ^1Cvar Violation: rate = 50000, must be INSIDE 8000 to 25000|client: scrambled violation (L) rate = "50000": breaks rate in 8000 to 25000
^3Cvar Violation: snaps = 5, must be OUTSIDE 0 to 10|client: scrambled violation (L) snaps = "5": breaks snaps out 0 to 10
^3Cvar Violation: my_team = "GREEN", must be part of "RED BLUE"|client: scrambled violation (L) my_team = "green": breaks my_team include "RED BLUE"
^3Cvar Violation: my_crosshair = "INVISIBLE", must NOT be part of "INVISIBLE"|client: scrambled violation (L) my_crosshair = "invisible": breaks my_crosshair exclude "INVISIBLE"
VIOLATIONS
grep -qF '[host] extCall GVANN "gvmsg ^3GV Announcement: ^1Cvar Violation: rate = 50000, must be INSIDE 8000 to 25000"' "$host" ||
    fail "the announcement of the broken rate did not reach the game's extCall"
grep -q 'cg_fov = "\?100' "$out" && fail "cg_fov was reported although it keeps its rule"

expect_lines "the list of the broken rules" "$(last_list 'list of the broken rules')" <<'LINES'
rate = "50000" : must be INSIDE 8000 to 25000 (VIOLATION)
cg_fov = "100" : must be INSIDE 80 to 110 (OK)
snaps = "5" : must be OUTSIDE 0 to 10 (VIOLATION)
my_team = "green" : must INCLUDE "RED BLUE" (VIOLATION)
my_crosshair = "invisible" : must NOT INCLUDE "INVISIBLE" (VIOLATION)
4 Current Cvar Violations
LINES

# Off the server and back: the rules are gone. Off the server the list is
# empty; back on it, the list asked for on the frame after the connection
# (queued before anything the peer sends on hearing of it) is empty too,
# and so is the one the empty exchange prints.
text=$(section 'leaving the server')
printf '%s\n' "$text" | grep -qxF '0 Current Cvar Violations' || fail "off the server: no \"0 Current Cvar Violations\": $text"
printf '%s\n' "$text" | grep -q ' : must ' && fail "off the server: rules are still listed: $text"
lists=$(section 'back on the server' | awk '/Current Cvar Violation/ { print; if (++n == 2) exit; next } / : must / { print }')
[ "$lists" = "0 Current Cvar Violations
0 Current Cvar Violations" ] || fail "back on the server: the first two lists are not empty: $lists"
section 'back on the server' | grep -qxF 'GV: now watching play on 127.0.0.1:'"$(cat "$work/peer.port")" ||
    fail "the module did not notice the change of server"
block 'await-new-server within 30000' | grep -qx 'peer: the client is on a new server' ||
    fail "the peer did not see the client come to a new server"
awk '/^peer> await-new-server/ { on = 1 } /^peer> rule-count 1$/ { on = 0 } on' "$out" |
    grep -qx 'peer: rule exchange complete: the client holds 0 rule(s), 0 announced; it checks them from now on' ||
    fail "the empty exchange after the change of server did not complete"

# Dealt again: announced, collected, completed and enforced once more, the
# value going to the server only once a value request has asked again.
again=$(awk '/^peer> rule-count 1$/ { on = 1 } on' "$out")
printf '%s\n' "$again" | grep -qx 'client: scrambled rule progress: 1 taken' || fail "no progress report of the rule dealt again"
printf '%s\n' "$again" | grep -qx 'peer: rule exchange complete: the client holds 1 rule(s), 1 announced; it checks them from now on' ||
    fail "the second exchange did not complete"
block 'expect-no-violation rate within 3000' | grep -qx 'peer: no violation report of rate in 3000 ms, as due' ||
    fail "the value of rate went to the server before a value request asked for it on the new server"
section 'back on the server' |
    grep -qxF '^3GV Announcement ^1Cvar Violation: rate = 50000, must be INSIDE 8000 to 25000' ||
    fail "no notice of the broken rate on the new server"
block 'request B rate' 2 | grep -qx 'client: scrambled value (L) rate = "50000"' || fail "the value request on the new server got no answer"
block 'expect-violation rate 50000 within 20000' 2 |
    grep -qx 'client: scrambled violation (L) rate = "50000": breaks rate in 8000 to 25000' ||
    fail "the rule dealt again was not reported to the server"
expect_lines "the list of the rule dealt again" "$(last_list 'list of the rule dealt again')" <<'LINES'
rate = "50000" : must be INSIDE 8000 to 25000 (VIOLATION)
1 Current Cvar Violation
LINES

grep -q '^peer:   rules          [0-9]* payload(s) sent, [0-9]* progress report(s), 3 exchange(s) completed, [0-9]* violation report(s), 0 rule fault(s)$' "$out" ||
    fail "the peer's rule summary: $(grep '^peer:   rules' "$out")"
grep -q '^peer:   faults         0 missing, 0 unexpected, ' "$out" || fail "the peer counted faults: $(grep '^peer:   faults' "$out")"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the session is in $work (peer.out, host.out, console.log)"
    echo "---- peer.out"
    cat "$out"
    echo "---- host.out (without packets)"
    grep -v '^\[host\] packet ' "$host"
    exit 1
fi
echo "peer rules session: all checks passed ($work)"

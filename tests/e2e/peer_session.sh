#!/bin/sh
# peer_session.sh -- a whole game connection on loopback, checked from both ends
#
# Usage: peer_session.sh GVPEER DLL_DIR WORK
#
# gvpeer serves one game on a free port of 127.0.0.1 with the requests of
# peer_session_requests.txt; the real gvcl.dll behind gvhost.exe under Wine
# connects to it, with its own home folder in WORK. The game's state that the
# answers depend on is set up on its console below. Passes only when the
# peer's report, the host's packet trace and the module's console lines all
# show the exchange as it must go: plain frames first, the join for a foreign
# tag, the hello answered by the acknowledgement, scrambled frames both ways
# from then on, and the right answer (or none) to every request.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 3 "GVPEER DLL_DIR WORK" "$@"
peer=$1
dll_dir=$2
work=$3
key_line='Peer-Session Key 0042'

work=$(session_fresh "$work" home/base)
# The player's key file, one level above the module folder; the module must
# read its first line only and fold its case.
printf '%s\r\nnot part of the key\r\n' "$key_line" > "$work/home/base/gvkey.dat"

cat > "$work/console.txt" <<'LINES'
/echo peer session: the game's own state
gv_Sleep 20
/set peer_var 4711
/set peer_pct "50%s %d"
/bind F7 "say peer_check"
/connect 127.0.0.1:@PORT@
gv_CvarVal rate
LINES

session_run "$peer" "$dll_dir" "$work" \
    "$here/peer_session_requests.txt" "$work/console.txt" \
    --timeout 60000 --answer-wait 10000 --key-line "$key_line" || exit 1

out="$work/peer.out"
trace="$work/host.out"
console="$work/console.log"
session_ran "$work"

# The console's value request, queued before the game can have heard from
# the peer, leaves plain with the client's tag before the hello goes out.
tag=$(sed -n 's/^client: plain \[tag \([0-9A-F]\{8\}\)\] forwarded BB "rate"$/\1/p' "$out" | head -n 1)
[ -n "$tag" ] || fail "the console's value request did not arrive as a plain frame"
first=$(grep -m 1 '^client: ' "$out")
case $first in
"client: plain [tag $tag] "*) ;;
*) fail "the game's first frame is not plain with tag $tag: $first" ;;
esac
hello_step=$(grep -n '^peer> hello ' "$out" | head -n 1 | cut -d: -f1)
request_line=$(grep -n '^client: plain \[tag [0-9A-F]*\] forwarded BB "rate"$' "$out" | head -n 1 | cut -d: -f1)
[ -n "$request_line" ] && [ -n "$hello_step" ] && [ "$request_line" -lt "$hello_step" ] ||
    fail "the forwarded request did not come before the hello"

# The join answers the packet for tag 0, plain, with the same tag; its
# identity, once the client has one, is checked by the peer itself.
block join | grep -q "^client: plain \[tag $tag\] join: tag $tag, identity " ||
    fail "no plain join with tag $tag after the packet for no client"
grep -q "^peer:   client         tag $tag, [1-9][0-9]* join(s), 1 acknowledgement(s), switched to scrambled$" "$out" ||
    fail "the summary does not show tag $tag, the joins, one acknowledgement and the switch"

# The hello leaves plain with the client's tag; the acknowledgement comes
# back scrambled, and only then does the peer scramble its own frames.
hello=$(block 'hello x 1016 1016 0 305419896 22 7 2147483647 peer-session-guid-0001')
printf '%s\n' "$hello" | grep -q "^peer: -> plain \[tag $tag\] 'C', " || fail "the hello did not leave plain with tag $tag"
printf '%s\n' "$hello" | grep -qx 'client: scrambled hello acknowledged: platform w' ||
    fail "no scrambled acknowledgement 'D' with platform w after the hello"
printf '%s\n' "$hello" | grep -qx "peer: hello acknowledged; the peer's frames are scrambled from here on" ||
    fail "the peer did not switch on the acknowledgement"
before_ack=$(sed -n "1,/^client: scrambled hello acknowledged/p" "$out" | grep -c '^peer: -> scrambled')
[ "$before_ack" -eq 0 ] || fail "the peer scrambled $before_ack frame(s) before the acknowledgement"

# Every request with the answer it must get ("-" for none).
while IFS='|' read -r step want; do
    [ -n "$step" ] || continue
    answer=$(block "$step")
    if [ "$want" = - ]; then
        printf '%s\n' "$answer" | grep -qx 'peer: no answer, none is due' || fail "$step: an answer came where none is due"
        printf '%s\n' "$answer" | grep -q '^client: ' && fail "$step: the client sent: $(printf '%s\n' "$answer" | grep '^client: ')"
    else
        printf '%s\n' "$answer" | grep -qxF -- "$want" || fail "$step: no line \"$want\""
        printf '%s\n' "$answer" | grep -q "^peer: -> scrambled 'B', " || fail "$step: the request did not leave scrambled"
    fi
done <<'ANSWERS'
request A rate|client: scrambled value (M) rate = "25000"
request A peer_var|client: scrambled value (M) peer_var = "4711"
request A peer_pct|client: scrambled value (M) peer_pct = "50%s %d"
request A peer_no_such_var|client: scrambled value (M) peer_no_such_var = ""
request A rconPASSWORD|-
request B sensitivity|client: scrambled value (L) sensitivity = "3.5"
request E peer_check|client: scrambled key bindings: 1 listed, [1 key binding match found]
request E peer_check|    F7 = say peer_check
request F peer_|client: scrambled cvar matches: 2 listed, [2 cvar matches found]
request F peer_|    peer_var
request F peer_|    peer_pct
request G|client: scrambled user cvars: 4 listed, [4 user cvars found]
request G|    peer_var
request G|    my_crosshair
request H|client: scrambled changed cvars: 4 listed, [4 changed cvars found]
request H|    sensitivity
request H|    rconPassword
request K 424242|client: scrambled finding status (K) -1
request K 1|client: scrambled finding status (K) 0
request X unknown|-
ANSWERS
grep -q 'letmein' "$out" && fail "the value of rconPassword left the game"

# The identity report: the identity of the key line, now and at the first look.
identity=$(sed -n 's/^peer: the key line makes identity \([0-9a-f]\{32\}\)$/\1/p' "$out")
[ -n "$identity" ] || fail "the peer did not make an identity of the key line"
block 'request Q' | grep -qx "client: scrambled identity report: $identity, first $identity" ||
    fail "no identity report with $identity twice"

# After the switch the client's frames are scrambled except its joins, the
# peer's all scrambled. The host relayed every frame the peer read (the
# module may send one more of its own while the peer is closing) and took in
# exactly the frames the peer sent.
grep -q '^peer:   faults         0 missing, 0 unexpected, 0 plain after the switch, 0 join, 0 acknowledgement, 0 identity$' "$out" ||
    fail "the peer counted faults: $(grep '^peer:   faults' "$out")"
read_counts=$(sed -n 's/^peer:   client frames  \([0-9]*\) read: \([0-9]*\) plain, \([0-9]*\) scrambled, 0 bad$/\2 \3/p' "$out")
sent_counts=$(sed -n 's/^peer:   peer frames    [0-9]* sent: \([0-9]*\) plain, \([0-9]*\) scrambled$/\1 \2/p' "$out")
[ -n "$read_counts" ] || fail "the peer read bad frames: $(grep '^peer:   client frames' "$out")"
[ -n "$sent_counts" ] || fail "no count of the peer's frames"
out_plain=$(grep -c '^\[host\] packet -> 127\.0\.0\.1:[0-9]*: [0-9]* bytes "GV_P' "$trace")
out_scrambled=$(grep -c '^\[host\] packet -> 127\.0\.0\.1:[0-9]*: [0-9]* bytes "GV_E' "$trace")
in_plain=$(grep -c '^\[host\] packet <- 127\.0\.0\.1:[0-9]*: [0-9]* bytes "GV_P' "$trace")
in_scrambled=$(grep -c '^\[host\] packet <- 127\.0\.0\.1:[0-9]*: [0-9]* bytes "GV_E' "$trace")
set -- $read_counts
[ $# -eq 2 ] && [ "$out_plain" -ge "$1" ] && [ "$out_scrambled" -ge "$2" ] && [ "$2" -gt 0 ] ||
    fail "the module sent $out_plain plain and $out_scrambled scrambled frames, the peer read $read_counts"
[ "$sent_counts" = "$in_plain $in_scrambled" ] ||
    fail "the game took in $in_plain plain and $in_scrambled scrambled frames, the peer sent $sent_counts"
[ "$in_plain" -eq 2 ] || fail "the peer should send exactly two plain frames (the packet for no client and the hello), not $in_plain"
# A join is 14 bytes of frame and the identity: 32 characters, or none
# before the module has settled.
late_plain=$(sed -n '/^\[host\] packet -> .*"GV_E/,$p' "$trace" | grep '^\[host\] packet -> .*"GV_P' |
    grep -v ': \(14\|46\) bytes "GV_P')
[ -z "$late_plain" ] || fail "plain frames other than joins left after the acknowledgement: $late_plain"
first_in_scrambled=$(grep -n '^\[host\] packet <- .*"GV_E' "$trace" | head -n 1 | cut -d: -f1)
first_out_scrambled=$(grep -n '^\[host\] packet -> .*"GV_E' "$trace" | head -n 1 | cut -d: -f1)
[ -n "$first_in_scrambled" ] && [ -n "$first_out_scrambled" ] && [ "$first_out_scrambled" -lt "$first_in_scrambled" ] ||
    fail "the game did not send its first scrambled frame (the acknowledgement) before the peer's first one"

# The module's console: the hello's guid and notice, and the message as it was sent.
while IFS= read -r want; do
    grep -qxF -- "$want" "$console" || fail "the console has no line \"$want\""
done <<'LINES'
^5Gardovar Client GV Server assigned guid = peer-session-guid-0001
^5Gardovar Client GV Server x1.016 detected (agent A0, client C1.016 required)
^5Gardovar Client GV test: 100% sure %s %d %n %% done
LINES
grep -q 'this packet is for no client' "$console" && fail "the client took the packet meant for no client"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the session is in $work (peer.out, host.out, console.log)"
    echo "---- peer.out"
    cat "$out"
    exit 1
fi
echo "peer session: all checks passed ($work)"

#!/bin/sh
# peer_master_session.sh -- the master list, the master file and the files of
# a master, between the real module and gvpeer serving as its master
#
# Usage: peer_master_session.sh GVPEER DLL_DIR WORK
#
# Three games, each with a home folder of its own in WORK, behind gvhost.exe
# under Wine with the real gvcl.dll; gvpeer serves each on loopback and, in
# the last two, as a master on a port of its own:
#   absent   no master file: the module writes the built-in list into
#            gvcl.db at its start, and none of those masters reaches anything;
#   two      a master file of two masters at the peer replaces the built-in
#            list: GV_NEXTMASTER reaches the peer, and the module keeps
#            counting its contacts in the file; the game server's frames
#            sent from the master's port, and a master's answer sent from
#            the game server's, never reach the module;
#   answers  a master file of four masters, all at the peer, so whichever
#            the rotation comes to reaches it; after GV_NEXTMASTER the peer
#            answers with master text (merged), master text contradicting
#            the list (refused whole), a compressed master text sent as a
#            file (merged, never written), files of every kind (out of
#            order, twice, compressed, with a wrong digest, to be skipped,
#            under hostile names) and the test packet (peer_master_requests.txt).
# A master's answer counts only within a while of the module's request and
# under that request's key, so the game asks only once the peer waits for
# its request; every request carries a key of its own, and the peer counts
# one with an earlier request's key among the bad ones.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 3 "GVPEER DLL_DIR WORK" "$@"
peer=$1
dll_dir=$2
base=$3

mkdir -p "$base"
base=$(cd "$base" && pwd)
cr=$(printf '\r')
# The head of a master file the module writes (lines end in CR LF there).
header='
THIS IS A GENERATED FILE - ** DO NOT EDIT **

'

# Shows a file's text with its line ends, for failure messages.
shown_file() {
    od -c "$1" 2>/dev/null | sed 's/^/    /' | head -60
}

# expect_file WHAT FILE: FILE holds exactly the text on standard input,
# lines ending in CR LF (the text is given with LF alone).
expect_file() {
    sed "s/\$/$cr/" > "$2.want"
    if ! cmp -s "$2" "$2.want"; then
        fail "$1: $2 is not as expected; want
$(shown_file "$2.want")
got
$(shown_file "$2")"
    fi
}

# The contacts that a master file's S lines count, added up.
contacts_in() {
    tr -d '\r' < "$1" | awk '$1 == "<p>" && $2 == "S" { n += $6 } END { print n + 0 }'
}

# ---- absent: the built-in list --------------------------------------------

work=$(session_fresh "$base/absent" home)
cat > "$work/console.txt" <<'LINES'
/echo master session (absent): no master file at the start
gv_Sleep 20
/connect 127.0.0.1:@PORT@
GV_NEXTMASTER
/wait 1000
LINES
printf 'wait 2500\n' > "$work/peer.txt"
session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" --timeout 30000 || exit 1
session_ran "$work" absent
host="$work/host.out"

# The built-in masters lie in a domain that never resolves: each request
# for them stays in the host. Every contact adds one to its master in the
# file (the first background tick may contact one already: the contact
# clock starts at 0), so the file tells the contacts where it would
# otherwise hold 0.
dropped() {
    grep -ac "sendDatagram: dropped [0-9]* bytes to MASTER$1.GVNET.INVALID:24305: not an IPv4 loopback address" "$host"
}
db="$work/home/gv/gvcl.db"
if [ ! -f "$db" ]; then
    fail "absent: the module wrote no gvcl.db"
else
    expect_file "absent: the built-in list" "$db" <<LINES
$header<p> S 2 MASTER1.GVNET.INVALID 24305 $(dropped 1)
<p> S 3 MASTER2.GVNET.INVALID 24305 $(dropped 2)
<p> S 4 MASTER3.GVNET.INVALID 24305 $(dropped 3)
<p> S 5 MASTER4.GVNET.INVALID 24305 $(dropped 4)
LINES
fi
[ "$(contacts_in "$db")" -ge 1 ] || fail "absent: GV_NEXTMASTER contacted no master"
grep -aq 'datagram -> ' "$host" && fail "absent: a datagram left the host: $(grep 'datagram -> ' "$host")"

# ---- two: a master file replaces the built-in list -----------------------

lay_two() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv"
    printf '<p> S 7 127.0.0.1 %s 0\r\n<p> S 8 127.0.0.1 %s 0\r\n' "$3" "$3" > "$1/home/gv/gvcl.db"
}
work=$(session_fresh "$base/two" home)
# The rotation skips the places beyond the two masters, so the third step
# from any start reaches one of them at the latest.
cat > "$work/console.txt" <<'LINES'
/echo master session (two): a master file of two masters at the peer
gv_Sleep 20
/connect 127.0.0.1:@PORT@
@await-peer peer> expect-master-request
GV_NEXTMASTER
/wait 500
GV_NEXTMASTER
/wait 500
GV_NEXTMASTER
/wait 500
@await-peer peer: master test packet sent
/wait 1000
LINES
cat > "$work/peer.txt" <<'LINES'
join
hello x 1016 1016 0 11 22 33 44
expect-master-request within 20000
# The game server's frames from a master's address (the key the module
# holds, its tag) and a master's answer from the game server: the host
# drops all three, so none of them reaches the module.
spoof master scrambled SPOOFED scrambled frame from a master's address
spoof master plain SPOOFED plain frame from a master's address
spoof game master-test
# Until the game has taken its three steps.
wait 6000
master-test
LINES
session_before_host=lay_two session_run "$peer" "$dll_dir" "$work" "$work/peer.txt" "$work/console.txt" \
    --timeout 40000 --master-port 0 --master-port-file "$work/peer.masterport" || exit 1
session_ran "$work" two
out="$work/peer.out"
host="$work/host.out"
master_port=$(cat "$work/peer.masterport")
db="$work/home/gv/gvcl.db"
requests=$(grep -ac '^peer: master request from 127\.0\.0\.1:[0-9]*: key "[^"]*" ([0-9]* characters), role C$' "$out")
[ "$requests" -ge 1 ] || fail "two: no master request reached the peer"
grep -aq 'GVNET.INVALID' "$host" "$db" && fail "two: a built-in master is still in the list"
tr -d '\r' < "$db" | awk -v port="$master_port" '
    NR == 2 && $0 != "THIS IS A GENERATED FILE - ** DO NOT EDIT **" { bad = 1 }
    NR <= 3 && NR != 2 && NF { bad = 1 }
    NR <= 3 { next }
    $1 == "<p>" && $2 == "S" { ids = ids " " $3; if ($4 != "127.0.0.1" || $5 != port) bad = 1; next }
    NF { bad = 1 }
    END { exit !(ids == " 7 8" && !bad) }' ||
    fail "two: the master file is not the two masters with their contacts:
$(shown_file "$db")"
[ "$(contacts_in "$db")" = "$requests" ] ||
    fail "two: the file counts $(contacts_in "$db") contact(s), the peer received $requests request(s)"
n=$(grep -av '^\[host\]' "$host" | grep -cF 'MASTER PACKET HERE')
[ "$n" = 1 ] || fail "two: the test packet was shown $n time(s): once from the master port, never from the server"
grep -av '^\[host\]' "$host" | grep -qF 'SPOOFED' && fail "two: a frame from a master's address reached the module"
[ "$(grep -ac 'net: dropped [0-9]* bytes from 127\.0\.0\.1:[0-9]* (no master answer)$' "$host")" = 2 ] ||
    fail "two: the host did not drop the two frames from the master's address"
[ "$(grep -ac 'net: dropped [0-9]* bytes from 127\.0\.0\.1:[0-9]* (a master answer from the server)$' "$host")" = 1 ] ||
    fail "two: the host did not drop the test packet from the server"
grep -q '^peer:   masters        [0-9]* request(s), 0 bad; answers sent: 0 master text(s), 0 file(s) in 0 block(s), 1 test(s), 0 after the answer window$' "$out" ||
    fail "two: the peer's master summary: $(grep '^peer:   masters' "$out")"

# ---- answers: what a master sends ------------------------------------------

digest_a=0123456789ABCDEF0123456789ABCDEF
digest_b=FEDCBA9876543210FEDCBA9876543210
digest_c=00112233445566778899AABBCCDDEEFF
digest_d=FFEEDDCCBBAA99887766554433221100
lay_four() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv"
    {
        printf '<p> S 2 127.0.0.1 %s 0\r\n' "$3"
        printf '<p> F C W 1016 1F40 %s %s\r\n' "$digest_a" "$digest_b"
        for id in 3 4 5; do printf '<p> S %s 127.0.0.1 %s 0\r\n' "$id" "$3"; done
    } > "$1/home/gv/gvcl.db"
}
work=$(session_fresh "$base/answers" home)
cat > "$work/console.txt" <<'LINES'
/echo master session (answers): four masters, all at the peer
gv_Sleep 20
gv_LogToFile 1
/connect 127.0.0.1:@PORT@
@await-peer peer> expect-master-request
GV_NEXTMASTER
@await-peer peer: master test packet sent
/wait 2000
LINES
session_before_host=lay_four session_run "$peer" "$dll_dir" "$work" "$here/peer_master_requests.txt" \
    "$work/console.txt" --timeout 60000 --master-port 0 --master-port-file "$work/peer.masterport" || exit 1
session_ran "$work" answers
out="$work/peer.out"
host="$work/host.out"
gv="$work/home/gv"
master_port=$(cat "$work/peer.masterport")
# The module's lines; the master key in the trace makes grep take them for binary.
console=$(grep -av '^\[host\]' "$host")

block 'expect-master-request within 20000' | grep -qx 'peer: master request received as expected' ||
    fail "answers: no master request after GV_NEXTMASTER"
grep -q '^peer:   masters        [0-9]* request(s), 0 bad; answers sent: 2 master text(s), 9 file(s) in [0-9]* block(s), 1 test(s), 0 after the answer window$' "$out" ||
    fail "answers: the peer's master summary: $(grep '^peer:   masters' "$out")"

# The list: the first answer's new entry and mirror for master 2, the
# compressed master text's agent entry for master 3; nothing of the answer
# that contradicts it; the contacts start from 0 again after a merge.
expect_file "answers: the list after the merges" "$gv/gvcl.db" <<LINES
$header<p> S 2 127.0.0.1 $master_port 0
<p> M 127.0.0.2 7
<p> F C W 1016 1F40 $digest_a $digest_b
<p> F C W 1017 2000 $digest_c $digest_d
<p> S 3 127.0.0.1 $master_port 0
<p> F A W 7 1F40 $digest_b $digest_a
<p> S 4 127.0.0.1 $master_port 0
<p> S 5 127.0.0.1 $master_port 0
LINES
printf '%s\n' "$console" | grep -aqF 'Security Discrepancy in Master file' ||
    fail "answers: the contradicting answer was not refused with \"Security Discrepancy in Master file\""
tr -d '\r' < "$gv/gvcl.log" 2>/dev/null | grep -qF 'Security Discrepancy in Master file' ||
    fail "answers: the discrepancy is not in gvcl.log"

# Files: written whole whatever the order of their blocks, compressed or not.
cmp -s "$gv/notes.txt" "$here/peer_master/notes2500.txt" ||
    fail "answers: notes.txt (2500 bytes, blocks 2, 0 twice, 1) was not written as sent"
cmp -s "$gv/packed.txt" "$here/peer_master/packed.txt" || fail "answers: the compressed packed.txt was not written plain"
# Never written: master text, a file to skip, a wrong digest, names
# outside the module folder.
for f in gvmaster-list.txt gvskip-probe.txt bad.txt; do
    [ -e "$gv/$f" ] && fail "answers: $f was written"
done
for f in "$work/home/escaped-parent.txt" "$work/escaped-deep.txt" /escaped-root.txt \
    "${WINEPREFIX:-$root/build/wineprefix}/drive_c/escaped-drive.txt"; do
    [ -e "$f" ] && fail "answers: a hostile name reached $f"
done
printf '%s\n' "$console" | grep -aqxF '^5Gardovar Client ^1Master File Transfer Error: Digest Mismatch [bad.txt]' ||
    fail "answers: no digest error for bad.txt: $(printf '%s\n' "$console" | grep -aF '[bad.txt]')"
for name in '..\escaped-parent.txt' 'sub\..\..\..\escaped-deep.txt' '\escaped-root.txt' 'C:\escaped-drive.txt'; do
    printf '%s\n' "$console" | grep -aF 'Transfer Error' | grep -aqF "[$name]" ||
        fail "answers: no transfer error for the hostile name $name"
done
printf '%s\n' "$console" | grep -aF 'Transfer Error' | grep -aqF -e '[gvskip-probe.txt]' -e '[gvmaster-list.txt]' \
    -e '[notes.txt]' -e '[packed.txt]' && fail "answers: a transfer error for a file that came right"
printf '%s\n' "$console" | grep -aqF 'MASTER PACKET HERE' || fail "answers: the test packet was not shown"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the sessions are in $base (absent, two, answers)"
    for s in absent two answers; do
        echo "---- $s: peer.out"
        cat "$base/$s/peer.out"
        echo "---- $s: host.out (without packets)"
        grep -v '^\[host\] packet ' "$base/$s/host.out"
    done
    exit 1
fi
echo "peer master session: all checks passed ($base)"

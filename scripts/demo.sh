#!/bin/sh
# demo.sh -- runs the reference game host with the real module against the
# reference peer, and reports
#
# Usage: scripts/demo.sh DLL_DIR [NATIVE_DIR]
#   DLL_DIR     the cross build: gvcl.dll, gvhost.exe and the test modules
#   NATIVE_DIR  the native build with the reference peer, tools/peer/gvpeer,
#               and the packer, tools/packer/gvpacker (default: build/native)
#
# Makes a fresh home folder under build/demo, starts gvpeer on a free port
# of 127.0.0.1 and plays a scripted console session in gvhost.exe under Wine
# (on Xvfb when no display is set): settings and commands first, then the
# game connects to the peer, which sends its hello and its requests, deals
# console-variable rules, sees a broken one reported back, and deals them
# again after the game has left the server and come back. It ends with two
# screenshots: one the server asks for, which the peer receives and writes
# to build/demo/shots, and one the player takes with gv_GetSs, which the
# module saves in gv\scrnshot. Last, gvpeer serves as the master servers
# too: the module's master file names four masters, all at the peer's
# master port; GV_NEXTMASTER makes the module ask the next one, and the
# peer answers with master text that the module merges, master text that
# contradicts its list (refused) and a file in three blocks out of order.
# The report shows what the module printed, the files it wrote into the
# home folder's gv\ folder, the exchange as the peer saw it, the rules
# from both ends, the two screenshots and the masters.
# A second, shorter game (build/demo/agent) updates the agent module: the
# server requires agent 1300, which the module does not have; it asks for
# it, gvpeer sends the container gvpacker made of the test agent in pieces,
# one of them lost on the way and sent again when the module asks, and at
# the next hello the module checks the container against the F line of its
# master file, unpacks it, installs it as gvag.dll and loads it; gv_Ver
# shows the agent's version, and the agent logs the calls it gets.
# Nothing in it leaves 127.0.0.1.
set -e

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/scripts/session-common.sh"
if [ -z "$1" ]; then
    echo "usage: $0 DLL_DIR [NATIVE_DIR]" >&2
    exit 1
fi
dll_dir=$(cd "$1" && pwd)
for f in gvcl.dll gvhost.exe; do
    if [ ! -f "$dll_dir/$f" ]; then
        echo "demo: $dll_dir/$f is missing (run make dll)" >&2
        exit 1
    fi
done
native_dir=${2:-$root/build/native}
peer="$native_dir/tools/peer/gvpeer"
packer="$native_dir/tools/packer/gvpacker"
for f in "$peer" "$packer"; do
    if [ ! -x "$f" ]; then
        echo "demo: $f is missing (run make native)" >&2
        exit 1
    fi
done
agent_module="$dll_dir/testmodules/agent1300.dll"
if [ ! -f "$agent_module" ]; then
    echo "demo: $agent_module is missing (run make dll)" >&2
    exit 1
fi

demo=$(session_fresh "$root/build/demo" home/base shots)
home="$demo/home"

# The player's key file, beside the module folder: the module names the
# player by its digest; the peer knows the line and checks the digest.
key_line="Demo Player Key 0001"
printf '%s\r\n' "$key_line" > "$home/base/gvkey.dat"

# The master file the module finds at its start: four masters, the rotation
# may begin at any of them, and each is the peer's master port.
lay_master_file() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv"
    {
        printf '<p> S 2 127.0.0.1 %s 0\r\n' "$3"
        printf '<p> F C W 1016 1F40 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n'
        for id in 3 4 5; do printf '<p> S %s 127.0.0.1 %s 0\r\n' "$id" "$3"; done
    } > "$1/home/gv/gvcl.db"
    cp "$1/home/gv/gvcl.db" "$1/gvcl.db.at-start"
}
masters="$root/tests/e2e/peer_master"

# The game's console. @PORT@ is the port the peer took; the session ends
# when the peer has run its script. An "@await-peer TEXT" line holds the
# console until the peer has said TEXT.
cat > "$demo/console.txt" <<'LINES'
/echo start-up: the banner above comes from the first console line
gv_Ver
/echo settings
gv_Sleep 100
gv_MsgPrefix "^3Demo"
gv_LogToFile 1
gv_Ver
/echo commands
gv_BindSrch gv_
gv_CvarUser
gv_CvarChanged
GV_SYSTEM 0
/echo a word the module does not know
gv_NoSuchThing
/echo write the configuration, then load it again
gv_WriteCfg
gv_Load
/echo the game connection takes loopback servers only: this one is refused
/connect 192.0.2.1:27960
/echo the server: the reference peer on loopback
/connect 127.0.0.1:@PORT@
gv_CvarVal rate
/query 105
@await-peer peer: rule exchange complete
/echo rules: the server has dealt them: the module lists them as the exchange completes, then the player does
gv_CvarList
/echo rules: the player sets rate outside its range
/set rate 50000
@await-peer peer: violation report of rate
gv_CvarList
/echo rules: the game leaves the server, and the rules go with it
/disconnect
/wait 300
gv_CvarList
/echo rules: back on the server, none until the server deals them again
/connect 127.0.0.1:@PORT@
gv_CvarList
@await-peer peer: violation report of rate
gv_CvarList
/set rate 25000
/echo screenshots: saving allowed; the server asks for one
gv_SsSave 1
@await-peer peer: screenshot 45 received
/echo screenshots: the player takes one of its own
gv_GetSs
/wait 3000
/echo masters: the module asks the next master in its list, which is the peer
@await-peer peer> expect-master-request
GV_NEXTMASTER
@await-peer peer: master test packet sent
/wait 2000
LINES

# The server's side of the session.
cat > "$demo/peer.txt" <<'LINES'
# A plain packet for no client's tag: the client answers with its join (and
# once more each time the game offers the packet again, so joins come later
# too).
join
# The hello: versions, key numbers and a guid. The client derives the key
# and acknowledges; from then on both sides send scrambled frames.
hello x 1016 1016 0 4242 17 99 1234 demo-guid-0001
request A rate
request A name
request A no_such_variable
# Never answered: the name holds "password".
request A rconPassword
request B sensitivity
request E gv_
request F cg_
request G
request H
request K 999
message ^2Demo: a message from the server, shown 100% as it came
request Q
# Console-variable rules: two ranges and a text rule. The client reports its
# progress until it holds them all; the announcement of the count completes
# the exchange. The value request for sensitivity above (answered with 'L')
# asked for the values of broken rules, so rate set to 50000 comes back.
rule rate in 8000 25000
rule cg_fov in 80 110
rule my_team include "RED BLUE"
rule-exchange within 15000
expect-violation rate 50000 within 15000
# The game leaves the server and comes back: the client has forgotten the
# rules and the value reports. The server asks for reports again, announces
# the rules and deals them once more.
await-new-server within 15000
request B rate
rule-count 3
rule rate in 8000 25000
rule cg_fov in 80 110
rule my_team include "RED BLUE"
rule-exchange within 15000
expect-violation rate 50000 within 15000
# A screenshot: 320 x 240 from the middle of the picture, every second
# pixel, with a key made for the hello's third key number. The client
# captures it, announces it ('G') and sends it in pieces ('H'); the peer
# puts it together, checks its MD5 digest and writes it out. The client
# keeps the upload open for 10 s after the last piece (a restart could still
# come), then logs and saves it.
screenshot 0 45 320 240 50 50 2
expect-screenshot 45 within 30000
wait 12000
# The masters: the module's request carries its master key, which scrambles
# every answer. A new client version and a mirror host for master 2, merged;
# the client version the list holds with another size, refused whole; a
# file of 2500 bytes, its last block first; the test packet.
expect-master-request within 20000
LINES
cat >> "$demo/peer.txt" <<LINES
master-text $masters/merge.txt
master-text $masters/discrepancy.txt
master-file notes.txt $masters/notes2500.txt order 2,0,1
master-test
LINES

echo "== gvhost demo"
echo "module: $dll_dir/gvcl.dll"
echo "home:   $home"
echo "server: gvpeer on a free port of 127.0.0.1"
echo "running the scripted session under Wine..."

session_before_host=lay_master_file session_run "$peer" "$dll_dir" "$demo" "$demo/peer.txt" "$demo/console.txt" \
    --timeout 120000 --key-line "$key_line" --shots "$demo/shots" \
    --master-port 0 --master-port-file "$demo/peer.masterport"
rc=$(cat "$demo/host.rc" 2>/dev/null || echo 2)
peer_rc=$(cat "$demo/peer.rc" 2>/dev/null || echo 2)

echo
echo "-- what the module printed (console log, prefix first)"
if [ -s "$demo/console.log" ]; then
    sed 's/^/  /' "$demo/console.log"
else
    echo "  (nothing)"
fi

echo
echo "-- host lines (the narration, and what the module asked of the game)"
grep '^\[host\]' "$demo/host.out" | grep -v '^\[host\] packet [<-]' | sed 's/^/  /' || echo "  (nothing)"

echo
echo "-- files in the module folder $home/gv"
if [ -d "$home/gv" ]; then
    (cd "$home/gv" && find . -mindepth 1 | sort | while read -r f; do
        if [ -d "$f" ]; then
            printf '  %-14s folder\n' "${f#./}\\"
        else
            printf '  %-14s %6d bytes\n' "${f#./}" "$(wc -c < "$f")"
        fi
    done)
else
    echo "  (the module made no folder)"
fi

for f in gvcl.cfg gvcllog.cfg gvsys.cfg gvcl.log; do
    echo
    path="$home/gv/$f"
    if [ ! -f "$path" ]; then
        echo "-- $f: not written"
        continue
    fi
    lines=$(tr -cd '\n' < "$path" | wc -c)
    crlf=$(grep -c "$(printf '\r')\$" "$path" || true)
    echo "-- $f ($lines line(s), $crlf ending in CR LF)"
    tr -d '\r' < "$path" | sed 's/^/  /'
done

echo
echo "-- the server side: what gvpeer sent (peer ->) and read (client:)"
if [ -s "$demo/peer.out" ]; then
    sed 's/^/  /' "$demo/peer.out"
else
    echo "  (the peer wrote nothing)"
fi

echo
echo "-- the rules on the game's console (host lines [host], the module's lines behind its prefix)"
sed -n '/^\[host\] rules: /,$p' "$demo/host.out" | grep -v '^\[host\] packet ' | grep -v '^\[host\] the peer has finished' |
    grep -v '^\[host\] exit after' | sed 's/^/  /'

echo
echo "-- the rules at the server: what gvpeer dealt and what came back"
sed -n '/^peer> rule /,/^peer: summary/p' "$demo/peer.out" | grep -v '^peer: -> ' | grep -v '^peer: summary' | sed 's/^/  /'

echo
echo "-- screenshots"
server_shot=$(sed -n 's/^peer: screenshot 45 received: \([^,]*\),.*$/\1/p' "$demo/peer.out")
if [ -n "$server_shot" ] && [ -f "$server_shot" ]; then
    echo "  the server's (request 45), received by gvpeer: $server_shot ($(wc -c < "$server_shot") bytes)"
    grep '^peer: screenshot 45 received: ' "$demo/peer.out" | sed 's/^/    /'
else
    echo "  the server's (request 45): not received"
fi
grep '^client: .*upload announced' "$demo/peer.out" | sed 's/^/    /' || true
echo "  what the module saved in gv\\scrnshot (the player's from gv_GetSs, and the server's, gv_SsSave being 1):"
if [ -d "$home/gv/scrnshot" ] && [ -n "$(ls "$home/gv/scrnshot")" ]; then
    (cd "$home/gv/scrnshot" && ls | sort | while read -r f; do
        printf '    gv\\scrnshot\\%-14s %6d bytes\n' "$f" "$(wc -c < "$f")"
    done)
else
    echo "    (nothing)"
fi
grep 'Screenshot saved to' "$demo/host.out" | sed 's/^/    /' || true
if [ -f "$home/gv/gvsslog.htm" ]; then
    echo "  gvsslog.htm:"
    tr -d '\r' < "$home/gv/gvsslog.htm" | sed 's/^/    /'
fi

echo
echo "-- master servers"
echo "  gvcl.db as the module found it at its start:"
tr -d '\r' < "$demo/gvcl.db.at-start" | sed 's/^/    /'
echo "  the contact and the answers, at the master (gvpeer) and on the game's console:"
{
    grep -a -e '^\[host\] datagram -> ' "$demo/host.out" | sed 's/^\[host\] /host: /'
    sed -n '/^peer> expect-master-request/,/^peer: summary/p' "$demo/peer.out" | grep -v '^peer: summary' || true
    grep -a -e 'Master Contact' -e 'Master List' -e 'Discrepancy' -e 'MASTER PACKET HERE' -e 'Transfer Error' "$demo/host.out" |
        grep -v '^\[host\]' | sed 's/^/module: /'
} | sed 's/^/    /'
echo "  gvcl.db after the answers (merged: the new client version 1017 and the mirror of"
echo "  master 2; refused: the contradicting answer, its agent version 9 with it):"
if [ -f "$home/gv/gvcl.db" ]; then tr -d '\r' < "$home/gv/gvcl.db" | sed 's/^/    /'; else echo "    (none)"; fi
if cmp -s "$home/gv/notes.txt" "$masters/notes2500.txt"; then
    printf '  notes.txt from the master: %s bytes in gv\\, as sent (blocks 2, 0, 1)\n' "$(wc -c < "$home/gv/notes.txt")"
else
    echo "  notes.txt from the master: not written as sent"
fi

echo
echo "-- packets on the wire, as the host relayed them"
for way in '->' '<-'; do
    plain=$(grep -c "^\[host\] packet $way .* bytes \"GV_P" "$demo/host.out" || true)
    scrambled=$(grep -c "^\[host\] packet $way .* bytes \"GV_E" "$demo/host.out" || true)
    if [ "$way" = '->' ]; then what="game to server"; else what="server to game"; fi
    printf '  %-15s %3d plain (GV_P), %3d scrambled (GV_E)\n' "$what" "$plain" "$scrambled"
done

# ---- the agent update ---------------------------------------------------------

agent=$(session_fresh "$demo/agent" home)
entry_line=$("$packer" --role A --version 1300 "$agent_module" "$agent/wa001300.htm" 2> "$agent/packer.err")
lay_agent_update() { # WORK PORT MASTERPORT
    mkdir -p "$1/home/gv"
    printf '<p> S 2 127.0.0.1 %s 0\r\n<p> %s\r\n' "$3" "$entry_line" > "$1/home/gv/gvcl.db"
}
cat > "$agent/console.txt" <<'LINES'
/echo agent update: no agent at the start
gv_Sleep 20
gv_Ver
/connect 127.0.0.1:@PORT@
@await-peer peer> agent-op 70 hello from the demo
/wait 1000
/echo agent update: after the update
gv_Ver
LINES
cat > "$agent/peer.txt" <<'LINES'
join
# The server requires agent 1300: the module has none and asks for it.
update-hello x 1016 1016 1300 4242 17 99 1234
expect-module-request E 1300 0
# The container in pieces of 1024 bytes, piece 5 lost on the way: the
# module asks for it once and the peer sends again from there.
container wa001300.htm wa001300.htm lose 5
expect-piece-request A 5
wait 3000
# The next hello finds the container: checked, unpacked, installed, loaded.
update-hello x 1016 1016 1300 4242 17 99 1234
expect-no-module-request within 3000
# The versions are in order now: the module acknowledges.
hello x 1016 1016 1300 4242 17 99 1234
agent-op 70 hello from the demo
wait 2500
LINES

echo
echo "== agent update: the server requires agent 1300; running a second game under Wine..."
session_before_host=lay_agent_update session_run "$peer" "$dll_dir" "$agent" "$agent/peer.txt" "$agent/console.txt" \
    --timeout 60000 --master-port 0 --master-port-file "$agent/peer.masterport"
agent_rc=$(cat "$agent/host.rc" 2>/dev/null || echo 2)
agent_peer_rc=$(cat "$agent/peer.rc" 2>/dev/null || echo 2)
agent_gv="$agent/home/gv"

echo
echo "-- the container gvpacker made of the test agent ($(wc -c < "$agent_module") bytes)"
sed 's/^gvpacker: /  /' "$agent/packer.err"
echo "  its F line in the module's master file: $entry_line"
echo
echo "-- the exchange as gvpeer saw it"
grep -e '^peer> ' -e 'module request' -e 'piece request' -e '^peer: container ' -e '^peer: sending ' \
    -e 'acknowledged' -e '^peer:   modules' -e '^peer: exchange' "$agent/peer.out" | sed 's/^/  /'
echo
echo "-- on the game's console"
grep -a -e 'Gardovar Client (v' -e '^\[host\] agentModule' -e '^\[host\] agent update' "$agent/host.out" | sed 's/^/  /'
echo
echo "-- the module folder's agent files"
for f in htm/wa001300.htm dll/wa001300.dll gvag.dll; do
    if [ -f "$agent_gv/$f" ]; then
        printf '  %-18s %6d bytes\n' "$(printf '%s' "$f" | tr '/' '\\')" "$(wc -c < "$agent_gv/$f")"
    else
        printf '  %-18s not written\n' "$f"
    fi
done
if cmp -s "$agent_gv/htm/wa001300.htm" "$agent/wa001300.htm"; then
    echo "  htm\\wa001300.htm is the container as sent, the lost piece in its place"
fi
if cmp -s "$agent_gv/gvag.dll" "$agent_module"; then
    echo "  gvag.dll is the test agent byte for byte"
else
    echo "  gvag.dll is NOT the test agent"
fi
echo "  the calls the agent logged (version, operation, argument):"
if [ -f "$agent_gv/agentops.txt" ]; then tr -d '\r' < "$agent_gv/agentops.txt" | sed 's/^/    /'; else echo "    (none)"; fi

echo
if [ "$rc" -ne 0 ]; then
    echo "== gvhost exited with $rc; its output is in $demo/host.out and host.err"
    exit "$rc"
fi
if [ "$peer_rc" -ne 0 ]; then
    echo "== gvpeer exited with $peer_rc: the exchange did not complete (see above)"
    exit 1
fi
if [ "$agent_rc" -ne 0 ] || [ "$agent_peer_rc" -ne 0 ]; then
    echo "== the agent update did not complete (gvhost $agent_rc, gvpeer $agent_peer_rc): see $agent/host.out and peer.out"
    exit 1
fi
if ! cmp -s "$agent_gv/gvag.dll" "$agent_module" || ! grep -aqF 'Gardovar Client (v1.016 | A1300)' "$agent/host.out"; then
    echo "== the agent update did not install agent 1300: see $agent/host.out"
    exit 1
fi
echo "== done: the exchange completed; the full session is in $demo/host.out and $demo/peer.out,"
echo "   the agent update in $agent/host.out and $agent/peer.out"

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
# in HOST_SCRIPT is replaced by the peer's screenshot log port as well, and
# with --master-port-file WORK/peer.masterport @MASTERPORT@ by its master port.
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
# The work itself is session_run in scripts/session-common.sh, which the
# session tests and the demo call directly.
set -u

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 5+ "GVPEER DLL_DIR WORK PEER_SCRIPT HOST_SCRIPT [gvpeer options...]" "$@"
session_run "$@"

#!/bin/sh
# peer_screenshot_session.sh -- a server screenshot, from the request to the picture
#
# Usage: peer_screenshot_session.sh GVPEER DLL_DIR WORK PNG_PROBE
#
# gvpeer asks the real gvcl.dll behind gvhost.exe under Wine for a screenshot
# twice at once (peer_screenshot_requests.txt) and takes in the uploads, one
# restarted from piece 1, one from the start, and the signature datagrams on
# its log port. Passes only when a request with a bad key brought nothing; each received PNG file has the
# announced size and MD5 digest; its picture area, read by PNG_PROBE, holds
# the host's picture at the requested position and sample rate, pixel for
# pixel, for the capture method that the stamp names (DirectDraw, placed by
# the window frame that peer_screenshot_frame.exe from DLL_DIR reports, or
# the read-back); each upload kept a letter of its own; each signature names
# its file, size and digest; and the module logged both as not saved and
# saved no files.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/session-common.sh"
session_args 4 "GVPEER DLL_DIR WORK PNG_PROBE" "$@"
peer=$1
dll_dir=$2
work=$3
probe=$4

work=$(session_fresh "$work" home/base shots)

cat > "$work/console.txt" <<'LINES'
/echo screenshot session: the game's own state
/serverinfo sv_hostname ShotServer
/serverinfo mapname shotmap
gv_LogUser shotuser
gv_LogPw shotsecret
gv_LogAddr 127.0.0.1
gv_LogPort @LOGPORT@
/connect 127.0.0.1:@PORT@
LINES

session_run "$peer" "$dll_dir" "$work" \
    "$here/peer_screenshot_requests.txt" "$work/console.txt" \
    --timeout 110000 --answer-wait 10000 --shots "$work/shots" \
    --log-port 0 --log-port-file "$work/peer.logport" --log-password shotsecret || exit 1

out="$work/peer.out"
session_ran "$work"
port=$(cat "$work/peer.port" 2>/dev/null)

# The bad key: nothing announced.
grep -qx 'peer: screenshot request 7 with key [0-9]*, which fails the test' "$out" ||
    fail "the peer did not send a request with a failing key"
grep -qx 'peer: no screenshot 7 in 3000 ms, as due' "$out" || fail "the request with the bad key was answered"
grep -q 'gv000007\.png' "$out" && fail "the client announced the screenshot of the bad key"

# Where a sampled block of request W x H at X%, Y% every RATE pixels lies
# on the host's 640 x 480 picture, for the capture method of the stamp. The
# read-back reads the picture itself and counts from the bottom: the block's
# bottom row is 479 - (480 - H) * Y / 100, and it samples from there up.
# DirectDraw reads the screen at the window's outer rectangle, frame
# included, one pixel wider and higher than it, and counts from the top; the
# picture begins where the frame ends.
frame=$(sh "$here/../../scripts/wine-run.sh" "$dll_dir/peer_screenshot_frame.exe" 2>/dev/null | tr -d '\r' | grep '^frame ')
echo "window frame: ${frame:-unknown}"

# check_shot NUMBER W H X Y RATE RESTART: the upload of NUMBER, received,
# restarted as asked, and its picture.
check_shot() {
    n=$1 w=$2 h=$3 x=$4 y=$5 rate=$6 restart=$7
    name=$(printf 'gv%06d.png' "$n")
    grep -qx "peer: screenshot request $n with key [0-9]*, which passes the test" "$out" ||
        fail "the peer did not send request $n with a passing key"
    if [ "$restart" = - ]; then again='the start'; else again="piece $restart"; fi
    grep -q "^peer: $name is complete ([0-9]* bytes); asking for it again from $again\$" "$out" ||
        fail "$name: no restart from $again after the first complete upload"
    received=$(grep "^peer: screenshot $n received: " "$out")
    shot="$work/shots/$name"
    size=$(printf '%s\n' "$received" | sed -n 's/^.*: [^,]*, \([0-9]*\) bytes, MD5 [0-9A-F]\{32\}, letter [A-Z], [0-9]* announcement(s), [0-9]* piece(s) read$/\1/p')
    announced=$(printf '%s\n' "$received" | sed -n 's/^.*, \([0-9]*\) announcement(s), .*$/\1/p')
    digest=$(printf '%s\n' "$received" | sed -n 's/^.*, MD5 \([0-9A-F]\{32\}\), letter .*$/\1/p')
    read_pieces=$(printf '%s\n' "$received" | sed -n 's/^.*, \([0-9]*\) piece(s) read$/\1/p')
    if [ -z "$received" ] || [ -z "$size" ] || [ ! -f "$shot" ]; then
        fail "screenshot $n was not received as $shot: ${received:-nothing}"
        return
    fi
    [ "$(wc -c < "$shot")" -eq "$size" ] || fail "$name has $(wc -c < "$shot") bytes, the announcement $size"
    file_digest=$(md5sum "$shot" | cut -c1-32 | tr 'a-f' 'A-F')
    [ "$file_digest" = "$digest" ] || fail "$name: the file's MD5 is $file_digest, the announcement's $digest"
    # A restart from a piece: every piece once, then again from that one on,
    # under the one announcement. A restart from the start: announced again
    # (the peer counts the pieces from the last announcement on: all of them
    # once). The client announces again on every tick until the pieces'
    # spacing lets the first one go, so "again" may be more than once.
    pieces=$(( (size + 1023) / 1024 ))
    if [ "$restart" = - ]; then
        [ "$announced" -ge 2 ] || fail "$name: announced $announced time(s) although restarted from the start"
        [ "$read_pieces" -eq "$pieces" ] ||
            fail "$name: $read_pieces piece(s) read after the last announcement, for a file of $pieces"
    else
        [ "$announced" -eq 1 ] || fail "$name: announced $announced times although restarted from piece $restart"
        [ "$read_pieces" -eq $((2 * pieces - restart)) ] ||
            fail "$name: $read_pieces piece(s) read for a file of $pieces piece(s) restarted from $again"
    fi
    eval "size_$n=\$size digest_$n=\$digest"

    # The stamped picture: the sampled block at the margins, then the text
    # area: rows of the block + 10 + 96.
    rw=$((w / rate))
    rh=$((h / rate))
    set -- $("$probe" "$shot" size)
    width=${2:-0}
    height=${3:-0}
    [ "$height" -eq $((rh + 106)) ] || fail "$name is $height rows high, not $((rh + 106))"
    margin=$(( (width - rw) / 2 ))
    [ $((width - rw)) -eq $((2 * margin)) ] && [ "$margin" -ge 10 ] ||
        fail "$name is $width wide: no equal margins of at least 10 around $rw columns"
    [ "$("$probe" "$shot" pixel 0 0)" = "pixel 0 0 127 127 127" ] || fail "$name: the frame's corner is not grey"

    # The method code stands as two stacked hex digits in the cell after
    # "Gardovar Screenshot (" (21 characters) of the first text line.
    cell=$("$probe" "$shot" cell $((15 + 8 * 21)) $((10 + rh + 21)) 11)
    upper=$(printf '%s\n' "$cell" | sed -n 1,5p)
    lower=$(printf '%s\n' "$cell" | sed -n 7,11p)
    [ -n "$(glyph B)" ] && [ "$upper" = "$(glyph B)" ] || fail "$name: the method code's upper digit is not B: $upper"
    method=
    [ "$lower" = "$(glyph 1)" ] && method=177
    [ "$lower" = "$(glyph 2)" ] && method=178
    case $method in
    177)
        set -- $frame
        if [ $# -eq 5 ]; then
            x0=$(( ($4 - $2 + 1 - w) * x / 100 + $2 ))
            y0=$(( ($5 - $3 + 1 - h) * y / 100 + $3 ))
        else
            fail "the window frame is not known: ${frame:-no answer from peer_screenshot_frame.exe}"
            method=
        fi
        ;;
    178)
        x0=$(( (640 - w) * x / 100 ))
        y0=$(( 479 - (480 - h) * y / 100 - (rh - 1) * rate ))
        ;;
    *) fail "$name: the method code is neither DirectDraw (B1) nor the read-back (B2): $lower" ;;
    esac
    if [ -n "$method" ]; then
        echo "$name: capture method $method, the block from $x0,$y0 of the picture"
        area=$("$probe" "$shot" area "$margin" 10 "$rw" "$rh" 640 480 "$x0" "$y0" "$rate") ||
            fail "$name: the picture area is not the host's picture: $area"
        printf '%s\n' "$area"
    fi
}
glyph() {
    awk -v d="// $1" '/kDigitFontText/ { on = 1 } on && $0 ~ d"$" { n = 5; next }
        n > 0 { gsub(/[ ",]/, ""); print; n-- }' "$here/../../src/screenshot/fonts.cpp"
}
size_45= digest_45= size_46= digest_46=
check_shot 45 320 240 25 75 2 1
check_shot 46 200 100 50 50 1 -
[ "$(grep -c '^client: .*upload announced (G): letter [A-Z], gv000045\.png' "$out")" -eq 1 ] ||
    fail "gv000045.png was not announced exactly once"
letters=$(sed -n 's/^client: .*upload announced (G): letter \([A-Z]\), gv00004\([56]\)\.png.*$/\2\1/p' "$out" | sort -u | tr -d '\n')
case $letters in
5[A-Z]6[A-Z]) [ "$(printf '%s' "$letters" | cut -c2)" != "$(printf '%s' "$letters" | cut -c4)" ] ||
    fail "both uploads went under one letter: $letters" ;;
*) fail "each upload must keep one letter of its own: $letters" ;;
esac

# The signatures: the user twice, the server, each file's number, size and digest.
[ "$(grep -c '^peer: log signature ' "$out")" -eq 2 ] || fail "not exactly two signatures came"
for n in 45 46; do
    eval "size=\$size_$n digest=\$digest_$n"
    sig=$(sed -n "s/^peer: log signature of [0-9]* bytes from shotuser: \(.* 0000$n\.png .*\)\$/\1/p" "$out")
    case $sig in
    "shotuser RXLCshotuser GVSIG"[0-2][0-9]:[0-5][0-9]' "'*'" ('*') Server=127.0.0.1:'"$port ShotServer 0000$n.png ($size bytes) $digest") ;;
    *) fail "the signature of $n is not the one of its screenshot: ${sig:-none}" ;;
    esac
done

# The module's screenshot log: a line for each, not saved, with the digest; no files saved.
log="$work/home/gv/gvsslog.htm"
if [ -f "$log" ]; then
    [ "$(wc -l < "$log")" -eq 2 ] || fail "the screenshot log has $(wc -l < "$log") lines, not 2"
    for n in 45 46; do
        eval "digest=\$digest_$n"
        tr -d '\r' < "$log" | grep -qx "<p> [0-9]\{4\} (Not Saved) gv0000$n\.png \[[0-9:]\{8\}\] MD5=$digest 127\.0\.0\.1:$port ShotServer" ||
            fail "the screenshot log has no not-saved line for gv0000$n.png: $(cat "$log")"
    done
    [ "$(grep -c "$(printf '\r')\$" "$log")" -eq 2 ] || fail "the screenshot log lines do not end in CR LF"
else
    fail "the module wrote no screenshot log"
fi
saved=$(find "$work/home/gv/scrnshot" -type f 2>/dev/null | wc -l)
[ "$saved" -eq 0 ] || fail "$saved file(s) saved although gv_SsSave is 0"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the session is in $work (peer.out, host.out, console.log)"
    echo "---- peer.out"
    cat "$out"
    exit 1
fi
echo "peer screenshot session: all checks passed ($work)"

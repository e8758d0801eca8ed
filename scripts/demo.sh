#!/bin/sh
# demo.sh -- runs the reference game host with the real module and reports
#
# Usage: scripts/demo.sh DLL_DIR [NATIVE_DIR]
#   DLL_DIR     the cross build: gvcl.dll and gvhost.exe
#   NATIVE_DIR  the native build; the reference peer will come from it
#
# Makes a fresh home folder under build/demo, plays a scripted console
# session in gvhost.exe under Wine (on Xvfb when no display is set) and then
# shows what the module printed and the files it wrote into the home
# folder's gv\ folder. Nothing in it leaves 127.0.0.1.
set -e

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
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

demo="$root/build/demo"
home="$demo/home"
rm -rf "$demo"
mkdir -p "$home"

# Wine maps Z: onto the Unix root; the module works with Windows paths.
winpath() {
    printf 'Z:%s' "$1" | tr '/' '\\'
}

cat > "$demo/demo.txt" <<'EOF'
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
/query 105
/wait 300
/quit
EOF

# The server side. The reference peer, gvpeer from the native build, is to
# start here on 127.0.0.1 before the host, and the host is then pointed at it
# with --connect 127.0.0.1:PORT (add --trace to see each packet). Until the
# peer is wired in, the session runs without a server: query 105 answers the
# empty text and whatever the module sends to the server is dropped with a
# host line.

echo "== gvhost demo"
echo "module: $dll_dir/gvcl.dll"
echo "home:   $home"
echo "server: none yet (the session runs without one)"
echo "running the scripted session under Wine..."

set +e
"$here/wine-run.sh" "$dll_dir/gvhost.exe" \
    --dll "$(winpath "$dll_dir/gvcl.dll")" \
    --home "$(winpath "$home")" \
    --script "$(winpath "$demo/demo.txt")" \
    --log "$(winpath "$demo/console.log")" \
    --timeout 120000 \
    > "$demo/host.out" 2> "$demo/host.err"
rc=$?
set -e

echo
echo "-- what the module printed (console log, prefix first)"
if [ -s "$demo/console.log" ]; then
    sed 's/^/  /' "$demo/console.log"
else
    echo "  (nothing)"
fi

echo
echo "-- host lines (the narration, and what the module asked of the game)"
grep '^\[host\]' "$demo/host.out" | sed 's/^/  /' || echo "  (nothing)"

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
if [ "$rc" -ne 0 ]; then
    echo "== gvhost exited with $rc; its output is in $demo/host.out and host.err"
    exit "$rc"
fi
echo "== done: gvhost exited with 0; the full session is in $demo/host.out"

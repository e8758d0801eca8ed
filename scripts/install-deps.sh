#!/bin/sh
# install-deps.sh -- installs the Debian packages the build and tests need
#
# Idempotent: does nothing when every package is present. Wine's 32-bit parts
# need the i386 architecture, which is added first. With package names as
# arguments it installs those instead (scripts/realgame.sh,
# scripts/realgame-smoke.sh and scripts/realgame-demo.sh name what they need).
# Usage: install-deps.sh [PACKAGE...]
set -e

PACKAGES="g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386 xvfb xauth \
libgl1-mesa-dri:i386 libglx-mesa0:i386 zlib1g-dev libpng-dev libssl-dev \
googletest libgtest-dev libbenchmark-dev cmake make g++ binutils-mingw-w64-i686 \
libasio-dev libtomlplusplus-dev libsqlite3-dev sqlite3"
# make fuzz also needs clang with its fuzzer runtime.
if [ -n "$GV_FUZZ_DEPS" ]; then PACKAGES="$PACKAGES clang libclang-rt-14-dev"; fi
if [ $# -gt 0 ]; then PACKAGES="$*"; fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
if echo "$missing" | grep -q ':i386' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing

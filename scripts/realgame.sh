#!/bin/sh
# realgame.sh -- builds Teeworlds 0.7.5 for 32-bit Windows with gvcl.dll in it,
# and its game server for Linux with the link to gvserver
#
# Sources and data come from Debian through a private apt setup under
# build/realgame/apt (the machine's own apt configuration is only read, for
# its mirrors and suites). Four Debian patches are reversed to get back to
# upstream's CMake build, our patch series (tools/realgame/patches) is
# applied, SDL2 and freetype are cross-built into a private prefix, then the
# game. Every step leaves a stamp, so a second run only redoes what changed.
# Usage: realgame.sh ROOT DLL_DIR
set -e

ROOT=$(cd "${1:-.}" && pwd)
DLL_DIR=${2:-$ROOT/build/dll}
RG=$ROOT/build/realgame
APT=$RG/apt
SRC=$RG/src
PREFIX=$RG/prefix
RUN=$RG/run
HOST=i686-w64-mingw32
JOBS=${JOBS:-8}
mkdir -p "$RG" "$SRC" "$PREFIX"

# --- packages the build itself needs
sh "$ROOT/scripts/install-deps.sh" dpkg-dev quilt autoconf automake libtool pkg-config make cmake xz-utils \
    g++-mingw-w64-i686 binutils-mingw-w64-i686 python3 g++ zlib1g-dev libssl-dev

# --- private apt: deb and deb-src lines for the machine's own Debian mirrors
mkdir -p "$APT/lists/partial" "$APT/archives/partial" "$APT/parts" "$APT/prefs.d"
list=$APT/sources.list
tmp=$list.tmp
: > "$tmp"
# one-line format
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb\(-src\)\{0,1\}[[:space:]]\{1,\}//p' "$f" |
        grep -E 'debian(-security)?/?[[:space:]]' | grep -v '^\[' | while read -r uri suite comps; do
            echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $comps"
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $comps"
        done >> "$tmp"
done
# deb822 format: one stanza per blank-line separated block
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
        function flush() {
            if (uris ~ /debian/ && suites != "") {
                n = split(suites, s, " ")
                for (i = 1; i <= n; i++) {
                    print "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " uris " " s[i] " " comps
                    print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " uris " " s[i] " " comps
                }
            }
            uris = ""; suites = ""; comps = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
        /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
        /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
        END { flush() }' "$f" >> "$tmp"
done
sort -u "$tmp" > "$tmp.s" && rm -f "$tmp"
if [ ! -s "$tmp.s" ]; then echo "realgame: no Debian mirror found in /etc/apt" >&2; exit 1; fi
if ! cmp -s "$tmp.s" "$list"; then mv "$tmp.s" "$list"; rm -f "$APT/updated"; else rm -f "$tmp.s"; fi

aptp() {
    apt-get -q -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts="$APT/parts" \
        -o Dir::Etc::PreferencesParts="$APT/prefs.d" \
        -o Dir::State="$APT" -o Dir::State::Lists="$APT/lists" \
        -o Dir::State::status=/var/lib/dpkg/status \
        -o Dir::Cache="$APT" -o Dir::Cache::Archives="$APT/archives" \
        -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}
if [ ! -f "$APT/updated" ]; then
    echo "realgame: apt-get update (private lists in $APT)"
    aptp update
    touch "$APT/updated"
fi

# --- sources and data
DL=$RG/dl
mkdir -p "$DL"
if [ ! -f "$DL/.sources" ]; then
    (cd "$DL" && aptp source --download-only teeworlds libsdl2 freetype)
    touch "$DL/.sources"
fi
if [ ! -f "$DL/.debs" ]; then
    (cd "$DL" && aptp download teeworlds-data fonts-dejavu-core)
    touch "$DL/.debs"
fi

# --- unpack (Debian's patches applied), then back to upstream's build
TW=$SRC/teeworlds-0.7.5
PATCHES=$ROOT/tools/realgame/patches
ours=$(cat "$PATCHES/series" "$PATCHES"/*.patch 2>/dev/null | md5sum | cut -c1-32)
if [ ! -f "$TW/.gv-patched" ] || [ "$(cat "$TW/.gv-patched")" != "$ours" ]; then
    rm -rf "$TW" "$RG/build-game" "$RG/build-server" "$SRC/upstream"
    (cd "$SRC" && dpkg-source -q -x "$DL/teeworlds_0.7.5-2.dsc" >/dev/null 2>&1) || {
        echo "realgame: dpkg-source -x teeworlds failed" >&2; exit 1; }
    # reversed in the opposite order of debian/patches/series
    for p in $(grep -v '^#' "$TW/debian/patches/series" | tac); do
        case "$p" in
            set-data-dir.patch|new-wavpack.patch|system-libs.patch|no-cmake.patch)
                (cd "$TW" && patch -R -p1 -s < "debian/patches/$p") ;;
        esac
    done
    # the tree our patches apply to, kept for making new ones (README)
    rm -rf "$SRC/upstream" && cp -a "$TW" "$SRC/upstream"
    if [ -f "$PATCHES/series" ]; then
        for p in $(grep -v '^#' "$PATCHES/series"); do
            (cd "$TW" && patch -p1 -s --no-backup-if-mismatch < "$PATCHES/$p")
        done
    fi
    echo "$ours" > "$TW/.gv-patched"
fi
for pkg in libsdl2 freetype; do
    d=$SRC/$pkg
    if [ ! -d "$d" ]; then
        rm -rf "$d.tmp"
        dpkg-source -q -x --skip-patches "$DL/${pkg}_"*.dsc "$d.tmp" >/dev/null 2>&1 || {
            echo "realgame: dpkg-source -x $pkg failed" >&2; exit 1; }
        mv "$d.tmp" "$d"
    fi
done

# --- SDL2 and freetype for the 32-bit Windows target, as DLLs beside the
# game; libgcc goes into each of them, so no mingw runtime DLL is needed
# (freetype's libtool drops -static-libgcc from LDFLAGS, hence its CC)
if [ ! -f "$PREFIX/.sdl2-2" ]; then
    echo "realgame: building SDL2"
    rm -rf "$RG/build-sdl2" && mkdir -p "$RG/build-sdl2"
    (cd "$RG/build-sdl2" && "$SRC/libsdl2/configure" --host=$HOST --prefix="$PREFIX" LDFLAGS=-static-libgcc \
        --disable-static --enable-shared > configure.log 2>&1 && make -j"$JOBS" > make.log 2>&1 \
        && make install > install.log 2>&1) || {
        echo "realgame: SDL2 build failed, see $RG/build-sdl2/*.log" >&2; exit 1; }
    touch "$PREFIX/.sdl2-2"
fi
if [ ! -f "$PREFIX/.freetype-3" ]; then
    echo "realgame: building freetype"
    rm -rf "$RG/build-freetype" && mkdir -p "$RG/build-freetype"
    (cd "$RG/build-freetype" && "$SRC/freetype/configure" --host=$HOST --prefix="$PREFIX" CC="$HOST-gcc -static-libgcc" \
        --disable-static --enable-shared --with-zlib=no --with-bzip2=no --with-png=no \
        --with-harfbuzz=no --with-brotli=no > configure.log 2>&1 && make -j"$JOBS" > make.log 2>&1 \
        && make install > install.log 2>&1) || {
        echo "realgame: freetype build failed, see $RG/build-freetype/*.log" >&2; exit 1; }
    touch "$PREFIX/.freetype-3"
fi

# --- the game (-fstack-protector-strong, which the game's CMake turns on,
# needs libssp with mingw-w64)
GB=$RG/build-game
mkdir -p "$GB"
# The sources lie inside this project's checkout: without Git switched off,
# the game's CMake takes our repository for its own and wants its index.
if [ ! -f "$GB/CMakeCache.txt" ] || ! grep -q lssp "$GB/CMakeCache.txt" \
    || ! grep -q "CMAKE_DISABLE_FIND_PACKAGE_Git:BOOL=TRUE" "$GB/CMakeCache.txt"; then
    rm -f "$GB/CMakeCache.txt"
    cmake -S "$TW" -B "$GB" -DCMAKE_TOOLCHAIN_FILE="$TW/cmake/toolchains/mingw32.toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DPREFER_BUNDLED_LIBS=OFF -DDOWNLOAD_DEPENDENCIES=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_Git:BOOL=TRUE \
        -DCMAKE_FIND_ROOT_PATH="$PREFIX;/usr/$HOST" -DCMAKE_PREFIX_PATH="$PREFIX" \
        -DSDL2_INCLUDEDIR="$PREFIX/include/SDL2" \
        -DGVCL_INCLUDE_DIR="$ROOT/include" \
        -DCMAKE_EXE_LINKER_FLAGS="-static -static-libgcc -static-libstdc++" \
        -DCMAKE_CXX_STANDARD_LIBRARIES="-lssp" -DCMAKE_C_STANDARD_LIBRARIES="-lssp" \
        > "$GB.configure.log" 2>&1 || { cat "$GB.configure.log"; exit 1; }
fi
cmake --build "$GB" -j "$JOBS" --target teeworlds teeworlds_srv > "$GB.build.log" 2>&1 || {
    tail -40 "$GB.build.log"; echo "realgame: game build failed, see $GB.build.log" >&2; exit 1; }

# --- the game server for Linux, with the link to gvserver (server/link: C
# and OpenSSL, which the Windows build has no Debian package of). It runs
# beside the Windows client, as game servers mostly do.
GS=$RG/build-server
if [ ! -f "$GS/CMakeCache.txt" ] || ! grep -q "GVLINK_DIR:PATH=$ROOT/server/link\$" "$GS/CMakeCache.txt"; then
    rm -rf "$GS" && mkdir -p "$GS"
    cmake -S "$TW" -B "$GS" -DCLIENT=OFF -DCMAKE_BUILD_TYPE=Release -DPREFER_BUNDLED_LIBS=OFF \
        -DDOWNLOAD_DEPENDENCIES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Git:BOOL=TRUE \
        -DGVLINK_DIR="$ROOT/server/link" > "$GS.configure.log" 2>&1 || { cat "$GS.configure.log"; exit 1; }
fi
cmake --build "$GS" -j "$JOBS" --target teeworlds_srv > "$GS.build.log" 2>&1 || {
    tail -40 "$GS.build.log"; echo "realgame: Linux game server build failed, see $GS.build.log" >&2; exit 1; }

# --- the run folder: the programs, their DLLs, the data and gvcl.dll
DATA=$RG/data
if [ ! -f "$DATA/.done" ]; then
    rm -rf "$DATA" && mkdir -p "$DATA"
    dpkg -x "$DL"/teeworlds-data_*_all.deb "$DATA"
    dpkg -x "$DL"/fonts-dejavu-core_*_all.deb "$DATA"
    touch "$DATA/.done"
fi
mkdir -p "$RUN"
cp -f "$GB/teeworlds.exe" "$GB/teeworlds_srv.exe" "$GS/teeworlds_srv" "$PREFIX/bin/SDL2.dll" \
    "$PREFIX/bin/libfreetype-6.dll" "$RUN/"
if [ ! -d "$RUN/data" ]; then
    # Debian's data package links its font to fonts-dejavu-core: real files here
    cp -rL "$DATA/usr/share/games/teeworlds/data" "$RUN/data" 2>/dev/null || {
        rm -rf "$RUN/data"; cp -r "$DATA/usr/share/games/teeworlds/data" "$RUN/data"
        for l in $(cd "$RUN/data" && find . -type l); do
            t=$(readlink "$RUN/data/$l"); rm -f "$RUN/data/$l"
            cp "$DATA$t" "$RUN/data/$l"
        done
    }
fi
if [ -f "$DLL_DIR/gvcl.dll" ]; then
    cp -f "$DLL_DIR/gvcl.dll" "$RUN/"
else
    echo "realgame: $DLL_DIR/gvcl.dll missing (make dll builds it); the game runs without it" >&2
fi
echo "realgame: run folder $RUN"

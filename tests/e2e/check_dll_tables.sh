#!/bin/sh
# check_dll_tables.sh -- checks that a built gvcl.dll is one file a game can drop in
#
# A game loads the module by name and finds exactly two undecorated entry
# points; anything else in the export table is a leak of an internal symbol.
# The test modules in the agent's and the new client's places are held to
# the same shape with their own entries.
# The module must run on a bare Windows, so every DLL it imports has to be a
# system DLL: a runtime DLL of the cross compiler (libgcc_s, libstdc++,
# libwinpthread) or a zlib1.dll would be missing on a player's machine.
# Usage: check_dll_tables.sh path/to/gvcl.dll [EXPORT...]   (default: ca cb)
set -eu

dll=${1:?usage: check_dll_tables.sh file.dll [EXPORT...]}
shift
[ $# -gt 0 ] || set -- ca cb
objdump=${GV_OBJDUMP:-i686-w64-mingw32-objdump}

fail() {
    echo "check_dll_tables: FAIL: $*" >&2
    exit 1
}

[ -f "$dll" ] || fail "$dll does not exist"
command -v "$objdump" >/dev/null 2>&1 || fail "$objdump not found"

dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
"$objdump" -p "$dll" >"$dump" 2>&1 || fail "$objdump -p could not read $dll"

grep -q "file format pei-i386" "$dump" || fail "$dll is not a PE32 file for i386 ($(grep 'file format' "$dump"))"

# Named exports: the last field of each row of the name pointer table.
exports=$(awk '
    /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && /^[ \t]*$/ { inside = 0 }
    inside && /\[ *[0-9]+\]/ { print $NF }
' "$dump" | sort)
# Every slot of the address table, named or not (an ordinal-only export would
# not show in the name table).
slots=$(awk '
    /^Export Address Table -- Ordinal Base/ { inside = 1; next }
    inside && /^[ \t]*$/ { inside = 0 }
    inside && /\[ *[0-9]+\]/ { n++ }
    END { print n + 0 }
' "$dump")

status=0
expected=$(printf '%s\n' "$@" | sort)
if [ "$exports" != "$expected" ]; then
    for name in $exports; do
        printf '%s\n' "$expected" | grep -qx -- "$name" ||
            { echo "check_dll_tables: FAIL: unexpected export: $name" >&2; status=1; }
    done
    for name in "$@"; do
        printf '%s\n' "$exports" | grep -qx -- "$name" ||
            { echo "check_dll_tables: FAIL: missing export: $name" >&2; status=1; }
    done
fi
if [ "$slots" -ne $# ]; then
    echo "check_dll_tables: FAIL: export address table has $slots entries, expected $#" >&2
    status=1
fi

imports=$(sed -n 's/^[ \t]*DLL Name:[ \t]*//p' "$dump" | tr -d '\r')
[ -n "$imports" ] || { echo "check_dll_tables: FAIL: no import table found" >&2; status=1; }
for name in $imports; do
    lower=$(printf '%s' "$name" | tr 'A-Z' 'a-z')
    case "$lower" in
        kernel32.dll|user32.dll|gdi32.dll|ddraw.dll|ws2_32.dll|wsock32.dll|msvcrt.dll|\
        advapi32.dll|opengl32.dll|shell32.dll|ole32.dll|oleaut32.dll|winmm.dll|\
        version.dll|shlwapi.dll|ntdll.dll|psapi.dll|iphlpapi.dll|dbghelp.dll|\
        imagehlp.dll|comctl32.dll|comdlg32.dll|crypt32.dll|bcrypt.dll|secur32.dll|\
        setupapi.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
        *) echo "check_dll_tables: FAIL: non-system import: $name" >&2; status=1 ;;
    esac
done

[ "$status" -eq 0 ] || exit 1
echo "check_dll_tables: $dll: pei-i386, exports: $(echo $exports), imports: $(echo $imports)"

#!/bin/sh
# check_layers.sh -- the module's include direction, floor to top
#
#   include/gvcl    the public header a game compiles against
#   src/platform    every call into Windows
#   src/base        containers, text helpers, digest, printer, shared values:
#                   only the platform layer and the public header below it
#   src/console, src/link, src/checks, src/screenshot: the subsystems, on the
#                   base; they never include the frame
#   src/frame       entry points, queue, start-up, housekeeping, MainState
#
# Programs that stand in for a game (the reference host, the game model, the
# Wine tests, the sample) see the module through the public header alone.
# The protocol library (server/protocol) owes nothing to the module's code:
# all it reaches in src/, through any chain of includes, is base/shared.h
# and the hidden-text helper its formats are written with.
# Usage: check_layers.sh ROOT   (prints FAIL lines and exits 1 on a breach)
root=${1:-.}
status=0

includes() { # folder -> "file: header" for every quoted include below it
    [ -d "$root/$1" ] || return 0
    grep -rHo --include='*.h' --include='*.cpp' --include='*.c' '^#include "[^"]*"' "$root/$1" |
        sed "s|^$root/||; s|:#include \"| |; s|\"$||"
}

breach() { # folder, allowed-pattern (extended regex on the header), reason
    includes "$1" | while read -r file header; do
        case "$header" in */*) ;; *) continue ;; esac # a file's neighbour in its own folder
        if ! echo "$header" | grep -Eq "$2"; then
            echo "FAIL: $file includes $header ($3)"
        fi
    done
}

reached() { # header below src/ -> it and every header below src/ it includes, at any depth
    seen=" "
    todo="$1"
    while [ -n "$todo" ]; do
        set -- $todo
        h=$1
        shift
        todo="$*"
        case "$seen" in *" $h "*) continue ;; esac
        seen="$seen$h "
        echo "$h"
        [ -f "$root/src/$h" ] || continue
        for n in $(grep -o '^#include "[^"]*"' "$root/src/$h" | sed 's|^#include "||; s|"$||'); do
            case "$n" in */*) ;; *) n="${h%/*}/$n" ;; esac
            todo="$todo $n"
        done
    done
}

protocol_breach() { # the protocol library's files -> FAIL for each module header they reach
    includes server/protocol | while read -r file header; do
        case "$header" in gvproto/*) continue ;; */*) ;; *) continue ;; esac
        reached "$header" | while read -r h; do
            case "$h" in base/shared.h | base/hidden_text.h) ;;
            *) echo "FAIL: $file reaches $h (the protocol library owes nothing to the module's code)" ;;
            esac
        done
    done
}

out=$(
    breach src/platform '^(platform|gvcl)/' "the platform layer stands alone"
    breach src/base '^(base|platform|gvcl)/' "the base includes only the platform layer"
    for s in console link checks screenshot; do
        breach src/$s '^(base|platform|gvcl|console|link|checks|screenshot)/' "a subsystem never includes the frame"
    done
    for t in tools/host tools/game_model tests/e2e examples; do
        breach $t '^gvcl/' "a game sees only the public header"
    done
    protocol_breach
)
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
echo "layers: ok"

#!/usr/bin/env bash
# Each window program started without a display: with DISPLAY and WAYLAND_DISPLAY unset, and
# with DISPLAY naming a display where no server runs. Each time the program must exit with
# status 1 (not abort with a core dump), print nothing on stdout and exactly one line on stderr
# that says it needs a graphical display.
#
# usage: no-display.sh PROGRAM...
set -uo pipefail
here=$(mktemp -d /tmp/velmor-no-display.XXXXXX)
trap 'rm -rf "$here"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A display number with no server behind it: no socket and no lock file.
silent=99
while [ -e "/tmp/.X11-unix/X$silent" ] || [ -e "/tmp/.X$silent-lock" ]; do
    silent=$((silent + 1))
done

check() {
    local program=$1 what=$2 status lines
    shift 2
    # An abort (Qt's own end without a display, with its core dump) is a status above 128.
    env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY "$@" "$program" >"$here/out" 2>"$here/err" </dev/null
    status=$?
    lines=$(wc -l <"$here/err")
    if [ "$status" -ne 1 ]; then
        fail "$(basename "$program") $what: exit status $status, not 1"
    elif [ -s "$here/out" ]; then
        fail "$(basename "$program") $what: printed on stdout: $(head -c 200 "$here/out")"
    elif [ "$lines" -ne 1 ]; then
        fail "$(basename "$program") $what: $lines lines on stderr, not one:"; cat "$here/err"
    elif ! grep -q "needs a graphical display" "$here/err"; then
        fail "$(basename "$program") $what: stderr does not say it needs a display: $(cat "$here/err")"
    else
        echo "ok: $(basename "$program") $what: $(cat "$here/err")"
    fi
}

for program in "$@"; do
    check "$program" "with no display set" env -u DISPLAY
    check "$program" "with DISPLAY=:$silent, where no server runs" env DISPLAY=":$silent"
done
[ "$failures" -eq 0 ] || exit 1
echo "without a display: $# programs, one line and exit status 1 each"

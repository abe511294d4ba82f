#!/usr/bin/env bash
# velmor-line --check against the real emulator window on the bench: the emulator takes COM 2
# and its key 1 is pressed (relay 1 on), then the check runs on COM 1. Every step must pass, the
# report must say so, and the module must be left with relay 1 on, as it was found.
# Every wait is for an event, with a generous deadline; every process started is ended.
#
# usage: check-window-emulator.sh VELMOR_EMULATOR VELMOR_LINE
set -uo pipefail
emulator=$1 line=$2
here=$(mktemp -d /tmp/velmor-check-e2e.XXXXXX)
source "$(dirname "$0")/common.sh"
pids=()
finish() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ "$status" -ne 0 ]; then
        for f in check traffic report.xml programs.log; do
            [ -f "$here/$f" ] && { echo "--- $f"; cat "$here/$f"; }
        done
    fi
    rm -rf "$here"
    exit "$status"
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_xvfb 1024x768 "$here" || fail "Xvfb did not start"
pids+=("$XVFB_PID")
own_desktop_settings "$here"

"$line" --ports "$ports" >"$here/traffic" 2>&1 &
pids+=($!)
wait_for 20 test -e "$ports/com2" || fail "the line did not come up"

"$emulator" >>"$here/programs.log" 2>&1 &
emulator_pid=$!
pids+=("$emulator_pid")
window_of() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
wait_for 60 window_of "Эмулятор выключателя" || fail "no emulator window"
emulator_window=$(window_of "Эмулятор выключателя")
xdotool windowmove "$emulator_window" 100 100
sleep 0.5
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.3; }
# Its port list: the second entry is COM 2; then "Подключить" and key 1.
click "$emulator_window" 115 38
xdotool key --delay 150 Down Down Return
sleep 0.5
click "$emulator_window" 224 59
com2_device=$(readlink -f "$ports/com2")
holds_com2() {
    local fd
    for fd in "/proc/$emulator_pid/fd/"*; do
        [ "$(readlink "$fd")" = "$com2_device" ] && return 0
    done
    return 1
}
wait_for 30 holds_com2 || fail "the emulator did not open COM 2"
click "$emulator_window" 64 148

"$line" --check com1 --report "$here/report.xml" >"$here/check" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the check ended with status $status, not 0"
grep -q "^PASS  verdict .*6 of 6 steps passed" "$here/check" || fail "no passing verdict"
grep -q "^PASS  answers a poll .*relays 01 found" "$here/check" ||
    fail "the check did not find relay 1 on, as key 1 left it"
grep -q 'failures="0"' "$here/report.xml" || fail "the report counts failures"
# The last command on the line puts relay 1 back on, and the emulator acknowledges it.
last_command=$(grep "tester → module  command" "$here/traffic" | tail -n 1)
last_ack=$(grep "module → tester  ack" "$here/traffic" | tail -n 1)
[[ $last_command == *"relays 01"* && $last_ack == *"relays 01"* ]] ||
    fail "the module was not left as found: $last_command / $last_ack"
echo "PASS: velmor-line --check against the emulator window: $(grep verdict "$here/check")"

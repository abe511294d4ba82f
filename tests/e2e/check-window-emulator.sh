#!/usr/bin/env bash
# velmor-line --check against the real emulator window on the bench: the emulator takes COM 2
# and its key 1 is pressed (relay 1 on), then the check runs on COM 1. Every step must pass, the
# report must say so, and the module must be left with relay 1 on, as it was found.
# Every wait is for an event, with a generous deadline; every process started is ended.
#
# usage: check-window-emulator.sh VELMOR_EMULATOR VELMOR_LINE
set -uo pipefail
emulator=$1 line=$2
here=$(mktemp -d "${TMPDIR:-/tmp}/velmor-check-e2e.XXXXXX")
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
wait_for 60 window_of "Эмулятор выключателя" || fail "no emulator window"
emulator_window=$(window_of "Эмулятор выключателя")
xdotool windowmove "$emulator_window" 100 100
wait_for 10 window_at "$emulator_window" 100 100 || fail "the emulator window did not move"
# COM 2 and "Подключить", then key 1: relay 1 on before the check starts.
why=$(connect_emulator_on_com2 "$emulator_window" "$emulator_pid") || fail "$why"
why=$(press_emulator_key1 "$emulator_window") || fail "$why"

"$line" --check com1 --report "$here/report.xml" >"$here/check" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the check ended with status $status, not 0"
grep -q "^PASS  verdict .*7 of 7 steps passed" "$here/check" || fail "no passing verdict"
grep -q "^PASS  answers a poll .*relays 01 found" "$here/check" ||
    fail "the check did not find relay 1 on, as key 1 left it"
grep -q 'failures="0"' "$here/report.xml" || fail "the report counts failures"
# The last command on the line puts relay 1 back on, and the emulator acknowledges it.
last_command=$(grep "tester → module  command" "$here/traffic" | tail -n 1)
last_ack=$(grep "module → tester  ack" "$here/traffic" | tail -n 1)
[[ $last_command == *"relays 01"* && $last_ack == *"relays 01"* ]] ||
    fail "the module was not left as found: $last_command / $last_ack"
echo "PASS: velmor-line --check against the emulator window: $(grep verdict "$here/check")"

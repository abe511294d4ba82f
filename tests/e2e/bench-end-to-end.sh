#!/usr/bin/env bash
# Both real programs on a virtual line, under a virtual display, driven as a person would with
# xdotool: in the emulator choose COM 2 and press "Подключить"; press the tester's
# "Подключить"; press the emulator's key 1. The check is on the traffic that the line prints.
# Every wait is for an event, with a generous deadline; every process started is ended.
#
# usage: bench-end-to-end.sh VELMOR_TESTER VELMOR_EMULATOR VELMOR_LINE
set -uo pipefail
tester=$1 emulator=$2 line=$3
here=$(mktemp -d "${TMPDIR:-/tmp}/velmor-e2e.XXXXXX")
source "$(dirname "$0")/common.sh"
pids=()
finish() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ "$status" -ne 0 ] && [ -f "$here/traffic" ]; then
        echo "--- traffic"; cat "$here/traffic"
        echo "--- programs"; cat "$here/programs.log" 2>/dev/null
    fi
    rm -rf "$here"
    exit "$status"
}
trap finish EXIT
fail() { echo "FAIL: $*"; [ -n "${DISPLAY:-}" ] && import -window root "$here/../velmor-e2e-failure.png" 2>/dev/null; exit 1; }


# A display of our own.
start_xvfb 1024x768 "$here" || fail "Xvfb did not start"
pids+=("$XVFB_PID")
own_desktop_settings "$here"

"$line" --ports "$ports" >"$here/traffic" 2>&1 &
pids+=($!)
wait_for 20 test -e "$ports/com2" || fail "the line did not come up"

"$emulator" >>"$here/programs.log" 2>&1 &
emulator_pid=$!
pids+=("$emulator_pid")
"$tester" >>"$here/programs.log" 2>&1 &
pids+=($!)
wait_for 60 window_of "Эмулятор выключателя" || fail "no emulator window"
wait_for 60 window_of "Проверка модуля" || fail "no tester window"
emulator_window=$(window_of "Эмулятор выключателя")
tester_window=$(window_of "Проверка модуля")
# Both open centred, one over the other: set them side by side, as a person would.
xdotool windowmove "$emulator_window" 100 100 windowmove "$tester_window" 600 100
wait_for 10 window_at "$emulator_window" 100 100 || fail "the emulator window did not move"
wait_for 10 window_at "$tester_window" 600 100 || fail "the tester window did not move"

traffic_has() { grep -q -- "$1" "$here/traffic"; }
lines_after() { awk -v from="$1" 'NR > from' "$here/traffic"; }

# The emulator: open its port list, go down to the second entry, COM 2, take it and connect.
why=$(connect_emulator_on_com2 "$emulator_window" "$emulator_pid") || fail "$why"
# The tester's Button1; its list shows COM 1 already. Its polls on the line tell it connected.
xdotool mousemove --window "$tester_window" 224 67 click 1

wait_for 30 traffic_has "module → tester  status     addr 01  humidity 50.0  temperature 25.0  relays 00" ||
    fail "no status for the tester's poll"
traffic_has "tester → module  poll       addr 01  AB CD 01 FF 88" || fail "no poll"

mark=$(wc -l <"$here/traffic")
why=$(press_emulator_key1 "$emulator_window") || fail "$why"
after_key() { lines_after "$mark" | grep -q -- "$1"; }
wait_for 30 after_key "status .* relays 01" || fail "no status with relay 1 on"
wait_for 30 after_key "command    addr 01  relays 01  AB CD 01 01 86" || fail "no command back"
wait_for 30 after_key "ack        addr 01  relays 01  in [0-9.]* ms  DC BA 01 01 68" || fail "no acknowledgement"
ack_line=$(lines_after "$mark" | grep -n "ack        addr 01" | head -n 1 | cut -d: -f1)
polls_after_ack() {
    local tail
    tail=$(lines_after $((mark + ack_line)))
    grep -q "poll       addr 01" <<<"$tail" && grep -q "status .* relays 01" <<<"$tail"
}
wait_for 30 polls_after_ack || fail "no polls and statuses with relay 1 after the acknowledgement"
if lines_after "$mark" | grep -q "noise"; then fail "bytes that made no frame"; fi
echo "end to end: poll, status, key 1, status 01, command, acknowledgement, status 01"

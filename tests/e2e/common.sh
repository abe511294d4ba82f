# shellcheck shell=bash
# Sourced by the end-to-end scripts: waiting for a condition, and a virtual screen of their own.
#
#   wait_for SECONDS COMMAND...   waits up to SECONDS for COMMAND to succeed; 1 when it never did
#   start_xvfb WxH DIR   starts Xvfb on a free display, exports DISPLAY, sets XVFB_PID; its log
#                        and the pipe it names its display through are kept in DIR
#   own_desktop_settings DIR   a configuration, a runtime folder and an empty device root of
#                        the test's own under DIR, exported for the programs it starts, which
#                        run on the display (not offscreen); sets ports, the port folder there
#
# What a test waits for after it moves a window or clicks, each a condition for wait_for:
#   window_of TITLE           prints the visible window of that title; 1 while there is none
#   window_at WINDOW X Y      WINDOW stands at (X, Y) of the screen
#   pixels WINDOW X Y W H     prints a digest of a part of WINDOW's client area as the X server
#                             has it; changed DIGEST WINDOW X Y W H: that part no longer has it
#   popup_shown PID           program PID shows a window beside its main one (a list's popup)
#   holds PID LINK            process PID has the device that LINK leads to open
# and the emulator window driven as a person would, each step waited for:
#   connect_emulator_on_com2 WINDOW PID   its port list opened, the second entry (COM 2, which
#                             the choice opens) taken, "Подключить" pressed (the keys come alive)
#   press_emulator_key1 WINDOW            key 1 pressed, its lamp changed
# Each of these two says on standard output which step did not happen, and returns 1.
#
# Servers started at the same moment can race for one display number, and the loser exits:
# it is tried again, five times in all. Returns 1 when no server came up.
start_xvfb() {
    local size=$1 dir=$2 attempt display=''
    XVFB_PID=
    for attempt in 1 2 3 4 5; do
        rm -f "$dir/display.$size.$attempt"
        mkfifo "$dir/display.$size.$attempt"
        Xvfb -displayfd 7 -screen 0 "${size}x24" -nolisten tcp 7>"$dir/display.$size.$attempt" \
            >>"$dir/xvfb.log" 2>&1 &
        XVFB_PID=$!
        read -r -t 30 display <"$dir/display.$size.$attempt" || display=
        if [ -n "$display" ] && kill -0 "$XVFB_PID" 2>/dev/null; then
            export DISPLAY=:$display
            return 0
        fi
        kill "$XVFB_PID" 2>/dev/null
        XVFB_PID=
    done
    return 1
}

wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.1
    done
}

own_desktop_settings() {
    export XDG_CONFIG_HOME=$1/config XDG_RUNTIME_DIR=$1/runtime VELMOR_DEVICE_ROOT=$1/no-devices
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$VELMOR_DEVICE_ROOT"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset QT_QPA_PLATFORM
    # shellcheck disable=SC2034 # read by the scripts that source this
    ports=$XDG_CONFIG_HOME/velmor/ports
}

window_of() {
    local window
    window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && echo "$window"
}

window_at() {
    local geometry
    geometry=$(xdotool getwindowgeometry "$1" 2>/dev/null) || return 1
    [[ $geometry == *"Position: $2,$3 "* ]]
}

pixels() {
    import -window "$1" -crop "$4x$5+$2+$3" +repage rgb:- 2>/dev/null | md5sum | cut -d' ' -f1
}

changed() {
    local before=$1
    shift
    [ "$(pixels "$@")" != "$before" ]
}

popup_shown() {
    [ "$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l)" -ge 2 ]
}

holds() {
    local device fd
    device=$(readlink -f "$2") || return 1
    for fd in "/proc/$1/fd/"*; do
        [ "$(readlink "$fd")" = "$device" ] && return 0
    done
    return 1
}

# Where the emulator's controls stand in its client area: the port list, Button1, key 1 and
# its lamp.
connect_emulator_on_com2() {
    local window=$1 pid=$2 keys
    xdotool mousemove --window "$window" 115 38 click 1
    wait_for 10 popup_shown "$pid" || { echo "the emulator's port list did not open"; return 1; }
    xdotool key --delay 150 Down Down Return
    wait_for 30 holds "$pid" "$ports/com2" || { echo "the emulator did not open COM 2"; return 1; }
    keys=$(pixels "$window" 24 136 81 25) # key 1, disabled until the window is connected
    xdotool mousemove --window "$window" 224 59 click 1
    wait_for 10 changed "$keys" "$window" 24 136 81 25 ||
        { echo "the emulator did not connect"; return 1; }
}

press_emulator_key1() {
    local window=$1 lamp
    lamp=$(pixels "$window" 113 143 10 10)
    xdotool mousemove --window "$window" 64 148 click 1
    wait_for 10 changed "$lamp" "$window" 113 143 10 10 ||
        { echo "key 1's lamp did not change"; return 1; }
}

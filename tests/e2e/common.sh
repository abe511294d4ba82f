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

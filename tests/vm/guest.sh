#!/bin/sh
# The guest's case runner, started by the initramfs's init as the guest's first process on the
# host's root. It reads commands from the console (its standard input, the guest's ttyS0, which
# it inherited and which no program of ours opens): "programs LINE TESTER EMULATOR", then
# "case NAME" for each case, answering "@@ PASS NAME ..." or "@@ FAIL NAME ...". A case that
# needs the host ("@@ ASK unplug", "@@ ASK plug": the USB adapter through QMP) waits for the
# host's "ok". Every wait is for an event, with a deadline.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen
stty -echo
# The kernel's messages would break our lines on the console.
dmesg -n 1
modprobe xhci_pci
modprobe ftdi_sio
echo "@@ ready"

say() { echo "@@ SAY $*"; }
pass() { echo "@@ PASS $case $*"; }
fail() { echo "@@ FAIL $case $*"; }
ask() {
    echo "@@ ASK $1"
    read -r _answer
}
# One line of a program's output, for a verdict.
flat() { tr '\n' '|' <"$1" | tail -c "${2:-600}"; }

# until_seen FILE TEXT SECONDS: waits until TEXT is in FILE.
until_seen() {
    _end=$(($(date +%s) + $3))
    while ! grep -q -- "$2" "$1" 2>/dev/null; do
        [ "$(date +%s)" -ge "$_end" ] && return 1
        sleep 0.1
    done
}
# until_true SECONDS COMMAND...: waits until COMMAND succeeds.
until_true() {
    _end=$(($(date +%s) + $1))
    shift
    while ! "$@"; do
        [ "$(date +%s)" -ge "$_end" ] && return 1
        sleep 0.1
    done
}
# until_ended PID SECONDS: waits for a background job to end; its status in $ended.
until_ended() {
    if until_true "$2" not_running "$1"; then
        wait "$1"
        ended=$?
        return 0
    fi
    kill -KILL "$1" 2>/dev/null
    wait "$1"
    ended=killed
    return 1
}
not_running() { ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$1/stat")" = Z ]; }
stop() {
    kill -TERM "$1" 2>/dev/null
    until_ended "$1" 30
}

# The line's settings as stty shows them from another process, each word that must be there.
line_settings_wrong() {
    _words=$(stty -F "$1" -a | tr ';' ' ' | tr -s ' \n' '\n')
    for _w in 38400 cs8 -parenb -cstopb -crtscts cread clocal -icanon -isig -iexten -echo \
        -opost -icrnl -ixon -ixoff; do
        printf '%s\n' "$_words" | grep -qx -- "$_w" || printf ' %s' "$_w"
    done
}
# The modem lines by TIOCMGET, as names; "ENOTTY" where the device has none (a pty).
modem_lines() {
    python3 - "$1" <<'EOF'
import errno, fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
try:
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, b"\0" * 4))[0]
except OSError as e:
    print(errno.errorcode[e.errno])
    sys.exit(0)
print(" ".join(n for n in ("DTR", "RTS", "CTS", "CAR", "DSR", "RNG")
               if bits & getattr(termios, "TIOCM_" + n)) or "none")
EOF
}

# Each program mode holding a line, asked about by another process.
settings_case() {
    _mode=$1 _dev=/dev/$2
    _out=/tmp/hold.out
    case $_mode in
    emulate) "$LINE" --emulate "$_dev" --quiet --ready >"$_out" 2>&1 & ;;
    listen) "$LINE" --listen "$_dev" --quiet --ready >"$_out" 2>&1 & ;;
    check) "$LINE" --check "$_dev" --ready >"$_out" 2>&1 & ;;
    esac
    _pid=$!
    if ! until_seen "$_out" "ready:" 30; then
        stop "$_pid"
        fail "velmor-line --$_mode did not get ready: $(flat "$_out")"
        return
    fi
    _wrong=$(line_settings_wrong "$_dev")
    _modem=$(modem_lines "$_dev")
    _settings=$(stty -F "$_dev" -a | grep -oE 'speed [0-9]+ baud')
    stop "$_pid"
    if [ -n "$_wrong" ]; then
        fail "while --$_mode holds $_dev, stty lacks:$_wrong ($_settings)"
    elif ! printf '%s\n' "$_modem" | grep -q 'DTR RTS'; then
        fail "while --$_mode holds $_dev, the modem lines are: $_modem (DTR and RTS expected up)"
    else
        pass "$_settings; modem lines $_modem"
    fi
}

check_case() {
    _out=/tmp/check.out
    timeout 90 "$LINE" --check "/dev/$1" --period 200 >"$_out" 2>&1
    _status=$?
    if [ "$_status" = 0 ] && ! grep -q '^FAIL' "$_out"; then
        pass "$(tail -n 1 "$_out")"
    else
        fail "--check /dev/$1: status $_status: $(flat "$_out")"
    fi
}

case_check_ttyS1() { check_case ttyS1; }
case_check_ttyUSB0() { check_case ttyUSB0; }
case_settings_emulate_ttyS1() { settings_case emulate ttyS1; }
case_settings_emulate_ttyUSB0() { settings_case emulate ttyUSB0; }
case_settings_listen_ttyS1() { settings_case listen ttyS1; }
case_settings_listen_ttyUSB0() { settings_case listen ttyUSB0; }
case_settings_check_ttyS1() { settings_case check ttyS1; }
case_settings_check_ttyUSB0() { settings_case check ttyUSB0; }

# opens_of FILE DEVICE: how many times an strace log opened DEVICE (by any path's end).
opens_of() { grep -cE "open(at|at2)?\(.*\"[^\"]*/$2\"" "$1"; }

case_console_never_opened() {
    _active=$(cat /sys/class/tty/console/active)
    case " $_active " in
    *" ttyS0 "*) ;;
    *) fail "the kernel's console is \"$_active\", not ttyS0"; return ;;
    esac
    _why=""
    for _port in /dev/ttyS0 /dev/console com1; do
        # A listener that took the console would listen on it for ever.
        timeout 20 strace -f -qq -e trace=open,openat,openat2 -o /tmp/console.trace \
            "$LINE" --listen "$_port" --quiet >/tmp/console.out 2>&1
        _status=$?
        _opened=$(($(opens_of /tmp/console.trace ttyS0) + $(opens_of /tmp/console.trace console)))
        [ "$_status" = 1 ] || _why="$_why; --listen $_port: status $_status, not 1"
        grep -q "console" /tmp/console.out ||
            _why="$_why; --listen $_port does not say console: $(flat /tmp/console.out 200)"
        [ "$_opened" = 0 ] || _why="$_why; --listen $_port opened the console $_opened times"
    done
    if [ -n "$_why" ]; then
        fail "${_why#; }"
    else
        pass "console $_active; --listen refused ttyS0, /dev/console and com1 unopened: $(flat /tmp/console.out 160)"
    fi
}

# velmor-tester builds its port list at start, probing COM 1 to COM 40 (ttyS0-7, ttyUSB0-15,
# ttyACM0-15): ttyACM15 is the last. Each probe of a real UART is an open: the kernel raises DTR
# and RTS on it.
# traced_past FILE TEXT: whether the trace has a line after the last one with TEXT.
traced_past() { [ "$(sed -n "/$2/,\$p" "$1" | wc -l)" -ge 2 ]; }

case_probe_opens_ttyS1() {
    mkdir -p /tmp/probe-config
    XDG_CONFIG_HOME=/tmp/probe-config strace -f -qq -e trace=%file -o /tmp/probe.trace \
        "$TESTER" >/tmp/probe.out 2>&1 &
    _pid=$!
    if ! until_seen /tmp/probe.trace 'ttyACM15' 90; then
        stop "$_pid"
        fail "velmor-tester did not probe up to COM 40 (ttyACM15): $(flat /tmp/probe.out)"
        return
    fi
    # The list's last probe is done once a later call follows it.
    until_true 30 traced_past /tmp/probe.trace ttyACM15
    _s1=$(opens_of /tmp/probe.trace ttyS1)
    _s0=$(opens_of /tmp/probe.trace ttyS0)
    _usb=$(opens_of /tmp/probe.trace ttyUSB0)
    stop "$_pid"
    if [ "$_s0" != 0 ]; then
        fail "building the port list opened the console ttyS0 $_s0 times"
    elif [ "$_s1" != 1 ] || [ "$_usb" != 1 ]; then
        fail "building the port list opened ttyS1 $_s1 times and ttyUSB0 $_usb times, once each expected"
    else
        pass "one port list: ttyS1 opened once, ttyUSB0 once, the console ttyS0 never"
    fi
}

# listen_through_replug DEVICE OUT COMMAND...: runs a listener with --reconnect, writing to
# OUT, through an unplug of the adapter (DEVICE gone) and its plug; returns 1 with the step not
# seen in $_why.
listen_through_replug() {
    _device=$1 _out=$2
    shift 2
    "$@" >"$_out" 2>&1 &
    _pid=$!
    _why=
    if ! until_seen "$_out" "ready:" 30; then
        _why="did not get ready"
    else
        ask unplug
        if ! until_seen "$_out" " gone " 30; then
            _why="the unplug was not reported as gone"
        else
            until_true 30 test ! -e "$_device"
            ask plug
            until_seen "$_out" " back " 60 ||
                _why="the adapter plugged back ($(ls /dev/serial/by-id 2>/dev/null)) was not reported as back"
        fi
    fi
    stop "$_pid"
    [ -z "$_why" ] || { _why="$_why: $(flat "$_out")"; return 1; }
}

case_listen_reconnect_ttyUSB0() {
    if ! listen_through_replug /dev/ttyUSB0 /tmp/listen.out \
        "$LINE" --listen /dev/ttyUSB0 --reconnect --ready; then
        fail "--listen: $_why"
        return
    fi
    pass "$(grep -E ' (gone|back) ' /tmp/listen.out | cut -c1-140 | tr '\n' '|')"
}

case_check_unplugged_ttyUSB0() {
    _out=/tmp/unplugged.out
    "$LINE" --check /dev/ttyUSB0 >"$_out" 2>&1 &
    _pid=$!
    if ! until_seen "$_out" "^PASS" 60; then
        stop "$_pid"
        fail "the check passed no step before the unplug: $(flat "$_out")"
        return
    fi
    ask unplug
    if ! until_ended "$_pid" 30; then
        fail "the check did not end within 30 s of the unplug: $(flat "$_out")"
        return
    fi
    _first="status $ended: $(grep -E '^FAIL' "$_out" | tr '\n' '|')"
    ask plug
    if [ "$ended" != 1 ] || ! grep -qE '^FAIL .*the port went away' "$_out"; then
        fail "a check across an unplug, status $ended, did not fail its step saying the port went away: $(flat "$_out")"
        return
    fi
    if ! until_true 60 test -c /dev/ttyUSB0; then
        fail "ttyUSB0 did not come back after the plug"
        return
    fi
    timeout 90 "$LINE" --check /dev/ttyUSB0 --period 200 >"$_out" 2>&1
    _status=$?
    if [ "$_status" != 0 ]; then
        fail "the check after the plug: status $_status: $(flat "$_out")"
    else
        pass "across the unplug: $_first; after the plug: $(tail -n 1 "$_out")"
    fi
}

window_case() {
    if python3 "$(dirname "$0")/windows.py" "$1" "$LINE" "$TESTER" "$EMULATOR" /tmp/window.result; then
        pass "$(cat /tmp/window.result)"
    else
        fail "$(cat /tmp/window.result 2>/dev/null || echo "windows.py ended without a result")"
    fi
}
case_window_tester_ttyUSB0() { window_case tester; }
case_window_emulator_ttyUSB0() { window_case emulator; }

# With udev running, as on a desktop: the adapter's /dev/serial/by-id name in the port folder,
# listened to across a replug. Last of the cases, as udev stays.
case_by_id_replug_ttyUSB0() {
    /lib/systemd/systemd-udevd --daemon
    udevadm trigger --action=add --subsystem-match=tty
    udevadm settle --timeout=60
    _by_id=""
    for _name in /dev/serial/by-id/*; do
        [ -e "$_name" ] && _by_id=$_name && break
    done
    if [ -z "$_by_id" ]; then
        fail "udev made no /dev/serial/by-id name for the adapter"
        return
    fi
    _id=${_by_id##*/}
    mkdir -p /tmp/by-id/velmor/ports
    ln -sf "$_by_id" /tmp/by-id/velmor/ports/com3
    if ! listen_through_replug "$_by_id" /tmp/by-id.out \
        env XDG_CONFIG_HOME=/tmp/by-id "$LINE" --listen com3 --reconnect --ready; then
        fail "--listen com3 ($_by_id): $_why"
        return
    fi
    pass "com3 → $_id: $(grep -E ' (gone|back) ' /tmp/by-id.out | cut -c15-170 | tr '\n' '|')"
}

while read -r command name rest; do
    case $command in
    programs)
        LINE=$name
        TESTER=${rest% *}
        EMULATOR=${rest#* }
        export LINE TESTER EMULATOR
        ;;
    case)
        case=$name
        "case_$name"
        ;;
    esac
done

#!/usr/bin/env bash
# The two windows as a user meets them on a desktop: under a virtual display with Openbox and
# tint2, at 1024x768 and at 1920x1080.
# - The bench: both programs started with the window offsets that ./run gives them lie whole
#   in the work area (the screen less the taskbar) and do not overlap.
# - A program started alone, and one given a malformed offset, is centred; the malformed value
#   costs exactly one line on stderr.
# - Each window carries its own program's icon (_NET_WM_ICON, compared pixel by pixel with the
#   shipped 16x16 rendering), read without loading any of Qt's image plugins, a fixed size, and
#   Motif hints without minimise or maximise; until a port is opened, QtSerialPort is not loaded.
# - The error box of a line lost while the operator works in another program is modal and
#   transient for its program's window, so that it has no taskbar entry of its own.
# Every wait is for an event, with a generous deadline; every process started is ended.
#
# usage: desktop-windows.sh VELMOR_TESTER VELMOR_EMULATOR SOURCE_DIR VELMOR_LINE
set -uo pipefail
tester=$1 emulator=$2 source=$3 line=$4
for tool in Xvfb openbox tint2 xdotool xprop xwininfo xmessage python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
here=$(mktemp -d /tmp/velmor-desktop.XXXXXX)
source "$(dirname "$0")/common.sh"
pids=()
session=()
stop_session() {
    local pid
    for pid in "${session[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${session[@]}"; do wait "$pid" 2>/dev/null; done
    session=()
}
finish() {
    local status=$? pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    stop_session
    [ "$status" -ne 0 ] && [ -f "$here/programs.log" ] && { echo "--- programs"; cat "$here/programs.log"; }
    rm -rf "$here"
    exit "$status"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    [ -n "${DISPLAY:-}" ] && import -window root "$here/../velmor-desktop-failure.png" 2>/dev/null
    exit 1
}


# The offset ./run gives a program: the value on the line that starts it.
offset_in_run() {
    sed -n "s/^VELMOR_WINDOW_OFFSET=\([^ ]*\) \"\\\$$1\" &\$/\1/p" "$source/run"
}
emulator_offset=$(offset_in_run emulator)
tester_offset=$(offset_in_run tester)
{ [ -n "$emulator_offset" ] && [ -n "$tester_offset" ]; } ||
    fail "./run starts no emulator and tester with VELMOR_WINDOW_OFFSET=dx,dy"

own_desktop_settings "$here"
unset WAYLAND_DISPLAY VELMOR_WINDOW_OFFSET

# The work area as "x y width height", once the taskbar has taken its part of the screen.
workarea() { xprop -root _NET_WORKAREA | sed -n 's/.*= \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\).*/\1 \2 \3 \4/p'; }
manager_up() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; }
taskbar_up() { local a; read -r -a a <<<"$(workarea)"; [ ${#a[@]} -eq 4 ] && [ "${a[3]}" -lt "$1" ]; }

# A virtual screen of $1 (WxH) with Openbox and tint2.
start_session() {
    local size=$1
    start_xvfb "$size" "$here" || fail "Xvfb did not start"
    session+=("$XVFB_PID")
    openbox >>"$here/openbox.log" 2>&1 &
    session+=($!)
    wait_for 30 manager_up || fail "openbox did not start"
    tint2 >>"$here/tint2.log" 2>&1 &
    session+=($!)
    wait_for 30 taskbar_up "${size#*x}" || fail "tint2 did not take its place on the screen"
}

# The managed, framed window of a program by its caption.
framed() { xprop -id "$1" _NET_FRAME_EXTENTS | grep -q "= "; }
# The window's frame on the screen as "x y width height".
frame_of() {
    local id=$1 x y w h l r t b
    read -r x y w h < <(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x = $4}
        /Absolute upper-left Y/ {y = $4} /^  Width/ {w = $2} /^  Height/ {h = $2}
        END {print x, y, w, h}')
    read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    echo $((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))
}
# Waits until the window is framed and its frame stays where it is for a moment.
settled_frame_of() {
    local id=$1 before after deadline=$((SECONDS + 30))
    wait_for 30 framed "$id" || fail "window $id was never framed"
    before=$(frame_of "$id")
    while sleep 0.3; after=$(frame_of "$id"); [ "$after" != "$before" ]; do
        [ $SECONDS -ge $deadline ] && fail "window $id keeps moving"
        before=$after
    done
    echo "$after"
}
start_program() { # program offset-or-empty
    if [ -n "$2" ]; then
        VELMOR_WINDOW_OFFSET=$2 "$1" >>"$here/programs.log" 2>&1 &
    else
        "$1" >>"$here/programs.log" 2>&1 &
    fi
    pids+=($!)
}
stop_programs() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    pids=()
}
inside() { # frame area -> whole inside
    local f a
    read -r -a f <<<"$1"
    read -r -a a <<<"$2"
    [ "${f[0]}" -ge "${a[0]}" ] && [ "${f[1]}" -ge "${a[1]}" ] &&
        [ $((f[0] + f[2])) -le $((a[0] + a[2])) ] && [ $((f[1] + f[3])) -le $((a[1] + a[3])) ]
}
apart() { # frame frame -> no pixel in common
    local f g
    read -r -a f <<<"$1"
    read -r -a g <<<"$2"
    [ $((f[0] + f[2])) -le "${g[0]}" ] || [ $((g[0] + g[2])) -le "${f[0]}" ] ||
        [ $((f[1] + f[3])) -le "${g[1]}" ] || [ $((g[1] + g[3])) -le "${f[1]}" ]
}
# Centred: the frame's centre within 2 pixels of the work area's across, and within the
# title bar's height down (the frame is not known before the window is first shown).
centred() { # frame area title-bar-height
    local f a
    read -r -a f <<<"$1"
    read -r -a a <<<"$2"
    local dx=$((2 * f[0] + f[2] - 2 * a[0] - a[2])) dy=$((2 * f[1] + f[3] - 2 * a[1] - a[3]))
    [ "${dx#-}" -le 4 ] && [ "${dy#-}" -le $((2 * $3)) ]
}

# The window's hints: a fixed size, no minimise or maximise in the Motif hints, a normal
# window that no taskbar leaves out.
check_hints() { # id name
    local hints motif functions decorations
    hints=$(xprop -id "$1" WM_NORMAL_HINTS)
    { grep -q "minimum size: 284 by 220" <<<"$hints" && grep -q "maximum size: 284 by 220" <<<"$hints"; } ||
        fail "$2: not fixed at 284 by 220: $hints"
    read -r -a motif < <(xprop -id "$1" _MOTIF_WM_HINTS | sed 's/.*= //; s/,//g')
    [ ${#motif[@]} -ge 3 ] || fail "$2: no _MOTIF_WM_HINTS"
    functions=$((motif[1])) decorations=$((motif[2]))
    # functions: 8 minimise, 16 maximise; decorations: 32 minimise, 64 maximise
    { [ $((functions & 24)) -eq 0 ] && [ $((decorations & 96)) -eq 0 ]; } ||
        fail "$2: _MOTIF_WM_HINTS ask for minimise or maximise: ${motif[*]}"
    [ $((functions & 32)) -ne 0 ] || fail "$2: _MOTIF_WM_HINTS leave out the close function"
    xprop -id "$1" _NET_WM_WINDOW_TYPE | grep -q "= _NET_WM_WINDOW_TYPE_NORMAL" ||
        fail "$2: not a normal window: $(xprop -id "$1" _NET_WM_WINDOW_TYPE)"
}

# The window's _NET_WM_ICON: the sizes Qt hands over, and the 16x16 image equal to the shipped
# rendering (within rounding of the premultiplied colours of half-transparent pixels).
check_icon() { # id program
    xprop -id "$1" -notype -f _NET_WM_ICON 32c _NET_WM_ICON >"$here/icon" ||
        fail "$2: no _NET_WM_ICON"
    python3 - "$here/icon" "$source/share/icons/hicolor/16x16/apps/$2.png" "$2" <<'PY' || exit 1
import struct, sys, zlib
numbers = [int(n) for n in open(sys.argv[1]).read().split("=", 1)[1].replace(",", " ").split()]
icons, i = {}, 0
while i + 2 <= len(numbers):
    w, h = numbers[i], numbers[i + 1]
    icons[(w, h)] = numbers[i + 2 : i + 2 + w * h]
    i += 2 + w * h
sizes = sorted(w for w, h in icons)
if sizes != [16, 32, 48, 64, 128]:
    sys.exit(f"FAIL: {sys.argv[3]}: _NET_WM_ICON holds sizes {sizes}, not its own 16 to 128")
data = open(sys.argv[2], "rb").read()
chunks, at = {}, 8
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at : at + 8])
    chunks.setdefault(kind, b"")
    chunks[kind] += data[at + 8 : at + 8 + length]
    at += 12 + length
width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
assert (width, height, depth, colour) == (16, 16, 8, 6), "an 8-bit RGBA PNG"
raw, rows, previous = zlib.decompress(chunks[b"IDAT"]), [], bytearray(64)
for y in range(16):
    kind, line = raw[y * 65], bytearray(raw[y * 65 + 1 : y * 65 + 65])
    for x in range(64):
        a = line[x - 4] if x >= 4 else 0
        b, c = previous[x], previous[x - 4] if x >= 4 else 0
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        predictor = [0, a, b, (a + b) // 2, a if pa <= pb and pa <= pc else b if pb <= pc else c][kind]
        line[x] = (line[x] + predictor) & 255
    rows.append(line)
    previous = line
worst = 0
for y in range(16):
    for x in range(16):
        r, g, b, a = rows[y][4 * x : 4 * x + 4]
        argb = icons[(16, 16)][y * 16 + x]
        shown = [(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24]
        differences = [abs(shown[3] - a)]
        if a:
            differences += [abs(s - o) for s, o in zip(shown[:3], (r, g, b))]
        worst = max(worst, *differences)
if worst > 8:
    sys.exit(f"FAIL: {sys.argv[3]}: the 16x16 window icon is not its own rendering (off by {worst})")
PY
    # The icon is set, so reading it is done: no image plugin may have come with it.
    local pid plugins
    pid=$(xprop -id "$1" _NET_WM_PID | sed -n 's/.* = \([0-9]*\)$/\1/p')
    [ -r "/proc/$pid/maps" ] || fail "$2: its process ($pid) is not to be found"
    plugins=$(grep -o '[^/]*/imageformats/[^ ]*' "/proc/$pid/maps" | sort -u | tr '\n' ' ')
    [ -z "$plugins" ] || fail "$2: reading its icon loaded Qt's image plugins: $plugins"
    # No port was opened: the serial-port half is not loaded yet.
    ! grep -q -e 'libQt6SerialPort' -e 'libvelmor-serial-device' "/proc/$pid/maps" ||
        fail "$2: QtSerialPort is loaded before any port was opened"
}

bench_check() { # screen size
    start_session "$1"
    local area
    area=$(workarea)
    start_program "$emulator" "$emulator_offset"
    start_program "$tester" "$tester_offset"
    wait_for 60 window_of "Эмулятор выключателя" || fail "no emulator window at $1"
    wait_for 60 window_of "Проверка модуля" || fail "no tester window at $1"
    local emulator_window tester_window emulator_frame tester_frame
    emulator_window=$(window_of "Эмулятор выключателя")
    tester_window=$(window_of "Проверка модуля")
    emulator_frame=$(settled_frame_of "$emulator_window")
    tester_frame=$(settled_frame_of "$tester_window")
    inside "$emulator_frame" "$area" || fail "$1: the emulator ($emulator_frame) is not whole in the work area ($area)"
    inside "$tester_frame" "$area" || fail "$1: the tester ($tester_frame) is not whole in the work area ($area)"
    apart "$emulator_frame" "$tester_frame" || fail "$1: the windows overlap: emulator $emulator_frame, tester $tester_frame"
    local e t
    read -r -a e <<<"$emulator_frame"
    read -r -a t <<<"$tester_frame"
    [ "${e[0]}" -lt "${t[0]}" ] || fail "$1: the emulator is not left of the tester"
    echo "$1: emulator at $emulator_frame, tester at $tester_frame, work area $area"
    if [ "$1" = 1024x768 ]; then
        check_hints "$emulator_window" velmor-emulator
        check_hints "$tester_window" velmor-tester
        check_icon "$emulator_window" velmor-emulator
        check_icon "$tester_window" velmor-tester
        echo "hints and icons: fixed 284x220, no minimise or maximise, each program's own icon"
    fi
    stop_programs
}

alone_check() { # offset-or-empty what
    local area window frame title_bar
    area=$(workarea)
    : >"$here/programs.log"
    start_program "$tester" "$1"
    wait_for 60 window_of "Проверка модуля" || fail "no tester window ($2)"
    window=$(window_of "Проверка модуля")
    frame=$(settled_frame_of "$window")
    title_bar=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g' | cut -d' ' -f3)
    centred "$frame" "$area" "$title_bar" || fail "the tester $2 is not centred: $frame in $area"
    stop_programs
    echo "the tester $2: centred at $frame"
}

# The tester connected on a virtual line, another program active, and the line gone: the box
# that says so must belong to the tester's window. tint2 gives no entry of its own to a window
# that is transient for one it shows; a box transient for Qt's hidden leader window gets one.
error_box_check() {
    local window other box line_pid
    : >"$here/programs.log"
    "$line" --ports "$XDG_CONFIG_HOME/velmor/ports" >"$here/line.log" 2>&1 &
    line_pid=$!
    pids+=("$line_pid")
    wait_for 30 test -e "$XDG_CONFIG_HOME/velmor/ports/com1" || fail "velmor-line made no line"
    start_program "$tester" ""
    wait_for 60 window_of "Проверка модуля" || fail "no tester window for the error box"
    window=$(window_of "Проверка модуля")
    settled_frame_of "$window" >/dev/null
    xdotool mousemove --window "$window" 224 67 click 1 # Button1, "Подключить", on COM 1
    wait_for 30 grep -q "AB CD" "$here/line.log" || fail "the tester sends no poll on the line"
    xmessage -geometry +10+10 "another program" >>"$here/programs.log" 2>&1 &
    pids+=($!)
    wait_for 30 window_of xmessage || fail "no window of another program"
    other=$(window_of xmessage)
    xdotool windowactivate --sync "$other"
    [ "$(xdotool getactivewindow)" = "$other" ] || fail "another program's window is not active"
    kill "$line_pid"
    wait_for 30 window_of velmor-tester || fail "no error box when the line went away"
    box=$(window_of velmor-tester)
    wait_for 30 framed "$box" || fail "the error box was never framed"
    xprop -id "$box" WM_TRANSIENT_FOR | grep -q "window id # $(printf '0x%x' "$window")\$" ||
        fail "the error box is not transient for the tester's window ($(printf '0x%x' "$window")): $(xprop -id "$box" WM_TRANSIENT_FOR)"
    xprop -id "$box" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL ||
        fail "the error box is not modal: $(xprop -id "$box" _NET_WM_STATE)"
    stop_programs
    echo "the error box with another program active: modal, transient for the tester's window"
}

bench_check 1024x768
error_box_check
alone_check "" "alone"
alone_check "left" "with VELMOR_WINDOW_OFFSET=left"
{ [ "$(wc -l <"$here/programs.log")" -eq 1 ] && grep -q 'VELMOR_WINDOW_OFFSET="left"' "$here/programs.log"; } ||
    fail "a malformed offset did not give exactly one warning line: $(cat "$here/programs.log")"
echo "the malformed offset: $(cat "$here/programs.log")"
stop_session
bench_check 1920x1080
echo "desktop: side by side at 1024x768 and 1920x1080, alone centred, icons and hints in place"

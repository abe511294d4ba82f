#!/usr/bin/env bash
# ./run itself, under a virtual display, as a user starts it: in a process group of its own, so
# that SIGINT to the group is a Ctrl-C in its terminal.
# - `./run --log FILE --faults RULES --seed N`, ended with Ctrl-C: the log holds the whole
#   traffic, summary included, after a header naming the faults, and ./run ends with status
#   130, taking its bench folder with it.
# - The line killed under a running bench: ./run says so, ends the windows, and exits 1.
# - `./run --modules 8`, the bench on a bus: its three links, a poll on COM 1 for address 3
#   answered by the played bus from com2, the banner naming the bus; a wrong N refused with
#   status 2 before anything is built.
# The first ./run builds in BUILD_DIR, a folder of the test's own, never the project's build-run
# (CMAKE_BUILD_PARALLEL_LEVEL jobs, by default as many as the ctest that runs this test runs at
# once: the test runs alone), which is slow once. Every wait is for an event, with a generous
# deadline; every process is ended.
#
# usage: run-script.sh PROJECT_SOURCE_DIR BUILD_DIR
set -uo pipefail
project=$1
build=$2
here=$(mktemp -d "${TMPDIR:-/tmp}/velmor-run-test.XXXXXX")
source "$(dirname "$0")/common.sh"
pids=()
finish() {
    local status=$?
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ "$status" -ne 0 ]; then
        for f in "$here"/out.* "$here"/err.* "$here"/traffic.log; do
            [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
        done
    fi
    rm -rf "$here"
    exit "$status"
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_xvfb 1024x768 "$here" || fail "Xvfb did not start"
pids+=("$XVFB_PID")
# The bench's folder goes under ours, where this script can find its port links.
export TMPDIR=$here
# A process's name and its parent, from /proc: ps looks at the session's terminal, which no
# test may open.
name_of() { cat "/proc/$1/comm" 2>/dev/null; }
parent_of() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    read -r _ parent _ <<<"$stat"
    echo "$parent"
}
# How many tests the ctest above this script runs at once (its -j), else CTEST_PARALLEL_LEVEL,
# else 1.
ctest_jobs() {
    local pid=$PPID args i jobs=
    while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
        if [ "$(name_of "$pid")" = ctest ]; then
            mapfile -d '' args <"/proc/$pid/cmdline"
            for ((i = 1; i < ${#args[@]}; i++)); do
                case ${args[i]} in
                -j | --parallel) jobs=${args[i + 1]:-} ;;
                --parallel=*) jobs=${args[i]#*=} ;;
                -j*) jobs=${args[i]#-j} ;;
                esac
            done
            break
        fi
        pid=$(parent_of "$pid")
    done
    [[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=${CTEST_PARALLEL_LEVEL:-1}
    [[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=1
    echo "$jobs"
}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(ctest_jobs)}
echo "  build: in $build, $CMAKE_BUILD_PARALLEL_LEVEL jobs"

# start_run NAME ARGS...: ./run in a process group of its own, as a terminal's foreground job
# (job control: without it a background job starts with Ctrl-C ignored); RUN_PID.
start_run() {
    local name=$1
    shift
    set -m
    "$project/run" --build-dir "$build" "$@" >"$here/out.$name" 2>"$here/err.$name" </dev/null &
    set +m
    RUN_PID=$!
    pids+=("$RUN_PID")
    # A ./run that ends early (its build failed, say) fails the test at once, not at the deadline.
    wait_for 900 sh -c "grep -q 'The bench is up' '$here/out.$name' || ! kill -0 $RUN_PID"
    grep -q "The bench is up" "$here/out.$name" || fail "./run $* did not bring the bench up"
}
# The status ./run ends with, or 255 when it is still running at the deadline.
run_status() {
    wait_for 30 sh -c "! kill -0 $RUN_PID" || return 255
    local status=0
    wait "$RUN_PID" || status=$?
    return "$status"
}

# --- ./run --log FILE, ended with Ctrl-C
# The faults are the module's, and the module's side is never opened here: they change nothing.
start_run log --log "$here/traffic.log" --faults module:delay=5 --seed 3
link=$(echo "$here"/velmor-run.*/config/velmor/ports/com1)
[ -L "$link" ] || fail "no com1 in the bench's folder"
# A poll on COM 1, as the tester would send it; nobody has COM 2 open, so it is lost.
python3 - "$link" <<'EOF' || fail "cannot write to COM 1"
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
os.write(fd, bytes.fromhex("AB CD 01 FF 88"))
os.close(fd)
EOF
wait_for 20 grep -q "lost       5 bytes" "$here/traffic.log" || fail "the poll was not logged as lost"
kill -INT -- "-$RUN_PID"
run_status
status=$?
[ "$status" -eq 130 ] || fail "./run --log ended with status $status after Ctrl-C, not 130"
grep -q "tester → module  poll       addr 01  AB CD 01 FF 88" "$here/traffic.log" ||
    fail "the log lacks the poll"
summary=$(tail -n 1 "$here/traffic.log")
[[ $summary == *"  summary  requests 1  replies 0  acknowledged commands 0  unanswered requests 1  noise bytes 0  lost bytes 5  faults 0  to module: sent 1, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  reply times none" ]] ||
    fail "the log does not end with the summary: $summary"
header=$(head -n 1 "$here/traffic.log")
[[ $header == "# velmor-line "*"  virtual line: COM 1 (tester) is "*"  faults module:delay=5, seed 3" ]] ||
    fail "the log does not start with its header, faults and seed included: $header"
[ -z "$(ls -d "$here"/velmor-run.* 2>/dev/null)" ] || fail "the bench's folder was left behind"
echo "PASS ./run --log keeps the traffic and its summary through Ctrl-C"
grep -E '^(== building|\[[0-9]+/[0-9]+\])' "$here/out.log" | sed -n '1p;$p' | uniq | sed 's/^/  build: /'

# --- the line killed under a running bench
start_run death
children=$(pgrep -P "$RUN_PID")
line=
for pid in $children; do
    [ "$(name_of "$pid")" = velmor-line ] && line=$pid
done
[ -n "$line" ] || fail "no velmor-line under ./run"
kill -KILL "$line"
run_status
status=$?
[ "$status" -eq 1 ] || fail "./run ended with status $status after its line was killed, not 1"
expected="error: velmor-line ended (killed by signal 9, status 137); the bench has no line and ends here (start ./run again)"
grep -qxF "$expected" "$here/err.death" || fail "./run did not say that its line ended"
for pid in $children; do
    wait_for 10 sh -c "! kill -0 $pid" || fail "process $pid of the bench is still running"
done
echo "PASS ./run says its line ended and ends the bench"

# --- ./run --modules N: a wrong N is refused at once, with the usage
for wrong in 0 32 x; do
    "$project/run" --build-dir "$build" --modules "$wrong" >"$here/out.wrong" 2>"$here/err.wrong" </dev/null
    status=$?
    [ "$status" -eq 2 ] || fail "./run --modules $wrong ended with status $status, not 2"
    grep -qxF "error: --modules goes from 1 to 31 (a bus has addresses 1 to 1F): $wrong" "$here/err.wrong" ||
        fail "./run --modules $wrong did not say why it was refused"
    grep -q "^usage: ./run" "$here/err.wrong" || fail "./run --modules $wrong gave no usage"
done
echo "PASS ./run --modules refuses 0, 32 and x with status 2"

# --- ./run --modules 8: the bench on a bus
start_run bus --modules 8
bench_ports=$(echo "$here"/velmor-run.*/config/velmor/ports)
for link in com1 com2 com3; do
    [ -L "$bench_ports/$link" ] || fail "no $link in the bench's folder"
done
grep -q "COM 2 a played bus of 8 modules" "$here/out.bus" || fail "the banner does not name the bus"
# A poll for address 3 on COM 1, as the tester would send it: the played bus on com2 answers it.
# The played bus may still be opening com2 as the banner shows: the poll is sent again until
# it is answered.
python3 - "$bench_ports/com1" <<'EOF' || fail "no reply to a poll for address 3 on COM 1"
import os, select, sys, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
tty.setraw(fd)
reply, end = b"", time.monotonic() + 30
while len(reply) < 9 and time.monotonic() < end:
    if not reply:
        os.write(fd, bytes.fromhex("AB CD 03 FF 86"))
    ready, _, _ = select.select([fd], [], [], 2)
    if ready:
        reply += os.read(fd, 64)
os.close(fd)
sys.exit(0 if reply[:3] == bytes.fromhex("DC BA 03") else 1)
EOF
wait_for 20 grep -q "com2 → tester    status     addr 03  humidity 50.0  temperature 25.0  relays 00  in " "$here/out.bus" ||
    fail "the traffic does not show module 3's status from com2"
grep -q "tester → module  poll       addr 03  AB CD 03 FF 86" "$here/out.bus" || fail "the traffic does not show the poll"
if grep -q "collision\|com3 → tester" "$here/out.bus"; then fail "a module other than the bus's answered"; fi
kill -INT -- "-$RUN_PID"
run_status
status=$?
[ "$status" -eq 130 ] || fail "./run --modules 8 ended with status $status after Ctrl-C, not 130"
echo "PASS ./run --modules 8: com1 to com3 linked, address 3 answered from com2"

#!/usr/bin/env python3
"""Faults of the real programs on a virtual line, under a virtual display.

The test plays the far end itself: it opens the other side of the line the program is on and
writes requests or reads polls there. The line is velmor-line; killing it is the pulled USB
adapter. Every wait is for an event with a generous deadline; every process is ended. A
scenario that fails leaves a screenshot of the display in the temporary folder and names it.

usage: faults.py VELMOR_TESTER VELMOR_EMULATOR VELMOR_LINE [--sanitized]
"""
import errno
import fcntl
import hashlib
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty

from virtual_display import start_xvfb

TESTER, EMULATOR, LINE = sys.argv[1:4]
SANITIZED = "--sanitized" in sys.argv
POLL = bytes.fromhex("AB CD 01 FF 88")
STATUS = bytes.fromhex("DC BA 01 01 F4 00 FA 00 7A")
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def check(condition, message="a check failed"):
    """As assert, but kept by python3 -O."""
    if not condition:
        raise AssertionError(message)


def wait_for(what, condition, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Bench:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velmor-faults.")
        self.processes = []
        self.env = dict(os.environ)
        self.env.pop("QT_QPA_PLATFORM", None)
        for name in ("config", "runtime", "no-devices"):
            os.makedirs(os.path.join(self.folder, name), mode=0o700)
        self.env.update(XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
                        VELMOR_DEVICE_ROOT=os.path.join(self.folder, "no-devices"))
        self.ports = os.path.join(self.folder, "config", "velmor", "ports")
        self.env["DISPLAY"] = self.start_display()
        self.line = None

    def start_display(self):
        with open(os.path.join(self.folder, "programs.log"), "ab") as log:
            started = start_xvfb(log)
        if not started:
            raise AssertionError("Xvfb did not start")
        server, display = started
        self.processes.append(server)
        return display

    def start(self, command, **options):
        log = open(os.path.join(self.folder, "programs.log"), "ab")
        process = subprocess.Popen(command, env=getattr(self, "env", None),
                                   stdout=log, stderr=log, **options)
        log.close()
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
        subprocess.run(["rm", "-rf", self.folder])

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True,
                              text=True).stdout.split()

    # The line, and pulling it like a USB adapter.
    def links(self):
        return [os.path.join(self.ports, f"com{n}") for n in (1, 2)]

    def line_up(self):
        self.line = self.start([LINE, "--ports", self.ports, "--quiet"])
        wait_for("the line", lambda: all(map(os.path.exists, self.links())))

    def pull_line(self):
        self.line.send_signal(signal.SIGKILL)
        self.line.wait()
        # Gone with the adapter, as a USB device node is: the kernel may hand the freed
        # pseudo-terminal numbers to someone else at once.
        for link in self.links():
            os.unlink(link)

    def held(self, number):
        """Whether a program holds COM number: an open port keeps an exclusive lock."""
        fd = os.open(os.path.join(self.ports, f"com{number}"),
                     os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except OSError as error:
            if error.errno != errno.EWOULDBLOCK:
                raise
            return True
        finally:
            os.close(fd)  # also releases a lock taken here

    def wait_held(self, number):
        # A port opens with its queues emptied, so a request written before the click is
        # handled would be lost: a loaded machine can take seconds to handle it.
        wait_for(f"COM {number} to be opened", lambda: self.held(number))

    def far_end(self, number):
        fd = os.open(os.path.join(self.ports, f"com{number}"),
                     os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        return fd


class Program:
    def __init__(self, bench, binary, caption, title):
        self.bench = bench
        self.title = title
        self.process = bench.start([binary])
        self.window = wait_for(caption, lambda: bench.xdotool(
            "search", "--onlyvisible", "--name", f"^{caption}$"))[0]
        bench.xdotool("windowmove", self.window, "100", "100")
        wait_for(f"{caption} to move", lambda: "100,100" in bench.xdotool(
            "getwindowgeometry", self.window), 10)

    def click(self, x, y):
        """A click at (x, y) of the client area; the caller waits for what it does."""
        self.bench.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def pixels(self, x, y, width, height):
        """A digest of a part of the client area, as the X server has it."""
        shot = subprocess.run(["import", "-window", self.window, "-crop",
                               f"{width}x{height}+{x}+{y}", "+repage", "rgb:-"],
                              env=self.bench.env, capture_output=True).stdout
        return hashlib.md5(shot).hexdigest()

    def popup_shown(self):
        """Whether a window beside the main one shows (a list's popup)."""
        return len(self.bench.xdotool("search", "--onlyvisible", "--pid",
                                      str(self.process.pid))) >= 2

    def error_boxes(self):
        return self.bench.xdotool("search", "--onlyvisible", "--name", f"^{self.title}$")

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK

    def resident_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def dismiss_error(self):
        box = self.error_boxes()[0]
        self.bench.xdotool("key", "--window", box, "Return")
        wait_for("the box to close", lambda: not self.error_boxes(), 10)


def read_reply(fd, count, deadline=5.0):
    got = b""
    end = time.monotonic() + deadline
    while len(got) < count and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if ready:
            got += os.read(fd, count - len(got))
    return got


def quiet_for(fd, seconds):
    """What arrives within `seconds`, read away."""
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if ready:
            got += os.read(fd, 65536)
    return got


def connected_emulator(bench):
    emulator = Program(bench, EMULATOR, "Эмулятор выключателя", "velmor-emulator")
    emulator.click(115, 38)  # its port list: open it, take the second entry, COM 2
    wait_for("the port list to open", emulator.popup_shown, 10)
    bench.xdotool("key", "--delay", "150", "Down", "Down", "Return")
    bench.wait_held(2)  # the choice opens the port
    press_emulator_connect(bench, emulator)
    return emulator


def press_emulator_connect(bench, emulator):
    key1 = emulator.pixels(24, 136, 81, 25)  # disabled until the window is connected
    emulator.click(224, 59)  # Button1
    wait_for("the emulator to connect", lambda: emulator.pixels(24, 136, 81, 25) != key1, 10)
    bench.wait_held(2)


def idle_after(program, seconds=2.0):
    before = program.cpu_seconds()
    time.sleep(seconds)  # measuring CPU over a period is the point here
    return (program.cpu_seconds() - before) / seconds


def test_emulator_damage_and_flood(bench):
    bench.line_up()
    emulator = connected_emulator(bench)
    tester_side = bench.far_end(1)
    os.write(tester_side, POLL)
    check(read_reply(tester_side, 9) == STATUS, "the first poll")

    os.write(tester_side, bytes.fromhex("AB CD 01 FF 89"))  # damaged
    check(quiet_for(tester_side, 0.3) == b"", "a damaged request was answered")
    os.write(tester_side, POLL)
    check(read_reply(tester_side, 9) == STATUS, "the whole request after a damaged one")

    os.write(tester_side, bytes.fromhex("CD 01 FF"))  # a request that lost its first byte
    # The silence that ends it: well past 100 ms, so that a loaded machine still reads the
    # partial request before the whole one arrives.
    time.sleep(0.5)
    os.write(tester_side, POLL)
    check(read_reply(tester_side, 9) == STATUS, "the whole request after a partial one")

    before = emulator.resident_kib()
    noise = random.Random(16).randbytes(16 << 20)
    sent = 0
    while sent < len(noise):  # write the flood, reading away whatever the noise is answered with
        _, writable, _ = select.select([tester_side], [tester_side], [], 5)
        quiet_for(tester_side, 0)
        if writable:
            try:
                sent += os.write(tester_side, noise[sent:sent + 65536])
            except BlockingIOError:
                pass
    quiet_for(tester_side, 1.0)
    growth = emulator.resident_kib() - before
    print(f"flood: 16 MiB at the emulator, resident size grew {growth} KiB")
    if not SANITIZED:  # the sanitizer's allocator keeps freed memory in quarantine
        check(growth < 1024, f"resident size grew {growth} KiB under the flood")
    time.sleep(0.15)  # a silence: whatever part of a request the noise left is dropped
    os.write(tester_side, POLL)
    reply = read_reply(tester_side, 9)
    check(reply[:3] == STATUS[:3] and sum(reply) % 256 == 0, "no answer after the flood")
    check(emulator.process.poll() is None, "the emulator ended under the flood")
    os.close(tester_side)
    check(not emulator.error_boxes(), "an error was shown")


def test_emulator_device_loss(bench):
    bench.line_up()
    emulator = connected_emulator(bench)
    tester_side = bench.far_end(1)
    os.write(tester_side, POLL)
    check(read_reply(tester_side, 9) == STATUS, "the first poll")
    os.close(tester_side)
    bench.pull_line()
    wait_for("the error box", emulator.error_boxes)
    cpu = idle_after(emulator)
    check(len(emulator.error_boxes()) == 1, "more than one box")
    print(f"emulator after device loss: {cpu * 100:.2f}% of a core")
    check(cpu < 0.05, f"the emulator spins after device loss: {cpu * 100:.1f}% of a core")
    emulator.dismiss_error()

    bench.line_up()  # the adapter is back
    press_emulator_connect(bench, emulator)  # the window was left disconnected
    tester_side = bench.far_end(1)
    os.write(tester_side, POLL)
    check(read_reply(tester_side, 9) == STATUS, "no answer after reconnecting")
    os.close(tester_side)


def test_tester_device_loss(bench):
    bench.line_up()
    tester = Program(bench, TESTER, "Проверка модуля", "velmor-tester")
    module_side = bench.far_end(2)
    tester.click(224, 67)  # Button1; its list shows COM 1
    check(read_reply(module_side, 5, 10) == POLL, "no poll")
    os.close(module_side)
    bench.pull_line()
    wait_for("the error box", tester.error_boxes)
    cpu = idle_after(tester, 3.0)  # longer than a poll period: no tick runs
    check(len(tester.error_boxes()) == 1, "more than one box")
    print(f"tester after device loss: {cpu * 100:.2f}% of a core")
    check(cpu < 0.05, f"the tester spins after device loss: {cpu * 100:.1f}% of a core")
    tester.dismiss_error()

    bench.line_up()
    module_side = bench.far_end(2)
    check(quiet_for(module_side, 2.5) == b"", "polls while disconnected")
    tester.click(224, 67)
    check(read_reply(module_side, 5, 10) == POLL, "no poll after reconnecting")
    os.close(module_side)


def main():
    failures = 0
    for test in (test_emulator_damage_and_flood, test_emulator_device_loss,
                 test_tester_device_loss):
        bench = Bench()
        try:
            test(bench)
            print(f"PASS {test.__name__}")
        except Exception as error:  # report every scenario, then fail
            failures += 1
            print(f"FAIL {test.__name__}: {error}")
            shot, path = tempfile.mkstemp(prefix=f"velmor-{test.__name__}.", suffix=".png")
            os.close(shot)
            subprocess.run(["import", "-window", "root", path], env=bench.env)
            print(f"screenshot: {path}")
            with open(os.path.join(bench.folder, "programs.log"), errors="replace") as log:
                print(log.read())
        finally:
            bench.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

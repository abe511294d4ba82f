#!/usr/bin/env python3
"""In the guest: a window on the USB adapter under Xvfb, and the adapter pulled and put back.

Started by guest.sh with the console as its standard input and output, it asks the host for
what only the host can do and reads the host's answer, "ok" or what went wrong: "@@ ASK unplug"
and "@@ ASK plug", "@@ ASK polls" (three polls more reached the module the host plays, at the
tester's period) and "@@ ASK check" (the host's velmor-line --check of the emulator's module
passed). The window sees the adapter through the port folder, COM 1 a link to /dev/ttyUSB0, as
a user links one, with no other port listed. The windows are driven as tests/e2e/faults.py
drives them, with that script's own helpers.

usage: windows.py tester|emulator VELMOR_LINE VELMOR_TESTER VELMOR_EMULATOR RESULT_FILE
Exits 0 when the case passed; RESULT_FILE says what was seen, or what went wrong.
"""
import os
import sys

WHICH, LINE, TESTER, EMULATOR, RESULT = sys.argv[1:6]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.argv[1:] = [TESTER, EMULATOR, LINE]  # faults.py reads the programs from its command line
from faults import Bench, Program, check, idle_after, wait_for  # noqa: E402

ADAPTER = "/dev/ttyUSB0"


def ask(what):
    print("@@ ASK " + what, flush=True)
    answer = sys.stdin.readline().strip()
    check(answer == "ok", f"the host, asked {what}: {answer or 'no answer'}")


def holds(process, device):
    """Whether a process has the device open (a node gone with its adapter included)."""
    folder = f"/proc/{process.pid}/fd"
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)).startswith(device):
                return True
        except OSError:
            pass
    return False


def tester_case(bench):
    tester = Program(bench, TESTER, "Проверка модуля", "velmor-tester")
    tester.click(224, 67)  # Button1; its list shows COM 1
    bench.wait_held(1)
    ask("polls")
    ask("unplug")
    wait_for("the error box", tester.error_boxes, 60)
    check(not holds(tester.process, ADAPTER), "the port is still held with its box open")
    cpu = idle_after(tester, 3.0)  # longer than a poll period: no tick runs
    check(len(tester.error_boxes()) == 1, "more than one box")
    check(cpu < 0.05, f"the tester spins with its box open: {cpu * 100:.1f}% of a core")
    tester.dismiss_error()
    ask("plug")
    wait_for("the adapter back", lambda: os.path.exists(ADAPTER), 60)
    tester.click(224, 67)  # connect again, through the window
    bench.wait_held(1)
    ask("polls")
    return (f"polls at 2100 ms; unplugged: one box, the port released, {cpu * 100:.2f}% of a "
            "core; plugged back: connected through the window, polls at 2100 ms again")


def emulator_connect(bench, emulator):
    """Button1, and the window connected: its key 1 drawn enabled, the port held."""
    key1 = emulator.pixels(24, 136, 81, 25)  # disabled until the window is connected
    emulator.click(224, 59)
    wait_for("the emulator to connect", lambda: emulator.pixels(24, 136, 81, 25) != key1, 30)
    bench.wait_held(1)


def emulator_case(bench):
    emulator = Program(bench, EMULATOR, "Эмулятор выключателя", "velmor-emulator")
    emulator.click(115, 38)  # its port list: open it, take its one entry, COM 1
    wait_for("the port list to open", emulator.popup_shown, 30)
    bench.xdotool("key", "--delay", "150", "Down", "Return")
    bench.wait_held(1)  # the choice opens the port
    emulator_connect(bench, emulator)
    ask("check")
    ask("unplug")
    wait_for("the error box", emulator.error_boxes, 60)
    check(not holds(emulator.process, ADAPTER), "the port is still held with its box open")
    cpu = idle_after(emulator, 3.0)
    check(len(emulator.error_boxes()) == 1, "more than one box")
    check(cpu < 0.05, f"the emulator spins with its box open: {cpu * 100:.1f}% of a core")
    emulator.dismiss_error()
    ask("plug")
    wait_for("the adapter back", lambda: os.path.exists(ADAPTER), 60)
    emulator_connect(bench, emulator)  # the window was left disconnected
    ask("check")
    return (f"the host's --check passed; unplugged: one box, the port released, "
            f"{cpu * 100:.2f}% of a core; plugged back: connected through the window, "
            "the host's --check passed again")


def main():
    bench = Bench()
    try:
        os.makedirs(bench.ports, exist_ok=True)
        os.symlink(ADAPTER, os.path.join(bench.ports, "com1"))
        seen = {"tester": tester_case, "emulator": emulator_case}[WHICH](bench)
        outcome = 0
    except AssertionError as error:
        seen = str(error)
        outcome = 1
    finally:
        bench.close()
    with open(RESULT, "w") as f:
        f.write(seen + "\n")
    return outcome


if __name__ == "__main__":
    sys.exit(main())

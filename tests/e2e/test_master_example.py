"""A master's own test against the played module, steered through its control channel.

This is the example the README shows: `Master` stands for the master under test (here a few
lines that poll a module over a serial line); the module is `velmor-line --emulate`, on one end
of a pseudo-terminal, and each test tells it what to be through `--control`. Run it with
`python3 -m pytest tests/e2e/test_master_example.py`; VELMOR_LINE names velmor-line when it is
not on PATH.
"""
import contextlib
import os
import select
import shutil
import socket
import subprocess
import time

import pytest

LINE = os.environ.get("VELMOR_LINE") or shutil.which("velmor-line")


class Master:
    """The master under test: polls a module and reads its status."""

    def __init__(self, fd):
        self.fd = fd

    def poll(self, address=1, timeout=0.5):
        request = bytes([0xAB, 0xCD, address, 0xFF])
        os.write(self.fd, request + bytes([-sum(request) & 0xFF]))
        reply, deadline = b"", time.monotonic() + timeout
        while len(reply) < 9:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None  # no reply in time
            reply += os.read(self.fd, 9 - len(reply))
        if reply[:2] != b"\xdc\xba" or sum(reply) & 0xFF or reply[2] != address:
            return None  # not a status frame from the module asked
        tenths = [int.from_bytes(reply[i:i + 2], "big", signed=True) for i in (3, 5)]
        return tenths[0] / 10, tenths[1] / 10, reply[7]  # humidity, temperature, relays


@contextlib.contextmanager
def played(tmp_path, *options):
    """The master on one end of a line, the played module (or bus) on the other, and its
    steering."""
    master, module_end = os.openpty()
    control = tmp_path / "control"
    environment = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path),
                       VELMOR_DEVICE_ROOT=str(tmp_path / "no-devices"))
    module = subprocess.Popen(
        [LINE, "--emulate", os.ttyname(module_end), "--control", str(control), "--quiet",
         "--ready", *options], stdout=subprocess.PIPE, text=True, env=environment)
    assert module.stdout.readline().startswith("ready: ")
    steering = socket.socket(socket.AF_UNIX)
    steering.connect(str(control))
    answers = steering.makefile("r")

    def steer(command):
        steering.sendall((command + "\n").encode())
        return answers.readline().strip()

    yield Master(master), steer
    steering.close()
    module.terminate()
    assert module.wait(5) == 0
    os.close(master)
    os.close(module_end)


@pytest.fixture
def bench(tmp_path):
    with played(tmp_path) as both:
        yield both


@pytest.fixture
def bus(tmp_path):
    """Two modules on one line, 01 and 02, the second with readings of its own."""
    with played(tmp_path, "--address", "1,2", "--module", "2:temperature=-5") as both:
        yield both


def test_shows_the_readings_the_module_sends(bench):
    master, steer = bench
    assert steer("temperature -5.5") == "ok: temperature -5.5"
    assert steer("humidity 61.2") == "ok: humidity 61.2"
    assert master.poll() == (61.2, -5.5, 0)


def test_mirrors_the_relays_the_module_reports(bench):
    master, steer = bench
    assert steer("relays 3") == "ok: relays 03"
    assert master.poll()[2] == 3


def test_gives_up_on_a_silent_module_and_finds_it_again(bench):
    master, steer = bench
    assert steer("faults mute") == "ok: faults mute"
    assert master.poll() is None
    assert steer("faults none") == "ok: faults none"
    assert master.poll() is not None


def test_polls_each_module_of_a_bus_at_its_own_address(bus):
    master, steer = bus
    assert master.poll(1) == (50.0, 25.0, 0)
    assert master.poll(2) == (50.0, -5.0, 0)
    assert master.poll(3) is None  # nobody plays 03
    assert steer("module 2 relays 1") == "ok: module 02 relays 01"
    assert master.poll(2)[2] == 1
    assert master.poll(1)[2] == 0

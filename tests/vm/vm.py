#!/usr/bin/env python3
"""The programs on real serial drivers: a virtual machine with a 16550 UART and an FTDI USB adapter.

The guest is Debian's own kernel (the newest installed) with an initramfs of ours: busybox and
the modules that reach the host's root over virtio-9p, mounted read-only, so that the guest runs
this build's binaries with the host's libraries. Its console is its ttyS0, carried on QEMU's
standard input and output: the guest's case runner (guest.sh) reads one command a line there and
answers on lines that start with "@@ ". Its ttyS1 (an 8250/16550) and its ttyUSB0 (QEMU's
usb-serial, an FTDI chip to ftdi_sio) each have a host pseudo-terminal as their far end, where
this script plays the module (velmor-line --emulate) or checks one (--check). The adapter is
pulled and put back through QMP (device_del, device_add).

Facts of these machines: /dev/kvm may be kvm_pvm, on which Debian's kernel hangs in its set-up
code; so KVM is tried first, and a guest that says nothing within a grace time is restarted under
TCG, which is said. QEMU's usb-serial joins the bus only once its host pty has been opened, and
leaves it when that is closed, so this script holds the far end open for the whole boot.

usage: vm.py run --build-dir DIR --results FILE [--only CASE]... VELMOR_LINE VELMOR_TESTER
           VELMOR_EMULATOR
       vm.py result --results FILE CASE
By hand, from the project's root after a build in build-dev:
    tests/vm/vm.py run --build-dir build-dev --results /tmp/vm.txt --only check_ttyUSB0 \
        build-dev/line/velmor-line build-dev/tester/velmor-tester build-dev/emulator/velmor-emulator
It needs qemu-system-x86, linux-image-amd64 and busybox-static (the test group of
scripts/setup.sh). A tree under /tmp or /run, which the guest mounts anew, is shared with the
guest over a second 9p device and mounted at its own path there.
The first boots once and runs every case of the file `cases`, writing one line a case to FILE
("PASS name detail", "FAIL name detail"), and fails only when the guest did not come up or a case
got no verdict; the second reports one case from that file, as its own test. With
VELMOR_NO_VM=1 in the environment both say so and exit 77 (skipped).
"""
import glob
import gzip
import hashlib
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
# The adapter's serial number, as a real FTDI chip keeps its own: without it QEMU gives the
# adapter a new one each time it is put back, and its /dev/serial/by-id name changes.
ADAPTER_SERIAL = "VELMOR01"
# KVM's grace: a guest under TCG reaches its init in 6-9 s on these machines.
KVM_GRACE = 15.0
# The modules the initramfs loads to mount the host's root (with what they need, from
# modules.dep); the rest (USB, ftdi_sio) the guest loads from the host's own module tree.
INITRAMFS_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]


def end_with_us():
    """For a child: killed when this script ends, however it ends (a test's timeout kills it)."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def say(text):
    print("vm: " + text, flush=True)


def newest_kernel():
    # A kernel with its modules beside it: the guest loads them from the host's tree.
    kernels = [k for k in glob.glob("/boot/vmlinuz-*")
               if os.path.exists("/lib/modules/%s/modules.dep" % k[len("/boot/vmlinuz-"):])]
    if not kernels:
        raise SystemExit("vm: no kernel in /boot (linux-image-amd64 is not installed)")

    def version_key(path):
        return [int(n) if n.isdigit() else n for n in re.split(r"[.-]", path[len("/boot/vmlinuz-"):])]

    path = max(kernels, key=version_key)
    return path, path[len("/boot/vmlinuz-"):]


def cpio_entry(name, mode, data=b"", device=(0, 0)):
    """One member of a cpio archive in the kernel's "newc" format."""
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join("%08X" % v for v in (
        0, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(name_bytes), 0))
    out = header.encode() + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def module_files(version, names):
    """The modules' paths, each after those it needs, as modprobe would load them."""
    root = "/lib/modules/" + version
    needs = {}
    with open(os.path.join(root, "modules.dep")) as dep:
        for line in dep:
            path, _, rest = line.partition(":")
            needs[path] = rest.split()

    def named(name):
        for path in needs:
            if os.path.basename(path).split(".ko")[0].replace("-", "_") == name:
                return path
        raise SystemExit("vm: kernel %s has no module %s" % (version, name))

    order = []
    for name in names:
        path = named(name)
        # modules.dep lists a module's needs with the one loaded first last.
        for each in list(reversed(needs[path])) + [path]:
            if each not in order:
                order.append(each)
    return [os.path.join(root, path) for path in order]


def build_initramfs(build_dir, version):
    """The initramfs, made once for each kernel and each version of init.sh and this script."""
    digest = hashlib.sha256()
    for part in (os.path.join(HERE, "init.sh"), os.path.abspath(__file__)):
        with open(part, "rb") as f:
            digest.update(f.read())
    folder = os.path.join(build_dir, "vm")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "initramfs-%s-%s.cpio.gz" % (version, digest.hexdigest()[:12]))
    if os.path.exists(path):
        return path
    busybox = shutil.which("busybox")
    if busybox is None:
        raise SystemExit("vm: busybox is missing (busybox-static)")
    with open(busybox, "rb") as f:
        busybox_data = f.read()
    with open(os.path.join(HERE, "init.sh"), "rb") as f:
        init = f.read()
    members = [cpio_entry(d, 0o40755) for d in ("bin", "modules", "dev", "proc", "sys", "newroot")]
    # The kernel opens it for init's standard input and output before anything is mounted.
    members.append(cpio_entry("dev/console", 0o20600, device=(5, 1)))
    members.append(cpio_entry("bin/busybox", 0o100755, busybox_data))
    members.append(cpio_entry("bin/sh", 0o120777, b"busybox"))
    members.append(cpio_entry("init", 0o100755, init))
    order = []
    for source in module_files(version, INITRAMFS_MODULES):
        name = os.path.basename(source).split(".ko")[0]
        with open(source, "rb") as f:
            data = f.read()
        if source.endswith(".xz"):
            data = lzma.decompress(data)
        elif source.endswith(".gz"):
            data = gzip.decompress(data)
        members.append(cpio_entry("modules/%s.ko" % name, 0o100644, data))
        order.append(name + ".ko")
    members.append(cpio_entry("modules.order", 0o100644, ("\n".join(order) + "\n").encode()))
    members.append(cpio_entry("TRAILER!!!", 0))
    for old in glob.glob(os.path.join(folder, "initramfs-*.cpio.gz")):
        os.unlink(old)
    with open(path + ".part", "wb") as f:
        f.write(gzip.compress(b"".join(members), 6))
    os.rename(path + ".part", path)
    return path


class Qmp:
    def __init__(self, path, process, deadline=60.0):
        end = time.monotonic() + deadline
        while True:
            if process.poll() is not None:
                raise RuntimeError("QEMU ended with status %d" % process.returncode)
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.read()  # the greeting
        self.command("qmp_capabilities")

    def read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("QMP closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        self.file.flush()
        reply = self.read()
        if "error" in reply:
            raise RuntimeError("QMP %s: %s" % (name, reply["error"].get("desc")))
        return reply.get("return")


class Guest:
    """One boot: QEMU with the guest's console on our pipes."""

    def __init__(self, kernel, initramfs, workdir, accel, guest_script, tree=None):
        self.workdir = workdir
        self.qmp_path = os.path.join(workdir, "qmp-%s.sock" % accel)
        self.log = open(os.path.join(workdir, "console-%s.log" % accel), "wb")
        cpu = "host" if accel == "kvm" else "max"
        append = "console=ttyS0 loglevel=4 panic=-1 8250.nr_uarts=2 velmor.guest=" + guest_script
        if tree:
            append += " velmor.tree=" + tree
        command = [
            "qemu-system-x86_64", "-machine", "q35", "-accel", accel, "-cpu", cpu,
            "-smp", str(min(4, os.cpu_count() or 1)), "-m", "1536",
            "-display", "none", "-no-reboot", "-nodefaults",
            "-kernel", kernel, "-initrd", initramfs, "-append", append,
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", "pty,id=uart", "-serial", "chardev:uart",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "pty,id=usbline",
            "-device", "usb-serial,id=adapter,chardev=usbline,bus=xhci.0,serial=" + ADAPTER_SERIAL,
            "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=root,mount_tag=hostroot",
        ]
        if tree:
            command += [
                "-fsdev", "local,id=tree,path=%s,security_model=none,readonly=on,multidevs=remap"
                % tree,
                "-device", "virtio-9p-pci,fsdev=tree,mount_tag=hosttree",
            ]
        command += [
            "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, preexec_fn=end_with_us)
        self.buffer = b""
        try:
            self.qmp = Qmp(self.qmp_path, self.process)
            ptys = {c["label"]: c["filename"] for c in self.qmp.command("query-chardev")}
            self.uart_far = ptys["uart"].split(":", 1)[1]
            self.usb_far = ptys["usbline"].split(":", 1)[1]
            # The adapter joins the bus once its far end is open, and leaves it when that closes.
            self.usb_keeper = os.open(self.usb_far, os.O_RDWR | os.O_NOCTTY)
            self.uart_keeper = os.open(self.uart_far, os.O_RDWR | os.O_NOCTTY)
        except BaseException:
            self.process.kill()
            self.process.wait()
            self.log.close()
            raise
        for fd in (self.usb_keeper, self.uart_keeper):
            raw(fd)

    def line(self, deadline):
        """The next line of the console, without its line end, or None at the deadline."""
        end = time.monotonic() + deadline
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    if self.buffer:
                        break
                    raise RuntimeError("the guest ended (QEMU status %s)" % self.process.wait())
                self.log.write(chunk)
                self.log.flush()
                self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\n")
        return text.decode(errors="replace").rstrip("\r")

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def message(self, deadline):
        """The next "@@ " line, or None at the deadline."""
        end = time.monotonic() + deadline
        while True:
            text = self.line(max(0.0, end - time.monotonic()))
            if text is None:
                return None
            at = text.find("@@ ")
            if at >= 0:
                return text[at + 3:]

    def close(self):
        for fd in (self.usb_keeper, self.uart_keeper):
            os.close(fd)
        if self.process.poll() is None:
            try:
                self.qmp.command("quit")
            except (OSError, RuntimeError):
                pass
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def raw(fd):
    import tty
    tty.setraw(fd)


def boot(kernel, initramfs, workdir, guest_script, tree=None):
    """A guest at its case runner's "ready", with the boot's time; KVM when it works, else TCG."""
    accels = ["kvm", "tcg"] if os.access("/dev/kvm", os.R_OK | os.W_OK) else ["tcg"]
    if accels == ["tcg"]:
        say("no usable /dev/kvm: the guest runs under TCG")
    for accel in accels:
        start = time.monotonic()
        try:
            guest = Guest(kernel, initramfs, workdir, accel, guest_script, tree)
        except (OSError, RuntimeError, KeyError) as error:
            with open(os.path.join(workdir, "console-%s.log" % accel), errors="replace") as log:
                told = " / ".join(log.read().strip().splitlines()[-3:])
            if accel == "kvm":
                say("QEMU did not start with KVM (%s: %s); trying TCG" % (error, told))
                continue
            raise SystemExit("vm: QEMU cannot run here: %s: %s" % (error, told))
        grace = KVM_GRACE if accel == "kvm" else 120.0
        first = guest.message(grace)
        if first is None and accel == "kvm":
            say("KVM: the guest said nothing within %.0f s (a kvm_pvm host?); "
                "falling back to TCG, which is slower" % grace)
            guest.close()
            continue
        while first is not None and first != "ready" and not first.startswith("FAIL boot"):
            first = guest.message(120.0)
        if first != "ready":
            guest.close()
            raise SystemExit("vm: the guest did not reach its case runner under %s: %s "
                             "(console in %s)" % (accel.upper(), first or "nothing said",
                                                  guest.log.name))
        took = time.monotonic() - start
        say("booted under %s in %.1f s" % (accel.upper(), took))
        return guest
    raise SystemExit("vm: QEMU could not boot the guest")


class Emulated:
    """velmor-line --emulate on a far end, ended when the case is done."""

    def __init__(self, line, far, *extra):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen([line, "--emulate", far, "--ready", *extra],
                                        stdout=self.output, stderr=subprocess.STDOUT,
                                        preexec_fn=end_with_us)
        wait_for_text(self.output, "ready:", 30.0, self.process)

    def polls(self):
        """The times of the polls it has seen so far, in seconds of the day."""
        self.output.seek(0)
        times = []
        for line in self.output.read().decode(errors="replace").splitlines():
            match = re.match(r"(\d\d):(\d\d):(\d\d\.\d+) +tester → module +poll ", line)
            if match:
                h, m, sec = match.groups()
                times.append(int(h) * 3600 + int(m) * 60 + float(sec))
        return times

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.seek(0)
        return self.output.read().decode(errors="replace")


def wait_for_text(file, text, deadline, process):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        file.seek(0)
        if text in file.read().decode(errors="replace"):
            return
        if process.poll() is not None:
            break
        time.sleep(0.05)
    file.seek(0)
    raise RuntimeError("%r not seen: %s" % (text, file.read().decode(errors="replace")[-400:]))


class Run:
    def __init__(self, guest, programs):
        self.guest = guest
        self.line, self.tester, self.emulator = programs
        self.far = {"ttyS1": guest.uart_far, "ttyUSB0": guest.usb_far}
        self.plugged = True
        self.played = None

    def unplug(self):
        self.guest.qmp.command("device_del", id="adapter")
        self.plugged = False

    def plug(self):
        self.guest.qmp.command("device_add", driver="usb-serial", id="adapter", chardev="usbline",
                               bus="xhci.0", serial=ADAPTER_SERIAL)
        self.plugged = True

    def polls(self):
        """Three polls more at the tester window's period, 2100 ms (a loaded TCG guest may be
        late by a little, never early by much)."""
        before = len(self.played.polls())
        end = time.monotonic() + 60
        while len(self.played.polls()) < before + 3:
            if time.monotonic() > end:
                return "no 3 polls within 60 s"
            time.sleep(0.1)
        times = self.played.polls()[before:]
        gaps = [round((b - a) * 1000) for a, b in zip(times, times[1:])]
        if any(gap < 2000 or gap > 2600 for gap in gaps):
            return "polls %s ms apart, 2100 expected" % gaps
        return "ok"

    def check(self):
        """velmor-line --check of the module the guest plays on its USB adapter."""
        done = subprocess.run([self.line, "--check", self.far["ttyUSB0"], "--period", "300"],
                              capture_output=True, text=True, timeout=120,
                              preexec_fn=end_with_us)
        if done.returncode != 0:
            return "the check: status %d: %s" % (done.returncode,
                                                 " / ".join(done.stdout.splitlines()[-4:]))
        return "ok"

    def case(self, name, deadline=120.0, emulate=None):
        """Runs one case of guest.sh; the host plays the module on `emulate`'s far end meanwhile."""
        played = self.played = Emulated(self.line, self.far[emulate]) if emulate else None
        self.guest.send("case " + name)
        verdict = None
        end = time.monotonic() + deadline
        while verdict is None:
            message = self.guest.message(max(0.0, end - time.monotonic()))
            if message is None:
                verdict = "FAIL %s no verdict within %.0f s" % (name, deadline)
            elif message.startswith("ASK "):
                self.guest.send(getattr(self, message.split()[1])() or "ok")
            elif message.startswith(("PASS %s" % name, "FAIL %s" % name)):
                verdict = message
            elif message.startswith("SAY "):
                say(message[4:])
        if played:
            text = played.end()
            if verdict.startswith("FAIL"):
                verdict += " | host's --emulate: " + " / ".join(text.strip().splitlines()[-5:])
        if not self.plugged:
            self.plug()
        return verdict


def cases():
    """The cases file: (name, the line the host plays the module on or None, deadline)."""
    chosen = []
    with open(os.path.join(HERE, "cases")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, emulate, deadline = line.split()
                chosen.append((name, None if emulate == "-" else emulate, float(deadline)))
    return chosen


def run(args):
    build_dir, results = args.build_dir, args.results
    programs = args.programs
    if os.path.exists(results):
        os.unlink(results)  # a run cut short leaves none, not an older run's
    if os.environ.get("VELMOR_NO_VM") == "1":
        say("skipped: VELMOR_NO_VM=1")
        with open(results, "w") as f:
            f.write("SKIP * VELMOR_NO_VM=1\n")
        return SKIPPED
    if shutil.which("qemu-system-x86_64") is None:
        with open(results, "w") as f:
            f.write("FAIL * qemu-system-x86_64 is missing (qemu-system-x86)\n")
        say("qemu-system-x86_64 is missing: install qemu-system-x86 (scripts/setup.sh test), "
            "or skip this step with VELMOR_NO_VM=1")
        return 1
    # The guest mounts tmpfs over /tmp and /run: a tree there (a clone CI made in /tmp, say) is
    # shared on its own and mounted at its own path, read-only, over the guest's tmpfs.
    reals = [os.path.realpath(p) for p in [HERE, build_dir] + programs]
    anew = ("/tmp/", "/run/", "/var/lock/")
    tree = None
    if any(r.startswith(anew) for r in reals):
        tree = os.path.commonpath(reals)
        parts = tree.strip("/").split("/")
        if any(r.startswith(("/dev/", "/proc/", "/sys/")) for r in reals) or len(parts) < 2 or \
                not tree.startswith(anew) or re.search(r"[\s,]", tree):
            with open(results, "w") as f:
                f.write("FAIL * %s is under a folder the guest mounts anew\n" % tree)
            say("%s is under a folder the guest mounts anew (a tmpfs), and cannot be shared with "
                "it (a folder of its own below /tmp or /run, without spaces or commas, can): "
                "build elsewhere" % tree)
            return 1
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="velmor-vm-")
    lines = []
    guest = None
    try:
        try:
            kernel, version = newest_kernel()
            initramfs = build_initramfs(build_dir, version)
            guest = boot(kernel, initramfs, workdir, os.path.join(HERE, "guest.sh"), tree)
        except (SystemExit, OSError) as error:
            lines.append("FAIL * %s" % error)
            print("%s; VELMOR_NO_VM=1 skips this step" % error, flush=True)
            return 1
        guest.send("programs %s %s %s" % tuple(os.path.abspath(p) for p in programs))
        chosen = [c for c in cases() if not args.only or c[0] in args.only]
        runner = Run(guest, programs)
        for name, emulate, deadline in chosen:
            case_start = time.monotonic()
            try:
                verdict = runner.case(name, deadline, emulate)
            except (RuntimeError, OSError) as error:
                verdict = "FAIL %s %s" % (name, error)
            say("%s (%.1f s)" % (verdict, time.monotonic() - case_start))
            lines.append(verdict)
            if "the guest ended" in verdict or "no verdict within" in verdict:
                # The guest is still in that case: what it says next would not be the next case's.
                lines += ["FAIL %s not run: %s got no verdict" % (later, name)
                          for later, _, _ in chosen[len(lines):]]
                break
    finally:
        if guest:
            guest.close()
        with open(results + ".part", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.rename(results + ".part", results)
        took = time.monotonic() - started
        if lines and all(line.startswith("PASS") for line in lines):
            shutil.rmtree(workdir, ignore_errors=True)
            say("the step took %.1f s" % took)
        else:
            say("the step took %.1f s; the guest's console is in %s" % (took, workdir))
    # Each case's verdict is a test of its own (vm.py result); this step fails when one did not run.
    return 0 if len(lines) == len(chosen) else 1


def result(args):
    if os.environ.get("VELMOR_NO_VM") == "1":
        print("skipped: VELMOR_NO_VM=1")
        return SKIPPED
    try:
        with open(args.results) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        print("the VM step left no results (%s)" % args.results)
        return 1
    for line in lines:
        word, name, *rest = line.split(" ", 2) + [""]
        if name in (args.case, "*"):
            print(line)
            return {"PASS": 0, "SKIP": SKIPPED}.get(word, 1)
    print("case %s did not run" % args.case)
    return 1


def main():
    import argparse
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("--build-dir", required=True)
    r.add_argument("--results", required=True)
    r.add_argument("--only", action="append")
    r.add_argument("programs", nargs=3)
    one = sub.add_parser("result")
    one.add_argument("--results", required=True)
    one.add_argument("case")
    args = parser.parse_args()
    sys.exit(run(args) if args.what == "run" else result(args))


if __name__ == "__main__":
    main()

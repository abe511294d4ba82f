"""A virtual screen of a test's own, for the Python end-to-end scripts."""
import os
import select
import subprocess
import time


def start_xvfb(log, size="1024x768"):
    """Starts Xvfb on a free display; returns (the server's process, ":N"), or None when no
    server came up. Servers started at the same moment can race for one display number, and
    the loser exits: it is tried again, five times in all."""
    for _ in range(5):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                   f"{size}x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                  stdout=log, stderr=log)
        os.close(write_end)
        text, end = b"", time.monotonic() + 30
        while not text.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read_end], [], [], 1)
            chunk = os.read(read_end, 64) if ready else b""
            if ready and not chunk:
                break  # the server went away
            text += chunk
        # Closed only once the whole line is read: the server fails when it cannot write.
        os.close(read_end)
        if text.endswith(b"\n") and server.poll() is None:
            return server, ":" + text.decode().strip()
        server.kill()
        server.wait()
    return None

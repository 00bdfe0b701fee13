"""What the Python benchmarks of ens-server share: the server started as
they run it, and the records and /proc figures they measure it with.
Imported from the benchmark's own folder (python3 bench/NAME.py)."""
import struct
import subprocess
import sys
import threading
import time


def record(kind, name, value=""):
    # type, name[50], value[50], reserved[3], sender[16]
    return struct.pack("B50s50s3x16s", kind, name.encode(), value.encode(), b"\0" * 16)


def status(pid, field):
    """One figure of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), -1 if absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


class Server:
    """ens-server run as `binary args...`, returned once it says it is ready
    (the benchmark ends if it does not within 10 s). Its standard error
    gathers in `lines`, read by a thread of its own so that a server that
    logs a lot never waits on the pipe."""

    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary, *args], stderr=subprocess.PIPE)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.time() + 10
        while not any(b"ready" in line for line in self.lines):
            if time.time() > deadline or self.proc.poll() is not None:
                sys.exit("server not ready")
            time.sleep(0.05)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)

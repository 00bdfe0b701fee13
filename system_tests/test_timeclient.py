#!/usr/bin/python3
"""timeclient against chrony, a real NTP server, inside the lab.

chrony serves on 127.0.0.1:123 of the lab's private network. timeclient runs
in a mount namespace of its own whose /etc/hosts maps the chosen table entry's
host name to 127.0.0.1, so its "public" time server is the lab's chrony and
nothing ever leaves the machine. Run one test:
test_timeclient.py TimeclientAgainstChrony.test_...
"""

import calendar
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()

PROMPT = "Press any key followed by 'enter' to quit"
UNIX_TIME = re.compile(r"^Unix Time \(seconds sine 1970\):(-?\d+)$")
CLOCK = re.compile(r"^Current time   Hour:(\d+)  Minute:(\d+)  Second:(\d+)$")
RECEIVE_FAILED = "!!! NTP Receive Failed in Time Service Client Library !!!"
NOT_RESOLVED = ("!!! Time Service IP address could not be resolved by the library !!!"
                "   QUITTING")
INDEX = 1  # the table entry whose name the lab maps to chrony


def ntp_answers(address="127.0.0.1", timeout=0.5):
    """True when an NTP server at address answers a client request."""
    request = bytearray(48)
    request[0] = 0xE3  # LI 3, version 4, mode 3 (client)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(request, (address, 123))
            reply = s.recv(48)
        except OSError:
            return False
    return len(reply) == 48 and reply[0] & 0x07 == 4 and reply[1] == 1


def udp_port_of(pid):
    """The local port of the UDP socket that process pid holds, once it has
    one (a socket gets its port with its first send)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open(f"/proc/{pid}/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                return int(fields[1].split(":")[1], 16)
    return None


class StraySender:
    """Sends 48-byte datagrams that look like answers (Unix time 666) from a
    port of its own to one port, `rate` a second, until stopped."""

    def __init__(self, port, rate=100):
        self.sent = 0
        self._stop = threading.Event()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        packet = bytearray(48)
        packet[0] = 0x24  # LI 0, version 4, mode 4 (server)
        packet[40:44] = struct.pack("!I", 2208988800 + 666)
        self._thread = threading.Thread(target=self._run, args=(bytes(packet), port, rate))
        self._thread.start()

    def _run(self, packet, port, rate):
        while not self._stop.wait(1 / rate):
            self._socket.sendto(packet, ("127.0.0.1", port))
            self.sent += 1

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._socket.close()


class Timeclient:
    """One run of timeclient, with the host name of entry INDEX mapped (or
    not) to an address in its own /etc/hosts."""

    def __init__(self, workdir, host_name, address):
        hosts = os.path.join(workdir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost\n")
            if address:
                f.write(f"{address}\t{host_name}\n")
        self.process = enslab.Process(
            "timeclient",
            ["unshare", "--mount", "--propagation", "private", "--",
             "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
             hosts, enslab.program("timeclient"), str(INDEX)],
            os.path.join(workdir, "timeclient.out"), dict(os.environ), stdin=subprocess.PIPE)
        self.popen = self.process.popen
        self.started = time.time()

    def output(self):
        return self.process.output()

    def lines(self):
        return self.output().split("\n")

    def type(self, text):
        self.popen.stdin.write(text.encode())
        self.popen.stdin.flush()

    def reading_again(self):
        """True once it has taken all that was typed and waits in a read of
        its standard input (system call 0 on descriptor 0)."""
        unread = struct.unpack("i", fcntl.ioctl(self.popen.stdin, termios.FIONREAD, bytes(4)))[0]
        try:
            with open(f"/proc/{self.popen.pid}/syscall") as f:
                call = f.read().split()[:2]
        except OSError:
            return False
        return unread == 0 and call == ["0", "0x0"]

    def close(self):
        self.process.stop(signal.SIGKILL)
        self.popen.stdin.close()


class TimeclientAgainstChrony(enslab.ProcessTest):

    FOLDER_PREFIX = "timeclient-system-"

    def setUp(self):
        super().setUp()
        self.host_name = self.table_name(INDEX)

    def table_name(self, index):
        """The host name of a table entry, as the usage text prints it."""
        usage = subprocess.run([enslab.program("timeclient")], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=10).stdout
        match = re.search(rf"^{index:2d}  (\S+?)\(Location:", usage, re.M)
        self.assertIsNotNone(match, usage)
        return match.group(1)

    def start_chrony(self):
        conf = os.path.join(self.dir, "chrony.conf")
        with open(conf, "w") as f:
            f.write(f"port 123\nbindaddress 127.0.0.1\ncmdport 0\nlocal stratum 1\n"
                    f"allow 127.0.0.1\ndriftfile {self.dir}/drift\n"
                    f"pidfile {self.dir}/chronyd.pid\n")
        chrony = self.start("chronyd", [enslab.peer_program("chronyd"), "-d", "-x", "-u", "root", "-f", conf])
        enslab.wait_for(lambda: chrony.alive() and ntp_answers(), 20,
                        interval=0.2, what="chronyd to answer on 127.0.0.1:123")

    def run_to_prompt(self, address, timeout):
        client = Timeclient(self.dir, self.host_name, address)
        self.addCleanup(client.close)
        enslab.wait_for(lambda: PROMPT in client.output() or client.popen.poll() is not None,
                        timeout, interval=0.1, what=lambda: f"the prompt:\n{client.output()}")
        return client

    def answer_prompt(self, client):
        """Enter on an empty line keeps the prompt waiting; a character ends it."""
        client.type("\n")
        enslab.wait_for(lambda: client.reading_again() or client.popen.poll() is not None, 10,
                        what="the empty line taken")
        self.assertIsNone(client.popen.poll(), "an empty line ended the prompt")
        client.type("x\n")
        return client.popen.wait(10)

    def test_five_answers_from_chrony(self):
        self.start_chrony()
        client = Timeclient(self.dir, self.host_name, "127.0.0.1")
        self.addCleanup(client.close)

        # Each answer, as it appears, holds the time of that moment.
        seen = []

        def note_new_answers():
            times = [int(m.group(1)) for m in map(UNIX_TIME.match, client.lines()) if m]
            if len(times) > len(seen):
                seen.append((times[len(seen)], time.time()))
            return len(seen) >= 5

        enslab.wait_for(note_new_answers, 45, what=lambda: f"five answers:\n{client.output()}")
        for unix_time, arrived in seen:
            self.assertLessEqual(abs(unix_time - arrived), 2, (unix_time, arrived))
        gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
        self.assertTrue(all(5 <= gap <= 7 for gap in gaps), gaps)

        enslab.wait_for(lambda: PROMPT in client.output(), 15, what="the prompt")
        self.assertEqual(self.answer_prompt(client), 0, client.output())

        lines = client.lines()
        self.assertEqual(lines[:6], [
            "Time Service Client (Console Application - uses library)",
            "-" * 56, "",
            f"Time Service Domain: {self.host_name}",
            "Time Service IP address (resolved by the library): 127.0.0.1", ""])
        self.assertEqual(lines[6:8],
                         ["Ask Time Service for timestamp 5 times, at 5-second intervals", ""])
        blocks = lines[8:8 + 15]
        for i in range(5):
            unix_line, clock_line, empty = blocks[3 * i:3 * i + 3]
            unix_time = int(UNIX_TIME.match(unix_line).group(1))
            clock = CLOCK.match(clock_line)
            self.assertIsNotNone(clock, clock_line)
            utc = time.gmtime(unix_time)
            self.assertEqual(tuple(map(int, clock.groups())),
                             (utc.tm_hour, utc.tm_min, utc.tm_sec), clock_line)
            self.assertEqual(calendar.timegm(utc), unix_time)
            self.assertEqual(empty, "")
        self.assertEqual(lines[23:], [PROMPT, ""])

    def test_five_answers_under_a_stray_flood(self):
        # Strays at 100 a second from another port fill the receive buffer
        # in each 5 s pause; every query is still answered by chrony.
        self.start_chrony()
        client = Timeclient(self.dir, self.host_name, "127.0.0.1")
        self.addCleanup(client.close)
        port = enslab.wait_for(lambda: udp_port_of(client.popen.pid), 15,
                               what="timeclient's socket")
        strays = StraySender(port)
        self.addCleanup(strays.stop)
        enslab.wait_for(lambda: PROMPT in client.output(), 45,
                        what=lambda: f"the prompt:\n{client.output()}")
        strays.stop()
        self.assertGreater(strays.sent, 1000)  # the flood went on through the run
        output = client.output()
        self.assertEqual(output.count(RECEIVE_FAILED), 0, output)
        times = [int(m.group(1)) for m in map(UNIX_TIME.match, client.lines()) if m]
        self.assertEqual(len(times), 5, output)
        for unix_time in times:
            self.assertLessEqual(abs(unix_time - time.time()), 30, output)
        self.assertEqual(self.answer_prompt(client), 0, output)

    def test_no_answer_from_a_silent_server(self):
        # The name resolves to the lab's own address, where nothing serves
        # NTP: every query fails after its wait, and the run still ends well.
        self.assertFalse(ntp_answers())
        client = self.run_to_prompt("127.0.0.1", timeout=45)
        self.assertEqual(client.output().count(RECEIVE_FAILED), 5, client.output())
        self.assertEqual(client.output().count("Unix Time"), 0)
        self.assertEqual(self.answer_prompt(client), 0, client.output())

    def test_name_that_does_not_resolve(self):
        # No mapping, and the lab has no name server: the name stays unknown.
        client = self.run_to_prompt(None, timeout=30)
        lines = client.lines()
        self.assertEqual(lines[3:], [f"Time Service Domain: {self.host_name}", NOT_RESOLVED, "",
                                     PROMPT, ""])
        self.assertEqual(self.answer_prompt(client), 256 - 5, client.output())


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings=False)  # keeps enslab's filters

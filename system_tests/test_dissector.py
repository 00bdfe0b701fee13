#!/usr/bin/python3
"""The Wireshark dissector (as installed) read by Debian's tshark, on
captures of ens-server's traffic made in the lab with dumpcap: records from
ens-pub and ens-sub, records that share a segment or are split across two,
and the Directory Service's datagrams.

Run one test: test_dissector.py Dissector.test_...
"""

import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import termios
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()
import test_notification  # noqa: E402  (its LabTest drives the GUI clients)

FIELDS = ["ens.type", "ens.name", "ens.value", "ens.sender", "ens.resolve.addr", "ens.resolve.port"]


def dissector():
    return os.environ.get("ENS_DISSECTOR", os.path.join(enslab.ROOT, "wireshark", "ens.lua"))


def record(kind, name, value, sender):
    """A record laid out byte by byte, for what no real client sends."""
    address, port = sender
    return (bytes([kind]) + name.ljust(50, b"\0") + value.ljust(50, b"\0") + bytes(3)
            + struct.pack("<H", 2) + struct.pack(">H", port) + socket.inet_aton(address) + bytes(8))


class Capture:
    """dumpcap on the lab's loopback, from construction to stop()."""

    def __init__(self, path):
        self.path = path
        self.process = enslab.Process("dumpcap", ["dumpcap", "-i", "lo", "-w", path], path + ".log",
                                      dict(os.environ))
        enslab.wait_for(lambda: "Capturing on" in self.messages() or not self.process.alive(), 20,
                        what="dumpcap to start")
        if not self.process.alive():
            raise RuntimeError("dumpcap ended: " + self.messages())
        self.packets_before = loopback_packets()

    def messages(self):
        return self.process.output()

    def taken(self):
        """The packet count dumpcap last reported."""
        counts = re.findall(r"Packets: (\d+)", self.messages())
        return int(counts[-1]) if counts else 0

    def stop(self):
        # dumpcap writes out what it holds on SIGTERM, once it has taken
        # every packet the interface carried; the test's last datagram,
        # expected in the file, shows that it did.
        enslab.wait_for(lambda: self.taken() >= loopback_packets() - self.packets_before, 20,
                        what=lambda: f"dumpcap to take every packet: {self.messages()!r}")
        self.process.stop(signal.SIGTERM, 20)


def loopback_packets():
    """Packets lo has received in this network namespace."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counts = line.partition(":")
            if name.strip() == "lo":
                return int(counts.split()[1])
    raise RuntimeError("no lo in /proc/net/dev")


def unacknowledged(sock):
    """Bytes sent on a TCP socket that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, bytes(4)))[0]


def tshark_fields(path, fields, display_filter="ens"):
    result = subprocess.run(
        ["tshark", "-r", path, "-X", "lua_script:" + dissector(), "-Y", display_filter, "-T", "fields",
         "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"]
        + [a for field in fields for a in ("-e", field)],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("tshark failed: " + result.stderr)
    noise = [line for line in result.stderr.splitlines() if "Running as user" not in line]
    if noise:
        raise AssertionError("tshark said: " + "\n".join(noise))
    return [line.split("|") for line in result.stdout.splitlines()]


class Dissector(enslab.ProcessTest):

    FOLDER_PREFIX = "ens-dissector-"

    def run_tool(self, tool, *args, host=2, stdin=""):
        result = subprocess.run([enslab.LAB, "host", str(host), "--", enslab.program(tool), *args],
                                input=stdin.encode(), capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, b""), tool)

    def test_records_and_directory_in_a_lab_capture(self):
        path = os.path.join(self.dir, "ens.pcapng")
        capture = Capture(path)
        server = self.start("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1", "--verbose"], 1)
        enslab.wait_for(lambda: "ens-server: ready" in server.output(), 20, what="ens-server to get ready")
        sub = self.start("ens-sub", [enslab.program("ens-sub"), "--count", "4", "TemperatureChange"], 3)
        enslab.wait_for(lambda: " subscribed to " in server.output(), 20, what="the subscription")
        self.run_tool("ens-pub", "TemperatureChange", "42")
        # Its update out before the next publishes come, or the server may
        # send two updates in one segment (one row in the capture).
        enslab.wait_for(lambda: sub.output().count("\n") >= 1, 10, what=lambda: f"the update: {sub.output()!r}")

        # A scripted client: two records in one segment, then one split in
        # two segments, which real clients never send.
        with socket.create_connection(("127.0.0.1", 4000)) as peer:
            peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sender = ("192.168.0.7", 8002)
            peer.sendall(record(2, b"TemperatureChange", b"51", sender)
                         + record(2, b"HumidityChange", b"7", sender))
            enslab.wait_for(lambda: sub.output().count("\n") >= 2, 10,
                            what=lambda: f"two updates: {sub.output()!r}")
            split = record(2, b"TemperatureChange", b"split", sender)
            peer.sendall(split[:60])
            enslab.wait_for(lambda: unacknowledged(peer) == 0, 10, what="the first piece acknowledged")
            peer.sendall(split[60:])
            enslab.wait_for(lambda: sub.output().count("\n") >= 3, 10, what=lambda: f"3 updates: {sub.output()!r}")
            peer.sendall(record(9, b"", b"", sender))  # closes the connection
            peer.settimeout(10)
            self.assertEqual(peer.recv(1), b"", "the server closes a connection that sends a bad record")

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as odd:
            odd.bind(("127.0.0.5", 0))
            odd.sendto(b"RESOL", ("127.0.0.1", 8008))
        capture.stop()

        rows = tshark_fields(path, FIELDS)
        # Frames that carry nothing but TCP segments of a record hold no row.
        sender = re.compile(r"^127\.0\.0\.1:\d+$")
        expected = [
            # (type, name, value, sender, resolve address, resolve port)
            ("", "", "", "", "", ""),  # ens-sub's resolve request
            ("", "", "", "", "127.0.0.1", "4000"),
            ("0", "TemperatureChange", "", sender, "", ""),
            ("", "", "", "", "", ""),  # ens-pub's request
            ("", "", "", "", "127.0.0.1", "4000"),
            ("2", "TemperatureChange", "42", sender, "", ""),
            ("3", "TemperatureChange", "42", sender, "", ""),
            ("2,2", "TemperatureChange,HumidityChange", "51,7", "192.168.0.7:8002,192.168.0.7:8002", "", ""),
            ("3", "TemperatureChange", "51", sender, "", ""),
            ("2", "TemperatureChange", "split", "192.168.0.7:8002", "", ""),
            ("3", "TemperatureChange", "split", sender, "", ""),
            ("9", "", "", "192.168.0.7:8002", "", ""),
            ("", "", "", "", "", ""),  # the 5-byte datagram
        ]
        self.assertEqual(len(rows), len(expected), rows)
        for row, want in zip(rows, expected):
            with self.subTest(row=row):
                for got, field in zip(row, want):
                    if isinstance(field, re.Pattern):
                        self.assertRegex(got, field)
                    else:
                        self.assertEqual(got, field)

        info = subprocess.run(["tshark", "-r", path, "-X", "lua_script:" + dissector(), "-Y", "ens",
                               "-T", "fields", "-e", "_ws.col.Info", "-e", "_ws.expert.message"],
                              capture_output=True, text=True, timeout=60).stdout.splitlines()
        # Wireshark's UDP dissector flags any datagram from or to ports
        # 33434-33535 as a "Possible traceroute: hop #N, attempt #M" (a comma
        # of its own), and a client's ephemeral port can fall there: only the
        # ENS dissector's own findings count.
        def ours(line):
            text, _, expert = line.partition("\t")
            expert = re.sub(r"Possible traceroute: hop #\d+, attempt #\d+", "", expert)
            return [text, ",".join(m for m in expert.split(",") if m)]
        self.assertEqual([ours(line) for line in info], [
            ["Resolve request RESOLVE:Event_NS", ""],
            ["Resolve reply 127.0.0.1:4000", ""],
            ["Subscribe TemperatureChange", ""],
            ["Resolve request RESOLVE:Event_NS", ""],
            ["Resolve reply 127.0.0.1:4000", ""],
            ["Publish TemperatureChange=42", ""],
            ["Update TemperatureChange=42", ""],
            ["Publish TemperatureChange=51, Publish HumidityChange=7", ""],
            ["Update TemperatureChange=51", ""],
            ["Publish TemperatureChange=split", ""],
            ["Update TemperatureChange=split", ""],
            ["Type 9 ", "Unknown record type,Empty event name"],
            ["Directory datagram of 5 bytes", "Neither a request (50 bytes) nor a reply (8 bytes)"],
        ])


class DemoTraffic(test_notification.LabTest):
    """The demo's layout (ens-server on host 1, Varnel on 2, Ostrum on 3),
    driven by key presses while dumpcap records."""

    def test_what_the_demo_sends(self):
        path = os.path.join(self.session.dir, "demo.pcapng")
        capture = Capture(path)
        server, varnel, (ostrum,) = self.start_connected()
        self.click(ostrum, test_notification.TEMPERATURE_BUTTON)
        self.move(varnel, test_notification.TEMPERATURE, "Right")
        self.wait_update(ostrum, "TemperatureChange", "51")
        self.close_window(ostrum)
        self.close_window(varnel)
        capture.stop()

        rows = tshark_fields(path, ["ip.src", "udp.srcport"] + FIELDS)
        requests = [r[:2] for r in rows if r[2:] == ["", "", "", "", "", ""]]
        self.assertEqual(sorted(requests), [["127.0.0.2", "8002"], ["127.0.0.3", "8002"]])
        replies = [r[6:] for r in rows if r[6]]
        self.assertEqual(replies, [["127.0.0.1", "4000"]] * 2)
        records = [r[2:6] for r in rows if r[2]]
        self.assertEqual(records, [
            # the GUI clients write their UDP address into every record
            ["0", "TemperatureChange", "", "127.0.0.3:8002"],
            ["2", "TemperatureChange", "51", "127.0.0.2:8002"],
            ["3", "TemperatureChange", "51", records[2][3]],
        ])
        self.assertRegex(records[2][3], r"^127\.0\.0\.1:\d+$")


if __name__ == "__main__":
    unittest.main()

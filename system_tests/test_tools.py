#!/usr/bin/python3
"""ens-pub and ens-sub against the real ens-server in the lab, with and
without --server, beside a client holding the GUI clients' port, and with
bad input.

Hosts: ens-server on 127.0.0.1, publishers on 127.0.0.2, subscribers on
127.0.0.3. Run one test: test_tools.py Tools.test_...
"""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()

SERVER = "127.0.0.1:4000"
NAME_49 = "N" * 49
VALUE_49 = "v" * 49


def on_host(host, argv):
    return [enslab.LAB, "host", str(host), "--"] + argv


def run(tool, *args, host=2, stdin="", timeout=30):
    """One run of ens-pub or ens-sub to its end: (status, stdout, stderr)."""
    result = subprocess.run(on_host(host, [enslab.program(tool), *args]), input=stdin.encode(),
                            capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class ToolsTest(enslab.ProcessTest):

    FOLDER_PREFIX = "ens-tools-"

    def start_server(self):
        server = self.start("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1", "--verbose"], 1)
        enslab.wait_for(lambda: "ens-server: ready" in server.output(), 20, what="ens-server to get ready")
        return server

    def start_subscriber(self, server, names, options=(), count=1, host=3, wrapper=()):
        """ens-sub (with --count unless count is None), returned once the
        server has taken its subscriptions; wrapper comes before it."""
        before = server.output().count(" subscribed to ")
        counted = [] if count is None else ["--count", str(count)]
        sub = self.start("ens-sub", [*wrapper, enslab.program("ens-sub"), *counted, *options, *names], host)
        enslab.wait_for(lambda: server.output().count(" subscribed to ") >= before + len(names), 20,
                        what=lambda: f"the subscriptions of ens-sub; its output: {sub.output()!r}")
        return sub

    def finished(self, process, timeout=20):
        status = process.wait(timeout)
        return status, process.output()


class Tools(ToolsTest):

    def test_publish_and_watch_through_server_option(self):
        server = self.start_server()
        sub = self.start_subscriber(server, ["TemperatureChange", "HumidityChange", NAME_49],
                                    ["--server", SERVER], count=5)
        self.assertEqual(run("ens-pub", "--server", SERVER, "TemperatureChange", "42"), (0, "", ""))
        self.assertEqual(run("ens-pub", "--server", SERVER, "-t", "2", "HumidityChange", "-5"), (0, "", ""))
        lines = "HumidityChange   57 %\r\n\nTemperatureChange\t\n" + NAME_49 + " " + VALUE_49 + "\n"
        self.assertEqual(run("ens-pub", "--server=" + SERVER, stdin=lines), (0, "", ""))
        self.assertEqual(self.finished(sub), (0,
                         "TemperatureChange 42\n"
                         "HumidityChange -5\n"
                         "HumidityChange 57 %\n"
                         "TemperatureChange \n"
                         + NAME_49 + " " + VALUE_49 + "\n"))

    def test_found_through_the_directory_beside_a_gui_client(self):
        server = self.start_server()
        # What a GUI client on each host holds: UDP port 8002 of its address.
        for host in (2, 3):
            held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.bind((f"127.0.0.{host}", 8002))
            self.addCleanup(held.close)
        sub = self.start_subscriber(server, ["TemperatureChange"], count=2)
        self.assertEqual(run("ens-pub", "TemperatureChange", "1"), (0, "", ""))
        self.assertEqual(run("ens-pub", "OtherEvent", "x"), (0, "", ""))
        self.assertEqual(run("ens-pub", stdin="TemperatureChange 2\n"), (0, "", ""))
        self.assertEqual(self.finished(sub), (0, "TemperatureChange 1\nTemperatureChange 2\n"))
        log = server.output()
        for host in (2, 3):
            self.assertIn(f"directory answered 127.0.0.{host}:", log)
        self.assertNotIn(":8002:", log)

    def test_found_through_the_directory_where_the_name_does_not_resolve(self):
        hosts, resolver = os.path.join(self.dir, "hosts"), os.path.join(self.dir, "resolv.conf")
        with open(hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost\n")
        with open(resolver, "w") as f:  # nobody at port 53: the name lookup fails at once
            f.write("nameserver 127.0.0.1\n")
        # A computer whose name no hosts file knows, as in a fresh container.
        unnamed = ["unshare", "--mount", "--uts", "--propagation", "private", "--", "sh", "-c",
                   'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && hostname unnamed && '
                   'shift && exec "$@"', hosts, resolver]
        server = self.start_server()
        cases = [
            # (the network's default route, if any, and where the broadcast comes from)
            (None, "127.0.0.1"),  # only loopback: the directory on this computer
            ("default dev lo src 127.0.0.9", "127.0.0.9"),  # the route chooses
        ]
        for route, source in cases:
            with self.subTest(route=route):
                if route:
                    subprocess.run(["ip", "route", "add", *route.split()], check=True)
                    self.addCleanup(subprocess.run, ["ip", "route", "del", *route.split()])
                self.assertEqual(subprocess.run(on_host(3, unnamed + ["getent", "hosts", "unnamed"])).returncode, 2,
                                 "the computer's name resolves")
                sub = self.start_subscriber(server, ["TemperatureChange"], wrapper=unnamed)
                result = subprocess.run(on_host(2, unnamed + [enslab.program("ens-pub"), "TemperatureChange", source]),
                                        capture_output=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.finished(sub), (0, f"TemperatureChange {source}\n"))
                self.assertIn(f"directory answered {source}:", server.output())

    def test_received_text_is_shown_as_plain_text(self):
        server = self.start_server()
        name = "Odd name\x1b]0;"
        sub = self.start_subscriber(server, [name], ["--server", SERVER])
        self.assertEqual(run("ens-pub", "--server", SERVER, name, "a\\b\x07 \x1b[31mredé"), (0, "", ""))
        self.assertEqual(self.finished(sub), (0, "Odd\\x20name\\x1b]0; a\\\\b\\x07 \\x1b[31mred\\xc3\\xa9\n"))

    def test_bad_input(self):
        too_long = "N" * 50
        cases = [
            # (tool, arguments, standard input, status, the one line on stderr)
            ("ens-pub", ["", "1"], "", 64, "empty event name"),
            ("ens-pub", [too_long, "1"], "", 64, "event name of 50 bytes is too long (at most 49)"),
            ("ens-pub", ["TemperatureChange", "v" * 50], "", 64, "value of 50 bytes is too long (at most 49)"),
            ("ens-pub", ["TemperatureChange"], "", 64, "a NAME needs a VALUE"),
            ("ens-pub", ["a", "b", "c"], "", 64, "too many arguments"),
            ("ens-pub", ["--server", "127.0.0.1", "a", "1"], "", 64, "bad server '127.0.0.1' (HOST:PORT expected)"),
            ("ens-pub", ["--server", ":4000", "a", "1"], "", 64, "bad server ':4000' (HOST:PORT expected)"),
            ("ens-pub", ["--server", "127.0.0.1:0", "a", "1"], "", 64, "bad server port '0' (1 to 65535)"),
            ("ens-pub", ["--server", "127.0.0.1:65536", "a", "1"], "", 64, "bad server port '65536' (1 to 65535)"),
            ("ens-pub", ["--server", "127.0.0.1:40x0", "a", "1"], "", 64, "bad server port '40x0' (1 to 65535)"),
            ("ens-pub", ["--timeout", "0", "a", "1"], "", 64,
             "bad timeout '0' (seconds, more than 0 and at most 3600)"),
            ("ens-pub", ["--server"], "", 64, "option '--server' needs a value"),
            ("ens-pub", ["--bogus", "a", "1"], "", 64, "unknown option '--bogus'"),
            ("ens-pub", ["-xh", "a", "1"], "", 64, "unknown option '-x'"),
            ("ens-pub", ["--server", SERVER], "TemperatureChange 1\n\n" + too_long + " 2\nHumidityChange 3\n", 65,
             "standard input, line 3: event name of 50 bytes is too long (at most 49)"),
            ("ens-pub", ["--server", SERVER], " TemperatureChange 1\n", 65, "standard input, line 1: empty event name"),
            ("ens-pub", ["--server", SERVER], "TemperatureChange " + "v" * 50 + "\n", 65,
             "standard input, line 1: value of 50 bytes is too long (at most 49)"),
            ("ens-sub", [], "", 64, "no event NAME given"),
            ("ens-sub", ["TemperatureChange", ""], "", 64, "empty event name"),
            ("ens-sub", [too_long], "", 64, "event name of 50 bytes is too long (at most 49)"),
            ("ens-sub", ["--count", "0", "TemperatureChange"], "", 64, "bad count '0' (a whole number from 1)"),
            ("ens-sub", ["--wait", "0", "TemperatureChange"], "", 64,
             "bad wait '0' (seconds, more than 0 and at most 86400)"),
            ("ens-sub", ["-w", "1e9", "TemperatureChange"], "", 64,
             "bad wait '1e9' (seconds, more than 0 and at most 86400)"),
            ("ens-sub", ["--wait"], "", 64, "option '--wait' needs a value"),
            ("ens-sub", ["--server", "host:port", "TemperatureChange"], "", 64, "bad server port 'port' (1 to 65535)"),
        ]
        server = self.start_server()
        sub = self.start_subscriber(server, ["TemperatureChange"], ["--server", SERVER])
        for tool, args, stdin, status, message in cases:
            with self.subTest(tool=tool, args=args, stdin=stdin):
                self.assertEqual(run(tool, *args, stdin=stdin), (status, "", f"{tool}: {message}\n"))
        # The good line before the bad one was published, and nothing after it.
        self.assertEqual(self.finished(sub), (0, "TemperatureChange 1\n"))
        self.assertNotIn("HumidityChange", server.output())


class Background(ToolsTest):

    def test_it_returns_once_subscribed_and_prints_the_updates_after(self):
        server = self.start_server()
        # Each publish straight after the return; without --background half
        # of them came before the subscription.
        for i in range(20):
            out = os.path.join(self.dir, f"sub-{i}.out")
            with open(out, "wb") as f:
                # Output to a file: the process that goes on holds it open.
                status = subprocess.run(on_host(3, [enslab.program("ens-sub"), "--server", SERVER,
                                                    "--background", "--count", "1", "--wait", "20",
                                                    f"Name{i}"]),
                                        stdout=f, stderr=f, timeout=30).returncode
            self.assertEqual(status, 0)
            self.assertEqual(run("ens-pub", "--server", SERVER, f"Name{i}", str(i)), (0, "", ""))
            enslab.wait_for(lambda: open(out, encoding="utf-8").read() == f"Name{i} {i}\n", 20,
                            what=lambda: f"the update in {open(out, encoding='utf-8').read()!r}")

    def test_a_failure_before_it_is_subscribed_is_the_commands_own(self):
        self.assertEqual(run("ens-sub", "--server", "127.0.0.1:4001", "--background", "a"),
                         (69, "", "ens-sub: connection to 127.0.0.1:4001 refused\n"))

    def test_the_readmes_lab_example_pasted_as_written_gets_the_update(self):
        with open(os.path.join(enslab.ROOT, "README.md"), encoding="utf-8") as f:
            blocks = f.read().split("```sh\n")
        block = next(b[:b.index("```")] for b in blocks
                     if b.startswith("lab/lab run -- bash\n") and "ens-sub" in b)
        self.assertEqual(len(block.splitlines()), 4, block)
        for built, name in (("build/ens_server/", "ens-server"), ("build/ens_tools/", "ens-pub"),
                            ("build/ens_tools/", "ens-sub")):
            block = block.replace(built + name, enslab.program(name))
        # On one core, where the subscriber and the publisher race for it,
        # the example with `ens-sub &` lost the update 4 times in 6.
        one_core = str(min(os.sched_getaffinity(0)))
        for attempt in range(5):
            out = os.path.join(self.dir, f"paste-{attempt}.out")
            with open(out, "wb") as f:
                # Pasted at once into a shell: the lab's shell reads on.
                shell = subprocess.Popen(["taskset", "-c", one_core, "bash"], stdin=subprocess.PIPE,
                                         stdout=f, stderr=f,
                                         cwd=enslab.ROOT, start_new_session=True)
            try:
                shell.communicate(block.encode(), timeout=30)
                enslab.wait_for(lambda: "TemperatureChange 42\n" in open(out, encoding="utf-8").read(), 20,
                                what=lambda: f"the update; the paste printed {open(out, encoding='utf-8').read()!r}")
            finally:
                # The server the example leaves running in the lab's shell.
                os.killpg(shell.pid, signal.SIGKILL)


class Wait(ToolsTest):

    def test_wait_bounds_the_wait_for_updates(self):
        cases = [
            # (--count, --wait, updates published, status, output, ends at the wait)
            (1, "1", 0, 75, "ens-sub: no update within 1 s\n", True),
            (None, "1.5", 0, 75, "ens-sub: no update within 1.5 s\n", True),
            (None, "3", 1, 0, "TemperatureChange 1\n", True),
            (2, "3", 1, 75, "TemperatureChange 1\nens-sub: only 1 of 2 updates within 3 s\n", True),
            (1, "60", 1, 0, "TemperatureChange 1\n", False),
        ]
        server = self.start_server()
        for count, wait, updates, status, output, at_the_wait in cases:
            with self.subTest(count=count, wait=wait, updates=updates):
                started = time.monotonic()
                sub = self.start_subscriber(server, ["TemperatureChange"], ["--server", SERVER, "--wait", wait],
                                            count=count)
                for value in range(1, updates + 1):
                    self.assertEqual(run("ens-pub", "--server", SERVER, "TemperatureChange", str(value)), (0, "", ""))
                self.assertEqual(self.finished(sub, timeout=90), (status, output))
                took = time.monotonic() - started
                if at_the_wait:
                    self.assertGreaterEqual(took, float(wait))
                    self.assertLess(took, float(wait) + 10, "about the time asked")
                else:
                    self.assertLess(took, 30, "the count reached ends the wait")


class NoServer(ToolsTest):

    def test_nobody_to_talk_to(self):
        cases = [
            # (tool, arguments, status, the one line on stderr)
            ("ens-pub", ["--server", "127.0.0.1:4001", "a", "1"], 69, "connection to 127.0.0.1:4001 refused"),
            ("ens-sub", ["--server", "127.0.0.1:4001", "a"], 69, "connection to 127.0.0.1:4001 refused"),
            ("ens-pub", ["--timeout", "1.5", "a", "1"], 69,
             "no answer from the Directory Service (255.255.255.255:8008) within 1.5 s; "
             "name the server with --server HOST:PORT"),
            ("ens-sub", ["--timeout", "1", "a"], 69,
             "no answer from the Directory Service (255.255.255.255:8008) within 1 s; "
             "name the server with --server HOST:PORT"),
        ]
        for tool, args, status, message in cases:
            with self.subTest(tool=tool, args=args):
                started = time.monotonic()
                self.assertEqual(run(tool, *args), (status, "", f"{tool}: {message}\n"))
                self.assertLess(time.monotonic() - started, 15, "a bounded wait")

    def test_a_server_port_that_the_kernel_gives_the_tool_itself_is_refused(self):
        # With one port to choose from, the kernel gives it to the tool's own
        # end, and a connect to that port on this host meets itself.
        for tool, args in (("ens-pub", ["a", "1"]), ("ens-sub", ["--wait", "5", "a"])):
            with self.subTest(tool=tool):
                script = ("ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range='4001 4001' && "
                          f"exec {enslab.program(tool)} --server 127.0.0.1:4001 \"$@\"")
                result = subprocess.run(on_host(2, ["unshare", "-n", "sh", "-c", script, "sh", *args]),
                                        capture_output=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (69, b"", f"{tool}: connection to 127.0.0.1:4001 refused\n"))

    def test_directory_answers_that_lead_nowhere(self):
        cases = [
            # (what a scripted directory sends, the one line on stderr)
            ([b"too long reply", bytes([127, 0, 0, 1, 0, 0, 0, 0])], "the Directory Service offers no ENS server"),
            ([b"\x7f\x00\x00"], "the Directory Service answered with a datagram too short for a reply"),
            ([bytes([127, 0, 0, 1, 0xA1, 0x0F, 0, 0])], "connection to 127.0.0.1:4001 refused"),
        ]
        # Only a scripted directory ever sends these.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as directory:
            directory.bind(("0.0.0.0", 8008))
            for datagrams, message in cases:
                with self.subTest(message=message):
                    sub = self.start("ens-sub", [enslab.program("ens-sub"), "a"], 3)
                    request, asker = directory.recvfrom(100)
                    self.assertEqual(request, b"RESOLVE:Event_NS" + bytes(34))
                    for datagram in datagrams:
                        directory.sendto(datagram, asker)
                    self.assertEqual(self.finished(sub), (69, f"ens-sub: {message}\n"))
                    # Requests it repeated meanwhile are not the next case's.
                    directory.setblocking(False)
                    try:
                        while directory.recv(100):
                            pass
                    except BlockingIOError:
                        pass
                    directory.setblocking(True)

    def test_server_that_goes_away(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig):
                server = self.start_server()
                sub = self.start_subscriber(server, ["TemperatureChange"], count=5)
                self.assertEqual(run("ens-pub", "TemperatureChange", "7"), (0, "", ""))
                enslab.wait_for(lambda: sub.output(), 10, what="the update")
                server.stop(sig)
                self.assertEqual(self.finished(sub),
                                 (69, "TemperatureChange 7\nens-sub: the server closed the connection\n"))


if __name__ == "__main__":
    unittest.main()

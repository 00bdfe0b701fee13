#!/usr/bin/python3
"""The live view (--http) against the real ens-server in the lab: the page
in Debian's Chromium (headless, through chromedriver), driven as a person
would, and /events read by a plain socket client.

Hosts: ens-server on 127.0.0.1 (ENS 4000, the view on 8080), publishers on
127.0.0.2 (ens-pub, or a plain socket for bytes ens-pub would not send),
the browser and the stream readers on 127.0.0.1.
Run one test: test_live_view.py Page.test_...
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()

ENS = ("127.0.0.1", 4000)
HTTP = ("127.0.0.1", 8080)
PAGE = "http://127.0.0.1:8080/"

# What each row shows, read from the page as text (a screen reader's view).
ROWS_SCRIPT = """
const rows = {};
for (const row of document.querySelectorAll('#names tbody tr')) {
  const cells = [...row.cells].map((cell) => cell.textContent);
  const canvas = row.querySelector('canvas');
  rows[cells[0]] = {value: cells[1], chart: canvas ? canvas.getAttribute('aria-label') : null,
                    sender: cells[3], time: cells[4], rate: cells[5], shown: !row.hidden};
}
return rows;
"""


def read_until(sock, marker, limit=1 << 20, timeout=20):
    """Bytes from sock up to and including marker (bounded in size and time)."""
    sock.settimeout(timeout)
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(f"closed before {marker!r}; had {data[-300:]!r}")
        data += chunk
        if len(data) > limit:
            raise AssertionError(f"no {marker!r} within {limit} bytes")
    return data


class Watcher:
    """A plain client of /events."""

    def __init__(self, receive_buffer=None, pace=None):
        """pace: bytes a second at most it reads, as a slow browser would."""
        self.pace = pace
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(HTTP)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""

    def head(self):
        data = read_until(self.sock, b"\r\n\r\n")
        head, _, self.buffer = data.partition(b"\r\n\r\n")
        return head.decode()

    def event(self, timeout=20):
        """The next event, as its raw lines (one "event:" and one "data:")."""
        while b"\n\n" not in self.buffer:
            self.sock.settimeout(timeout)
            chunk = self.sock.recv(16384 if self.pace else 65536)
            if not chunk:
                raise EOFError(f"stream closed; had {self.buffer[-300:]!r}")
            self.buffer += chunk
            if self.pace:
                time.sleep(len(chunk) / self.pace)  # paces the reading, waits for nothing
        block, _, self.buffer = self.buffer.partition(b"\n\n")
        return block.decode("utf-8")

    def apply(self, names, kind, data):
        """What a page keeps of a "names" event: each name's value and
        chart points (the whole series, or the new points after the rest)."""
        if kind != "event: names":
            return
        for entry in json.loads(data[len("data: "):]):
            points = entry["points"] if entry["allPoints"] else names.get(entry["name"], (None, []))[1] + entry["points"]
            names[entry["name"]] = (entry["value"], points[-60:])

    def first_state(self, names, timeout=30):
        """What a newcomer is given first, once it has `names` names."""
        self.head()
        given = {}
        self.until(lambda kind, data: self.apply(given, kind, data) or len(given) >= names, timeout=timeout,
                   what="a newcomer's first state")
        return given

    def hold(self, held, given, timeout=30):
        """Reads on until `held`, what this watcher holds, has all of `given`."""
        def same():
            return all(held.get(name) == state for name, state in given.items())

        if not same():
            self.until(lambda kind, data: self.apply(held, kind, data) or same(), timeout=timeout,
                       what="a watcher holding what a newcomer holds")

    def until(self, predicate, timeout=20, what="an event"):
        """Events up to the first for which predicate(kind, data line) holds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            block = self.event(timeout=max(0.1, deadline - time.monotonic()))
            if block.startswith(":") or block.startswith("retry:"):
                continue
            kind, data = block.split("\n")
            if predicate(kind, data):
                return kind, data
        raise TimeoutError(f"no {what} within {timeout} s")

    def close(self):
        self.sock.close()


class Publisher:
    """A plain ENS client from 127.0.0.2, for names and values of any bytes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.2", 0))
        self.sock.connect(ENS)

    def publish(self, name, value):
        self.sock.sendall(enslab.ens_record(2, name, value))

    def close(self):
        self.sock.close()


class LiveViewTest(enslab.ProcessTest):

    FOLDER_PREFIX = "ens-live-view-"

    def start_server(self, *options):
        server = self.start("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1", "--no-directory",
                                           "--threads", "2", "--http", "127.0.0.1:8080", *options])
        enslab.wait_for(lambda: "ens-server: ready" in server.output(), 20, what="ens-server to get ready")
        self.server = server
        return server

    def publish(self, name, value):
        """ens-pub, as a user runs it, from 127.0.0.2."""
        result = subprocess.run([enslab.LAB, "host", "2", "--", enslab.program("ens-pub"), "--server",
                                 "127.0.0.1:4000", name, value], capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def publisher(self):
        publisher = Publisher()
        self.addCleanup(publisher.close)
        return publisher

    def watcher(self, **options):
        watcher = Watcher(**options)
        self.addCleanup(watcher.close)
        return watcher

    def browser(self):
        browser = enslab.Browser()
        self.addCleanup(browser.close)
        return browser.open(PAGE)

    def rows(self, driver):
        return driver.execute_script(ROWS_SCRIPT)

    def keep_changing(self, names):
        """Publishes every one of `names` names, numbers that change each
        time, about twenty times a second, until the returned stop() (or
        the end of the test). Also returns its publisher: what it publishes
        after the flood reaches the view after all of the flood."""
        publisher = self.publisher()
        going = threading.Event()
        going.set()

        def flood():
            round = 0
            while going.is_set():
                round += 1
                publisher.sock.sendall(b"".join(enslab.ens_record(2, b"busy-%04d" % i, b"%d.%s" % (round, b"1" * 30))
                                                for i in range(names)))
                time.sleep(0.05)  # paces the flood

        flooder = threading.Thread(target=flood)
        flooder.start()

        def stop():
            going.clear()
            flooder.join()

        self.addCleanup(stop)
        return stop, publisher

    def wait_rows(self, driver, predicate, what, timeout=20):
        return enslab.wait_for(lambda: predicate(self.rows(driver)), timeout,
                               what=lambda: f"{what}; the rows: {self.rows(driver)!r}")

    def rss_kib(self):
        with open(f"/proc/{self.server.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")


class Page(LiveViewTest):

    def test_names_values_and_new_publishes_appear_without_reload(self):
        self.start_server()
        self.publish("TemperatureChange", "20")
        self.publish("HumidityChange", "57 %")
        driver = self.browser()
        rows = self.wait_rows(driver, lambda r: r.get("TemperatureChange", {}).get("value") == "20" and
                              r.get("HumidityChange", {}).get("value") == "57 %" and r, "both names")
        temperature = rows["TemperatureChange"]
        self.assertRegex(temperature["sender"], r"^127\.0\.0\.\d+:\d+$")
        self.assertRegex(temperature["time"], r"\d")
        self.assertEqual(temperature["chart"], "1 value: 20")
        self.assertIsNone(rows["HumidityChange"]["chart"], "a value that is not a number has no chart")
        self.assertEqual(driver.execute_script(
            "return [...document.querySelectorAll('#names thead th')].map((th) => th.scope + ' ' + th.textContent)"),
            ["col Name", "col Value", "col Recent values", "col Sender", "col Last published",
             "col Rate (per second)"])
        before = driver.execute_script("window.samePage = true; return document.querySelector('#names canvas')"
                                       ".toDataURL()")

        self.publish("TemperatureChange", "21")
        self.publish("TemperatureChange", "25")
        rows = self.wait_rows(driver, lambda r: r["TemperatureChange"]["value"] == "25" and r,
                              "the new value without a reload")
        self.assertTrue(driver.execute_script("return window.samePage === true"), "the page was loaded again")
        chart = rows["TemperatureChange"]["chart"]
        self.assertRegex(chart, r"^[23] recent values, from 20 to 25, newest 25$")
        self.assertNotEqual(driver.execute_script("return document.querySelector('#names canvas').toDataURL()"),
                            before, "the chart was not drawn again")
        self.wait_rows(driver, lambda r: r["TemperatureChange"]["rate"] not in ("", "0.0"), "a rate")
        enslab.wait_for(lambda: driver.find_element("id", "names-shown").text.startswith("2 "), 10,
                        what="the server's state: two names")
        self.assertEqual(driver.find_element("id", "federation").text, "not federated")
        self.assertEqual(driver.find_element("id", "link").text, "Live: updates as they come")

    def test_a_page_whose_stream_is_cut_reconnects_and_shows_each_value_once(self):
        server = self.start_server()
        publisher = self.publisher()
        driver = self.browser()
        for value in ("20", "21", "25"):  # one at a time: each a point of its own
            publisher.publish(b"TemperatureChange", value.encode())
            self.wait_rows(driver, lambda r: r.get("TemperatureChange", {}).get("value") == value, value)
        self.assertEqual(self.rows(driver)["TemperatureChange"]["chart"], "3 recent values, from 20 to 25, newest 25")
        # The browser's connections to the view are reset, as a network
        # fault would; the page's stream connects again by itself.
        cut = subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=", "8080"], capture_output=True, timeout=10)
        self.assertEqual(cut.returncode, 0, cut.stderr)
        enslab.wait_for(lambda: server.output().count("live view: watcher 127.0.0.1:") >= 2, 20,
                        what=lambda: f"the page's stream back; the log: {server.output()[-500:]!r}")
        publisher.publish(b"TemperatureChange", b"26")
        rows = self.wait_rows(driver, lambda r: r["TemperatureChange"]["value"] == "26" and r, "the value after")
        self.assertEqual(rows["TemperatureChange"]["chart"], "4 recent values, from 20 to 26, newest 26")
        self.assertEqual(driver.find_element("id", "link").text, "Live: updates as they come")

    def test_a_busy_view_shows_every_name_and_keeps_them_current(self):
        # Every one of 4,000 names changes at every tick of the view: the page
        # still comes to show them all, and their values move on.
        self.start_server()
        self.keep_changing(4000)
        driver = self.browser()
        rows = self.wait_rows(driver, lambda r: len(r) >= 4000 and r, "every name of a busy view", timeout=90)
        for name in ("busy-0000", "busy-3999"):
            before = rows[name]["value"]
            self.wait_rows(driver, lambda r: r[name]["value"] != before, f"{name} moving on from {before}")

    def test_the_filter_filters_as_typed(self):
        from selenium.webdriver.common.keys import Keys
        self.start_server()
        for name in ("TemperatureChange", "HumidityChange", "DoorOpened"):
            self.publish(name, "1")
        driver = self.browser()
        self.wait_rows(driver, lambda r: len(r) == 3, "three names")
        # The filter is the first control: one Tab from the page reaches it.
        driver.find_element("tag name", "body").send_keys(Keys.TAB)
        focused = driver.switch_to.active_element
        self.assertEqual(focused.get_attribute("id"), "filter")
        self.assertEqual(driver.find_element("css selector", "label[for=filter]").text, "Filter names")
        focused.send_keys("change")
        rows = self.wait_rows(driver, lambda r: not r["DoorOpened"]["shown"] and r, "DoorOpened filtered out")
        self.assertTrue(rows["TemperatureChange"]["shown"] and rows["HumidityChange"]["shown"])
        self.assertEqual(driver.find_element("id", "shown").text, "2 of 3 names shown")
        self.publish("WindowOpened", "0")  # a new name that does not match comes in hidden
        rows = self.wait_rows(driver, lambda r: "WindowOpened" in r and r, "the new name")
        self.assertFalse(rows["WindowOpened"]["shown"])
        focused.send_keys(Keys.BACKSPACE * len("change"))
        self.wait_rows(driver, lambda r: all(row["shown"] for row in r.values()), "every name again")

    def test_markup_in_names_and_values_is_shown_as_text_and_nothing_runs(self):
        self.start_server()
        cases = {
            b"<img src=x onerror=window.pwned=1>": b"<b>x</b>",
            b"<script>window.pwned=2</script>": b"<svg onload=window.pwned=3>",
            b"TemperatureChange": b"<img src=x onerror=window.pwned=4>",
        }
        publisher = self.publisher()
        for name, value in cases.items():
            publisher.publish(name, value)
        driver = self.browser()
        rows = self.wait_rows(driver, lambda r: len(r) == 3 and r, "the three names")
        for name, value in cases.items():
            self.assertEqual(rows[name.decode()]["value"], value.decode())
        self.assertEqual(driver.execute_script(
            "return document.querySelectorAll('#names img, #names b, #names svg, #names script').length"), 0)
        self.assertTrue(driver.execute_script("return typeof window.pwned === 'undefined'"), "a script ran")


class Stream(LiveViewTest):

    def test_page_headers_forbid_inline_script_and_other_origins(self):
        self.start_server()
        for path, content_type in (("/", "text/html; charset=utf-8"), ("/live_view.js", "text/javascript; charset=utf-8"),
                                   ("/live_view.css", "text/css; charset=utf-8")):
            with socket.create_connection(HTTP) as sock:
                sock.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                head = read_until(sock, b"\r\n\r\n").decode().split("\r\n")
            self.assertEqual(head[0], "HTTP/1.0 200 OK")
            self.assertIn(f"Content-Type: {content_type}", head)
            self.assertIn("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
                          "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'", head)
            self.assertIn("X-Content-Type-Options: nosniff", head)

    def test_metrics_beside_the_view_and_on_their_own_port(self):
        self.start_server("--metrics", "127.0.0.1:9100")
        self.publisher()  # one connection, for ens_connections
        for port in (8080, 9100):
            def connections():
                with socket.create_connection(("127.0.0.1", port)) as sock:
                    sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                    sock.settimeout(10)
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                return "\nens_connections 1\n" in answer.decode()
            enslab.wait_for(connections, 20, what=f"ens_connections 1 on port {port}")

    def test_events_are_framed_and_escaped(self):
        self.start_server()
        watcher = self.watcher()
        self.assertEqual(watcher.head().split("\r\n"), [
            "HTTP/1.0 200 OK", "Content-Type: text/event-stream; charset=utf-8", "Cache-Control: no-store",
            "X-Content-Type-Options: nosniff", "Connection: close"])
        self.assertEqual(watcher.event(), "retry: 2000")
        kind, data = watcher.until(lambda kind, data: kind == "event: server" and '"watchers":1,' in data,
                                   what="the server's state with this watcher")
        state = json.loads(data[len("data: "):])
        self.assertEqual((state["connections"], state["federation"], state["nameLimit"]), (0, "off", 4096))

        publisher = self.publisher()
        publisher.publish(b"bad\x01name\xff", b'"quoted"\n\ndata: \\ \xc3\xbc')
        kind, data = watcher.until(lambda kind, data: kind == "event: names" and "bad" in data, what="the name")
        self.assertTrue(data.startswith('data: [{"name":"bad\\u0001name\\ufffd",'
                                        '"value":"\\"quoted\\"\\u000a\\u000adata: \\\\ \u00fc","sender":"127.0.0.2:'),
                        data)
        (entry,) = json.loads(data[len("data: "):])
        self.assertEqual((entry["name"], entry["value"], entry["publishes"], entry["points"]),
                         ("bad\x01name\ufffd", '"quoted"\n\ndata: \\ \u00fc', 1, []))

    def test_a_watcher_that_stops_reading_costs_a_bounded_amount_and_skips_to_the_newest(self):
        self.start_server()
        reader = self.watcher()
        reader.head()
        publisher = self.publisher()
        digits = b"1" * 30  # numbers, so that every name has a chart

        def flood(seconds, last):
            """Publishes of 4,000 names, over and over, then `last` for one."""
            deadline = time.monotonic() + seconds
            round = 0
            while time.monotonic() < deadline:
                round += 1
                publisher.sock.sendall(b"".join(enslab.ens_record(2, b"flood-%04d" % i, b"%d.%s" % (round, digits))
                                                for i in range(4000)))
            publisher.publish(b"flood-0000", last)
            reader.until(lambda kind, data: last.decode() in data, what="the last value at the reader")

        flood(3, b"first-flood-done")
        without = self.rss_kib()
        stalled = [self.watcher(receive_buffer=4096) for _ in range(20)]  # they read nothing, ever
        flood(5, b"second-flood-done")
        with_stalled = self.rss_kib()
        # Each stalled watcher holds at most one chunk of 32 KiB, and the
        # state is shared: 20 of them cost far less than 20 whole states.
        # (Under a sanitizer the resident size is mostly the sanitizer's.)
        if not os.environ.get("ENS_SANITIZED"):
            self.assertLess(with_stalled - without, 8 * 1024, f"RSS {without} KiB before, {with_stalled} KiB after")

        # One reads again: it gets the newest state, not every change it
        # missed, and ends up holding what a newcomer is given: the same
        # values and the same chart points, none lost, none twice.
        late = stalled[0]
        late.head()
        held = {}
        late.until(lambda kind, data: late.apply(held, kind, data) or "second-flood-done" in data, timeout=30,
                   what="the newest value, late")
        given = self.watcher().first_state(4000)
        self.assertEqual(len(given["flood-0001"][1]), 60)
        late.hold(held, given)
        # The others, which still read nothing, are dropped once they have
        # taken nothing for 30 s.
        enslab.wait_for(lambda: self.server.output().count("took nothing for 30 s") >= 19, 60,
                        what="the stalled watchers dropped")

    def test_a_slow_newcomer_gets_every_name_while_every_name_keeps_changing(self):
        # Every name changes at every tick of the view; a newcomer that reads
        # 2 MB a second (a whole state takes it seconds) must still get each
        # one, not only those the changes leave ahead of it.
        self.start_server()
        stop_flood, flood_publisher = self.keep_changing(4000)
        first = self.watcher()
        first.head()
        first_held = {}
        first.until(lambda kind, data: first.apply(first_held, kind, data) or '"busy-3999"' in data,
                    what="the flood in the view")
        newcomer = self.watcher(pace=2_000_000)
        newcomer.head()
        held = {}
        newcomer.until(lambda kind, data: newcomer.apply(held, kind, data) or len(held) >= 4000, timeout=60,
                       what="every name at the newcomer during the flood")
        stop_flood()
        # Once the flood ends it holds what a newcomer is then given, chart
        # points and all, none lost, none twice.
        flood_publisher.publish(b"busy-0000", b"flood-done")
        newcomer.pace = None
        newcomer.until(lambda kind, data: newcomer.apply(held, kind, data) or "flood-done" in data, timeout=30,
                       what="the end of the flood at the newcomer")
        given = self.watcher().first_state(4000)
        newcomer.hold(held, given)
        # So does the first watcher, which kept up and then stopped reading.
        first.hold(first_held, given)

    def test_the_number_of_watchers_is_capped(self):
        self.start_server("--max-watchers", "2")
        first, second = self.watcher(), self.watcher()
        first.head()
        second.head()
        third = self.watcher()
        self.assertEqual(third.head().split("\r\n")[0], "HTTP/1.0 503 Service Unavailable")
        self.assertIn("live view: refused 127.0.0.1:", self.server.output())
        first.close()
        enslab.wait_for(lambda: self.watcher().head().startswith("HTTP/1.0 200 OK"), 20,
                        what="a place once a watcher left")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The live view's delay from a publish to the value on the page.

ens-server runs with --http; the page is open in Debian's Chromium,
headless (as the browser tests drive it). A plain ENS client publishes 100
values of one name, 150-350 ms apart (so they fall anywhere in the view's
100 ms ticks); in the page a MutationObserver notes when each value lands
in the table (performance.timeOrigin + performance.now(), the same clock
as the publisher's after an offset measured through the driver) and when
the next frame after it starts. Prints the median, p90 and extremes of
both. Asserts nothing. Run it in the lab with a build directory:

  lab/lab run -- /usr/bin/python3 bench/live_view_latency.py build-release [--threads N] [--publishes 100]
"""

import argparse
import os
import random
import socket
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "system_tests"))
import enslab  # noqa: E402

NAME = "LatencyProbe"

OBSERVER = """
window.seen = {};
const tbody = document.querySelector('#names tbody');
new MutationObserver(() => {
  const now = performance.timeOrigin + performance.now();
  for (const row of tbody.rows) {
    if (row.cells[0].textContent !== '%s') continue;
    const value = row.cells[1].textContent;
    if (value in window.seen) continue;
    const entry = window.seen[value] = {dom: now, frame: null};
    requestAnimationFrame(() => { entry.frame = performance.timeOrigin + performance.now(); });
  }
}).observe(tbody, {subtree: true, childList: true, characterData: true});
""" % NAME


def clock_offset_ms(driver):
    """Browser clock minus ours, from the round trip that was shortest."""
    best = None
    for _ in range(30):
        before = time.time() * 1000
        browser = driver.execute_script("return performance.timeOrigin + performance.now()")
        after = time.time() * 1000
        if best is None or after - before < best[0]:
            best = (after - before, browser - (before + after) / 2)
    return best[1], best[0]


def summary(label, delays):
    delays = sorted(delays)
    p90 = delays[int(0.9 * (len(delays) - 1))]
    print(f"{label:<22} median {statistics.median(delays):6.1f} ms   p90 {p90:6.1f} ms   "
          f"min {delays[0]:6.1f} ms   max {delays[-1]:6.1f} ms   ({len(delays)} publishes)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--threads", default="2")
    parser.add_argument("--publishes", type=int, default=100)
    args = parser.parse_args()
    os.environ["ENS_BUILD_DIR"] = os.path.abspath(args.build_dir)
    enslab.ensure_in_lab()

    folder = tempfile.mkdtemp(prefix="ens-live-view-bench-")
    server = enslab.Process("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1", "--no-directory",
                                           "--threads", args.threads, "--http", "127.0.0.1:8080"],
                            os.path.join(folder, "server.log"), dict(os.environ))
    try:
        enslab.wait_for(lambda: "ens-server: ready" in server.output(), 20, what="ens-server to get ready")
        publisher = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        publisher.bind(("127.0.0.2", 0))
        publisher.connect(("127.0.0.1", 4000))
        publisher.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with enslab.Browser() as browser:
            driver = browser.open("http://127.0.0.1:8080/")
            publisher.sendall(enslab.ens_record(2, NAME.encode(), b"0"))
            enslab.wait_for(lambda: driver.execute_script(
                "return [...document.querySelectorAll('#names tbody th')].some((th) => th.textContent === '%s')"
                % NAME), 20, what="the probe's row")
            driver.execute_script(OBSERVER)
            offset, round_trip = clock_offset_ms(driver)
            sent = {}
            for i in range(1, args.publishes + 1):
                value = str(i)
                sent[value] = time.time() * 1000
                publisher.sendall(enslab.ens_record(2, NAME.encode(), value.encode()))
                time.sleep(random.uniform(0.15, 0.35))
            seen = enslab.wait_for(lambda: (lambda s: len(s) >= args.publishes and
                                            all(e["frame"] is not None for e in s.values()) and s)(
                driver.execute_script("return window.seen")), 20, what="every value on the page")
        publisher.close()
    finally:
        server.stop()
    print(f"ens-server --threads {args.threads} --http; Chromium headless; clock offset measured within "
          f"{round_trip:.1f} ms")
    summary("publish to table", [seen[v]["dom"] - offset - t for v, t in sent.items()])
    summary("publish to next frame", [seen[v]["frame"] - offset - t for v, t in sent.items()])


if __name__ == "__main__":
    main()

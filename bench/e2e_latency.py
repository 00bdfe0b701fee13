#!/usr/bin/python3
"""End-to-end latency: from a key press on Varnel's Temperature slider to the
new value in Ostrum's Temperature box, through the real ens-server, in the
lab under Xvfb. Prints figures and asserts nothing.

    bench/e2e_latency.py [--changes N] [--build-dir DIR]

The floor is Ostrum's 250 ms receive timer: an update waits for the next
tick, so with no other delay the latency is spread evenly over 0-250 ms
(p50 about 125 ms, p99 about 248 ms). Each press comes at a random moment
after the previous value has shown and Varnel's 200 ms pause has passed, so
the presses do not lock onto the timer's phase.
"""

import argparse
import os
import random
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system_tests"))
import enslab  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    low = int(k)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--changes", type=int, default=120)
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    if args.build_dir:
        os.environ["ENS_BUILD_DIR"] = os.path.abspath(args.build_dir)
    enslab.ensure_in_lab()

    with enslab.Session() as s:
        s.ens_server(host=1)
        varnel = s.varnel(host=2)
        ostrum = s.ostrum(host=3)
        for w in (varnel, ostrum):
            w.wait_log("Connected to ENS server", timeout=20)
        enslab.wait_for(lambda: all(e for _, e in ostrum.buttons()), 10, what="Ostrum connected")
        enslab.wait_for(lambda: all(e for _, e in varnel.sliders()), 10, what="Varnel connected")

        ostrum.tab_to("push button", 1)
        ostrum.keys("space")
        ostrum.wait_log("Message sent to ENS Service")
        box = ostrum.controls("text")[0].queryText()  # control 1005

        def shown():
            return box.getText(0, box.characterCount)

        varnel.tab_to("slider", 0)
        s.xdotool("windowfocus", "--sync", varnel.wid)

        position, step = 50, 1
        latencies, key_times = [], []
        for _ in range(args.changes):
            if not 0 <= position + step <= 100:
                step = -step
            position += step
            expected = str(position)
            key = "Right" if step > 0 else "Left"
            start = time.perf_counter()
            s.xdotool("key", "--delay", "0", key)
            key_times.append(time.perf_counter() - start)
            enslab.wait_for(lambda: shown() == expected, 10, interval=0.002,
                            what=f"{expected} in Ostrum's Temperature box")
            latencies.append(time.perf_counter() - start)
            time.sleep(random.uniform(0.25, 0.5))

        published = sum(1 for line in varnel.log() if line.startswith("Published Event:"))
        received = sum(1 for line in ostrum.log() if line.startswith("Update received"))

    ms = [1000 * v for v in latencies]
    print(f"end-to-end latency, key press in Varnel to the value in Ostrum's box, "
          f"{len(ms)} changes ({published} published, {received} received):")
    print(f"  p50 {percentile(ms, 50):6.1f} ms")
    print(f"  p99 {percentile(ms, 99):6.1f} ms")
    print(f"  min {min(ms):6.1f} ms   mean {statistics.mean(ms):6.1f} ms   max {max(ms):6.1f} ms")
    print(f"  of which the key press itself (xdotool run): "
          f"median {1000 * statistics.median(key_times):.1f} ms")
    print("  floor from the 250 ms receive timer alone: p50 125 ms, p99 247.5 ms")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The directory's answer time while the metrics endpoint is scraped hard.

With 64,000 event names followed (64 subscribers, 1,000 names each), prints
the directory's answer time (p50, p99 and max over 2,000 resolve requests, one
after another) first with nobody scraping, then while 16 processes scrape
/metrics in a loop, and how many scrapes were answered meanwhile.
Asserts nothing. Run it in the lab, with the server to measure:
  lab/lab run -- python3 bench/scrape_load.py build/ens_server/ens-server [EXTRA ARGS]
"""
import multiprocessing
import resource
import socket
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no caches beside the sources
from bench_server import Server, record  # noqa: E402

SUBSCRIBERS = 64
NAMES_EACH = 1000
SCRAPERS = 16
REQUESTS = 2000
METRICS = ("127.0.0.1", 9100)
DIRECTORY = ("127.0.0.1", 8008)
RESOLVE = b"RESOLVE:Event_NS".ljust(50, b"\0")


def scrape(source="127.0.0.2"):
    with socket.create_connection(METRICS, timeout=10, source_address=(source, 0)) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def sample(answer, name):
    for line in answer.decode().splitlines():
        if line.startswith(name + " "):
            return int(float(line.split()[1]))
    return None


def scraper(index, stop, answered):
    # Each from an address of its own, as from separate Prometheus servers.
    while not stop.is_set():
        try:
            if scrape(f"127.0.1.{index + 1}").startswith(b"HTTP/1.0 200"):
                with answered.get_lock():
                    answered.value += 1
        except OSError:
            pass


def directory_times(requests):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.3", 0))
    s.settimeout(5)
    times, lost = [], 0
    for _ in range(requests):
        start = time.perf_counter()
        s.sendto(RESOLVE, DIRECTORY)
        try:
            s.recv(64)
            times.append((time.perf_counter() - start) * 1000)
        except socket.timeout:
            lost += 1
    s.close()
    return times, lost


def describe(what, times, lost):
    if not times:
        print(f"{what}: no answers, {lost} unanswered")
        return
    times = sorted(times)
    p50, p99 = statistics.median(times), times[int(len(times) * 0.99)]
    print(f"{what}: directory p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {times[-1]:.2f} ms, "
          f"mean {statistics.mean(times):.2f} ms over {len(times)} answers, {lost} unanswered")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if len(sys.argv) > 1 else sys.stderr)
        sys.exit(0 if len(sys.argv) > 1 else 64)
    binary, extra = sys.argv[1], sys.argv[2:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server(binary, ["--bind", "127.0.0.1", "--metrics", "%s:%d" % METRICS, *extra])

    subscribers = []
    for c in range(SUBSCRIBERS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((f"127.0.0.{10 + c % 40}", 0))
        s.connect(("127.0.0.1", 4000))
        s.sendall(b"".join(record(0, f"n{c}.{i}") for i in range(NAMES_EACH)))
        subscribers.append(s)
    deadline = time.time() + 30
    while sample(scrape(), "ens_event_names") != SUBSCRIBERS * NAMES_EACH:
        if time.time() > deadline:
            sys.exit("the names never all arrived")
        time.sleep(0.1)

    describe("idle", *directory_times(REQUESTS))
    stop = multiprocessing.Event()
    answered = multiprocessing.Value("l", 0)
    scrapers = [multiprocessing.Process(target=scraper, args=(i, stop, answered)) for i in range(SCRAPERS)]
    for p in scrapers:
        p.start()
    time.sleep(0.5)  # let them all be scraping
    start = time.time()
    times, lost = directory_times(REQUESTS)
    elapsed = time.time() - start
    stop.set()
    for p in scrapers:
        p.join()
    describe(f"{SCRAPERS} scrapers", times, lost)
    print(f"scrapes answered: {answered.value} in about {elapsed + 0.5:.1f} s")
    for s in subscribers:
        s.close()
    server.stop()


if __name__ == "__main__":
    main()

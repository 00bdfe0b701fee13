#!/usr/bin/env python3
"""ens-server's memory with --retain holding its default bound of names.

One publisher publishes N distinct names (default 65,536, --max-retained's
default) with 49-byte values, then as many again past the bound; prints the
server's resident memory (VmRSS) before, once the store is full, and after
the flood past it, for each thread count given (default 1 and 4), and the
same run without --retain as the baseline. Asserts nothing. Run it in the lab:
  lab/lab run -- python3 bench/retained_memory.py build/ens_server/ens-server [--names N] [--threads 1,4]
"""
import argparse
import socket
import sys
import time

sys.dont_write_bytecode = True  # no caches beside the sources
from bench_server import Server, record, status  # noqa: E402

METRICS = 9100


def rss_kib(pid):
    return status(pid, "VmRSS:")


def metric(name):
    try:
        with socket.create_connection(("127.0.0.1", METRICS), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    for line in data.decode().splitlines():
        if line.startswith(name + " "):
            return int(line.split()[1])
    return None


def wait_for(condition, timeout=60, interval=0.05):
    """Seconds until condition() holds, polled every `interval`; the
    benchmark ends after `timeout`."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > timeout:
            sys.exit("timed out")
        time.sleep(interval)
    return time.monotonic() - start


def publish_names(sock, prefix, count):
    value = "v" * 49
    batch = []
    for i in range(count):
        batch.append(record(2, f"{prefix}.{i:08d}.{'n' * 30}", value))
        if len(batch) == 1024:
            sock.sendall(b"".join(batch))
            batch = []
    if batch:
        sock.sendall(b"".join(batch))


def run(binary, names, threads, retain):
    extra = ["--threads", str(threads)]
    if retain:
        extra += ["--retain", "--max-retained", str(names)]
    server = Server(binary, ["--no-directory", "--bind", "127.0.0.1", "--metrics", f"127.0.0.1:{METRICS}", *extra])
    time.sleep(0.5)
    start = rss_kib(server.proc.pid)
    publisher = socket.create_connection(("127.0.0.1", 4000))
    publish_names(publisher, "kept", names)
    wait_for(lambda: metric("ens_records_received_total") == names)
    if retain:
        wait_for(lambda: metric("ens_retained_names") == names)
    time.sleep(1.5)  # a tick, after which the heap is trimmed
    full = rss_kib(server.proc.pid)
    publish_names(publisher, "past", names)
    wait_for(lambda: metric("ens_records_received_total") == 2 * names)
    time.sleep(1.5)
    past = rss_kib(server.proc.pid)
    kept = metric("ens_retained_names")
    refused = metric("ens_retained_refused_total")
    publisher.close()
    server.stop()
    label = f"--retain --max-retained {names}" if retain else "without --retain"
    print(f"threads {threads}, {label}: RSS at start {start / 1024:.1f} MiB, after {names} names "
          f"{full / 1024:.1f} MiB (+{(full - start) / 1024:.1f} MiB, {(full - start) * 1024 / names:.0f} B a name), "
          f"after {names} more {past / 1024:.1f} MiB; retained {kept}, refused {refused}")


def arguments():
    """The server, the names to publish and the thread counts to run it on."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--names", type=int, default=65536)
    parser.add_argument("--threads", default="1,4")
    args = parser.parse_args()
    return args, [int(t) for t in args.threads.split(",")]


def main():
    args, thread_counts = arguments()
    for threads in thread_counts:
        run(args.binary, args.names, threads, False)
        run(args.binary, args.names, threads, True)


if __name__ == "__main__":
    main()

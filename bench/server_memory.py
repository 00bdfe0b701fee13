#!/usr/bin/env python3
"""ens-server's memory under the floods a hostile or slow peer can cause.

Prints the server's peak and final resident memory (VmHWM, VmRSS) for:
  slow:  1,000 subscribers that never read while one publisher floods;
  names: one connection, then ten, subscribing to 100,000 distinct names each;
  federated: 300 subscribers that never read on server B while three
         publishers on server A flood, A and B federated through nats-server
         (found under $ENS_PEERS_DIR, default <source>/.peers, or on PATH).
Asserts nothing. Run it in the lab, with the server to measure:
  lab/lab run -- python3 bench/server_memory.py build/ens_server/ens-server [EXTRA ARGS]
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no caches beside the sources
import bench_server  # noqa: E402
from bench_server import record, status  # noqa: E402

RECORD = 120


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def start_server(binary, extra):
    """ens-server without its directory, as every run here has it."""
    return bench_server.Server(binary, ["--no-directory", *extra])


def connect(index, rcvbuf=0, port=4000):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((f"127.0.0.{10 + index % 40}", 0))
    s.connect(("127.0.0.1", port))
    return s


def settle(server):
    time.sleep(1.5)  # one of the server's once-a-second ticks
    return status(server.proc.pid, "VmRSS:")


def slow_flood(binary, extra, subscribers=1000, records=50000):
    server = start_server(binary, extra)
    start = status(server.proc.pid, "VmRSS:")
    subs = []
    for i in range(subscribers):
        s = connect(i, 4096)
        s.sendall(record(0, "TemperatureChange"))
        subs.append(s)
    time.sleep(1)
    publisher = connect(0)
    burst = b"".join(record(2, "TemperatureChange", str(v)) for v in range(records))
    publisher.sendall(burst)
    time.sleep(3)
    peak = status(server.proc.pid, "VmHWM:")
    alive = server.proc.poll() is None
    cut = sum(1 for line in server.lines if b"too slow" in line)
    for s in subs:
        s.close()
    publisher.close()
    after = settle(server)
    server.stop()
    print(f"slow:  {subscribers} never-reading subscribers, {records} publishes: "
          f"start {mib(start)}, peak {mib(peak)}, after they left {mib(after)}; "
          f"{cut} subscribers cut off; server {'up' if alive else 'gone'}")


def name_flood(binary, extra, clients, names=100000):
    server = start_server(binary, extra)
    start = status(server.proc.pid, "VmRSS:")

    def flood(c):
        s = connect(c)
        data = b"".join(record(0, f"n{c}.{i}") for i in range(names))
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        except OSError:
            pass
        return s

    threads = [threading.Thread(target=flood, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    peak = status(server.proc.pid, "VmHWM:")
    after = settle(server)
    server.stop()
    print(f"names: {clients} client(s) x {names} names: start {mib(start)}, peak {mib(peak)}, "
          f"after they left {mib(after)}")


def nats_server():
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    peers = os.environ.get("ENS_PEERS_DIR", os.path.join(source, ".peers"))
    found = os.path.join(peers, "usr/sbin/nats-server")
    return found if os.path.exists(found) else shutil.which("nats-server")


def federated_flood(binary, extra, subscribers=300, publishers=3, each=1000000):
    nats = nats_server()
    if not nats:
        print("federated: no nats-server found")
        return
    node = subprocess.Popen([nats, "-a", "127.0.0.1", "-p", "4222"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", 4222)).close()
            break
        except OSError:
            if time.time() > deadline:
                sys.exit("nats-server not up")
            time.sleep(0.05)
    federation = ["--federation", "nats://127.0.0.1:4222", *extra]
    a = start_server(binary, ["--ens-port", "4001", *federation])
    b = start_server(binary, ["--ens-port", "4002", *federation])
    for server in (a, b):
        while not any(b"federation: link up" in line for line in server.lines):
            time.sleep(0.05)
    subs = []
    for i in range(subscribers):
        s = connect(i, 4096, 4002)
        s.sendall(record(0, "flood"))
        subs.append(s)
    watcher = connect(0, 0, 4002)
    watcher.sendall(record(0, "flood"))
    probe = connect(1, 0, 4001)
    watcher.settimeout(0.1)
    while True:  # until the interest has crossed the cluster
        probe.sendall(record(2, "flood", "probe"))
        try:
            if watcher.recv(65536):
                break
        except socket.timeout:
            pass
    start = status(b.proc.pid, "VmRSS:")
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                watcher.recv(65536)
            except socket.timeout:
                pass

    def flood(p):
        s = connect(20 + p, 0, 4001)
        chunk = b"".join(record(2, "flood", str(v)) for v in range(500))
        for _ in range(each // 500):
            s.sendall(chunk)
        s.close()

    reading = threading.Thread(target=watch)
    reading.start()
    began = time.time()
    floods = [threading.Thread(target=flood, args=(p,)) for p in range(publishers)]
    for t in floods:
        t.start()
    for t in floods:
        t.join()
    took = time.time() - began
    time.sleep(2)  # what A and the cluster still hold arrives
    stop.set()
    reading.join()
    peak = status(b.proc.pid, "VmHWM:")
    flooded = settle(b)
    drops = sum(1 for line in b.lines if b"updates from other servers dropped" in line)
    for s in subs:
        s.close()
    after = settle(b)
    for server in (a, b):
        server.stop()
    node.terminate()
    node.wait(10)
    print(f"federated: {subscribers} never-reading subscribers on B, {publishers} x {each} publishes on A "
          f"in {took:.1f} s: B start {mib(start)}, peak {mib(peak)}, after the flood {mib(flooded)}, "
          f"after they left {mib(after)}; {drops} lines on dropped updates")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if len(sys.argv) > 1 else sys.stderr)
        sys.exit(0 if len(sys.argv) > 1 else 64)
    binary = sys.argv[1]
    extra = sys.argv[2:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    slow_flood(binary, extra)
    name_flood(binary, extra, 1)
    name_flood(binary, extra, 10)
    federated_flood(binary, extra)


if __name__ == "__main__":
    main()

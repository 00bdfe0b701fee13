#!/usr/bin/python3
"""What the live view costs in memory at its bounds.

ens-server runs with --http and, for comparison, without it. A plain ENS
client publishes 10,000 names of 49 bytes (the view keeps 4,096 of them),
then 60 rounds of numeric values of the names kept, a round per tick of the
view (every chart full); then 64 watchers read /events to the end of the
first state, and another 64 that never read are opened. Prints the server's resident memory (VmRSS) after
each step and the size of a watcher's first state. Asserts nothing. Run it
in the lab with a build directory:

  lab/lab run -- /usr/bin/python3 bench/live_view_memory.py build-release
"""

import argparse
import json
import os
import socket
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "system_tests"))
import enslab  # noqa: E402

NAMES = 10000
KEPT = 4096  # the view's bound
ROUNDS = 60


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def name(i):
    return (b"%06d-" % i).ljust(49, b"n")


def publish_all(publisher):
    publisher.sendall(b"".join(enslab.ens_record(2, name(i), b"0") for i in range(NAMES)))
    time.sleep(0.5)
    for round in range(ROUNDS):
        publisher.sendall(b"".join(enslab.ens_record(2, name(i), b"%d.%d" % (round, i)) for i in range(KEPT)))
        time.sleep(0.15)  # a point per name per tick of the view


def first_state(sock, names):
    """Reads /events until `names` distinct names have come; returns the bytes read."""
    sock.sendall(b"GET /events HTTP/1.0\r\n\r\n")
    data = b""
    seen = set()
    sock.settimeout(30)
    while len(seen) < names:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
        for block in data.split(b"\n\n"):
            if block.startswith(b"event: names\ndata: "):
                seen.update(entry["name"] for entry in json.loads(block.split(b"\n", 1)[1][len(b"data: "):]))
    return len(data)


def run(server_args, label, folder):
    server = enslab.Process("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1", "--no-directory",
                                           "--threads", "2", *server_args],
                            os.path.join(folder, f"{label}.log"), dict(os.environ))
    try:
        enslab.wait_for(lambda: "ens-server: ready" in server.output(), 20, what="ens-server to get ready")
        print(f"{label}: at start {rss_mib(server.pid):.1f} MiB")
        publisher = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        publisher.bind(("127.0.0.2", 0))
        publisher.connect(("127.0.0.1", 4000))
        publish_all(publisher)
        time.sleep(0.5)
        print(f"{label}: after {NAMES} names, then {ROUNDS} rounds of the {KEPT} kept {rss_mib(server.pid):.1f} MiB")
        if "--http" not in server_args:
            return
        readers = [socket.create_connection(("127.0.0.1", 8080)) for _ in range(64)]
        size = [first_state(r, 4096) for r in readers][0]
        print(f"{label}: first state of a watcher {size / 1024:.0f} KiB; with 64 watchers that read it "
              f"{rss_mib(server.pid):.1f} MiB")
        stalled = []
        for _ in range(64):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", 8080))
            sock.sendall(b"GET /events HTTP/1.0\r\n\r\n")
            stalled.append(sock)
        publish_all(publisher)
        print(f"{label}: and 64 more that never read, through all that again {rss_mib(server.pid):.1f} MiB")
        for sock in readers + stalled:
            sock.close()
        publisher.close()
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    args = parser.parse_args()
    os.environ["ENS_BUILD_DIR"] = os.path.abspath(args.build_dir)
    enslab.ensure_in_lab()
    folder = tempfile.mkdtemp(prefix="ens-live-view-memory-")
    run([], "without --http", folder)
    run(["--http", "127.0.0.1:8080", "--max-watchers", "128"], "with --http", folder)


if __name__ == "__main__":
    main()

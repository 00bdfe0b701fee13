#!/usr/bin/env python3
"""What ens-server's --state-dir store costs, beside --retain alone.

For each thread count given (default 1 and 4):
- a flood of N new names (default 65,536, --max-retained's default) with
  49-byte values: how long after the server has read the last of them the
  store holds them all (ens_state_stored_names), and the server's resident
  memory (VmRSS) holding them, with the store and without;
- a million updates to 1,000 names: the store's file (state.sqlite and its
  -wal) before and after, and how long after the last the store had it.
Asserts nothing. The fan-out cost is ens_fanout_bench's, with
--server-arg --retain [--server-arg --state-dir --server-arg DIR]. Run it in
the lab:
  lab/lab run -- python3 bench/state_store.py build/ens_server/ens-server [--names N] [--threads 1,4]
"""
import os
import shutil
import socket
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no caches beside the sources
from bench_server import Server, record  # noqa: E402
from retained_memory import METRICS, arguments, metric, publish_names, rss_kib, wait_for  # noqa: E402


def store_bytes(directory):
    return sum(os.path.getsize(os.path.join(directory, f"state.sqlite{end}"))
               for end in ("", "-wal") if os.path.exists(os.path.join(directory, f"state.sqlite{end}")))


def new_names(binary, names, threads, directory):
    extra = ["--threads", str(threads), "--retain", "--max-retained", str(names)]
    if directory:
        extra += ["--state-dir", directory]
    server = Server(binary, ["--no-directory", "--bind", "127.0.0.1", "--metrics", f"127.0.0.1:{METRICS}", *extra])
    time.sleep(0.5)
    start = rss_kib(server.proc.pid)
    publisher = socket.create_connection(("127.0.0.1", 4000))
    began = time.monotonic()
    publish_names(publisher, "kept", names)
    wait_for(lambda: metric("ens_records_received_total") == names, interval=0.005)
    read = time.monotonic() - began
    stored = wait_for(lambda: metric("ens_state_stored_names") == names, interval=0.005) if directory else None
    wait_for(lambda: metric("ens_retained_names") == names)
    time.sleep(1.5)  # a tick, after which the heap is trimmed
    full = rss_kib(server.proc.pid)
    publisher.close()
    server.stop()
    label = "--retain --state-dir" if directory else "--retain alone"
    line = (f"threads {threads}, {label}: {names} new names read in {read:.2f} s; RSS at start "
            f"{start / 1024:.1f} MiB, holding them {full / 1024:.1f} MiB (+{(full - start) / 1024:.1f} MiB)")
    if directory:
        line += f"; all in the store {stored * 1000:.0f} ms after the server had read the last, " \
                f"file {store_bytes(directory) / 1048576:.1f} MiB"
    print(line, flush=True)


def same_names(binary, threads, directory, updates=1_000_000, names=1000):
    server = Server(binary, ["--no-directory", "--bind", "127.0.0.1", "--metrics", f"127.0.0.1:{METRICS}",
                             "--threads", str(threads), "--retain", "--state-dir", directory])
    publisher = socket.create_connection(("127.0.0.1", 4000))
    batch = [record(2, f"sensor.{i:04d}", "first") for i in range(names)]
    publisher.sendall(b"".join(batch))
    wait_for(lambda: metric("ens_state_stored_names") == names, interval=0.005)
    time.sleep(0.5)  # a turn of the writer more, with nothing to write
    before = store_bytes(directory)
    began = time.monotonic()
    for round_ in range(updates // names):
        value = f"{round_:08d}" + "v" * 41
        publisher.sendall(b"".join(record(2, f"sensor.{i:04d}", value) for i in range(names)))
    wait_for(lambda: metric("ens_records_received_total") == names + updates, interval=0.005)
    read = time.monotonic() - began
    peak = store_bytes(directory)
    time.sleep(1)
    after = store_bytes(directory)
    publisher.close()
    server.stop()
    print(f"threads {threads}, --retain --state-dir: {updates} updates to {names} names read in {read:.1f} s; "
          f"store {before / 1024:.0f} KiB before, {peak / 1024:.0f} KiB as the last was read, "
          f"{after / 1024:.0f} KiB a second later", flush=True)


def main():
    args, thread_counts = arguments()
    for threads in thread_counts:
        directory = tempfile.mkdtemp(prefix="ens-state-bench-")
        try:
            new_names(args.binary, args.names, threads, None)
            new_names(args.binary, args.names, threads, directory)
            shutil.rmtree(directory)
            os.mkdir(directory)
            same_names(args.binary, threads, directory)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

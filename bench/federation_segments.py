"""Ten segments federated through a three-node NATS cluster: one
ens-server on each segment, all ten publishing one shared name, two
subscribers on each, at paced rates that rise step by step; beside plain
NATS clients of the same cluster from the same segments carrying the same
messages. Prints, for each rate, what was delivered, whether it was
lossless, the cross-segment delay (p50/p99) and the CPU each server and the
cluster spent per update (over the whole step: 2 s before the loads start,
the publishing, and 3 s for the last updates on their way). Asserts nothing. Run it in the lab, as root:

    lab/lab run --segments 10 -- python3 bench/federation_segments.py BUILD [--key]
        [--rates 1000,5000,...] [--seconds 5]

Every server takes in each update of the other nine: at R updates/s per
segment that is 9R/s into each server (and 10R/s to each subscriber)."""
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "system_tests"))
import enslab  # noqa: E402

LAB = os.path.join(ROOT, "lab", "lab")


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


BUILD = os.path.abspath(sys.argv[1])
KEYED = "--key" in sys.argv
SEGMENTS = int(option("--segments", "10"))
RATES = [int(r) for r in option("--rates", "1000,5000,10000,20000,40000").split(",")]
SECONDS = float(option("--seconds", "5"))
SUBSCRIBERS = 2


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def program_pid(pid, comm):
    """The process named comm that pid is or started (lab segment runs it
    through ip netns exec and unshare, which may fork)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    head, tail = f.read().rsplit(")", 1)
                children.setdefault(int(tail.split()[1]), []).append((int(entry), head.split("(", 1)[1]))
            except OSError:
                pass
    todo = [pid]
    while todo:
        current = todo.pop()
        with open(f"/proc/{current}/comm") as f:
            if f.read().strip() == comm:
                return current
        todo += [child for child, _ in children.get(current, [])]
    return None


def metric(segment, name):
    try:
        text = urllib.request.urlopen(f"http://10.0.{segment}.2:9100/metrics", timeout=2).read().decode()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * fraction))] if values else float("nan")


def step(rate, nats_alone):
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + 2_000_000_000
    loads = []
    for s in range(1, SEGMENTS + 1):
        argv = [LAB, "segment", str(s), "--", os.path.join(BUILD, "bench", "ens_segment_load"), "--segment", str(s),
                "--segments", str(SEGMENTS), "--rate", str(rate), "--seconds", str(SECONDS), "--start-ns",
                str(start), "--subscribers", str(SUBSCRIBERS)]
        if nats_alone:
            argv += ["--nats", f"nats://10.0.{s}.1:{4221 + (s - 1) % 3}"]
        loads.append(subprocess.Popen(argv, stdout=subprocess.PIPE, text=True))
    servers_before = [] if nats_alone else [cpu_of(pid) for pid in SERVER_PIDS]
    nats_before = [cpu_of(n.pid) for n in NATS]
    sent, heard, delays = 0, [], []
    for load in loads:
        out, _ = load.communicate()
        for line in out.splitlines():
            words = line.split()
            if words[0] == "sent":
                sent += int(words[1])
            elif words[0] == "heard":
                heard.append(sum(int(w) for w in words[1:]))
            elif words[0] == "delays":
                delays += [int(w) for w in words[1:]]
    servers_cpu = 0 if nats_alone else sum(cpu_of(pid) - b for pid, b in zip(SERVER_PIDS, servers_before))
    nats_cpu = sum(cpu_of(n.pid) - b for n, b in zip(NATS, nats_before))
    wanted = sent * len(heard)
    got = sum(heard)
    per_server_us = servers_cpu / SEGMENTS / max(sent, 1) * 1e6
    print(f"  {'NATS alone' if nats_alone else ('servers, keyed' if KEYED else 'servers')!s:16} "
          f"{rate:>7}/s per segment ({rate * SEGMENTS:>7}/s in all): delivered {100.0 * got / max(wanted, 1):6.2f} %"
          f" {'lossless' if got == wanted else 'LOST ' + str(wanted - got):>12}  p50 {percentile(delays, 0.5) / 1e3:8.1f} us"
          f"  p99 {percentile(delays, 0.99) / 1e3:8.1f} us  CPU per update: "
          + ("" if nats_alone else f"each server {per_server_us:5.1f} us, ")
          + f"cluster {nats_cpu / max(sent, 1) * 1e6:5.1f} us", flush=True)
    return got == wanted


def main():
    global NATS, SERVER_PIDS
    nats = enslab.peer_program("nats-server")
    routes = ",".join(f"nats://127.0.0.1:{6221 + i}" for i in range(3))
    NATS = [subprocess.Popen([nats, "-a", "0.0.0.0", "-p", str(4221 + i), "-n", f"n{i + 1}", "--cluster_name", "bench",
                              "--cluster", f"nats://127.0.0.1:{6221 + i}", "--routes", routes],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(3)]
    key = tempfile.NamedTemporaryFile("w", suffix=".key")
    key.write(os.urandom(32).hex() + "\n")
    key.flush()
    os.chmod(key.name, 0o600)
    servers = []
    for s in range(1, SEGMENTS + 1):
        argv = [LAB, "segment", str(s), "--", os.path.join(BUILD, "ens_server", "ens-server"), "--no-directory",
                "--ens-port", "4000", "--metrics", f"10.0.{s}.2:9100",
                "--federation", f"nats://10.0.{s}.1:{4221 + (s - 1) % 3}"]
        if KEYED:
            argv += ["--federation-key", key.name]
        servers.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.time() + 20
    while time.time() < deadline and not all(metric(s, "ens_federation_link_up") == 1 for s in range(1, SEGMENTS + 1)):
        time.sleep(0.2)
    SERVER_PIDS = [program_pid(p.pid, "ens-server") for p in servers]
    print(f"ten-segment federation: {SEGMENTS} segments, one ens-server each, all publishing one name, "
          f"{SUBSCRIBERS} subscribers each, {SECONDS:g} s per rate, three NATS nodes; {os.cpu_count()} cores",
          flush=True)
    try:
        for nats_alone in (False, True):
            for rate in RATES:
                if not step(rate, nats_alone):
                    break
    finally:
        for p in servers + NATS:
            p.terminate()
        for p in servers + NATS:
            p.wait()


main()

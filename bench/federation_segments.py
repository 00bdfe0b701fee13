"""Ten segments federated through a three-node NATS cluster: one
ens-server on each segment, all ten publishing one shared name, two
subscribers on each, at paced rates that rise step by step; beside plain
NATS clients of the same cluster from the same segments carrying the same
messages. Then a failover (a NATS node killed under a paced load) and a
heal (segment 1 cut off while segment 2 updates names it follows). Prints, for each rate, what was delivered, whether it was
lossless, the cross-segment delay (p50/p99) and the CPU each server and the
cluster spent per update (over the whole step: 2 s before the loads start,
the publishing, and 3 s for the last updates on their way). Asserts nothing. Run it in the lab, as root:

    lab/lab run --segments 10 -- python3 bench/federation_segments.py BUILD [--key]
        [--rates 1000,5000,...] [--seconds 5] [--delay MS+JITTER]

With --delay each segment's link passes through a vde hub and wirefilter
(Debian's vde2 and vde-wirefilter), delaying both directions.

Every server takes in each update of the other nine: at R updates/s per
segment that is 9R/s into each server (and 10R/s to each subscriber)."""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "system_tests"))
import enslab  # noqa: E402

LAB = os.path.join(ROOT, "lab", "lab")


PARSER = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
PARSER.add_argument("build", help="the build folder")
PARSER.add_argument("--key", action="store_true", help="seal updates (--federation-key)")
PARSER.add_argument("--segments", type=int, metavar="N", default=10, help="segments of the lab to use (default 10)")
PARSER.add_argument("--rates", metavar="R,R...", default="1000,5000,10000,20000,40000", help="updates/s per segment, step by step")
PARSER.add_argument("--seconds", type=float, metavar="T", default=5, help="publishing time per step (default 5)")
PARSER.add_argument("--delay", metavar="MS+JITTER", help="delay on each segment's link, each way (wirefilter -d)")
PARSER.add_argument("--failover-rate", type=int, metavar="R", default=2000, help="updates/s per segment while a node is killed")
PARSER.add_argument("--cut", type=float, metavar="T", default=8, help="seconds segment 1 is cut off (default 8)")
ARGS = PARSER.parse_args()
BUILD = os.path.abspath(ARGS.build)
KEYED = ARGS.key
SEGMENTS = ARGS.segments
RATES = [int(r) for r in ARGS.rates.split(",")]
SECONDS = ARGS.seconds
SUBSCRIBERS = 2
LOAD = os.path.join(BUILD, "bench", "ens_segment_load")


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


def metrics(segment):
    """This segment's server's counters: each sample by its full name, and
    each name summed over its labels."""
    try:
        text = urllib.request.urlopen(f"http://10.0.{segment}.2:9100/metrics", timeout=2).read().decode()
    except OSError:
        return {}
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            sample, value = line.split()[0], float(line.split()[-1])
            name = sample.split("{")[0]
            values[name] = values.get(name, 0) + value
            if name != sample:
                values[sample] = value
    return values


def metric(segment, name):
    return metrics(segment).get(name)


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * fraction))] if values else float("nan")


def sh(*argv):
    subprocess.run(argv, check=True)


def mac_of(ip_link):
    words = subprocess.run(ip_link, capture_output=True, text=True, check=True).stdout.split()
    return words[words.index("link/ether") + 1]


def delay_links(delay, folder):
    """Each segment's link through a vde hub and wirefilter: the backbone's
    end of the veth pair joins a bridge with tap A, the hub carries A to the
    filter, the filter to tap B, which now holds the backbone's address. The
    neighbours are fixed, so no ARP crosses the filter."""
    filters = []
    for s in range(1, SEGMENTS + 1):
        a, b, bridge, sock = f"va{s}", f"vb{s}", f"vbr{s}", os.path.join(folder, f"hub{s}")
        sh("ip", "addr", "flush", "dev", f"seg{s}")
        sh("ip", "link", "add", bridge, "type", "bridge")
        sh("ip", "tuntap", "add", "dev", a, "mode", "tap")
        sh("ip", "tuntap", "add", "dev", b, "mode", "tap")
        sh("ip", "link", "set", f"seg{s}", "master", bridge)
        sh("ip", "link", "set", a, "master", bridge)
        for link in (bridge, a, b):
            sh("ip", "link", "set", link, "up")
        sh("ip", "addr", "add", f"10.0.{s}.1/24", "dev", b)
        log = open(os.path.join(folder, f"hub{s}.log"), "w")
        # Ours to stop: stdin a pipe held open (the filter ends at its end).
        filters.append(subprocess.Popen(["vde_switch", "--hub", "--tap", a, "--sock", sock], stdin=subprocess.PIPE,
                                        stdout=log, stderr=log, start_new_session=True))
        deadline = time.time() + 5
        while not os.path.exists(os.path.join(sock, "ctl")) and time.time() < deadline:
            time.sleep(0.05)
        filters.append(subprocess.Popen(["wirefilter", "-v", f"{sock}:tap://{b}", "-d", delay], stdin=subprocess.PIPE,
                                        stdout=log, stderr=log, start_new_session=True))
        mac_b = mac_of(["ip", "-o", "link", "show", "dev", b])
        mac_seg = mac_of([LAB, "segment", str(s), "--", "ip", "-o", "link", "show", "dev", "eth0"])
        sh(LAB, "segment", str(s), "--", "ip", "neigh", "replace", f"10.0.{s}.1", "lladdr", mac_b, "dev", "eth0",
           "nud", "permanent")
        sh("ip", "neigh", "replace", f"10.0.{s}.2", "lladdr", mac_seg, "dev", b, "nud", "permanent")
    return filters


def round_trip_ms(segment):
    """A TCP connect's round trip from the segment to its NATS node, the
    best of ten."""
    code = ("import socket,time\nbest=9e9\nfor _ in range(10):\n t=time.monotonic()\n"
            f" c=socket.create_connection(('10.0.{segment}.1',{4221 + (segment - 1) % 3}),5)\n"
            " best=min(best,time.monotonic()-t)\n c.close()\n time.sleep(0.05)\nprint(best*1e3)")
    out = subprocess.run([LAB, "segment", str(segment), "--", sys.executable, "-c", code], capture_output=True,
                         text=True)
    return float(out.stdout) if out.returncode == 0 else float("nan")


class ServerLog:
    """A server's federation lines, each with the moment it was read."""

    def __init__(self, process):
        self.lines = []
        threading.Thread(target=self._read, args=(process.stderr,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            if "federation:" in line:
                self.lines.append((time.monotonic(), line.strip()))

    def first(self, text, after):
        return next((at for at, line in self.lines if at >= after and text in line), None)


def run_loads(rate, seconds, nats_alone, during=None):
    """Every segment's load at once; during(start) runs beside them. Gives
    sent, what each subscriber heard, the delay samples, and the longest
    silence from any one segment at any subscriber."""
    start_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + 2_000_000_000
    loads = []
    for s in range(1, SEGMENTS + 1):
        argv = [LAB, "segment", str(s), "--", LOAD, "--segment", str(s),
                "--segments", str(SEGMENTS), "--rate", str(rate), "--seconds", str(seconds), "--start-ns",
                str(start_ns), "--subscribers", str(SUBSCRIBERS)]
        if nats_alone:
            argv += ["--nats", f"nats://10.0.{s}.1:{4221 + (s - 1) % 3}"]
        loads.append(subprocess.Popen(argv, stdout=subprocess.PIPE, text=True))
    if during:
        during(start_ns / 1e9)
    sent, heard, delays, longest_gap = 0, [], [], 0
    for load in loads:
        out, _ = load.communicate()
        for line in out.splitlines():
            words = line.split()
            if words[0] == "sent":
                sent += int(words[1])
            elif words[0] == "heard":
                heard.append(sum(int(w) for w in words[1:]))
            elif words[0] == "gaps":
                longest_gap = max([longest_gap] + [int(w) for w in words[1:]])
            elif words[0] == "delays":
                delays += [int(w) for w in words[1:]]
    return sent, heard, delays, longest_gap


def step(rate, nats_alone):
    servers_before = [] if nats_alone else [cpu_of(pid) for pid in SERVER_PIDS]
    nats_before = [cpu_of(n.pid) for n in NATS]
    sent, heard, delays, _ = run_loads(rate, SECONDS, nats_alone)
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


DROPPED_OUT = 'ens_federation_updates_dropped_total{direction="outgoing"}'
COUNTED = ("ens_federation_updates_lost_total", "ens_federation_updates_dropped_total", DROPPED_OUT,
           "ens_federation_updates_merged_total", "ens_federation_messages_rejected_total")


def counted():
    totals = dict.fromkeys(COUNTED, 0)
    for s in range(1, SEGMENTS + 1):
        values = metrics(s)
        for name in COUNTED:
            totals[name] += values.get(name, 0)
    return totals


def node_of(segment):
    """The NATS node this segment's server is linked to (the client picks
    one of the list at random)."""
    out = subprocess.run([LAB, "segment", str(segment), "--", "ss", "-tnH", "state", "established"],
                         capture_output=True, text=True).stdout
    ports = [int(line.split()[-1].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip()]
    return next((port - 4221 for port in ports if 4221 <= port <= 4223), None)


def failover():
    """The node most servers are linked to killed 3 s into 10 s of paced
    load: the longest any subscriber went without hearing some segment,
    what the subscribers missed, and what the servers counted."""
    rate, seconds, killed_after = ARGS.failover_rate, 10, 3
    nodes = [node_of(s) for s in range(1, SEGMENTS + 1)]
    victim = max(range(3), key=nodes.count)
    before = counted()
    killed = {}

    def kill(start):
        time.sleep(max(0, start + killed_after - time.monotonic()))
        killed["at"] = time.monotonic()
        NATS[victim].kill()
        NATS[victim].wait()

    sent, heard, _, longest_gap = run_loads(rate, seconds, False, kill)
    wanted, got = sent * len(heard), sum(heard)
    after = counted()
    moved = [s for s, log in enumerate(LOGS, 1) if log.first("link back", killed["at"]) is not None]
    back = max((LOGS[s - 1].first("link back", killed["at"]) - killed["at"] for s in moved), default=float("nan"))
    print(f"  failover: node n{victim + 1} killed under {rate}/s per segment; servers that moved: {len(moved)} "
          f"of the {nodes.count(victim)} linked to it "
          f"(last link back after {back * 1e3:.0f} ms); every subscriber hearing every segment again after "
          f"{longest_gap / 1e6:.0f} ms (the longest silence); the subscribers missed {wanted - got} of {wanted} "
          f"({100.0 * (wanted - got) / max(wanted, 1):.3f} %), {(wanted - got) / SUBSCRIBERS:.0f} updates into "
          f"the servers; counted by the servers: "
          + ", ".join(f"{name.split('ens_federation_')[1]} {after[name] - before[name]:.0f}" for name in COUNTED)
          + f"; lost + outgoing dropped x {SEGMENTS - 1}: "
          f"{after[COUNTED[0]] - before[COUNTED[0]] + (after[DROPPED_OUT] - before[DROPPED_OUT]) * (SEGMENTS - 1):.0f}",
          flush=True)
    restart_node(victim)


def heal():
    """Segment 1 cut off for --cut s while segment 2 updates a name
    segment 1 follows and one it does not yet, then healed: when the loss
    was noticed, the link back, and the newest values there."""
    watch = lambda s, name: subprocess.Popen([LAB, "segment", str(s), "--", LOAD, "--watch", name],
                                             stdout=subprocess.PIPE, text=True)
    put = lambda s, name, value: sh(LAB, "segment", str(s), "--", LOAD, "--put", name, value)
    heard = {}

    def follow(name, process):
        for line in process.stdout:
            heard.setdefault(name, []).append((time.monotonic(), line.split()[1]))

    def value_at(name, value, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = next((at for at, v in heard.get(name, []) if v == value), None)
            if got is not None:
                return got
            time.sleep(0.01)
        return None

    followed = watch(1, "bench.heal")
    threading.Thread(target=follow, args=("bench.heal", followed), daemon=True).start()
    value = 0
    while value_at("bench.heal", str(value), 0.5) is None and value < 20:
        value += 1
        put(2, "bench.heal", str(value))
    cut = time.monotonic()
    sh("ip", "link", "set", "seg1", "down")
    noticed = LOGS[0].first("link down", cut)
    while noticed is None and time.monotonic() < cut + 20:
        time.sleep(0.05)
        noticed = LOGS[0].first("link down", cut)
    for v in range(value + 1, value + 4):
        put(2, "bench.heal", str(v))
    newest = str(value + 3)
    put(2, "bench.late", "7")
    late = watch(1, "bench.late")
    threading.Thread(target=follow, args=("bench.late", late), daemon=True).start()
    time.sleep(max(0, cut + ARGS.cut - time.monotonic()))
    healed = time.monotonic()
    sh("ip", "link", "set", "seg1", "up")
    got = value_at("bench.heal", newest, 30)
    got_late = value_at("bench.late", "7", max(0.1, healed + 30 - time.monotonic()))
    back = LOGS[0].first("link back", healed)
    ms = lambda at, since: "never" if at is None else f"{(at - since) * 1e3:.0f} ms"
    stale = [v for _, v in heard.get("bench.heal", []) if int(v) > value]
    print(f"  heal: segment 1 cut off for {ARGS.cut:g} s; loss noticed after {ms(noticed, cut)}; after the heal: "
          f"link back {ms(back, healed)}, newest value of a followed name {ms(got, healed)} "
          f"(values after the cut: {' '.join(stale) or 'none'}), a subscriber of the cut's own time "
          f"{ms(got_late, healed)}", flush=True)
    for p in (followed, late):
        p.terminate()
        p.wait()


def start_node(i):
    nats = enslab.peer_program("nats-server")
    routes = ",".join(f"nats://127.0.0.1:{6221 + n}" for n in range(3))
    return subprocess.Popen([nats, "-a", "0.0.0.0", "-p", str(4221 + i), "-n", f"n{i + 1}", "--cluster_name", "bench",
                             "--cluster", f"nats://127.0.0.1:{6221 + i}", "--routes", routes],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def restart_node(i):
    NATS[i] = start_node(i)
    time.sleep(3)  # its routes


def main():
    global NATS, SERVER_PIDS, LOGS
    folder = tempfile.TemporaryDirectory()
    filters = delay_links(ARGS.delay, folder.name) if ARGS.delay else []
    NATS = [start_node(i) for i in range(3)]
    key = tempfile.NamedTemporaryFile("w", suffix=".key")
    key.write(os.urandom(32).hex() + "\n")
    key.flush()
    os.chmod(key.name, 0o600)
    servers = []
    for s in range(1, SEGMENTS + 1):
        # Its own node first, the others for a failover.
        own = (s - 1) % 3
        urls = ",".join(f"nats://10.0.{s}.1:{4221 + n}" for n in [own] + [n for n in range(3) if n != own])
        argv = [LAB, "segment", str(s), "--", os.path.join(BUILD, "ens_server", "ens-server"), "--no-directory",
                "--ens-port", "4000", "--metrics", f"10.0.{s}.2:9100", "--retain", "--federation", urls]
        if KEYED:
            argv += ["--federation-key", key.name]
        servers.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    LOGS = [ServerLog(p) for p in servers]
    deadline = time.time() + 20
    while time.time() < deadline and not all(metric(s, "ens_federation_link_up") == 1 for s in range(1, SEGMENTS + 1)):
        time.sleep(0.2)
    SERVER_PIDS = [program_pid(p.pid, "ens-server") for p in servers]
    print(f"ten-segment federation: {SEGMENTS} segments, one ens-server each (--retain), all publishing one name, "
          f"{SUBSCRIBERS} subscribers each, {SECONDS:g} s per rate, three NATS nodes; {os.cpu_count()} cores; "
          f"delay {ARGS.delay or 'none'} (round trip segment 1 to its node: {round_trip_ms(1):.2f} ms); "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    try:
        for nats_alone in (False, True):
            for rate in RATES:
                if not step(rate, nats_alone):
                    break
        failover()
        heal()
    finally:
        for p in servers + NATS + filters:
            p.terminate()
        for p in servers + NATS + filters:
            p.wait()


main()

#!/usr/bin/env bash
# Varnel's figures under Xvfb in a private lab network, against the scripted
# directory and ENS peer: time from start to window shown, resident memory
# once connected, CPU used over an idle minute while connected. Prints
# numbers and asserts nothing.
#   publisher/bench/varnel_bench.sh [BUILD_DIR] [IDLE_SECONDS]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(realpath -m "${1:-${ENS_BUILD_DIR:-$ROOT/build}}")"
IDLE="${2:-60}"
VARNEL="$BUILD/publisher/varnel"
[[ -x "$VARNEL" ]] || { echo "no $VARNEL: build the varnel target first" >&2; exit 2; }

if [[ "${LAB_NETNS:-}" != 1 ]]; then
  exec "$ROOT/lab/lab" run -- "${BASH_SOURCE[0]}" "$BUILD" "$IDLE"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Time on the CPU in nanoseconds, all threads, finer than /proc/PID/stat's ticks.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ t += $1 } END { printf "%d\n", t }'; }

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"

python3 "$ROOT/publisher/tools/scripted_ens_peer.py" --connected-file "$work/connected" \
  >"$work/peer.log" 2>&1 &
pids+=($!)
sleep 0.5

# The lab's per-host set-up is part of every start here; measured apart.
t0="$(now_ms)"
"$ROOT/lab/lab" host 2 -- true
lab_ms=$(( $(now_ms) - t0 ))

t0="$(now_ms)"
"$ROOT/lab/lab" host 2 -- "$VARNEL" >"$work/varnel.log" 2>&1 &
pid=$!
pids+=("$pid")
until xdotool search --onlyvisible --name 'PUBLISHER' >/dev/null 2>&1; do
  (( $(now_ms) - t0 < 20000 )) || { echo "window never shown" >&2; exit 1; }
  sleep 0.005
done
shown_ms=$(( $(now_ms) - t0 ))

for _ in $(seq 200); do [[ -s "$work/connected" ]] && break; sleep 0.05; done
[[ -s "$work/connected" ]] || { echo "never connected" >&2; exit 1; }
[[ "$(cat "/proc/$pid/comm")" == varnel ]] || { echo "pid $pid is not varnel" >&2; exit 1; }
sleep 1
rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"

cpu_before="$(cpu_ns "$pid")"
sleep "$IDLE"
cpu_after="$(cpu_ns "$pid")"

echo "varnel benchmark ($(nproc) cores, Xvfb, scripted peer)"
printf 'start to window shown:     %d ms (of which lab host set-up ~%d ms)\n' "$shown_ms" "$lab_ms"
awk -v kb="$rss_kb" 'BEGIN { printf "resident memory connected: %d KiB (%.1f MiB)\n", kb, kb / 1024 }'
awk -v ns=$((cpu_after - cpu_before)) -v s="$IDLE" \
  'BEGIN { printf "CPU over %d s idle:        %.3f ms (%.4f%% of one core)\n", s, ns / 1e6, 100 * ns / 1e9 / s }'

#!/usr/bin/env bash
# Varnel's figures under Xvfb in a private lab network, against the real
# ens-server on another lab host: time from start to window shown, resident
# memory once connected, CPU used over an idle minute while connected.
# Prints numbers and asserts nothing.
#   bench/varnel_bench.sh [BUILD_DIR] [IDLE_SECONDS]
#   bench/varnel_bench.sh --help    this text
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-${ENS_BUILD_DIR:-$ROOT/build}}")"
IDLE="${2:-60}"
LAB="$ROOT/lab/lab"
VARNEL="$BUILD/publisher/varnel"
SERVER="$BUILD/ens_server/ens-server"
for program in "$VARNEL" "$SERVER"; do
  [[ -x "$program" ]] || { echo "no $program: build it first" >&2; exit 2; }
done

if [[ "${LAB_NETNS:-}" != 1 ]]; then
  exec "$LAB" run -- "$LAB" xvfb --screen 800x600x24 -- "${BASH_SOURCE[0]}" "$BUILD" "$IDLE"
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
# Waits up to 10 s for a text in a file.
await() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  exit 1
}

"$LAB" host 1 -- "$SERVER" --bind 127.0.0.1 >"$work/server.log" 2>&1 &
pids+=($!)
await "$work/server.log" "ens-server: ready"

# The lab's per-host set-up is part of every start here; measured apart.
t0="$(now_ms)"
"$LAB" host 2 -- true
lab_ms=$(( $(now_ms) - t0 ))

t0="$(now_ms)"
"$LAB" host 2 -- "$VARNEL" >"$work/varnel.log" 2>&1 &
pid=$!
pids+=("$pid")
until xdotool search --onlyvisible --name 'PUBLISHER' >/dev/null 2>&1; do
  (( $(now_ms) - t0 < 20000 )) || { echo "window never shown" >&2; exit 1; }
  sleep 0.005
done
shown_ms=$(( $(now_ms) - t0 ))

await "$work/server.log" "accepted"
[[ "$(cat "/proc/$pid/comm")" == varnel ]] || { echo "pid $pid is not varnel" >&2; exit 1; }
sleep 1
rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"

cpu_before="$(cpu_ns "$pid")"
sleep "$IDLE"
cpu_after="$(cpu_ns "$pid")"

echo "varnel benchmark ($(nproc) cores, Xvfb, ens-server on another lab host)"
printf 'start to window shown:     %d ms (of which lab host set-up ~%d ms)\n' "$shown_ms" "$lab_ms"
awk -v kb="$rss_kb" 'BEGIN { printf "resident memory connected: %d KiB (%.1f MiB)\n", kb, kb / 1024 }'
awk -v ns=$((cpu_after - cpu_before)) -v s="$IDLE" \
  'BEGIN { printf "CPU over %d s idle:        %.3f ms (%.4f%% of one core)\n", s, ns / 1e6, 100 * ns / 1e9 / s }'

#!/usr/bin/env bash
# Runs Ostrum's benchmark in a private lab network, as host 2.
#   bench/ostrum_bench.sh [BUILD_DIR] [--xvfb] [--idle-seconds N]
# --xvfb: real X windows on an Xvfb display instead of Qt's offscreen platform.
#   bench/ostrum_bench.sh --help    this text
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-${ENS_BUILD_DIR:-$ROOT/build}}")"
shift || true
BENCH="$BUILD/bench/ostrum_bench"
[[ -x "$BENCH" ]] || { echo "no $BENCH: build the ostrum_bench target first" >&2; exit 2; }

if [[ "${LAB_NETNS:-}" != 1 ]]; then
  exec "$ROOT/lab/lab" run --host 2 -- "${BASH_SOURCE[0]}" "$BUILD" "$@"
fi

work="$(mktemp -d)"
xvfb=""
cleanup() {
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work"

args=()
platform=offscreen
for arg in "$@"; do
  if [[ "$arg" == --xvfb ]]; then platform=xcb; else args+=("$arg"); fi
done
if [[ "$platform" == xcb ]]; then
  # The display's socket directory is private to this lab (its mount
  # namespace), and no lock file is left in the shared /tmp, so other Xvfb
  # servers on the machine can neither take nor shadow our display.
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs tmpfs /tmp/.X11-unix
  Xvfb -nolock -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
fi
echo "Qt platform: $platform"
QT_QPA_PLATFORM="$platform" "$BENCH" "${args[@]}"

#!/usr/bin/env bash
# Screenshot of Varnel connected to an ENS server after a few publishes,
# under Xvfb inside a private lab network.
#   publisher/tools/varnel_screenshot.sh [BUILD_DIR] [OUTPUT.png]
# Uses the project's ens-server when it is built, else the scripted peer.
# twm, when installed, draws the caption bar (Xvfb alone has none).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(realpath -m "${1:-${ENS_BUILD_DIR:-$ROOT/build}}")"
OUT="$(realpath -m "${2:-$ROOT/docs/varnel.png}")"
VARNEL="$BUILD/publisher/varnel"
SERVER="$BUILD/ens_server/ens-server"
[[ -x "$VARNEL" ]] || { echo "no $VARNEL: build the varnel target first" >&2; exit 2; }

if [[ "${LAB_NETNS:-}" != 1 ]]; then
  exec "$ROOT/lab/lab" run -- "${BASH_SOURCE[0]}" "$BUILD" "$OUT"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
if command -v twm >/dev/null; then
  twm >"$work/twm.log" 2>&1 &
  pids+=($!)
fi

if [[ -x "$SERVER" ]]; then
  "$SERVER" --bind 127.0.0.1 >"$work/server.log" 2>&1 &
else
  python3 "$ROOT/publisher/tools/scripted_ens_peer.py" >"$work/server.log" 2>&1 &
fi
pids+=($!)
sleep 0.5

"$ROOT/lab/lab" host 2 -- "$VARNEL" >"$work/varnel.log" 2>&1 &
pids+=($!)
window="$(timeout 20 xdotool search --sync --onlyvisible --name 'PUBLISHER' | head -n1)"
sleep 1  # the directory reply is taken on the first 250 ms tick, then it connects

xdotool windowfocus --sync "$window"
# Done has the focus; Tab reaches the event log, Clear Event Log, Temperature.
xdotool key --delay 100 Tab Tab Tab
for key in Right Right Right Right Right Right Right Right Right Right Right Right; do
  xdotool key "$key"; sleep 0.05
done
sleep 0.5
xdotool key Tab
for key in Left Left Left Left Left Prior; do
  xdotool key "$key"; sleep 0.3
done
sleep 0.8

mkdir -p "$(dirname "$OUT")"
eval "$(xdotool getwindowgeometry --shell "$window")"
if command -v twm >/dev/null; then
  # twm's frame: the caption bar above the client and a thin border.
  frame="$(xwininfo -id "$window" -children 2>/dev/null | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
  if [[ -n "$frame" && "$frame" != "$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')" ]]; then
    window="$frame"
  fi
fi
import -window "$window" "$OUT"
echo "server output:"
cat "$work/server.log"
echo "saved $OUT"

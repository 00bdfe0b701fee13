#!/usr/bin/env bash
# Screenshot of Ostrum subscribed to both events and showing their values,
# under Xvfb inside a private lab network: the project's ens-server serves
# the directory and the notifications, and Varnel publishes the values.
#   consumer/tools/ostrum_screenshot.sh [BUILD_DIR] [OUTPUT.png]
# twm, when installed, draws the caption bar (Xvfb alone has none).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(realpath -m "${1:-${ENS_BUILD_DIR:-$ROOT/build}}")"
OUT="$(realpath -m "${2:-$ROOT/docs/ostrum.png}")"
OSTRUM="$BUILD/consumer/ostrum"
VARNEL="$BUILD/publisher/varnel"
SERVER="$BUILD/ens_server/ens-server"
for program in "$OSTRUM" "$VARNEL" "$SERVER"; do
  [[ -x "$program" ]] || { echo "no $program: build ostrum, varnel and ens-server first" >&2; exit 2; }
done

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

# The display's socket directory is private to this lab (its mount
# namespace), and no lock file is left in the shared /tmp, so other Xvfb
# servers on the machine can neither take nor shadow our display.
mkdir -p /tmp/.X11-unix
mount -t tmpfs tmpfs /tmp/.X11-unix
# Xvfb picks a free display number and writes it to fd 3.
Xvfb -nolock -displayfd 3 -screen 0 1280x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
have_twm=0
if command -v twm >/dev/null; then
  twm >"$work/twm.log" 2>&1 &
  pids+=($!)
  have_twm=1
fi

# The frame twm put around a client window, or the window itself.
frame_of() {
  local window="$1" parent root
  [[ "$have_twm" == 1 ]] || { echo "$window"; return; }
  root="$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')"
  parent="$(xwininfo -id "$window" -children 2>/dev/null | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
  if [[ -n "$parent" && "$parent" != "$root" ]]; then echo "$parent"; else echo "$window"; fi
}

"$SERVER" --bind 127.0.0.1 --verbose >"$work/server.log" 2>&1 &
pids+=($!)
sleep 0.5

# Both clients bind port 8002, so each runs as a host of its own.
"$ROOT/lab/lab" host 2 -- "$OSTRUM" >"$work/ostrum.log" 2>&1 &
pids+=($!)
ostrum="$(timeout 20 xdotool search --sync --onlyvisible --name 'CONSUMER' | head -n1)"
xdotool windowmove "$(frame_of "$ostrum")" 20 40
sleep 1  # the directory reply is taken on the first 250 ms tick, then it connects

# Done has the focus; Tab reaches the event log, then the two subscribe buttons.
xdotool windowfocus --sync "$ostrum"
xdotool key --delay 150 Tab Tab space Tab space
sleep 0.5

"$ROOT/lab/lab" host 3 -- "$VARNEL" >"$work/varnel.log" 2>&1 &
pids+=($!)
varnel="$(timeout 20 xdotool search --sync --onlyvisible --name 'PUBLISHER' | head -n1)"
xdotool windowmove "$(frame_of "$varnel")" 660 40
sleep 1

# Varnel: Tab reaches the event log, Clear Event Log, then the Temperature slider.
xdotool windowfocus --sync "$varnel"
xdotool key --delay 100 Tab Tab Tab
for key in Prior Right Right Right; do
  xdotool key "$key"; sleep 0.3
done
xdotool key Tab
for key in Next Right Right; do
  xdotool key "$key"; sleep 0.3
done
# Ostrum shows at most four updates a second.
sleep 3

mkdir -p "$(dirname "$OUT")"
import -window "$(frame_of "$ostrum")" "$OUT"
echo "ens-server's log:"
cat "$work/server.log"
echo "saved $OUT"

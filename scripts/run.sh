#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
#   scripts/run.sh [--demo]
# --demo also starts the local fake organization server (build/bin/tarnu-fake-server) and points
# the application at it, so that "demo@tarnu.example" / "demo" signs in without a real server.
# Without an X display the application runs on a virtual one (Xvfb): after a few seconds a
# screenshot is written to out/ and both are ended, since nobody could use the window.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $arg (try --help)" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
bash scripts/build.sh

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

mkdir -p out

if [ "$demo" = 1 ]; then
  server_log=out/fake-server.log
  build/bin/tarnu-fake-server --port 0 >"$server_log" 2>&1 &
  pids+=("$!")
  url=""
  for _ in $(seq 1 100); do
    url=$(head -n 1 "$server_log" 2>/dev/null || true)
    [ -n "$url" ] && break
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "run.sh: the fake server did not start; its output:" >&2
    cat "$server_log" >&2 || true
    exit 1
  fi
  export TARNU_SERVER_URL="$url"
  echo "Fake organization server at $url (sign in as demo@tarnu.example with password demo)"
fi

if [ -n "${DISPLAY:-}" ]; then
  build/bin/tarnu-agent
  exit $?
fi

# No display: a virtual one, a screenshot, then the end.
command -v Xvfb >/dev/null || { echo "run.sh: no DISPLAY and Xvfb is not installed" >&2; exit 1; }
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" 2>out/xvfb.log &
pids+=("$!")
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
display_number=$(head -n 1 "$display_file" | tr -d '[:space:]')
rm -f "$display_file"
if [ -z "$display_number" ]; then
  echo "run.sh: Xvfb did not start; see out/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display_number"
echo "No DISPLAY: running on the virtual display $DISPLAY"

build/bin/tarnu-agent &
agent=$!
pids=("$agent" "${pids[@]}")
sleep 6
if ! kill -0 "$agent" 2>/dev/null; then
  wait "$agent" && status=0 || status=$?
  echo "run.sh: tarnu-agent ended early with status $status" >&2
  exit 1
fi
screenshot="$PWD/out/tarnu-agent-$(date +%Y%m%d-%H%M%S).png"
import -window root "$screenshot"
echo "Screenshot of the window: $screenshot"

#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang-19, address and undefined-behaviour
# sanitizers) and runs each for a bounded time on its corpus in fuzz/corpus/<target>/.
# Reports executions and crashes per target; exits non-zero when any target crashed.
# CI runs it with --replay only (scripts/test.sh).
#
#   scripts/fuzz.sh [--time SECONDS] [--merge] [--replay] [TARGET...]
#     --time    seconds per target (default 60)
#     --merge   fold new inputs that add coverage back into fuzz/corpus/<target>/
#     --replay  run each kept input once and make no new ones: the build and the corpus still work
set -euo pipefail
cd "$(dirname "$0")/.."

# One target a line: the name of fuzz/<name>_fuzz.cpp (also listed in fuzz/CMakeLists.txt).
TARGETS=(
  frame_reader
  envelope_opener
  message_decoders
  strict_json
  ipc_json
  enrollment_package
  settings_reader
)

SECONDS_PER_TARGET=60
MERGE=0
REPLAY=0
SELECTED=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) SECONDS_PER_TARGET="$2"; shift 2 ;;
    --merge) MERGE=1; shift ;;
    --replay) REPLAY=1; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) SELECTED+=("$1"); shift ;;
  esac
done
[ ${#SELECTED[@]} -gt 0 ] || SELECTED=("${TARGETS[@]}")

# clang-14 cannot compile <expected>; clang-19 and its runtime come from Debian bookworm.
if ! command -v clang++-19 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev
fi

BUILD=build-fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNU_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
TARGET_NAMES=()
for t in "${SELECTED[@]}"; do TARGET_NAMES+=("${t}_fuzz"); done
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGET_NAMES[@]}"

status=0
if [ "$REPLAY" -eq 1 ]; then
  printf '%-20s %8s %8s\n' target inputs result
  for t in "${SELECTED[@]}"; do
    seeds="fuzz/corpus/$t"
    log="$BUILD/$t.replay.log"
    inputs=$(find "$seeds" -type f | wc -l)
    # Files, not the directory: libFuzzer runs each once and mutates nothing.
    if [ "$inputs" -gt 0 ] && find "$seeds" -type f -print0 | sort -z \
        | xargs -0 "$BUILD/bin/${t}_fuzz" -artifact_prefix="$BUILD/" >"$log" 2>&1; then
      printf '%-20s %8s %8s\n' "$t" "$inputs" ok
    else
      printf '%-20s %8s %8s\n' "$t" "$inputs" FAILED
      tail -n 40 "$log" >&2
      status=1
    fi
  done
  exit $status
fi

printf '%-20s %12s %8s %8s\n' target executions crashes corpus
for t in "${SELECTED[@]}"; do
  seeds="fuzz/corpus/$t"
  work="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  mkdir -p "$seeds" "$work" "$artifacts"
  log="$BUILD/$t.log"
  # New inputs go to the scratch corpus (first directory); the kept seeds are only read.
  "$BUILD/bin/${t}_fuzz" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1 || true
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$MERGE" -eq 1 ]; then
    "$BUILD/bin/${t}_fuzz" -merge=1 "$seeds" "$work" >>"$log" 2>&1 || true
  fi
  corpus=$(find "$seeds" "$work" -type f | wc -l)
  printf '%-20s %12s %8s %8s\n' "$t" "${executions:-?}" "$crashes" "$corpus"
  if [ "$crashes" -ne 0 ] || [ -z "${executions:-}" ]; then
    status=1
    echo "  see $log and $artifacts/" >&2
  fi
done
exit $status

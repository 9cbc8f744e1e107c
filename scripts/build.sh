#!/usr/bin/env bash
# Configures and builds into build/ (and build-asan/ with --asan) without running tests.
#   scripts/build.sh [--asan] [--bench] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0; bench=0; targets=()
for arg in "$@"; do
  case "$arg" in
    --asan) asan=1 ;;
    --bench) bench=1 ;;
    *) targets+=("$arg") ;;
  esac
done

jobs=$(nproc)
configure() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" ${targets[@]+--target "${targets[@]}"}
if [ "$bench" = 1 ]; then
  cmake --build build -j "$jobs" --target bench
fi
if [ "$asan" = 1 ]; then
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=ON
  # The sanitizer configuration only runs the unit tests: build just what they need.
  if [ ${#targets[@]} -eq 0 ]; then targets=(unit_tests); fi
  cmake --build build-asan -j "$jobs" --target "${targets[@]}"
fi

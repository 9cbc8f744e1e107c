#!/usr/bin/env bash
# Configures and builds into build/ (and build-asan/ with --asan) without running tests.
#   scripts/build.sh [--asan] [--bench] [target...]
#   scripts/build.sh --ci [--bench]   what CI builds: the unit tests in build-asan/ only (they run
#                                     there, under the sanitizers), and in build/ only what the
#                                     window, browser and front-end tests need
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0; bench=0; ci=0; targets=()
for arg in "$@"; do
  case "$arg" in
    --asan) asan=1 ;;
    --bench) bench=1 ;;
    --ci) ci=1; asan=1 ;;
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

# Line tables are enough for backtraces and profiles; full debug info made the optimized build
# half as slow again. Configure a tree of your own with -g for a debugger's view of locals.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
main_targets=(${targets[@]+"${targets[@]}"})
if [ "$ci" = 1 ] && [ ${#main_targets[@]} -eq 0 ]; then main_targets=(window_and_browser_tests); fi
cmake --build build -j "$jobs" ${main_targets[@]+--target "${main_targets[@]}"}
if [ "$bench" = 1 ]; then
  cmake --build build -j "$jobs" --target bench
fi
if [ "$asan" = 1 ]; then
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=ON
  # The sanitizer configuration only runs the unit tests: build just what they need.
  if [ ${#targets[@]} -eq 0 ]; then targets=(unit_tests); fi
  cmake --build build-asan -j "$jobs" --target "${targets[@]}"
fi

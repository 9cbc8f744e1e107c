#!/usr/bin/env bash
# Installs what is missing, builds both configurations and runs every test.
# The sanitizer configuration builds and runs the unit tests; the window, browser, front-end and
# storage-fault tests run in build/ (the last mount small file systems as root and preload an I/O
# fault shim, which the sanitizer runtime refuses; elsewhere they skip); the fuzz targets build in
# build-fuzz/ and replay their corpus once.
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    the developer loop: no dependency install, no sanitizer tree, no
#                              benchmarks; builds build/ and runs its tests
#   scripts/test.sh [--quick] -R REGEX  the same, only the tests whose names match (any other
#                              argument is passed to ctest as well)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0; ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) ctest_args+=("$1") ;;
  esac
  shift
done

stage_start=$(date +%s)
stage() {
  local now; now=$(date +%s)
  echo "== [$(( now - stage_start ))s] $1"
  stage_start=$now
}
trap 'echo "== test.sh failed at line $LINENO"' ERR

jobs=$(nproc)
if [ "$quick" = 1 ]; then
  bash scripts/build.sh
  stage "built build/"
  run_display() { if [ -z "${DISPLAY:-}" ]; then xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; else "$@"; fi; }
  run_display ctest --test-dir build --output-on-failure -j "$jobs" ${ctest_args[@]+"${ctest_args[@]}"}
  stage "tests in build/"
  exit 0
fi

bash scripts/install-deps.sh
stage "dependencies installed"

# The unit tests are built and run in build-asan/ only; build/ gets what the other tests need.
bash scripts/build.sh --ci --bench
stage "built build-asan/ (unit tests) and build/ (window, browser and front-end tests; benchmarks)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" ${ctest_args[@]+"${ctest_args[@]}"}
stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"

unset ASAN_OPTIONS UBSAN_OPTIONS
# The window tests need an X display; give them a virtual one when there is none.
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir build -LE unit --output-on-failure -j "$jobs" \
    ${ctest_args[@]+"${ctest_args[@]}"}
else
  ctest --test-dir build -LE unit --output-on-failure -j "$jobs" ${ctest_args[@]+"${ctest_args[@]}"}
fi
stage "window, browser, front-end and storage-fault tests in build/"

# The fuzz targets (clang-19, build-fuzz/) are built and run once over their kept corpus, making
# no new inputs, so that the fuzz build can never break unnoticed.
bash scripts/fuzz.sh --replay
stage "fuzz targets built and run once over their corpus"

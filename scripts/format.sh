#!/usr/bin/env bash
# Formats the tree's C and C++ sources in place with clang-format (14 or later) and .clang-format.
#   scripts/format.sh              every tracked source
#   scripts/format.sh --includes   only sorts the include blocks, leaving every other line as it is
#   scripts/format.sh --check      changes nothing: lists the files the formatter would change,
#                                  and fails when there are any (with --includes as well)
#   scripts/format.sh FILE...      only these files
# CLANG_FORMAT names another formatter binary.
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null; then
  echo "format.sh: $format not found (install clang-format, or set CLANG_FORMAT)" >&2
  exit 2
fi
version=$("$format" --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
if [ -z "$version" ] || [ "$version" -lt 14 ]; then
  echo "format.sh: $format is version ${version:-unknown}; .clang-format needs 14 or later" >&2
  exit 2
fi

check=0; includes=0; files=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --includes) includes=1 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "format.sh: unknown option $arg" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then
  # Code from elsewhere keeps its own layout.
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.c' \
    ':(exclude)third_party/**' ':(exclude)**/third_party/**' ':(exclude)vendor/**' ':(exclude)external/**')
fi

# The formatter's line ranges for a file: each run of include lines with --includes (clang-format
# sorts the blocks a range touches and formats nothing outside it), else the whole file.
ranges() {
  if [ "$includes" = 0 ]; then
    echo --lines=1:1000000
    return
  fi
  awk '/^[ \t]*#[ \t]*include/ {
         if (first && NR == last + 1) { last = NR; next }
         if (first) printf "--lines=%d:%d\n", first, last
         first = NR; last = NR
       }
       END { if (first) printf "--lines=%d:%d\n", first, last }' "$1"
}

unformatted=0
for file in ${files[@]+"${files[@]}"}; do
  mapfile -t lines < <(ranges "$file")
  [ ${#lines[@]} -gt 0 ] || continue  # no includes to sort
  if [ "$check" = 1 ]; then
    if ! "$format" --style=file "${lines[@]}" "$file" | cmp -s - "$file"; then
      echo "$file"
      unformatted=1
    fi
  else
    "$format" --style=file -i "${lines[@]}" "$file"
  fi
done
exit "$unformatted"

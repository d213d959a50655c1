#!/usr/bin/env bash
# The first results of a common word painted in headless Chromium, on the scaled books
# (bench/reader-paint.mjs): the time from Enter until the list and the total are shown, the
# first answer's size and its number of results. Writes bench/out/reader-paint.md. Not a test.
# Usage: bench/reader-paint.sh [--books "10000 50000"] [WORD ...]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
books="10000 50000"
if [ "${1:-}" = --books ]; then books=$2; shift 2; fi
"$root/scripts/browser-deps.sh"
[ -x "$root/build/bin/webhost" ] || "$root/scripts/build.sh" release
mkdir -p "$root/bench/out"
{
  echo "| book | word | status shown | results | first answer | painted after Enter (median of 5) |"
  echo "|---|---|---|---:|---:|---:|"
  for pages in $books; do
    "$root/bench/make-book.py" "$root/build/bench-books/$pages" "$pages" >&2
    KELVANE_SOURCE_DIR=$root KELVANE_BINARY_DIR=$root/build \
      node "$root/bench/reader-paint.mjs" "$root/build/bench-books/$pages" "$@"
  done
} | tee "$root/bench/out/reader-paint.md"

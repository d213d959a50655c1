#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz/ and runs each one. Fails on any crash,
# leak, timeout or sanitizer report.
#   scripts/fuzz.sh [SECONDS]   explores for SECONDS per target (60 by default) from the seed
#                               corpus and what earlier runs kept in build/fuzz/work/<target>/
#   scripts/fuzz.sh --runs N    a fixed run: N inputs per target, grown from the seed corpus
#                               alone with random seed 1, so a run does the same work on every
#                               machine and tries much the same inputs (scripts/test.sh runs it)
# Crash inputs go to build/fuzz/artifacts/; keep one as a regression seed in
# tests/fuzz/corpus/<target>/ once it is fixed.
# Usage: scripts/fuzz.sh [SECONDS | --runs N]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
runs=0
case "${1:-}" in
  --runs) runs=${2:?--runs needs a count} ;;
  "") ;;
  *) seconds=$1 ;;
esac
for number in "$seconds" "$runs"; do
  case $number in
    '' | *[!0-9]*) echo "usage: $0 [SECONDS | --runs N] (a whole number, not \"$number\")" >&2; exit 2 ;;
  esac
done
dir="$root/build/fuzz"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_FUZZ=ON >/dev/null
cmake --build "$dir" --target parser_fuzz table_fuzz -j "$jobs"

status=0
for target in parser table; do
  # A table input packs three files; the largest seed is about 20 KB.
  max_len=8192
  [ "$target" = table ] && max_len=32768
  if [ "$runs" -gt 0 ]; then
    work="$dir/fixed/$target"  # starts empty every time
    rm -rf "$work"
    budget=(-runs="$runs" -seed=1)
    echo "== fuzz ($target, $runs fixed runs)"
  else
    work="$dir/work/$target"
    budget=(-max_total_time="$seconds")
    echo "== fuzz ($target, ${seconds} s)"
  fi
  mkdir -p "$work" "$dir/artifacts"
  log="$dir/$target.log"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/bin/${target}_fuzz" "${budget[@]}" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
      "$work" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    status=1
  fi
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|invariant broken' "$log"; then
    status=1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|#[0-9]+ *DONE' "$log" || true
  if [ $status -ne 0 ]; then
    echo "fuzz ($target) failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $status

#!/usr/bin/env bash
# Installs what is missing, builds the optimised and the sanitizer trees and runs every test
# in both, then the fixed fuzz budget. Exits non-zero on any failure.
# Usage: scripts/test.sh
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/browser-deps.sh"

jobs=$(nproc)
status=0
for kind in release asan; do
  echo "== build ($kind)"
  "$root/scripts/build.sh" "$kind"
done
# The sample book is made once, before the tests: several of them read it, and two would
# otherwise make it at the same time while others read it.
echo "== sample book"
"$root/scripts/sample-book.sh" "$root/build/sample-book"
for kind in release asan; do
  dir="$root/build"; [ "$kind" = asan ] && dir="$root/build/asan"
  echo "== test ($kind)"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900; then
    status=1
  fi
done
# The guide's tests once more under ThreadSanitizer: sessions start, search and end on many
# threads at once while the shared book image is rebuilt under them.
echo "== build and test (tsan: the guide)"
KELVANE_TARGETS=app_tests "$root/scripts/build.sh" tsan
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "$root/build/tsan/bin/app_tests" --gtest_brief=1 || status=1
echo "== fuzz"
"$root/scripts/fuzz.sh" --runs 20000 || status=1
exit $status

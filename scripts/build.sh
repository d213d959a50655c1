#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan|tsan] [cmake args...]
#   release -> build/       optimised, what scripts/run.sh serves
#   asan    -> build/asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    -> build/tsan/  ThreadSanitizer (the test run builds only the guide's tests there)
# KELVANE_TARGETS="a b" builds only those targets (and what they need) instead of all.
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) dir="$root/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir="$root/build/asan"; flags=(-DCMAKE_BUILD_TYPE=Debug "-DKELVANE_SANITIZE=address;undefined") ;;
  tsan) dir="$root/build/tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=thread) ;;
  *) echo "usage: $0 [release|asan|tsan] [cmake args...]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DKELVANE_WERROR=ON "${flags[@]}" "$@" >/dev/null
targets=()
for target in ${KELVANE_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"

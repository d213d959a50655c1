#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan] [cmake args...]
#   release -> build/       optimised, what scripts/run.sh serves
#   asan    -> build/asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    -> build/tsan/  ThreadSanitizer (the test run builds only the guide's tests there)
set -euo pipefail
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
# KELVANE_TARGETS (a blank-separated list) builds only those targets.
targets=()
for target in ${KELVANE_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"

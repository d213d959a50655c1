#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan] [cmake args...]
#   release -> build/       optimised, what scripts/run.sh serves
#   asan    -> build/asan/  AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) dir="$root/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir="$root/build/asan"; flags=(-DCMAKE_BUILD_TYPE=Debug "-DKELVANE_SANITIZE=address;undefined") ;;
  *) echo "usage: $0 [release|asan] [cmake args...]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DKELVANE_WERROR=ON "${flags[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"

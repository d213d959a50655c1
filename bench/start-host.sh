# shellcheck shell=bash
# Sourced by the benchmarks that measure a running web host (bench/web.sh, bench/search.sh,
# bench/session-memory.sh). Needs $root, the repository's top folder, and set -euo pipefail.
#   make_site DIR   builds the optimised tree when build/bin/webhost is missing, then lays out
#                   a module folder over the sample book in DIR (scripts/site.sh). The caller
#                   writes DIR/KelvaneGuide.conf after it.
#   start_host DIR  starts build/bin/webhost with DIR's module on a free loopback port and
#                   waits up to 10 s for it to listen; sets host (its process id) and url
#                   (http://127.0.0.1:PORT/). The host is stopped when the script exits. Exits 1
#                   with the host's output when it does not start.

# shellcheck disable=SC2154  # root is set by the script that sources this one
make_site() {
  [ -x "$root/build/bin/webhost" ] || "$root/scripts/build.sh" release
  "$root/scripts/site.sh" "$1" >/dev/null
}

start_host() {
  host_log=$(mktemp)
  "$root/build/bin/webhost" --module "$1/KelvaneGuide.so" --listen 127.0.0.1:0 \
    >"$host_log" 2>&1 &
  host=$!
  trap 'kill -TERM $host 2>/dev/null; wait $host 2>/dev/null; rm -f "$host_log"' EXIT
  for _ in $(seq 100); do
    grep -q '^listening on ' "$host_log" && break
    sleep 0.1
  done
  url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$host_log")
  [ -n "$url" ] || { echo "the host did not start:"; cat "$host_log"; exit 1; } >&2
}

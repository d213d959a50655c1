#!/usr/bin/env bash
# The two attacks that starved the web host, run on this tree's host and on a peer host in the
# same run, one host at a time, each with its default options over the same module (this
# tree's) and the sample book. Not a test.
#   slow connections  S connections (12,000) from 49 source addresses (245 each, under the
#                     per-address limit of 256), each address on a /24 of its own (127.0.K.1)
#                     so that no per-network limit helps, then again with all 49 in one /24
#                     (127.0.0.K). Each sends part of a head, then a header line every 5 s, and
#                     connects again as soon as the host closes it. After 15 s of that, four
#                     readers from 127.0.200.1 visit for 30 s, each visit a new connection
#                     with a session start (GET /) and a search in it (POST).
#   bodies            B connections (2,000) from the 49 addresses, each sending the head of a
#                     1 MiB POST and all of its body but the last byte, again whenever closed,
#                     for 20 s, while four readers (a session each) search, each search on a
#                     new connection.
# Reports the readers' requests, how many were answered 200 and how fast (from the connect:
# median, 99th percentile, worst, and how many within 100 ms), the host's open descriptors
# during the slow attack, and its resident memory before, at the peak and 5 s after the bodies.
# Writes bench/out/starve.txt.
# Usage: bench/starve.sh [--slow N] [--bodies N] [--peer-webhost PATH | --peer-commit REV]
#   --peer-commit REV   builds the webhost of that commit (git archive) in build/peer-REV
#   --peer-webhost PATH a host program built elsewhere
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
slow=12000
bodies=2000
addresses=49
peer=""
peer_commit=""
while [ $# -gt 0 ]; do
  case "$1" in
    --slow) slow=$2; shift 2 ;;
    --bodies) bodies=$2; shift 2 ;;
    --peer-webhost) peer=$2; shift 2 ;;
    --peer-commit) peer_commit=$2; shift 2 ;;
    *) echo "usage: $0 [--slow N] [--bodies N] [--peer-webhost PATH | --peer-commit REV]" >&2
       exit 2 ;;
  esac
done
site="$root/build/bench-starve-site"
make_site "$site"
printf 'MaxSessions=0\nSessionTimeoutSeconds=15\n' >"$site/KelvaneGuide.conf"
out="$root/bench/out"
mkdir -p "$out"
if [ -n "$peer_commit" ]; then
  rev=$(git -C "$root" rev-parse --short "$peer_commit")
  peer_dir="$root/build/peer-$rev"
  if [ ! -x "$peer_dir/build/bin/webhost" ]; then
    rm -rf "$peer_dir"
    mkdir -p "$peer_dir"
    git -C "$root" archive "$rev" | tar -x -C "$peer_dir"
    cmake -S "$peer_dir" -B "$peer_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVANE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$peer_dir/build" -j "$(nproc)" --target webhost >/dev/null
  fi
  peer="$peer_dir/build/bin/webhost"
fi
tool="$root/bench/starve.py"

host=""
attack=""
sampler=""
stop_all() {
  for pid in $attack $sampler $host; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# run_host PROGRAM: starts PROGRAM over the site on a free port; sets host and port.
run_host() {
  local log
  log=$(mktemp)
  "$1" --module "$site/KelvaneGuide.so" --listen 127.0.0.1:0 >"$log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$log" && break
    sleep 0.1
  done
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)\/$/\1/p' "$log")
  rm -f "$log"
  [ -n "$port" ] || { echo "$1 did not start" >&2; exit 1; }
  # One visit first, so that what every host holds once is in the baseline.
  curl -fsS -o /dev/null "http://127.0.0.1:$port/"
}
stop_host() {
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  host=""
}
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$host/status"; }
descriptors() { find "/proc/$host/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# readers_line JSON: the readers' figures on one line.
readers_line() {
  python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
line = "readers: %d requests, %d answered 200" % (r["requests"], r["answered"])
if r["answered"]:
    line += ", %d within 100 ms; median %.1f ms, p99 %.1f ms, worst %.1f ms" % (
        r["within100"], r["p50"], r["p99"], r["worst"])
if r["failures"]:
    line += "; failed: " + ", ".join("%s %d" % kv for kv in sorted(r["failures"].items()))
print(line)
EOF
}

# slow_attack LABEL PROGRAM [--one-network]
slow_attack() {
  local label=$1 program=$2
  shift 2
  run_host "$program"
  python3 "$tool" slow "$port" "$slow" "$addresses" 50 "$@" >/dev/null &
  attack=$!
  sleep 15
  local json
  json=$(mktemp)
  python3 "$tool" readers "$port" 30 127.0.200.1 "$json" >/dev/null &
  local readers=$!
  sleep 15
  local held
  held=$(descriptors)
  wait "$readers"
  echo "$label: $(readers_line "$json"); the host's open descriptors mid-way: $held"
  kill -TERM "$attack" 2>/dev/null || true
  wait "$attack" 2>/dev/null || true
  attack=""
  rm -f "$json"
  stop_host
}

# bodies_attack LABEL PROGRAM
bodies_attack() {
  local label=$1 program=$2
  run_host "$program"
  sleep 1
  local before samples json
  before=$(rss_mib)
  samples=$(mktemp)
  json=$(mktemp)
  (while :; do rss_mib >>"$samples"; echo >>"$samples"; sleep 0.25; done) &
  sampler=$!
  python3 "$tool" bodies "$port" "$bodies" "$addresses" 20 >/dev/null &
  attack=$!
  python3 "$tool" readers "$port" 20 127.0.200.1 "$json" --one-session >/dev/null
  wait "$attack" 2>/dev/null || true
  attack=""
  sleep 5
  local after peak
  after=$(rss_mib)
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  peak=$(sort -n "$samples" | tail -1)
  echo "$label: resident before $before MiB, peak $peak MiB (+$(awk -v a="$peak" -v b="$before" 'BEGIN { printf "%.1f", a - b }') MiB), 5 s after $after MiB; $(readers_line "$json")"
  rm -f "$samples" "$json"
  stop_host
}

{
  echo "starvation attacks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
  echo "slow connections: $slow from $addresses addresses, readers from 127.0.200.1"
  slow_attack "webhost, an address per /24" "$root/build/bin/webhost"
  [ -n "$peer" ] && slow_attack "peer, an address per /24" "$peer"
  slow_attack "webhost, one /24" "$root/build/bin/webhost" --one-network
  [ -n "$peer" ] && slow_attack "peer, one /24" "$peer" --one-network
  echo "bodies: $bodies connections from $addresses addresses, each all but the last byte of a 1 MiB body"
  bodies_attack "webhost" "$root/build/bin/webhost"
  [ -n "$peer" ] && bodies_attack "peer" "$peer"
  true
} | tee "$out/starve.txt"

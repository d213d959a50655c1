#!/usr/bin/env bash
# Session starts on a real host: the main page (GET /, a new browser session each) with wrk,
# one connection and 32 connections, and the host's resident memory per session over N more
# sessions, for the shared book image (SharedBookImage=1, the default) and for sessions that
# load the book themselves (SharedBookImage=0). Not a test. Writes bench/out/session-start.txt.
# Usage: bench/session-start.sh [--book DIR] [--duration SECONDS] [--sessions N] [--image-only]
#   --book DIR      a book folder holding txt/ (and pdf/); default: the sample book
#   --image-only    only the shared book image (a large book loaded per session fills memory)
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
book=""
duration=5
sessions=1000
modes="1 0"
while [ $# -gt 0 ]; do
  case "$1" in
    --book) book=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --sessions) sessions=$2; shift 2 ;;
    --image-only) modes=1; shift ;;
    *) echo "usage: $0 [--book DIR] [--duration SECONDS] [--sessions N] [--image-only]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh" wrk
site="$root/build/bench-start-site"
make_site "$site"
if [ -n "$book" ]; then
  rm -rf "$site/files/book"
  ln -s "$(cd "$book" && pwd)" "$site/files/book"
fi
pages=$(find -L "$site/files/book/txt" -name '*.txt' | wc -l)
text_bytes=$(find -L "$site/files/book/txt" -name '*.txt' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
out="$root/bench/out"
mkdir -p "$out"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$host/status"; }
rps() { awk '/^Requests\/sec:/ { print $2 }'; }

report="$out/session-start.txt"
echo "session starts, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, book of $pages pages ($text_bytes bytes of text), wrk ${duration}s" >"$report"
for image in $modes; do
  printf 'MaxSessions=0\nSessionTimeout=0\nSharedBookImage=%s\n' "$image" >"$site/KelvaneGuide.conf"
  start_host "$site"
  curl -fsS -o /dev/null "$url"
  one=$(wrk -t1 -c1 -d"${duration}s" "$url" | rps)
  many=$(wrk -t4 -c32 -d"${duration}s" "$url" | rps)
  kill -TERM "$host"; wait "$host" 2>/dev/null || true
  # Memory on a fresh host: one session first, so that what a host holds once is in the base.
  start_host "$site"
  curl -fsS -o /dev/null "$url"
  before=$(rss_kib)
  for ((i = 0; i < sessions; ++i)); do echo "url = \"$url\""; echo "output = /dev/null"; done |
    curl -fsS --no-progress-meter --parallel --parallel-max 8 -K - >/dev/null
  after=$(rss_kib)
  kill -TERM "$host"; wait "$host" 2>/dev/null || true
  per=$(( (after - before) * 1024 / sessions ))
  share=$(awk -v p="$per" -v t="$text_bytes" 'BEGIN { printf "%.2f", (t > 0 ? 100 * p / t : 0) }')
  ratio=$(awk -v a="$many" -v b="$one" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  label=$([ "$image" = 1 ] && echo "shared book image" || echo "each session loads the book")
  echo "$label: 1 connection $one sessions/s, 32 connections $many sessions/s (${ratio}x); $per bytes resident per session over $sessions sessions (${share} % of the book's text)" >>"$report"
done
cat "$report"

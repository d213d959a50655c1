#!/usr/bin/env bash
# What one reader costs a host, measured on a real host process over the sample book: the
# host's resident memory (VmRSS) before and after opening N browser sessions (GET /, each
# session a clone of the shared book image), the resident memory per session, and how long
# the N session starts took one after another. With --search WORD every session searches for
# WORD once after its start, as a reader does (a search fills the session's caches, so such a
# session holds more). Then, on a second host whose sessions expire after
# 15 s: its resident memory once a first session has come and gone (cold), once 32 sessions
# opened 8 at a time have come and gone (the level before readers: the request threads have
# all run, and what malloc keeps per thread is paid), at the peak after N sessions opened 8 at
# a time, and once they have all expired, with the ratio after/before (the aim: at most 1.2). Not a test. Writes its figures to
# bench/out/session-memory.txt; deploy/README.md plans capacity from them. BUILD_DIR=DIR takes
# the module from another build tree (scripts/site.sh), for a peer measured the same way.
# Usage: bench/session-memory.sh [--sessions N] [--search WORD]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
sessions=200
search=
while [ $# -gt 0 ]; do
  case "$1" in
    --sessions) sessions=$2; shift 2 ;;
    --search) search=$2; shift 2 ;;
    *) echo "usage: $0 [--sessions N] [--search WORD]" >&2; exit 2 ;;
  esac
done
# One reader's visit: the main page, then the search when one is asked for.
visit() {
  if [ -z "$search" ]; then
    curl -fsS -o /dev/null "$url"
    return
  fi
  local id
  id=$(curl -fsS "$url" | sed -n 's/.*name="WEB_SessionID" value="\([^"]*\)".*/\1/p')
  curl -fsS -o /dev/null "${url}?OPER=SEARCHBOOK&WEB_SessionID=$id&SEARCHSTRING=$search"
}
site="$root/build/bench-memory-site"
make_site "$site"
# No cap from the machine's memory and no expiry while measuring.
printf 'MaxSessions=0\nSessionTimeout=0\n' >"$site/KelvaneGuide.conf"

out="$root/bench/out"
mkdir -p "$out"
start_host "$site"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$host/status"; }
pages=$(find "$site/files/book/txt" -name '*.txt' | wc -l)
text_bytes=$(find "$site/files/book/txt" -name '*.txt' -printf '%s\n' | awk '{ s += $1 } END { print s }')

# One session first, so that what every host holds once (templates, the engine's start) is
# in the baseline.
visit
before=$(rss_kib)
start=$(date +%s.%N)
for ((i = 1; i < sessions; ++i)); do
  visit
done
end=$(date +%s.%N)
after=$(rss_kib)
made=$((sessions - 1))

{
  echo "session memory on one host over the sample book ($(date -u +%F))"
  echo "book: $pages pages, $text_bytes bytes of text"
  echo "sessions opened: $made after the first${search:+, each searching for $search once}"
  echo "resident before: $before KiB, after: $after KiB"
  awk -v b="$before" -v a="$after" -v n="$made" \
    'BEGIN { printf "resident per session: %.0f KiB (%.2f MiB)\n", (a - b) / n, (a - b) / n / 1024 }'
  awk -v s="$start" -v e="$end" -v n="$made" \
    'BEGIN { printf "visit (session start%s), one after another over HTTP: %.1f ms each\n", "'"${search:+ and search}"'", (e - s) * 1000 / n }'
} | tee "$out/session-memory.txt"

# Memory given back once the readers have gone.
kill -TERM "$host"
wait "$host" 2>/dev/null || true
expiry=15
printf 'MaxSessions=0\nSessionTimeoutSeconds=%d\n' "$expiry" >"$site/KelvaneGuide.conf"
start_host "$site"
curl -fsS -o /dev/null "$url"
sleep $((expiry + 3))
cold=$(rss_kib)
seq 32 | xargs -P 8 -I{} curl -fsS -o /dev/null "$url"
sleep $((expiry + 3))
base=$(rss_kib)
seq "$sessions" | xargs -P 8 -I{} curl -fsS -o /dev/null "$url"
peak=$(rss_kib)
sleep $((expiry + 3))
released=$(rss_kib)
{
  echo "sessions that expire after ${expiry} s, $sessions opened 8 at a time:"
  echo "resident cold: $cold KiB, before readers: $base KiB, at the peak: $peak KiB, after they expired: $released KiB"
  awk -v b="$base" -v a="$released" -v c="$cold" \
    'BEGIN { printf "after / before: %.2f (%s); after / cold: %.2f\n", a / b, a <= 1.2 * b ? "within 20 %" : "above 20 %", a / c }'
} | tee -a "$out/session-memory.txt"

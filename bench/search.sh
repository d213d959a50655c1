#!/usr/bin/env bash
# Benchmark of the guide's searches over HTTP: searches per second and latency under wrk with
# 32 connections for 10 s, spread over 32 readers' sessions (each with its own copy of the
# sample book) and a mix of single words, two words and prefixes, or the search texts given
# with --words (comma-separated, "+" for a space). Not a test. Writes its figures to
# bench/out/search.txt.
# Usage: bench/search.sh [--duration SECONDS] [--connections N] [--sessions N] [--words LIST]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
duration=10
connections=32
sessions=32
words=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --sessions) sessions=$2; shift 2 ;;
    --words) words=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--connections N] [--sessions N] [--words LIST]" >&2
       exit 2 ;;
  esac
done
"$root/scripts/deps.sh" wrk
site="$root/build/bench-search-site"
make_site "$site"
: >"$site/KelvaneGuide.conf"

out="$root/bench/out"
mkdir -p "$out"
start_host "$site"

ids=""
for _ in $(seq "$sessions"); do
  id=$(curl -s "$url" | sed -n 's/.*name="WEB_SessionID" value="\([^"]*\)".*/\1/p' | head -1)
  [ -n "$id" ] || { echo "no session id from $url" >&2; exit 1; }
  ids="$ids${ids:+,}$id"
done
# One search checked by hand before the run: a list, not a message.
curl -s --data "OPER=SEARCHBOOK&WEB_SessionID=${ids%%,*}&SEARCHSTRING=kernel" "$url" |
  grep -q '^<ul >' || { echo "the search does not answer a list" >&2; exit 1; }

threads=$(nproc); [ "$threads" -gt 4 ] && threads=4; [ "$threads" -gt "$connections" ] && threads=$connections
SESSION_IDS=$ids SEARCH_WORDS=$words wrk -t "$threads" -c "$connections" -d "${duration}s" --latency \
  -s "$root/bench/search.lua" "$url" | tee "$out/search.wrk"
{
  echo "search benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, wrk -t$threads -c$connections -d${duration}s, $sessions sessions${words:+, searches $words}"
  echo "searches/s $(awk '/^Requests\/sec:/ { print $2 }' "$out/search.wrk"), p50 $(awk '$1 == "50%" { print $2 }' "$out/search.wrk"), p99 $(awk '$1 == "99%" { print $2 }' "$out/search.wrk")$(awk '/Non-2xx or 3xx responses:/ { print ", non-2xx answers " $NF }' "$out/search.wrk")"
} >"$out/search.txt"
cat "$out/search.txt"

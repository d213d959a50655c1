#!/usr/bin/env bash
# Benchmark of the web host: requests per second and latency of the main page (a new browser
# session per request) and of a book PDF from files/, measured with wrk on loopback with 32
# connections for 10 s each. Not a test. Writes its figures to bench/out/web.txt.
# Usage: bench/web.sh [--duration SECONDS] [--connections N]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
duration=10
connections=32
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--connections N]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh" wrk
# A module folder of the benchmark's own, without the cap on live sessions, since every
# main-page request starts a session.
site="$root/build/bench-site"
make_site "$site"
echo "MaxSessions=0" >"$site/KelvaneGuide.conf"

out="$root/bench/out"
mkdir -p "$out"
start_host "$site"

threads=$(nproc); [ "$threads" -gt 4 ] && threads=4
# Each main-page request starts a session; with the designed 10-minute time-out they add up
# (some hundred thousand in a run), which is part of what this measures.
run() {
  local name=$1 target=$2
  echo "== $name: $target" >&2
  wrk -t "$threads" -c "$connections" -d "${duration}s" --latency "$target" | tee "$out/web-$name.wrk"
}
run main "$url"
run pdf "${url}files/book/pdf/page-001.pdf"

figures() {
  local file=$1
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$file")
  p50=$(awk '$1 == "50%" { print $2 }' "$file")
  p99=$(awk '$1 == "99%" { print $2 }' "$file")
  local refused
  refused=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$file")
  echo "requests/s $rps, p50 $p50, p99 $p99${refused:+, non-2xx answers $refused}"
}
{
  echo "web host benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, wrk -t$threads -c$connections -d${duration}s"
  echo "main page (GET /, a new session each): $(figures "$out/web-main.wrk")"
  echo "book PDF (GET /files/book/pdf/page-001.pdf, $(stat -c %s "$site/files/book/pdf/page-001.pdf") bytes): $(figures "$out/web-pdf.wrk")"
} >"$out/web.txt"
cat "$out/web.txt"

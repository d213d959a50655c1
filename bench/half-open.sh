#!/usr/bin/env bash
# Benchmark of the web host under half-open connections: N connections from 127.0.0.1 that
# each send part of a request head and then nothing, held open, while another client (from
# 127.0.0.2) asks for /healthz 50 times, each on a new connection. Reports how many of the N
# the host holds, and the other client's answer times (connect to last byte): median and
# worst, with the refusals. Runs the host twice: with its default per-address limit, and with
# that limit (and the global one) above N, so that all N are held by the event loops at once. Not a test. Writes
# its figures to bench/out/half-open.txt.
# Usage: bench/half-open.sh [--connections N] [--peer-webhost PATH]
#   --peer-webhost PATH  also measures another host program (for instance an older build) with
#                        its default options, in the same run
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
connections=5000
peer=""
while [ $# -gt 0 ]; do
  case "$1" in
    --connections) connections=$2; shift 2 ;;
    --peer-webhost) peer=$2; shift 2 ;;
    *) echo "usage: $0 [--connections N] [--peer-webhost PATH]" >&2; exit 2 ;;
  esac
done
[ -x "$root/build/bin/webhost" ] || "$root/scripts/build.sh" release
site="$root/build/bench-half-open-site"
"$root/scripts/site.sh" "$site" >/dev/null
: >"$site/KelvaneGuide.conf"
out="$root/bench/out"
mkdir -p "$out"

host=""
trap '[ -n "$host" ] && kill -TERM $host 2>/dev/null; wait 2>/dev/null' EXIT
# measure LABEL PROGRAM [HOST OPTIONS...]
measure() {
  local label=$1 program=$2
  shift 2
  local log
  log=$(mktemp)
  "$program" --module "$site/KelvaneGuide.so" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$log" && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)\/$/\1/p' "$log")
  [ -n "$port" ] || { echo "the host did not start:" >&2; cat "$log" >&2; exit 1; }
  python3 - "$port" "$connections" "$label" <<'EOF'
import resource, socket, statistics, sys, time
port, count, label = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
held = []
for _ in range(count):
    s = socket.socket()
    s.setblocking(True)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ")
        held.append(s)
    except OSError:
        s.close()
time.sleep(0.5)
# Which of them the host still holds: a closed one reads as end of stream (or a reset).
open_count = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            continue
    except BlockingIOError:
        open_count += 1
        continue
    except OSError:
        continue
times, refused = [], 0
for _ in range(50):
    start = time.perf_counter()
    try:
        c = socket.socket()
        c.settimeout(5)
        c.bind(("127.0.0.2", 0))
        c.connect(("127.0.0.1", port))
        c.sendall(b"GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            piece = c.recv(4096)
            if not piece:
                break
            data += piece
        c.close()
        if not data.startswith(b"HTTP/1.1 200"):
            refused += 1
            continue
        times.append((time.perf_counter() - start) * 1000)
    except OSError:
        refused += 1
    time.sleep(0.02)
line = "%s: %d of %d half-open connections held; other client: " % (label, open_count, count)
if times:
    line += "%d answered, median %.2f ms, worst %.2f ms" % (len(times), statistics.median(times), max(times))
else:
    line += "no answer"
line += ", %d refused or timed out" % refused
print(line)
for s in held:
    s.close()
EOF
  kill -TERM $host 2>/dev/null
  wait $host 2>/dev/null || true
  host=""
  rm -f "$log"
}

{
  echo "half-open connections, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $connections from 127.0.0.1"
  measure "webhost, default limits" "$root/build/bin/webhost"
  measure "webhost, --max-per-address and --max-connections $((connections + 100))" \
    "$root/build/bin/webhost" --max-per-address $((connections + 100)) \
    --max-connections $((connections + 100))
  if [ -n "$peer" ]; then
    measure "peer $peer, default limits" "$peer"
  fi
} | tee "$out/half-open.txt"

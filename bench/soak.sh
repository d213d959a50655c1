#!/usr/bin/env bash
# Soak of the web host over the sample book: C clients (128) for D seconds (600), each on its
# own keep-alive connection starting a browser session (GET /), making S searches in it (10,
# POST of the search form, a mix of words) and then leaving it for the next one; sessions
# expire after 15 s without a request. Between two requests a client waits T ms (250), as a
# reader does. Not a test. Reports the errors by kind, the median and 99th percentile of
# session starts and of searches, and the host's resident memory every 10 s, then:
#   at host start    before any session
#   at soak start    after a warm-up in which every client made one session, once those have
#                    expired (every request thread has run; no session is live)
#   after the soak   once the soak's sessions have all expired
# with after / soak start (the aim: at most 1.2). A plateau over the run is fine, growth is
# not. Writes bench/out/soak.txt.
# Usage: bench/soak.sh [--duration SECONDS] [--clients N] [--searches N] [--think-ms MS]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/start-host.sh
source "$root/bench/start-host.sh"
duration=600
clients=128
searches=10
think=250
expiry=15
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --searches) searches=$2; shift 2 ;;
    --think-ms) think=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--clients N] [--searches N] [--think-ms MS]" >&2
       exit 2 ;;
  esac
done
site="$root/build/bench-soak-site"
make_site "$site"
printf 'MaxSessions=0\nSessionTimeoutSeconds=%d\n' "$expiry" >"$site/KelvaneGuide.conf"
out="$root/bench/out"
mkdir -p "$out"
start_host "$site"
port=${url#http://127.0.0.1:}
port=${port%/}

python3 - "$host" "$port" "$duration" "$clients" "$searches" "$think" "$expiry" <<'EOF' |
import collections, http.client, re, statistics, sys, threading, time
pid, port, duration, clients, searches, think_ms, expiry = sys.argv[1:8]
port, duration, clients, searches = int(port), float(duration), int(clients), int(searches)
think, expiry = int(think_ms) / 1000.0, int(expiry)
words = ["kernel", "network", "network interface", "package manager", "config*", "net*"]
session_re = re.compile(rb'name="WEB_SessionID" value="([^"]+)"')

def rss_mib():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0

lock = threading.Lock()
starts, finds = [], []
errors = collections.Counter()
requests = [0]

def request(conn, method, target, body=None):
    headers = {"Host": "127.0.0.1"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    begin = time.perf_counter()
    conn.request(method, target, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    return answer.status, data, (time.perf_counter() - begin) * 1000.0

def client(number, stop_at, sessions_wanted, record):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    made = 0
    n = number
    while time.monotonic() < stop_at and (sessions_wanted == 0 or made < sessions_wanted):
        try:
            status, data, ms = request(conn, "GET", "/")
            with lock:
                requests[0] += 1
                if record:
                    starts.append(ms)
            match = session_re.search(data)
            if status != 200 or not match:
                with lock:
                    errors["session start answered %d" % status] += 1
                time.sleep(1)
                continue
            made += 1
            sid = match.group(1).decode()
            for _ in range(searches if sessions_wanted == 0 else 1):
                time.sleep(think)
                n += 1
                body = "OPER=SEARCHBOOK&WEB_SessionID=%s&SEARCHSTRING=%s" % (
                    sid, words[n % len(words)].replace(" ", "+"))
                status, data, ms = request(conn, "POST", "/", body)
                with lock:
                    requests[0] += 1
                    if record:
                        finds.append(ms)
                    if status != 200:
                        errors["search answered %d" % status] += 1
                    elif not (data.startswith(b"<ul") or data == b"KO"):
                        errors["search answered a message"] += 1
                if time.monotonic() >= stop_at:
                    break
            time.sleep(think)
        except (OSError, http.client.HTTPException) as error:
            with lock:
                errors["connection: %s" % type(error).__name__] += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            time.sleep(0.5)
    conn.close()

def run(seconds, sessions_wanted, record):
    stop_at = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(i, stop_at, sessions_wanted, record))
               for i in range(clients)]
    for t in threads:
        t.start()
    return threads

def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100.0))]

at_host_start = rss_mib()
for t in run(120, 1, False):
    t.join()
time.sleep(expiry + 3)
at_soak_start = rss_mib()
print("resident memory at host start: %.1f MiB, at soak start: %.1f MiB" % (at_host_start, at_soak_start))
print("time  resident  requests  errors")
began = time.monotonic()
threads = run(duration, 0, True)
series = []
while any(t.is_alive() for t in threads):
    time.sleep(10)
    with lock:
        done, failed = requests[0], sum(errors.values())
    series.append(rss_mib())
    print("%4ds  %6.1f MiB  %8d  %6d" % (time.monotonic() - began, series[-1], done, failed), flush=True)
for t in threads:
    t.join()
time.sleep(expiry + 3)
after = rss_mib()
print("clients %d, %ds, %d searches per session, %d ms between requests" % (clients, duration, searches, int(think_ms)))
print("session starts: %d, p50 %.1f ms, p99 %.1f ms" % (len(starts), pct(starts, 50), pct(starts, 99)))
print("searches: %d, p50 %.1f ms, p99 %.1f ms" % (len(finds), pct(finds, 50), pct(finds, 99)))
print("errors: %d%s" % (sum(errors.values()), "".join("; %s: %d" % kv for kv in sorted(errors.items()))))
if series:
    half = series[len(series) // 2:]
    print("resident during the soak: min %.1f, max %.1f MiB; second half min %.1f, max %.1f MiB" % (
        min(series), max(series), min(half), max(half)))
print("resident after the soak (its sessions expired): %.1f MiB; after / soak start %.2f (%s); after / host start %.2f" % (
    after, after / at_soak_start, "within 20 %" if after <= 1.2 * at_soak_start else "above 20 %",
    after / at_host_start))
EOF
  tee "$out/soak.txt"

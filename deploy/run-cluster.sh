#!/usr/bin/env bash
# Runs N guide hosts on loopback and HAProxy in front of them on one port; Ctrl-C (or SIGTERM)
# stops them all.
#
# Usage: deploy/run-cluster.sh [--port P] [--stats-port S] [--module DIR] [--webhost PATH] N
#   --port P        where browsers connect (127.0.0.1:8080 by default)
#   --stats-port S  HAProxy's statistics page (P+1 by default)
#   --module DIR    the module folder the hosts serve (default build/site, laid out with the
#                   sample book by scripts/site.sh); every host serves the same folder
#   --webhost PATH  the host program (default build/bin/webhost)
#
# Each host listens on a free loopback port of its own. Once all are up the script prints one
# line per host, "host webK pid PID port PORT", then "cluster listening on http://127.0.0.1:P/".
# A host that dies is left dead (HAProxy's checks take it out); if HAProxy itself ends, the
# hosts are stopped too. Exit status: 0 after Ctrl-C, 2 for a usage error, 3 when HAProxy
# cannot be installed or started, 1 for anything else. Logs and the filled-in HAProxy configuration are in a temporary run
# folder that is removed on exit (its path is printed; KEEP_RUN_DIR=1 keeps it).
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
port=8080
stats_port=
module_dir=
webhost="$root/build/bin/webhost"
usage() { echo "usage: $0 [--port P] [--stats-port S] [--module DIR] [--webhost PATH] N" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --stats-port) stats_port=$2; shift 2 ;;
    --module) module_dir=$2; shift 2 ;;
    --webhost) webhost=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
count=$1
[[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "N must be a positive number, not '$count'" >&2; exit 2; }
[ -n "$stats_port" ] || stats_port=$((port + 1))

haproxy_bin=$(command -v haproxy || true)
[ -n "$haproxy_bin" ] || [ ! -x /usr/sbin/haproxy ] || haproxy_bin=/usr/sbin/haproxy
if [ -z "$haproxy_bin" ]; then
  "$root/scripts/deps.sh" haproxy
  haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
fi
[ -x "$haproxy_bin" ] || { echo "HAProxy is not installed and could not be installed" >&2; exit 3; }

if [ ! -x "$webhost" ]; then
  "$root/scripts/build.sh" release
fi
if [ -z "$module_dir" ]; then
  module_dir="$root/build/site"
  "$root/scripts/site.sh" "$module_dir" >/dev/null
fi
module="$module_dir/KelvaneGuide.so"
[ -f "$module" ] || { echo "$module is missing" >&2; exit 1; }

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-cluster-XXXXXX")
pids=()
haproxy_pid=
stopped=0
stop_all() {
  [ "$stopped" -eq 1 ] && return
  stopped=1
  [ -n "$haproxy_pid" ] && kill -TERM "$haproxy_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -n "$haproxy_pid" ] && wait "$haproxy_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_RUN_DIR:-0}" = 1 ]; then
    echo "run folder kept: $run_dir" >&2
  else
    rm -rf "$run_dir"
  fi
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT
echo "run folder: $run_dir" >&2

# Every browser reaches a host from HAProxy's address, so a host's limit of connections from
# one address must lie above HAProxy's own connection count (its global maxconn, plus its
# health checks), or the host would refuse browsers under load.
haproxy_maxconn=$(awk '$1 == "maxconn" { print $2; exit }' "$root/deploy/haproxy.cfg")
[[ "$haproxy_maxconn" =~ ^[1-9][0-9]*$ ]] || { echo "no maxconn in deploy/haproxy.cfg" >&2; exit 1; }
per_address=$((haproxy_maxconn + 100))

# The hosts, each on a free port of its own (port 0), read back from its "listening on" line.
for ((k = 1; k <= count; ++k)); do
  # Made here, so that the look below never finds it missing (an error under set -e) when the
  # host's shell has not opened it yet.
  : >"$run_dir/web$k.out"
  "$webhost" --module "$module" --listen 127.0.0.1:0 --max-per-address "$per_address" \
    >"$run_dir/web$k.out" 2>"$run_dir/web$k.err" &
  pids+=($!)
done
servers=
for ((k = 1; k <= count; ++k)); do
  pid=${pids[k - 1]}
  host_port=
  for ((tries = 0; tries < 300; ++tries)); do
    host_port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$run_dir/web$k.out")
    [ -n "$host_port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$host_port" ]; then
    echo "host web$k did not start:" >&2
    cat "$run_dir/web$k.err" >&2
    exit 1
  fi
  servers+="    server web$k 127.0.0.1:$host_port cookie web$k"$'\n'
  echo "host web$k pid $pid port $host_port"
done

cfg="$run_dir/haproxy.cfg"
awk -v bind="127.0.0.1:$port" -v stats="127.0.0.1:$stats_port" -v servers="$servers" '
  /^@SERVERS@$/ { printf "%s", servers; next }
  { gsub(/@BIND@/, bind); gsub(/@STATS@/, stats); print }
' "$root/deploy/haproxy.cfg" >"$cfg"
"$haproxy_bin" -c -q -f "$cfg" || { echo "the HAProxy configuration $cfg is refused" >&2; exit 1; }
"$haproxy_bin" -db -f "$cfg" >"$run_dir/haproxy.log" 2>&1 &
haproxy_pid=$!
for ((tries = 0; ; ++tries)); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$haproxy_pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
    echo "HAProxy did not start:" >&2
    cat "$run_dir/haproxy.log" >&2
    exit 3
  fi
  sleep 0.1
done
echo "cluster listening on http://127.0.0.1:$port/ ($count hosts; statistics on http://127.0.0.1:$stats_port/)"

# Serves until a signal (the trap stops everything) or until HAProxy ends on its own.
wait "$haproxy_pid" || true
haproxy_pid=
echo "HAProxy has ended; stopping the hosts" >&2
cat "$run_dir/haproxy.log" >&2
exit 1

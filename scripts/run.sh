#!/usr/bin/env bash
# Installs what is missing, builds the module and the web host (no tests) in build/, lays out
# the module folder with the sample book in build/site/ and serves it on 127.0.0.1, port 8080
# unless --port N is given. A port that another program already serves is refused before the
# build, with the way to choose another.
# Usage: scripts/run.sh [--port N]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [--port N]" >&2; exit 2; }
port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    *) usage ;;
  esac
done
case $port in
  '' | *[!0-9]*) echo "$0: --port takes a number from 1 to 65535, not \"$port\"" >&2; exit 2 ;;
esac
if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "$0: --port takes a number from 1 to 65535, not $port" >&2
  exit 2
fi
# Something that accepts a connection there already serves the port.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "$0: port $port of 127.0.0.1 is in use by another program: choose another with" \
    "scripts/run.sh --port N" >&2
  exit 1
fi
"$root/scripts/deps.sh"
KELVANE_TARGETS="KelvaneGuide webhost" "$root/scripts/build.sh" release
"$root/scripts/site.sh" "$root/build/site"
exec "$root/build/bin/webhost" --module "$root/build/site/KelvaneGuide.so" --listen "127.0.0.1:$port"

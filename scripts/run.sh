#!/usr/bin/env bash
# Installs what is missing, builds, lays out the module folder with the sample book in
# build/site/ and serves it on 127.0.0.1 (port 8080 unless --port N is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    *) echo "usage: $0 [--port N]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
if [ ! -x "$root/build/bin/webhost" ]; then
  echo "the web host is not built yet; the engine and its tests are in build/" >&2
  exit 1
fi
"$root/scripts/site.sh" "$root/build/site"
exec "$root/build/bin/webhost" --module "$root/build/site/KelvaneGuide.so" --listen "127.0.0.1:$port"

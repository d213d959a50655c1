#!/usr/bin/env bash
# Installs the browser tests' driver, npm's playwright-core, and the accessibility checker
# they run in the page, npm's axe-core, into build/node (once). The browser itself is
# Debian's chromium (scripts/deps.sh); Playwright never downloads one.
# Usage: scripts/browser-deps.sh
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/node"
version=1.64.1
axe_version=4.14.1
installed() {  # installed NAME VERSION
  [ -f "$dir/node_modules/$1/package.json" ] &&
    grep -q "\"version\": \"$2\"" "$dir/node_modules/$1/package.json"
}
if installed playwright-core "$version" && installed axe-core "$axe_version"; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: install nodejs and npm" >&2; exit 1; }
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{ "name": "kelvane-browser-tests", "private": true }' >"$dir/package.json"
echo "installing playwright-core $version and axe-core $axe_version into $dir"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund \
  --save-exact "playwright-core@$version" "axe-core@$axe_version" >/dev/null

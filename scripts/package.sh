#!/usr/bin/env bash
# Builds the Debian package of Kelvane Guide with CPack: vellum and webhost in /usr/bin, the
# module with its templates in /usr/lib/kelvane-guide. The optimised tree build/package/ holds
# the programs and the module only (no tests); the package lands in build/package/packages/
# as kelvane-guide_<version>_<arch>.deb, and its path is printed last.
# Install it with `apt install ./build/package/packages/kelvane-guide_*.deb`.
# Usage: scripts/package.sh
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/package"
# dpkg-dev's dpkg-shlibdeps finds the library packages the programs need.
"$root/scripts/deps.sh" dpkg-dev
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vellum_tool webhost KelvaneGuide
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$dir/packages" >/dev/null)
ls "$dir"/packages/kelvane-guide_*.deb

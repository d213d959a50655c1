#!/usr/bin/env bash
# Builds the Debian package of Kelvane Guide with CPack and checks it with lintian: vellum and
# webhost in /usr/bin with their manual pages, the module with its templates in
# /usr/lib/kelvane-guide, the systemd unit kelvane-guide.service, the settings in
# /etc/kelvane-guide and the service's module folder /var/lib/kelvane-guide (see the README's
# "Installing"). The optimised tree build/package/ holds the programs and the module only (no
# tests); the package lands in build/package/packages/ as kelvane-guide_<version>_<arch>.deb,
# and its path is printed last. Any lintian error or warning fails the script.
# Install it with `apt install ./build/package/packages/kelvane-guide_*.deb`.
# Usage: scripts/package.sh
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/package"
# dpkg-dev's dpkg-shlibdeps finds the library packages the programs need; scdoc makes the
# manual pages; lintian checks the package.
"$root/scripts/deps.sh" dpkg-dev scdoc lintian
# Debian's hardening flags: checked buffer functions, stack protection, read-only relocations
# bound at start.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DKELVANE_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,relro,-z,now" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vellum_tool webhost KelvaneGuide man_pages package_docs
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$dir/packages" >/dev/null)
package=$(ls "$dir"/packages/kelvane-guide_*.deb)
# Errors and warnings only (lintian's default level); informational tags are not shown.
status=0
report=$(lintian --fail-on error,warning "$package" 2>&1) || status=$?
report=$(printf '%s\n' "$report" | grep -v '^running with root privileges' || true)
[ -z "$report" ] || echo "$report" >&2
if [ $status -ne 0 ]; then
  echo "$0: lintian finds faults in $package" >&2
  exit 1
fi
echo "$package"

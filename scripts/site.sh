#!/usr/bin/env bash
# Lays out the module folder DIR that the web host serves:
#   DIR/KelvaneGuide.so, DIR/templates/, DIR/files/book/{pdf,txt}/ (the sample book).
# The module comes from the release tree (build/lib, or BUILD_DIR/lib); the book is made once
# in the build tree (build/sample-book) and copied in. An existing DIR/KelvaneGuide.conf stays.
# Usage: scripts/site.sh DIR
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
dir=$1
module="$build/lib/KelvaneGuide.so"
[ -f "$module" ] || { echo "$module is not built: run scripts/build.sh release" >&2; exit 1; }

"$root/scripts/sample-book.sh" "$root/build/sample-book"

mkdir -p "$dir/templates" "$dir/files"
cp -f "$module" "$dir/KelvaneGuide.so.new"
mv -f "$dir/KelvaneGuide.so.new" "$dir/KelvaneGuide.so"
rm -rf "$dir/templates"
cp -r "$root/templates" "$dir/templates"
if [ ! -f "$dir/files/book/.stamp" ] ||
   ! cmp -s "$dir/files/book/.stamp" "$root/build/sample-book/.stamp"; then
  rm -rf "$dir/files/book"
  # Hard links when the folders share a file system; the book's files are never written to.
  cp -rl "$root/build/sample-book" "$dir/files/book" 2>/dev/null ||
    cp -r "$root/build/sample-book" "$dir/files/book"
fi
echo "module folder: $dir"

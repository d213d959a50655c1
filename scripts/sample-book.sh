#!/usr/bin/env bash
# Makes the sample book in DIR: Debian's reference manual (package debian-reference-en), one
# PDF per page in DIR/pdf/ and the page's text in DIR/txt/ (Latin-1, which windows-1252
# reads the same way), with the same names: page-001.pdf, page-001.txt, ...
# The pages are split with qpdf, which keeps in each page's PDF only the resources its page
# uses (tens of KB a page; a split that keeps the book's whole font set costs 2.6 MB a page).
# The book is made once: a DIR whose stamp names the same source PDF and splitter is left as
# it is.
# Usage: scripts/sample-book.sh DIR
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
source_pdf=/usr/share/debian-reference/debian-reference.en.pdf
if [ ! -r "$source_pdf" ]; then
  echo "$source_pdf is missing: install debian-reference-en (scripts/deps.sh does)" >&2
  exit 1
fi
for tool in pdfinfo pdftotext; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: install poppler-utils" >&2; exit 1; }
done
command -v qpdf >/dev/null || { echo "qpdf is missing: install qpdf (scripts/deps.sh does)" >&2; exit 1; }

stamp="$(stat -c '%s %Y' "$source_pdf") $source_pdf, pages split by qpdf"
if [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$stamp" ]; then
  exit 0
fi

echo "making the sample book in $dir"
work="$dir.tmp.$$"
rm -rf "$work"
mkdir -p "$work/pdf" "$work/txt"
trap 'rm -rf "$work"' EXIT
pages=$(pdfinfo "$source_pdf" | awk '/^Pages:/ { print $2 }')
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6
# The pages made so far, on stderr once a second (a line every 15 s when it is no terminal),
# until the jobs are done and it is stopped.
show_progress() {  # what, folder, pages
  local made ticks=0
  while :; do
    made=$(find "$2" -type f | wc -l)
    if [ -t 2 ]; then
      printf '\r%s: %d of %d pages' "$1" "$made" "$3" >&2
    elif [ $((ticks % 15)) -eq 0 ]; then
      printf '%s: %d of %d pages\n' "$1" "$made" "$3" >&2
    fi
    ticks=$((ticks + 1))
    sleep 1
  done
}
progress=
stop_progress() {
  if [ -n "$progress" ]; then
    kill "$progress" 2>/dev/null || true
    wait "$progress" 2>/dev/null || true
    progress=
    if [ -t 2 ]; then printf '\n' >&2; fi
  fi
}
trap 'stop_progress; rm -rf "$work"' EXIT
show_progress "splitting the PDF" "$work/pdf" "$pages" &
progress=$!
# qpdf pads the page number to the width of the page count; the names are page-NNN (three
# digits at least), as the text files'.
mkdir "$work/split"
qpdf --split-pages "$source_pdf" "$work/split/page-%d.pdf"
for file in "$work"/split/page-*.pdf; do
  number=${file##*/page-}
  mv "$file" "$(printf "%s/pdf/page-%03d.pdf" "$work" "$((10#${number%.pdf}))")"
done
rmdir "$work/split"
stop_progress
show_progress "extracting the text" "$work/txt" "$pages" &
progress=$!
seq 1 "$pages" | xargs -n 16 -P "$jobs" sh -c 'src=$1; shift; for n in "$@"; do
    pdftotext -enc Latin1 -nopgbrk -f "$n" -l "$n" "$src" "$(printf "%s/txt/page-%03d.txt" "$0" "$n")"
  done' "$work" "$source_pdf"
stop_progress
echo "$stamp" >"$work/.stamp"
rm -rf "$dir"
mv "$work" "$dir"
trap - EXIT
echo "sample book: $(find "$dir/txt" -name '*.txt' | wc -l) pages"

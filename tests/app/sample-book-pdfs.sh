#!/usr/bin/env bash
# The sample book's per-page PDFs hold only what their page uses: every one under 300 KB, one
# for each page's text, each a PDF of one page.
# Usage: tests/app/sample-book-pdfs.sh SOURCE_DIR. Exit code 77: the sample book's source
# or its tools are not installed (scripts/deps.sh installs them).
set -euo pipefail
root=$1
for tool in qpdf pdfinfo pdftotext; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done
[ -r /usr/share/debian-reference/debian-reference.en.pdf ] ||
  { echo "SKIPPED: debian-reference-en is not installed"; exit 77; }
book="$root/build/sample-book"
"$root/scripts/sample-book.sh" "$book" >/dev/null
limit=$((300 * 1024))
pdfs=0
failed=0
largest=0
largest_name=
for pdf in "$book"/pdf/*.pdf; do
  pdfs=$((pdfs + 1))
  size=$(stat -c %s "$pdf")
  if [ "$size" -gt "$largest" ]; then largest=$size; largest_name=$pdf; fi
  if [ "$size" -ge "$limit" ]; then
    echo "FAILED: $pdf is $size bytes"
    failed=1
  fi
done
texts=$(find "$book/txt" -name '*.txt' | wc -l)
[ "$pdfs" -eq "$texts" ] && [ "$pdfs" -gt 0 ] || { echo "FAILED: $pdfs PDFs for $texts pages"; failed=1; }
for pdf in "$book/pdf/page-001.pdf" "$book/pdf/page-$(printf %03d "$texts").pdf"; do
  pages=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
  [ "$pages" = 1 ] || { echo "FAILED: $pdf has $pages pages"; failed=1; }
done
echo "$pdfs PDFs, the largest $largest bytes ($largest_name)"
exit "$failed"

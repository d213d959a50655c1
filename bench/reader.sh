#!/usr/bin/env bash
# The reader's request over HTTP beside SQLite FTS5 serving the same page of results, in one
# run: for each book (the scaled books of bench/make-book.py, or --book DIR) the guide's host
# and the FTS5 peer (build/bin/fts_http_peer: the count, then the best 20 by bm25() with
# snippet(), over HTTP/1.1 with keep-alive) answer each search text in turn, one connection
# each for --duration seconds under wrk, and the median latency (p50) of each is set side by
# side. The search texts are those of bench_guide's five kinds (single words, two words,
# prefixes, absent words, common words) and three pairs of the rarest words of one page (the
# 100th, 200th and 300th), as a reader looking for a page they remember types them. Writes bench/out/reader.md (a Markdown table) and
# prints it. Not a test.
# Usage: bench/reader.sh [--duration SECONDS] [--books "1000 10000 50000"] [--book DIR]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
duration=5
books="1000 10000 50000"
book_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --books) books=$2; shift 2 ;;
    --book) book_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--books \"PAGES ...\"] [--book DIR]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh" wrk
[ -x "$root/build/bin/fts_http_peer" ] && [ -x "$root/build/bin/webhost" ] ||
  "$root/scripts/build.sh" release -DKELVANE_BUILD_BENCHMARKS=ON
out="$root/bench/out"
mkdir -p "$out"
searches="kernel module interface network+interface package+configuration kernel+module config* net* sys* zzyzxq qwxpvt flurbish package system file"
rare_pair() {  # rare_pair BOOK_DIR N: the two rarest words of the N-th hundredth page, "+" between
  python3 - "$1" "$2" <<'PY'
import collections, os, re, sys
root, want = os.path.join(sys.argv[1], "txt"), int(sys.argv[2])
df, pages = collections.Counter(), []
for folder, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in sorted(files):
        with open(os.path.join(folder, name), encoding="latin-1") as f:
            words = set(w.upper() for w in re.findall(r"[A-Za-z]{5,}", f.read()))
        pages.append(words)
        df.update(words)
rare = sorted((df[w], w) for w in pages[min(100 * want, len(pages) - 1)])
print((rare[0][1] + "+" + rare[1][1]).lower())
PY
}
kind_of() {
  case "$1" in
    rare:*) echo "two rare words" ;;
    kernel|module|interface) echo "single word" ;;
    *+*) echo "two words" ;;
    *\*) echo "prefix" ;;
    zzyzxq|qwxpvt|flurbish) echo "absent word" ;;
    *) echo "common word" ;;
  esac
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
wait_url() {  # wait_url LOG: the address a server printed
  for _ in $(seq 600); do
    grep -q '^listening on ' "$1" && break
    sleep 0.2
  done
  sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$1" | head -1
}
p50_of() {  # p50_of URL SESSION WORDS: the median latency in microseconds
  SESSION_ID=$2 SEARCH_WORDS=$3 wrk -t1 -c1 -d"${duration}s" --latency -s "$root/bench/reader.lua" "$1" |
    awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); print v }
                       else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
                       else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000000 } }'
}

{
  echo "| book | search | kind | guide p50 | FTS5 p50 | guide ÷ FTS5 |"
  echo "|---|---|---|---:|---:|---:|"
} >"$out/reader.md"
[ -n "$book_dir" ] && books="given"
for pages in $books; do
  if [ "$pages" = given ]; then dir=$book_dir; label=$(basename "$dir"); else
    "$root/bench/make-book.py" "$root/build/bench-books/$pages" "$pages"
    dir="$root/build/bench-books/$pages"; label="$pages pages"; fi
  site=$(mktemp -d)
  mkdir -p "$site/files/book"
  cp "$root/build/lib/KelvaneGuide.so" "$site/"
  cp -r "$root/templates" "$site/templates"
  ln -s "$(cd "$dir" && pwd)/txt" "$site/files/book/txt"
  echo "SessionTimeout=0" >"$site/KelvaneGuide.conf"
  "$root/build/bin/webhost" --module "$site/KelvaneGuide.so" --listen 127.0.0.1:0 >"$site/host.log" 2>&1 &
  pids+=($!)
  "$root/build/bin/fts_http_peer" "$dir" 127.0.0.1:0 >"$site/peer.log" 2>&1 &
  pids+=($!)
  guide=$(wait_url "$site/host.log")
  peer=$(wait_url "$site/peer.log")
  [ -n "$guide" ] && [ -n "$peer" ] || { echo "a server did not start" >&2; cat "$site"/*.log >&2; exit 1; }
  session=$(curl -s --max-time 600 "$guide" | sed -n 's/.*name="WEB_SessionID" value="\([^"]*\)".*/\1/p' | head -1)
  rare="rare:$(rare_pair "$dir" 1) rare:$(rare_pair "$dir" 2) rare:$(rare_pair "$dir" 3)"
  for entry in $searches $rare; do
    words=${entry#rare:}
    ours=$(p50_of "$guide" "$session" "$words")
    theirs=$(p50_of "$peer" "" "$words")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
    echo "| $label | ${words//+/ } | $(kind_of "$entry") | ${ours} µs | ${theirs} µs | ${ratio}× |" >>"$out/reader.md"
  done
  cleanup
  pids=()
  rm -rf "$site"
done
cat "$out/reader.md"

#!/usr/bin/env bash
# Session starts while the book changes (bench_bookchange, see bench/bookchange.cpp), on the
# scaled books of bench/make-book.py: right after a one-page edit applied in place, during a
# build of the whole book after an edit that needs one, and, as the peer, the session start
# that waits for the book built again (as every session start after an edit did before). Not
# a test. Writes bench/out/book-change.txt (and the programs' JSON beside it).
# Usage: bench/book-change.sh [--books "PAGES ..."] [--repetitions N] [--no-build]
#   --books        the books' sizes (default: 1000 10000 50000)
#   --repetitions  repetitions of each benchmark (default: 3); the figures are their medians
#   --no-build     use build/bin/bench_bookchange as it is
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
books="1000 10000 50000"
repetitions=3
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --books) books=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--books \"PAGES ...\"] [--repetitions N] [--no-build]" >&2; exit 2 ;;
  esac
done
[ "$build" -eq 1 ] && KELVANE_TARGETS=bench_bookchange "$root/scripts/build.sh" release -DKELVANE_BUILD_BENCHMARKS=ON
out="$root/bench/out"
mkdir -p "$out"
report="$out/book-change.txt"
echo "book changes, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $repetitions repetitions (medians)" >"$report"
for pages in $books; do
  "$root/bench/make-book.py" "$root/build/bench-books/$pages" "$pages" >/dev/null
  json="$out/book-change-$pages.json"
  KELVANE_BOOK_DIR="$root/build/bench-books/$pages" "$root/build/bin/bench_bookchange" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json >"${json%.json}.txt" 2>&1
  python3 - "$json" "$pages" >>"$report" <<'EOF'
import json, sys
runs = {}
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    if run.get("aggregate_name") != "median":
        continue
    name = run["run_name"].split("/")[0].replace("BM_SessionStart_", "")
    runs[name] = run
def ms(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale
u, e, b, w = (runs[k] for k in ("Unchanged", "AfterEditInPlace", "DuringBuild", "AfterEditWaiting"))
print(f"{int(sys.argv[2])} pages:")
print(f"  session start, no edit: {ms(u):.3f} ms")
print(f"  after a one-page edit in place: mean {ms(e):.2f} ms, p50 {e['p50_ms']:.2f} ms, "
      f"slowest {e['max_ms']:.1f} ms; {100 * e['seen']:.0f} % saw the edit; "
      f"the change in place {e['update_ms']:.1f} ms")
print(f"  during a build of the whole book: slowest {b['max_ms']:.1f} ms, p99 {b['p99_ms']:.2f} ms, "
      f"p50 {b['p50_ms']:.3f} ms over {b['starts']:.0f} starts; the edit seen after {b['visible_ms']:.0f} ms")
print(f"  peer, waiting for the book built again (before): {ms(w):.0f} ms")
EOF
done
cat "$report"

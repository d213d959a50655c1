#!/usr/bin/env bash
# Runs every benchmark of the project and its peers in one run and writes bench/REPORT.md and
# the plots in bench/plots/ from what this run measured (never from earlier runs).
#
#   1. builds the optimised tree with the benchmarks (scripts/build.sh release ...);
#   2. makes the scaled books (bench/make-book.py, kept in build/bench-books/ between runs);
#   3. runs each Google Benchmark program build/bin/bench_* once, with JSON output into
#      bench/out/<name>.json (a program that takes a book runs once per scaled book, into
#      bench/out/<name>-<pages>.json), and bench/web.sh;
#   4. bench/report.py turns bench/out/ into the report and the plots (gnuplot).
#
# A new bench/<name>.cpp is picked up as it is; it needs a line in the table below only to run
# with arguments of its own or once per book. A run takes about 15 minutes on 15 cores (more the
# first time, which also makes the books); the guide's growth runs stop at 10,000 pages, since its
# 25,000-page run alone took 523 s. Not a test.
# Usage: bench/run.sh [--repetitions N] [--no-build] [--no-web] [--books "1000 10000 50000"]
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
repetitions=3
build=1
web=1
books="1000 10000 50000"
books_given=0
while [ $# -gt 0 ]; do
  case "$1" in
    --repetitions) repetitions=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-web) web=0; shift ;;
    --books) books=$2; books_given=1; shift 2 ;;
    *) echo "usage: $0 [--repetitions N] [--no-build] [--no-web] [--books \"PAGES ...\"]" >&2
       exit 2 ;;
  esac
done

# Programs that need more than the default run. Columns: program (bench_ less), its arguments;
# {book} in the arguments runs the program once per scaled book with that book's folder, and
# leading NAME=VALUE words are set in the program's environment instead of passed to it, and a
# leading books=PAGES,... word sets the books such a program runs on (unless --books is given).
# The guide stops at 25,000 pages: on the 50,000-page book it alone would take about 12 minutes.
# The book changes (session starts after an edit and during a build) run on all three sizes.
programs_table='
wordindex  {book}
guide      books=1000,10000 KELVANE_BOOK_DIR={book}
bookchange books=1000,10000,50000 KELVANE_BOOK_DIR={book}
'

args_of() {
  awk -v p="$1" '$1 == p { $1 = ""; sub(/^ +/, ""); print; found = 1 } END { exit !found }' \
    <<<"$programs_table"
}

started=$(date +%s)
"$root/scripts/deps.sh" gnuplot-nox sqlite3  # sqlite3: the peer program of bench_single_insert
[ "$build" -eq 1 ] && "$root/scripts/build.sh" release -DKELVANE_BUILD_BENCHMARKS=ON

out="$root/bench/out"
rm -rf "$out"
mkdir -p "$out"
# The books of the run: --books, and those the table asks for unless --books was given.
all_books=$books
if [ "$books_given" -eq 0 ]; then
  for word in $(grep -o 'books=[0-9,]*' <<<"$programs_table" | cut -d= -f2 | tr , ' '); do
    [[ " $all_books " == *" $word "* ]] || all_books="$all_books $word"
  done
fi
for pages in $all_books; do
  "$root/bench/make-book.py" "$root/build/bench-books/$pages" "$pages"
done

# Every program runs under a time limit, so that one that hangs is reported and the run goes on.
limit=600
run_program() {
  local name=$1 json=$2
  shift 2
  local environment=()
  while [ $# -gt 0 ] && [[ "$1" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    environment+=("$1")
    shift
  done
  echo "== ${environment[*]} bench_$name $*" >&2
  local t0=$SECONDS status=0
  env "${environment[@]}" timeout "$limit" "$root/build/bin/bench_$name" "$@" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json \
    >"${json%.json}.txt" 2>&1 || status=$?
  echo "$name $(basename "$json") $status $((SECONDS - t0))" >>"$out/programs.txt"
  [ "$status" -eq 0 ] || echo "bench_$name failed ($status), see ${json%.json}.txt" >&2
}

shopt -s nullglob
for program in "$root"/build/bin/bench_*; do
  name=${program##*/bench_}
  [ -f "$root/bench/$name.cpp" ] || continue  # left in the tree by a benchmark since removed
  if args=$(args_of "$name"); then
    program_books=$books
    if [[ "$args" =~ ^books=([0-9,]+)\ *(.*)$ ]]; then
      [ "$books_given" -eq 1 ] || program_books=${BASH_REMATCH[1]//,/ }
      args=${BASH_REMATCH[2]}
    fi
    if [[ "$args" == *"{book}"* ]]; then
      for pages in $program_books; do
        # shellcheck disable=SC2086  # the table's arguments are words
        run_program "$name" "$out/$name-$pages.json" ${args//\{book\}/$root/build/bench-books/$pages}
      done
    else
      # shellcheck disable=SC2086  # the table's arguments are words
      run_program "$name" "$out/$name.json" $args
    fi
  else
    run_program "$name" "$out/$name.json"
  fi
done

if [ "$web" -eq 1 ]; then
  echo "== bench/web.sh" >&2
  t0=$SECONDS
  status=0
  "$root/bench/web.sh" --duration 10 >"$out/web.log" 2>&1 || status=$?
  echo "web web.txt $status $((SECONDS - t0))" >>"$out/programs.txt"
  [ "$status" -eq 0 ] || echo "bench/web.sh failed ($status), see $out/web.log" >&2
fi

python3 "$root/bench/report.py" --out "$out" --report "$root/bench/REPORT.md" \
  --plots "$root/bench/plots" --repetitions "$repetitions" --seconds $(($(date +%s) - started))
echo "bench/REPORT.md written in $(($(date +%s) - started)) s" >&2

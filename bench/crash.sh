#!/usr/bin/env bash
# Kills `vellum insert`, `delete`, `restructure` and `import-book` with SIGKILL at random points
# and checks what each kill leaves: the table must open, verify clean and hold exactly the
# records of before or of after the command (for import-book: no table, the empty table, or
# the whole book). Each run starts from a copy of the same table of 1,500 records; the kill
# comes after a random delay between 0 and 1.2 times the command's own duration, so that some
# land before the command writes, most while it writes, and some after it ended.
# Usage: bench/crash.sh [RUNS] [VELLUM]  (1,000 runs and build/bin/vellum by default)
# Prints the outcomes per command (each broken run on stderr); exits 1 when any run left a
# broken table.
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000}
case "$runs" in
  '' | *[!0-9]*) echo "crash.sh: RUNS is a whole number, not \"$runs\"" >&2; exit 2 ;;
esac
tool=${2:-$root/build/bin/vellum}
[ -x "$tool" ] || { echo "crash.sh: no vellum program at $tool" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-crash-XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

# ---- Fixtures: a definition, rows, a restructured definition, a book ----
cat >"$work/items.json" <<'EOF'
{"fields": [{"name": "id", "type": "autoinc"},
            {"name": "code", "type": "integer", "required": true},
            {"name": "name", "type": "string", "size": 20},
            {"name": "grp", "type": "smallint"},
            {"name": "note", "type": "memo"}],
 "indexes": [{"fields": ["id"], "primary": true},
             {"name": "ByCode", "fields": ["code"], "unique": true},
             {"name": "ByGroup", "fields": ["grp"]}],
 "textIndex": {"fields": ["note"]}}
EOF
sed 's/{"name": "note", "type": "memo"}\]/{"name": "note", "type": "memo"}, {"name": "extra", "type": "integer"}]/' \
  "$work/items.json" >"$work/more.json"
rows() {  # rows FIRST LAST
  awk -v a="$1" -v b="$2" 'BEGIN { for (i = a; i <= b; ++i)
    printf "{\"code\": %d, \"name\": \"name%d\", \"grp\": %d, \"note\": \"word%d common %s\"}\n",
      i, i, i % 10, i % 7, sprintf("%*s", 200 + i % 300, "x") }'
}
rows 1 1500 >"$work/base-rows.jsonl"
rows 1501 2500 >"$work/more-rows.jsonl"
mkdir -p "$work/book/a" "$work/book/b"
for i in $(seq 1 120); do
  awk -v i="$i" 'BEGIN { for (w = 0; w < 400; ++w) printf "page%d word%d guide river ", i, w % 37; print "" }' \
    >"$work/book/$([ $((i % 2)) = 0 ] && echo a || echo b)/page$i.txt"
done

mkdir -p "$work/base"
"$tool" create "$work/base" items "$work/items.json" >/dev/null
"$tool" insert "$work/base" items "$work/base-rows.jsonl" >/dev/null

# The command of each kind, run in folder $1.
command_of() {  # command_of KIND DIR
  case "$1" in
    insert) echo "$tool insert $2 items $work/more-rows.jsonl" ;;
    delete) echo "$tool delete $2 items --filter grp<4" ;;
    restructure) echo "$tool restructure $2 items $work/more.json --no-backup" ;;
    import-book) echo "$tool import-book $2 book $work/book" ;;
  esac
}
table_of() { [ "$1" = import-book ] && echo book || echo items; }

fresh() {  # fresh DIR: the base table, copied
  rm -rf "$1"
  cp -r "$work/base" "$1"
}

# What a table holds, as the tool dumps it; "absent" when it does not exist.
state_of() {  # state_of DIR TABLE
  if [ ! -e "$1/$2.DAT" ]; then echo absent; return; fi
  "$tool" dump "$1" "$2" 2>&1 | md5sum | cut -d' ' -f1
}

kinds=(insert delete restructure import-book)
declare -A before after duration
for kind in "${kinds[@]}"; do
  dir="$work/reference"
  fresh "$dir"
  table=$(table_of "$kind")
  before[$kind]=$(state_of "$dir" "$table")
  start=$(now_ms)
  $(command_of "$kind" "$dir") >/dev/null
  duration[$kind]=$(($(now_ms) - start))
  "$tool" verify "$dir" "$table" >/dev/null
  after[$kind]=$(state_of "$dir" "$table")
done
# The import's own create commits first: the empty book table, as import-book makes it from
# a book without pages, is a state a kill may leave too.
dir="$work/reference"
rm -rf "$dir"; mkdir -p "$dir" "$work/empty-book"
"$tool" import-book "$dir" book "$work/empty-book" >/dev/null
before[import-book]="absent $(state_of "$dir" book)"

declare -A outcome
broken=0
killed_running=0
for ((run = 0; run < runs; ++run)); do
  kind=${kinds[$((run % 4))]}
  table=$(table_of "$kind")
  dir="$work/run"
  fresh "$dir"
  limit=$(( (duration[$kind] * 12 / 10) + 1 ))
  delay=$((RANDOM * 32768 + RANDOM))
  delay=$((delay % (limit * 1000)))  # microseconds
  # shellcheck disable=SC2046
  $(command_of "$kind" "$dir") >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  if kill -9 "$pid" 2>/dev/null; then killed_running=$((killed_running + 1)); fi
  wait "$pid" 2>/dev/null || true
  # The first opener rolls back a journal left behind.
  "$tool" verify "$dir" "$table" >"$work/verify.txt" 2>&1 || true
  state=$(state_of "$dir" "$table")
  result=""
  if [ "$state" = "${after[$kind]}" ]; then
    result=after
  else
    for b in ${before[$kind]}; do [ "$state" = "$b" ] && result=before; done
  fi
  if [ -n "$result" ] && [ "$state" != absent ]; then
    "$tool" verify "$dir" "$table" >"$work/verify.txt" 2>&1 || result=""
  fi
  if [ -z "$result" ]; then
    broken=$((broken + 1))
    echo "run $run ($kind, kill after ${delay} us): broken table" >&2
    sed 's/^/  /' "$work/verify.txt" | head -5 >&2
    cp -r "$dir" "$work/../vellum-crash-broken-$run" 2>/dev/null || true
    result=broken
  fi
  key="$kind $result"
  outcome[$key]=$((${outcome[$key]:-0} + 1))
done

echo "kill -9 runs: $runs ($killed_running killed while running)"
for kind in "${kinds[@]}"; do
  printf '  %-12s %4d ms uninterrupted; before %d, after %d, broken %d\n' "$kind" "${duration[$kind]}" \
    "${outcome[$kind before]:-0}" "${outcome[$kind after]:-0}" "${outcome[$kind broken]:-0}"
done
echo "broken tables: $broken"
[ "$broken" -eq 0 ]

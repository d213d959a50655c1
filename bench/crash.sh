#!/usr/bin/env bash
# Kills the vellum tool's writing commands with SIGKILL and checks what each kill leaves: insert
# (JSON lines and CSV), insert into an encrypted table, delete, restructure (by copy and by index
# rebuild), reindex and import-book. Two kinds of kill:
#   - at every commit step: just before the N-th flush (fsync, fdatasync), rename, link and
#     unlink the command makes, for every N, through the fault injector
#     (tests/tools/vellum/FaultShim.c, LD_PRELOAD); skipped when the injector is not built;
#   - RUNS kills at random moments: after a random delay between 0 and 1.2 times the
#     command's own duration, so that some land before the command writes, most while it
#     writes, and some after it ended.
# After each kill the next command that opens the table settles what the kill left, and the
# table must open, verify clean and hold exactly what it held before the command or what the
# command makes (for import-book: no table, or the whole book); no file may be left beside it
# (no journal, no half-made table) nor in $TMPDIR. Each run starts from a copy of the same
# table of 1,500 records, which the script removes with everything else it made; a broken
# table is kept only when CRASH_KEEP names a folder to copy it into.
# Usage: bench/crash.sh [RUNS] [VELLUM] [SHIM]  (1,000 runs, build/bin/vellum and
# build/bin/libvellum_fault_shim.so by default)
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
shim=${3:-$root/build/bin/libvellum_fault_shim.so}
[ -x "$tool" ] || { echo "crash.sh: no vellum program at $tool" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-crash-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export VELLUM_PASSWORD=crash-test

now_ms() { date +%s%3N; }

# ---- Fixtures: a definition, rows, restructured definitions, a book ----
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
sed 's/{"name": "ByGroup", "fields": \["grp"\]}\]/{"name": "ByGroup", "fields": ["grp"]}, {"name": "ByName", "fields": ["name"]}]/' \
  "$work/items.json" >"$work/rebuild.json"
sed 's/^{"fields"/{"encrypted": true, "fields"/' "$work/items.json" >"$work/secret.json"
rows() {  # rows FIRST LAST
  awk -v a="$1" -v b="$2" 'BEGIN { for (i = a; i <= b; ++i)
    printf "{\"code\": %d, \"name\": \"name%d\", \"grp\": %d, \"note\": \"word%d common %s\"}\n",
      i, i, i % 10, i % 7, sprintf("%*s", 200 + i % 300, "x") }'
}
rows 1 1500 >"$work/base-rows.jsonl"
rows 1501 2500 >"$work/more-rows.jsonl"
{
  printf 'code,name,grp,note\r\n'
  for i in $(seq 3001 3400); do printf '%d,"name %d",%d,"csv, note %d"\r\n' "$i" "$i" $((i % 10)) "$i"; done
} >"$work/more-rows.csv"
mkdir -p "$work/book/a" "$work/book/b"
for i in $(seq 1 120); do
  awk -v i="$i" 'BEGIN { for (w = 0; w < 400; ++w) printf "page%d word%d guide river ", i, w % 37; print "" }' \
    >"$work/book/$([ $((i % 2)) = 0 ] && echo a || echo b)/page$i.txt"
done

for table in items secret; do
  mkdir -p "$work/base-$table"
  "$tool" create "$work/base-$table" "$table" "$work/$table.json" >/dev/null
  "$tool" insert "$work/base-$table" "$table" "$work/base-rows.jsonl" >/dev/null
done
mkdir -p "$work/base-none"

kinds=(insert insert-csv insert-encrypted delete restructure restructure-rebuild reindex import-book)
# The command of each kind, run in folder $2; its table; the folder it starts from.
command_of() {  # command_of KIND DIR
  case "$1" in
    insert) echo "insert $2 items $work/more-rows.jsonl" ;;
    insert-csv) echo "insert $2 items $work/more-rows.csv --format csv" ;;
    insert-encrypted) echo "insert $2 secret $work/more-rows.jsonl" ;;
    delete) echo "delete $2 items --filter grp<4" ;;
    restructure) echo "restructure $2 items $work/more.json --no-backup" ;;
    restructure-rebuild) echo "restructure $2 items $work/rebuild.json" ;;
    reindex) echo "reindex $2 items" ;;
    import-book) echo "import-book $2 book $work/book" ;;
  esac
}
table_of() {
  case "$1" in insert-encrypted) echo secret ;; import-book) echo book ;; *) echo items ;; esac
}
base_of() {
  case "$1" in insert-encrypted) echo "$work/base-secret" ;; import-book) echo "$work/base-none" ;;
    *) echo "$work/base-items" ;; esac
}

fresh() {  # fresh DIR KIND: the command's starting folder, copied
  rm -rf "$1"
  cp -a "$(base_of "$2")" "$1"
}

# What a table holds, as the tool dumps it, with its schema; "absent" when it does not exist.
state_of() {  # state_of DIR TABLE
  if [ ! -e "$1/$2.DAT" ]; then echo absent; return; fi
  { "$tool" dump "$1" "$2" 2>&1; "$tool" schema "$1" "$2" 2>&1; } | md5sum | cut -d' ' -f1
}

# Files beside the settled table other than its own and its backups.
stray_files() {  # stray_files DIR TABLE
  local file
  for file in "$1"/* "$1"/.[!.]*; do
    [ -e "$file" ] || continue
    case "$(basename "$file")" in
      "$2".DAT | "$2".IDX | "$2".BLB | "$2".DBK | "$2".IBK | "$2".BBK) ;;
      *) echo "$(basename "$file")" ;;
    esac
  done
}

declare -A before after duration outcome
for kind in "${kinds[@]}"; do
  dir="$work/reference"
  fresh "$dir" "$kind"
  table=$(table_of "$kind")
  before[$kind]=$(state_of "$dir" "$table")
  start=$(now_ms)
  # shellcheck disable=SC2046
  "$tool" $(command_of "$kind" "$dir") >/dev/null
  duration[$kind]=$(($(now_ms) - start))
  "$tool" verify "$dir" "$table" >/dev/null
  after[$kind]=$(state_of "$dir" "$table")
done

broken=0
# check KIND WHERE: the verdict on the table a kill left in $work/run.
check() {
  local kind=$1 where=$2 table state result=""
  table=$(table_of "$kind")
  dir="$work/run"
  # The first opener settles a journal left behind.
  "$tool" verify "$dir" "$table" >"$work/verify.txt" 2>&1 || true
  state=$(state_of "$dir" "$table")
  [ "$state" = "${after[$kind]}" ] && result=after
  [ "$state" = "${before[$kind]}" ] && result=before
  if [ -n "$result" ] && [ "$state" != absent ]; then
    "$tool" verify "$dir" "$table" >"$work/verify.txt" 2>&1 || result=""
  fi
  local stray leftover
  stray=$(stray_files "$dir" "$table")
  leftover=$(ls -A "$TMPDIR")
  if [ -z "$result" ] || [ -n "$stray" ] || [ -n "$leftover" ]; then
    broken=$((broken + 1))
    echo "$kind, $where: broken${stray:+ (files left: $stray)}${leftover:+ (in TMPDIR: $leftover)}" >&2
    sed 's/^/  /' "$work/verify.txt" | head -5 >&2
    if [ -n "${CRASH_KEEP:-}" ]; then
      mkdir -p "$CRASH_KEEP"
      cp -a "$dir" "$CRASH_KEEP/$kind-$(echo "$where" | tr -c 'a-z0-9' '-')"
    fi
    result=broken
  fi
  outcome[$kind $result]=$((${outcome[$kind $result]:-0} + 1))
}

# ---- Kills at every commit step ----
targeted=0
if [ -f "$shim" ]; then
  for kind in "${kinds[@]}"; do
    dir="$work/run"
    fresh "$dir" "$kind"
    # shellcheck disable=SC2046
    VELLUM_FAULT_OPS=sync,rename,link,unlink VELLUM_FAULT_COUNT="$work/count" LD_PRELOAD="$shim" \
      "$tool" $(command_of "$kind" "$dir") >/dev/null
    steps=$(cat "$work/count")
    for ((n = 1; n <= steps; ++n)); do
      fresh "$dir" "$kind"
      rm -rf "${TMPDIR:?}"/* 2>/dev/null || true
      # shellcheck disable=SC2046
      (VELLUM_FAULT_OPS=sync,rename,link,unlink VELLUM_FAULT_AT=$n VELLUM_FAULT_ACTION=kill \
        LD_PRELOAD="$shim" "$tool" $(command_of "$kind" "$dir") >/dev/null 2>&1
      exit $?) 2>/dev/null || true
      check "$kind" "kill before commit step $n of $steps"
      targeted=$((targeted + 1))
    done
  done
fi

# ---- Kills at random moments ----
killed_running=0
for ((run = 0; run < runs; ++run)); do
  kind=${kinds[$((run % ${#kinds[@]}))]}
  dir="$work/run"
  fresh "$dir" "$kind"
  rm -rf "${TMPDIR:?}"/* 2>/dev/null || true
  limit=$(((duration[$kind] * 12 / 10) + 1))
  delay=$((RANDOM * 32768 + RANDOM))
  delay=$((delay % (limit * 1000)))  # microseconds
  # shellcheck disable=SC2046
  "$tool" $(command_of "$kind" "$dir") >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  if kill -9 "$pid" 2>/dev/null; then killed_running=$((killed_running + 1)); fi
  wait "$pid" 2>/dev/null || true
  check "$kind" "run $run, kill after ${delay} us"
done

echo "kills at commit steps: $targeted; kill -9 at random moments: $runs ($killed_running killed while running)"
for kind in "${kinds[@]}"; do
  printf '  %-20s %5d ms uninterrupted; before %d, after %d, broken %d\n' "$kind" "${duration[$kind]}" \
    "${outcome[$kind before]:-0}" "${outcome[$kind after]:-0}" "${outcome[$kind broken]:-0}"
done
echo "broken tables: $broken"
[ "$broken" -eq 0 ]

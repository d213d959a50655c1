#!/usr/bin/env bash
# Injects a fault at every system call that changes a file, one run per call, into the vellum
# tool's writing commands: insert (JSON lines and CSV), insert into an encrypted table, delete,
# update, restructure by copy, restructure by index rebuild, reindex, import-book, drop of an
# index and drop of a table. The fault is an
# EIO at that one call, a disk that is full from that call on (ENOSPC at it and every write,
# flush, creation, rename and link after it), or a kill (SIGKILL) just before it. The calls are
# counted by the fault injector (tests/tools/vellum/FaultShim.c, loaded with LD_PRELOAD):
# writes, flushes, cuts, renames, links, unlinks, creations, mode changes and closes.
#
# After each run the next command that opens the table settles what the run left, and then:
#   - a run that exited 0 left the table as the command makes it (its dump and schema);
#   - a run that failed left it as it was before the command or, for a failure after the
#     command's commit, as the command makes it, and its message holds the system's reason
#     ("Input/output error", "No space left on device");
#   - a killed run left it before or after;
#   - in every case the table verifies clean, and no file is left beside it (no journal, no
#     half-made table) and none in $TMPDIR.
# Usage: bench/faults.sh [--every K] [--only NAME] [VELLUM [SHIM]]
#   --every K   only every K-th call (with the first and the last few) of each command: the
#               test suite's quick sweep; 1 (every call) by default
#   --only NAME one command of the list above (insert, insert-csv, insert-encrypted, delete,
#               update, restructure-copy, restructure-rebuild, reindex, import-book, drop-index,
#               drop)
# VELLUM and SHIM default to build/bin/vellum and build/bin/libvellum_fault_shim.so. Prints
# the runs per command and outcome; every broken run on stderr; exits 1 when any run broke.
set -euo pipefail
for arg in "$@"; do case $arg in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
root=$(cd "$(dirname "$0")/.." && pwd)
every=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --every) every=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) break ;;
  esac
done
case "$every" in '' | *[!0-9]* | 0) echo "faults.sh: --every takes a whole number from 1" >&2; exit 2 ;; esac
tool=${1:-$root/build/bin/vellum}
shim=${2:-$root/build/bin/libvellum_fault_shim.so}
[ -x "$tool" ] || { echo "faults.sh: no vellum program at $tool" >&2; exit 2; }
[ -f "$shim" ] || { echo "faults.sh: no fault injector at $shim" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-faults-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each run gets a $TMPDIR of its own, which must stay empty.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
# An instrumented tool (AddressSanitizer) runs with the injector loaded before its runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export VELLUM_PASSWORD=fault-sweep

# ---- Fixtures ----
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
sed 's/"note", "type": "memo"}\]/"note", "type": "memo"}, {"name": "extra", "type": "integer"}]/' \
  "$work/items.json" >"$work/copy.json"
sed 's/{"name": "ByGroup", "fields": \["grp"\]}\]/{"name": "ByGroup", "fields": ["grp"]}, {"name": "ByName", "fields": ["name"]}]/' \
  "$work/items.json" >"$work/rebuild.json"
sed 's/^{"fields"/{"encrypted": true, "fields"/' "$work/items.json" >"$work/secret.json"
rows() {  # rows FIRST LAST
  awk -v a="$1" -v b="$2" 'BEGIN { for (i = a; i <= b; ++i)
    printf "{\"code\": %d, \"name\": \"name%d\", \"grp\": %d, \"note\": \"word%d common %s\"}\n",
      i, i, i % 5, i % 7, sprintf("%*s", 40 + i % 90, "x") }'
}
rows 1 60 >"$work/base.jsonl"
rows 61 64 >"$work/more.jsonl"
printf 'code,name,grp,note\r\n70,seventy,1,"a note, with a comma"\r\n71,"seventy one",2,plain\r\n' \
  >"$work/more.csv"
mkdir -p "$work/book/a"
for i in 1 2 3 4 5 6; do
  echo "page $i of the guide, river and valley words $i" >"$work/book/$([ "$i" -gt 3 ] && echo a/)p$i.txt"
done
for table in items secret; do
  mkdir -p "$work/base-$table"
  "$tool" create "$work/base-$table" "$table" "$work/$table.json" >/dev/null
  "$tool" insert "$work/base-$table" "$table" "$work/base.jsonl" >/dev/null
done
mkdir -p "$work/base-none"

kinds=(insert insert-csv insert-encrypted delete update restructure-copy restructure-rebuild
       reindex import-book drop-index drop)
# table_of KIND, base_of KIND, command_of KIND DIR
table_of() {
  case "$1" in insert-encrypted) echo secret ;; import-book) echo book ;; *) echo items ;; esac
}
base_of() {
  case "$1" in insert-encrypted) echo "$work/base-secret" ;; import-book) echo "$work/base-none" ;;
    *) echo "$work/base-items" ;; esac
}
command_of() {
  case "$1" in
    insert) echo "insert $2 items $work/more.jsonl" ;;
    insert-csv) echo "insert $2 items $work/more.csv --format csv" ;;
    insert-encrypted) echo "insert $2 secret $work/more.jsonl" ;;
    delete) echo "delete $2 items --filter grp<2" ;;
    update) echo "update $2 items --filter grp<2 --set grp=4 --set note=changed" ;;
    drop-index) echo "drop $2 items --index ByGroup" ;;
    drop) echo "drop $2 items" ;;
    restructure-copy) echo "restructure $2 items $work/copy.json --no-backup" ;;
    restructure-rebuild) echo "restructure $2 items $work/rebuild.json" ;;
    reindex) echo "reindex $2 items" ;;
    import-book) echo "import-book $2 book $work/book" ;;
  esac
}

fresh() {  # fresh DIR KIND
  rm -rf "$1"
  cp -a "$(base_of "$2")" "$1"
}

# What a table holds: its dump and its schema (which an index rebuild changes); "absent".
state_of() {  # state_of DIR TABLE
  if [ ! -e "$1/$2.DAT" ]; then echo absent; return; fi
  { "$tool" dump "$1" "$2" 2>&1; "$tool" schema "$1" "$2" 2>&1; } | md5sum | cut -d' ' -f1
}

# The files a settled table may leave: its three files and, after a restructure, the backups.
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

broken=0
declare -A outcome
report() {  # report KIND RESULT
  local key="$1 $2"
  outcome[$key]=$((${outcome[$key]:-0} + 1))
}
fail() {  # fail KIND WHAT
  broken=$((broken + 1))
  echo "$1: $2" >&2
  report "$1" broken
}

for kind in "${kinds[@]}"; do
  [ -n "$only" ] && [ "$only" != "$kind" ] && continue
  table=$(table_of "$kind")
  dir="$work/run"
  fresh "$dir" "$kind"
  before=$(state_of "$dir" "$table")
  # shellcheck disable=SC2046
  VELLUM_FAULT_COUNT="$work/count" LD_PRELOAD="$shim" "$tool" $(command_of "$kind" "$dir") \
    >/dev/null 2>"$work/err" || { fail "$kind" "fails without a fault: $(cat "$work/err")"; continue; }
  calls=$(cat "$work/count")
  after=$(state_of "$dir" "$table")
  [ "$after" != "$before" ] || [ "$kind" = reindex ] || fail "$kind" "changes nothing"
  outcome["$kind calls"]=$calls
  for ((n = 1; n <= calls; ++n)); do
    if [ "$every" -gt 1 ] && [ $((n % every)) -ne 1 ] && [ "$n" -lt $((calls - 3)) ]; then
      continue
    fi
    for action in EIO ENOSPC kill; do
      fresh "$dir" "$kind"
      rm -rf "${TMPDIR:?}"/* "$TMPDIR"/.[!.]* 2>/dev/null || true
      sticky=""
      [ "$action" = ENOSPC ] && sticky=1
      set +e
      # In a subshell of its own, whose report of the kill goes nowhere.
      # shellcheck disable=SC2046
      (VELLUM_FAULT_AT=$n VELLUM_FAULT_ACTION=$action VELLUM_FAULT_STICKY=$sticky \
        LD_PRELOAD="$shim" "$tool" $(command_of "$kind" "$dir") >"$work/out" 2>"$work/err"
      exit $?) 2>/dev/null
      status=$?
      set -e
      where="$action at call $n of $calls"
      # The next command that opens the table settles what the run left.
      verified=0
      "$tool" verify "$dir" "$table" >"$work/verify" 2>&1 || verified=$?
      state=$(state_of "$dir" "$table")
      if [ "$status" -eq 0 ]; then
        result=success
        [ "$state" = "$after" ] || { fail "$kind" "$where: exit 0 but the table is not the new one"; continue; }
      elif [ "$status" -ge 128 ]; then
        result=killed
      else
        result=failed
        reason="Input/output error"
        [ "$action" = ENOSPC ] && reason="No space left on device"
        grep -q "$reason" "$work/err" ||
          { fail "$kind" "$where: the message lacks the reason: $(head -c 300 "$work/err")"; continue; }
      fi
      if [ "$state" = "$before" ]; then
        report "$kind" "$result-before"
      elif [ "$state" = "$after" ]; then
        report "$kind" "$result-after"
      else
        fail "$kind" "$where ($result): a table neither before nor after: $(head -c 300 "$work/err")"
        continue
      fi
      if [ "$state" != absent ] && [ "$verified" -ne 0 ]; then
        fail "$kind" "$where ($result): verify: $(head -3 "$work/verify")"
        continue
      fi
      stray=$(stray_files "$dir" "$table")
      [ -z "$stray" ] || { fail "$kind" "$where ($result): files left: $stray"; continue; }
      leftover=$(ls -A "$TMPDIR")
      [ -z "$leftover" ] || { fail "$kind" "$where ($result): files left in TMPDIR: $leftover"; continue; }
    done
  done
done

echo "fault runs (every ${every}. call; EIO, full disk and kill at each):"
for kind in "${kinds[@]}"; do
  [ -n "${outcome[$kind calls]:-}" ] || continue
  line=$(printf '  %-20s %4d calls;' "$kind" "${outcome[$kind calls]}")
  for result in success failed killed; do
    line+=$(printf ' %s %d/%d' "$result" "${outcome[$kind $result-before]:-0}" "${outcome[$kind $result-after]:-0}")
  done
  echo "$line (before/after); broken ${outcome[$kind broken]:-0}"
done
echo "broken runs: $broken"
[ "$broken" -eq 0 ]

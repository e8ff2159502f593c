#!/usr/bin/env bash
# One sitting of the load benchmark: every shape the README's table shows, this build beside
# an earlier one (BEFORE) and the two comparison publishers, and then the table. CPU figures
# are medians of RUNS runs taken in turn (before, now, floor, baseline, before, now, ...), so
# that a change in the machine's mood falls on all of them alike. Run it on a quiet machine:
# nothing else building or benchmarking, about an hour and a half with the defaults.
#
#   bench/whole_program/sitting.sh [BEFORE_BINARY]
#   RUNS=5 LONG=600 BUILD=build OUT=/tmp/sitting bench/whole_program/sitting.sh /path/to/redodod-before
#
# Every run's JSON line is kept in $OUT/<shape>.<who>.jsonl; `sitting.sh --table $OUT` prints
# the table again from them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ "${1:-}" == "--table" ]]; then
  exec python3 "$here/sitting_table.py" "$2"
fi

BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
LONG=${LONG:-600}
OUT=${OUT:-/tmp/redodod-sitting-$(date +%Y%m%d-%H%M%S)}
BEFORE=${1:-}
LOAD="$BUILD/bench/load"
NOW="$BUILD/redodod"
mkdir -p "$OUT"
[[ -x "$LOAD" && -x "$NOW" ]] || { echo "build first (make build)" >&2; exit 1; }

# shape name, then the load benchmark's options for it
shapes=(
  "cost|--nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5"
  "saturation|--nodes 100 --devices 10 --metrics 20 --interval 10ms --duration 30 --warmup 5"
  "cost-tls|--nodes 1000 --devices 10 --metrics 20 --interval 1s --duration 30 --warmup 5 --tls"
  "10k|--nodes 10000 --devices 10 --metrics 10 --interval 5s --duration 60 --warmup 5"
  "10k-tls|--nodes 10000 --devices 10 --metrics 10 --interval 5s --duration 60 --warmup 5 --tls"
  "18k|--nodes 18000 --devices 10 --metrics 10 --interval 9s --duration 20 --warmup 5"
  "45k-fleet|--nodes 45000 --devices 10 --metrics 10 --interval 30s --duration 60 --warmup 5 --shards 3"
)

run() {  # shape who options...
  local shape=$1 who=$2
  shift 2
  echo "$shape $who: $LOAD $*" >&2
  "$LOAD" "$@" --json >>"$OUT/$shape.$who.jsonl" || echo "  (failed; its line says how)" >&2
}

for entry in "${shapes[@]}"; do
  shape=${entry%%|*}
  read -r -a options <<<"${entry#*|}"
  # The CPU shapes get RUNS turns; the memory shapes one (their figures are structural).
  turns=1
  [[ $shape == cost || $shape == saturation || $shape == cost-tls ]] && turns=$RUNS
  for ((i = 0; i < turns; i++)); do
    [[ -n "$BEFORE" ]] && run "$shape" before "${options[@]}" --redodod "$BEFORE"
    run "$shape" now "${options[@]}" --redodod "$NOW"
    if [[ $shape == cost || $shape == saturation ]]; then
      run "$shape" floor "${options[@]}" --floor
      run "$shape" baseline "${options[@]}" --baseline
    fi
    # The connection storm's floor: libmosquitto's clients connecting as many nodes.
    [[ $shape == 10k ]] && run "$shape" baseline "${options[@]}" --baseline
    if [[ $shape == 10k-tls || $shape == cost-tls ]]; then
      run "$shape" now-no-resume "${options[@]}" --redodod "$NOW" --redodod-arg=--tls-no-resume
    fi
  done
done

# Memory over a long run of 10,000 TLS nodes: the end within 5 % of the start.
run 10k-tls-long now --nodes 10000 --devices 10 --metrics 10 --interval 5s --duration "$LONG" --warmup 5 --tls --redodod "$NOW"

python3 "$here/sitting_table.py" "$OUT"

#!/usr/bin/env bash
# Runs libFuzzer targets of the build-fuzz tree and prints one summary line per target.
#   fuzz/run.sh run   <seconds> <parallel> <target>...   fuzz each target, new inputs to scratch
#   fuzz/run.sh merge <target>...                         minimise scratch finds into the corpus
# Exits non-zero when a run left a crash, timeout, leak or out-of-memory input in
# fuzz/crashers/<t>/.
set -u
cd "$(dirname "$0")/.."
BUILD=build-fuzz
SCRATCH=$BUILD/scratch
LOGS=$BUILD/logs
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer)}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer)}

# Inputs above this size are left out of a merge: the stored corpus stays near 1 MiB even for
# the targets whose seeds are whole stores (the seeds themselves are always kept).
merge_input_limit() {
  case "$1" in
    segment_file|store_open|text_index_open) echo 16384 ;;
    *) echo 65536 ;;
  esac
}

max_len() {
  case "$1" in
    segment_file|store_open|text_index_open) echo 1048576 ;;
    *) echo 65536 ;;
  esac
}

run_one() {
  local t=$1 seconds=$2
  local bin=$BUILD/fuzz/fuzz_$t
  mkdir -p "$SCRATCH/$t" "fuzz/corpus/$t" "fuzz/crashers/$t" "$LOGS"
  local before
  before=$(ls "fuzz/crashers/$t" | sort)
  local start_inputs
  start_inputs=$(ls "$SCRATCH/$t" | wc -l)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="fuzz/crashers/$t/" \
    "$SCRATCH/$t" "fuzz/corpus/$t" >"$LOGS/$t.log" 2>&1
  local status=$?
  local after new_crashes
  after=$(ls "fuzz/crashers/$t" | sort)
  new_crashes=$(comm -13 <(echo "$before") <(echo "$after") | grep -c . || true)
  local runs execs cov ft
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$LOGS/$t.log" | grep -o '[0-9]*$' | tail -1)
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$LOGS/$t.log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$LOGS/$t.log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$LOGS/$t.log" | tail -1 | grep -o '[0-9]*')
  local new_inputs=$(( $(ls "$SCRATCH/$t" | wc -l) - start_inputs ))
  printf '%-18s runs %-10s exec/s %-7s cov %-6s ft %-7s new inputs %-5s crashes %s (exit %s, log %s)\n' \
    "$t" "${runs:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$new_inputs" "$new_crashes" \
    "$status" "$LOGS/$t.log"
  if [ "$new_crashes" -gt 0 ]; then
    comm -13 <(echo "$before") <(echo "$after") | sed "s|^|  left: fuzz/crashers/$t/|"
    return 1
  fi
  [ "$status" -eq 0 ]
}

cmd=${1:-}
shift || true
case "$cmd" in
  run)
    seconds=$1 parallel=$2
    shift 2
    failed=0
    for t in "$@"; do
      while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || failed=1; done
      run_one "$t" "$seconds" &
    done
    while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
    wait || failed=1
    exit $failed
    ;;
  merge)
    # A fresh set-cover merge of the stored corpus and the scratch finds, by coverage edges (not
    # hit counts) to keep the stored corpus small; the written seeds (seed-*, regression-*) stay.
    for t in "$@"; do
      merged=$SCRATCH/$t.merged
      candidates=$SCRATCH/$t.candidates
      rm -rf "$merged" "$candidates"
      mkdir -p "$merged" "$candidates" "$SCRATCH/$t" "fuzz/corpus/$t" "$LOGS"
      find "fuzz/corpus/$t" "$SCRATCH/$t" -maxdepth 1 -type f -size -"$(merge_input_limit "$t")"c \
        -exec cp -n -t "$candidates" {} + 2>/dev/null
      "$BUILD/fuzz/fuzz_$t" -set_cover_merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$t")" "$merged" "$candidates" \
        >"$LOGS/$t.merge.log" 2>&1 || {
        echo "$t: merge failed (log $LOGS/$t.merge.log)"; exit 1; }
      find "fuzz/corpus/$t" -maxdepth 1 -type f ! -name 'seed-*' ! -name 'regression-*' -delete
      for f in "$merged"/*; do
        [ -e "$f" ] || continue
        cmp -s "$f" "fuzz/corpus/$t/$(basename "$f")" 2>/dev/null || cp "$f" "fuzz/corpus/$t/"
      done
      rm -rf "$merged" "$candidates"
      echo "$t: corpus $(ls "fuzz/corpus/$t" | wc -l) files, $(du -sb "fuzz/corpus/$t" | cut -f1) bytes"
    done
    ;;
  *)
    echo "usage: fuzz/run.sh run <seconds> <parallel> <target>... | merge <target>..." >&2
    exit 2
    ;;
esac

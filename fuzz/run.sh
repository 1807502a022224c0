#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (clang) and runs each for
# SECONDS (default 10) from a copy of its seed corpus in fuzz-out/<target>/,
# with its dictionary from fuzz/dict/ when it has one.
# Any crash, sanitizer report or failed property fails the run; the input that
# did it is left in fuzz-out/<target>/ as crash-* (or leak-*, timeout-*).
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hex crc decoder catalogue comm backup logcsv rtureply tcpreply cliargs)
build=${TQ84_FUZZ_BUILD:-$root/build-fuzz}
out=${TQ84_FUZZ_OUT:-$root/fuzz-out}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ84_FUZZ=ON >/dev/null
cmake --build "$build" -j "${TQ84_JOBS:-$(nproc)}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
  dir=$out/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  # The fuzzer adds to its corpus: give it a copy, never the seeds themselves.
  cp "$root/fuzz/corpus/$t"/* "$dir/corpus/"
  log=$dir/log.txt
  # The words of a text input (keys, commands, options), where it has a dictionary.
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  if (cd "$dir" && "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" corpus) >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${seconds}s, ${runs:-?} runs, no findings"
  else
    echo "fuzz_$t: FAILED, see $log" >&2
    grep -E 'property failed|ERROR:|SUMMARY:|runtime error' "$log" | head -5 >&2 || true
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz findings in: ${failed[*]}" >&2; exit 1; }

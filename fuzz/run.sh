#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (clang; TQ84_FUZZ_BUILD names
# another tree) and runs each for SECONDS (default 10) from a copy of its seed
# corpus in fuzz-out/<target>/, with its dictionary from fuzz/dict/ when it
# has one, one target a core at once (TQ84_FUZZ_JOBS).
# Any crash, sanitizer report or failed property fails the run; the input that
# did it is left in fuzz-out/<target>/ as crash-* (or leak-*, timeout-*).
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hex crc decoder catalogue comm backup logcsv rtureply tcpreply mbap cliargs)
build=${TQ84_FUZZ_BUILD:-$root/build-fuzz}
out=${TQ84_FUZZ_OUT:-$root/fuzz-out}

# A tree of the caller's already configured (./test's sanitizer tree, built
# with clang, holds the targets too) is only brought up to date; otherwise a
# tree of the libraries and the targets alone.
if [ -z "${TQ84_FUZZ_BUILD:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ84_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "${TQ84_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target, its verdict in its folder: a line, and "failed" when it failed.
fuzz_one() {
  local t=$1 dir=$out/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  # The fuzzer adds to its corpus: give it a copy, never the seeds themselves.
  cp "$root/fuzz/corpus/$t"/* "$dir/corpus/"
  local log=$dir/log.txt
  # The words of a text input (keys, commands, options), where it has a dictionary.
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  if (cd "$dir" && "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" corpus) >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${seconds}s, ${runs:-?} runs, no findings" >"$dir/verdict"
  else
    { echo "fuzz_$t: FAILED, see $log"
      grep -E 'property failed|ERROR:|SUMMARY:|runtime error' "$log" | head -5 || true
    } >"$dir/verdict"
    touch "$dir/failed"
  fi
}

# Each target is one process on one core for its SECONDS of wall time, so as
# many run at once as there are cores (TQ84_FUZZ_JOBS): each gets the time it
# would get alone, and the run takes a fraction of the time.
jobs=${TQ84_FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ -f "$out/$t/failed" ] || [ ! -f "$out/$t/verdict" ]; then
    cat "$out/$t/verdict" >&2 2>/dev/null || echo "fuzz_$t: FAILED, no verdict" >&2
    failed+=("$t")
  else
    cat "$out/$t/verdict"
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz findings in: ${failed[*]}" >&2; exit 1; }

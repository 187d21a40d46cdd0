#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and fuzzes each one for a bounded time, as many
# at once as there are processors. Fails if any target crashes, leaks, times
# out on one input or breaks one of its checks; the input that did it is kept
# in the log folder (crash-*, leak-*, timeout-*) to be added to the target's
# corpus once fixed.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
# Environment: VP_FUZZ_BUILD (build folder, default build-fuzz), VP_FUZZ_JOBS
# (parallel targets, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-20}
shift || true
build=$(realpath -m "${VP_FUZZ_BUILD:-build-fuzz}")
jobs=${VP_FUZZ_JOBS:-$(nproc)}

# The toolchain, when it is missing (as root).
scripts/setup.sh --for fuzz

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  # The list the fuzz build itself builds.
  mapfile -t targets < <(sed -n '/^set(VP_FUZZ_TARGETS/,/)/p' fuzz/targets.cmake |
    grep -o '^  [a-z0-9_]*' | tr -d ' ')
fi

logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"

# One target: its committed corpus is read, and what it finds goes to a
# scratch corpus so the committed one only changes by hand.
run_one() {
  local t=$1
  local work="$logs/$t.corpus"
  mkdir -p "$work"
  (cd "$logs" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$logs/$t-" "$work" "$root/fuzz/corpus/$t" \
    >"$logs/$t.log" 2>&1)
}

start=$(date +%s)
declare -A pid_of
failed=()
running=0
for t in "${targets[@]}"; do
  [ -x "$build/${t}_fuzz" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done

for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then status=ok; else status=FAILED; failed+=("$t"); fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' ||
    echo '?')
  printf 'fuzz: %-20s %-6s %s runs\n' "$t" "$status" "$execs"
done
echo "fuzz: ${#targets[@]} targets, $seconds s each, $(($(date +%s) - start)) s in all"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t (log $logs/$t.log)"
    grep -E 'ERROR|property does not hold|SUMMARY|artifact' "$logs/$t.log" | head -20
  done
  exit 1
fi

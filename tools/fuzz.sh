#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its committed seed corpus fuzz/corpus/<target>/.
#
#   bash tools/fuzz.sh                         # every target, 20 s each (what CI runs)
#   bash tools/fuzz.sh --time 3600 --jobs 4    # the longer run: an hour per target, 4 at a time
#   bash tools/fuzz.sh --time 600 fuzz_risk    # chosen targets only
#   bash tools/fuzz.sh --update-seeds          # fold what the runs found into the committed seeds
#   bash tools/fuzz.sh --build-only            # the targets built, none run
#
# New inputs that widen coverage collect in build/fuzz/corpus/<target>/ and are kept between runs,
# so repeated long runs build on each other. A crash, a sanitizer report, an input that runs longer
# than 10 s (a hang) or one that needs more than 2 GB fails the run; the input is saved under
# build/fuzz/artifacts/ and can be replayed with: build/fuzz/<target> <file>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# The CMake of .venv (tools/requirements-dev.txt): an older system one cannot configure the build.
export PATH="$here/.venv/bin:$PATH"

seconds=20
jobs=1
update=0
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --update-seeds) update=1; shift ;;
    --build-only) build_only=1; shift ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (tools/setup.sh installs it)" >&2; exit 2; }

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTOVA_SANITIZE=address,undefined -DKESTOVA_BUILD_FUZZERS=ON -DKESTOVA_BUILD_MODULE=OFF \
  -DKESTOVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$build_only" -eq 0 ] || exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [ "$update" -eq 1 ]; then
  for t in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$t" "$build/corpus/$t"
    # Keep a small set of inputs that reaches every edge that the seeds and the finds reach (edges
    # only: hit counts and comparison operands would keep hundreds of near-copies).
    fresh=$(mktemp -d)
    "$build/$t" -merge=1 -use_counters=0 -use_cmp=0 "$fresh" "fuzz/corpus/$t" "$build/corpus/$t" 2>/dev/null
    rm -rf "fuzz/corpus/$t"
    mv "$fresh" "fuzz/corpus/$t"
    echo "$t: $(ls "fuzz/corpus/$t" | wc -l) seeds"
  done
  exit 0
fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t" "fuzz/corpus/$t"
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  if "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" \
      "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    echo "$t: ok ($(grep -E '^stat::number_of_executed_units' "$build/logs/$t.log" | awk '{print $2}') runs)"
  else
    echo "$t: FAILED, log $build/logs/$t.log"
    tail -n 40 "$build/logs/$t.log"
    return 1
  fi
}

failed=0
running=0
pids=()
for t in "${targets[@]}"; do
  [ -x "$build/$t" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  run_one "$t" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"

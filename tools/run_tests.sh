#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest through ctest), then the Python tests against
# the package installed in .venv (rebuilt first when a source changed), then (without arguments)
# the sanitizer and fuzzing checks. Expects tools/setup.sh to have run. Arguments are passed to
# pytest and skip the reliability checks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
export PATH="$here/.venv/bin:$PATH"

# Tests never touch a real state folder.
KESTOVA_HOME=$(mktemp -d)
export KESTOVA_HOME

jobs=${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
export KESTOVA_JOBS=$jobs

# One release build (build/cpp) makes the package installed in .venv, the C++ tests and, linked
# from the same objects, the development flavours (tools/dev_settings.sh; those of store build
# mode 2 too), so the engines are compiled once. pytest imports the installed package: it is
# rebuilt and reinstalled (incrementally) whenever one of its build's inputs
# (tests/py/harness/build_inputs.py) is newer than the last install, so no test runs a stale module.
dev_settings=$(bash tools/dev_settings.sh)
dev2_settings=$(bash tools/dev_settings.sh 2)

# In the CI form, the fuzz targets' and the ThreadSanitizer build (clang, each its own folder)
# compile at the lowest priority from here on, so they take only the cores the other steps leave
# idle (the tails of the parallel runs, the waits of the telemetry tests); each step that uses one
# waits for it first. Their output goes to a log, printed if the build fails.
background=()
start_background_build() {
  local log=$1
  shift
  timeout 1800 nice -n 19 "$@" >"$log" 2>&1 &
  background+=($!)
}
wait_background_build() {
  wait "$1" || { cat "$2" >&2; echo "run_tests.sh: a build failed (above; its log: $2)" >&2; exit 1; }
}
# (timeout passes the signal on to the whole process group of its build). Under set -e a failing
# command in the trap would become the run's exit status: the builds have usually ended by then, so
# their kill fails, and must not turn a passing run into a failed one.
trap 'kill "${background[@]}" 2>/dev/null || true; rm -rf "$KESTOVA_HOME"' EXIT
if [ $# -eq 0 ]; then
  mkdir -p build
  start_background_build build/fuzz-build.log bash tools/fuzz.sh --build-only
  fuzz_build=${background[-1]}
  start_background_build build/tsan-build.log env KESTOVA_DEV_SETTINGS_SOURCE="$dev_settings" \
    bash tools/sanitize_threads.sh --build-only
  tsan_build=${background[-1]}
fi
stamp=build/cpp/installed.stamp
changed=$(python tests/py/harness/build_inputs.py "$stamp")
if [ -n "$changed" ]; then
  mkdir -p build/cpp
  touch "$stamp.next"
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python -m pip install -q --no-build-isolation -C build-dir=build/cpp \
    -Ccmake.define.KESTOVA_STORE_BUILD_MODE=0 -Ccmake.define.KESTOVA_BUILD_MODULE=ON .
  mv "$stamp.next" "$stamp"
fi
# The C++ tests, the drivers and the development flavours, in the same build (the package install
# builds them as well once they are configured).
cmake -S . -B build/cpp -DKESTOVA_BUILD_TESTS=ON -DKESTOVA_DEV_SETTINGS_SOURCE="$dev_settings" \
  -DKESTOVA_DEV2_SETTINGS_SOURCE="$dev2_settings" >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

# The suite is spread over one process per core (pytest-xdist); arguments given replace that.
if [ $# -eq 0 ]; then
  python -m pytest -q -n "$jobs"
else
  python -m pytest -q "$@"
fi

# With no arguments (the CI form), the reliability checks follow, each bounded in time: the suite
# again against the AddressSanitizer + UndefinedBehaviorSanitizer build (clang, without the clones
# for newer processors, so tests/py/test_ta_digest.py checks the indicators' result bytes in both
# builds), the build-mode tests against the development flavours of build/cpp (tools/dev_build.sh;
# ctest above ran their C++ tests; the local state's and telemetry's tests again against those of
# store build mode 2, plain state files), then a short run of every fuzz target. Their longer forms:
# tools/sanitize.sh, tools/fuzz.sh --time 3600 and tests/py/leakcheck.py (the README says more).
# Last, a ThreadSanitizer build runs the C++ tests and the Python tests that use the module from
# several threads at once (tools/sanitize_threads.sh).
# The bounds are there to stop a hang, not to time the work: each is a few times what the step
# takes on an idle 8-core machine, as its build alone can take minutes on a busy one.
if [ $# -eq 0 ]; then
  timeout 1200 bash tools/sanitize.sh
  timeout 900 bash tools/dev_build.sh --from build/cpp
  KESTOVA_DEV_MODE=2 timeout 600 bash tools/dev_build.sh --from build/cpp
  wait_background_build "$fuzz_build" build/fuzz-build.log
  timeout 600 bash tools/fuzz.sh --time 15 --jobs "$jobs"
  wait_background_build "$tsan_build" build/tsan-build.log
  timeout 900 bash tools/sanitize_threads.sh
fi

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
trap 'rm -rf "$KESTOVA_HOME"' EXIT

jobs=${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOVA_BUILD_MODULE=OFF -DKESTOVA_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

# pytest imports the package installed in .venv: rebuild and reinstall it (an incremental build in
# build/wheel) whenever a source is newer than the last install, so no test runs a stale module.
stamp=build/wheel/installed.stamp
if [ ! -f "$stamp" ] || [ -n "$(find src python CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]; then
  mkdir -p build/wheel
  touch "$stamp.next"
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python -m pip install -q --no-build-isolation -C build-dir=build/wheel .
  mv "$stamp.next" "$stamp"
fi

python -m pytest -q "$@"

# With no arguments (the CI form), the reliability checks follow, each bounded in time: the suite
# again against the AddressSanitizer + UndefinedBehaviorSanitizer build (clang, without the clones
# for newer processors, so tests/py/test_ta_digest.py checks the indicators' result bytes in both
# builds), the C++ tests and the build-mode tests against a development build
# (tools/dev_build.sh), then a short run of every fuzz target. Their longer forms:
# tools/sanitize.sh, tools/fuzz.sh --time 3600 and tests/py/leakcheck.py (the README says more).
# The bounds are there to stop a hang, not to time the work: each is a few times what the step
# takes on an idle 8-core machine, as its build alone can take minutes on a busy one.
if [ $# -eq 0 ]; then
  timeout 1200 bash tools/sanitize.sh
  timeout 900 bash tools/dev_build.sh
  timeout 600 bash tools/fuzz.sh --time 15 --jobs 2
fi

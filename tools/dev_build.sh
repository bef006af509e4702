#!/usr/bin/env bash
# Builds the development flavour of the module and of the C++ tests (KESTOVA_STORE_BUILD_MODE=1:
# the test signing key and the other values of tests/fixtures/service/dev_settings.json) in
# build/dev, runs the C++ tests, then the Python tests that need a development build against that
# module. Expects tools/setup.sh to have run.
#
#   bash tools/dev_build.sh                          # the dev_build tests, then the portfolio and
#                                                    # telemetry reliability subset
#   bash tools/dev_build.sh tests/py/test_x.py -x    # any pytest arguments (--build-mode=1 is added)
#   KESTOVA_DEV_MODE=2 bash tools/dev_build.sh       # plain state files (build/dev-2): the local
#                                                    # state's and the telemetry's tests
#   bash tools/dev_build.sh --from build/cpp         # what tools/run_tests.sh runs: no build of its
#                                                    # own, the Python tests against the development
#                                                    # flavours linked in that build, brought up to
#                                                    # date first (its ctest runs their C++ tests as
#                                                    # "dev.*"; with KESTOVA_DEV_MODE=2, the
#                                                    # plain-file flavours, "dev2.*")
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# The CMake of .venv (tools/requirements-dev.txt): an older system one cannot configure the build.
export PATH="$here/.venv/bin:$PATH"

py="$here/.venv/bin/python"
[ -x "$py" ] || { echo "dev_build.sh: run tools/setup.sh first" >&2; exit 2; }
jobs=${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}

KESTOVA_HOME=$(mktemp -d)
export KESTOVA_HOME
trap 'rm -rf "$KESTOVA_HOME"' EXIT

mode=${KESTOVA_DEV_MODE:-1}
if [ "${1:-}" = "--from" ]; then
  # The flavours a build linked with KESTOVA_DEV_SETTINGS_SOURCE or KESTOVA_DEV2_SETTINGS_SOURCE
  # (tools/dev_settings.sh).
  build=$2
  shift 2
  flavour=dev
  module_dir="$build/dev"
  settings_variable=KESTOVA_DEV_SETTINGS_SOURCE
  if [ "$mode" = 2 ]; then
    flavour=dev2
    module_dir="$build/dev-2"
    settings_variable=KESTOVA_DEV2_SETTINGS_SOURCE
  fi
  if ! grep -Eq "^$settings_variable:[A-Z]+=.+" "$build/CMakeCache.txt" 2>/dev/null; then
    echo "dev_build.sh: $build links no $flavour flavours; bash tools/run_tests.sh builds them in build/cpp" >&2
    exit 2
  fi
  # Whatever a change since that build made stale is built again (nothing when all is fresh), the
  # settings source too, so the tests never run older binaries than the sources.
  bash tools/dev_settings.sh "$mode" >/dev/null
  cmake --build "$build" -j "$jobs" --target "_native_$flavour" "kestova_client_tool_$flavour" \
    "kestova_store_tool_$flavour" "kestova_telemetry_tool_$flavour" kestova_thread_names
  export KESTOVA_CLIENT_TOOL="$here/$build/kestova_client_tool_$flavour"
  export KESTOVA_STORE_TOOL="$here/$build/kestova_store_tool_$flavour"
  export KESTOVA_TELEMETRY_TOOL="$here/$build/kestova_telemetry_tool_$flavour"
  export KESTOVA_THREAD_NAMES_LIB="$here/$build/libkestova_thread_names.so"
else
  build=build/dev
  [ "$mode" = 1 ] || build=build/dev-$mode
  module_dir="$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOVA_STORE_BUILD_MODE="$mode" \
    -DKESTOVA_BUILD_MODULE=ON -DKESTOVA_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi

# The package with the development module in place of the one installed in .venv.
pkg="$build/pkg"
rm -rf "$pkg"
mkdir -p "$pkg/kestova_daviv"
cp python/kestova_daviv/*.py "$pkg/kestova_daviv/"
cp "$module_dir"/_native*.so "$pkg/kestova_daviv/"
loaded=$(PYTHONPATH="$here/$pkg" "$py" -c 'import kestova_daviv._native as n; print(n.__file__)')
case "$loaded" in
  "$here/$pkg"/*) ;;
  *) echo "dev_build.sh: the suite would import $loaded" >&2; exit 1 ;;
esac

run_pytest() { PYTHONPATH="$here/$pkg" "$py" -m pytest -q -p no:cacheprovider --build-mode="$mode" "$@"; }
if [ $# -gt 0 ]; then
  run_pytest "$@"
  exit
fi
if [ "$mode" = 2 ]; then
  # Plain state files change only what the local state and the telemetry keep on disk.
  run_pytest -n "$jobs" tests/py/test_store.py tests/py/test_store_hostile.py tests/py/test_telemetry_state.py \
    tests/py/test_telemetry_files.py tests/py/test_telemetry_sync.py
  exit
fi
run_pytest -n "$jobs" -m dev_build
# The portfolio and telemetry functions' bad-input, leak and thread checks run against this module
# too (about half a minute).
run_pytest -n "$jobs" tests/py/test_bad_inputs.py tests/py/test_leaks.py tests/py/test_stress.py \
  -k "portfolio or telemetry or test_stress"

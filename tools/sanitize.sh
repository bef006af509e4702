#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (clang;
# every undefined-behaviour finding ends the process), runs the C++ tests, then runs the pytest
# suite against the instrumented module in an interpreter started with the sanitizer runtime
# preloaded. Expects tools/setup.sh to have run.
#
#   bash tools/sanitize.sh                 # the whole suite, then the development-build tests
#                                          # with the development module and drivers
#   bash tools/sanitize.sh --quick         # a subset: the oddest inputs and hostile state folders
#   bash tools/sanitize.sh tests/py/test_risk.py -x   # any pytest arguments (release drivers only)
#
# Python objects are allocated with malloc (PYTHONMALLOC=malloc), so a read or write past the end
# of a bytes or bytearray object is caught too. Leak detection is on; tools/lsan.supp suppresses
# the interpreter's own allocations that it never frees at exit, so only leaks of C++ memory
# allocated by the module count. (Python objects that the module leaks by reference count are the
# leak check's business: tests/py/leakcheck.py.)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# The CMake of .venv (tools/requirements-dev.txt): an older system one cannot configure the build.
export PATH="$here/.venv/bin:$PATH"
# shellcheck source=tools/sanitizer_common.sh
. tools/sanitizer_common.sh

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

require_clang_and_venv

build=build/sanitize
jobs=${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The development flavours of the module, the C++ tests and the test drivers are linked from the
# same instrumented objects.
dev_settings=$(bash tools/dev_settings.sh)
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTOVA_SANITIZE=address,undefined -DKESTOVA_BUILD_MODULE=ON -DKESTOVA_BUILD_TESTS=ON \
  -DKESTOVA_DEV_SETTINGS_SOURCE="$dev_settings" -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$jobs"

# intercept_tls_get_addr=0: clang 14's leak checker misreads glibc 2.36's dynamic TLS blocks of
# dlopen'ed libraries (numpy's) and dies at exit with "Tracer caught signal 11"; without the
# interception those blocks are simply not scanned, and leaks of the module's memory still show.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tools/lsan.supp:print_suppressions=0"

KESTOVA_HOME=$(mktemp -d)
export KESTOVA_HOME
trap 'rm -rf "$KESTOVA_HOME"' EXIT

ctest --test-dir "$build" --output-on-failure -j "$jobs"

make_instrumented_packages

runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$runtime" ] || { echo "sanitize.sh: $runtime not found (package libclang-rt-dev)" >&2; exit 2; }

# The runtime starts llvm-symbolizer to print a report's stack; with the runtime preloaded into it
# too, the symbolizer hangs at its exit and holds the output open. It runs without the preload.
symbolizer="$here/$build/symbolizer/llvm-symbolizer"
mkdir -p "$(dirname "$symbolizer")"
printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$(dirname "$(readlink -f "$(command -v clang++)")")/llvm-symbolizer" \
  >"$symbolizer"
chmod 755 "$symbolizer"
# pytest runs over several processes (pytest-xdist): a worker that a sanitizer ends fails its test,
# but the leak check runs when a worker exits after its last test, and a worker's exit status is not
# looked at. So every process of a run writes its reports to one folder (tools/sanitizer_common.sh).
reports="$here/$build/reports"
report_pattern="ERROR: (Address|Leak)Sanitizer|runtime error:"
run_python() {
  env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc KESTOVA_SANITIZED=1 PYTHONPATH="$here/${package:-$pkg}" \
    ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/report:external_symbolizer_path=$symbolizer" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/report:external_symbolizer_path=$symbolizer" "$py" "$@"
}
check_instrumented_import

chosen=$#
if [ "$quick" -eq 1 ] && [ $# -eq 0 ]; then
  # The bad-input sweep, the stress and leak tests and the families' own tests of error paths:
  # they reach every engine entry with the oddest inputs; and the local state on hostile folders.
  set -- tests/py/test_bad_inputs.py tests/py/test_stress.py tests/py/test_leaks.py tests/py/test_frame.py \
    tests/py/test_store_hostile.py
fi
# The service client's tests run the instrumented client driver too.
export KESTOVA_CLIENT_TOOL="$here/$build/kestova_client_tool"
# And the local-state tests the instrumented store driver.
export KESTOVA_STORE_TOOL="$here/$build/kestova_store_tool"
# And the telemetry's tests the instrumented telemetry driver.
export KESTOVA_TELEMETRY_TOOL="$here/$build/kestova_telemetry_tool"
# And the telemetry state's tests preload the thread-name recorder of the same build.
export KESTOVA_THREAD_NAMES_LIB="$here/$build/libkestova_thread_names.so"
# The whole suite is spread over one process per core (pytest-xdist); chosen arguments run as given.
if [ $# -eq 0 ]; then
  run_pytest -n "$jobs"
else
  run_pytest "$@"
fi

# Unless pytest arguments were given: the tests that need a development build, against the
# instrumented development module and the development drivers (only they speak plain http to the
# fake service).
if [ "$chosen" -eq 0 ]; then
  package=$pkg_dev KESTOVA_CLIENT_TOOL="$here/$build/kestova_client_tool_dev" \
    KESTOVA_STORE_TOOL="$here/$build/kestova_store_tool_dev" KESTOVA_TELEMETRY_TOOL="$here/$build/kestova_telemetry_tool_dev" \
    run_pytest -n "$jobs" --build-mode=1 -m dev_build
fi

#!/usr/bin/env bash
# Builds the module, the C++ tests and the telemetry driver with ThreadSanitizer (clang), release
# and development flavours linked from the same objects, and runs the C++ tests and the Python tests
# that run the module on several threads at once against them. Expects tools/setup.sh to have run.
#
#   bash tools/sanitize_threads.sh                            # the C++ tests, then the threaded
#                                                             # Python tests, release and development
#   bash tools/sanitize_threads.sh tests/py/test_risk.py -x   # any pytest arguments (release module)
#   bash tools/sanitize_threads.sh --build-only               # the build and its interpreter, no test
#
# The Python tests run in an interpreter of this build (tests/cpp/tools/tsan_python.cpp: the stock
# entry point, linked to the shared libpython of .venv), made the interpreter of a virtual
# environment that shares .venv's packages. As sys.executable it makes the pytest workers and every
# fresh interpreter the tests start sanitized processes too. The interpreter and the libraries it
# loads are not instrumented; their locks are seen (every pthread call is), so the module's
# accesses are checked against each other across the interpreter lock. Python objects are
# allocated with malloc (PYTHONMALLOC=malloc), so memory the interpreter reuses is seen as freed
# and allocated again. ThreadSanitizer does not take flock() for synchronisation: races between
# processes over the state folder's files stay with the multi-process tests themselves.
#
# Before the tests, a race planted on purpose (tests/cpp/tools/planted_race.cpp, built only here)
# must be reported, or the run fails: it shows the reports of a fresh interpreter reach the folder
# that is looked at.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# The CMake of .venv (tools/requirements-dev.txt): an older system one cannot configure the build.
export PATH="$here/.venv/bin:$PATH"
# shellcheck source=tools/sanitizer_common.sh
. tools/sanitizer_common.sh

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi

require_clang_and_venv

build=build/tsan
jobs=${KESTOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The development settings source; given by a caller that made it already (tools/run_tests.sh, which
# starts this build while another configures that folder).
dev_settings=${KESTOVA_DEV_SETTINGS_SOURCE:-$(bash tools/dev_settings.sh)}
# A report's stacks need only line tables, which take a quarter less time to compile than full debug
# information.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DKESTOVA_SANITIZE=thread \
  -DKESTOVA_BUILD_MODULE=ON -DKESTOVA_BUILD_TESTS=ON -DKESTOVA_DEV_SETTINGS_SOURCE="$dev_settings" \
  -DPython_EXECUTABLE="$py" >/dev/null
# Only what the tests below use (no client or store driver: none of them starts one).
cmake --build "$build" -j "$jobs" --target _native _native_dev kestova_cpp_tests kestova_cpp_tests_dev \
  kestova_telemetry_tool kestova_telemetry_tool_dev kestova_thread_names

# The interpreter, in a virtual environment of its own whose packages are .venv's.
read -r include libdir library shared packages < <("$py" -c '
import os, sys, sysconfig
v = sysconfig.get_config_var
print(v("INCLUDEPY"), v("LIBDIR"), v("LDLIBRARY"), v("Py_ENABLE_SHARED"), os.path.relpath(sysconfig.get_path("purelib"), sys.prefix))')
if [ "$shared" != 1 ] || [ ! -f "$libdir/$library" ]; then
  echo "sanitize_threads.sh: the Python of .venv has no shared libpython ($libdir/$library); build it with --enable-shared (pyenv: PYTHON_CONFIGURE_OPTS=--enable-shared)" >&2
  exit 2
fi
venv="$here/$build/venv"
mkdir -p "$venv/bin" "$venv/$(dirname "$packages")"
cp .venv/pyvenv.cfg "$venv/"
ln -sfn "$here/.venv/$packages" "$venv/$packages"
clang++ -fsanitize=thread -g -I"$include" tests/cpp/tools/tsan_python.cpp "$libdir/$library" -Wl,-rpath,"$libdir" \
  -o "$venv/bin/python"
tsan_py="$venv/bin/python"
[ "$build_only" -eq 0 ] || exit 0

make_instrumented_packages

KESTOVA_HOME=$(mktemp -d)
export KESTOVA_HOME
trap 'rm -rf "$KESTOVA_HOME"' EXIT

# Every process, the C++ tests' too, writes its reports to one folder (tools/sanitizer_common.sh) and
# goes on after a report, so a run shows them all. An impossible allocation by malloc fails as it
# does without the sanitizer (MemoryError); one by operator new ends the process, so the tests
# marked huge_allocation are skipped (KESTOVA_SANITIZED).
reports="$here/$build/reports"
symbolizer="$(dirname "$(readlink -f "$(command -v clang++)")")/llvm-symbolizer"
export TSAN_OPTIONS="log_path=$reports/report:external_symbolizer_path=$symbolizer:second_deadlock_stack=1:allocator_may_return_null=1"
report_pattern="ThreadSanitizer"
run_python() { env PYTHONMALLOC=malloc KESTOVA_SANITIZED=1 PYTHONPATH="$here/${package:-$pkg}" "$tsan_py" "$@"; }

# The planted race, in a fresh interpreter started by another, as the tests start theirs; its exit
# status is not looked at, only the folder.
planted="$here/$build/self-check/libplanted_race.so"
mkdir -p "$(dirname "$planted")"
clang++ -fsanitize=thread -g -shared -fPIC tests/cpp/tools/planted_race.cpp -o "$planted"
clear_reports
run_python - "$planted" <<'EOF'
import subprocess, sys
race = """
import ctypes, sys, threading
add = ctypes.CDLL(sys.argv[1]).planted_race_add
add.argtypes, add.restype = [ctypes.c_int64], ctypes.c_int64
threads = [threading.Thread(target=add, args=(100000,)) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
"""
subprocess.run([sys.executable, "-c", race, sys.argv[1]], check=False)
EOF
if ! grep -qs "planted_race_add" "$reports"/*; then
  echo "sanitize_threads.sh: the planted race went unreported ($reports): the run would show nothing" >&2
  exit 1
fi

clear_reports
ctest --test-dir "$build" --output-on-failure -j "$jobs" || { fail_on_reports; exit 1; }
fail_on_reports

check_instrumented_import

# The telemetry's tests run the instrumented telemetry driver and preload the thread-name recorder of
# this build.
export KESTOVA_TELEMETRY_TOOL="$here/$build/kestova_telemetry_tool"
export KESTOVA_THREAD_NAMES_LIB="$here/$build/libkestova_thread_names.so"
if [ $# -gt 0 ]; then
  run_pytest "$@"
  exit
fi

# The thread stress, the interpreter lock released around long calls, the telemetry's state and its
# worker (whole files), and each family's own test of calls on several threads at once; spread over
# one process per core.
threaded=(tests/py/test_stress.py tests/py/test_lock_release.py tests/py/test_telemetry_state.py
  tests/py/test_telemetry_sync.py
  tests/py/test_fa_catalog.py::test_concurrent_first_use_in_a_fresh_process
  tests/py/test_fa_compute.py::test_four_threads_give_identical_results
  tests/py/test_portfolio.py::test_catalog_is_compact_and_the_same_on_every_call_and_thread
  tests/py/test_portfolio_construct.py::test_calls_on_several_threads_give_the_single_thread_results
  tests/py/test_portfolio_returns.py::test_irr_against_numpy_financial_on_random_flows
  tests/py/test_risk.py::test_concurrent_computations_agree_with_serial_ones
  tests/py/test_ta_in_place.py::test_threads_get_their_own_buffers)
run_pytest -n "$jobs" "${threaded[@]}"
# Those that need a development build (the worker against the fake service), against the
# instrumented development module and driver.
package=$pkg_dev KESTOVA_TELEMETRY_TOOL="$here/$build/kestova_telemetry_tool_dev" \
  run_pytest -n "$jobs" --build-mode=1 -m dev_build "${threaded[@]}"

#!/usr/bin/env bash
# Sets up a fresh machine for building and testing kestova_daviv, then builds the package into
# the project's virtual environment (.venv). Run from anywhere; safe to run again.
#   --oracles   also install the reference libraries used by tools/make_fixtures_*.py and bench/
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

oracles=0
for arg in "$@"; do
  case "$arg" in
    --oracles) oracles=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# What building the package needs, in .venv or with `pip install .` in any environment (README.md,
# "Install into your own environment", lists the same): the compiler and build tools, the C/C++
# libraries the engines build against (headers only where possible), Python's headers and venv.
# None of the -dev packages brings pkg-config along without its recommends.
build_debs=(build-essential pkg-config cmake ninja-build nlohmann-json3-dev libtomlplusplus-dev
            libssl-dev libargon2-dev libcurl4-openssl-dev libsimdjson-dev python3-dev python3-venv)
# The C++ tests' framework; clang with its runtimes builds the sanitizer and fuzzing runs of
# tools/run_tests.sh; strace slows a test process's disk syncs (tests/py/test_telemetry_state.py).
debs=("${build_debs[@]}" libgtest-dev clang libclang-rt-dev clang-format strace)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
py=.venv/bin/python
$py -m pip install -q --upgrade pip
$py -m pip install -q -r tools/requirements-dev.txt
if [ "$oracles" -eq 1 ]; then
  $py -m pip install -q -r tools/requirements-oracles.txt
fi

# Build and install the package itself; the build folder is kept so rebuilds are incremental, and
# tools/run_tests.sh builds the C++ tests in it too. The store build mode and the module are named,
# since a cached value would otherwise outlive the build that set it.
$py -m pip install -q --no-build-isolation -C build-dir=build/cpp -Ccmake.define.KESTOVA_STORE_BUILD_MODE=0 \
  -Ccmake.define.KESTOVA_BUILD_MODULE=ON .

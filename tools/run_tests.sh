#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest through ctest), then the Python tests against
# the installed package. Expects tools/setup.sh to have run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
export PATH="$here/.venv/bin:$PATH"

# Tests never touch a real state folder.
KESTOVA_HOME=$(mktemp -d)
export KESTOVA_HOME
trap 'rm -rf "$KESTOVA_HOME"' EXIT

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOVA_BUILD_MODULE=OFF -DKESTOVA_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

python -m pytest -q "$@"

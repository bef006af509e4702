#!/usr/bin/env bash
# Generates the settings source of a development build (KESTOVA_STORE_BUILD_MODE=1, or the mode
# given: `bash tools/dev_settings.sh 2` for plain state files) in build/dev-settings (build/
# dev-settings-2), a configure only (nothing is built), and prints its path. A build given it as
# KESTOVA_DEV_SETTINGS_SOURCE (KESTOVA_DEV2_SETTINGS_SOURCE) links the development flavours of the
# module, the C++ tests and the test drivers from its own objects (tools/run_tests.sh,
# tools/sanitize.sh, tools/sanitize_threads.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# The CMake of .venv (tools/requirements-dev.txt): an older system one cannot configure the build.
export PATH="$here/.venv/bin:$PATH"
mode=${1:-1}
case "$mode" in
  1) dir=build/dev-settings ;;
  2) dir=build/dev-settings-2 ;;
  *) echo "dev_settings.sh: store build mode 1 or 2, not '$mode'" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DKESTOVA_STORE_BUILD_MODE="$mode" -DKESTOVA_BUILD_MODULE=OFF \
  -DKESTOVA_BUILD_TESTS=OFF >/dev/null
echo "$here/$dir/generated/build_settings.cpp"

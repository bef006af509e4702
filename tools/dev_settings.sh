#!/usr/bin/env bash
# Generates the settings source of a development build (KESTOVA_STORE_BUILD_MODE=1) in
# build/dev-settings, a configure only (nothing is built), and prints its path. A build given it as
# KESTOVA_DEV_SETTINGS_SOURCE links the development flavours of the module, the C++ tests and the
# test drivers from its own objects (tools/run_tests.sh, tools/sanitize.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
cmake -S . -B build/dev-settings -G Ninja -DKESTOVA_STORE_BUILD_MODE=1 -DKESTOVA_BUILD_MODULE=OFF \
  -DKESTOVA_BUILD_TESTS=OFF >/dev/null
echo "$here/build/dev-settings/generated/build_settings.cpp"

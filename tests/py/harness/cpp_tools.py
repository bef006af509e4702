"""What the tests run of tests/cpp/tools/: the drivers kestova_{client,store,telemetry}_tool and the
thread-name recorder libkestova_thread_names.so.

Each build of the C++ tests makes them beside the tests: tools/run_tests.sh in build/cpp (store
build mode 0), tools/dev_build.sh in build/dev and build/dev-2. A run against other builds
(tools/dev_build.sh --from, tools/sanitize.sh) names its own in KESTOVA_CLIENT_TOOL,
KESTOVA_STORE_TOOL, KESTOVA_TELEMETRY_TOOL and KESTOVA_THREAD_NAMES_LIB.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
# Where each store build mode's C++ tests are built.
BUILDS = {0: "build/cpp", 1: "build/dev", 2: "build/dev-2"}


def built(file_name: str, variable: str, build_mode: int) -> Path:
    """The file that `variable` names, else the one of this store build mode's build; the test fails
    when it is not there."""
    named = os.environ.get(variable)
    path = Path(named) if named else ROOT / BUILDS[build_mode] / file_name
    if not path.exists():
        pytest.fail(f"{path} is missing: the C++ tests build it (tools/run_tests.sh, tools/dev_build.sh)")
    return path


def driver(name: str, build_mode: int) -> Path:
    """kestova_{name}_tool (client, store or telemetry), named by KESTOVA_{NAME}_TOOL."""
    return built(f"kestova_{name}_tool", f"KESTOVA_{name.upper()}_TOOL", build_mode)


def thread_names_lib(build_mode: int) -> Path:
    """libkestova_thread_names.so, named by KESTOVA_THREAD_NAMES_LIB."""
    return built("libkestova_thread_names.so", "KESTOVA_THREAD_NAMES_LIB", build_mode)

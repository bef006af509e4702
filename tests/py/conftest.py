import os
import tempfile

# Every test runs against a throw-away state folder, set before the module is first imported.
_HOME = tempfile.mkdtemp(prefix="kestova-test-home-")
os.environ["KESTOVA_HOME"] = _HOME
os.environ.setdefault("CI", "true")

import importlib.util  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402
import struct  # noqa: E402
import sysconfig  # noqa: E402
from fractions import Fraction  # noqa: E402
from pathlib import Path  # noqa: E402

import pytest  # noqa: E402
from harness.build_inputs import ROOT, changed_since  # noqa: E402

# Set by tools/sanitize.sh and tools/sanitize_threads.sh. The sanitizers' operator new cannot throw:
# an allocation beyond the address space ends the process instead of raising MemoryError, so those
# tests cannot run there.
SANITIZED = os.environ.get("KESTOVA_SANITIZED") == "1"

# The version of the build: CMakeLists.txt holds the one copy the module, the package and its
# metadata are given.
VERSION = re.search(
    r'set\(KESTOVA_VERSION "([^"]+)"',
    (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"),
).group(1)


def pytest_addoption(parser):
    # tools/dev_build.sh runs the suite against a development build with --build-mode=1.
    parser.addoption(
        "--build-mode",
        type=int,
        default=0,
        choices=(0, 1, 2),
        help="store build mode of the module under test (KESTOVA_STORE_BUILD_MODE); 0 release",
    )


def refuse_a_stale_installed_module():
    # The package in .venv is a copy made at its last install; a run of the copy after a change
    # would pass or fail for the old sources. The scripts that test a build's own package
    # (tools/dev_build.sh, the sanitizer scripts) bring that build up to date first.
    spec = importlib.util.find_spec("kestova_daviv._native")
    if spec is None or spec.origin is None:
        return
    module = Path(spec.origin).resolve()
    if not module.is_relative_to(Path(sysconfig.get_path("platlib")).resolve()):
        return
    changed = changed_since(module)
    if changed is not None:
        raise pytest.UsageError(
            f"{changed.relative_to(ROOT)} changed after the package in .venv was installed; "
            "bash tools/run_tests.sh <pytest arguments> reinstalls it and runs them"
        )


def pytest_configure(config):
    if not hasattr(config, "workerinput"):  # once, in the process that starts pytest-xdist's workers
        refuse_a_stale_installed_module()
    config.addinivalue_line("markers", "huge_allocation: asks the module for more memory than exists")
    config.addinivalue_line("markers", "dev_build: needs a development build (run by tools/dev_build.sh)")
    config.addinivalue_line("markers", "release_build: holds only for a release build")
    config.addinivalue_line(
        "markers", "encrypted_files: about the encrypted state files, which store build mode 2 does not write"
    )


def pytest_collection_modifyitems(config, items):
    mode = config.getoption("--build-mode")
    # Each reason names the command that runs the test.
    skip_dev = pytest.mark.skip(reason="needs a development build: bash tools/dev_build.sh")
    skip_release = pytest.mark.skip(reason="holds only for a release build: bash tools/run_tests.sh")
    skip_huge = pytest.mark.skip(
        reason="the sanitizer ends the process on an impossible allocation: bash tools/run_tests.sh"
    )
    skip_plain = pytest.mark.skip(
        reason="about the encrypted state files: bash tools/run_tests.sh, bash tools/dev_build.sh"
    )
    for item in items:
        if "dev_build" in item.keywords and mode == 0:
            item.add_marker(skip_dev)
        if "release_build" in item.keywords and mode != 0:
            item.add_marker(skip_release)
        if "encrypted_files" in item.keywords and mode == 2:
            item.add_marker(skip_plain)
        if SANITIZED and "huge_allocation" in item.keywords:
            item.add_marker(skip_huge)


@pytest.fixture(scope="session")
def build_mode(pytestconfig) -> int:
    return pytestconfig.getoption("--build-mode")


@pytest.fixture
def fake_service():
    """A fake service on 127.0.0.1 for this test: set routes with .route(), read .requests."""
    from harness.fake_service import FakeService

    with FakeService() as service:
        yield service


@pytest.fixture
def fresh(tmp_path):
    """Runs code in a fresh interpreter with a scrubbed environment and temporary HOME and
    KESTOVA_HOME (fresh.home, fresh.state_home), the same for every run in this test."""
    from harness.fresh import Fresh

    return Fresh(tmp_path)


def f64(values) -> bytes:
    """Little-endian float64 bytes of a sequence of numbers."""
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


def from_f64(buf) -> list[float]:
    return list(struct.unpack(f"<{len(buf) // 8}d", bytes(buf)))


def from_i64(buf) -> list[int]:
    return list(struct.unpack(f"<{len(buf) // 8}q", bytes(buf)))


def cols(res) -> dict:
    """The result's columns by name: floats, or ints for int64 columns."""
    return {name: (from_i64(buf) if dtype == "int64" else from_f64(buf)) for name, dtype, buf in res["columns"]}


def same(a, b) -> bool:
    """Equal lists of numbers, a NaN equal to a NaN."""
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def fma(x, y, z) -> float:
    """x * y + z rounded once (Fraction arithmetic is exact; float() rounds to nearest even)."""
    return float(Fraction(x) * Fraction(y) + Fraction(z))


@pytest.fixture(scope="session")
def native():
    import kestova_daviv._native as native

    return native

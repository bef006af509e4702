import os
import tempfile

# Every test runs against a throw-away state folder, set before the module is first imported.
_HOME = tempfile.mkdtemp(prefix="kestova-test-home-")
os.environ["KESTOVA_HOME"] = _HOME
os.environ.setdefault("CI", "true")

import struct  # noqa: E402

import pytest  # noqa: E402


def f64(values) -> bytes:
    """Little-endian float64 bytes of a sequence of numbers."""
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


def from_f64(buf) -> list[float]:
    return list(struct.unpack(f"<{len(buf) // 8}d", bytes(buf)))


def from_i64(buf) -> list[int]:
    return list(struct.unpack(f"<{len(buf) // 8}q", bytes(buf)))


@pytest.fixture(scope="session")
def native():
    import kestova_daviv._native as native

    return native

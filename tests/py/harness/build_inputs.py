"""What the package is built from, and which of it changed after a given build.

The package installed in .venv is a copy made when it was last installed: tools/run_tests.sh
rebuilds and reinstalls it when one of these inputs is newer than its last install, and a test
session against the installed copy refuses to start when one is newer than the module (conftest.py).

    python tests/py/harness/build_inputs.py <file>   # prints the first input newer than <file>
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
# Everything of the repository the package's build reads.
INPUTS = ("src", "python", "cmake", "CMakeLists.txt", "pyproject.toml")


def changed_since(reference: Path) -> Path | None:
    """The first input (a file, or a folder whose entries changed) written after `reference`, or
    `reference` itself when it does not exist; None when nothing changed."""
    try:
        since = reference.stat().st_mtime_ns
    except FileNotFoundError:
        return reference
    for name in INPUTS:
        top = ROOT / name
        for path in (top, *top.rglob("*")) if top.is_dir() else (top,):
            # Bytecode an interpreter left beside the package's sources is no input.
            if "__pycache__" not in path.parts and path.stat().st_mtime_ns > since:
                return path
    return None


if __name__ == "__main__":
    changed = changed_since(Path(sys.argv[1]))
    if changed is not None:
        print(changed)

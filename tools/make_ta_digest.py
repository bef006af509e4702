"""Writes tests/fixtures/ta/digest.json: the digests of every indicator's result bytes that the
installed module gives over the series of tests/py/ta_digest.py.

    .venv/bin/python tools/make_ta_digest.py

Run it only when a change is meant to change results; a reorganisation or a speed-up must leave
the committed file as it is (tests/py/test_ta_digest.py checks that).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "py"))

import ta_digest  # noqa: E402

from kestova_daviv import _native  # noqa: E402


def main() -> None:
    doc = {
        "about": "SHA-256 of every indicator's outcomes per data set; see tests/py/ta_digest.py",
        "rows": ta_digest.ROWS,
        "digests": ta_digest.digests(_native),
    }
    ta_digest.FIXTURE.write_text(json.dumps(doc, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    print(f"{len(doc['digests'])} digests written to {ta_digest.FIXTURE.relative_to(ROOT)}")


if __name__ == "__main__":
    main()

"""Writes tests/fixtures/state/vectors.json: state files, a signed envelope, a sealed report,
encrypted configuration bodies, a pseudonymous id and the legacy credential key (Argon2id), all made
with the `cryptography` package through the test harness (tests/py/harness/vectors.py says more).

    .venv/bin/python tools/make_fixtures_state.py
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "py"))

from harness import vectors  # noqa: E402


def main() -> None:
    vectors.VECTORS_FILE.parent.mkdir(parents=True, exist_ok=True)
    vectors.VECTORS_FILE.write_text(json.dumps(vectors.build(), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {vectors.VECTORS_FILE}")


if __name__ == "__main__":
    main()

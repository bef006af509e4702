"""Each scenario in a fresh interpreter: a scrubbed environment, temporary HOME and KESTOVA_HOME."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

HARNESS_PARENT = str(Path(__file__).resolve().parents[1])  # tests/py, so `import harness` works

# Removed from the environment of every scenario; the scenario adds back what it means to test.
SCRUBBED_NAMES = frozenset({"CI", "DO_NOT_TRACK"})
SCRUBBED_PREFIXES = ("KESTOVA_",)
PROXY_NAMES = frozenset({"http_proxy", "https_proxy", "all_proxy", "no_proxy"})  # any letter case


def scrubbed(name: str) -> bool:
    return name in SCRUBBED_NAMES or name.startswith(SCRUBBED_PREFIXES) or name.lower() in PROXY_NAMES


def scenario_env(home: Path, state_home: Path, env: dict[str, str | None] | None = None) -> dict[str, str]:
    """This process's environment less the scrubbed variables, with HOME and KESTOVA_HOME set, then
    the scenario's own variables (None removes one, e.g. {"KESTOVA_HOME": None})."""
    out = {k: v for k, v in os.environ.items() if not scrubbed(k)}
    out["HOME"] = str(home)
    out["KESTOVA_HOME"] = str(state_home)
    path = [HARNESS_PARENT] + ([out["PYTHONPATH"]] if out.get("PYTHONPATH") else [])
    out["PYTHONPATH"] = os.pathsep.join(path)
    for key, value in (env or {}).items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = value
    return out


class Fresh:
    """Runs Python code in a new interpreter. home and state_home are made on first use and kept for
    every run of this object, so a scenario can span several processes."""

    def __init__(self, root: Path) -> None:
        self.home = root / "home"
        self.state_home = root / "state"
        self.cwd = root / "work"

    def run(
        self,
        code: str,
        *,
        env: dict[str, str | None] | None = None,
        cwd: Path | None = None,
        timeout: float = 60,
        check: bool = True,
    ) -> subprocess.CompletedProcess:
        for folder in (self.home, self.cwd):
            folder.mkdir(parents=True, exist_ok=True)
        result = subprocess.run(
            [sys.executable, "-c", code],
            env=scenario_env(self.home, self.state_home, env),
            cwd=cwd or self.cwd,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"scenario exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
            )
        return result

"""Peak memory of one ta_compute call, measured in a fresh process (run by bench/run.py).

    python bench/memory_probe.py DATA_DIR NAME

DATA_DIR holds one raw little-endian float64 file per column (<column>.f64). The process reads the
columns the indicator takes as `bytes` objects, notes its resident size, resets the kernel's
high-water mark, makes the call and prints one JSON line: the resident size before the inputs were
read, the high-water mark during the call, and the bytes of the inputs and of the outputs.
"""

from __future__ import annotations

import json
import pathlib
import sys


def _status(key: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def main() -> None:
    data_dir, name = pathlib.Path(sys.argv[1]), sys.argv[2]
    from kestova_daviv import _native

    catalog = {row["name"]: row for row in json.loads(_native.ta_catalog())}
    base = _status("VmRSS")
    inputs = {col: (data_dir / f"{col}.f64").read_bytes() for col in catalog[name]["inputs"]}
    in_bytes = sum(len(b) for b in inputs.values())
    # Reset the peak so that it measures the call (and the inputs already held), not start-up.
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    res = _native.ta_compute(name, inputs, {})
    peak = _status("VmHWM")
    out_bytes = 0 if res is None else sum(len(c[2]) for c in res["columns"]) + sum(len(c[2]) for c in res["span"])
    print(json.dumps({"name": name, "base": base, "peak": peak, "input_bytes": in_bytes, "output_bytes": out_bytes}))


if __name__ == "__main__":
    main()

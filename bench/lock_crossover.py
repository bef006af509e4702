"""Where releasing the interpreter lock starts to pay: two builds side by side on 1 and 8 threads.

    .venv/bin/python bench/lock_crossover.py ALWAYS_SO NEVER_SO

ALWAYS_SO is a build of the module whose calls always release the interpreter lock (in
src/py/gil.hpp, kReleaseMinWork = 0) and NEVER_SO one whose calls never do (kReleaseMinWork =
std::numeric_limits<std::size_t>::max()); build each as compare_builds.py describes. For indicator,
risk and ratio calls of growing size, it times every call shared by one thread and by eight, in
both builds, and prints a markdown table: the size from which eight threads that release the lock
outrun eight threads that keep it is where the installed module's threshold belongs (src/py/gil.hpp).
"""

from __future__ import annotations

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from compare_builds import load_reference  # noqa: E402
from run import indicator_calls, ratio_calls, risk_calls, shared_queue_seconds  # noqa: E402

REPEATS = 7


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    builds = {"release": load_reference(sys.argv[1]), "keep": load_reference(sys.argv[2])}
    cases = [("indicators", f"{rows:,} rows", lambda mod, rows=rows: indicator_calls(rows, max(2, 192_000 // rows), mod=mod))
             for rows in (1_000, 2_000, 3_000, 4_096, 8_192, 16_384)]
    cases += [("risk measures", f"{n:,} returns", lambda mod, n=n: risk_calls(n, max(4, 200_000 // n), mod=mod))
              for n in (250, 500, 1_000, 2_520)]
    cases += [("ratios", f"{'all' if k is None else k} ratios × {y} years", lambda mod, k=k, y=y: ratio_calls(k, y, 96, mod=mod))
              for k, y in ((16, 3), (32, 3), (48, 3), (None, 3))]
    print("| family | size | release: 1 thread (s) | 8 threads (s) | keep: 1 thread (s) | 8 threads (s) "
          "| 8 threads, release / keep |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for family, size, make in cases:
        calls = {name: make(mod) for name, mod in builds.items()}
        s = {name: {"1": float("inf"), "8": float("inf")} for name in builds}
        for _ in range(REPEATS):  # the builds and thread counts interleaved, the best of each kept
            for name, c in calls.items():
                for threads in (1, 8):
                    s[name][str(threads)] = min(s[name][str(threads)], shared_queue_seconds(c, threads))
        print(f"| {family} | {size} | {s['release']['1']:.3f} | {s['release']['8']:.3f} | {s['keep']['1']:.3f} | "
              f"{s['keep']['8']:.3f} | {s['keep']['8'] / s['release']['8']:.2f} |", flush=True)


if __name__ == "__main__":
    main()

"""Timing helpers: best-of-repeats per call, the candidates of one row interleaved so that a
passing load on the machine touches all of them alike."""

from __future__ import annotations

import gc
import math
import time
from typing import Callable


def _once(fn: Callable[[], object]) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_times(cands: dict[str, Callable[[], object]], min_time: float, repeats: int,
               max_call: float = math.inf, slow: float = 0.1) -> dict[str, float | None]:
    """Seconds per call of each candidate: the best of `repeats` batches, each batch running the
    call enough times to last about `min_time`. A candidate whose first call takes longer than
    `max_call` is timed by that call alone, or left out (None) when it exceeds 4 * max_call. Calls
    slower than `slow` take part in two batches only: their spread is small next to their length,
    and the run stays short."""
    loops: dict[str, int] = {}
    best: dict[str, float | None] = {}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for key, fn in cands.items():
            t = _once(fn)  # also warms caches and lazy imports
            t = min(t, _once(fn)) if t < max_call else t
            if t > 4 * max_call:
                best[key] = None
                continue
            best[key] = t
            loops[key] = max(1, int(min_time / max(t, 1e-7)))
        for rep in range(repeats):
            for key, fn in cands.items():
                if key not in loops or (best[key] is not None and best[key] > max_call):
                    continue
                if rep >= 2 and best[key] > slow:
                    continue
                n = loops[key]
                t0 = time.perf_counter()
                for _ in range(n):
                    fn()
                dt = (time.perf_counter() - t0) / n
                if dt < best[key]:
                    best[key] = dt
            gc.collect()
    finally:
        if gc_was:
            gc.enable()
    return best

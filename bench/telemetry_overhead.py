"""What usage telemetry costs a call: the per-call time of a 100-row `sma` with telemetry on and off,
in one process, short batches of the two states taking turns so that a change of load on the machine
touches both alike; beside it TA-Lib's SMA on the same data when TA-Lib is installed.

    .venv/bin/python bench/telemetry_overhead.py            # about ten seconds
    .venv/bin/python bench/telemetry_overhead.py --pairs 2000

Telemetry is switched on in a throw-away state folder: a status file sealed here holds a fresh
policy and a granted answer for the account key given in the environment, and the counter file
holds any report back, so the process needs no service. Its proxies point at a closed local port:
nothing leaves the machine. It is switched off with telemetry_disable() (the state local_off) and
on again with telemetry_enable(), between batches only.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "py"))  # the test harness seals the state files

from harness import seal, threads  # noqa: E402
from harness.settings import build_setting  # noqa: E402

API_KEY = "kx_bench_telemetry"
DEVICE_ID = "kxdev_bench_telemetry_0001"
CLOSED_PORT_PROXY = "http://127.0.0.1:9"
ROWS = 100
# Goals: telemetry on within 5% (or 100 ns) of off; ours at most twice TA-Lib's time per call.
ON_OFF_SHARE = 0.05
ON_OFF_NS = 100
TALIB_RATIO = 2.0


def utc(seconds_from_now: float) -> str:
    t = datetime.now(timezone.utc) + timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def prepare_state_folder(home: pathlib.Path, build_mode: int) -> None:
    auth = home / "auth"
    auth.mkdir(parents=True, mode=0o700)
    key = os.urandom(32)
    (auth / "master.key").write_bytes(key)
    (auth / "master.key").chmod(0o600)
    extension = ".json" if build_mode == 2 else ".enc"

    def place(name: str, document: dict) -> None:
        data = json.dumps(document, separators=(",", ":")).encode()
        path = auth / (name + extension)
        path.write_bytes(data if build_mode == 2 else seal.seal_state(key, data))
        path.chmod(0o600)

    place(
        "telemetry-status",
        {
            "key_sha256": hashlib.sha256(API_KEY.encode()).hexdigest(),
            "consent": "granted",
            "accepting": True,
            "consent_until": utc(86400),
            "policy": {
                "enabled": True,
                "endpoint": build_setting("collection_base", build_mode) + "v1",
                "keys": [{"kid": "k1", "pk": seal.b64(bytes(32))}],
                "sample": 1.0,
                "min_interval_seconds": 21600,
                "libs": {},
            },
            "policy_at": utc(0),
        },
    )
    place("telemetry-daviv", {"counters": {"entries": {}, "sessions": {"n": 0}}, "retry_at": "9999-12-31T00:00:00Z"})


def isolated_environment(home: pathlib.Path) -> None:
    """This process's environment, before the module is imported: nothing that decides telemetry
    but the variables set here."""
    for name in list(os.environ):
        if name in ("CI", "DO_NOT_TRACK") or name.startswith("KESTOVA_") or name.lower().endswith("_proxy"):
            del os.environ[name]
    os.environ.update(
        {
            "KESTOVA_HOME": str(home),
            "HOME": str(home),
            "KESTOVA_API_KEY": API_KEY,
            "KESTOVA_DEVICE_ID": DEVICE_ID,
            "HTTPS_PROXY": CLOSED_PORT_PROXY,
            "HTTP_PROXY": CLOSED_PORT_PROXY,
            "ALL_PROXY": CLOSED_PORT_PROXY,
        }
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=400, help="pairs of batches on and off (default 400)")
    parser.add_argument("--calls", type=int, default=2000, help="calls per batch (default 2000)")
    parser.add_argument("--build-mode", type=int, default=0, choices=(0, 1, 2), help="store build mode of the module")
    args = parser.parse_args()

    folder = pathlib.Path(tempfile.mkdtemp(prefix="kestova-bench-telemetry-"))
    try:
        prepare_state_folder(folder / "state", args.build_mode)
        isolated_environment(folder / "state")
        import numpy as np

        import data
        from kestova_daviv import _native

        if not threads.wait_for_thread("kestova-telemetry-daviv", running=False, timeout=60):
            print("the telemetry worker did not end", file=sys.stderr)
            return 1
        close_np = np.ascontiguousarray(data.make_ohlcv(ROWS)["close"], dtype=np.float64)
        inputs = {"close": close_np.tobytes()}
        params: dict = {}

        def ours():
            return _native.ta_compute("sma", inputs, params)

        try:
            import talib

            def talib_sma():
                return talib.SMA(close_np, 14)
        except ImportError:
            talib_sma = None

        def per_call(fn, calls: int) -> float:
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            return (time.perf_counter() - t0) / calls

        load_before = os.getloadavg()
        # Short batches on and off in turn; a change of load between the two batches of a pair is
        # rare, so the median of the pairs' differences stands for the cost, however busy the
        # machine. Either state goes first in every other pair.
        turns = (("on", _native.telemetry_enable), ("off", _native.telemetry_disable))
        best = {"on": float("inf"), "off": float("inf"), "talib": float("inf")}
        differences = []
        gc.disable()
        for p in range(args.pairs):
            pair = {}
            for state, switch in turns if p % 2 == 0 else turns[::-1]:
                expected = "on" if state == "on" else "local_off"
                got = switch()["state"]
                if got != expected:
                    print(f"telemetry is {got}, not {expected}", file=sys.stderr)
                    return 1
                ours()  # the first call after the switch pays for it
                pair[state] = per_call(ours, args.calls)
                best[state] = min(best[state], pair[state])
            differences.append(pair["on"] - pair["off"])
            if talib_sma is not None:
                best["talib"] = min(best["talib"], per_call(talib_sma, args.calls))
        gc.enable()
        load_after = os.getloadavg()
        # Off before the folder goes, so that the exit hook writes nothing.
        _native.telemetry_disable()

        on_ns, off_ns = best["on"] * 1e9, best["off"] * 1e9
        diff = statistics.median(differences) * 1e9
        allowed = max(ON_OFF_SHARE * off_ns, ON_OFF_NS)
        result = {
            "rows": ROWS,
            "on_ns": round(on_ns, 1),
            "off_ns": round(off_ns, 1),
            "on_minus_off_ns_median": round(diff, 1),
            "pairs": args.pairs,
            "calls_per_batch": args.calls,
            "on_within_goal": diff <= allowed,
            "talib_ns": None if best["talib"] == float("inf") else round(best["talib"] * 1e9, 1),
            "cpus": os.cpu_count(),
            "load_average_before": [round(x, 2) for x in load_before],
            "load_average_after": [round(x, 2) for x in load_after],
        }
        print(f"sma over {ROWS} rows, {args.pairs} pairs of {args.calls} calls on and off:")
        print(f"  telemetry on : {on_ns:8.1f} ns per call (best batch)")
        print(f"  telemetry off: {off_ns:8.1f} ns per call (best batch)")
        print(f"  on - off     : {diff:+8.1f} ns per call ({diff / off_ns:+.1%}), median of the pairs; goal at most "
              f"{allowed:.0f} ns")
        if result["talib_ns"] is not None:
            ratio = on_ns / result["talib_ns"]
            result["on_over_talib"] = round(ratio, 2)
            print(f"  TA-Lib SMA   : {result['talib_ns']:8.1f} ns per call; ours with telemetry on / TA-Lib "
                  f"{ratio:.2f} (target <= {TALIB_RATIO})")
        print(f"  load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} CPUs")
        print(json.dumps(result))
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

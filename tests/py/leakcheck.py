"""Leak check of the module functions, on their success and error paths.

Each case calls one module function many times with the same arguments and then compares:
  - the reference count of every argument object, and of every key and value of argument dicts;
  - the number of memory blocks the interpreter has allocated (sys.getallocatedblocks), which
    counts Python objects that a missing reference decrement leaves behind;
  - the bytes in use by the C allocator (glibc mallinfo2), which counts C++ memory not freed.

Run the full check (100 000 calls per case; a tenth of that for the telemetry calls that create
and remove marker files) from the repository root with
    .venv/bin/python tests/py/leakcheck.py
or choose the number of calls and the cases:
    .venv/bin/python tests/py/leakcheck.py --calls 20000 risk_amihud
tests/py/test_leaks.py runs the same cases with fewer calls as part of the test suite. The telemetry
functions write to the state folder: the check runs them on a temporary one (KESTOVA_HOME) and with
CI set, so telemetry stays off whatever the machine's own settings say.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import shutil
import struct
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any

# Below these a growth is noise (caches, free lists, hash-seed dependent dict sizes): one leaked
# block per call, or one leaked allocation of the smallest size per call, is far above them.
MAX_BLOCKS_PER_CALL = 0.01
MAX_BYTES_PER_CALL = 2.0
NOISE_BLOCKS = 200
NOISE_BYTES = 32 * 1024
WARMUP_CALLS = 2000
# Calls that create and remove files (the opt-out markers) cost a hundred times a computation; a
# tenth of the calls still shows a leak of one block or one allocation per call.
FILE_WORK_SHARE = 10


def f64(values) -> bytes:
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2
    return fn


_MALLINFO2 = _mallinfo2()


def heap_in_use() -> int | None:
    """Bytes handed out by the C allocator, or None where that cannot be read (or a sanitizer's
    allocator answers for it and reports nothing)."""
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    total = info.uordblks + info.hblkhd
    return total or None


def _shared(o) -> bool:
    """Objects the whole interpreter shares, whose counts move with everything else that runs."""
    return (o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256)
            or (type(o) is str and sys.intern(o) is o))


def _fresh_keys(value):
    """The dict with keys rebuilt as str objects of their own (a literal key is interned and
    shared), nested dicts too, so that the keys' reference counts can be watched."""
    if not isinstance(value, dict):
        return value
    return {("".join(list(k)) if isinstance(k, str) and len(k) > 1 else k): _fresh_keys(v) for k, v in value.items()}


@dataclass
class Case:
    label: str
    function: str
    args: tuple
    expect: Any  # "value", None (the call returns None) or an exception class
    file_work: bool = False  # the call creates or removes files: it runs a tenth of the calls
    watched: list = field(default_factory=list)

    def __post_init__(self):
        # Every argument, and every key and value of a dict argument, keeps its reference count.
        self.args = tuple(_fresh_keys(a) for a in self.args)

        def watch(o):
            self.watched.append(o)
            if isinstance(o, dict):
                for k, v in o.items():
                    watch(k)
                    watch(v)

        for a in self.args:
            watch(a)
        self.watched = [o for o in self.watched if not _shared(o)]


def cases(native) -> list[Case]:
    from kestova_daviv import errors

    close = f64(25000.0 + 10 * ((i * 7) % 13) for i in range(300))
    returns = f64(((i * 37) % 11 - 5) / 100 for i in range(250))
    bench = f64(((i * 13) % 7 - 3) / 100 for i in range(250))
    value = f64(1e9 + i for i in range(250))

    class Sneaky:
        """A float option whose conversion runs Python code."""

        def __float__(self):
            return 12.0

    out = [
        Case("ta_catalog", "ta_catalog", (), "value"),
        Case("ta_compute unknown indicator", "ta_compute", ("no_such", {"close": close}, {}),
             errors.UnknownIndicatorError),
        Case("ta_compute inputs not a dict", "ta_compute", ("sma", 5, {}), TypeError),
        Case("ta_compute column of 12 bytes", "ta_compute", ("sma", {"close": close, "x": b"\0" * 12}, {}),
             RuntimeError),
        Case("ta_compute column not bytes", "ta_compute", ("sma", {"close": close, "x": bytearray(8)}, {}), TypeError),
        Case("ta_compute key not str", "ta_compute", ("sma", {1: close}, {}), TypeError),
        Case("ta_compute parameter of another type", "ta_compute", ("sma", {"close": close}, {"length": None}),
             RuntimeError),
        Case("ta_compute parameter beyond 64 bits", "ta_compute", ("sma", {"close": close}, {"length": 2**64}),
             OverflowError),
        Case("risk_catalog", "risk_catalog", (), "value"),
        Case("risk_compute", "risk_compute", ("sharpe_ratio", returns, None, {"periods": 252, "rf": 0.02}), "value"),
        Case("risk_compute with benchmark", "risk_compute", ("dimson_beta", returns, bench, {"dimson_lags": 2}),
             "value"),
        Case("risk_compute option converted by Python code", "risk_compute",
             ("annual_return", returns, None, {"periods": Sneaky()}), "value"),
        Case("risk_compute unknown measure", "risk_compute", ("no_such", returns, None, {}),
             errors.UnknownIndicatorError),
        Case("risk_compute bad option value", "risk_compute", ("beta", returns, bench, {"level": 2.0}),
             errors.InvalidParameterError),
        Case("risk_compute missing benchmark", "risk_compute", ("beta", returns, None, {}),
             errors.InvalidParameterError),
        Case("risk_compute unknown option", "risk_compute", ("beta", returns, bench, {"Periods": 1}),
             errors.InvalidParameterError),
        Case("risk_compute option of wrong type", "risk_compute", ("beta", returns, bench, {"level": "x"}), TypeError),
        Case("risk_compute negative count", "risk_compute", ("beta", returns, bench, {"dimson_lags": -1}),
             OverflowError),
        Case("risk_compute column of 12 bytes", "risk_compute", ("beta", returns, b"\0" * 12, {}), RuntimeError),
        Case("risk_compute benchmark not bytes", "risk_compute", ("beta", returns, bytearray(8), {}), TypeError),
        Case("risk_returns", "risk_returns", (close,), "value"),
        Case("risk_returns not bytes", "risk_returns", (1.0,), TypeError),
        Case("risk_drawdowns", "risk_drawdowns", (returns,), "value"),
        Case("risk_drawdowns column of 12 bytes", "risk_drawdowns", (b"\0" * 12,), RuntimeError),
        Case("risk_compound_groups", "risk_compound_groups", (returns, f64(i // 21 for i in range(250))), "value"),
        Case("risk_compound_groups uneven", "risk_compound_groups", (returns, close), errors.InputDataError),
        Case("risk_amihud", "risk_amihud", (returns, value, 1e9, None, 1), "value"),
        Case("risk_amihud rolling", "risk_amihud", (returns, value, 1e9, 20, 5), "value"),
        Case("risk_amihud bad scale", "risk_amihud", (returns, value, -1.0, None, 1), errors.InvalidParameterError),
        Case("risk_amihud scale of wrong type", "risk_amihud", (returns, value, "x", None, 1), TypeError),
        Case("risk_amihud negative window", "risk_amihud", (returns, value, 1.0, -1, 1), OverflowError),
    ]

    catalog = {spec["name"]: spec for spec in json.loads(native.ta_catalog())}
    if "sma" in catalog:
        out += [
            Case("ta_compute", "ta_compute", ("sma", {"close": close}, {"length": 5}), "value"),
            Case("ta_compute too few rows", "ta_compute", ("sma", {"close": close[:16]}, {}), None),
            Case("ta_compute bad parameter", "ta_compute", ("sma", {"close": close}, {"length": 0}),
                 errors.InvalidParameterError),
            Case("ta_compute missing column", "ta_compute", ("atr", {"close": close}, {}), errors.InputDataError),
        ]
    if "macd" in catalog:
        # 30,000 rows: the results are written in place in bytearrays made before the engine runs,
        # which the error paths must drop again.
        long_close = close * 100
        out += [
            Case("ta_compute written in place", "ta_compute", ("macd", {"close": long_close}, {}), "value"),
            Case("ta_compute written in place, bad parameter", "ta_compute",
                 ("macd", {"close": long_close}, {"fast": 0}), errors.InvalidParameterError),
            Case("ta_compute written in place, missing column", "ta_compute", ("atr", {"close": long_close}, {}),
                 errors.InputDataError),
        ]
    if "ichimoku" in catalog:
        cols = {"high": close, "low": close, "close": close}
        out.append(Case("ta_compute tuple with span", "ta_compute", ("ichimoku", cols, {}), "value"))
    if hasattr(native, "fa_compute"):
        out += fa_cases(errors)
    out += portfolio_cases(errors)
    out += telemetry_cases()
    out += [Case(f"{name} with an argument", name, (1,), TypeError) for name in NO_ARGUMENTS]
    return [c for c in out if hasattr(native, c.function)]


# The module functions without parameters: refused when given one.
NO_ARGUMENTS = ["ta_catalog", "risk_catalog", "fa_catalog", "fa_profiles", "portfolio_catalog", "build_info",
                "telemetry_finish", "telemetry_status", "telemetry_enable", "telemetry_disable",
                "telemetry_consent_needed"]


# The keys of the status dict, kept interned here. The module sets them by their C strings, and the
# interpreter interns such a key anew whenever no object holds it any more; those insertions into the
# interpreter's table of interned strings can make it grow once, by a few hundred kilobytes, in the
# middle of a measurement.
STATUS_KEYS = [sys.intern(key) for key in ("lib", "state", "enabled", "pending", "last_sent_at")]


def telemetry_cases() -> list[Case]:
    class Truth:
        def __bool__(self):
            return True

    return [
        Case("telemetry_finish", "telemetry_finish", (), None),
        Case("telemetry_status", "telemetry_status", (), "value"),
        Case("telemetry_consent_needed", "telemetry_consent_needed", (), "value"),
        Case("telemetry_enable", "telemetry_enable", (), "value", file_work=True),
        Case("telemetry_disable", "telemetry_disable", (), "value", file_work=True),
        Case("telemetry_consent_answer", "telemetry_consent_answer", (False,), "value", file_work=True),
        Case("telemetry_consent_answer not a bool", "telemetry_consent_answer", (Truth(),), TypeError),
        Case("telemetry_set_context", "telemetry_set_context", ("lang", "vi"), None),
        Case("telemetry_set_context ignored pair", "telemetry_set_context", ("lang", "x" * 100), None),
        Case("telemetry_set_context not UTF-8", "telemetry_set_context", ("lang", "\udcff"), None),
        Case("telemetry_set_context value not str", "telemetry_set_context", ("lang", b"vi"), TypeError),
        Case("telemetry_set_context key missing", "telemetry_set_context", ("lang",), TypeError),
    ]


# One answering call of each holdings and portfolio risk function.
HOLDINGS_AND_RISK = [
    ("portfolio_returns", '{"returns": [[0.5, -0.5], [0.1, 0.2], [0, 0]], "weights": [0.5, 0.5], '
                          '"rebalance": "corridor", "band": 0.1, "sell_cost": 0.002}'),
    ("contribution", '{"weights": [[0.6, 0.4], [0.5, 0.5]], "returns": [[0.05, -0.02], [-0.1, 0.04]]}'),
    ("taa_contribution", '{"actual": [0.7, 0.3], "policy": [0.6, 0.4], "returns": [0.08, 0.03]}'),
    ("lot_round", '{"weights": [0.5, 0.3, 0.2], "prices": [23450, 41700, 12350], "capital": 1e8}'),
    ("covariance", '{"returns": [[0.01, 0.02], [0.03, -0.01], [-0.02, 0.0]], "method": "ledoit_wolf"}'),
    ("portfolio_risk", '{"weights": [0.5, 0.5], "cov": [[0.04, 0.006], [0.006, 0.09]]}'),
    ("risk_decomposition", '{"returns": [0.01, 0.03, -0.02, 0.04], "benchmark": [0.005, 0.015, -0.01, 0.02]}'),
    ("ex_ante_tracking_error", '{"active_weights": [0.1, -0.1], "cov": [[0.04, 0.006], [0.006, 0.09]]}'),
    ("parametric_var", '{"weights": [0.5, 0.5], "cov": [[0.04, 0.006], [0.006, 0.09]], "value": 1e9}'),
    ("stress", '{"weights": [0.6, 0.4], "shocks": [-0.1, 0.05]}'),
    ("scenario_replay", '{"weights": [0.5, 0.5], "returns": [[0.1, -0.1], [0, 0.1]]}'),
    ("crisis_covariance", '{"cov": [[0.04, 0.006], [0.006, 0.09]], "crisis_corr": [[1, 0.8], [0.8, 1]]}'),
    ("diversification_ratio_cfa", '{"returns": [[0.01, 0.02], [0.03, -0.01], [-0.02, 0.0]]}'),
    ("concentration", '{"weights": [0.5, 0.3, 0.2]}'),
    ("liquidity_days", '{"weights": [0.1], "capital": 1e9, "prices": [20000], "adv": [50000]}'),
]


_COV3 = "[[0.04, 0.006, 0.01], [0.006, 0.09, 0.012], [0.01, 0.012, 0.0625]]"
_MU3 = "[0.08, 0.12, 0.1]"

# One answering call of each return, valuation and construction function not answered above.
RETURNS_AND_CONSTRUCT = [
    ("mean_return", '{"returns": [0.01, -0.02, 0.03], "kind": "geometric"}'),
    ("annualize", '{"r": 0.04, "days": 91}'),
    ("nav_return", '{"nav": [10, 11, 10.5], "distributions": [0, 0.2, 0]}'),
    ("net_return_chain", '{"gross": 0.12, "expense": 0.01, "debt_ratio": 0.4, "borrow_rate": 0.05}'),
    ("implied_return", '{"price": 40, "g": 0.05, "d0": 2}'),
    ("implied_growth", '{"price": 40, "r": 0.1, "d0": 2}'),
    ("justified_pe", '{"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "trailing"}'),
    ("min_variance", '{"cov": %s, "mu": %s, "upper": 0.6}' % (_COV3, _MU3)),
    ("efficient_return", '{"mu": %s, "cov": %s, "target_return": 0.1}' % (_MU3, _COV3)),
    ("efficient_risk", '{"mu": %s, "cov": %s, "target_volatility": 0.22}' % (_MU3, _COV3)),
    ("max_sharpe", '{"mu": %s, "cov": %s, "rf": 0.03}' % (_MU3, _COV3)),
    ("frontier", '{"mu": %s, "cov": %s, "points": 7}' % (_MU3, _COV3)),
    ("risk_parity", '{"cov": %s, "budget": [0.5, 0.25, 0.25]}' % _COV3),
    ("black_litterman",
     '{"cov": %s, "market_weights": [0.5, 0.3, 0.2], "delta": 2.5, "P": [[1, -1, 0]], "Q": [0.02]}' % _COV3),
    ("capital_allocation", '{"rf": 0.03, "mu": 0.1, "sigma": 0.2, "risky_weight": [0.5, 1.5], "borrow_rate": 0.05}'),
]

# One refused call of each function not refused in portfolio_cases: (name, text, error class name).
REFUSED = [
    ("mean_return", '{"returns": [0.1], "kind": "mode"}', "InvalidParameterError"),
    ("annualize", '{"r": 0.1, "days": 0}', "InvalidParameterError"),
    ("twr", '{"dates": [0, 1, 2], "values": [100, 0, 5]}', "InputDataError"),
    ("xirr", '{"dates": [1, 0], "flows": [-1, 2]}', "InputDataError"),
    ("nav_return", '{"nav": [10, 0, 10.5]}', "InputDataError"),
    ("net_return_chain", '{"gross": 0.12, "expense": 0.01, "debt_ratio": 1.5, "borrow_rate": 0.05}',
     "InvalidParameterError"),
    ("contribution", '{"weights": [[0.6, 0.4]], "returns": [[0.05, -0.02], [-0.1, 0.04]]}', "InputDataError"),
    ("taa_contribution", '{"actual": [0.7, 0.3], "policy": [0.6], "returns": [0.08, 0.03]}', "InputDataError"),
    ("lot_round", '{"weights": [0.5], "prices": [0], "capital": 100}', "InputDataError"),
    ("portfolio_risk", '{"weights": [0.5, 0.5], "cov": [[0.04, 0.006]]}', "InputDataError"),
    ("risk_decomposition", '{"returns": [0.01, 0.03], "benchmark": [0.005]}', "InputDataError"),
    ("ex_ante_tracking_error", '{"active_weights": [0.1, -0.1, 0], "cov": [[0.04, 0.006], [0.006, 0.09]]}',
     "InputDataError"),
    ("stress", '{"weights": [0.6, 0.4], "shocks": [-0.1]}', "InputDataError"),
    ("scenario_replay", '{"weights": [0.5, 0.5], "returns": [[0.1], [0, 0.1]]}', "InputDataError"),
    ("crisis_covariance", '{"cov": [[0.04, 0.006], [0.006, 0.09]], "crisis_corr": [[1, 1.8], [1.8, 1]]}',
     "InputDataError"),
    ("diversification_ratio_cfa", '{"returns": [[0.01, 0.02]]}', "InputDataError"),
    ("concentration", '{"weights": []}', "InputDataError"),
    ("liquidity_days", '{"weights": [0.1, 0.2], "capital": 1e9, "prices": [20000], "adv": [5]}', "InputDataError"),
    ("min_variance", '{"cov": [[1, 2], [2, 1]]}', "InputDataError"),
    ("efficient_return", '{"mu": %s, "cov": %s, "target_return": 0.5}' % (_MU3, _COV3), "InputDataError"),
    ("efficient_risk", '{"mu": %s, "cov": %s, "target_volatility": 0.01}' % (_MU3, _COV3), "InputDataError"),
    ("max_sharpe", '{"mu": [0.01, 0.02], "cov": [[0.04, 0], [0, 0.09]], "rf": 0.5}', "InputDataError"),
    ("frontier", '{"mu": %s, "cov": %s, "points": 0}' % (_MU3, _COV3), "InvalidParameterError"),
    ("risk_parity", '{"cov": %s, "budget": [0.5, 0.5]}' % _COV3, "InputDataError"),
    ("black_litterman", '{"cov": %s, "P": [[1, -1]], "Q": [0.02]}' % _COV3, "InvalidParameterError"),
    ("capital_allocation", '{"rf": 0.03, "mu": 0.1, "sigma": -0.2, "risky_weight": [1]}', "InvalidParameterError"),
    ("implied_return", '{"price": 0, "g": 0.05, "d0": 2}', "InputDataError"),
    ("implied_growth", '{"price": -40, "r": 0.1, "d0": 2}', "InputDataError"),
    ("pe_implied", '{"pe": 12, "payout": 0.4}', "InvalidParameterError"),
]

def portfolio_cases(errors) -> list[Case]:
    big = "[" + ", ".join(str(i) for i in range(2000)) + "]"
    big_rows = "[" + ", ".join(f"[{i}, {i % 7}]" for i in range(500)) + "]"

    def call(label, name, text, expect):
        return Case("portfolio_call " + label, "portfolio_call", (name, text), expect)

    return [
        Case("portfolio_catalog", "portfolio_catalog", (), "value"),
        call("hpr", "hpr", '{"p0": 100, "p1": 110, "income": 2.5}', "value"),
        call("hpr result with null", "hpr", '{"p0": 5e-324, "p1": 1}', "value"),
        call("not JSON", "hpr", '{"p0": 100,', errors.InvalidParameterError),
        call("NUL in the text", "hpr", '{"p0": 100}\x00x', errors.InvalidParameterError),
        call("too deep", "hpr", "[" * 500, errors.InvalidParameterError),
        call("not an object", "hpr", big, errors.InvalidParameterError),
        call("unknown function", "no_such", '{"p0": 1}', errors.UnknownFunctionError),
        call("undeclared key", "hpr", '{"p0": 1, "p1": 2, "big": ' + big + ', "x": 1}', errors.InvalidParameterError),
        call("missing argument", "hpr", '{"p1": 2}', errors.InvalidParameterError),
        call("argument of the wrong type", "hpr", '{"p0": [1], "p1": 2}', errors.InvalidParameterError),
        # Read twice: the second reading takes the overflowing literal as an infinity.
        call("overflowing literal", "hpr", '{"p0": 1e400, "p1": 2, "x": ' + big + "}",
             errors.InvalidParameterError),
        call("overflowing literal, then not JSON", "hpr", '{"p0": 1e400, "p1": ', errors.InvalidParameterError),
        call("bad value", "hpr", '{"p0": 0, "p1": 2}', errors.InputDataError),
        call("fund_investor", "fund_investor",
             '{"nav_dates": [1, 2, 800], "nav": [1, 2, 3], "redemption_fee": [[0, 0.01]], "trades": ['
             '{"date": 1, "side": "buy", "amount": 100}, {"date": 2, "side": "buy", "amount": 100}, '
             '{"date": 800, "side": "sell", "units": 120}]}', "value"),
        call("fund_investor oversold", "fund_investor",
             '{"nav_dates": [1], "nav": [1], "trades": [{"date": 1, "side": "sell", "units": 1}]}',
             errors.InputDataError),
        call("fund_investor bad order", "fund_investor",
             '{"nav_dates": [1], "nav": [1], "trades": [{"date": 1, "side": "hold"}]}', errors.InputDataError),
        call("ddm stages", "ddm", '{"r": 0.1, "d0": 1, "stages": [[0.2, 3], [0.05, 2]]}', "value"),
        call("ddm too many years", "ddm", '{"r": 0.1, "d0": 1, "stages": [[0.2, 1e9]]}',
             errors.InvalidParameterError),
        call("justified_pe unknown kind", "justified_pe", '{"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "x"}',
             errors.InvalidParameterError),
        call("pe_implied", "pe_implied", '{"pe": 12, "payout": 0.4, "r": 0.1}', "value"),
        call("irr", "irr", '{"flows": [-1, 0.2, 0.3, 0.4, 0.5], "per_year": 4}', "value"),
        call("irr with several roots", "irr", '{"flows": [-100, 230, -132]}', errors.InputDataError),
        call("xirr", "xirr", '{"dates": [0, 0, 400], "flows": [-60, -40, 115]}', "value"),
        call("twr", "twr", '{"dates": [0, 200, 400], "values": [100, 104, 111], "flows": [0, 5, 0]}', "value"),
        call("fund_report", "fund_report",
             '{"dates": [0, 200, 400, 800], "nav": [10, 11, 10.5, 12], "aum": [5, 6, 7, 8], "expenses": 0.1, '
             '"buys": 3, "sells": 2}', "value"),
        call("fund_report refused", "fund_report", '{"dates": [0, 1], "nav": [1, 2], "aum": [1]}',
             errors.InputDataError),
        *[call(name, name, text, "value") for name, text in HOLDINGS_AND_RISK],
        *[call(name, name, text, "value") for name, text in RETURNS_AND_CONSTRUCT],
        *[call(name + " refused", name, text, getattr(errors, kind)) for name, text, kind in REFUSED],
        call("portfolio_returns lost in a later period", "portfolio_returns",
             '{"returns": [[0.1, 0.2], [-1, -1]], "weights": [0.5, 0.5]}', errors.InputDataError),
        call("covariance unknown method", "covariance", '{"returns": ' + big_rows + ', "method": "EWMA"}',
             errors.InvalidParameterError),
        call("parametric_var value after the matrix", "parametric_var",
             '{"weights": [1], "cov": [[1]], "value": "x"}', errors.InvalidParameterError),
        call("lot_round lot lost in rounding", "lot_round",
             '{"weights": [0.4956166885350512, 0.07366419147143499], "prices": [1, 1], '
             '"capital": 3.408974641165834e17, "lot": 1}', "value"),
        call("name not str", 1, "{}", TypeError),
        call("args not str", "hpr", b"{}", TypeError),
        call("args not UTF-8", "hpr", '{"p0": "\udcff"}', UnicodeEncodeError),
    ]


def fa_cases(errors) -> list[Case]:
    np_ = "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY"
    annual = {
        "periods": ["2021", "2022", "2023"],
        "items": {np_: f64([80, 100, 120]), "BS_EQUITY": f64([900, 1000, 1200]),
                  "IS_NET_REVENUE": f64([800, 1000, 1200]), "BS_TOTAL_ASSETS": f64([2000, 2400, 2800])},
    }
    quarterly = {"periods": ["2023-Q1", "2023-Q2"], "items": {np_: f64([25, 30]), "BS_EQUITY": f64([1050, 1100])}}
    market = {"days": f64([19357, 19722]), "close": f64([20, 25]), "shares": f64([100, 110]), "as_of": 19800}
    empty = {"periods": [], "items": {}}

    def fa(template="DN", a=annual, q=quarterly, m=market, frequency="year", profile="vn", overrides=None,
           ids=None):
        return (template, a, q, m, frequency, profile, {} if overrides is None else overrides, ids)

    return [
        Case("fa_catalog", "fa_catalog", (), "value"),
        Case("fa_profiles", "fa_profiles", (), "value"),
        Case("build_info", "build_info", (), "value"),
        Case("fa_detect_template", "fa_detect_template", (["IS_NET_INTEREST_INCOME", "BS_LOANS_TO_CUSTOMERS_GROSS"],),
             "value"),
        Case("fa_detect_template not a sequence", "fa_detect_template", (5,), TypeError),
        Case("fa_detect_template item not str", "fa_detect_template", (["IS_A", 5],), TypeError),
        Case("fa_compute year", "fa_compute", fa(), "value"),
        Case("fa_compute quarter with overrides and ids", "fa_compute",
             fa(frequency="quarter", profile="cfa", overrides={"quarter_avg_points": 4, "snapshot_lag_days": 3},
                ids=["RT_PRT_ROE", "RT_VALUE_PE"]), "value"),
        Case("fa_compute without market", "fa_compute", fa(m=None), "value"),
        Case("fa_compute bad template", "fa_compute", fa(template="banks"), errors.InvalidParameterError),
        Case("fa_compute bad frequency", "fa_compute", fa(frequency="month"), errors.InvalidParameterError),
        Case("fa_compute unknown ratio", "fa_compute", fa(ids=["RT_NOPE"]), errors.UnknownRatioError),
        Case("fa_compute unknown profile", "fa_compute", fa(profile="nope"), errors.InvalidParameterError),
        Case("fa_compute bad override value", "fa_compute", fa(overrides={"quarter_avg_points": True}),
             errors.InvalidParameterError),
        Case("fa_compute override of another type", "fa_compute", fa(overrides={"days_in_year": [1]}), RuntimeError),
        Case("fa_compute bad period label", "fa_compute", fa(a={"periods": ["2023", "2023q1"]}), RuntimeError),
        Case("fa_compute period twice", "fa_compute", fa(a={"periods": ["2023", "+2023"]}), errors.InputDataError),
        Case("fa_compute items not a dict", "fa_compute", fa(a={"items": []}), TypeError),
        Case("fa_compute item column of 7 bytes", "fa_compute", fa(a={"items": {"IS_A": b"\0" * 7}}), RuntimeError),
        Case("fa_compute short item column", "fa_compute",
             fa(q={"periods": ["2023-Q1"], "items": {"IS_A": f64([1, 2])}}), errors.InputDataError),
        Case("fa_compute as_of beyond 32 bits", "fa_compute", fa(m={"as_of": 2**31}), OverflowError),
        Case("fa_compute uneven market", "fa_compute", fa(m={"days": f64([1, 2]), "close": f64([1])}),
             errors.InputDataError),
        Case("fa_compute ids not a sequence", "fa_compute", fa(a=empty, q=empty, ids=5), TypeError),
    ]


def call(fn, args, expect):
    if isinstance(expect, type):
        try:
            fn(*args)
        except expect:
            return
        raise AssertionError(f"expected {expect.__name__}")
    fn(*args)


@dataclass
class Report:
    case: Case
    calls: int
    refs: list  # (object repr, before, after) where they differ
    blocks: int
    heap: int | None

    @property
    def leaked(self) -> bool:
        return bool(self.refs) or self.blocks > max(NOISE_BLOCKS, MAX_BLOCKS_PER_CALL * self.calls) or (
            self.heap is not None and self.heap > max(NOISE_BYTES, MAX_BYTES_PER_CALL * self.calls))

    def __str__(self):
        heap = "n/a" if self.heap is None else f"{self.heap:+d} B"
        refs = "; ".join(f"{r}: {b} -> {a}" for r, b, a in self.refs) or "unchanged"
        return f"{self.case.label}: {self.calls} calls, blocks {self.blocks:+d}, heap {heap}, refcounts {refs}"


def wait_for_the_telemetry_worker(timeout: float = 60.0) -> None:
    """The worker thread started at import makes one pass, and what it allocates for the rest of the
    process (the HTTP library's global state) would count against the first cases measured."""
    from harness import threads

    if not threads.wait_for_thread("kestova-telemetry-daviv", running=False, timeout=timeout):
        raise RuntimeError("the telemetry worker is still running")


def check(native, case: Case, calls: int, warmup: int = WARMUP_CALLS) -> Report:
    fn = getattr(native, case.function)
    if case.file_work:
        calls, warmup = max(calls // FILE_WORK_SHARE, 1), max(warmup // FILE_WORK_SHARE, 1)
    # The case exercises the path it names.
    result = None
    if isinstance(case.expect, type):
        call(fn, case.args, case.expect)
    else:
        result = fn(*case.args)
        assert (result is None) == (case.expect is None), (case.label, result)
    del result
    for _ in range(warmup):
        call(fn, case.args, case.expect)
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in case.watched]
    blocks_before = sys.getallocatedblocks()
    heap_before = heap_in_use()
    for _ in range(calls):
        call(fn, case.args, case.expect)
    gc.collect()
    heap_after = heap_in_use()
    blocks_after = sys.getallocatedblocks()
    refs_after = [sys.getrefcount(o) for o in case.watched]
    changed = [(repr(o)[:40], b, a) for o, b, a in zip(case.watched, refs_before, refs_after) if b != a]
    heap = None if heap_before is None or heap_after is None else heap_after - heap_before
    return Report(case, calls, changed, blocks_after - blocks_before, heap)


def main(argv: list[str]) -> int:
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("functions", nargs="*", help="only the cases of these module functions")
    opts = parser.parse_args(argv)

    # Never the machine's own state folder, and telemetry off, before the module reads either.
    home = tempfile.mkdtemp(prefix="kestova-leakcheck-")
    os.environ["KESTOVA_HOME"] = home
    os.environ["CI"] = "true"
    try:
        return run_cases(opts)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run_cases(opts) -> int:
    import kestova_daviv._native as native

    wait_for_the_telemetry_worker()

    failed = 0
    for case in cases(native):
        if opts.functions and case.function not in opts.functions:
            continue
        report = check(native, case, opts.calls)
        failed += report.leaked
        print(("LEAK " if report.leaked else "ok   ") + str(report), flush=True)
    print(f"{failed} leaking case(s)" if failed else "no leaks")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

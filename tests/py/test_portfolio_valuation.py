"""The valuation functions: dividend discount values, and the returns, growth rates and P/E ratios
implied by prices, with their checks in reading order."""

import json
import math
import struct

import pytest

from kestova_daviv import errors

INVALID = errors.InvalidParameterError
INPUT = errors.InputDataError
ONE_DIVIDEND = "truyền đúng một trong `d1` (cổ tức năm tới) hoặc `d0` (cổ tức gần nhất)"
RATES_ABOVE = "r và g phải lớn hơn −100%"
STAGE_ROW = "mỗi giai đoạn là [tăng trưởng, số năm nguyên]"


def gordon(r, g):
    return f"lợi suất yêu cầu r = {r} phải lớn hơn tăng trưởng dài hạn g = {g} (mô hình Gordon không xác định)"


def call(native, name, args):
    return json.loads(native.portfolio_call(name, json.dumps(args)))


def call_error(native, name, args):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, args if isinstance(args, str) else json.dumps(args))
    return info.value


def bits(value):
    return struct.pack("<d", value)


def squared_power(base, t):
    """base**t by squaring from the lowest bit up, as the discount factors are computed."""
    result = base if t % 2 else 1.0
    t //= 2
    while t:
        base = base * base
        if t % 2:
            result = result * base
        t //= 2
    return result


def multi_stage(r, tg, dividends):
    growth = 1.0 + r
    pv = -0.0
    for t, d in enumerate(dividends, start=1):
        pv += d / squared_power(growth, t)
    terminal = (1.0 + tg) * dividends[-1] / (r - tg)
    pv_terminal = terminal / squared_power(growth, len(dividends))
    value = pv + pv_terminal
    return {"value": value, "terminal_value": terminal, "pv_dividends": pv, "pv_terminal": pv_terminal,
            "terminal_share": pv_terminal / value, "dividends": dividends}


def grown(d0, stages):
    d, out = d0, []
    for g, years in stages:
        for _ in range(years):
            d = d * (g + 1)
            out.append(d)
    return out


def single_stage(r, tg, d1):
    value = d1 / (r - tg)
    return {"value": value, "terminal_value": value, "pv_dividends": 0.0, "pv_terminal": value,
            "terminal_share": 1.0, "dividends": [d1]}


@pytest.mark.parametrize(
    "args, want",
    [
        ({"r": 0.1, "d1": 2}, single_stage(0.1, 0.0, 2.0)),
        # D1 from D0 grows by the terminal growth, which defaults to 0.
        ({"r": 0.1, "d0": 2}, single_stage(0.1, 0.0, 2.0)),
        ({"r": 0.12, "terminal_g": 0.04, "d0": 2.5}, single_stage(0.12, 0.04, (0.04 + 1) * 2.5)),
        ({"r": 0.1, "terminal_g": 0.05, "dividends": [1, 1.1]}, multi_stage(0.1, 0.05, [1.0, 1.1])),
        ({"r": 0.1, "d0": 1, "stages": [[0.2, 2], [0.1, 1]]}, multi_stage(0.1, 0.0, grown(1.0, [(0.2, 2), (0.1, 1)]))),
        # Declared dividends win: stages, d0 and d1 are not read at all.
        ({"r": 0.1, "dividends": [3], "stages": [[0.1, 1.5]], "d0": "x", "d1": 1}, multi_stage(0.1, 0.0, [3.0])),
        # No explicit dividend left: Gordon's model on d1 or d0.
        ({"r": 0.1, "d0": 2, "stages": [[0.1, 0]]}, single_stage(0.1, 0.0, 2.0)),
        ({"r": 0.1, "d0": 2, "stages": []}, single_stage(0.1, 0.0, 2.0)),
        ({"r": 0.1, "d1": 4, "dividends": []}, single_stage(0.1, 0.0, 4.0)),
        ({"r": 0.1, "d1": 4, "stages": None, "dividends": None}, single_stage(0.1, 0.0, 4.0)),
        ({"r": 0.08, "terminal_g": -0.5, "d0": 1, "stages": [[-0.3, 3], [0.25, 0], [0, 2]]},
         multi_stage(0.08, -0.5, grown(1.0, [(-0.3, 3), (0, 2)]))),
    ],
)
def test_ddm_values(native, args, want):
    got = call(native, "ddm", args)
    assert list(got) == ["value", "terminal_value", "pv_dividends", "pv_terminal", "terminal_share", "dividends"]
    assert got == want


def test_ddm_hand_values(native):
    got = call(native, "ddm", {"r": 0.1, "terminal_g": 0.05, "dividends": [1, 1.1]})
    assert got["pv_dividends"] == pytest.approx(1 / 1.1 + 1.1 / 1.21, rel=1e-15)
    assert got["terminal_value"] == pytest.approx(23.1, rel=1e-15)
    assert got["value"] == pytest.approx(1 / 1.1 + 1.1 / 1.21 + 23.1 / 1.21, rel=1e-15)
    assert native.portfolio_call("ddm", '{"r": 0.1, "d1": 2}') == (
        '{"value":20.0,"terminal_value":20.0,"pv_dividends":0.0,"pv_terminal":20.0,"terminal_share":1.0,'
        '"dividends":[2.0]}')


def test_ddm_discounts_by_whole_powers_computed_by_squaring(native):
    # Sixty years of one dividend: every discount factor is (1 + r)^t by squaring, which differs
    # in the last bits from the real power function for some t.
    r = 0.07
    dividends = [1.0] * 60
    got = call(native, "ddm", {"r": r, "terminal_g": 0.02, "dividends": dividends})
    want = multi_stage(r, 0.02, dividends)
    assert {k: bits(v) for k, v in got.items() if k != "dividends"} == \
        {k: bits(v) for k, v in want.items() if k != "dividends"}
    assert any(squared_power(1.0 + r, t) != math.pow(1.0 + r, t) for t in range(1, 61))


def test_ddm_stage_dividends_compound_year_by_year(native):
    got = call(native, "ddm", {"r": 0.15, "d0": 1.5, "stages": [[0.1, 40], [-0.05, 3]]})
    assert got["dividends"] == grown(1.5, [(0.1, 40), (-0.05, 3)])
    assert got["dividends"][39] == pytest.approx(1.5 * 1.1 ** 40, rel=1e-13)


def test_ddm_writes_values_that_overflow_as_null(native):
    # (1 + r)^2 overflows: the second dividend and the terminal value discount to 0.
    got = native.portfolio_call("ddm", json.dumps({"r": 1e300, "dividends": [1, 1]}))
    assert got == ('{"value":1e-300,"terminal_value":1e-300,"pv_dividends":1e-300,"pv_terminal":0.0,'
                   '"terminal_share":0.0,"dividends":[1.0,1.0]}')
    got = call(native, "ddm", {"r": 0.1, "terminal_g": 0.09, "d1": 1e308})
    assert got == {"value": None, "terminal_value": None, "pv_dividends": 0.0, "pv_terminal": None,
                   "terminal_share": 1.0, "dividends": [1e308]}


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ({}, INVALID, "thiếu tham số `r`"),
        ({"r": "0.1"}, INVALID, "`r` phải là số"),
        ({"r": 0.1, "terminal_g": [0]}, INVALID, "`terminal_g` phải là số"),
        # Without terminal growth the required return must be above 0.
        ({"r": -0.05, "d1": 1}, INPUT, gordon("-0.05", "0")),
        ({"r": 0, "d1": 1}, INPUT, gordon("0", "0")),
        ({"r": -1e-7, "d1": 1}, INPUT, gordon("-0.0000001", "0")),
        ({"r": 0.1, "terminal_g": 0.1, "d1": 1}, INPUT, gordon("0.1", "0.1")),
        ({"r": 1e21, "terminal_g": 1e22, "d1": 1}, INPUT, gordon("1000000000000000000000", "10000000000000000000000")),
        ({"r": -1, "terminal_g": -2, "d1": 1}, INVALID, RATES_ABOVE),
        ({"r": 0.5, "terminal_g": -1, "d1": 1}, INVALID, RATES_ABOVE),
        # The rates are checked before any dividend is read.
        ({"r": 0.05, "terminal_g": 0.1, "dividends": "x", "stages": 1}, INPUT, gordon("0.05", "0.1")),
        ({"r": 0.1}, INVALID, ONE_DIVIDEND),
        ({"r": 0.1, "d0": 1, "d1": 2}, INVALID, ONE_DIVIDEND),
        ({"r": 0.1, "d1": 2, "d0": "x"}, INVALID, "`d0` phải là số"),
        ({"r": 0.1, "d1": "x", "d0": 1}, INVALID, "`d1` phải là số"),
        ({"r": 0.1, "dividends": [], "d0": 1, "d1": 1}, INVALID, ONE_DIVIDEND),
        ({"r": 0.1, "dividends": 2}, INVALID, "`dividends` phải là mảng số"),
        ({"r": 0.1, "dividends": [1, None]}, INPUT, "`dividends` có phần tử không phải số hữu hạn (NaN, rỗng)"),
        # Stages need d0, read before the stages themselves.
        ({"r": 0.1, "stages": [[0.1, 2]]}, INVALID, "thiếu tham số `d0`"),
        ({"r": 0.1, "stages": "x", "d1": 1}, INVALID, "thiếu tham số `d0`"),
        ({"r": 0.1, "stages": "x", "d0": 1}, INVALID, "`stages` phải là ma trận (mảng các hàng)"),
        ({"r": 0.1, "stages": [[0.1, 1], [0.1]], "d0": 1}, INPUT, "các hàng của `stages` phải cùng độ dài, khác rỗng"),
        *[({"r": 0.1, "stages": rows, "d0": 1}, INVALID, STAGE_ROW)
          for rows in ([[0.1, 1.5]], [[0.1, -1]], [[0.1]], [[0.1, 1, 2]], [[0.1, 2], [0.1, 1e-300]])],
        # The stage d0 satisfies the one-of rule only when d1 is absent.
        ({"r": 0.1, "stages": [[0.1, 0]], "d0": 1, "d1": 1}, INVALID, ONE_DIVIDEND),
        # One dividend per year: the years of all stages together are bounded.
        *[({"r": 0.1, "stages": rows, "d0": 1}, INVALID, "tổng số năm của `stages` không được vượt quá 10000")
          for rows in ([[0.1, 10001]], [[0.1, 5000], [0.2, 5001]], [[0.1, 1e15]], [[0.1, 1.7976931348623157e308]])],
    ],
)
def test_ddm_errors(native, args, cls, message):
    exc = call_error(native, "ddm", args)
    assert type(exc) is cls and exc.message == message


def test_ddm_stages_up_to_the_bound(native):
    got = call(native, "ddm", {"r": 0.1, "d0": 1, "stages": [[0, 4000], [0, 6000]]})
    assert got["dividends"] == [1.0] * 10000
    assert got["terminal_value"] == pytest.approx(10.0, rel=1e-15)


@pytest.mark.parametrize(
    "name, args, want",
    [
        ("implied_return", {"price": 50, "g": 0.05, "d1": 2}, {"r": 0.05 + 2 / 50, "dividend_yield": 2 / 50}),
        ("implied_return", {"price": 50, "g": 0.05, "d0": 2}, {"r": 0.05 + 2.1 / 50, "dividend_yield": 2.1 / 50}),
        ("implied_return", {"price": 40, "g": -0.02, "d0": 0}, {"r": -0.02, "dividend_yield": 0.0}),
        ("implied_growth", {"price": 50, "r": 0.09, "d1": 2}, {"g": 0.09 - 2 / 50}),
        # Exact from D0: P = D0 (1 + g) / (r − g).
        ("implied_growth", {"price": 50, "r": 0.09, "d0": 2}, {"g": (0.09 * 50 - 2) / (50 + 2)}),
        ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05}, {"pe": 0.4 / (0.1 - 0.05)}),
        ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "forward"}, {"pe": 0.4 / (0.1 - 0.05)}),
        ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "trailing"},
         {"pe": 0.4 * (1 + 0.05) / (0.1 - 0.05)}),
        ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": None}, {"pe": 0.4 / (0.1 - 0.05)}),
        ("pe_implied", {"pe": 20, "payout": 0.5, "r": 0.1}, {"g": 0.1 - 0.5 / 20}),
        ("pe_implied", {"pe": 20, "payout": 0.5, "g": 0.05}, {"r": 0.5 / 20 + 0.05}),
        ("pe_implied", {"pe": 20, "payout": 0.5, "r": None, "g": 0.05}, {"r": 0.5 / 20 + 0.05}),
    ],
)
def test_implied_values(native, name, args, want):
    got = call(native, name, args)
    assert list(got) == list(want) and got == want


def test_implied_values_agree_with_the_models_they_invert(native):
    # The rates implied by a Gordon price give that price back.
    price, d0, r = 80.0, 3.0, 0.11
    g = call(native, "implied_growth", {"price": price, "r": r, "d0": d0})["g"]
    assert call(native, "ddm", {"r": r, "terminal_g": g, "d0": d0})["value"] == pytest.approx(price, rel=1e-13)
    back = call(native, "implied_return", {"price": price, "g": g, "d0": d0})["r"]
    assert back == pytest.approx(r, rel=1e-13)
    pe = call(native, "justified_pe", {"payout": 0.6, "r": r, "g": 0.04})["pe"]
    assert call(native, "pe_implied", {"pe": pe, "payout": 0.6, "r": r})["g"] == pytest.approx(0.04, rel=1e-13)
    assert call(native, "pe_implied", {"pe": pe, "payout": 0.6, "g": 0.04})["r"] == pytest.approx(r, rel=1e-13)


@pytest.mark.parametrize(
    "name, args, cls, message",
    [
        ("implied_return", {"g": 0.05}, INVALID, "thiếu tham số `price`"),
        ("implied_return", {"price": 50}, INVALID, "thiếu tham số `g`"),
        # The price is checked before any dividend is read.
        ("implied_return", {"price": 0, "g": 0.05}, INPUT, "`price` phải dương"),
        ("implied_return", {"price": -1, "g": 0.05, "d0": "x"}, INPUT, "`price` phải dương"),
        ("implied_return", {"price": 50, "g": 0.05}, INVALID, ONE_DIVIDEND),
        ("implied_return", {"price": 50, "g": 0.05, "d0": 1, "d1": 1}, INVALID, ONE_DIVIDEND),
        ("implied_return", {"price": 50, "g": 0.05, "d1": 1, "d0": True}, INVALID, "`d0` phải là số"),
        ("implied_growth", {"price": 50}, INVALID, "thiếu tham số `r`"),
        ("implied_growth", {"price": 0, "r": 0.1, "d1": 1}, INPUT, "`price` phải dương"),
        ("implied_growth", {"price": 50, "r": 0.1}, INVALID, "truyền đúng một trong `d1` hoặc `d0`"),
        ("implied_growth", {"price": 50, "r": 0.1, "d1": 1, "d0": 1}, INVALID, "truyền đúng một trong `d1` hoặc `d0`"),
        ("implied_growth", {"price": 50, "r": 0.1, "d1": 1, "d0": [1]}, INVALID, "`d0` phải là số"),
        ("justified_pe", {"r": 0.1, "g": 0.05}, INVALID, "thiếu tham số `payout`"),
        ("justified_pe", {"payout": 0.4, "g": 0.05}, INVALID, "thiếu tham số `r`"),
        ("justified_pe", {"payout": 0.4, "r": 0.1}, INVALID, "thiếu tham số `g`"),
        ("justified_pe", {"payout": 0.4, "r": 0.05, "g": 0.05}, INPUT, gordon("0.05", "0.05")),
        # The rates are checked before the kind is read.
        ("justified_pe", {"payout": 0.4, "r": 0.05, "g": 0.1, "kind": 1}, INPUT, gordon("0.05", "0.1")),
        ("justified_pe", {"payout": 0.4, "r": -1, "g": -1.5}, INVALID, RATES_ABOVE),
        ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": 1}, INVALID, "`kind` phải là chuỗi"),
        *[("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05, "kind": k}, INVALID,
           f"kind phải là forward hoặc trailing, không phải `{k}`") for k in ("Forward", "forward ", "", "leading")],
        ("pe_implied", {"payout": 0.5}, INVALID, "thiếu tham số `pe`"),
        ("pe_implied", {"pe": 20}, INVALID, "thiếu tham số `payout`"),
        *[("pe_implied", {"pe": pe, "payout": 0.5, "r": 0.1}, INPUT,
           "`pe` phải dương (P/E âm hoặc bằng 0 không có nghĩa trong mô hình)") for pe in (0, -0.0, -5)],
        ("pe_implied", {"pe": 20, "payout": 0.5}, INVALID, "truyền đúng một trong `r` hoặc `g`"),
        ("pe_implied", {"pe": 20, "payout": 0.5, "r": 0.1, "g": 0.05}, INVALID, "truyền đúng một trong `r` hoặc `g`"),
        ("pe_implied", {"pe": 20, "payout": 0.5, "r": 0.1, "g": "0.05"}, INVALID, "`g` phải là số"),
    ],
)
def test_implied_errors(native, name, args, cls, message):
    exc = call_error(native, name, args)
    assert type(exc) is cls and exc.message == message

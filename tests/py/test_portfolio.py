"""portfolio_catalog and portfolio_call: the function table as the catalog shows it, the dispatch
checks in their order, the reading of the JSON argument text and the argument readers' messages
(through hpr, the first function built)."""

import json
import math
import struct
import threading
from statistics import NormalDist

import pytest

from kestova_daviv import errors

# The table: (name, group, describe, standard), in catalog order.
FUNCTIONS = [
    ('hpr', 'returns',
     'Lợi suất nắm giữ (P1 − P0 + I1)/P0, tách lãi vốn và thu nhập.',
     'CFA L1 QM LM1 Eq.1 p.17'),
    ('mean_return', 'returns',
     'Lợi suất trung bình cộng, nhân hoặc điều hoà (điều hoà tính trên 1 + r).',
     'CFA L1 QM LM1 Eq.2–4 p.17–24'),
    ('annualize', 'returns',
     'Năm hoá lợi suất một kỳ: (1 + R)^c − 1, c = 365/days hoặc c = per_year.',
     'CFA L1 QM LM1 Eq.8 p.38'),
    ('twr', 'returns',
     'Lợi suất theo thời gian: định giá ngay trước mỗi dòng tiền ngoài, nối lợi suất các kỳ con.',
     'CFA L1 QM LM1 p.32–33, Eq.6'),
    ('irr', 'returns',
     'Lợi suất theo dòng tiền (IRR) trên lưới kỳ đều; năm hoá bằng lãi kép.',
     'CFA L1 QM LM1 Eq.5 p.28, p.36'),
    ('xirr', 'returns',
     'Lợi suất theo dòng tiền trên ngày thực, quy ước Actual/365 (như Excel XIRR).',
     'CFA L1 QM LM1 Eq.5 p.28; Excel XIRR'),
    ('nav_return', 'returns',
     'Lợi suất đơn vị quỹ, tái đầu tư phân phối theo NAV ngày không hưởng quyền; tách lãi vốn và thu nhập.',
     'CFA L1 QM LM1 Eq.1 p.17 (HPR có thu nhập)'),
    ('net_return_chain', 'returns',
     'Trước phí → sau phí quản lý → có đòn bẩy → sau thuế → thực, theo đúng trình tự giáo trình.',
     'CFA L1 QM LM1 Eq.14–15 p.41–44, PP13'),
    ('fund_report', 'returns',
     'Lợi suất tổng bình quân năm 12/36/60 tháng và từ khi thành lập (tách lãi vốn, thu nhập), tỷ lệ chi phí, vòng quay.',
     'Thông tư 98/2020/TT-BTC Phụ lục XXV'),
    ('portfolio_returns', 'holdings',
     'Lợi suất danh mục từ lợi suất tài sản và tỷ trọng mục tiêu; tỷ trọng tự trôi, tái cân bằng theo lịch hoặc theo biên, có chi phí giao dịch.',
     'CFA L1 PM LM4 p.198–200'),
    ('contribution', 'holdings',
     'Đóng góp vào lợi suất w_đầu kỳ × r từng kỳ; nối nhiều kỳ theo Cariño, tổng đúng bằng lợi suất luỹ kế.',
     'Cariño (1999); Bacon (2008) ch.5'),
    ('taa_contribution', 'holdings',
     'Đóng góp của phân bổ chiến thuật Σ(w_thực − w_chính sách)·r = R_thực − R_chính sách.',
     'CFA L1 PM LM4 Ex.11 p.198–200'),
    ('lot_round', 'holdings',
     'Đổi tỷ trọng thành số cổ phiếu chẵn lô (100) với vốn cho trước, phân bổ tiền thừa theo mức thiếu hụt tỷ trọng.',
     'Quy định lô HOSE, HNX (Quyết định 17/QĐ-HĐTV)'),
    ('covariance', 'risk',
     'Ma trận hiệp phương sai: mẫu (n − 1), Ledoit–Wolf co về đơn vị (như sklearn), hoặc EWMA trung bình 0.',
     'CFA L1 QM LM3 Eq.10; Ledoit & Wolf (2004); RiskMetrics (1996)'),
    ('portfolio_risk', 'risk',
     'Độ lệch chuẩn danh mục √(wᵀΣw) và đóng góp rủi ro Euler: biên, thành phần (tổng = σ), tỷ lệ.',
     'CFA L1 QM LM5 Eq.6; Litterman (1996)'),
    ('risk_decomposition', 'risk',
     'Tách phương sai thành hệ thống β²σm² và phi hệ thống σi² − β²σm² theo mô hình một chỉ số.',
     'CFA L1 PM LM2 p.89, p.105'),
    ('ex_ante_tracking_error', 'risk',
     'Tracking error dự kiến √(aᵀΣa), a = tỷ trọng danh mục − tỷ trọng chuẩn.',
     'CFA L1 PM LM4 p.173 (định nghĩa); Grinold & Kahn (2000)'),
    ('parametric_var', 'risk',
     'VaR danh mục theo phân phối chuẩn z·σp − μp (giá trị dương) và VaR thành phần (tổng = VaR).',
     'CFA L1 QM LM5 p.177, PM LM6 p.279 (định nghĩa); Jorion, Value at Risk'),
    ('stress', 'risk',
     'Lợi suất danh mục dưới cú sốc khai báo theo từng tài sản, kèm đóng góp từng tài sản.',
     'CFA L1 PM LM6 p.280'),
    ('scenario_replay', 'risk',
     'Chạy lại một giai đoạn lịch sử trên danh mục hiện tại (nắm giữ, tỷ trọng tự trôi): lợi suất luỹ kế, sụt giảm tối đa.',
     'CFA L1 PM LM6 p.280 (kịch bản)'),
    ('crisis_covariance', 'risk',
     'Ma trận hiệp phương sai với độ lệch chuẩn hiện tại và ma trận tương quan của giai đoạn khủng hoảng.',
     'Thực hành stress test tương quan'),
    ('diversification_ratio_cfa', 'risk',
     'σ danh mục chia đều / trung bình σ từng tài sản; càng thấp càng đa dạng.',
     'CFA L1 PM LM3 p.136'),
    ('concentration', 'risk',
     'Mức tập trung: HHI = Σw², số mã hiệu dụng 1/HHI, tỷ trọng lớn nhất, tổng 5 mã lớn nhất.',
     'Herfindahl–Hirschman áp lên tỷ trọng'),
    ('liquidity_days', 'risk',
     'Số phiên cần để bán hết từng vị thế khi mỗi phiên bán tối đa một tỷ lệ khối lượng bình quân.',
     'Thực hành quản trị thanh khoản'),
    ('fund_investor', 'fees',
     'Kết quả của nhà đầu tư quỹ mở: phí mua, phí bán theo thời gian nắm giữ (FIFO), thuế khi bán có miễn sau N năm, MWR.',
     'Thông tư 98/2020/TT-BTC Điều 34; Luật 109/2025/QH15 Điều 5, 13'),
    ('min_variance', 'construct',
     'Danh mục phương sai nhỏ nhất với cận tỷ trọng (mặc định chỉ mua), giải chính xác bằng tập hoạt; trả trạng thái và phần dư KKT.',
     'CFA L1 PM LM1 p.48–49 (GMV); Nocedal & Wright Alg. 16.3'),
    ('efficient_return', 'construct',
     'Danh mục phương sai nhỏ nhất đạt lợi suất kỳ vọng mục tiêu; báo lỗi nếu mục tiêu ngoài khoảng đạt được.',
     'Markowitz (1952); CFA L1 PM LM1 p.48–50'),
    ('efficient_risk', 'construct',
     'Lợi suất kỳ vọng cao nhất với biến động không vượt mục tiêu (nhánh hiệu quả của đường biên).',
     'CFA L1 PM LM4 Ex.10 p.195–196'),
    ('max_sharpe', 'construct',
     'Danh mục tiếp tuyến: Sharpe lớn nhất trên đường biên với cận tỷ trọng; khi cận dưới bằng 0 thì nghiệm chính xác trên mặt tối ưu.',
     'CFA L1 PM LM1 p.50–51, Ex.8 p.54–57'),
    ('frontier', 'construct',
     'Các điểm của đường biên hiệu quả từ danh mục phương sai nhỏ nhất tới lợi suất đạt được cao nhất (chỉ nhánh hiệu quả).',
     'CFA L1 PM LM1 p.48–49'),
    ('risk_parity', 'construct',
     'Đóng góp rủi ro bằng nhau (hoặc theo ngân sách): Newton trên dạng lồi của Spinu, chỉ mua; trả độ lệch so với ngân sách.',
     'Maillard, Roncalli & Teïletche (2010); Spinu (2013); CFA L1 PM LM4 p.201 (risk parity)'),
    ('black_litterman', 'construct',
     'Lợi suất và hiệp phương sai hậu nghiệm Black–Litterman; Ω mặc định diag(τPΣPᵀ), hoặc mức tin cậy Idzorek.',
     'Black & Litterman (1992); He & Litterman (1999); Idzorek (2005)'),
    ('capital_allocation', 'construct',
     'Đường phân bổ vốn: lợi suất, biến động khi đặt tỷ trọng w vào danh mục rủi ro; lãi vay riêng khi w > 1 (CML gãy khúc).',
     'CFA L1 PM LM1 p.28; LM2 p.78–84'),
    ('ddm', 'valuation',
     'Giá trị theo chiết khấu cổ tức: Gordon, nhiều giai đoạn hoặc cổ tức khai báo, cộng giá trị cuối kỳ; báo tỷ trọng giá trị cuối kỳ. Kết quả mô hình.',
     'CFA L1 Equity LM8 Eq.9, 11–13, Ex.7–10'),
    ('implied_return', 'valuation',
     'Lợi suất yêu cầu ngầm định trong giá theo Gordon: r = D1/P + g.',
     'CFA L1 QM LM2 Eq.21 p.73'),
    ('implied_growth', 'valuation',
     'Tăng trưởng ngầm định trong giá: g = r − D1/P, hoặc chính xác từ D0: g = (rP − D0)/(P + D0).',
     'CFA L1 QM LM2 Eq.22 p.73'),
    ('justified_pe', 'valuation',
     'P/E hợp lý theo cơ bản: forward = p/(r − g), trailing = p(1 + g)/(r − g).',
     'CFA L1 Equity LM8 Eq.15, Ex.12'),
    ('pe_implied', 'valuation',
     'Từ P/E forward và tỷ lệ chi trả, suy ra r (khi biết g) hoặc g (khi biết r).',
     'CFA L1 QM LM2 Eq.24 p.75'),
]

# Each function's arguments in order: "name:type" for a required one, "name:type=default" with the
# default's JSON text otherwise.
NUM_BOUNDS = "lower:number|number[]=0 upper:number|number[]=1"
ARGUMENTS = {
    "hpr": "p0:number p1:number income:number=0",
    "mean_return": 'returns:number[] kind:string="geometric"',
    "annualize": "r:number days:number=null per_year:number=null",
    "twr": 'dates:date[] values:number[] flows:number[]=0 annualize:string="auto"',
    "irr": "flows:number[] per_year:number=null",
    "xirr": "dates:date[] flows:number[]",
    "nav_return": "nav:number[] distributions:number[]=0",
    "net_return_chain": "gross:number expense:number=0 debt_ratio:number=0 borrow_rate:number=0 tax:number=0 "
                        "inflation:number=0",
    "fund_report": "dates:date[] nav:number[] distributions:number[]=0 aum:number[]=null expenses:number=null "
                   "buys:number=null sells:number=null",
    "portfolio_returns": 'returns:number[][] weights:number[] rebalance:string="none" flags:number[]=null '
                         "band:number=0.05 buy_cost:number=0 sell_cost:number=0",
    "contribution": "weights:number[][] returns:number[][]",
    "taa_contribution": "actual:number[] policy:number[] returns:number[]",
    "lot_round": "weights:number[] prices:number[] capital:number lot:number=100",
    "covariance": 'returns:number[][] method:string="sample" lam:number=0.94',
    "portfolio_risk": "weights:number[] cov:number[][]",
    "risk_decomposition": "returns:number[] benchmark:number[]",
    "ex_ante_tracking_error": "active_weights:number[] cov:number[][]",
    "parametric_var": "weights:number[] cov:number[][] mean:number[]=0 level:number=0.95 value:number=null",
    "stress": "weights:number[] shocks:number[]",
    "scenario_replay": "weights:number[] returns:number[][]",
    "crisis_covariance": "cov:number[][] crisis_corr:number[][]",
    "diversification_ratio_cfa": "returns:number[][]",
    "concentration": "weights:number[]",
    "liquidity_days": "weights:number[] capital:number prices:number[] adv:number[] participation:number=0.2",
    "fund_investor": "nav_dates:date[] nav:number[] trades:object[] subscription_fee:number=0 "
                     "redemption_fee:number[][]=[] sale_tax:number=0.001 tax_exempt_years:number=2 "
                     "valuation_date:date=null",
    "min_variance": "cov:number[][] mu:number[]=null " + NUM_BOUNDS,
    "efficient_return": "mu:number[] cov:number[][] target_return:number " + NUM_BOUNDS,
    "efficient_risk": "mu:number[] cov:number[][] target_volatility:number " + NUM_BOUNDS,
    "max_sharpe": "mu:number[] cov:number[][] rf:number=0 " + NUM_BOUNDS,
    "frontier": "mu:number[] cov:number[][] points:number=20 " + NUM_BOUNDS,
    "risk_parity": "cov:number[][] budget:number[]=null",
    "black_litterman": "cov:number[][] pi:number[]=null market_weights:number[]=null delta:number=null P:number[][] "
                       "Q:number[] tau:number=0.05 omega:number[][]=null confidences:number[]=null",
    "capital_allocation": "rf:number mu:number sigma:number risky_weight:number[] borrow_rate:number=null",
    "ddm": "r:number terminal_g:number=0 d0:number=null d1:number=null stages:number[][]=null dividends:number[]=null",
    "implied_return": "price:number g:number d0:number=null d1:number=null",
    "implied_growth": "price:number r:number d0:number=null d1:number=null",
    "justified_pe": 'payout:number r:number g:number kind:string="forward"',
    "pe_implied": "pe:number payout:number r:number=null g:number=null",
}

# The schema members that each argument type fixes (description and default follow them).
NUMBER = {"type": "number"}
NUMBERS = {"type": "array", "items": {"type": "number"}}
TYPE_SCHEMAS = {
    "number": NUMBER,
    "date": NUMBER,
    "number[]": NUMBERS,
    "date[]": NUMBERS,
    "number[][]": {"type": "array", "items": NUMBERS},
    "object[]": {"type": "array", "items": {"type": "object"}},
    "number|number[]": {"oneOf": [NUMBER, NUMBERS]},
    "string": {"type": "string"},
}

HPR_ENTRY = (
    '{"name":"hpr","group":"returns","describe":"Lợi suất nắm giữ (P1 − P0 + I1)/P0, tách lãi vốn và thu nhập.",'
    '"standard":"CFA L1 QM LM1 Eq.1 p.17","parameters":{"type":"object","properties":{'
    '"p0":{"type":"number","description":"Giá trị đầu kỳ"},'
    '"p1":{"type":"number","description":"Giá trị cuối kỳ"},'
    '"income":{"type":"number","description":"Thu nhập nhận trong kỳ (cổ tức, lãi), coi như nhận cuối kỳ",'
    '"default":0}},"required":["p0","p1"]}}'
)

# The functions whose handlers exist; the others are reached here only through checks that stop
# before the handler runs.
BUILT = ["hpr", "mean_return", "annualize", "twr", "irr", "xirr", "nav_return", "net_return_chain",
         "fund_report", "portfolio_returns", "contribution", "taa_contribution", "lot_round", "covariance",
         "portfolio_risk", "risk_decomposition", "ex_ante_tracking_error", "parametric_var", "stress",
         "scenario_replay", "crisis_covariance", "diversification_ratio_cfa", "concentration",
         "liquidity_days", "fund_investor", "min_variance", "efficient_return", "efficient_risk",
         "max_sharpe", "frontier", "risk_parity", "black_litterman", "capital_allocation", "ddm",
         "implied_return", "implied_growth", "justified_pe", "pe_implied"]


def declared(name):
    out = []
    for item in ARGUMENTS[name].split():
        head, _, default = item.partition("=")
        arg, _, typ = head.partition(":")
        out.append((arg, typ, default if "=" in item else None))
    return out


def call_error(native, name, text):
    with pytest.raises(errors.DavivError) as info:
        native.portfolio_call(name, text)
    exc = info.value
    assert (exc.category, exc.retryable, exc.action) == ("input", False, None)
    return exc


# --- catalog -------------------------------------------------------------------------------------


def test_catalog_opens_with_the_hpr_entry_byte_for_byte(native):
    text = native.portfolio_catalog()
    assert text.startswith("[" + HPR_ENTRY + ",")


def test_catalog_lists_every_function_and_argument_in_table_order(native):
    catalog = json.loads(native.portfolio_catalog())
    assert [(e["name"], e["group"], e["describe"], e["standard"]) for e in catalog] == FUNCTIONS
    assert sum(len(e["parameters"]["properties"]) for e in catalog) == 144
    for entry in catalog:
        name = entry["name"]
        assert list(entry) == ["name", "group", "describe", "standard", "parameters"]
        params = entry["parameters"]
        assert list(params) == ["type", "properties", "required"] and params["type"] == "object"
        args = declared(name)
        assert list(params["properties"]) == [a for a, _, _ in args], name
        assert params["required"] == [a for a, _, d in args if d is None], name
        assert params["required"], name
        for arg, typ, default in args:
            schema = params["properties"][arg]
            fixed = {k: v for k, v in schema.items() if k not in ("description", "default")}
            assert fixed == TYPE_SCHEMAS[typ], (name, arg)
            keys = list(TYPE_SCHEMAS[typ]) + ["description"] + ([] if default is None else ["default"])
            assert list(schema) == keys, (name, arg)
            assert isinstance(schema["description"], str) and schema["description"].strip(), (name, arg)
            if default is not None:
                # Whole numbers stay integers, "0.05" a float, "null" null, "[]" an empty array.
                expected = json.loads(default)
                assert schema["default"] == expected and type(schema["default"]) is type(expected), (name, arg)


def test_catalog_writes_defaults_by_kind(native):
    text = native.portfolio_catalog()
    for fragment in ['"default":100}', '"default":0.94}', '"default":"geometric"}', '"default":null}',
                     '"default":[]}', '"default":0.001}']:
        assert fragment in text
    entry = next(e for e in json.loads(text) if e["name"] == "min_variance")
    assert json.dumps(entry["parameters"]["properties"]["upper"], ensure_ascii=False, separators=(",", ":")) == (
        '{"oneOf":[{"type":"number"},{"type":"array","items":{"type":"number"}}],'
        '"description":"Cận trên tỷ trọng, ví dụ 0.2 cho trần 20% mỗi mã","default":1}')


def test_catalog_is_compact_and_the_same_on_every_call_and_thread(native):
    first = native.portfolio_catalog()
    assert first == json.dumps(json.loads(first), ensure_ascii=False, separators=(",", ":"))
    seen = []

    def worker():
        for _ in range(20):
            seen.append(native.portfolio_catalog())

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 160 and set(seen) == {first}


# --- dispatch ------------------------------------------------------------------------------------

NOT_OBJECT = "tham số phải là một đối tượng JSON"


@pytest.mark.parametrize(
    "name, text, cls, message",
    [
        # The object check comes first, whatever the name.
        *[(n, t, errors.InvalidParameterError, NOT_OBJECT)
          for n in ("hpr", "no_such", "") for t in ("[]", '"x"', "1", "true", "null", '[{"p0": 1}]')],
        # Names are matched exactly and reported as passed.
        ("HPR", "{}", errors.UnknownFunctionError, "không có hàm `HPR`; xem portfolio.catalog()"),
        ("hpr ", "{}", errors.UnknownFunctionError, "không có hàm `hpr `; xem portfolio.catalog()"),
        ("", "{}", errors.UnknownFunctionError, "không có hàm ``; xem portfolio.catalog()"),
        ("hpr\x00", "{}", errors.UnknownFunctionError, "không có hàm `hpr\x00`; xem portfolio.catalog()"),
        ("hpr", "{}", errors.InvalidParameterError, "thiếu tham số `p0`"),
        # The name before the keys.
        ("no_such", '{"x": 1}', errors.UnknownFunctionError, "không có hàm `no_such`; xem portfolio.catalog()"),
        # The first undeclared key in the object's order; keys are case-sensitive; values are not read.
        ("hpr", '{"p0": 100, "p1": 110, "dividend": 1}', errors.InvalidParameterError,
         "`hpr` không có tham số `dividend`"),
        ("hpr", '{"x": 1, "y": 2}', errors.InvalidParameterError, "`hpr` không có tham số `x`"),
        ("hpr", '{"P0": 100}', errors.InvalidParameterError, "`hpr` không có tham số `P0`"),
        ("hpr", '{"p0": "bad", "y": null}', errors.InvalidParameterError, "`hpr` không có tham số `y`"),
        ("hpr", '{"p0": 1e400, "x": 1}', errors.InvalidParameterError, "`hpr` không có tham số `x`"),
        ("hpr", '{"": 1}', errors.InvalidParameterError, "`hpr` không có tham số ``"),
        # Only quotes delimit keys: numbers inside them are text.
        ("hpr", '{"a\\"1e400": 1}', errors.InvalidParameterError, '`hpr` không có tham số `a"1e400`'),
    ],
)
def test_dispatch_checks_in_their_order(native, name, text, cls, message):
    exc = call_error(native, name, text)
    assert type(exc) is cls and exc.message == message
    assert exc.code == {errors.InvalidParameterError: "DAVIV_INVALID_PARAMETER",
                        errors.UnknownFunctionError: "DAVIV_UNKNOWN_FUNCTION"}[cls]


@pytest.mark.parametrize("name", [f[0] for f in FUNCTIONS])
def test_every_function_refuses_keys_it_does_not_declare(native, name):
    # A declared key with any value passes; the first key that is not declared is named.
    first = declared(name)[0][0]
    exc = call_error(native, name, json.dumps({first: None, "__nope__": 1, "zz": 2}))
    assert exc.message == f"`{name}` không có tham số `__nope__`"


def test_null_takes_the_default_and_undeclared_keys_pass_nothing(native):
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110, "income": null}') == \
        '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110}') == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'


# --- the JSON argument text ----------------------------------------------------------------------

NOT_JSON = "tham số không phải JSON hợp lệ: "


@pytest.mark.parametrize(
    "text",
    [" {} ", "\t\r\n{}\r\n\t", "{\n}\n", '  {"p0" :\n100 ,\t"p1":110}  '],
)
def test_white_space_around_and_inside_the_value_reads(native, text):
    if '"p0"' in text:
        assert native.portfolio_call("hpr", text) == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'
    else:
        assert call_error(native, "hpr", text).message == "thiếu tham số `p0`"


@pytest.mark.parametrize(
    "text, fault",
    [
        ("", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal"),
        ("{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                 "last read: '{} x'; expected end of input"),
        ('{\n  "p0": 1,\n}', "parse error at line 3, column 1: syntax error while parsing object key - "
                             "unexpected '}'; expected string literal"),
        ("\ufeff{}", "parse error at line 1, column 1: byte order mark before the value; "
                     "expected '[', '{', or a literal"),
        # The reader would take a NUL byte for the end of the text.
        ('{"p0": 1}\x00junk', "parse error at line 1, column 10: unexpected NUL character; "
                              "expected a JSON value or end of input"),
        ('{"p0":\n\x00}', "parse error at line 2, column 1: unexpected NUL character; "
                          "expected a JSON value or end of input"),
        # The text the reader quotes stays text when it ends inside a character.
        ("{}ă", "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
                "last read: '{}\ufffd'; expected end of input"),
        # Read again with the overflowing literal as an infinity; the fault quotes the text as written.
        ('[1e400, -1e999] x', "parse error at line 1, column 17: syntax error while parsing value - invalid literal; "
                             "last read: '-1e999] x'; expected end of input"),
        ("[" * 129 + "]" * 129, "parse error at line 1, column 129: nesting deeper than 128 levels"),
        ('{"p0":\n [' + "[" * 127 + "]" * 128 + "}",
         "parse error at line 2, column 129: nesting deeper than 128 levels"),
    ],
)
def test_text_that_is_not_one_json_document(native, text, fault):
    exc = call_error(native, "hpr", text)
    assert type(exc) is errors.InvalidParameterError and exc.code == "DAVIV_INVALID_PARAMETER"
    assert exc.message == NOT_JSON + fault


@pytest.mark.parametrize(
    "text",
    ["{}}", "{}{}", "{} \x00", "{}\x0b", "{}\u00a0", "/* c */ {}", "{} // c", "{'p0': 1}", "{p0: 1}", "\x00{}",
     '{"p0": NaN}', '{"p0": Infinity}', '{"p0": 01}', '{"p0": 1.}', '{"p0": .5}', '{"p0": +1}',
     '{"p0": "\\ud800"}', '{"p0": "a\nb"}', "[1e400] x", '{"p0": 1e400,}'],
)
def test_faults_anywhere_in_the_text_are_refused(native, text):
    assert call_error(native, "hpr", text).message.startswith(NOT_JSON)


def test_nesting_of_128_levels_reads(native):
    assert call_error(native, "hpr", "[" * 128 + "]" * 128).message == NOT_OBJECT
    exc = call_error(native, "hpr", '{"p0": ' + "[" * 127 + "]" * 127 + ', "p1": 1}')
    assert exc.message == "`p0` phải là số"
    # Brackets inside strings do not nest.
    exc = call_error(native, "hpr", '{"p0": "' + "[" * 300 + '"}')
    assert exc.message == "`p0` phải là số"


# --- the argument readers, through hpr -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ('{"p1": 110}', errors.InvalidParameterError, "thiếu tham số `p0`"),
        ('{"p0": null, "p1": 110}', errors.InvalidParameterError, "thiếu tham số `p0`"),
        # Arguments are read in order before any value is judged.
        ('{"p0": 0}', errors.InvalidParameterError, "thiếu tham số `p1`"),
        ('{"p0": 0, "p1": "x"}', errors.InvalidParameterError, "`p1` phải là số"),
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InvalidParameterError, "`p0` phải là số")
          for v in ('"0.1"', "true", "false", "[1]", "[]", '{"v": 1}')],
        # Literals beyond the largest double are numbers that are not finite.
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InvalidParameterError, "`p0` phải là số hữu hạn")
          for v in ("1e400", "-1e400", "1E+309", "1.7976931348623159e308", "9" * 400, "-" + "9" * 400 + ".5",
                    "0." + "0" * 500 + "1e1000")],
        ('{"p0": 100, "p1": 1e999999999999999999999}', errors.InvalidParameterError, "`p1` phải là số hữu hạn"),
        ('{"p0": 100, "p1": 110, "income": -1e400}', errors.InvalidParameterError, "`income` phải là số hữu hạn"),
        ('{"p0": 100, "p1": 110, "income": "5"}', errors.InvalidParameterError, "`income` phải là số"),
        # Values at or below zero; a literal below the smallest double reads as zero.
        *[(f'{{"p0": {v}, "p1": 110}}', errors.InputDataError, "`p0` phải dương")
          for v in ("0", "-0.0", "-1", "1e-400", "-9223372036854775808", "-1.7976931348623157e308")],
    ],
)
def test_hpr_argument_errors(native, args, cls, message):
    exc = call_error(native, "hpr", args)
    assert type(exc) is cls and exc.message == message


def hpr_expected(p0, p1, income=0.0):
    return {"hpr": ((p1 - p0) + income) / p0, "capital_gain": (p1 - p0) / p0, "income_yield": income / p0}


def bits(value):
    return None if value is None else struct.pack("<d", value)


@pytest.mark.parametrize(
    "args, p0, p1, income",
    [
        ('{"p0": 100, "p1": 110, "income": 5}', 100.0, 110.0, 5.0),
        ('{"p0": 3, "p1": 6}', 3.0, 6.0, 0.0),
        ('{"income": 0.5, "p1": 0.3, "p0": 0.7}', 0.7, 0.3, 0.5),
        # Integers beyond 53 bits become the nearest double, unsigned 64-bit ones included.
        ('{"p0": 18446744073709551615, "p1": 9223372036854775807, "income": -9223372036854775807}',
         18446744073709551615.0, 9223372036854775807.0, -9223372036854775807.0),
        ('{"p0": 1e308, "p1": -1e308, "income": 1.7976931348623157e308}', 1e308, -1e308, 1.7976931348623157e308),
        ('{"p0": 5e-324, "p1": 1, "income": -0.0}', 5e-324, 1.0, -0.0),
    ],
)
def test_hpr_results_are_exact(native, args, p0, p1, income):
    text = native.portfolio_call("hpr", args)
    got = json.loads(text)
    assert list(got) == ["hpr", "capital_gain", "income_yield"]
    want = hpr_expected(p0, p1, income)
    # Doubles that are not finite are written as null.
    want = {k: (v if v == v and abs(v) != float("inf") else None) for k, v in want.items()}
    assert {k: bits(v) for k, v in got.items()} == {k: bits(v) for k, v in want.items()}, text


def test_hpr_writes_the_part_of_its_result_that_overflows_as_null(native):
    assert native.portfolio_call("hpr", '{"p0": 5e-324, "p1": 1, "income": -0.0}') == (
        '{"hpr":null,"capital_gain":null,"income_yield":-0.0}')
    assert native.portfolio_call("hpr", '{"p0": 100, "p1": 110}') == '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}'


# --- the frame -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, "{}"), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (("hpr", b"{}"), {}, TypeError, "argument 'args': 'bytes' object cannot be converted to 'PyString'"),
        (("hpr", {"p0": 1}), {}, TypeError, "argument 'args': 'dict' object cannot be converted to 'PyString'"),
        ((None, None), {}, TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
        (("hpr",), {}, TypeError, "portfolio_call() missing 1 required positional argument: 'args'"),
        (("hpr", "{}", 1), {}, TypeError, "portfolio_call() takes 2 positional arguments but 3 were given"),
        ((), {"args": "{}", "name": "hpr", "x": 1}, TypeError, "portfolio_call() got an unexpected keyword argument 'x'"),
        (("\udcff", "{}"), {}, UnicodeEncodeError, None),
        (("hpr", '{"p0": "\udcff"}'), {}, UnicodeEncodeError, None),
    ],
)
def test_portfolio_call_arguments_are_checked_by_the_host(native, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        native.portfolio_call(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_keyword_arguments_and_str_subclasses(native):
    class Text(str):
        pass

    assert native.portfolio_call(args=Text('{"p0": 100, "p1": 110}'), name=Text("hpr")) == (
        '{"hpr":0.1,"capital_gain":0.1,"income_yield":0.0}')


def test_catalog_takes_no_arguments(native):
    with pytest.raises(TypeError) as info:
        native.portfolio_catalog(1)
    assert str(info.value) == f"{native.__name__}.portfolio_catalog() takes no arguments (1 given)"


# --- every function, end to end ------------------------------------------------------------------

SQRT = math.sqrt
# One call of each catalog function with small arguments whose results are known by hand, and the
# result keys checked (relative 1e-9; None where the result holds null).
END_TO_END = {
    "hpr": ({"p0": 100, "p1": 110, "income": 5}, {"hpr": 0.15, "capital_gain": 0.1, "income_yield": 0.05}),
    "mean_return": ({"returns": [0.1, -0.1]}, {"value": math.exp((math.log(1.1) + math.log(0.9)) / 2) - 1}),
    "annualize": ({"r": 0.01, "days": 30}, {"value": 1.01 ** (365 / 30) - 1, "exponent": 365 / 30}),
    "twr": ({"dates": [0, 365], "values": [100, 110]},
            {"twr": 0.1, "annualized": 0.1, "days": 365.0, "subperiod_returns": [0.1]}),
    "irr": ({"flows": [-100, 110], "per_year": 12}, {"irr": 0.1, "annualized": 1.1 ** 12 - 1}),
    "xirr": ({"dates": [0, 365], "flows": [-100, 110]}, {"xirr": 0.1}),
    "nav_return": ({"nav": [10, 11], "distributions": [0, 1]},
                   {"returns": [0.2], "price_returns": [0.1], "income_returns": [0.1], "total_return": 0.2,
                    "price_return": 0.1}),
    "net_return_chain": ({"gross": 0.1, "expense": 0.02, "tax": 0.25},
                         {"gross": 0.1, "net": 0.08, "levered": 0.08, "after_tax": 0.06, "real": 0.06}),
    "fund_report": ({"dates": [0, 100], "nav": [10, 11]},
                    {"m12": None, "m36": None, "m60": None,
                     "since_inception": {"start": 0, "end": 100, "total_return": 0.1, "capital_return": 0.1,
                                         "income_return": 0.0, "average_annual_total_return": None}}),
    "portfolio_returns": ({"returns": [[0.1, -0.1], [0.2, 0.0]], "weights": [0.5, 0.5]},
                          {"returns": [0.0, 0.11], "cumulative_return": 0.11, "rebalanced": [0, 0],
                           "weights_eop": [[0.55, 0.45], [0.66 / 1.11, 0.45 / 1.11]]}),
    "contribution": ({"weights": [[0.5, 0.5]], "returns": [[0.1, 0.2]]},
                     {"contributions": [[0.05, 0.1]], "portfolio_returns": [0.15], "linked": [0.05, 0.1],
                      "cumulative_return": 0.15}),
    "taa_contribution": ({"actual": [0.6, 0.4], "policy": [0.5, 0.5], "returns": [0.1, 0.02]},
                         {"by_asset": [0.01, -0.002], "total": 0.008, "actual_return": 0.068,
                          "policy_return": 0.06}),
    "lot_round": ({"weights": [0.5, 0.5], "prices": [10000, 20000], "capital": 10_000_000},
                  {"shares": [500, 200], "weights": [0.5, 0.4], "cash": 1_000_000, "cash_weight": 0.1}),
    "covariance": ({"returns": [[0.01, 0.02], [0.03, 0.0]]}, {"cov": [[0.0002, -0.0002], [-0.0002, 0.0002]]}),
    "portfolio_risk": ({"weights": [0.5, 0.5], "cov": [[0.04, 0], [0, 0.09]]},
                       {"volatility": SQRT(0.0325), "variance": 0.0325, "percent": [0.01 / 0.0325, 0.0225 / 0.0325]}),
    "risk_decomposition": ({"returns": [0.02, 0.04, 0.06], "benchmark": [0.01, 0.02, 0.03]},
                           {"beta": 2.0, "total_variance": 0.0004, "systematic_variance": 0.0004,
                            "systematic_share": 1.0}),
    "ex_ante_tracking_error": ({"active_weights": [0.1, -0.1], "cov": [[0.04, 0], [0, 0.04]]},
                               {"tracking_error": SQRT(0.0008)}),
    "parametric_var": ({"weights": [1], "cov": [[0.0004]], "value": 1000},
                       {"var": NormalDist().inv_cdf(0.95) * 0.02, "amount": NormalDist().inv_cdf(0.95) * 20,
                        "z": NormalDist().inv_cdf(0.95), "volatility": 0.02}),
    "stress": ({"weights": [0.6, 0.4], "shocks": [-0.1, 0.05]},
               {"portfolio_return": -0.04, "contributions": [-0.06, 0.02]}),
    "scenario_replay": ({"weights": [0.5, 0.5], "returns": [[0.1, -0.1], [0, 0.1]]},
                        {"cumulative_return": 0.045, "path": [0.0, 0.045], "returns": [0.0, 0.045]}),
    "crisis_covariance": ({"cov": [[0.04, 0], [0, 0.09]], "crisis_corr": [[1, 0.5], [0.5, 1]]},
                          {"cov": [[0.04, 0.03], [0.03, 0.09]]}),
    "diversification_ratio_cfa": ({"returns": [[0.01, 0.01], [0.02, 0.02], [-0.01, -0.01]]}, {"ratio": 1.0}),
    "concentration": ({"weights": [0.5, 0.3, 0.2]},
                      {"hhi": 0.38, "effective_n": 1 / 0.38, "max_weight": 0.5, "top5_weight": 1.0}),
    "liquidity_days": ({"weights": [0.1], "capital": 1e9, "prices": [20000], "adv": [50000]},
                       {"days": [0.5], "max_days": 0.5}),
    "fund_investor": ({"nav_dates": [0, 365], "nav": [10, 11], "trades": [{"date": 0, "side": "buy", "amount": 1000}],
                       "sale_tax": 0},
                      {"units_held": 100, "market_value": 1100, "liquidation_value": 1100, "profit": 100,
                       "mwr": 0.1}),
    "min_variance": ({"cov": [[1, 0], [0, 4]]},
                     {"weights": [0.8, 0.2], "expected_return": None, "volatility": SQRT(0.8), "status": "optimal"}),
    "efficient_return": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "target_return": 0.15},
                         {"weights": [0.5, 0.5], "expected_return": 0.15, "volatility": SQRT(1.25)}),
    "efficient_risk": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "target_volatility": 2},
                       {"weights": [0.0, 1.0], "expected_return": 0.2, "volatility": 2.0}),
    "max_sharpe": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]]},
                   {"weights": [2 / 3, 1 / 3], "sharpe": (0.4 / 3) / SQRT(8 / 9)}),
    "frontier": ({"mu": [0.1, 0.2], "cov": [[1, 0], [0, 4]], "points": 2},
                 {"expected_return": [0.12, 0.2], "volatility": [SQRT(0.8), 2.0], "weights": [[0.8, 0.2], [0.0, 1.0]]}),
    "risk_parity": ({"cov": [[1, 0.5], [0.5, 1]]},
                    {"weights": [0.5, 0.5], "risk_share": [0.5, 0.5], "volatility": SQRT(0.75), "status": "optimal"}),
    "black_litterman": ({"cov": [[0.04]], "pi": [0.05], "P": [[1]], "Q": [0.1], "delta": 2.5},
                        {"prior": [0.05], "posterior": [0.075], "posterior_cov": [[0.041]], "omega": [[0.002]],
                         "unconstrained_weights": [0.075 / 0.041 / 2.5]}),
    "capital_allocation": ({"rf": 0.03, "mu": 0.1, "sigma": 0.2, "risky_weight": [0, 0.5, 1, 1.5, -0.5],
                            "borrow_rate": 0.05},
                           {"expected_return": [0.03, 0.065, 0.1, 0.125, -0.005], "volatility": [0, 0.1, 0.2, 0.3, 0.1],
                            "slope_lending": 0.35, "slope_borrowing": 0.25}),
    "ddm": ({"r": 0.1, "d0": 1, "terminal_g": 0.05, "stages": [[0.2, 1]]},
            {"value": 1.2 / 1.1 + 1.26 / 0.05 / 1.1, "terminal_value": 1.26 / 0.05, "dividends": [1.2]}),
    "implied_return": ({"price": 50, "g": 0.05, "d0": 2}, {"r": 0.092, "dividend_yield": 0.042}),
    "implied_growth": ({"price": 50, "r": 0.09, "d1": 2}, {"g": 0.05}),
    "justified_pe": ({"payout": 0.4, "r": 0.1, "g": 0.05, "kind": "trailing"}, {"pe": 8.4}),
    "pe_implied": ({"pe": 20, "payout": 0.5, "r": 0.1}, {"g": 0.075}),
}


def close_to(got, want):
    if isinstance(want, dict):
        return isinstance(got, dict) and all(k in got and close_to(got[k], v) for k, v in want.items())
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(close_to, got, want))
    if isinstance(want, (int, float)) and not isinstance(want, bool):
        return isinstance(got, (int, float)) and got == pytest.approx(want, rel=1e-9, abs=1e-12)
    return got == want


def test_the_end_to_end_table_covers_the_catalog(native):
    assert sorted(END_TO_END) == sorted(e["name"] for e in json.loads(native.portfolio_catalog()))


@pytest.mark.parametrize("name", list(END_TO_END))
def test_every_function_answers_end_to_end(native, name):
    args, want = END_TO_END[name]
    got = json.loads(native.portfolio_call(name, json.dumps(args)))
    assert close_to(got, want), (name, got)

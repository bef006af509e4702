"""The examples and the README's "Use" section are run and held to what they say.

Every file of examples/ runs in a fresh interpreter and must print the lines listed here (the
examples also assert their own results); every python block of README.md runs the same way; and
the README's tables of statement items, formula shortcuts, risk options, portfolio groups and
the portfolio functions' result keys are compared with what the module and the ratio registry
actually do.
"""

import code
import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import numpy as np
import pytest
from conftest import f64

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
README = (ROOT / "README.md").read_text(encoding="utf-8")
# The expected portfolio catalog (tests/py/test_portfolio.py holds the module to it).
PORTFOLIO_CATALOG = json.loads((ROOT / "tests" / "fixtures" / "portfolio" / "catalog.json").read_text("utf-8"))


def function_groups(catalog):
    """{group: [function names]} in catalog order."""
    groups = {}
    for entry in catalog:
        groups.setdefault(entry["group"], []).append(entry["name"])
    return groups


def run_python(args, timeout=300, env=None):
    """Runs the interpreter of this test session (so the same module, sanitized or not)."""
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          cwd=ROOT, env={**os.environ, **(env or {})})
    assert proc.returncode == 0, f"{args} exited {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# Lines each example must print (regular expressions matched against whole lines).
EXAMPLE_OUTPUT = {
    "quickstart.py": [
        r"kestova_daviv\._native \S+: 58 indicators",
        r"\s+sharpe_ratio\s+-?\d+\.\d{4}",
    ],
    "indicators.py": [
        r"58 indicators; bbands defaults \{'length': 14, 'std': 2\.0\}",
        r"SMA_14: last [\d,]+\.\d",
        r"bbands\(20, 2\.5\): BBL_20_2\.5 .*BBP_20_2\.5 .*",
        r"MACD_12_26_9 \(frame\): columns \['MACD_12_26_9', 'MACDh_12_26_9', 'MACDs_12_26_9'\]",
        r"sma over 10 rows: None",
        r"atr without high and low: InputDataError DAVIV_INPUT_DATA",
        r"24 shares x 58 indicators on 4 threads: 1392 results",
    ],
    "ratios.py": [
        r"template DN; registry fa_v1",
        r"\s+2021\s+2022\s+2023",
        r"RT_PRT_ROE\s+nan\s+0\.197\s+0\.204",
        r"80 ratios x 3 years; empty cells by reason:",
        r"\s+\d+ MISSING_INPUT:CF_REPAYMENT_OF_BORROWINGS",
        r"RT_VALUE_EPS(\s+nan){3}(\s+\d+\.\d{3}){5}",
        r"first reasons: \['INSUFFICIENT_HISTORY', 'INSUFFICIENT_HISTORY', 'INSUFFICIENT_HISTORY', None\]",
    ],
    "risk.py": [
        r"756 daily returns; options \{'rf': 0\.045, 'mar': 0\.06\}",
        r"\s+beta\s+1\.\d{4}\s+\(times\)",
        r"annual volatility from 36 monthly returns: 0\.\d{4}",
        r"a NaN return: InputDataError: chuỗi lợi suất có NaN hoặc vô cực",
        r"deepest drawdown -0\.\d{4} at session \d+; Amihud \(per VND bn\) \d\.\d{6}",
    ],
    "portfolio.py": [
        re.escape(f"{len(PORTFOLIO_CATALOG)} functions: "
                  + ", ".join(f"{g} {len(names)}" for g, names in function_groups(PORTFOLIO_CATALOG).items())),
        r"max_sharpe\(mu, cov, rf=0, lower=0, upper=1\)",
        r"504 sessions x 5 shares; Ledoit-Wolf shrinkage 0\.\d{4}",
        r"\s+FPT\s+0\.\d{4}\s+0\.\d{4}",
        r"risk shares: FPT 0\.\d{3}, VNM .*, MWG 0\.\d{3}",
        r"99% VaR of VND 1 bn: [\d,]+ over one session, [\d,]+ over ten",
        r"shares: FPT [\d,]+, VNM [\d,]+, HPG [\d,]+, VCB [\d,]+, MWG [\d,]+; cash [\d,]+",
        r"lower -0\.1: InvalidParameterError DAVIV_INVALID_PARAMETER",
        r"max Sharpe by cap: 0\.25 \d\.\d{3}, 0\.35 \d\.\d{3}, 0\.5 \d\.\d{3}, 1 \d\.\d{3}",
        r"plan: final value [\d,]+; twr -?\d\.\d{4} \(-?\d\.\d{4} a year\); irr -?0\.\d{5} a month \(-?\d\.\d{4} a year\); xirr -?\d\.\d{4}",
    ],
}


def test_every_example_is_checked():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXAMPLE_OUTPUT)


@pytest.mark.parametrize("name", sorted(EXAMPLE_OUTPUT))
def test_example_runs_and_prints_what_it_should(name):
    lines = run_python([str(EXAMPLES / name)]).splitlines()
    missing = [p for p in EXAMPLE_OUTPUT[name] if not any(re.fullmatch(p, line) for line in lines)]
    assert not missing, f"{name} printed:\n" + "\n".join(lines)


def readme_blocks():
    return re.findall(r"```python\n(.*?)```", README, flags=re.S)


def test_readme_has_a_block_per_engine():
    calls = [re.findall(r"_native\.(\w+)\(", block) for block in readme_blocks()]
    used = {name.split("_")[0] for names in calls for name in names}
    assert {"ta", "fa", "risk", "portfolio"} <= used


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_block_runs_and_answers_nothing_for_the_machine(index, tmp_path):
    # A reader who runs a block as it stands must not have answered the consent question by it.
    run_python(["-c", readme_blocks()[index]], env={"KESTOVA_HOME": str(tmp_path)})
    assert not (tmp_path / "auth" / "telemetry.asked").exists()
    assert not (tmp_path / "auth" / "telemetry.off").exists()


class PastedIntoTheInterpreter(code.InteractiveConsole):
    """The interactive interpreter, line by line as a block pasted into it arrives, compiling
    without running; what it would refuse is kept."""

    def __init__(self):
        super().__init__()
        self.refused = []

    def runcode(self, code_object):
        pass

    def showsyntaxerror(self, filename=None, **kwargs):
        self.refused.append(self.buffer[-1])


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_block_can_be_pasted_into_the_interactive_interpreter(index):
    console = PastedIntoTheInterpreter()
    for line in readme_blocks()[index].splitlines():
        console.push(line)
    console.push("")
    assert console.refused == []


def test_readme_installs_the_debian_packages_setup_installs_for_the_build():
    setup = (ROOT / "tools" / "setup.sh").read_text(encoding="utf-8")
    build_debs = re.search(r"^build_debs=\((.*?)\)", setup, flags=re.M | re.S).group(1).split()
    # Without -y, apt-get stops at its prompt when nobody answers it.
    commands = re.findall(r"apt-get install -y --no-install-recommends (.*)", README)
    assert [command.split() for command in commands] == [build_debs]
    assert len(re.findall(r"apt-get install", README)) == 1


def readme_table(heading):
    """Rows (lists of cell texts) of the markdown table whose header row starts with `heading`."""
    lines = README.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {heading} |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def names_in(cell):
    return re.findall(r"`([^`]+)`", cell)


def test_readme_items_table_is_what_the_ratios_read():
    printed = run_python([str(EXAMPLES / "ratios.py"), "--items"])
    found = dict(line.split(": ", 1) for line in printed.splitlines())
    table = {template: names_in(items) for template, items in readme_table("template")}
    assert table == {template: ids.split(", ") for template, ids in found.items()}


def readme_template_rule():
    """The README's rule of fa_detect_template as (answer, test of a set of ids), first that holds."""
    rule = []
    for answer, condition in readme_table("answer"):
        ids = set(names_in(condition))
        if condition.startswith("both "):
            rule.append((answer.strip("`"), lambda items, ids=ids: ids <= items))
        elif condition.startswith("any of "):
            rule.append((answer.strip("`"), lambda items, ids=ids: bool(ids & items)))
        else:
            assert not ids, condition
            rule.append((answer.strip("`"), lambda items: True))
    return rule


def test_readme_template_rule_is_what_fa_detect_template_answers(native):
    rule = readme_template_rule()
    items = {template: names_in(ids) for template, ids in readme_table("template")}
    deciding = sorted(set().union(*(names_in(c) for _, c in readme_table("answer"))))
    # The README's item lists, alone and with each deciding id; each deciding id alone, in lower
    # case, and beside every other (the order of the rows decides); no ids.
    cases = [ids + extra for ids in items.values() for extra in [[]] + [[d] for d in deciding]]
    cases += [[a, b] for a in deciding for b in deciding] + [[d.lower()] for d in deciding] + [[]]
    for ids in cases:
        expected = next(answer for answer, holds in rule if holds(set(ids)))
        assert native.fa_detect_template(ids) == expected, ids
    # As the README says: the securities firms' and insurers' item lists alone are taken for DN.
    assert [native.fa_detect_template(items[t]) for t in ("CTCK", "DNPNT")] == ["DN", "DN"]


def test_readme_shortcuts_are_the_registry_defines():
    registry = tomllib.loads((ROOT / "src" / "fa" / "ratios.toml").read_text(encoding="utf-8"))
    expected = [[f"`{d['id']}`", f"`{d['formula']}`" + "".join(f"; {t}: `{f}`" for t, f in d.get("by_template", {}).items())]
                for d in registry["define"]]
    assert readme_table("shortcut") == expected


# Options changed one at a time from their defaults; a measure "reads" an option when its value
# changes. limit moves past returns that lie between the two thresholds.
OPTION_CHANGES = {
    "periods": 250.0,
    "rf": 0.03,
    "mar": 0.03,
    "level": 0.9,
    "downside_ddof": 0,
    "limit": 0.05,
    "dimson_lags": 2,
}


def test_readme_table_of_result_categories_is_what_the_indicators_answer(native):
    # Every indicator whose result category is not its catalog group is in the table, and no other.
    rng = np.random.default_rng(0)
    close = 25_000 + np.cumsum(rng.normal(0, 150, 400))
    inputs = {
        "open": f64(close + rng.normal(0, 50, 400)),
        "high": f64(close + 100),
        "low": f64(close - 100),
        "close": f64(close),
        "volume": f64(rng.uniform(1e5, 1e6, 400)),
        "group": f64(np.repeat(np.arange(80.0), 5)),
    }
    differ = {}
    for entry in json.loads(native.ta_catalog()):
        category = native.ta_compute(entry["name"], inputs, {})["category"]
        if category != entry["group"]:
            differ[entry["name"]] = (entry["group"], category)
    rows = readme_table("catalog `group`")
    assert {name: (group, category) for group, category, names in rows for name in names_in(names)} == differ
    assert f"for these {len(differ)} they differ" in README

def test_readme_risk_options_table_says_which_measures_read_them(native):
    rng = np.random.default_rng(11)
    market = rng.normal(0.0004, 0.012, 400)
    returns = 1.1 * market + rng.normal(0.0, 0.02, 400)
    r, m = f64(returns), f64(market)
    measures = [e["name"] for e in json.loads(native.risk_catalog())]

    def value(name, options):
        return native.risk_compute(name, r, m, options)

    base = {name: value(name, {}) for name in measures}
    rows = readme_table("option")
    assert [names_in(row[0])[0] for row in rows] == list(OPTION_CHANGES)
    for row in rows:
        option = names_in(row[0])[0]
        reads = {name for name in measures if value(name, {option: OPTION_CHANGES[option]}) != base[name]}
        assert set(names_in(row[3])) == reads, option


def test_readme_portfolio_groups_are_the_catalog(native):
    groups = function_groups(json.loads(native.portfolio_catalog()))
    assert [(row[0], names_in(row[1])) for row in readme_table("group")] == list(groups.items())


# One answering call of each portfolio function, several where the keys of the answer depend on
# the arguments (the covariance methods, a fund report with and without the fund's size, a view
# model with and without δ, the two unknowns of pe_implied, min_variance without mu), with
# histories long enough that no window of fund_report is null.
_MONTHLY = [19000 + 30 * i for i in range(80)]
_COV3 = [[0.04, 0.006, 0.01], [0.006, 0.09, 0.012], [0.01, 0.012, 0.0625]]
_MU3 = [0.08, 0.12, 0.1]
_RETURNS = [[0.01, 0.02, -0.01], [0.03, -0.01, 0.0], [-0.02, 0.0, 0.01], [0.0, 0.01, 0.02]]
RESULT_CALLS = [
    ("hpr", {"p0": 100, "p1": 110, "income": 2.5}),
    ("mean_return", {"returns": [0.01, -0.02, 0.03], "kind": "harmonic"}),
    ("annualize", {"r": 0.04, "days": 91}),
    ("twr", {"dates": [19000, 19200, 19400], "values": [100, 104, 112], "flows": [0, 5, 0]}),
    ("irr", {"flows": [-100, 3, 3, 3, 105], "per_year": 4}),
    ("xirr", {"dates": [19000, 19100, 19400], "flows": [-100, -50, 160]}),
    ("nav_return", {"nav": [10, 11, 10.5], "distributions": [0, 0.2, 0]}),
    ("net_return_chain", {"gross": 0.12, "expense": 0.01, "debt_ratio": 0.4, "borrow_rate": 0.05, "tax": 0.2,
                          "inflation": 0.03}),
    ("fund_report", {"dates": _MONTHLY, "nav": [10 + 0.05 * i for i in range(80)], "aum": [1e11] * 80,
                     "expenses": 1e9, "buys": 2e10, "sells": 1e10}),
    ("fund_report", {"dates": _MONTHLY, "nav": [10 + 0.05 * i for i in range(80)]}),
    ("portfolio_returns", {"returns": _RETURNS, "weights": [0.5, 0.3, 0.2], "rebalance": "flags",
                           "flags": [0, 1, 0, 1], "sell_cost": 0.002}),
    ("contribution", {"weights": [[0.6, 0.4], [0.5, 0.5]], "returns": [[0.05, -0.02], [-0.1, 0.04]]}),
    ("taa_contribution", {"actual": [0.7, 0.3], "policy": [0.6, 0.4], "returns": [0.08, 0.03]}),
    ("lot_round", {"weights": [0.5, 0.3, 0.2], "prices": [23450, 41700, 12350], "capital": 1e8}),
    ("covariance", {"returns": _RETURNS}),
    ("covariance", {"returns": _RETURNS, "method": "ledoit_wolf"}),
    ("covariance", {"returns": _RETURNS, "method": "ewma"}),
    ("portfolio_risk", {"weights": [0.5, 0.3, 0.2], "cov": _COV3}),
    ("risk_decomposition", {"returns": [0.01, 0.03, -0.02, 0.04], "benchmark": [0.005, 0.015, -0.01, 0.02]}),
    ("ex_ante_tracking_error", {"active_weights": [0.1, -0.1, 0], "cov": _COV3}),
    ("parametric_var", {"weights": [0.5, 0.3, 0.2], "cov": _COV3, "value": 1e9}),
    ("stress", {"weights": [0.6, 0.4], "shocks": [-0.1, 0.05]}),
    ("scenario_replay", {"weights": [0.5, 0.3, 0.2], "returns": _RETURNS}),
    ("crisis_covariance", {"cov": _COV3, "crisis_corr": [[1, 0.8, 0.7], [0.8, 1, 0.6], [0.7, 0.6, 1]]}),
    ("diversification_ratio_cfa", {"returns": _RETURNS}),
    ("concentration", {"weights": [0.5, 0.3, 0.2]}),
    ("liquidity_days", {"weights": [0.1, 0.2], "capital": 1e10, "prices": [20000, 50000], "adv": [50000, 8000]}),
    ("fund_investor", {"nav_dates": [19000, 19001, 19800], "nav": [10, 10.2, 12], "redemption_fee": [[0, 0.01]],
                       "trades": [{"date": 19000, "side": "buy", "amount": 1e7},
                                  {"date": 19001, "side": "buy", "amount": 1e7},
                                  {"date": 19800, "side": "sell", "units": 1200}]}),
    ("min_variance", {"cov": _COV3, "mu": _MU3, "upper": 0.6}),
    ("min_variance", {"cov": _COV3}),
    ("efficient_return", {"mu": _MU3, "cov": _COV3, "target_return": 0.1}),
    ("efficient_risk", {"mu": _MU3, "cov": _COV3, "target_volatility": 0.22}),
    ("max_sharpe", {"mu": _MU3, "cov": _COV3, "rf": 0.03}),
    ("frontier", {"mu": _MU3, "cov": _COV3, "points": 4}),
    ("risk_parity", {"cov": _COV3, "budget": [0.5, 0.25, 0.25]}),
    ("black_litterman", {"cov": _COV3, "market_weights": [0.5, 0.3, 0.2], "delta": 2.5, "P": [[1, -1, 0]],
                         "Q": [0.02]}),
    ("black_litterman", {"cov": _COV3, "pi": [0.05, 0.06, 0.04], "P": [[1, -1, 0]], "Q": [0.02],
                         "confidences": [0.5]}),
    ("capital_allocation", {"rf": 0.03, "mu": 0.1, "sigma": 0.2, "risky_weight": [0.5, 1.5],
                            "borrow_rate": 0.05}),
    ("ddm", {"r": 0.1, "d0": 1, "stages": [[0.2, 3], [0.05, 2]], "terminal_g": 0.03}),
    ("ddm", {"r": 0.1, "d1": 1, "terminal_g": 0.03}),
    ("implied_return", {"price": 40, "g": 0.05, "d0": 2}),
    ("implied_growth", {"price": 40, "r": 0.1, "d0": 2}),
    ("justified_pe", {"payout": 0.4, "r": 0.1, "g": 0.05}),
    ("pe_implied", {"pe": 12, "payout": 0.4, "r": 0.1}),
    ("pe_implied", {"pe": 12, "payout": 0.4, "g": 0.05}),
]


def readme_result_tables():
    """The rows of the README's tables of result keys, one list per table (a group), in order; each
    row is (function names, key names, unit). The function cell is left empty under a function's
    first row; a key written `.name` is a member of the objects named by the rows just above it
    whose unit is an object or a list of objects."""
    lines = README.splitlines()
    tables = []
    for i, line in enumerate(lines):
        if line != "| function | key | meaning | unit |":
            continue
        rows, functions = [], []
        for row in lines[i + 2:]:
            if not row.startswith("|"):
                break
            cells = [cell.strip() for cell in row.strip("|").split(" | ")]
            assert len(cells) == 4, row
            if cells[0]:
                functions = names_in(cells[0])
            rows.append((functions, names_in(cells[1]), cells[3]))
        tables.append(rows)
    return tables


def documented_keys(rows):
    """{function: (its top-level keys in order, {object key: the members listed for it})}."""
    out = {}
    for functions, keys, unit in rows:
        for name in functions:
            top, members, run = out.setdefault(name, ([], {}, []))
            if keys[0].startswith("."):
                for parent in run:
                    members[parent] += [k[1:] for k in keys]
                continue
            top += keys
            if unit.startswith(("object", "list of objects")):
                # Member rows belong to the run of object rows just above them.
                if any(members[parent] for parent in run):
                    run.clear()
                run += keys
                members.update((k, []) for k in keys)
            else:
                run.clear()
    return {name: (top, members) for name, (top, members, _) in out.items()}


def in_order(keys, documented):
    """Whether keys appear in documented, in that order (others may come between)."""
    rest = iter(documented)
    return all(key in rest for key in keys)


def test_readme_result_tables_are_the_answers(native):
    catalog = json.loads(native.portfolio_catalog())
    groups = function_groups(catalog)
    tables = readme_result_tables()
    assert [list(dict.fromkeys(f for functions, _, _ in rows for f in functions)) for rows in tables] == \
        list(groups.values())
    documented = documented_keys([row for rows in tables for row in rows])

    answers = {}
    for name, args in RESULT_CALLS:
        answers.setdefault(name, []).append(json.loads(native.portfolio_call(name, json.dumps(args))))
    assert list(answers) == [entry["name"] for entry in catalog]
    for name, results in answers.items():
        top, members = documented[name]
        assert len(top) == len(set(top)), name
        for res in results:
            assert in_order(list(res), top), (name, list(res), top)
        assert {key for res in results for key in res} == set(top), name
        # Objects, and lists of objects, have their members listed under them, in the answer's order.
        objects = {}
        for res in results:
            for key, value in res.items():
                for item in value if isinstance(value, list) else [value]:
                    if isinstance(item, dict):
                        objects.setdefault(key, []).append(list(item))
        assert set(objects) == set(members), name
        for key, found in objects.items():
            assert all(keys == members[key] for keys in found), (name, key, found[0], members[key])

"""The examples and the README's "Use" section are run and held to what they say.

Every file of examples/ runs in a fresh interpreter and must print the lines listed here (the
examples also assert their own results); every python block of README.md runs the same way; and
the README's tables of statement items, formula shortcuts, risk options and portfolio groups are
compared with what the module and the ratio registry actually do.
"""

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


def run_python(args, timeout=300):
    """Runs the interpreter of this test session (so the same module, sanitized or not)."""
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          cwd=ROOT, env=dict(os.environ))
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
        r"38 functions: returns 9, holdings 4, risk 11, fees 1, construct 8, valuation 5",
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
def test_readme_block_runs(index):
    run_python(["-c", readme_blocks()[index]])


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
    catalog = json.loads(native.portfolio_catalog())
    groups = {}
    for entry in catalog:
        groups.setdefault(entry["group"], []).append(entry["name"])
    assert [(row[0], names_in(row[1])) for row in readme_table("group")] == list(groups.items())

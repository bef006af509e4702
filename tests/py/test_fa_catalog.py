"""The ratio family's descriptive functions: fa_catalog, fa_profiles, fa_detect_template, and
build_info, which reads the ratio registry."""

import json
import subprocess
import sys
import textwrap
import tomllib
from collections import Counter, OrderedDict, UserList, deque
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import pytest

from conftest import VERSION

RATIOS_TOML = Path(__file__).resolve().parents[2] / "src" / "fa" / "ratios.toml"

CATALOG_KEYS = [
    "id", "name_vi", "name_en", "describe", "sign", "unit", "category", "templates", "status",
    "formula", "by_template", "by_profile", "note",
]
TEMPLATE_ORDER = ["DN", "TCTD", "CTCK", "DNPNT"]
EXPENSE_RATIOS = {"RT_BANK_COF", "RT_BANK_CIR", "RT_BANK_NPL_COVERAGE", "RT_BANK_PROVISION_TO_LOANS"}
CATEGORY_OF_GROUP = {
    "VALUE": "valuation", "PRT": "profitability", "EFF": "efficiency", "LQD": "liquidity",
    "LEV": "leverage", "CF": "cash_flow", "BANK": "banking", "ASSETS": "banking",
    "DUPONT": "dupont", "GROWTH": "growth", "QUALITY": "quality", "SCORE": "scores",
}


@pytest.fixture(scope="module")
def catalog_text(native):
    return native.fa_catalog()


@pytest.fixture(scope="module")
def catalog(catalog_text):
    return json.loads(catalog_text)


def test_catalog_is_the_document_read_by_another_toml_reader(catalog, catalog_text):
    # The document's own text, read independently, with the defaults the registry applies.
    doc = tomllib.loads(RATIOS_TOML.read_text(encoding="utf-8"))
    expected = []
    for r in doc["ratio"]:
        expected.append({
            "id": r["id"], "name_vi": r["name_vi"], "name_en": r["name_en"], "describe": r["describe"],
            "sign": r.get("sign", "natural"), "unit": r["unit"], "category": r["category"],
            "templates": r["templates"], "status": r.get("status", "stable"), "formula": r["formula"],
            "by_template": dict(sorted(r.get("by_template", {}).items())),
            "by_profile": dict(sorted(r.get("by_profile", {}).items())),
            "note": r.get("note", ""),
        })
    assert catalog == expected
    assert all(list(entry) == CATALOG_KEYS for entry in catalog)
    # Compact, members in order, UTF-8 rather than escapes.
    assert catalog_text == json.dumps(expected, ensure_ascii=False, separators=(",", ":"))
    assert "\\u" not in catalog_text


def test_catalog_holds_the_99_ratios_as_the_registry_defines_them(catalog):
    assert len(catalog) == 99
    assert catalog[0]["id"] == "RT_VALUE_PE"
    assert catalog[-1]["id"] == "RT_SCORE_BENEISH_M"
    assert len({e["id"] for e in catalog}) == 99
    assert Counter(e["unit"] for e in catalog) == {
        "times": 36, "ratio": 40, "VND": 13, "VND/share": 4, "shares": 1, "days": 5}
    categories = Counter(e["category"] for e in catalog)
    assert list(categories) == [
        "valuation", "profitability", "efficiency", "liquidity", "leverage", "cash_flow", "banking",
        "dupont", "growth", "quality", "scores"]
    assert categories == {
        "valuation": 19, "profitability": 9, "efficiency": 10, "liquidity": 4, "leverage": 11,
        "cash_flow": 15, "banking": 19, "dupont": 6, "growth": 1, "quality": 2, "scores": 3}
    for e in catalog:
        assert CATEGORY_OF_GROUP[e["id"].split("_")[1]] == e["category"], e["id"]
        assert e["templates"] == [t for t in TEMPLATE_ORDER if t in e["templates"]], e["id"]
        assert e["sign"] == ("expense" if e["id"] in EXPENSE_RATIOS else "natural"), e["id"]
        assert e["status"] == "stable"
        assert e["describe"].strip() and e["name_vi"].strip(), e["id"]
    assert sum(len(e["templates"]) for e in catalog) == 202
    assert sum(1 for e in catalog if e["note"]) == 32


def test_catalog_variants_and_given_texts(catalog):
    by_id = {e["id"]: e for e in catalog}
    with_variants = {i for i, e in by_id.items() if e["by_template"] or e["by_profile"]}
    assert with_variants == {
        "RT_PRT_ROE", "RT_PRT_ROA", "RT_EFF_DIO", "RT_EFF_INVENTORY_TURNOVER", "RT_LQD_QR",
        "RT_LQD_CASH_RATIO"}
    roe = by_id["RT_PRT_ROE"]
    assert roe["formula"] == "div(flow(np), avg(parent_equity))"
    assert roe["by_template"] == {"TCTD": (
        "by_frequency(div(flow(IS_NET_PROFIT_AFTER_TAX), avg(BS_EQUITY)), div(flow(np), avg(BS_EQUITY)))")}
    assert roe["by_profile"] == {"cfa": "div(flow(np), avg(parent_equity))"}
    assert by_id["RT_LQD_CASH_RATIO"]["by_template"] == {}
    assert by_id["RT_VALUE_PE"]["note"] == "Vốn hoá chia lợi nhuận cổ đông công ty mẹ (TTM ở kỳ quý). Âm khi lỗ."
    assert by_id["RT_BANK_CIR"]["name_vi"] == "Chi phí / Thu nhập (CIR)"
    assert by_id["RT_SCORE_ALTMAN_Z2"]["describe"] == (
        "6,56·(TSNH − NNH)/TTS + 3,26·LNST chưa phân phối/TTS + 6,72·EBIT/TTS + 1,05·vốn chủ/nợ phải trả; "
        "< 1,1 nguy cơ, > 2,6 an toàn.")
    assert by_id["RT_LEV_DE"]["note"] == ""
    assert by_id["RT_SCORE_PIOTROSKI_F"]["formula"].startswith("pos(RT_PRT_ROA) + pos(flow(cfo)) + ")


def test_catalog_is_the_same_text_on_every_call(native, catalog_text):
    assert native.fa_catalog() == catalog_text


def test_profiles(native):
    assert native.fa_profiles() == (
        '{"registry_version":"fa_v1","profiles":{'
        '"cfa":{"name":"cfa","description":"Định nghĩa theo giáo trình CFA (Financial Statement Analysis), '
        'áp lên BCTC theo VAS","q4_from_annual":true,"quarter_avg_points":5,"snapshot":"period_end",'
        '"snapshot_lag_days":0,"year_valuation":"snapshot","days_in_year":365.0},'
        '"vn":{"name":"vn","description":"Theo cách thị trường Việt Nam công bố số liệu, hiệu chỉnh bằng '
        'đối chiếu","q4_from_annual":true,"quarter_avg_points":4,"snapshot":"next_period_end",'
        '"snapshot_lag_days":14,"year_valuation":"next_year_end_listed","days_in_year":365.0}}}')


@pytest.mark.parametrize("items, expected", [
    ([], "DN"),
    (["IS_NET_REVENUE", "BS_TOTAL_ASSETS"], "DN"),
    (["IS_NET_INTEREST_INCOME", "BS_LOANS_TO_CUSTOMERS_GROSS"], "TCTD"),
    (("BS_LOANS_TO_CUSTOMERS_GROSS", "IS_NET_INTEREST_INCOME", "BS_INSURANCE_RESERVES"), "TCTD"),
    (["IS_NET_INTEREST_INCOME"], "DN"),
    (["IS_NET_INTEREST_INCOME", "IS_INSURANCE_PREMIUM"], "DNPNT"),
    (["IS_NET_INSURANCE_PREMIUM"], "DNPNT"),
    (["BS_INSURANCE_RESERVES", "BS_FVTPL_FINANCIAL_ASSETS"], "DNPNT"),
    (["IS_REVENUE_FROM_BROKERAGE_SERVICES"], "CTCK"),
    (["BS_FVTPL_FINANCIAL_ASSETS", "BS_FVTPL_FINANCIAL_ASSETS"], "CTCK"),
    (["is_insurance_premium", " IS_INSURANCE_PREMIUM", "BS_LOANS_TO_CUSTOMERS_GROSS"], "DN"),
])
def test_detect_template(native, items, expected):
    assert native.fa_detect_template(items) == expected
    assert native.fa_detect_template(items=items) == expected


BANK_IDS = ("IS_NET_INTEREST_INCOME", "BS_LOANS_TO_CUSTOMERS_GROSS")


class Indexed:
    """Items by index alone, as the oldest iteration protocol reads them: no __iter__, no __len__."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class Ids(Mapping):
    """A mapping that does not derive from dict: a sequence to the C API, read by its keys."""

    def __init__(self, ids):
        self.ids = dict.fromkeys(ids, b"")

    def __getitem__(self, key):
        return self.ids[key]

    def __iter__(self):
        return iter(self.ids)

    def __len__(self):
        return len(self.ids)


class Text(str):
    pass


# README.md documents any object the C API takes for a sequence (read by iterating it), not lists
# and tuples alone, and any str subclass as an id.
@pytest.mark.parametrize("items, expected", [
    (np.array(BANK_IDS), "TCTD"),
    (np.array(BANK_IDS, dtype=object), "TCTD"),
    (deque(BANK_IDS), "TCTD"),
    (UserList(BANK_IDS), "TCTD"),
    (Indexed(BANK_IDS), "TCTD"),
    (Ids(BANK_IDS), "TCTD"),
    ([Text(i) for i in BANK_IDS], "TCTD"),
    (range(0), "DN"),
    (b"", "DN"),
], ids=["numpy-str", "numpy-object", "deque", "UserList", "getitem-only", "mapping", "str-subclass",
        "empty-range", "empty-bytes"])
def test_detect_template_reads_any_sequence_of_str(native, items, expected):
    assert native.fa_detect_template(items) == expected


@pytest.mark.parametrize("items, message", [
    ("IS_NET_REVENUE", "argument 'items': 'str' object cannot be converted to 'Sequence'"),
    (Text("IS_NET_REVENUE"), "argument 'items': 'Text' object cannot be converted to 'Sequence'"),
    (5, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
    ({"IS_NET_REVENUE": 1}, "argument 'items': 'dict' object cannot be converted to 'Sequence'"),
    (OrderedDict(IS_NET_REVENUE=1), "argument 'items': 'OrderedDict' object cannot be converted to 'Sequence'"),
    ({"IS_NET_REVENUE": 1}.keys(), "argument 'items': 'dict_keys' object cannot be converted to 'Sequence'"),
    ({"IS_NET_REVENUE"}, "argument 'items': 'set' object cannot be converted to 'Sequence'"),
    ((i for i in BANK_IDS), "argument 'items': 'generator' object cannot be converted to 'Sequence'"),
    (iter(BANK_IDS), "argument 'items': 'tuple_iterator' object cannot be converted to 'Sequence'"),
    (["IS_NET_REVENUE", 3], "argument 'items': 'int' object cannot be converted to 'PyString'"),
    ([b"IS_NET_REVENUE"], "argument 'items': 'bytes' object cannot be converted to 'PyString'"),
    (range(3), "argument 'items': 'int' object cannot be converted to 'PyString'"),
    (b"IS", "argument 'items': 'int' object cannot be converted to 'PyString'"),
    (np.array([BANK_IDS]), "argument 'items': 'ndarray' object cannot be converted to 'PyString'"),
])
def test_detect_template_refuses_what_is_no_sequence_of_str(native, items, message):
    with pytest.raises(TypeError) as info:
        native.fa_detect_template(items)
    assert str(info.value) == message


def test_detect_template_refuses_an_id_that_is_no_utf8(native):
    with pytest.raises(UnicodeEncodeError):
        native.fa_detect_template(["IS_NET_REVENUE", "\ud800"])


def test_build_info(native):
    info = native.build_info()
    assert list(info.items()) == [
        ("version", VERSION), ("ta_methods", 58), ("fa_ratios", 99), ("fa_registry", "fa_v1"),
        ("risk_measures", 33), ("portfolio_functions", len(json.loads(native.portfolio_catalog())))]
    assert native.build_info() == info


def test_concurrent_first_use_in_a_fresh_process(tmp_path):
    # Eight threads ask for the catalog at once before anything else has built the registry.
    script = textwrap.dedent("""
        import json, sys, threading
        import kestova_daviv._native as native
        barrier = threading.Barrier(8)
        results = [None] * 8
        def work(i):
            barrier.wait()
            results[i] = native.fa_catalog()
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(r is not None for r in results)
        assert len(set(results)) == 1
        print(len(json.loads(results[0])))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "99"

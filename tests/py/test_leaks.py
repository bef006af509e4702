"""Quick form of the leak check (tests/py/leakcheck.py runs the same cases 100 000 times each):
every module function, on its success and its error paths, leaves the reference counts of its
arguments, the interpreter's allocated blocks and the C heap as they were."""

import pytest

import leakcheck
from kestova_daviv import _native

CALLS = 3000
CASES = leakcheck.cases(_native)


@pytest.mark.parametrize("case", CASES, ids=[c.label for c in CASES])
def test_no_leak(case):
    report = leakcheck.check(_native, case, CALLS)
    assert not report.leaked, str(report)


def test_every_module_function_has_a_case():
    covered = {c.function for c in CASES}
    computing = [name for name in _native.__all__ if name.startswith(("ta_", "risk_", "fa_"))]
    assert sorted(set(computing) - covered) == []

"""Quick form of the leak check (tests/py/leakcheck.py runs the same cases 100 000 times each):
every module function, on its success and its error paths, leaves the reference counts of its
arguments, the interpreter's allocated blocks and the C heap as they were."""

import json

import pytest
from conftest import SANITIZED

import leakcheck
from kestova_daviv import _native

# Under the sanitizers the heap and block counts cannot be read (LeakSanitizer watches the C++
# memory there) and calls are slow; reference counts show a leak after a few calls.
CALLS = 300 if SANITIZED else 3000
WARMUP = 50 if SANITIZED else 500
CASES = leakcheck.cases(_native)


@pytest.fixture(scope="module", autouse=True)
def settled():
    leakcheck.wait_for_the_telemetry_worker()


@pytest.mark.parametrize("case", CASES, ids=[c.label for c in CASES])
def test_no_leak(case):
    report = leakcheck.check(_native, case, CALLS, WARMUP)
    assert not report.leaked, str(report)


def test_every_module_function_has_an_answering_and_a_refused_case():
    functions = {name for name in _native.__all__ if callable(getattr(_native, name))}
    answered = {c.function for c in CASES if not isinstance(c.expect, type)}
    refused = {c.function for c in CASES if isinstance(c.expect, type)}
    assert (sorted(functions - answered), sorted(functions - refused)) == ([], [])


def test_every_portfolio_function_has_an_answering_and_a_refused_case():
    names = {spec["name"] for spec in json.loads(_native.portfolio_catalog())}
    calls = [c for c in CASES if c.function == "portfolio_call" and isinstance(c.args[0], str)]
    answered = {c.args[0] for c in calls if c.expect == "value"}
    refused = {c.args[0] for c in calls if isinstance(c.expect, type)}
    assert (sorted(names - answered), sorted(names - refused)) == ([], [])

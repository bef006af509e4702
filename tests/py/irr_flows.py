"""Random cash-flow lists with exactly one change of sign, for the rate-of-return oracle table.

The lists are not stored: tools/make_fixtures_portfolio_returns.py generates them, computes the
oracle's rate of each and writes the rates to tests/fixtures/portfolio_returns/irr_random.json with
each list's length and exact sum; the tests generate them again here and check length and sum
before comparing. They come out the same on every machine and Python version: only
random.Random.random() is drawn (its sequence for an integer seed is guaranteed stable), and every
value is built from those draws with correctly rounded +, *, / and int() (no libm).

Each list pays amounts first and receives later (a quarter of them are loans, seen from the
borrower: receipts first); about a tenth of the flows are zero. The receipts are scaled so that
their total is 0.2 to 3.2 times the payments' total, which keeps every rate on the solver's grid.
"""

from __future__ import annotations

import random

SEED = 20250115
COUNT = 1000
MIN_LEN = 2
MAX_LEN = 600
ZERO_SHARE = 0.1
LOAN_SHARE = 0.25
CENTS = 100


def _amount(rng: random.Random) -> float:
    """0.01 to 1000.00, in cents."""
    return int(rng.random() * 100_000 + 1) / CENTS


def _part(rng: random.Random, size: int) -> list[float]:
    # The first flow of each part is never zero, so each part has its sign.
    return [_amount(rng) if i == 0 or rng.random() >= ZERO_SHARE else 0.0 for i in range(size)]


def _negated(values: list[float]) -> list[float]:
    return [-v if v else 0.0 for v in values]


def single_sign_change_flows(count: int = COUNT, seed: int = SEED) -> list[list[float]]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = MIN_LEN + int(rng.random() * (MAX_LEN - MIN_LEN + 1))
        paid_count = 1 + int(rng.random() * (n - 1))
        paid = _part(rng, paid_count)
        received = _part(rng, n - paid_count)
        ratio = 0.2 + 3.0 * rng.random()
        scale = ratio * sum(paid) / sum(received)
        received = [max(1, int(v * scale * CENTS)) / CENTS if v else 0.0 for v in received]
        flows = _negated(paid) + received
        if rng.random() < LOAN_SHARE:
            flows = _negated(flows)
        out.append(flows)
    return out

"""Every indicator gives the committed result bytes over long, awkward series (ta_digest.py says
which). tools/run_tests.sh runs this in the normal build, whose loops have clones for newer
processors, and again in the sanitizer build, which has none: both must give the same bits."""

import pytest

import ta_digest


@pytest.fixture(scope="module")
def computed(native):
    return ta_digest.digests(native)


def test_digests_cover_every_indicator_and_data_set(native, computed):
    assert sorted(computed) == sorted(ta_digest.load_fixture())


def test_result_bytes_match_the_committed_digests(computed):
    expected = ta_digest.load_fixture()
    changed = sorted(key for key, digest in computed.items() if expected.get(key) != digest)
    assert changed == []

"""The committed Kepler fixtures and the conics oracle table are exactly what their writers under tools/ produce."""
import os
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import kepler_fixtures  # noqa: E402


@pytest.mark.parametrize("kind,name", sorted(kepler_fixtures.fixtures()))
def test_committed_fixture_matches_writer(kind, name):
    with open(os.path.join(ROOT, "tests", "fuzz_corpus", kind, name), "rb") as f:
        assert f.read() == kepler_fixtures.fixtures()[(kind, name)]


def test_oracle_table_matches_conics():
    pytest.importorskip("spiceypy")
    import kepler_oracle

    with open(os.path.join(ROOT, "tests", "formats", "kepler_oracle_tables.h")) as f:
        assert f.read() == kepler_oracle.render()

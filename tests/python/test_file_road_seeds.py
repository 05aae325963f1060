"""The committed seeds of the file-road fuzz targets are exactly what tools/make_file_road_seeds.py writes."""
import os
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_file_road_seeds  # noqa: E402


@pytest.mark.parametrize("target,name", sorted(make_file_road_seeds.seeds()))
def test_committed_seed_matches_writer(target, name):
    with open(os.path.join(ROOT, "tests", "fuzz_corpus", target, name), "rb") as f:
        assert f.read() == make_file_road_seeds.seeds()[(target, name)]

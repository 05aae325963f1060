"""The committed SPK test kernels and expected states are exactly what tools/spk_fixtures.py writes."""
import filecmp
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "tests", "data", "spk")


def shared_data():
    for candidate in (os.path.join(ROOT, "..", "shared", "data"), os.path.join(ROOT, "..", "..", "shared", "data")):
        if os.path.isdir(os.path.join(candidate, "spk")):
            return os.path.abspath(candidate)
    pytest.skip("shared SPK data not present")


def test_spk_fixtures_are_reproduced(tmp_path):
    pytest.importorskip("spiceypy")
    subprocess.run([sys.executable, os.path.join("tools", "spk_fixtures.py"), shared_data(), str(tmp_path)],
                   cwd=ROOT, check=True)
    written = sorted(os.listdir(tmp_path))
    assert written == sorted(f for f in os.listdir(DATA))
    for name in written:
        assert filecmp.cmp(os.path.join(tmp_path, name), os.path.join(DATA, name), shallow=False), name

"""The committed SPK test kernels and expected states are exactly what tools/spk_fixtures.py writes."""
import filecmp
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "tests", "data", "spk")


def shared_data():
    # The whole Horizons kernels the fixtures are cut from live outside the repository, in the directory CTest
    # passes as VELMOR_SHARED_DATA_DIR (the CMake cache option of that name).
    directory = os.environ.get("VELMOR_SHARED_DATA_DIR", "")
    if not directory:
        pytest.skip("needs spk/ of the shared data directory, which is not set "
                    "(configure with -DVELMOR_SHARED_DATA_DIR=DIR)")
    if not os.path.isdir(os.path.join(directory, "spk")):
        pytest.skip(f"needs spk/ of the shared data directory, which lacks it (VELMOR_SHARED_DATA_DIR={directory})")
    return directory


def test_spk_fixtures_are_reproduced(tmp_path):
    pytest.importorskip("spiceypy")
    subprocess.run([sys.executable, os.path.join("tools", "spk_fixtures.py"), shared_data(), str(tmp_path)],
                   cwd=ROOT, check=True)
    written = sorted(os.listdir(tmp_path))
    assert written == sorted(f for f in os.listdir(DATA))
    for name in written:
        assert filecmp.cmp(os.path.join(tmp_path, name), os.path.join(DATA, name), shallow=False), name
